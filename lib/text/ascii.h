// Case of ASCII letters only, whatever the locale: the names and words compared are ASCII, and a
// byte of a UTF-8 sequence must never change.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::text {

char ToLower(char c);
char ToUpper(char c);

// The text with its ASCII capitals made small.
std::string ToLower(std::string_view text);

// Equal when ASCII case is ignored.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kelvo::text
