// Asking the operator on the terminal before something that cannot be taken back.
#pragma once

#include <optional>
#include <string_view>

namespace kelvo::events {

// Writes the question and " [y/N] " to /dev/tty and reads the answer from it: true for "y" or
// "yes" in any case. nullopt when there is no terminal to ask: standard input is not one, or
// /dev/tty cannot be opened.
std::optional<bool> ConfirmOnTerminal(std::string_view question);

}  // namespace kelvo::events
