// Resolution of a command word on the search path.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lib/base/failure.h"

namespace kelvo {

// Lexical cleaning: "a//b/./../c/" gives "a/c", "/../x" gives "/x", "" gives ".".
std::string CleanPath(std::string_view path);

// A word with a slash stands as it is; any other is searched on PATH, an empty entry meaning
// ".". A candidate passes when it is not a directory and has any execute bit.
[[nodiscard]] std::expected<std::string, Failure> LookPath(const std::string& word);

}  // namespace kelvo
