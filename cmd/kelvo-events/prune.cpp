/*
 * Lists the streams, consumers and waiting records left unused for the given time, and deletes
 * them only when told to with --yes. Prune checks the transport, connects, asks the source for the
 * leftovers and prints the whole list before it removes the first one. Each failure before that
 * ends the command; a failed removal is reported and the others still go on.
 */
#include <unistd.h>

#include "cmd/kelvo-events/commands.h"
#include "cmd/kelvo-events/connect.h"
#include "cmd/kelvo-events/event_line.h"
#include "lib/base/duration.h"
#include "lib/log/writer.h"

namespace kelvo::events {
namespace {

// Takes nanoseconds since the epoch and gives only the length of time, so that the caller can
// write either "ago" after it or "for" before it.
std::string ago(std::int64_t ns) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return Age(std::chrono::duration_cast<std::chrono::nanoseconds>(now) -
             std::chrono::nanoseconds(ns));
}

std::string described(const chain::Leftover& l) {
  using Kind = chain::Leftover::Kind;
  switch (l.kind) {
    case Kind::Stream:
      return "stream " + l.stream + " (events of " + l.about + "): last used " + ago(l.lastUsed) +
             " ago";
    case Kind::Consumer:
      return "consumer " + l.consumer + " of stream " + l.stream + " (" + l.about +
             "): neither bound nor delivered to for " + ago(l.lastUsed);
    case Kind::Record:
      return "waiting record of run " + ShortRun(l.run) + " (" + l.about +
             "): its run is gone, none of its gates' consumers is bound";
  }
  return {};
}

}  // namespace

int Prune(const Options& options, const Environment& env) {
  auto choice = TransportFrom(env);
  if (!choice) return Fail(choice.error());
  if (auto ok = NeedsJetStream("prune", *choice); !ok) return Fail(ok.error());
  auto source = ConnectSource(options, *choice);
  if (!source) return Fail(source.error());
  auto leftovers = (*source)->Leftovers(options.idleFor);
  if (!leftovers) return Fail(leftovers.error());
  log::DescriptorStream out(STDOUT_FILENO);
  if (leftovers->empty()) {
    return out.Write("nothing of kelvo's unused for " + DurationText(options.idleFor) + "\n")
               ? 0
               : kExitFailure;
  }
  // Gathered into one text, so that the list goes out in a single write.
  std::string lines;
  for (const auto& l : *leftovers) lines += described(l) + "\n";
  if (!options.yes) {
    // The hint repeats --idle when it was given, since a run without it could select other
    // leftovers. Two of them with --idle 7d give "kelvo-events prune --idle 7d --yes deletes these
    // 2".
    lines += "kelvo-events prune" +
             (options.idle.empty() ? std::string() : " --idle " + options.idle) +
             " --yes deletes " +
             (leftovers->size() == 1 ? "it" : "these " + std::to_string(leftovers->size())) + "\n";
    return out.Write(lines) ? 0 : kExitFailure;
  }
  // If the list cannot be written, nothing is deleted.
  if (!out.Write(lines)) return kExitFailure;
  int status = 0;
  for (const auto& l : *leftovers) {
    if (auto removed = (*source)->Remove(l); !removed) {
      Say("could not delete " + described(l) + ": " + removed.error().String());
      // Kept until the end: one failure makes the whole command fail, even when later removals
      // succeed.
      status = kExitFailure;
      continue;
    }
    const std::string what = l.kind == chain::Leftover::Kind::Stream ? "stream " + l.stream
                             : l.kind == chain::Leftover::Kind::Consumer
                                 ? "consumer " + l.consumer
                                 : "record " + ShortRun(l.run);
    // Stops at the first line that cannot be written; what was removed up to then stays removed.
    if (!out.Write("deleted " + what + "\n")) return kExitFailure;
  }
  return status;
}

}  // namespace kelvo::events
