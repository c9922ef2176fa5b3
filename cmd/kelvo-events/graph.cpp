#include <unistd.h>

#include <map>

#include "cmd/kelvo-events/commands.h"
#include "cmd/kelvo-events/connect.h"
#include "lib/log/writer.h"

namespace kelvo::events {
namespace {

// One line per subject with its state and age, then one per edge below its waiter, for reading
// on a terminal:
//   jobs.b: never ran
//     waits for jobs.a (a run waits now)
std::string text(const chain::Chain& chain) {
  if (chain.jobs.empty()) return "no job of kelvo's on the server yet\n";
  std::map<std::string, std::map<std::string, bool>> waits;
  for (const auto& edge : chain.edges) waits[edge.waiter][edge.channel] |= edge.waiting;
  std::string out;
  for (const auto& job : chain.jobs) {
    out += job.subject + ": " + chain::StateText(job, chain.readAt) + "\n";
    for (const auto& [channel, waiting] : waits[job.subject]) {
      out += "  waits for " + channel + (waiting ? " (a run waits now)" : "") + "\n";
    }
  }
  return out;
}

}  // namespace

int Graph(const Options& options, const Environment& env) {
  auto choice = TransportFrom(env);
  if (!choice) return Fail(choice.error());
  if (auto ok = NeedsJetStream("graph", *choice); !ok) return Fail(ok.error());
  if (auto ok = CheckFilters(options, *choice); !ok) return Fail(ok.error());
  auto source = ConnectSource(options, *choice);
  if (!source) return Fail(source.error());
  auto chain = (*source)->Read(options.subjects);
  if (!chain) return Fail(chain.error());
  const std::string out = options.mermaid ? chain::Mermaid(*chain)
                          : options.dot   ? chain::Dot(*chain)
                                          : text(*chain);
  if (!log::DescriptorStream(STDOUT_FILENO).Write(out)) return kExitFailure;
  return 0;
}

}  // namespace kelvo::events
