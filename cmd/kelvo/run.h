// One run: resolve the command, connect under the run's identity, wait at the start gates, run
// the command and report its lifecycle, then close what was opened, last first.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/kelvo/cli.h"
#include "cmd/kelvo/failure.h"

namespace kelvo {

// A failure only for what goes wrong before the command starts; from the start on every outcome
// travels as events. Stores the default reporting subject into config.Subject when it is empty.
std::optional<Failure> Run(Config& config, std::vector<std::string> words);

}  // namespace kelvo
