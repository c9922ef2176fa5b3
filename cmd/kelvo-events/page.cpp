/*
 * Turns a chain or a list of events that was already read into JSON texts and an SVG drawing.
 * ChainJSON and RunsJSON write through one small builder that places the commas; RunsJSON looks up
 * the events that released a run from the pairs AfterItems parses. GraphSVG hands the text of
 * chain::Dot to Graphviz, decorates the parsed nodes and edges, then lays out and renders them.
 * The JSON, the drawing and GraphKey all take a job's state from ShownState, and the first two
 * build its id with hexOf, so the three agree on each job. Times come in as nanoseconds and leave
 * as milliseconds.
 */
#include "cmd/kelvo-events/page.h"

#include <graphviz/cgraph.h>
#include <graphviz/gvc.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <optional>

#include "lib/events/events.h"
#include "lib/events/json_read.h"
#include "lib/text/escape.h"
#include "lib/text/hex.h"

#if defined(__SANITIZE_ADDRESS__)
// Graphviz measures its labels through Pango, whose fontconfig keeps its caches until the process
// ends: LeakSanitizer would report them at every exit of a program that laid a graph out.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
#endif

namespace kelvo::events {
namespace {

using chain::Chain;
using chain::Job;

// A JSON text built member by member; strings through the events' own escaper, which also
// escapes <, > and & and mends bytes that are not UTF-8.
class JSON {
 public:
  // Nothing is escaped here: the text must already be a whole JSON value, such as a number or
  // true.
  JSON& raw(std::string_view text) {
    comma();
    out_ += text;
    return *this;
  }
  // Marks the place after the colon as fresh, so that the value that follows gets no comma. After
  // open('{'), key("a"), number(1) and key("b") the text is {"a":1,"b": with its one comma put
  // there by the second key.
  JSON& key(std::string_view name) {
    comma();
    AppendJSONString(out_, name);
    out_ += ':';
    fresh_ = true;
    return *this;
  }
  JSON& string(std::string_view text) {
    comma();
    AppendJSONString(out_, text);
    return *this;
  }
  JSON& number(std::int64_t value) { return raw(std::to_string(value)); }
  JSON& boolean(bool value) { return raw(value ? "true" : "false"); }
  JSON& null() { return raw("null"); }
  // A message that is absent becomes null rather than 0, which would read as a time in 1970. The
  // division drops the part below a millisecond.
  JSON& milliseconds(const std::optional<Message>& message) {
    return message ? number(message->Timestamp / 1'000'000) : null();
  }
  JSON& strings(const std::vector<std::string>& list) {
    open('[');
    for (const auto& item : list) string(item);
    return close(']');
  }
  // The bracket is itself a value, so it may need a comma before it, while the first thing inside
  // it must have none.
  JSON& open(char bracket) {
    comma();
    out_ += bracket;
    fresh_ = true;
    return *this;
  }
  // The closed object or array counts as a written value: whatever follows in the enclosing one
  // starts with a comma. Brackets are not matched here, so each caller has to close what it
  // opened, in reverse order.
  JSON& close(char bracket) {
    out_ += bracket;
    fresh_ = false;
    return *this;
  }
  // Moves the text out, so it is the last call on a builder.
  std::string take() { return std::move(out_); }

