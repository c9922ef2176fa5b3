// A stand-in until the chain reader lands: the last event of each subject named, no edges.
#include "lib/chain/chain.h"

#include <algorithm>
#include <chrono>

#include "lib/events/events.h"

namespace kelvo::chain {
namespace {

// Judges by this one message: an end is looked at before an error, and an error before a start.
// Data that does not decode counts as never ran.
State stateOf(const Message& message) {
  auto event = Decode(message.Data);
  if (!event) return State::NeverRan;
  if (event->Terminated) return event->Terminated->Success ? State::Succeeded : State::Failed;
  if (event->Error) return State::Failed;
  if (event->Started) return State::Running;
  return State::NeverRan;
}

// Puts a backslash before a quote or a backslash, then wraps the whole in quotes: a"b becomes
// "a\"b". The JSON, Prometheus and Dot texts share it.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string_view StateName(State state) {
  switch (state) {
    case State::NeverRan:
      return "never ran";
    case State::Running:
      return "running";
    case State::Succeeded:
      return "succeeded";
    case State::Failed:
      return "failed";
    case State::Skipped:
      return "skipped";
  }
  return "never ran";
}

std::expected<std::unique_ptr<Source>, Failure> Source::Connect(const ConnSettings& settings) {
  auto conn = NewConn(settings);
  if (!conn) return std::unexpected(conn.error());
  auto source = std::make_unique<Source>();
  source->conn_ = std::move(*conn);
  return source;
}

std::expected<Chain, Failure> Source::Read(const std::vector<std::string>& subjects) {
  Chain chain;
  // Taken before the server is asked, so an event stored meanwhile can be later than readAt.
  chain.readAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  auto last = conn_->Last(subjects);
  if (!last) return std::unexpected(last.error());
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    Job job;
    job.subject = subjects[i];
    // The answers are read by position, index i for subjects[i]; an empty slot leaves the job as
    // never ran.
    if (const auto& message = (*last)[i]) {
      job.state = stateOf(*message);
      job.last = *message;
      (job.state == State::Running ? job.lastStarted : job.lastEnd) = *message;
      // A success has filled lastEnd just above and fills lastSuccess too.
      if (job.state == State::Succeeded) job.lastSuccess = *message;
    }
    chain.jobs.push_back(std::move(job));
  }
  // Sorted here because the jobs were added in the order of the caller's names.
  std::ranges::sort(chain.jobs, {}, &Job::subject);
  return chain;
}

std::expected<std::vector<Message>, Failure> Source::History(const std::string& subject,
                                                             std::size_t n) {
  auto last = conn_->Last({subject});
  if (!last) return std::unexpected(last.error());
  std::vector<Message> out;
  // Just the last event is asked for, so the result holds one message or none, and none when n is
  // 0.
  if ((*last)[0] && n > 0) out.push_back(*(*last)[0]);
  return out;
}

std::string JobsJSON(const Chain& chain) {
  std::string out = "[";
  for (const Job& job : chain.jobs) {
    // A size above 1 means something follows the opening bracket, so no comma comes before the
    // first object; an empty chain gives [].
    if (out.size() > 1) out += ',';
    out += "{\"subject\":" + quoted(job.subject) + ",\"state\":\"" +
           std::string(StateName(job.state)) + "\"}";
  }
  return out + "]\n";
}

std::string Prometheus(const Chain& chain) {
  std::string out =
      "# HELP kelvo_last_event_timestamp_seconds When the subject's last event was stored.\n"
      "# TYPE kelvo_last_event_timestamp_seconds gauge\n";
  for (const Job& job : chain.jobs) {
    // A subject without an event gets no sample, as a time of 0 would read as 1970.
    if (!job.last) continue;
    // Integer division drops the fraction: 1'999'999'999 ns is shown as 1.
    out += "kelvo_last_event_timestamp_seconds{subject=" + quoted(job.subject) + "} " +
           std::to_string(job.last->Timestamp / 1'000'000'000) + "\n";
  }
  return out;
}

std::string Dot(const Chain& chain) {
  std::string out = "digraph chain {\n";
  for (const Job& job : chain.jobs) out += "  " + quoted(job.subject) + ";\n";
  // The jobs were named as nodes above, so one without edges is drawn too. An arrow runs from the
  // waiter to the channel it waits for.
  for (const Edge& edge : chain.edges) {
    out += "  " + quoted(edge.waiter) + " -> " + quoted(edge.channel) +
           (edge.waiting ? " [style=dashed]" : "") + ";\n";
  }
  return out + "}\n";
}

std::string Mermaid(const Chain&) {
  return "graph LR\n";
}

}  // namespace kelvo::chain
