// Reading the chain that kelvo's runs form on JetStream: the jobs, the gate consumers between
// them and the runs waiting now, and the texts made of them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/failure.h"
#include "lib/events/message.h"
#include "lib/transport/conn.h"

namespace kelvo::chain {

enum class State { NeverRan, Running, Succeeded, Failed, Skipped };
std::string_view StateName(State);  // "never ran", "running", "succeeded", "failed", "skipped"

struct Job {  // one subject kelvo reports on or a gate waits for
  std::string subject;
  State state = State::NeverRan;
  std::optional<Message> last;         // its last event (with the header fields)
  std::optional<Message> lastStarted;  // its last started event
  std::optional<Message> lastEnd;      // its last terminated/error event
  std::optional<Message> lastSuccess;  // its last successful terminated event
  std::vector<std::string> waitsOn;    // channels its gate consumers wait for
  std::vector<std::string> waitedBy;   // reporting subjects whose gates wait for it
  int waitingRuns = 0;                 // runs waiting now on this subject as a channel
};
struct Edge {  // one gate consumer: waiter -> channel
  std::string waiter, channel, stream, consumer;
  bool waiting = false;  // a run waits on it now
};
struct WaitingGate {
  std::string channel, stream, consumer;
  bool open = false;
  std::optional<std::uint64_t> openedBy;  // the stream sequence that opened it
  std::optional<Message> last;            // the channel's last event
  bool lastBeforeGate = false;            // that event was stored before the consumer was made
  std::int64_t gateCreated = 0;           // ns since the epoch, the consumer's Created
};
struct WaitingRun {
  std::string run, subject, durable, host;
  int pid = 0;
  std::int64_t since = 0;  // ns since the epoch
  std::vector<WaitingGate> gates;
};
struct Chain {
  std::int64_t readAt = 0;  // ns since the epoch
  std::vector<Job> jobs;    // sorted by subject
  std::vector<Edge> edges;
  std::vector<WaitingRun> waiting;
};

// A read-only link to the server for reading the chain; holds no durable, consumes nothing.
class Source {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Source>, Failure> Connect(
      const ConnSettings& settings);
  // The whole chain, or the jobs whose subject matches one of subjects (NATS wildcards allowed).
  [[nodiscard]] std::expected<Chain, Failure> Read(const std::vector<std::string>& subjects = {});
  // The last events of a subject, oldest first, at most n.
  [[nodiscard]] std::expected<std::vector<Message>, Failure> History(const std::string& subject,
                                                                     std::size_t n);

 private:
  std::unique_ptr<Conn> conn_;
};

std::string JobsJSON(const Chain&);    // status --json and /api/jobs
std::string Prometheus(const Chain&);  // status --prometheus and /metrics
std::string Dot(const Chain&);         // graph --dot
std::string Mermaid(const Chain&);     // graph --mermaid

}  // namespace kelvo::chain
