// Texts of system error numbers and signal numbers, fixed in the code so that they do not
// depend on the C library or the locale of the machine.
#pragma once

#include <string>

namespace kelvo {

// "no such file or directory"; "errno N" for a number without a description.
std::string ErrnoText(int err);

// "terminated", "interrupt"; "signal N" for 0 and every number above 31.
std::string SignalName(int sig);

}  // namespace kelvo
