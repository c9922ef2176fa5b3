/*
 * Repeats one send until it is stored, refused or out of time; the callback's Next decides whether
 * a pause comes between tries.
 */
#include "lib/transport/delivery.h"

#include <algorithm>
#include <thread>

namespace kelvo {
namespace {

constexpr auto kPause = std::chrono::milliseconds(250);

}  // namespace

std::expected<void, Failure> deliver(const AttemptFn& attempt) {
  const auto deadline = Clock::now() + kSendBudget;
  while (true) {
    Attempt a = attempt(deadline - Clock::now());
    if (a.next == Attempt::Next::Stored) return {};
    const auto now = Clock::now();
    if (a.next == Attempt::Next::GiveUp || now >= deadline) {
      return std::unexpected(a.failure.value_or(Failure::Plain("not stored")));
    }
    if (a.next == Attempt::Next::Pause) {
      // The check above leaves now before the deadline, so the pause is positive and never runs
      // past it.
      std::this_thread::sleep_for(std::min<Clock::duration>(kPause, deadline - now));
    }
  }
}

}  // namespace kelvo
