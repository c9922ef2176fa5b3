// The chain as other programs read it: JSON for scripts and pages, the Prometheus text format for
// node_exporter's textfile collector and /metrics, and the graph in Graphviz's and Mermaid's
// languages.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <utility>

#include "lib/base/duration.h"
#include "lib/chain/chain.h"

namespace kelvo::chain {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// RFC 3339 in UTC with milliseconds, as the waiting runs' records write it.
std::string utcTime(std::int64_t ns) {
  const std::time_t seconds = std::time_t(ns / 1'000'000'000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[64];
  // The remainder after whole seconds is cut, not rounded, to milliseconds: 1'500'999'999 ns gives
  // 1970-01-01T00:00:01.500Z.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                int(ns % 1'000'000'000 / 1'000'000));
  return buf;
}

void string(Writer& w, std::string_view text) {
  // The length is passed along because a string_view need not end in a null byte.
  w.String(text.data(), rapidjson::SizeType(text.size()));
}

// Writes exactly one JSON value, null when there is no message, so a caller can write a key and
// then call this without checking.
void event(Writer& w, const std::optional<Message>& m) {
  if (!m) {
    w.Null();
    return;
  }
  w.StartObject();
  w.Key("sequence");
  w.Uint64(m->Sequence);
  w.Key("time");
  string(w, utcTime(m->Timestamp));
  w.Key("event");
  // The event's own JSON as it was published when it is JSON, else its text.
  rapidjson::Document doc;
  doc.Parse(m->Data.data(), m->Data.size());
  // Replaying the parsed document into the same writer nests the event as a real JSON value
  // instead of a quoted string. Empty data counts as a parse error and so comes out as an empty
  // string.
  if (!doc.HasParseError()) {
    doc.Accept(w);
  } else {
    string(w, m->Data);
  }
  // From here on a key is left out when its value is absent, so readers must not expect it in each
  // event.
  if (!m->Run.empty()) {
    w.Key("run");
    string(w, m->Run);
  }
  if (!m->Host.empty()) {
    w.Key("host");
    string(w, m->Host);
  }
  if (!m->After.empty()) {
    w.Key("after");
    string(w, m->After);
  }
  // Tests presence, not value: an elapsed time of 0 is still written.
  if (m->ElapsedMs) {
    w.Key("elapsedMs");
    w.Int64(*m->ElapsedMs);
  }
  w.EndObject();
}

void strings(Writer& w, const std::vector<std::string>& list) {
  w.StartArray();
  for (const auto& s : list) string(w, s);
  w.EndArray();
}

// A label value of the text format: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The backslash has to be escaped along with the quote, or a label ending in one would swallow
    // the closing quote.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string seconds(std::int64_t ns) {
  char buf[40];
  // Integer arithmetic keeps all digits of the seconds, and the zero padding keeps the fraction
  // right: 1'005'000'000 ns gives "1.005", not "1.5".
  std::snprintf(buf, sizeof buf, "%lld.%03lld", (long long)(ns / 1'000'000'000),
                (long long)(ns % 1'000'000'000 / 1'000'000));
  return buf;
}

std::string age(std::int64_t from, std::int64_t to) {
  // An event stamped later than the reading, as clocks that disagree can produce, counts as age 0
  // instead of a negative duration. Parts of a second are dropped, so 1.9 s becomes 1 s.
  return DurationText(std::chrono::seconds(std::max<std::int64_t>(0, to - from) / 1'000'000'000));
}

// One edge per waiter and channel, however many durables gate between them: waiting when a run
// waits on any of them.
std::vector<std::pair<std::pair<std::string, std::string>, bool>> pairs(const Chain& chain) {
  std::map<std::pair<std::string, std::string>, bool> seen;
  // A new map entry starts as false, and |= keeps it true once one edge waits, whatever the order
  // of the edges. The map also sorts the pairs by waiter, then channel, so the graphs list them in
  // a stable order.
  for (const Edge& e : chain.edges) seen[{e.waiter, e.channel}] |= e.waiting;
  return {seen.begin(), seen.end()};
}

// A quoted ID of Graphviz's; a second line, after its own centred break.
std::string dotQuoted(std::string_view text, std::string_view second = {}) {
  std::string out = "\"";
  auto add = [&out](std::string_view part) {
    for (char c : part) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  };
  add(text);
  if (!second.empty()) {
    // Added outside the lambda, which would double the backslash and turn the line break into
    // visible text.
    out += "\\n";
    add(second);
  }
  return out + "\"";
}

// Mermaid reads entity codes inside a quoted label; these characters would end it or be markup.
std::string mermaidText(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Escaping goes character by character in a single pass, so the "#" of an inserted code is not
    // escaped again: "a>#" becomes "a#gt;#35;".
    switch (c) {
      case '"':
        out += "#quot;";
        break;
      case '<':
        out += "#lt;";
        break;
      case '>':
        out += "#gt;";
        break;
      case '#':
        out += "#35;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string StateText(const Job& job, std::int64_t readAt) {
  // Without a last event there is no timestamp to measure from, so the state's name stands alone.
  // This check must precede both uses of job.last below.
  if (!job.last || job.state == State::NeverRan) return std::string(StateName(job.state));
  // Ages are measured to the moment passed in, not to the current clock, so all labels of one
  // graph refer to the same instant.
  if (job.state == State::Running) return "running for " + age(job.last->Timestamp, readAt);
  return std::string(StateName(job.state)) + " " + age(job.last->Timestamp, readAt) + " ago";
}

std::string JobsJSON(const Chain& chain) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartArray();
  for (const Job& job : chain.jobs) {
    w.StartObject();
    w.Key("subject");
    string(w, job.subject);
    w.Key("state");
    string(w, StateName(job.state));
    w.Key("last");
    // Each of the four event keys is present for every job, with null where no such event is
    // known.
    event(w, job.last);
    w.Key("lastStarted");
    event(w, job.lastStarted);
    w.Key("lastEnd");
    event(w, job.lastEnd);
    w.Key("lastSuccess");
    event(w, job.lastSuccess);
    w.Key("waitsOn");
    strings(w, job.waitsOn);
    w.Key("waitedBy");
    strings(w, job.waitedBy);
    w.Key("waitingRuns");
    w.Int(job.waitingRuns);
    w.EndObject();
  }
  w.EndArray();
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

std::string Prometheus(const Chain& chain) {
  struct Metric {
    const char* name;
    const char* help;
    // An empty result means that the job has no sample for this metric, which differs from a
    // sample of 0.
    std::function<std::optional<std::string>(const Job&)> value;
  };
  const Metric metrics[] = {
      {"kelvo_last_event_timestamp_seconds",
       "When the server stored the last event on the subject, in seconds since the epoch.",
       [](const Job& j) -> std::optional<std::string> {
         if (!j.last) return std::nullopt;
         return seconds(j.last->Timestamp);
       }},
      {"kelvo_last_success_timestamp_seconds",
       "When the server stored the last success on the subject, in seconds since the epoch.",
       [](const Job& j) -> std::optional<std::string> {
         if (!j.lastSuccess) return std::nullopt;
         return seconds(j.lastSuccess->Timestamp);
       }},
      {"kelvo_last_elapsed_seconds",
       "How long the subject's last ended run took, from its launch to the child's end.",
       [](const Job& j) -> std::optional<std::string> {
         if (!j.lastEnd || !j.lastEnd->ElapsedMs) return std::nullopt;
         // Milliseconds are scaled to nanoseconds, the unit the helper takes: 1500 ms becomes
         // 1'500'000'000 ns and prints as "1.500".
         return seconds(*j.lastEnd->ElapsedMs * 1'000'000);
       }},
      {"kelvo_waiting_runs", "Runs waiting now for a success on the subject.",
       [](const Job& j) -> std::optional<std::string> { return std::to_string(j.waitingRuns); }},
  };
  std::string out;
  // Metrics form the outer loop because the text format wants all samples of one metric together,
  // below its HELP and TYPE lines. Those two lines appear even when no job has a value.
  for (const Metric& metric : metrics) {
    out += std::string("# HELP ") + metric.name + " " + metric.help + "\n";
    out += std::string("# TYPE ") + metric.name + " gauge\n";
    for (const Job& job : chain.jobs) {
      if (auto value = metric.value(job)) {
        out += std::string(metric.name) + "{subject=\"" + labelValue(job.subject) + "\"} " +
               *value + "\n";
      }
    }
  }
  return out;
}

std::string Dot(const Chain& chain) {
  std::string out = "digraph chain {\n  rankdir=LR;\n  node [shape=box];\n";
  for (const Job& job : chain.jobs) {
    // The subject alone is the node's ID, which the edges below repeat; the state goes only into
    // the label, so a change of state leaves the edges attached.
    out += "  " + dotQuoted(job.subject) +
           " [label=" + dotQuoted(job.subject, StateText(job, chain.readAt)) + "];\n";
  }
  for (const auto& [edge, waiting] : pairs(chain)) {
    // Graphviz creates a node for an ID that it first meets in an edge, so an end without a job
    // still shows, as a plain box without a state.
    out += "  " + dotQuoted(edge.first) + " -> " + dotQuoted(edge.second) +
           (waiting ? " [style=bold, label=\"waiting\"]" : "") + ";\n";
  }
  return out + "}\n";
}

std::string Mermaid(const Chain& chain) {
  std::string out = "graph LR\n";
  std::map<std::string, std::string> ids;
  for (const Job& job : chain.jobs) {
    // Generated names j0, j1 and so on keep the subjects' dots and wildcards out of Mermaid's
    // syntax. The size is read before the insertion below, so numbering starts at 0.
    const std::string id = "j" + std::to_string(ids.size());
    ids[job.subject] = id;
    // The break is added between the two escaped parts; escaped with them, it would show as text.
    out += "  " + id + "[\"" + mermaidText(job.subject) + "<br>" +
           mermaidText(StateText(job, chain.readAt)) + "\"]\n";
  }
  for (const auto& [edge, waiting] : pairs(chain)) {
    auto from = ids.find(edge.first), to = ids.find(edge.second);
    // Unlike in the Graphviz output, an edge is dropped when either end has no job, since there is
    // no generated name to refer to.
    if (from == ids.end() || to == ids.end()) continue;
    out += "  " + from->second + (waiting ? " -. waiting .-> " : " --> ") + to->second + "\n";
  }
  return out;
}

}  // namespace kelvo::chain
