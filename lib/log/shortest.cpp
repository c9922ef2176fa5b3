/*
 * Appends a double in the fewest digits that read back as the same number.
 */
#include <charconv>

#include "lib/log/value.h"

namespace kelvo::log {

void AppendShortest(std::string& out, double number) {
  char digits[32];
  auto result = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, result.ptr);
}

}  // namespace kelvo::log
