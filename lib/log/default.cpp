#include "lib/log/default.h"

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
  std::string line = "Error while logging: " + failure.message + "\n";
  (void)StandardError()->Write(line);
}

constinit ProcessState* state = nullptr;  // built at start-up, never destroyed
constinit std::atomic<ErrorHandler> errorHandler{&defaultErrorHandler};

Logger newDefaultLogger() {
  // TextFormatter is built just before this (priority 101); the fallback serves only a caller
  // that logs from a constructor that runs earlier still.
  auto formatter =
      TextFormatter ? TextFormatter : std::make_shared<const FormatterFunc>(FormatText);
  return NewLogger(NewLogWriter(DEBUG, StandardError(), std::move(formatter)));
}

void setUp(const char* argv0) {
  if (state != nullptr) return;
  Logger logger = newDefaultLogger();
  state = new ProcessState{std::move(logger), BaseName(argv0 != nullptr ? argv0 : "")};
}

ProcessState& current() {
  if (state == nullptr) [[unlikely]] {
    setUp(program_invocation_name);  // glibc's copy of argv[0]
  }
  return *state;
}

void setUpAtStart(int argc, char** argv, char**) {
  setUp(argc > 0 ? argv[0] : nullptr);
}

__attribute__((section(".init_array.00102"), used)) void (*const startUp)(int, char**,
                                                                          char**) = setUpAtStart;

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

void handleLoggingFailure(const Failure& failure) {
  errorHandler.load()(failure);
}

}  // namespace kelvo::log
