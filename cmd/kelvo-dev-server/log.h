// The server's diagnostic lines on standard error, one write per line.
#pragma once

#include <string_view>

namespace kelvo::devserver {

// "<local time> <text>\n".
void Log(std::string_view text);
// The bare line, for the "ready" line that launchers wait for.
void LogRaw(std::string_view line);

}  // namespace kelvo::devserver
