// A whole process timed from the spawn to the reaping, and its own peak resident size. The wait
// blocks on a pidfd rather than polling, so that the wall time has no polling step in it.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace kelvo::bench {

struct TimedRun {
  double wallMs = 0;
  int status = 0;  // the wait status
};

// Runs args (args[0] a path) with the bench's environment plus env ("NAME=value"), standard input
// from /dev/null, output discarded and standard error kept for a failure's text. A run that
// outlives the deadline is killed and fails.
std::expected<TimedRun, std::string> RunTimed(
    const std::vector<std::string>& args, const std::vector<std::string>& env = {},
    std::chrono::milliseconds deadline = std::chrono::seconds(20));

// RunTimed, exiting the bench with the failure's text unless the run exited with status 0.
TimedRun RunOrExit(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// The peak resident size of a run, kB, measured through kelvo_peak_rss (not timed). Exits the
// bench unless the run exited with status 0.
long PeakRssKb(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// Raises the soft limit of open files to the hard one, for many servers' clients at once.
void RaiseFileLimit();

}  // namespace kelvo::bench
