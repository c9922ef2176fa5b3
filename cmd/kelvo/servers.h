// The server list of `-s` as both transports read it: the pieces of a comma-separated list, the
// TLS switch, and the form of a URL that is safe to show.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

// The non-blank pieces of a comma-separated list, trimmed; the library splits nothing itself.
std::vector<std::string> serverURLs(std::string_view url);

// True when a URL of the list has the tls:// scheme (in any case).
bool wantsTLS(const std::vector<std::string>& urls);

// The URL with its user part (user name, password or token) removed.
std::string withoutUserInfo(std::string_view url);

}  // namespace kelvo
