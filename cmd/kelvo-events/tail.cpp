#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "cmd/kelvo-events/commands.h"
#include "cmd/kelvo-events/connect.h"
#include "cmd/kelvo-events/event_line.h"
#include "lib/base/systext.h"
#include "lib/supervise/signals.h"

namespace kelvo::events {
namespace {

// Standard output, written from the watches' delivery threads one whole line at a time. Once a
// write fails (a reader that went away, a full disk), nothing more is written and tail ends.
class Output {
 public:
  void Line(std::string line) {
    line += '\n';
    std::lock_guard lock(mu_);
    if (failed_) return;
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = write(STDOUT_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failedErrno_ = n < 0 ? errno : EIO;
        failed_ = true;
        return;
      }
      rest.remove_prefix(std::size_t(n));
    }
  }
  // The error number of the failed write; 0 while none failed.
  int Failed() {
    std::lock_guard lock(mu_);
    return failed_ ? failedErrno_ : 0;
  }

 private:
  std::mutex mu_;
  bool failed_ = false;
  int failedErrno_ = 0;
};

// Until an ending signal comes (0), or standard output fails (its error number).
int waitForTheEnd(const sigset_t& ending, Output& out) {
  const timespec poll{.tv_sec = 0, .tv_nsec = 200'000'000};
  while (true) {
    if (sigtimedwait(&ending, nullptr, &poll) > 0) return 0;
    if (int err = out.Failed()) return err;
  }
}

std::string watchingLine(const Options& o) {
  std::string subjects;
  for (const auto& s : o.subjects) subjects += (subjects.empty() ? "" : ", ") + s;
  return "watching " + subjects + (o.all ? " (stored and new events)" : " (new events)") + "; " +
         EndingSignalNames() + " ends it";
}

}  // namespace

int Tail(const Options& options, const Environment& env) {
  auto choice = TransportFrom(env);
  if (!choice) return Fail(choice.error());
  if (auto checked = CheckSubjects(options, *choice); !checked) return Fail(checked.error());
  // Blocked before the connection's threads start, so that they inherit the mask and only the
  // wait below takes these signals.
  const sigset_t ending = EndingSignals();
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  auto out = std::make_shared<Output>();  // shared with handlers that may outlive a watch
  auto conn = Connect(options, *choice, "");
  if (!conn) return Fail(conn.error());
  std::vector<std::unique_ptr<Subscription>> watches;
  auto closeAll = [&] {
    while (!watches.empty()) {
      IgnoreError(watches.back()->Close());
      watches.pop_back();
    }
  };
  const bool json = options.json;
  for (const std::string& subject : options.subjects) {
    auto watch = (*conn)->Watch(
        subject, [out, json](const Message& m) { out->Line(json ? m.Data : EventLine(m)); },
        options.all ? From::All : From::New);
    if (!watch) {
      closeAll();
      return Fail(watch.error());
    }
    watches.push_back(std::move(*watch));
  }
  Say(watchingLine(options));
  const int err = waitForTheEnd(ending, *out);
  closeAll();
  IgnoreError((*conn)->Close());
  if (err == 0) return 0;
  // A reader that went away needs no word about it.
  if (err != EPIPE) Say("standard output: " + ErrnoText(err));
  return kExitFailure;
}

}  // namespace kelvo::events
