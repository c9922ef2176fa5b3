/*
 * Turns a finished run into one exit status, by tests whose order matters: a wait that never
 * opened outranks the mode, and Launch mode hides even a refused start.
 */
#include "cmd/kelvo/exit_status.h"

#include <sys/wait.h>

namespace kelvo {

std::expected<ExitMode, Failure> ExitModeOf(const std::optional<std::string>& value) {
  if (!value || value->empty()) return ExitMode::Launch;
  if (*value == "job") return ExitMode::Job;
  return std::unexpected(Failure::Plain("unknown KELVO_EXIT " + Quote(*value) + " (want job)"));
}

int ExitStatusOf(ExitMode mode, const JobEnd& end) {
  if (end.NotRun) return kExitNotRun;
  if (mode == ExitMode::Launch) return 0;
  if (!end.Launched) return kExitLaunchRefused;
  if (!end.State) return kExitEndUnknown;
  const int status = static_cast<int>(end.State->Status);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // SIGTERM (15) gives 128 + 15 = 143, the same as a job exiting with 143 itself.
  if (WIFSIGNALED(status)) return kExitSignalBase + WTERMSIG(status);
  return kExitEndUnknown;
}

}  // namespace kelvo
