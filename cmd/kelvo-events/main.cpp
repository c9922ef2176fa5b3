// kelvo-events: shows what kelvo jobs published on their subjects, and releases a job that waits
// for a success, on kelvo's own event and connection code.
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/kelvo-events/commands.h"
#include "cmd/kelvo-events/connect.h"
#include "cmd/kelvo-events/options.h"
#include "lib/base/failure.h"
#include "lib/base/version.h"
#include "lib/log/default.h"
#include "lib/log/formatter.h"
#include "lib/log/log_level.h"
#include "lib/log/writer.h"

namespace ke = kelvo::events;

namespace {

void write(int fd, const std::string& text) {
  kelvo::IgnoreError(kelvo::log::DescriptorStream(fd).Write(text));
}

int run(const ke::Options& options, const kelvo::Environment& env) {
  switch (options.command) {
    case ke::Command::Tail:
      return ke::Tail(options, env);
    case ke::Command::Status:
      return ke::Status(options, env);
    case ke::Command::Succeed:
      return ke::Succeed(options, env);
    case ke::Command::Check:
      return ke::Check(options, env);
    case ke::Command::Waiting:
      return ke::Waiting(options, env);
    case ke::Command::Graph:
      return ke::Graph(options, env);
    case ke::Command::Prune:
      return ke::Prune(options, env);
    case ke::Command::Serve:
      return ke::Serve(options, env);
  }
  return ke::kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  // The connection's own lines (a lost session, a lost event) go to standard error; its
  // debugging lines would only hide the events.
  kelvo::log::SetDefaultLogger(kelvo::log::NewLogger(kelvo::log::NewLogWriter(
      kelvo::log::INFO, kelvo::log::StandardError(), kelvo::log::TextFormatter())));
  const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  const kelvo::Environment env = kelvo::ProcessEnvironment();
  auto request = ke::Parse(words, env);
  if (!request) {
    write(STDERR_FILENO, "kelvo-events: " + request.error().String() + "\n" + ke::Synopsis() +
                             "See kelvo-events --help.\n");
    return ke::kExitUsage;
  }
  if (std::holds_alternative<ke::HelpRequest>(*request)) {
    write(STDOUT_FILENO, ke::Usage());
    return 0;
  }
  if (std::holds_alternative<ke::VersionRequest>(*request)) {
    write(STDOUT_FILENO, kelvo::VersionText("kelvo-events"));
    return 0;
  }
  const auto level = kelvo::LogLevelOf(env("KELVO_LOG_LEVEL"));
  if (!level) return ke::Fail(level.error());
  if (*level) kelvo::UseLogLevel(**level);
  return run(std::get<ke::Options>(*request), env);
}
