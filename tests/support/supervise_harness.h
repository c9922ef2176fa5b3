// Runs the supervise driver as a real process for the supervision tests: its standard streams
// and the probe's report descriptor are pipes read by background threads, and every process it
// leaves behind is killed and reaped when the object goes away, also when a test fails.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace kelvo::test {

// Collects everything written to a pipe until its end.
class Collector {
 public:
  // held: nothing is read until Start, so that a writer that fills the pipe blocks.
  explicit Collector(int fd, bool held = false);
  void Start();
  int Fd() const { return fd_; }
  ~Collector();
  // Blocks until the text contains needle; false if the pipe ended first (or after a minute, so
  // that a hang shows as a failure rather than a stuck test).
  bool WaitFor(std::string_view needle);
  // The same for at least count occurrences of needle.
  bool WaitForCount(std::string_view needle, std::size_t count);
  // Blocks until the pipe has ended; then the whole text.
  std::string All();
  std::string Text();

 private:
  void run();
  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;  // not joinable while held
};

struct DriverSetup {
  std::vector<std::string> options;  // driver options before "--"
  std::vector<std::string> words;    // the command words
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  std::string cwd;               // empty: the test's own
  std::vector<int> blocked;      // the driver starts with these blocked
  std::vector<int> ignored;      // and these ignored
  bool extraDescriptor = false;  // an inherited descriptor 5 besides the report pipe at 3
  std::vector<int> closed;       // standard descriptors the driver starts without
  // Its standard error starts full and is read only from ReadErr on, as by a log reader that
  // lags: the driver's first log line, the launch's, holds it up until then.
  bool errHeld = false;
};

// Pipes for standard input, output, error and the report, close-on-exec in this process.
struct Pipes {
  Pipes();
  int fds[4][2];
};

class Driver {
  Pipes pipes_;  // first: the collectors read from it

 public:
  explicit Driver(const DriverSetup& setup);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  pid_t pid() const { return process_->PID(); }
  void Send(int sig) const;
  void Say(std::string_view line) const;  // a line on the driver's standard input
  // Waits for the driver to exit or stop; the raw wait status. A driver that does neither
  // within a minute is killed, and the status says so.
  int Finish();
  // Waits until the driver has exited, without reaping it (for a minute at most).
  void AwaitExit() const;
  // The probe's process id from its "ready" line, or 0.
  pid_t ProbePID();
  // With errHeld: starts reading the driver's standard error, after the filler.
  void ReadErr();

  Collector out;     // the driver's standard output
  Collector err;     // its log lines
  Collector report;  // the probe's report lines

 private:
  std::unique_ptr<Process> process_;
  int stdin_ = -1;
  std::size_t errFiller_ = 0;
};

// Waits until pred holds; false if it still does not after a minute.
bool Eventually(const std::function<bool()>& pred);

// The binaries under test.
std::string DriverPath();
std::string ProbePath();

}  // namespace kelvo::test
