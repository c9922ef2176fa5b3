/*
 * Decodes UTF-8 one character at a time, at two levels of strictness. DecodeRune validates fully,
 * and ToValidUTF8 and EqualSimpleFold both loop on it, dropping rune.size bytes per turn until
 * their view is empty. CharacterLength instead takes the length announced by the lead byte and
 * checks only the continuation bits. No state is kept between calls.
 */
#include "lib/text/utf8.h"

#include "lib/text/ascii.h"

#include <algorithm>

namespace kelvo::text {
namespace {

// Size 1 makes a caller's loop advance past the bad byte and resume at the very next one.
constexpr Rune kInvalid{U'\uFFFD', 1, false};

bool isContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

Rune DecodeRune(std::string_view text) {
  const auto first = static_cast<unsigned char>(text[0]);
  if (first < 0x80) return {first, 1, true};
  // The lead byte fixes the length and the range of the second byte, which rules out
  // overlong forms, surrogates and values above U+10FFFF.
  std::size_t size = 0;
  unsigned char low = 0x80, high = 0xBF;
  char32_t value = 0;
  if (first >= 0xC2 && first <= 0xDF) {
    size = 2, value = first & 0x1F;
  } else if (first >= 0xE0 && first <= 0xEF) {
    size = 3, value = first & 0x0F;
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    size = 4, value = first & 0x07;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    return kInvalid;
  }
  if (text.size() < size) return kInvalid;
  const auto second = static_cast<unsigned char>(text[1]);
  if (second < low || second > high) return kInvalid;
  // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
  value = (value << 6) | (second & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if (!isContinuation(next)) return kInvalid;
    value = (value << 6) | (next & 0x3F);
  }
  return {value, size, true};
}

std::string ToValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Rune rune = DecodeRune(text);
    if (rune.valid) {
      out.append(text.substr(0, rune.size));
    } else {
      // One bad byte becomes three, so the output can outgrow the reserved size; a cut-off E2 82
      // yields two replacements.
      out.append("\xEF\xBF\xBD");
    }
    text.remove_prefix(rune.size);
  }
  return out;
}

std::size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::size_t CharacterLength(std::string_view text) {
  // Capped at the text's end: a lone E2 82 counts as 2, while E2 41 fails the loop below and
  // counts as 1.
  const std::size_t length =
      std::min(SequenceLength(static_cast<unsigned char>(text[0])), text.size());
  for (std::size_t i = 1; i < length; ++i) {
    if (!isContinuation(static_cast<unsigned char>(text[i]))) return 1;
  }
  return length;
}

bool EqualSimpleFold(std::string_view key, std::string_view name) {
  std::size_t at = 0;
  while (!key.empty()) {
    const Rune rune = DecodeRune(key);
    char folded;
    // An invalid byte needs no check of its own: its value U+FFFD reaches the last branch and
    // returns false.
    if (rune.value < 0x80) {
      folded = ToUpper(static_cast<char>(rune.value));
    } else if (rune.value == U'\u017F') {
      folded = 'S';
    } else if (rune.value == U'\u212A') {
      folded = 'K';
    } else {
      return false;
    }
    if (at == name.size() || ToUpper(name[at]) != folded) return false;
    ++at;
    key.remove_prefix(rune.size);
  }
  // A key that is only a prefix of the name must not match.
  return at == name.size();
}

}  // namespace kelvo::text
