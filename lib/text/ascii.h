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

// Character classes of ASCII alone: a byte of a UTF-8 sequence is never in one.
bool IsDigit(char c);
bool IsAlnum(char c);
// JSON's white space: space, tab, line feed, carriage return.
bool IsJSONSpace(char c);
// The value of a hex digit of either case, or -1.
int HexValue(char c);

}  // namespace kelvo::text
