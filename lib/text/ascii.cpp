/*
 * Changes or compares case by plain range tests on 'A' to 'Z' and 'a' to 'z', so other bytes pass
 * through as they are and no locale is consulted.
 */
#include "lib/text/ascii.h"

#include <algorithm>

namespace kelvo::text {

char ToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char ToUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string ToLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ToLower(c);
  return lower;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ToLower(x) == ToLower(y); });
}

}  // namespace kelvo::text
