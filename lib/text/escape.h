// The three escapers of kelvo's texts. They look alike, but each serves other readers who rely on
// its bytes, so they stay three, side by side.
#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// JSON for the events that every peer reads: quotes, backslashes and control bytes escaped, and
// <, > and & too, so the text is safe inside HTML, U+2028 and U+2029, so it is safe inside
// JavaScript, and each byte that is not valid UTF-8 as \ufffd; all else as it is.
void AppendJSONString(std::string& out, std::string_view text);

// A command word in a failure text, for users: printable characters as they are, the rest as C
// escapes (\t, \x1b, \u00ad, \U000e0001), and each byte that is not valid UTF-8 as \xNN.
std::string Quote(std::string_view word);

// A message's subject or data on one log line, byte by byte: printable ASCII as it is, quotes,
// backslashes, \n, \r and \t escaped, and every other byte in octal (\033, \303).
std::string QuoteMessageText(std::string_view text);

}  // namespace kelvo
