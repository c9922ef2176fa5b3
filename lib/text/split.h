// Lists in one string, as PATH and a server list hold them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::text {

// The pieces between separators, empty ones kept ("a::b:" gives a, "", b, ""); none for an empty
// list, which names nothing.
std::vector<std::string_view> SplitList(std::string_view list, char separator);

// The pieces with the separator between them: {"a", "b"} and ", " give "a, b".
std::string Join(std::span<const std::string_view> pieces, std::string_view separator);
std::string Join(std::span<const std::string> pieces, std::string_view separator);

}  // namespace kelvo::text
