#include "bench/waiters.h"

#include <time.h>

#include <cstdlib>
#include <thread>

#include "tests/support/kelvo_runner.h"

namespace kelvo::bench {

using namespace std::chrono_literals;

std::expected<void, std::string> StartWaiters(const Target& target, Publisher& publisher,
                                              const std::string& channel,
                                              const std::vector<std::vector<std::string>>& rests,
                                              Processes& waiters,
                                              const std::vector<std::string>& env,
                                              std::string_view probe,
                                              const std::vector<std::string>& binaries) {
  std::vector<std::string> all = target.env;
  all.insert(all.end(), env.begin(), env.end());
  for (std::size_t i = 0; i < rests.size(); ++i) {
    auto args = target.Kelvo(rests[i]);
    if (i < binaries.size() && !binaries[i].empty()) args[0] = binaries[i];
    auto p = test::Process::Spawn(test::Program(args, all));
    if (!p) return std::unexpected(p.error());
    waiters.push_back(std::move(*p));
  }
  const std::string seen = "subject:\"" + channel + "\"";
  std::vector<bool> ready(waiters.size(), false);
  std::size_t left = waiters.size();
  const auto end = std::chrono::steady_clock::now() + 300s;
  while (left > 0) {
    if (std::chrono::steady_clock::now() > end) {
      return std::unexpected(std::to_string(left) + " waiters never received on " + channel);
    }
    // Fails while a JetStream channel has no stream yet: the waiters make it.
    (void)publisher.Publish(channel, probe);
    std::this_thread::sleep_for(rests.size() > 100 ? 200ms : 20ms);
    for (std::size_t i = 0; i < waiters.size(); ++i) {
      if (ready[i]) continue;
      if (!waiters[i]->Running()) {
        auto status = waiters[i]->Wait(std::chrono::seconds(1));
        return std::unexpected("a waiter ended early (" +
                               (status ? status->String() : std::string("?")) +
                               "): " + waiters[i]->Stderr());
      }
      if (waiters[i]->Stderr().find(seen) != std::string::npos) {
        ready[i] = true;
        --left;
      }
    }
  }
  return {};
}

// Reads the same system-wide clock as the stamp job, so the two values can be subtracted across
// processes; 2 s and 5 ns give 2000000005.
std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::optional<std::int64_t> StampOf(test::Process& waiter) {
  const std::string out = waiter.Stdout();
  if (out.empty()) return std::nullopt;
  return std::strtoll(out.c_str(), nullptr, 10);
}

}  // namespace kelvo::bench
