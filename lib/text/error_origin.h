// The NATS C library begins its error texts with the place in its source, "(conn.c:1234): ",
// which says nothing to the user.
#pragma once

#include <string_view>

namespace kelvo::text {

// The text without a leading "(file:line): ".
std::string_view WithoutOrigin(std::string_view text);

}  // namespace kelvo::text
