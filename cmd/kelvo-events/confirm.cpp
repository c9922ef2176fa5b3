/*
 * Puts a question to the operator on the controlling terminal and turns one line of reply into a
 * decision. ConfirmOnTerminal holds /dev/tty open for one call only, so question and answer bypass
 * a redirected standard output.
 */
#include "cmd/kelvo-events/confirm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lib/text/ascii.h"

namespace kelvo::events {
namespace {

class Terminal {
 public:
  Terminal() : fd_(open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY)) {}
  ~Terminal() {
    if (fd_ >= 0) close(fd_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool Open() const { return fd_ >= 0; }

  bool Write(std::string_view text) const {
    while (!text.empty()) {
      ssize_t n = write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(std::size_t(n));
    }
    return true;
  }

  // Up to the end of the line or of the input.
  std::string ReadLine() const {
    std::string line;
    char c = 0;
    while (true) {
      ssize_t n = read(fd_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      // A newline, the end of input and a read error end the line alike. A terminal that hangs up
      // thus gives an empty or partial answer, and an empty one counts as no.
      if (n <= 0 || c == '\n') return line;
      line += c;
    }
  }

 private:
  int fd_;
};

std::string lowerTrimmed(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Blanks go wherever they stand, not just at the ends.
    if (c == ' ' || c == '\t' || c == '\r') continue;
    out += text::ToLower(c);
  }
  return out;
}

}  // namespace

std::optional<bool> ConfirmOnTerminal(std::string_view question) {
  if (!isatty(STDIN_FILENO)) return std::nullopt;
  Terminal tty;
  if (!tty.Open() || !tty.Write(std::string(question) + " [y/N] ")) return std::nullopt;
  const std::string answer = lowerTrimmed(tty.ReadLine());
  return answer == "y" || answer == "yes";
}

}  // namespace kelvo::events
