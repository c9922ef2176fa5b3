/*
 * Filters entries by level, has the formatter render those that remain, and pushes the bytes to a
 * descriptor until all are taken. Failures from either step come back as values and end at
 * HandleLoggingFailure, so the logging caller sees none of them. The stream's lock covers a whole
 * line, while formatting runs outside it.
 */
#include "lib/log/writer.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "lib/base/failure.h"
#include "lib/log/default.h"

namespace kelvo::log {

namespace {

// Waits until a non-blocking descriptor takes bytes again.
void awaitWritable(int fd) {
  pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
  // Any outcome but EINTR ends the wait, an error condition on the descriptor included; the next
  // write then reports it.
  while (poll(&waiting, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::expected<void, Failure> DescriptorStream::Write(std::string_view bytes) {
  // Held during awaitWritable too, so a full pipe stalls every thread writing to this stream.
  std::lock_guard lock(mutex_);
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written > 0) {
      // If 60 of 100 bytes were taken, the next pass offers the remaining 40.
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written == 0) {
      return std::unexpected(Failure::Plain("write: no bytes taken"));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      awaitWritable(fd_);
    } else if (errno != EINTR) {
      return std::unexpected(Failure::Syscall("write", errno));
    }
  }
  return {};
}

std::shared_ptr<Stream> StandardError() {
  static auto* const stream = new std::shared_ptr<Stream>(std::make_shared<DescriptorStream>(2));
  return *stream;
}

LogWriter::LogWriter(log::Level minLevel, std::shared_ptr<Stream> writer,
                     std::shared_ptr<const Formatter> formatter)
    : minLevel_(minLevel), writer_(std::move(writer)), formatter_(std::move(formatter)) {
  // Tests the members because the parameters have already been moved from.
  if (writer_ == nullptr || formatter_ == nullptr) {
    throw std::invalid_argument("a log writer needs a stream and a formatter");
  }
}

void LogWriter::Log(Entry& entry) const {
  // An entry exactly at the threshold is kept: with WARNING (3), NOTICE (2) is dropped and WARNING
  // written.
  if (entry.Level < minLevel_) return;
  auto line = formatter_->Format(entry);
  if (!line) {
    HandleLoggingFailure(line.error());
    return;
  }
  if (auto written = writer_->Write(*line); !written) HandleLoggingFailure(written.error());
}

std::shared_ptr<LogWriter> NewLogWriter(log::Level minLevel, std::shared_ptr<Stream> writer,
                                        std::shared_ptr<const Formatter> formatter) {
  return std::make_shared<LogWriter>(minLevel, std::move(writer), std::move(formatter));
}

}  // namespace kelvo::log