 private:
  void comma() {
    if (!fresh_ && !out_.empty()) out_ += ',';
    fresh_ = false;
  }
  std::string out_;
  bool fresh_ = true;
};

// Gives the first waiting run of the subject, or null when none waits. The pointer leads into
// chain.waiting and holds only as long as that vector is left unchanged.
const chain::WaitingRun* waitingRunOf(const Chain& chain, const std::string& subject) {
  for (const auto& run : chain.waiting)
    if (run.subject == subject) return &run;
  return nullptr;
}

// A subject as an element id: any bytes, in a form that HTML and SVG take as they are.
std::string hexOf(std::string_view text) {
  std::string out;
  text::AppendHex(out, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return out;
}

// "3s ago", "5m ago", "2h ago", "4d ago"; the page keeps the same form.
std::string ageText(std::int64_t eventNs, std::int64_t nowNs) {
  // An event stamped later than the reading, as with clocks that disagree, counts as 0 seconds old
  // instead of giving a negative age. Each unit below is cut, not rounded: 119 seconds give "1m
  // ago", 7,199 give "1h ago".
  const std::int64_t seconds = std::max<std::int64_t>(0, (nowNs - eventNs) / 1'000'000'000);
  if (seconds < 60) return std::to_string(seconds) + "s ago";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m ago";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h ago";
  return std::to_string(seconds / 86400) + "d ago";
}

// Graphviz reads backslash sequences in a label (\N, \n, \l); a subject's backslash stays one.
std::string labelText(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The subject a node of chain::Dot names. Dot doubles each backslash of an ID as it does in a
// label, but Graphviz keeps a quoted ID's backslashes as they are, so the name holds two.
std::string subjectOf(Agnode_t* node) {
  std::string name = agnameof(node), out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    out += name[i];
    // Skips the second backslash of a pair, so a\\b in the name becomes a\b again. Without this
    // the subject would not be found among the chain's jobs and its id would differ from the one
    // in the JSON.
    if (name[i] == '\\' && i + 1 < name.size() && name[i + 1] == '\\') ++i;
  }
  return out;
}

// agsafeset declares the attribute with an empty default when the graph does not have it yet,
// where a plain agset would fail. Graphviz keeps its own copy of the value, so a temporary string
// may be passed. The casts are there because its interface takes char* without const.
void set(void* object, const char* name, const std::string& value) {
  agsafeset(object, const_cast<char*>(name), const_cast<char*>(value.c_str()),
            const_cast<char*>(""));
}

// One for the process: its plugins (the dot layout, SVG, the text measure) are loaded once.
struct Context {
  GVC_t* gvc = gvContext();
};

// Lets a unique_ptr own the graph, so that each early return of GraphSVG closes it too.
struct GraphCloser {
  void operator()(Agraph_t* graph) const { agclose(graph); }
};

// The duration in milliseconds: the one the end event carries, else the distance between the two
// timestamps. A start at 1,000,000,000 ns and an end at 3,500,000,000 ns give 2,500.
std::optional<std::int64_t> elapsedOf(const Job& job) {
  if (!job.lastEnd) return std::nullopt;
  if (job.lastEnd->ElapsedMs) return job.lastEnd->ElapsedMs;
  // The last start may belong to a newer run than the last end, and the difference would then mean
  // nothing; so both must carry the same run token, and an empty token proves no match.
  if (job.lastStarted && !job.lastEnd->Run.empty() && job.lastStarted->Run == job.lastEnd->Run)
    return (job.lastEnd->Timestamp - job.lastStarted->Timestamp) / 1'000'000;
  return std::nullopt;
}

// The end's outcome for the operator: the comment, an error event's text, or nothing.
std::string resultOf(const std::optional<Message>& end) {
  if (!end) return {};
  if (auto text = ErrorEventText(end->Data)) return "error: " + *text;
  auto event = Decode(end->Data);
  if (event && event->Terminated) return event->Terminated->Comment;
  return {};
}

// Writes one event as an object: sequence, time, host and raw text come first for any event, then
// the members of its kind. A text that is neither a known event nor an error event is still
// listed, as "other".
void eventJSON(JSON& json, const Message& message) {
  json.open('{').key("sequence").number(static_cast<std::int64_t>(message.Sequence));
  json.key("time").number(message.Timestamp / 1'000'000);
  json.key("host").string(message.Host);
  json.key("raw").string(message.Data);
  auto event = Decode(message.Data);
  if (event && event->Started) {
    json.key("kind").string("started");
    // The decoder gives the PID to no part; it is read as plain JSON.
    rapidjson::Document doc;
    // The length is passed along because the data is taken as a counted range. When the text does
    // not parse, a null pointer goes to json::Integer instead of the document, and a PID without a
    // value is written as 0.
    doc.Parse(message.Data.data(), message.Data.size());
    json.key("pid").number(json::Integer(doc.HasParseError() ? nullptr : &doc, "PID").value_or(0));
    json.key("command").strings(event->Started->Command.value_or(std::vector<std::string>{}));
  } else if (event && event->Terminated) {
    json.key("kind").string("terminated");
    json.key("success").boolean(event->Terminated->Success);
    json.key("exitCode").number(event->Terminated->ExitCode);
    json.key("comment").string(event->Terminated->Comment);
  } else if (auto text = ErrorEventText(message.Data)) {
    json.key("kind").string("error");
    json.key("comment").string(*text);
  } else {
    json.key("kind").string("other");
  }
  // Left out when the event carries no duration, unlike in ChainJSON, where the member is there
  // with null.
  if (message.ElapsedMs) json.key("elapsedMs").number(*message.ElapsedMs);
  json.close('}');
}

}  // namespace

// A waiting run hides the job's own state, so a job whose last run failed shows "waiting" while
// the next one is held at a gate.
std::string_view ShownState(const Chain& chain, const Job& job) {
  if (waitingRunOf(chain, job.subject)) return "waiting";
  return chain::StateName(job.state);
}

// The reader in serve.cpp also calls this with version, graph and readAt set to 0 and compares the
// texts to see whether anything changed. The output must therefore depend on the chain alone: a
// clock value or an age written here would make each reading look new.
std::string ChainJSON(const Chain& chain, std::uint64_t version, std::uint64_t graph,
                      std::string_view where) {
  JSON json;
  json.open('{').key("version").number(static_cast<std::int64_t>(version));
  json.key("graph").number(static_cast<std::int64_t>(graph));
  json.key("readAt").number(chain.readAt / 1'000'000);
  json.key("where").string(where);
  json.key("jobs").open('[');
  for (const Job& job : chain.jobs) {
    json.open('{').key("subject").string(job.subject);
    json.key("id").string("job-" + hexOf(job.subject));
    json.key("state").string(ShownState(chain, job));
    // A job without a last event has no host, which is written as an empty string so that the
    // member is there for each job.
    const Message* hosted = job.last ? &*job.last : nullptr;
    json.key("host").string(hosted ? hosted->Host : "");
    json.key("lastEvent").milliseconds(job.last);
    json.key("started").milliseconds(job.lastStarted);
    json.key("ended").milliseconds(job.lastEnd);
    auto elapsed = elapsedOf(job);
    // Both branches write the key, so the member exists even when no duration is known.
    elapsed ? json.key("elapsedMs").number(*elapsed) : json.key("elapsedMs").null();
    json.key("result").string(resultOf(job.lastEnd));
    json.key("waitsOn").strings(job.waitsOn);
    json.key("waitedBy").strings(job.waitedBy);
    json.key("waitingRuns").number(job.waitingRuns);
    // The channels whose gates are still closed in the subject's first waiting run. The list stays
    // empty for a job that does not wait.
    std::vector<std::string> lacks;
    if (const auto* run = waitingRunOf(chain, job.subject)) {
      for (const auto& gate : run->gates)
        if (!gate.open) lacks.push_back(gate.channel);
    }
    json.key("lacks").strings(lacks);
    json.close('}');
  }
  json.close(']');
  json.key("edges").open('[');
  for (const auto& edge : chain.edges) {
    json.open('{').key("waiter").string(edge.waiter).key("channel").string(edge.channel);
    json.key("waiting").boolean(edge.waiting).close('}');
  }
  json.close(']');
  json.key("waiting").open('[');
  for (const auto& run : chain.waiting) {
    json.open('{').key("run").string(run.run).key("subject").string(run.subject);
    json.key("host").string(run.host).key("pid").number(run.pid);
    json.key("since").number(run.since / 1'000'000);
    json.key("gates").open('[');
    for (const auto& gate : run.gates) {
      json.open('{').key("channel").string(gate.channel).key("open").boolean(gate.open);
      json.key("lastBeforeGate").boolean(gate.lastBeforeGate).close('}');
    }
    json.close(']').close('}');
  }
  json.close(']').close('}');
  return json.take();
}

// A NUL ends each inner field and a line feed each record, so that neighbouring fields cannot run
// together: "ab" with "c" and "a" with "bc" give different keys. Ages and times stay out, since
// they would change the key at each reading.
std::string GraphKey(const Chain& chain) {
  std::string key;
  for (const Job& job : chain.jobs) {
    key += job.subject;
    // Added as a char, so the string really grows by a zero byte; the literal "\0" would add
    // nothing.
    key += '\0';
    key += ShownState(chain, job);
    key += '\n';
  }
  for (const auto& edge : chain.edges) {
    key += edge.waiter;
    key += '\0';
    key += edge.channel;
    key += '\0';
    key += edge.waiting ? 'w' : '-';
    key += '\n';
  }
  return key;
}

std::expected<std::string, Failure> GraphSVG(const Chain& chain) {
  // Built at the first call and kept until the process ends, so later layouts reuse the loaded
  // plugins.
  static Context context;
  if (!context.gvc) return std::unexpected(Failure::Plain(std::string("Graphviz did not start")));
  const std::string dot = chain::Dot(chain);
  std::unique_ptr<Agraph_t, GraphCloser> graph(agmemread(dot.c_str()));
  if (!graph)
    return std::unexpected(Failure::Plain(std::string("Graphviz could not read the graph")));
  Agraph_t* g = graph.get();
  // Waiters to the right of what they wait for, so that the chain reads from left to right.
  set(g, "rankdir", "RL");
  set(g, "bgcolor", "transparent");
  set(g, "nodesep", "0.25");
  set(g, "ranksep", "0.5");
  // Finds the job behind a node by its subject. The pointers lead into chain.jobs, which does not
  // change during the call.
  std::map<std::string, const Job*, std::less<>> jobs;
  for (const Job& job : chain.jobs) jobs.emplace(job.subject, &job);
  for (Agnode_t* node = agfstnode(g); node; node = agnxtnode(g, node)) {
    std::string subject = subjectOf(node);
    auto found = jobs.find(subject);
    // The graph can hold a node for which the chain has no job; it is drawn as one that never ran.
    std::string state = found != jobs.end() ? std::string(ShownState(chain, *found->second))
                                            : std::string(chain::StateName(chain::State::NeverRan));
    // The label's second line: the state and, when there is a last event, its age at the time of
    // the reading, not of the drawing. The two escaped bytes are a middle dot in UTF-8. The line
    // break is joined on after labelText, which would otherwise double its backslash and show it
    // as text.
    std::string second = state;
    if (found != jobs.end() && found->second->last)
      second += " \xC2\xB7 " + ageText(found->second->last->Timestamp, chain.readAt);
    set(node, "label", labelText(subject) + "\\n" + second);
    set(node, "id", "job-" + hexOf(subject));
    // A class attribute is split at spaces, so a state of two words has to be joined by a hyphen
    // to stay one class.
    std::string css = state;
    std::replace(css.begin(), css.end(), ' ', '-');
    set(node, "class", "job st-" + css);
    set(node, "shape", "box");
    set(node, "style", "rounded,filled");
    set(node, "fontname", "Helvetica");
    set(node, "fontsize", "12");
    set(node, "margin", "0.15,0.06");
    set(node, "URL", "");
    set(node, "href", "");
    // Walking the outgoing edges of each node visits each edge once, at its tail. The tail is the
    // waiter and the head the channel it waits for.
    for (Agedge_t* edge = agfstout(g, node); edge; edge = agnxtout(g, edge)) {
      const std::string waiter = subjectOf(agtail(edge)), channel = subjectOf(aghead(edge));
      // The parsed edge carries only its two names, so whether it waits is looked up in the chain;
      // one matching edge that waits is enough.
      bool waiting = false;
      for (const auto& e : chain.edges)
        if (e.waiter == waiter && e.channel == channel && e.waiting) waiting = true;
      set(edge, "id", "gate-" + hexOf(waiter) + "-" + hexOf(channel));
      set(edge, "class", waiting ? "gate waiting" : "gate");
      set(edge, "style", waiting ? "dashed" : "solid");
      set(edge, "penwidth", waiting ? "2" : "1");
      set(edge, "URL", "");
      set(edge, "href", "");
      set(edge, "label", "");
    }
  }
  if (gvLayout(context.gvc, g, "dot") != 0)
    return std::unexpected(Failure::Plain(std::string("Graphviz could not lay the graph out")));
  char* data = nullptr;
  unsigned int length = 0;
  const int rendered = gvRenderData(context.gvc, g, "svg", &data, &length);
  // Copied by length before Graphviz's buffer is freed.
  std::string svg = rendered == 0 && data ? std::string(data, length) : std::string();
  if (data) gvFreeRenderData(data);
  // The layout has to be freed while the graph still exists, and the graph is closed on return.
  // The render result is checked only afterwards, so that a failed rendering releases the same
  // things.
  gvFreeLayout(context.gvc, g);
  if (rendered != 0)
    return std::unexpected(Failure::Plain(std::string("Graphviz could not draw the graph")));
  // Only the <svg> element: the page puts it inline, without the XML prologue and doctype.
  if (auto start = svg.find("<svg"); start != std::string::npos) svg.erase(0, start);
  return svg;
}

// Cuts the text item by item at the commas. "jobs:a:42,:5,jobs.b:7x" gives only ("jobs:a", 42):
// the second item has no channel and the third has a character after its number.
std::vector<std::pair<std::string, std::uint64_t>> AfterItems(std::string_view after) {
  std::vector<std::pair<std::string, std::uint64_t>> items;
  while (!after.empty()) {
    const auto comma = after.find(',');
    std::string_view item = after.substr(0, comma);
    after = comma == std::string_view::npos ? std::string_view() : after.substr(comma + 1);
    const auto colon = item.rfind(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::uint64_t sequence = 0;
    const auto digits = item.substr(colon + 1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), sequence);
    // from_chars stops at the first character that is no digit without calling it an error, hence
    // the check that it reached the end. A number too large for 64 bits comes back as an error and
    // drops the item.
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) continue;
    items.emplace_back(std::string(item.substr(0, colon)), sequence);
  }
  return items;
}

std::string RunsJSON(std::string_view subject, const std::vector<Message>& events,
                     const std::vector<Upstream>& upstream) {
  // Runs in the order of their first event; events without a run token each stand alone.
  std::vector<std::vector<const Message*>> runs;
  // Maps a run token to its index in runs. An index stays right when runs grows and moves its
  // elements, which a pointer to one would not.
  std::map<std::string, std::size_t> byRun;
  for (const Message& message : events) {
    if (!message.Run.empty()) {
      // Offers the index the next new run would get; if the token is known already, the old index
      // stays and the event joins that run. Events of runs A, B, A and one without a token give
      // three groups: A with two events, B, and the lone one.
      auto [at, fresh] = byRun.emplace(message.Run, runs.size());
      if (!fresh) {
        runs[at->second].push_back(&message);
        continue;
      }
    }
    runs.push_back({&message});
  }
  JSON json;
  json.open('{').key("subject").string(subject).key("runs").open('[');
  // Backwards, so that with events given oldest first the run that began last comes first.
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    json.open('{').key("run").string(run->front()->Run);
    // If several events of the run name what they came after, the last one that is not empty
    // counts.
    std::string after;
    for (const Message* message : *run)
      if (!message->After.empty()) after = message->After;
    json.key("after").open('[');
    for (const auto& [channel, sequence] : AfterItems(after)) {
      json.open('{').key("channel").string(channel);
      json.key("sequence").number(static_cast<std::int64_t>(sequence));
      // The upstream event with exactly this channel and sequence. When it is not among the events
      // given, the item keeps its channel and sequence and goes without run, time and host.
      const Message* releasing = nullptr;
      for (const auto& up : upstream) {
        if (up.channel != channel) continue;
        for (const auto& message : up.events)
          if (message.Sequence == sequence) releasing = &message;
      }
      if (releasing) {
        json.key("run").string(releasing->Run);
        json.key("time").number(releasing->Timestamp / 1'000'000);
        json.key("host").string(releasing->Host);
      }
      json.close('}');
    }
    json.close(']');
    json.key("events").open('[');
    for (const Message* message : *run) eventJSON(json, *message);
    json.close(']').close('}');
  }
  json.close(']').close('}');
  return json.take();
}

}  // namespace kelvo::events
