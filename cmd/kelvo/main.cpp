// The wrapper's entry point: reads the command line, answers a help request or a malformed line
// itself, and hands everything else to the run.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/kelvo/cli.h"
#include "cmd/kelvo/run.h"
#include "cmd/kelvo/signals.h"

namespace {

// Writes all of text, continuing after short writes and interruptions; a stream that fails
// otherwise is given up, as there is nowhere left to report it.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written > 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
      poll(&ready, 1, -1);
    } else if (written < 0 && errno != EINTR) {
      return;
    }
  }
}

// Runs the job: status 0 once the command was reached, whatever its outcome; a failure before
// that is shown by its text alone.
int runJob(kelvo::Config& config, std::vector<std::string> words) {
  if (auto failure = kelvo::Run(config, std::move(words))) {
    writeAll(STDERR_FILENO, failure->String() + "\n");
    return 1;
  }
  return 0;
}

int dispatch(kelvo::ParseOutcome outcome) {
  if (auto* error = std::get_if<kelvo::UsageError>(&outcome)) {
    writeAll(STDERR_FILENO, kelvo::ErrorLine(*error, kelvo::StdoutIsTerminal()));
    return kelvo::kExitUsage;
  }
  if (std::holds_alternative<kelvo::HelpRequest>(outcome)) {
    writeAll(STDOUT_FILENO, kelvo::HelpText(kelvo::StdoutIsTerminal()));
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
