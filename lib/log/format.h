// Printf-style formatting of a message with values.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "lib/log/value.h"

namespace kelvo::log {

// Copies `tmpl`, replacing each verb with the next value not yet used:
//   %s  a text as is, or the text form of a level or an object with String()
//   %d  an integer in decimal (a level gives its number)
//   %v  the value's default text form (see Value)
//   %%  a single %
// Formatting never fails; where a verb cannot be honoured a marker takes its place:
//   %!s(MISSING)           a verb with no value left
//   %!d(string=x)          a value the verb cannot render, with its kind and %v form
//   %!q(int=5)             a verb other than the three (it uses up a value all the same)
//   %!(NOVERB)             a % at the very end
//   %!(EXTRA int=5, ...)   values left over, after the rest of the text
std::string Format(std::string_view tmpl, std::span<const Value> args);

template <class... Args>
std::string Sprintf(std::string_view tmpl, const Args&... args) {
  const std::array<Value, sizeof...(Args)> values{Value::Ref(args)...};
  return Format(tmpl, values);
}

}  // namespace kelvo::log
