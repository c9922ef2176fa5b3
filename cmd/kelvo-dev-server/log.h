// The server's diagnostic lines on standard error, one write per line.
#pragma once

#include <string_view>

#include "lib/log/level.h"

namespace kelvo::devserver {

// Lines below `level` are dropped from now on (KELVO_LOG_LEVEL; every line is written without
// it). For start-up, before the server's threads run.
void SetLogThreshold(log::Level level);

// "<local time> <text>\n", when `level` is at or above the threshold. The line shows no level.
void Log(log::Level level, std::string_view text);
// The bare line, always written: the "ready" line that launchers wait for.
void LogRaw(std::string_view line);

}  // namespace kelvo::devserver
