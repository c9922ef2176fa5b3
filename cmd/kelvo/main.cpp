// The wrapper's entry point: reads the command line, answers a help request or a malformed line
// itself, hands everything else to the run and turns its result into the exit status.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/kelvo/cli.h"
#include "cmd/kelvo/exit_status.h"
#include "cmd/kelvo/gate.h"
#include "cmd/kelvo/run.h"
#include "lib/base/failure.h"
#include "lib/log/log_level.h"
#include "lib/log/writer.h"
#include "lib/supervise/signals.h"

namespace {

// Through the log's own standard-error stream, so that the line never mixes with a log line of
// another thread; a stream that cannot be written is given up, as there is nowhere to report it.
void writeError(std::string_view text) {
  kelvo::IgnoreError(kelvo::log::StandardError()->Write(text));
}

void writeOutput(std::string_view text) {
  kelvo::IgnoreError(kelvo::log::DescriptorStream(STDOUT_FILENO).Write(text));
}

int fail(const kelvo::Failure& failure) {
  writeError(failure.String() + "\n");
  return 1;
}

// Runs the job: once the command was reached, status 0 or, on request, the job's own; a failure
// before that, a bad KELVO_EXIT, KELVO_LOG_LEVEL or KELVO_WAIT_* setting first of all, is shown
// by its text alone.
int runJob(kelvo::Config& config, std::vector<std::string> words, const kelvo::Environment& env) {
  const auto mode = kelvo::ExitModeOf(env("KELVO_EXIT"));
  if (!mode) return fail(mode.error());
  const auto level = kelvo::LogLevelOf(env("KELVO_LOG_LEVEL"));
  if (!level) return fail(level.error());
  if (*level) kelvo::UseLogLevel(**level);
  const auto wait = kelvo::WaitSettingsFrom(env);
  if (!wait) return fail(wait.error());
  const auto end = kelvo::Run(config, std::move(words), *wait);
  if (!end) return fail(end.error());
  return kelvo::ExitStatusOf(*mode, *end);
}

int dispatch(kelvo::ParseOutcome outcome, const kelvo::Environment& env) {
  if (auto* error = std::get_if<kelvo::UsageError>(&outcome)) {
    writeError(kelvo::ErrorLine(*error, kelvo::StdoutIsTerminal()));
    return kelvo::kExitUsage;
  }
  if (std::holds_alternative<kelvo::HelpRequest>(outcome)) {
    writeOutput(kelvo::HelpText(kelvo::StdoutIsTerminal()));
    return kelvo::kExitHelp;
  }
  auto& invocation = std::get<kelvo::Invocation>(outcome);
  return runJob(invocation.Config, std::move(invocation.Words), env);
}

}  // namespace

int main(int argc, char** argv) {
  kelvo::InitSignals();  // before any thread exists
  const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  const kelvo::Environment env = kelvo::ProcessEnvironment();
  return dispatch(kelvo::Parse(words, env), env);
}
