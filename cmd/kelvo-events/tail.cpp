#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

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

// The watches of wildcard subjects: one per stream and filter that together take every matching
// message, and, since kelvo makes a stream for each new subject, another for each stream that
// appears later, from its first message.
class Wildcards {
 public:
  Wildcards(std::unique_ptr<chain::Source> source, std::vector<std::string> filters,
            MessageHandler handler)
      : source_(std::move(source)), filters_(std::move(filters)), handler_(std::move(handler)) {}
  ~Wildcards() { watches_.CloseAll(); }

  // Watches what is not watched yet; a failure ends tail rather than leave a part unseen.
  std::expected<void, Failure> Follow(From from) {
    for (const std::string& filter : filters_) {
      auto covers = source_->Covers(filter);
      if (!covers) return std::unexpected(covers.error());
      for (const auto& cover : *covers) {
        if (!watched_.insert(cover.stream + " " + cover.filter).second) continue;
        auto watch = source_->Watch(cover, handler_, from);
        if (!watch) return std::unexpected(watch.error());
        watches_.Add(std::move(*watch));
      }
    }
    return {};
  }

 private:
  std::unique_ptr<chain::Source> source_;
  std::vector<std::string> filters_;
  MessageHandler handler_;
  std::set<std::string> watched_;
  SubscriptionSet watches_;
};

// How often the streams are listed again for wildcard subjects.
constexpr auto kStreamsAgain = std::chrono::seconds(2);

// Until an ending signal comes (nothing), or standard output fails (its failure).
std::optional<Failure> waitForTheEnd(const sigset_t& ending, Output& out,
                                     std::optional<Wildcards>& matching) {
  const timespec poll{.tv_sec = 0, .tv_nsec = 200'000'000};
  auto next = std::chrono::steady_clock::now() + kStreamsAgain;
  while (true) {
    if (sigtimedwait(&ending, nullptr, &poll) > 0) return std::nullopt;
    if (auto failure = out.Failed()) return failure;
    if (matching && std::chrono::steady_clock::now() >= next) {
      if (auto ok = matching->Follow(From::All); !ok) return ok.error();
      next = std::chrono::steady_clock::now() + kStreamsAgain;
    }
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
  if (auto checked = CheckFilters(options, *choice); !checked) return Fail(checked.error());
  // Blocked before the connection's threads start, so that they inherit the mask and only the
  // wait below takes these signals.
  const sigset_t ending = EndingSignals();
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  auto out = std::make_shared<Output>();  // shared with handlers that may outlive a watch
  auto conn = Connect(options, *choice, "");
  if (!conn) return Fail(conn.error());
  const bool json = options.json;
  auto handler = [out, json](const Message& m) { out->Line(json ? m.Data : EventLine(m)); };
  SubscriptionSet watches;
  std::vector<std::string> wildcards;
  for (const std::string& subject : options.subjects) {
    if (chain::IsWildcard(subject)) {
      wildcards.push_back(subject);
      continue;
    }
    auto watch = (*conn)->Watch(subject, handler, options.all ? From::All : From::New);
    if (!watch) {
      watches.CloseAll();
      return Fail(watch.error());
    }
    watches.Add(std::move(*watch));
  }
  std::optional<Wildcards> matching;
  if (!wildcards.empty()) {
    auto source = ConnectSource(options, *choice);
    if (!source) return Fail(source.error());
    matching.emplace(std::move(*source), wildcards, handler);
    if (auto ok = matching->Follow(options.all ? From::All : From::New); !ok) {
      return Fail(ok.error());
    }
  }
  Say(watchingLine(options));
  const std::optional<Failure> failure = waitForTheEnd(ending, *out, matching);
  matching.reset();
  watches.CloseAll();
  IgnoreError((*conn)->Close());
  if (!failure) return 0;
  // A reader that went away needs no word about it.
  const std::optional<int> err = failure->systemError();
  if (err != EPIPE) Say("standard output: " + (err ? ErrnoText(*err) : failure->String()));
  return kExitFailure;
}

}  // namespace kelvo::events
