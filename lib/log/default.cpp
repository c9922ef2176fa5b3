#include "lib/log/default.h"
#include "lib/base/failure.h"

#include <errno.h>

#include <atomic>

#include "lib/log/formatter.h"
#include "lib/log/writer.h"

namespace kelvo::log {

namespace {

struct ProcessState {
  Logger logger;
  std::string category;
};

void defaultErrorHandler(const Failure& failure) {
  std::string line = "Error while logging: " + failure.String() + "\n";
  IgnoreError(StandardError()->Write(line));
}

constinit std::atomic<ErrorHandler> errorHandler{&defaultErrorHandler};

// Built on first use, which may come from any static initialiser, and never destroyed, so that
// threads may log while the process exits.
ProcessState& current() {
  static ProcessState* const state = new ProcessState{
      NewLogger(NewLogWriter(DEBUG, StandardError(), TextFormatter())),
      BaseName(program_invocation_name),  // glibc's copy of argv[0], "" when there is none
  };
  return *state;
}

// Before main at the latest, whether or not anything logs earlier.
[[maybe_unused]] const ProcessState& builtAtStart = current();

}  // namespace

const Logger& DefaultLogger() {
  return current().logger;
}

void SetDefaultLogger(Logger logger) {
  current().logger = std::move(logger);
}

const std::string& DefaultCategory() {
  return current().category;
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  const std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  path = path.substr(0, end + 1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

ErrorHandler SetErrorHandler(ErrorHandler handler) {
  return errorHandler.exchange(handler != nullptr ? handler : &defaultErrorHandler);
}

void HandleLoggingFailure(const Failure& failure) {
  errorHandler.load()(failure);
}

}  // namespace kelvo::log
