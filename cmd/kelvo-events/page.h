// What kelvo-events serve answers, made from a chain that was read: the page's JSON, the graph
// laid out by Graphviz as SVG, the runs of a subject; and the page's own files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/chain/chain.h"

namespace kelvo::events {

// How the page shows a job: its state, or "waiting" while one of its runs waits at a gate.
std::string_view ShownState(const chain::Chain& chain, const chain::Job& job);

// The page's view of the chain: each job with its state, host, times (ms since the epoch),
// what it waits on (and what it still lacks) and what waits on it; the waiting runs; the
// version the page polls with, and where the events come from (without any user part).
std::string ChainJSON(const chain::Chain& chain, std::uint64_t version, std::uint64_t graph,
                      std::string_view where);

// What decides the graph's layout: its nodes, their states and its edges. The layout is made
// again only when this changes; ages are brought up to date by the page itself.
std::string GraphKey(const chain::Chain& chain);

// The chain's graph (chain::Dot) laid out by Graphviz's dot as SVG, each node and edge with an
// id and class the page finds it by: "job-<hex of the subject>", "job st-<state>". One thread
// at a time: Graphviz keeps global state.
[[nodiscard]] std::expected<std::string, Failure> GraphSVG(const chain::Chain& chain);

// The subject's last events paired by run (Kelvo-Run), newest first, each with the upstream
// runs that released it (Kelvo-After, found in upstream's events) and each event's raw JSON.
struct Upstream {
  std::string channel;
  std::uint64_t sequence = 0;
  std::vector<Message> events;  // the channel's last events, to find the releasing one in
};
std::string RunsJSON(std::string_view subject, const std::vector<Message>& events,
                     const std::vector<Upstream>& upstream);

// The (channel, sequence) pairs of a Kelvo-After header: `jobs.a:42,jobs.b:7`, each split at
// its last ':'; malformed items are left out.
std::vector<std::pair<std::string, std::uint64_t>> AfterItems(std::string_view after);

// One of the page's files, compiled in from cmd/kelvo-events/assets/.
struct Asset {
  std::string_view path;  // "/", "/app.js", ...
  std::string_view type;  // its Content-Type
  std::string_view body;
};
std::span<const Asset> Assets();

}  // namespace kelvo::events
