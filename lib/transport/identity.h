// The identity under which a run meets the streaming server: the client identifier, made from
// the host name and the command line, and the default reporting subject, made from the command
// line alone, so that the same job on any host reports on the same subject.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lib/base/failure.h"

namespace kelvo {

using Digest = std::array<std::uint8_t, 20>;

// The SHA-1 digest of the command-line text (the resolved argument vector joined by spaces).
Digest Sha1Digest(std::string_view commandLine);

// The 40 lowercase hex digits of the SHA-1 digest of text.
std::string Sha1Hex(std::string_view text);

// The kernel's node name.
[[nodiscard]] std::expected<std::string, Failure> hostname();

// "kelvo-" and the lowercase hex of the host name bytes followed by the digest.
std::string clientId(std::string_view hostname, const Digest& digest);

// "kelvo.cmd." and the 40 lowercase hex digits of the digest.
std::string DefaultSubject(const Digest& digest);

}  // namespace kelvo
