// Reading the chain that kelvo's runs form on JetStream: the jobs, the gate consumers between
// them and the runs waiting now, and the texts made of them; beside them, what kelvo left on the
// server that nothing uses any more, and the watch of a subject that may be a wildcard.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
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
  bool lastTaken = false;  // that event was delivered already (to an earlier run of the durable)
  std::int64_t gateCreated = 0;  // ns since the epoch, the consumer's Created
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

// What kelvo made on the server and nothing has used for a while: a stream of its own whose last
// message is old, a gate consumer neither bound nor delivered to, the record of a waiting run
// that died.
struct Leftover {
  enum class Kind { Stream, Consumer, Record };
  Kind kind = Kind::Stream;
  std::string stream;    // Stream, Consumer: its stream; Record: the bucket's
  std::string consumer;  // Consumer: its name
  std::string run;       // Record: its key, the run token
  std::string about;     // the subject of a stream; a consumer's description; a record's subject
  std::int64_t lastUsed = 0;  // ns since the epoch: last message, delivery or creation; since
};

// A stream and the filter that, together with the others of a Cover, takes every message whose
// subject matches a wildcard, once.
struct Cover {
  std::string stream, filter;
};

// A read-only link to the server for reading the chain; holds no durable, consumes nothing.
class Source {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Source>, Failure> Connect(
      const ConnSettings& settings);  // settings as kelvo-events makes them today
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // The whole chain, or the jobs whose subject matches one of subjects (NATS wildcards allowed).
  // On NATS Streaming: the named literal subjects' last events alone.
  [[nodiscard]] std::expected<Chain, Failure> Read(const std::vector<std::string>& subjects = {});
  // The last events of a subject, oldest first, at most n.
  [[nodiscard]] std::expected<std::vector<Message>, Failure> History(const std::string& subject,
                                                                     std::size_t n);

  // JetStream: the streams and filters that together take every message on a subject matching
  // filter, each once; a failure naming the wildcard when a stream captures only part of what
  // it matches in a way no filter can take. Empty when no stream captures a matching subject.
  [[nodiscard]] std::expected<std::vector<Cover>, Failure> Covers(const std::string& filter);
  // An ordered, unacknowledged watch of one cover, from the given point; messages carry the
  // header fields. The handler runs on the library's delivery thread.
  [[nodiscard]] std::expected<std::unique_ptr<Subscription>, Failure> Watch(
      const Cover& cover, std::function<void(const Message&)> handler, From from);

  // JetStream: what kelvo made and nothing used for at least idle (a dead run's record at any
  // age), in the order Remove takes them safely: consumers, streams, records.
  [[nodiscard]] std::expected<std::vector<Leftover>, Failure> Leftovers(std::chrono::seconds idle);
  [[nodiscard]] std::expected<void, Failure> Remove(const Leftover& leftover);

  struct Link;

 private:
  Source() = default;
  std::unique_ptr<Link> link_;
};

// A job's state with its age at readAt: "succeeded 3s ago", "running for 12s", "never ran".
std::string StateText(const Job& job, std::int64_t readAt);

std::string JobsJSON(const Chain&);    // status --json and /api/jobs: a JSON array, one object
                                       // per job
std::string Prometheus(const Chain&);  // status --prometheus and /metrics
std::string Dot(const Chain&);         // graph --dot (also what serve lays out with libgvc)
std::string Mermaid(const Chain&);     // graph --mermaid

// Whether subject (which may hold wildcards) takes every subject pattern takes; whether any
// subject matches both.
bool SubjectWithin(std::string_view subject, std::string_view pattern);
bool SubjectsCollide(std::string_view left, std::string_view right);
bool IsWildcard(std::string_view subject);
// The one pattern that matches exactly the subjects that both colliding patterns match.
std::string Intersection(std::string_view left, std::string_view right);

}  // namespace kelvo::chain
