#include "cmd/kelvo/delivery.h"

#include <algorithm>
#include <thread>

namespace kelvo {
namespace {

constexpr auto kPause = std::chrono::milliseconds(250);

}  // namespace

std::optional<Failure> deliver(const AttemptFn& attempt) {
  const auto deadline = Clock::now() + kSendBudget;
  while (true) {
    Attempt a = attempt(deadline - Clock::now());
    if (a.next == Attempt::Next::Stored) return std::nullopt;
    const auto now = Clock::now();
    if (a.next == Attempt::Next::GiveUp || now >= deadline) return a.failure;
    if (a.next == Attempt::Next::Pause) {
      std::this_thread::sleep_for(std::min<Clock::duration>(kPause, deadline - now));
    }
  }
}

}  // namespace kelvo
