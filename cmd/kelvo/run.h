// One run: resolve the command, connect under the run's identity, wait at the start gates, run
// the command and report its lifecycle, then close what was opened, last first.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "cmd/kelvo/cli.h"
#include "cmd/kelvo/exit_status.h"
#include "cmd/kelvo/gate.h"
#include "lib/base/failure.h"

namespace kelvo {

// A failure only for what goes wrong before the command starts; from the start on every outcome
// travels as events, and the result tells how the job ended, once its end event is out and
// everything is closed. Stores the default reporting subject into config.Subject when it is
// empty. A wait that ended without opening (a time limit, a failure upstream) has been logged,
// and ends as a job not run.
[[nodiscard]] std::expected<JobEnd, Failure> Run(Config& config, std::vector<std::string> words,
                                                 const WaitSettings& wait = {});

}  // namespace kelvo
