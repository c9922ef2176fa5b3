// The wrapper's exit status after a run that reached the launch: 0 by default, since the job's
// outcome travels in the events; with KELVO_EXIT=job, the job's own, as a shell reports it.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "lib/base/failure.h"

namespace kelvo {

// How the job ended, as far as the run saw it.
struct JobEnd {
  bool Launched = false;           // the command was started
  std::optional<ExitState> State;  // its end, when the wait collected it
  bool NotRun = false;             // the wait at the gates ended without opening
};

enum class ExitMode {
  Launch,  // 0 once the command was reached
  Job,     // as the job ended
};

// The mode that KELVO_EXIT's value asks for: unset or empty gives Launch, "job" gives Job, and
// anything else is a failure that names the value.
[[nodiscard]] std::expected<ExitMode, Failure> ExitModeOf(const std::optional<std::string>& value);

inline constexpr int kExitNotRun = 1;           // a failure before the launch, in either mode
inline constexpr int kExitLaunchRefused = 126;  // found, but could not be executed
inline constexpr int kExitEndUnknown = 125;     // started, but its end could not be collected
inline constexpr int kExitSignalBase = 128;     // plus the number of the signal that ended it

// The status for a run that reached the launch, or whose wait ended without opening.
int ExitStatusOf(ExitMode mode, const JobEnd& end);

}  // namespace kelvo
