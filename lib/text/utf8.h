// UTF-8. DecodeRune and ToValidUTF8 read it as the peers on the wire do: each byte that does not
// begin a complete, shortest, non-surrogate sequence stands alone as one invalid character. The
// two lengths below are looser on purpose, for texts that only people read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::text {

struct Rune {
  char32_t value;    // U+FFFD when invalid
  std::size_t size;  // bytes taken: 1 when invalid
  bool valid;
};

// The character at the start of a non-empty text.
Rune DecodeRune(std::string_view text);

// The text with each invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view text);

// The length that a lead byte announces: 1 for ASCII and for a byte that leads nothing. Nothing
// after it is checked, so that a format verb takes the whole character that was meant.
std::size_t SequenceLength(unsigned char lead);

// The length of the character starting a non-empty text, more lenient than DecodeRune so that a
// message names what was typed: the lead byte's sequence when its continuation bytes follow, as
// far as the text goes, else the lead byte alone. Overlong and surrogate forms count whole.
std::size_t CharacterLength(std::string_view text);

// Equal under Unicode's simple case folding, for an ASCII name: besides the ASCII letters' own
// case, U+017F (long s) folds onto 's' and U+212A (Kelvin sign) onto 'k', as JSON decoders
// match object keys to names. Unlike EqualFold, the key is read as UTF-8.
bool EqualSimpleFold(std::string_view key, std::string_view asciiName);

}  // namespace kelvo::text
