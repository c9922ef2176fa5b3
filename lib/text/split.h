// Lists in one string, as PATH and a server list hold them.
#pragma once

#include <string_view>
#include <vector>

namespace kelvo::text {

// The pieces between separators, empty ones kept ("a::b:" gives a, "", b, ""); none for an empty
// list, which names nothing.
std::vector<std::string_view> SplitList(std::string_view list, char separator);

}  // namespace kelvo::text
