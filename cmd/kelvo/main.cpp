// The wrapper's entry point: reads the command line, answers a help request or a malformed line
// itself, and hands everything else to the run.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/kelvo/cli.h"
#include "cmd/kelvo/run.h"
#include "cmd/kelvo/signals.h"
#include "lib/log/writer.h"

namespace {

// Through the log's own standard-error stream, so that the line never mixes with a log line of
// another thread; a stream that cannot be written is given up, as there is nowhere to report it.
void writeError(std::string_view text) {
  (void)kelvo::log::StandardError()->Write(text);
}

void writeOutput(std::string_view text) {
  (void)kelvo::log::DescriptorStream(STDOUT_FILENO).Write(text);
}

// Runs the job: status 0 once the command was reached, whatever its outcome; a failure before
// that is shown by its text alone.
int runJob(kelvo::Config& config, std::vector<std::string> words) {
  if (auto failure = kelvo::Run(config, std::move(words))) {
    writeError(failure->String() + "\n");
    return 1;
  }
  return 0;
}

int dispatch(kelvo::ParseOutcome outcome) {
  if (auto* error = std::get_if<kelvo::UsageError>(&outcome)) {
    writeError(kelvo::ErrorLine(*error, kelvo::StdoutIsTerminal()));
    return kelvo::kExitUsage;
  }
  if (std::holds_alternative<kelvo::HelpRequest>(outcome)) {
    writeOutput(kelvo::HelpText(kelvo::StdoutIsTerminal()));
    return kelvo::kExitHelp;
  }
  auto& invocation = std::get<kelvo::Invocation>(outcome);
  return runJob(invocation.Config, std::move(invocation.Words));
}

}  // namespace

int main(int argc, char** argv) {
  kelvo::InitSignals();  // before any thread exists
  const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  return dispatch(kelvo::Parse(words, kelvo::ProcessEnvironment()));
}
