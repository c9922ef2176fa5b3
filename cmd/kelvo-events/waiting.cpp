/*
 * Lists the runs that wait at their gates and says, for each shut gate, what its channel has so
 * far. Waiting reads the chain once and picks the runs to show, runLines lays out one run, and
 * lacking words the reason for one shut gate. Ages are counted from the moment the chain was read,
 * not from the time of printing, so the lines agree with one another.
 */
#include <unistd.h>

#include <algorithm>

#include "cmd/kelvo-events/commands.h"
#include "cmd/kelvo-events/connect.h"
#include "cmd/kelvo-events/event_line.h"
#include "lib/events/events.h"
#include "lib/log/entry.h"
#include "lib/log/writer.h"
#include "lib/text/split.h"

namespace kelvo::events {
namespace {

std::chrono::system_clock::time_point at(std::int64_t ns) {
  // The cast is needed because the system clock's tick may be coarser than a nanosecond, and such
  // a conversion is not implicit.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns)));
}

// Both arguments are nanoseconds on the same scale: 2000000000 seen from 5000000000 is an age of 3
// s.
std::string ago(std::int64_t ns, std::int64_t now) {
  return Age(std::chrono::nanoseconds(now - ns));
}

// Why a shut gate's channel has not released the run: the usual surprise is a success stored
// before the gate's consumer was made, which a new gate does not count.
std::string lacking(const chain::WaitingGate& gate, std::int64_t now) {
  if (!gate.last) return "no event yet";
  const Message& last = *gate.last;
  auto event = Decode(last.Data);
  // Data that cannot be decoded counts as no success and falls through to the last line of this
  // function, which describes it.
  const bool success = event && event->Terminated && event->Terminated->Success;
  // The order of these tests matters: a success that is both older than the gate and marked as
  // taken is reported as older.
  if (success && gate.lastBeforeGate) {
    return "a success " + ago(last.Timestamp, now) +
           " ago, but before this gate existed; it does not count: kelvo-events succeed " +
           gate.channel + " releases it";
  }
  if (success && gate.lastTaken) {
    return "a success " + ago(last.Timestamp, now) +
           " ago, which an earlier run of this gate took; the next success releases it "
           "(kelvo-events succeed " +
           gate.channel + ")";
  }
  // With both reasons ruled out, nothing speaks against this success, so the shut gate is reported
  // as a passing state and no advice is given.
  if (success) {
    return "a success " + ago(last.Timestamp, now) + " ago (#" + std::to_string(last.Sequence) +
           "), which the gate is taking now";
  }
  return "last event " + ago(last.Timestamp, now) + " ago: #" + std::to_string(last.Sequence) +
         " " + Describe(last.Data) + (gate.lastBeforeGate ? " (before this gate existed)" : "");
}

std::string runLines(const chain::WaitingRun& run, std::int64_t now) {
  std::string out = run.subject + ": run " + ShortRun(run.run) + " on " + run.host + ", PID " +
                    std::to_string(run.pid) + ", waiting since " +
                    log::FormatRFC3339(at(run.since)) + " (" + ago(run.since, now) + ")\n";
  for (const auto& gate : run.gates) {
    // An open gate may have no record of the event that opened it; the number is then left out.
    if (gate.open) {
      out += "  has " + gate.channel +
             (gate.openedBy ? ": opened by #" + std::to_string(*gate.openedBy) : "") + "\n";
    } else {
      out += "  lacks " + gate.channel + ": " + lacking(gate, now) + "\n";
    }
  }
  return out;
}

}  // namespace

int Waiting(const Options& options, const Environment& env) {
  auto choice = TransportFrom(env);
  if (!choice) return Fail(choice.error());
  if (auto ok = NeedsJetStream("waiting", *choice); !ok) return Fail(ok.error());
  if (auto ok = CheckFilters(options, *choice); !ok) return Fail(ok.error());
  auto source = ConnectSource(options, *choice);
  if (!source) return Fail(source.error());
  // Read without the subjects, unlike in status: they name channels here, and the selection is
  // made below on the gates of each run.
  auto chain = (*source)->Read();
  if (!chain) return Fail(chain.error());
  // On the channels named: the runs that still lack one of them.
  auto shown = [&options](const chain::WaitingRun& run) {
    if (options.subjects.empty()) return true;
    return std::ranges::any_of(run.gates, [&](const chain::WaitingGate& gate) {
      // An open gate does not select its run. Where a run has gate a open and gate b shut, naming
      // a hides the run, while naming b shows it with both gates.
      return !gate.open && std::ranges::any_of(options.subjects, [&](const std::string& s) {
        return chain::SubjectWithin(gate.channel, s);
      });
    });
  };
  std::string out;
  for (const auto& run : chain->waiting) {
    if (shown(run)) out += runLines(run, chain->readAt);
  }
  // runLines returns at least its heading, so empty text means that no run was selected. That is
  // an answer and not a failure: the exit status stays 0.
  if (out.empty()) {
    out = options.subjects.empty() ? "no run waits\n"
                                   : "no run waits on " + text::Join(options.subjects, ", ") + "\n";
  }
  if (!log::DescriptorStream(STDOUT_FILENO).Write(out)) return kExitFailure;
  return 0;
}

}  // namespace kelvo::events
