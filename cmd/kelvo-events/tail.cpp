#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include "cmd/kelvo-events/commands.h"
#include "cmd/kelvo-events/connect.h"
#include "cmd/kelvo-events/event_line.h"
#include "lib/base/systext.h"
#include "lib/log/writer.h"
#include "lib/supervise/signals.h"
#include "lib/text/split.h"

namespace kelvo::events {
namespace {

// Standard output, written from the watches' delivery threads one whole line at a time. Once a
// write fails (a reader that went away, a full disk), nothing more is written and tail ends.
class Output {
 public:
  void Line(std::string line) {
    line += '\n';
    std::lock_guard lock(mu_);
    if (failure_) return;
    if (auto written = out_.Write(line); !written) failure_ = written.error();
  }
  // The failure of the write that failed, if one did.
  std::optional<Failure> Failed() {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  std::mutex mu_;
  log::DescriptorStream out_{STDOUT_FILENO};
  std::optional<Failure> failure_;
};

// Until an ending signal comes (nothing), or standard output fails (its failure).
std::optional<Failure> waitForTheEnd(const sigset_t& ending, Output& out) {
  const timespec poll{.tv_sec = 0, .tv_nsec = 200'000'000};
  while (true) {
    if (sigtimedwait(&ending, nullptr, &poll) > 0) return std::nullopt;
    if (auto failure = out.Failed()) return failure;
  }
}

std::string watchingLine(const Options& o) {
  return "watching " + text::Join(o.subjects, ", ") +
         (o.all ? " (stored and new events)" : " (new events)") + "; " + EndingSignalNames() +
         " ends it";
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
  SubscriptionSet watches;
  const bool json = options.json;
  for (const std::string& subject : options.subjects) {
    auto watch = (*conn)->Watch(
        subject, [out, json](const Message& m) { out->Line(json ? m.Data : EventLine(m)); },
        options.all ? From::All : From::New);
    if (!watch) {
      watches.CloseAll();
      return Fail(watch.error());
    }
    watches.Add(std::move(*watch));
  }
  Say(watchingLine(options));
  const std::optional<Failure> failure = waitForTheEnd(ending, *out);
  watches.CloseAll();
  IgnoreError((*conn)->Close());
  if (!failure) return 0;
  // A reader that went away needs no word about it.
  const std::optional<int> err = failure->systemError();
  if (err != EPIPE) Say("standard output: " + (err ? ErrnoText(*err) : failure->String()));
  return kExitFailure;
}

}  // namespace kelvo::events
