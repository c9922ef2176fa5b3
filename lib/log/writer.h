// The end of the pipeline: a threshold, a formatter and a byte stream.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string_view>

#include "lib/base/failure.h"
#include "lib/log/formatter.h"
#include "lib/log/level.h"
#include "lib/log/logger.h"

namespace kelvo::log {

// A byte stream whose single write either writes the whole buffer or reports a failure.
// Concurrent writes must not mix: each completes before the next begins.
class Stream {
 public:
  virtual ~Stream() = default;
  [[nodiscard]] virtual std::expected<void, Failure> Write(std::string_view bytes) = 0;
};

// A stream over a file descriptor it does not own. Writes are serialised by a mutex of the
// stream's own; a short write, EINTR or EAGAIN continues the same write, so a line handed over
// whole reaches the descriptor whole and never mixed with another thread's line.
class DescriptorStream final : public Stream {
 public:
  explicit DescriptorStream(int fd) : fd_(fd) {}
  [[nodiscard]] std::expected<void, Failure> Write(std::string_view bytes) override;

 private:
  int fd_;
  std::mutex mutex_;
};

// The process's standard error (descriptor 2), shared by every writer of the process; it is
// never destroyed, so threads may log while the process exits.
std::shared_ptr<Stream> StandardError();

// Drops entries below minLevel; formats the others and writes each line with one write. A
// failure of the formatter or the stream goes to the process's error handler and the entry is
// lost; nothing is retried.
class LogWriter final : public RawLogger {
 public:
  // writer and formatter are required: a null one is a programming error (std::invalid_argument).
  LogWriter(log::Level minLevel, std::shared_ptr<Stream> writer,
            std::shared_ptr<const Formatter> formatter);
  void Log(Entry& entry) const override;

 private:
  log::Level minLevel_;
  std::shared_ptr<Stream> writer_;
  std::shared_ptr<const Formatter> formatter_;
};

std::shared_ptr<LogWriter> NewLogWriter(log::Level minLevel, std::shared_ptr<Stream> writer,
                                        std::shared_ptr<const Formatter> formatter);

}  // namespace kelvo::log
