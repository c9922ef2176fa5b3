// kelvo instances waiting on a channel, for the gate benchmarks: started, and known to wait once
// each has logged a failure event received on the channel (its subscription is in place then).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/publisher.h"
#include "bench/servers.h"
#include "tests/support/process.h"
#include "tests/support/servers.h"

namespace kelvo::bench {

using Processes = std::vector<std::unique_ptr<test::Process>>;

// One kelvo per entry of rests (its arguments after the server options), all started into
// waiters before the first probe. Every instance is killed when waiters goes, also after a
// failure. env is added to the transport's; the probe is a failure unless one is given (a
// waiter with KELVO_WAIT_FAILED=skip would end on it). binaries: the kelvo binary of each
// waiter, where not empty (else the bench's).
std::expected<void, std::string> StartWaiters(const Target& target, Publisher& publisher,
                                              const std::string& channel,
                                              const std::vector<std::vector<std::string>>& rests,
                                              Processes& waiters,
                                              const std::vector<std::string>& env = {},
                                              std::string_view probe = kFailure,
                                              const std::vector<std::string>& binaries = {});

// The monotonic clock in nanoseconds, as the stamp job writes it.
std::int64_t MonotonicNs();

// The time the stamp job wrote on the waiter's standard output; nullopt when it did not run.
std::optional<std::int64_t> StampOf(test::Process& waiter);

}  // namespace kelvo::bench
