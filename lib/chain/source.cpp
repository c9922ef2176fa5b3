// The chain read straight from JetStream's own records: one stream list, one consumer list per
// stream that has consumers, the waiting runs' bucket, and per job its last message and the few
// before it that its last start, end and success need. Nothing here makes or moves a consumer
// but the ordered ones of the key list and of a watch, which the server drops with the link.
#include <nats/nats.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>

#include "lib/chain/chain.h"
#include "lib/events/events.h"
#include "lib/events/json_read.h"
#include "lib/nats/credentials.h"
#include "lib/nats/nats_handle.h"
#include "lib/nats/nats_options.h"
#include "lib/nats/nats_status.h"
#include "lib/nats/refusals.h"
#include "lib/text/server_list.h"
#include "lib/transport/jetstream_conn.h"
#include "lib/transport/jetstream_message.h"

namespace kelvo::chain {
namespace {

// The wait for one request, in milliseconds; options() puts it into the options of each try, and
// the key list and the connecting use it too.
constexpr std::int64_t kApiWaitMs = 5000;
// The budget covers a whole command, however many requests it makes, and the pause separates two
// tries of one request.
constexpr auto kElectionBudget = std::chrono::seconds(30);
constexpr auto kElectionPause = std::chrono::milliseconds(250);
// The threads that read the jobs' messages beside the calling one, at most (one per four jobs).
constexpr std::size_t kReaders = 7;
// A job's last start, end and success are looked for this many messages back from its last
// one at most, so that a job that failed for weeks costs no more than one that did not.
constexpr int kLookBack = 16;
// A gate consumer is known by its description alone: "kelvo gate: b waits for a" is read as waiter
// b and channel a. Text that differs from these two pieces makes consumersOf() miss the edge.
constexpr std::string_view kGatePrefix = "kelvo gate: ";
constexpr std::string_view kGateWaits = " waits for ";
constexpr std::string_view kStreamPrefix = "kelvo events on ";
// JetStream keeps a key-value bucket in a stream named KV_ plus the bucket's name, so these two
// constants must change together.
constexpr const char* kBucket = "KELVO_WAITING";
constexpr std::string_view kBucketStream = "KV_KELVO_WAITING";

// The system clock, not the steady one, because the result is set against times that the server
// stored.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Finer than what a gate needs to know: Other stands for a message that is neither a start nor an
// end, and such a message fills none of a job's start, end or success.
enum class Kind { Other, Started, Success, Failure, Skipped };

// As a gate reads the event, with kelvo's own "not run" end for a job that a failure skipped.
Kind kindOf(const Message& message) {
  // An end is tested before a start. Success is tested before the comment, so a successful end
  // stays a success even if its comment begins with "not run: ".
  auto event = Decode(message.Data);
  if (event && event->Terminated) {
    if (event->Terminated->Success) return Kind::Success;
    return event->Terminated->Comment.starts_with("not run: ") ? Kind::Skipped : Kind::Failure;
  }
  if (event && event->Started) return Kind::Started;
  // This reads the raw data, so it is tried even when Decode gave nothing.
  if (ErrorEventText(message.Data)) return Kind::Failure;
  return Kind::Other;
}

// Other maps to NeverRan, so a job can have a last message and still count as never ran.
State stateOf(Kind kind) {
  switch (kind) {
    case Kind::Started:
      return State::Running;
    case Kind::Success:
      return State::Succeeded;
    case Kind::Failure:
      return State::Failed;
    case Kind::Skipped:
      return State::Skipped;
    case Kind::Other:
      break;
  }
  return State::NeverRan;
}

// "2027-01-04T16:00:00.123Z" in nanoseconds since the epoch; 0 for anything else.
std::int64_t parseTime(std::string_view text) {
  std::tm tm{};
  int millis = 0;
  char zone = 0;
  // sscanf needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis, &zone) != 8 ||
      zone != 'Z') {
    return 0;
  }
  // tm counts years from 1900 and months from 0, so 2027-01 becomes 127 and 0. timegm then takes
  // the fields as UTC, whatever the machine's time zone, which is why the Z is required above.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::int64_t(timegm(&tm)) * 1'000'000'000 + std::int64_t(millis) * 1'000'000;
}

// What is kept of one stream. The strings are copies, since the library's list is freed when
// streams() returns.
struct StreamView {
  std::string name;
  std::vector<std::string> subjects;
  std::string kelvoSubject;  // set for a stream kelvo made
  std::uint64_t firstSeq = 0, msgs = 0;
  std::int64_t created = 0, lastTime = 0, consumers = 0;
};

// What is kept of one consumer. waiter and channel stay empty unless its description parses as a
// gate's, and read() makes edges only from those that have a waiter.
struct ConsumerView {
  std::string stream, name, description;
  std::string waiter, channel;  // set for a gate consumer of kelvo's
  bool pushBound = false;
  std::int64_t created = 0, lastDelivered = 0;
  // Where it begins: its creation, or the start time of one made to begin in the past.
  std::int64_t start = 0;
  std::uint64_t deliveredUpTo = 0;  // the stream sequence of its last delivery
};

struct Record {
  WaitingRun run;
  std::string key;
};

// One reading of the server, which the commands then work on without asking again for streams,
// consumers or records. consumer() and capturing() return pointers into its vectors, so the
// vectors must not change while such a pointer is in use.
struct Snapshot {
  std::vector<StreamView> streams;
  std::vector<ConsumerView> consumers;
  std::vector<Record> records;
  bool bucket = false;

  // Both names are compared because a consumer's name is unique only within its stream.
  const ConsumerView* consumer(const std::string& stream, const std::string& name) const {
    for (const auto& c : consumers) {
      if (c.stream == stream && c.name == name) return &c;
    }
    return nullptr;
  }
  // The first stream with a pattern that takes the whole subject; nullptr means that no stream
  // stores it, and its job then stays as never ran.
  const StreamView* capturing(const std::string& subject) const {
    for (const auto& s : streams) {
      for (const auto& pattern : s.subjects) {
        if (SubjectWithin(subject, pattern)) return &s;
      }
    }
    return nullptr;
  }
  // A record is a run waiting now while one of its shut gates' consumers is bound.
  bool alive(const WaitingRun& run) const {
    // An open gate proves nothing, as the run no longer waits on it. With gates a (open, bound)
    // and b (shut, unbound) the run is not alive; once b's consumer is bound, it is. A run whose
    // gates are all open is not waiting either.
    for (const auto& gate : run.gates) {
      if (gate.open) continue;
      if (const auto* c = consumer(gate.stream, gate.consumer); c != nullptr && c->pushBound) {
        return true;
      }
    }
    return false;
  }
};

// JetStream's own naming for the streams behind key-value buckets and object stores. Their
// subjects are keys and chunks, not jobs, so reading the chain and covering a wildcard pass them
// by.
bool internalStream(std::string_view name) {
  return name.starts_with("KV_") || name.starts_with("OBJ_");
}

// Reads one waiting run from the JSON in the bucket. The subject, the gates array and each gate's
// channel are required, and without them the whole record is refused; other fields fall back to an
// empty text, 0 or a shut gate.
std::optional<WaitingRun> recordOf(std::string_view value) {
  rapidjson::Document doc;
  doc.Parse(value.data(), value.size());
  if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
  WaitingRun run;
  run.run = json::Text(&doc, "run").value_or("");
  run.subject = json::Text(&doc, "subject").value_or("");
  run.durable = json::Text(&doc, "durable").value_or("");
  run.host = json::Text(&doc, "host").value_or("");
  run.pid = int(json::Integer(&doc, "pid").value_or(0));
  run.since = parseTime(json::Text(&doc, "since").value_or(""));
  const json::Json* gates = json::Member(&doc, "gates");
  if (run.subject.empty() || gates == nullptr || !gates->IsArray()) return std::nullopt;
  for (const auto& g : gates->GetArray()) {
    WaitingGate gate;
    gate.channel = json::Text(&g, "channel").value_or("");
    gate.stream = json::Text(&g, "stream").value_or("");
    gate.consumer = json::Text(&g, "consumer").value_or("");
    const json::Json* open = json::Member(&g, "open");
    // Anything but a JSON true counts as shut, so a gate without the field is still waited on.
    gate.open = open != nullptr && open->IsBool() && open->GetBool();
    // openedBy stays unset for a missing, negative or fractional number, which keeps it apart from
    // a sequence of 0.
    if (const json::Json* seq = json::Member(&g, "sequence"); seq != nullptr && seq->IsUint64()) {
      gate.openedBy = seq->GetUint64();
    }
    if (gate.channel.empty()) return std::nullopt;
    run.gates.push_back(std::move(gate));
  }
  return run;
}

// Fills the fields by position; callers pass "" for those that the kind does not use, as the
// comments on Leftover list them.
Leftover leftover(Leftover::Kind kind, std::string stream, std::string consumer, std::string run,
                  std::string about, std::int64_t lastUsed) {
  Leftover l;
  l.kind = kind;
  l.stream = std::move(stream);
  l.consumer = std::move(consumer);
  l.run = std::move(run);
  l.about = std::move(about);
  l.lastUsed = lastUsed;
  return l;
}

using Handler = std::function<void(const Message&)>;

void onWatched(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  (*static_cast<Handler*>(closure))(JetStreamMessageOf(msg));
  // nats.c hands the message over to the callback, so it is freed here, and last, once the handler
  // has returned.
  natsMsg_Destroy(msg);
}

// The handler's memory is released here and not in onWatched, because the library may still
// deliver messages until it reports the subscription complete.
void onWatchComplete(void* closure) {
  delete static_cast<Handler*>(closure);
}

}  // namespace

// The connection behind a Source and the requests made over it. A Streaming link uses conn alone;
// a JetStream link uses nc, js and refusals. Members are destroyed in reverse order, so the
// refusal watch goes before the connection it was made with. The methods expect begin() to have
// been called for the command at hand.
struct Source::Link {
  Transport transport = Transport::Streaming;
  std::unique_ptr<Conn> conn;  // NATS Streaming
  NatsConnection nc;           // JetStream
  JsCtx js;
  // A refusal of the JetStream API or of the link's inbox closes the link, so that the requests
  // end at once with the server's text rather than time out one after another.
  std::unique_ptr<RefusalWatch> refusals;

  // Each command's requests go on through a cluster's elections until this long after it began.
  std::chrono::steady_clock::time_point deadline;
  // Without this call the deadline would lie at the clock's epoch or in an earlier command, and
  // call() could give up after its first try. It is set before fillAll() starts its threads, which
  // then only read it.
  void begin() { deadline = std::chrono::steady_clock::now() + kElectionBudget; }

  // Made afresh for each try, so nothing that a request wrote into the options carries over to the
  // next one.
  jsOptions options() const {
    jsOptions o;
    jsOptions_Init(&o);
    o.Wait = kApiWaitMs;
    return o;
  }

  // request(jsOptions&, jsErrCode&) -> natsStatus, made again while the answer is a cluster's
  // that is electing its leaders (a time-out, or a request to ask later) and the budget lasts.
  template <class Request>
  natsStatus call(Request&& request) {
    // The deadline is checked only between tries, so a request under way may run past it. If each
    // try times out after 5 s, tries begin at 0, 5.25, 10.5, 15.75, 21 and 26.25 s, and the sixth
    // returns its time-out at 31.25 s. An error that is not an election's returns at once.
    while (true) {
      jsOptions o = options();
      jsErrCode code = jsErrCode(0);
      natsStatus s = request(o, code);
      const bool electing =
          s == NATS_TIMEOUT ||
          (s == NATS_ERR && (code == JSClusterNotAvailErr || code == JSClusterNotLeaderErr));
      // The pause is counted in, so that the wait is not spent when the next try would begin after
      // the deadline.
      if (!electing || std::chrono::steady_clock::now() + kElectionPause >= deadline) return s;
      std::this_thread::sleep_for(kElectionPause);
    }
  }

  // The library only says "no responders" when no server of the account runs JetStream.
  Failure failure(natsStatus s) {
    // A refusal comes first: it closed the link, so the status at hand would tell of the closing
    // and not of its reason.
    if (refusals != nullptr) {
      if (auto refusal = refusals->Refusal()) return Failure::Plain("nats: " + *refusal);
    }
    // One more request is made to find out what "no responders" means; an outcome other than the
    // two tested leaves the status's own text.
    if (s == NATS_NO_RESPONDERS) {
      jsAccountInfo* raw = nullptr;
      jsErrCode code = jsErrCode(0);
      natsStatus asked = js_GetAccountInfo(&raw, js.get(), nullptr, &code);
      JsAccountInfo info(raw);
      if (asked == NATS_OK || asked == NATS_NO_RESPONDERS) {
        return Failure::Plain("nats: JetStream not enabled on the server");
      }
    }
    return NatsFailure(s);
  }

  // Lists the account's streams. A server without streams answers "not found", which is an empty
  // list here and not a failure.
  std::expected<std::vector<StreamView>, Failure> streams() {
    jsStreamInfoList* raw = nullptr;
    natsStatus s =
        call([&](jsOptions& o, jsErrCode& code) { return js_Streams(&raw, js.get(), &o, &code); });
    // The handle takes the list before the status is looked at, so it is freed on each way out.
    JsStreamInfoList list(raw);
    std::vector<StreamView> out;
    if (s == NATS_NOT_FOUND) return out;
    if (s != NATS_OK) return std::unexpected(failure(s));
    for (int i = 0; list != nullptr && i < list->Count; ++i) {
      const jsStreamInfo* info = list->List[i];
      // An entry without a configuration or a name could not be asked about later, so it is left
      // out.
      if (info == nullptr || info->Config == nullptr || info->Config->Name == nullptr) continue;
      StreamView v;
      v.name = info->Config->Name;
      for (int j = 0; j < info->Config->SubjectsLen; ++j) {
        v.subjects.emplace_back(info->Config->Subjects[j]);
      }
      const std::string description =
          info->Config->Description != nullptr ? info->Config->Description : "";
      // kelvo's own: its name and description both as kelvo makes them, for its one subject.
      if (v.subjects.size() == 1 && description == std::string(kStreamPrefix) + v.subjects[0] &&
          v.name == StreamNameFor(v.subjects[0])) {
        // Other streams keep this empty; read() then treats them as an operator's, and leftovers()
        // does not offer them for removal.
        v.kelvoSubject = v.subjects[0];
      }
      v.firstSeq = info->State.FirstSeq;
      v.msgs = info->State.Msgs;
      v.created = info->Created;
      v.lastTime = info->State.LastTime;
      v.consumers = info->State.Consumers;
      out.push_back(std::move(v));
    }
    return out;
  }

  // Appends the stream's consumers to out, so that snapshot() gathers those of several streams in
  // one list.
  std::expected<void, Failure> consumersOf(const StreamView& stream,
                                           std::vector<ConsumerView>& out) {
    jsConsumerInfoList* raw = nullptr;
    jsErrCode code = jsErrCode(0);
    natsStatus s = call([&](jsOptions& o, jsErrCode& c) {
      natsStatus r = js_Consumers(&raw, js.get(), stream.name.c_str(), &o, &c);
      // call() makes a new code for each try; the copy keeps that of the last one, which tells a
      // missing stream from other errors below.
      code = c;
      return r;
    });
    JsConsumerInfoList list(raw);
    // Gone since the stream list: nothing of it to show.
    if (s == NATS_NOT_FOUND || (s == NATS_ERR && code == JSStreamNotFoundErr)) return {};
    if (s != NATS_OK) return std::unexpected(failure(s));
    for (int i = 0; list != nullptr && i < list->Count; ++i) {
      const jsConsumerInfo* info = list->List[i];
      if (info == nullptr || info->Name == nullptr) continue;
      ConsumerView c;
      c.stream = stream.name;
      c.name = info->Name;
      if (info->Config != nullptr && info->Config->Description != nullptr) {
        c.description = info->Config->Description;
      }
      // For "kelvo gate: b waits for a" the rest after the prefix is "b waits for a". The
      // separator is found at 1 and is 11 long, so the waiter is the first character and the
      // channel begins at 12. Without the separator both stay empty, though leftovers() still
      // takes the consumer for a gate by its prefix.
      if (c.description.starts_with(kGatePrefix)) {
        const std::string_view edge = std::string_view(c.description).substr(kGatePrefix.size());
        if (const std::size_t at = edge.find(kGateWaits); at != std::string_view::npos) {
          c.waiter = edge.substr(0, at);
          c.channel = edge.substr(at + kGateWaits.size());
        }
      }
      c.pushBound = info->PushBound;
      c.created = info->Created;
      c.lastDelivered = info->Delivered.Last;
      c.deliveredUpTo = info->Delivered.Stream;
      // A gate made at 10:00 to begin at 09:00 starts at 09:00, so an event of 09:30 does not
      // count as stored before it. The minimum keeps a start time later than the creation from
      // counting.
      c.start = info->Config != nullptr && info->Config->DeliverPolicy == js_DeliverByStartTime
                    ? std::min(info->Config->OptStartTime, c.created)
                    : c.created;
      out.push_back(std::move(c));
    }
    return {};
  }

  // Reads the records of waiting runs, dead ones included; Snapshot::alive() tells them apart
  // afterwards.
  std::expected<std::vector<Record>, Failure> records(bool& bucket) {
    kvStore* rawKv = nullptr;
    natsStatus s =
        call([&](jsOptions&, jsErrCode&) { return js_KeyValue(&rawKv, js.get(), kBucket); });
    KvStore kv(rawKv);
    std::vector<Record> out;
    bucket = s == NATS_OK;
    // No bucket means that there is no record to read, which is an empty result like the bucket
    // without keys below.
    if (s == NATS_NOT_FOUND) return out;
    if (s != NATS_OK) return std::unexpected(failure(s));
    kvKeysList keys{};
    kvWatchOptions watchOptions;
    kvWatchOptions_Init(&watchOptions);
    watchOptions.Timeout = kApiWaitMs;
    s = call([&](jsOptions&, jsErrCode&) { return kvStore_Keys(&keys, kv.get(), &watchOptions); });
    if (s == NATS_NOT_FOUND) return out;
    if (s != NATS_OK) return std::unexpected(failure(s));
    for (int i = 0; i < keys.Count; ++i) {
      kvEntry* rawEntry = nullptr;
      natsStatus got = call(
          [&](jsOptions&, jsErrCode&) { return kvStore_Get(&rawEntry, kv.get(), keys.Keys[i]); });
      KvEntry entry(rawEntry);
      if (got != NATS_OK) continue;  // deleted meanwhile
      // The value is bytes with a length and need not end in a zero, so the string is built from
      // both.
      const std::string value(static_cast<const char*>(kvEntry_Value(entry.get())),
                              std::size_t(kvEntry_ValueLen(entry.get())));
      // A value that recordOf() refuses is passed over, so one unreadable record does not fail the
      // command.
      if (auto run = recordOf(value)) {
        // Remove() deletes a record by its run token, so a record that does not name one gets its
        // key.
        if (run->run.empty()) run->run = keys.Keys[i];
        out.push_back({std::move(*run), keys.Keys[i]});
      }
    }
    // The loop uses the key strings up to its end, so the list is freed only here.
    kvKeysList_Destroy(&keys);
    return out;
  }

  // Streams, then their consumers, then the records. These are separate requests and not one
  // moment on the server, so a stream or a key may vanish in between, which the methods above take
  // as absent.
  std::expected<Snapshot, Failure> snapshot() {
    Snapshot snap;
    auto listed = streams();
    if (!listed) return std::unexpected(listed.error());
    snap.streams = std::move(*listed);
    for (const auto& stream : snap.streams) {
      // The stream list already tells the number of consumers, so a stream without one costs no
      // request.
      if (stream.consumers == 0 || internalStream(stream.name)) continue;
      if (auto ok = consumersOf(stream, snap.consumers); !ok) return std::unexpected(ok.error());
    }
    // The local variable hides the method of the same name, hence this->.
    auto records = this->records(snap.bucket);
    if (!records) return std::unexpected(records.error());
    snap.records = std::move(*records);
    return snap;
  }

  // The message at seq; nullopt when it was deleted.
  std::expected<std::optional<Message>, Failure> at(const std::string& stream, std::uint64_t seq) {
    natsMsg* raw = nullptr;
    jsErrCode code = jsErrCode(0);
    natsStatus s = call([&](jsOptions& o, jsErrCode& c) {
      natsStatus r = js_GetMsg(&raw, js.get(), stream.c_str(), seq, &o, &c);
      code = c;
      return r;
    });
    NatsMsg msg(raw);
    // The library reports a missing message either as a status or as an error code, and both mean
    // nullopt. fill() and History() step over such a gap and go on.
    if (s == NATS_NOT_FOUND || (s == NATS_ERR && code == JSNoMessageFoundErr)) {
      return std::nullopt;
    }
    if (s != NATS_OK) return std::unexpected(failure(s));
    return JetStreamMessageOf(msg.get());
  }

  // The newest message on the subject. A stream removed since it was listed gives nullopt too, as
  // if the job had never run.
  std::expected<std::optional<Message>, Failure> last(const std::string& stream,
                                                      const std::string& subject) {
    natsMsg* raw = nullptr;
    jsErrCode code = jsErrCode(0);
    natsStatus s = call([&](jsOptions& o, jsErrCode& c) {
      natsStatus r = js_GetLastMsg(&raw, js.get(), stream.c_str(), subject.c_str(), &o, &c);
      code = c;
      return r;
    });
    NatsMsg msg(raw);
    if (s == NATS_NOT_FOUND ||
        (s == NATS_ERR && (code == JSNoMessageFoundErr || code == JSStreamNotFoundErr))) {
      return std::nullopt;
    }
    if (s != NATS_OK) return std::unexpected(failure(s));
    return JetStreamMessageOf(msg.get());
  }

  // The job's last event and, looking back a few messages, its last start, end and success.
  std::expected<void, Failure> fill(Job& job, const StreamView& stream) {
    auto found = last(stream.name, job.subject);
    if (!found) return std::unexpected(found.error());
    // The job keeps its defaults and so stays as never ran.
    if (!*found) return {};
    // Messages come newest first, so the first one to reach a slot is the latest of its sort, and
    // the tests for an empty slot keep older ones from replacing it.
    auto place = [&job](const Message& m) {
      switch (kindOf(m)) {
        case Kind::Started:
          if (!job.lastStarted) job.lastStarted = m;
          break;
        case Kind::Success:
          if (!job.lastSuccess) job.lastSuccess = m;
          // A success is an end as well, so it goes on to fill lastEnd.
          [[fallthrough]];
        case Kind::Failure:
        case Kind::Skipped:
          if (!job.lastEnd) job.lastEnd = m;
          break;
        case Kind::Other:
          break;
      }
    };
    job.last = **found;
    // The state comes from the last message alone; what the look back finds fills the slots and
    // does not change it.
    job.state = stateOf(kindOf(*job.last));
    place(*job.last);
    std::uint64_t seq = job.last->Sequence;
    // With the last event at 40 in a stream that begins at 1, this reads 39 down to 24 at most.
    // seq is lowered before it is used, so the tests against firstSeq and 1 keep it from passing
    // the stream's beginning or reaching 0.
    for (int looked = 0; looked < kLookBack && seq > stream.firstSeq && seq > 1; ++looked) {
      if (job.lastStarted && job.lastEnd && job.lastSuccess) break;
      auto earlier = at(stream.name, --seq);
      if (!earlier) return std::unexpected(earlier.error());
      // Messages of other subjects and deleted ones count toward the limit too, so on a shared
      // stream a slot may stay empty though an older event exists.
      if (*earlier && (*earlier)->Subject == job.subject) place(**earlier);
    }
    return {};
  }

  // The jobs of the subjects, filled by a few threads at once: each job's reads wait for the
  // server's answers one after another, and the jobs' need not.
  std::expected<std::vector<Job>, Failure> fillAll(const std::vector<std::string>& subjects,
                                                   const Snapshot& snap) {
    // Sized beforehand, so each thread writes to its own element without a lock and the vector
    // never moves.
    std::vector<Job> out(subjects.size());
    std::atomic<std::size_t> next = 0;
    std::mutex mu;
    std::optional<Failure> failed;
    auto work = [&] {
      // The atomic increment gives each index to one thread. Those that find it past the end stop.
      for (std::size_t i; (i = next++) < subjects.size();) {
        out[i].subject = subjects[i];
        const StreamView* stream = snap.capturing(subjects[i]);
        if (stream == nullptr) continue;
        if (auto ok = fill(out[i], *stream); !ok) {
          // The lock guards failed alone, and the first failure is kept. Moving next to the end
          // stops the others from taking more jobs, while a job already begun runs to its end.
          std::lock_guard lock(mu);
          if (!failed) failed = ok.error();
          next = subjects.size();
        }
      }
    };
    std::vector<std::thread> threads;
    // 3 subjects give no extra thread, 10 give 2, and 28 or more give 7.
    const std::size_t count = std::min<std::size_t>(kReaders, subjects.size() / 4);
    try {
      for (std::size_t t = 0; t < count; ++t) threads.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads, or none: the rest is read here.
    }
    // The calling thread works too, so the jobs are done even when no thread could be started.
    work();
    // The threads use this function's locals, so they must end before it returns; after the joins,
    // failed can be read without the lock.
    for (auto& t : threads) t.join();
    if (failed) return std::unexpected(*failed);
    return out;
  }

  // The literal subjects that an operator's stream holds under filter.
  std::expected<std::vector<std::string>, Failure> subjectsIn(const StreamView& stream,
                                                              const std::string& filter) {
    jsStreamInfo* raw = nullptr;
    natsStatus s = call([&](jsOptions& o, jsErrCode& code) {
      // Set inside the request because each try starts from fresh options. Without a filter here
      // the answer does not carry the subjects.
      o.Stream.Info.SubjectsFilter = filter.c_str();
      return js_GetStreamInfo(&raw, js.get(), stream.name.c_str(), &o, &code);
    });
    JsStreamInfo info(raw);
    std::vector<std::string> out;
    if (s == NATS_NOT_FOUND) return out;
    if (s != NATS_OK) return std::unexpected(failure(s));
    if (info->State.Subjects == nullptr) return out;
    for (int i = 0; i < info->State.Subjects->Count; ++i) {
      out.emplace_back(info->State.Subjects->List[i].Subject);
    }
    return out;
  }

  // Builds the chain in stages: a snapshot, the subjects it and the filters name, the jobs of
  // those wanted, then the links between jobs and the waiting runs. Edges and runs are gathered
  // unfiltered and cut down at the end, since one with just one wanted end is shown too.
  std::expected<Chain, Failure> read(const std::vector<std::string>& filters) {
    Chain chain;
    chain.readAt = nowNs();
    auto snap = snapshot();
    if (!snap) return std::unexpected(snap.error());
    // No filter at all means that everything is wanted.
    auto wanted = [&filters](const std::string& subject) {
      if (filters.empty()) return true;
      return std::ranges::any_of(filters,
                                 [&](const std::string& f) { return SubjectWithin(subject, f); });
    };

    // A set, because a subject can turn up as a stream's, a waiter, a channel and a filter, and is
    // to be read once.
    std::set<std::string> subjects;
    for (const auto& stream : snap->streams) {
      if (!stream.kelvoSubject.empty()) subjects.insert(stream.kelvoSubject);
    }
    for (const auto& c : snap->consumers) {
      if (c.waiter.empty()) continue;
      chain.edges.push_back({.waiter = c.waiter,
                             .channel = c.channel,
                             .stream = c.stream,
                             .consumer = c.name,
                             .waiting = false});
      subjects.insert(c.waiter);
      subjects.insert(c.channel);
    }
    std::vector<WaitingRun> waiting;
    for (const auto& record : snap->records) {
      // The record of a run that no longer waits is not shown here; leftovers() lists it.
      if (!snap->alive(record.run)) continue;
      waiting.push_back(record.run);
      subjects.insert(record.run.subject);
      for (const auto& gate : record.run.gates) subjects.insert(gate.channel);
    }
    // A filter names its literal subject whether or not anything knows it yet, and a wildcard
    // every subject an operator's stream holds under it too.
    for (const auto& f : filters) {
      if (!IsWildcard(f)) {
        subjects.insert(f);
        continue;
      }
      for (const auto& stream : snap->streams) {
        // The subject of a stream kelvo made is in the set already.
        if (!stream.kelvoSubject.empty() || internalStream(stream.name)) continue;
        for (const auto& pattern : stream.subjects) {
          if (!SubjectsCollide(pattern, f)) continue;
          // Asking for the overlap keeps the answer to what both take: a stream on jobs.* and the
          // filter *.a give jobs.a.
          auto held = subjectsIn(stream, Intersection(pattern, f));
          if (!held) return std::unexpected(held.error());
          subjects.insert(held->begin(), held->end());
        }
      }
    }

    for (auto& edge : chain.edges) {
      for (const auto& run : waiting) {
        for (const auto& gate : run.gates) {
          // A gate and an edge are the same when stream and consumer agree; an open gate does not
          // mark the edge as waiting.
          if (!gate.open && gate.stream == edge.stream && gate.consumer == edge.consumer) {
            edge.waiting = true;
          }
        }
      }
    }
    // Ordered by subject, which gives chain.jobs its order in the end.
    std::map<std::string, Job> jobs;
    {
      std::vector<std::string> wantedSubjects;
      for (const auto& subject : subjects) {
        if (wanted(subject)) wantedSubjects.push_back(subject);
      }
      auto filled = fillAll(wantedSubjects, *snap);
      if (!filled) return std::unexpected(filled.error());
      for (auto& job : *filled) jobs.emplace(job.subject, std::move(job));
    }
    // Finds a job or reads it on demand, for a channel that a shown run waits on but no filter
    // wants. The pointer stays good while more jobs are added, since a std::map does not move its
    // elements.
    auto jobOf = [&](const std::string& subject) -> std::expected<Job*, Failure> {
      if (auto it = jobs.find(subject); it != jobs.end()) return &it->second;
      Job job;
      job.subject = subject;
      if (const StreamView* stream = snap->capturing(subject)) {
        if (auto ok = fill(job, *stream); !ok) return std::unexpected(ok.error());
      }
      return &jobs.emplace(subject, std::move(job)).first->second;
    };
    for (const auto& subject : subjects) {
      if (!wanted(subject)) continue;
      auto job = jobOf(subject);
      if (!job) return std::unexpected(job.error());
      for (const auto& edge : chain.edges) {
        if (edge.waiter == subject) (*job)->waitsOn.push_back(edge.channel);
        if (edge.channel == subject) (*job)->waitedBy.push_back(edge.waiter);
      }
      // Two consumers can join the same waiter and channel, which would name it twice. The sort
      // comes first because std::unique drops only neighbours.
      for (auto* list : {&(*job)->waitsOn, &(*job)->waitedBy}) {
        std::ranges::sort(*list);
        list->erase(std::unique(list->begin(), list->end()), list->end());
      }
      for (const auto& run : waiting) {
        // A run with two shut gates on this subject counts once.
        if (std::ranges::any_of(
                run.gates, [&](const WaitingGate& g) { return !g.open && g.channel == subject; })) {
          ++(*job)->waitingRuns;
        }
      }
    }
    for (auto& run : waiting) {
      // A run is shown with all its gates as soon as its own subject or one of its channels is
      // wanted.
      const bool shown =
          wanted(run.subject) ||
          std::ranges::any_of(run.gates, [&](const WaitingGate& g) { return wanted(g.channel); });
      if (!shown) continue;
      for (auto& gate : run.gates) {
        const ConsumerView* c = snap->consumer(gate.stream, gate.consumer);
        // Stays 0 when the consumer is gone.
        if (c != nullptr) gate.gateCreated = c->created;
        auto channel = jobOf(gate.channel);
        if (!channel) return std::unexpected(channel.error());
        gate.last = (*channel)->last;
        // The two comparisons below need both the channel's last event and the consumer.
        if (!gate.last || c == nullptr) continue;
        // With a start of 1000, an event stored at 900 came before the gate. One stored at 1100
        // with sequence 7 did not, and it counts as taken once the consumer has been delivered 7
        // or more.
        gate.lastBeforeGate = gate.last->Timestamp < c->start;
        gate.lastTaken = !gate.lastBeforeGate && c->deliveredUpTo >= gate.last->Sequence;
      }
      chain.waiting.push_back(std::move(run));
    }
    // Longest waiting first; subject and run token settle equal times, so the order does not
    // depend on the bucket's.
    std::ranges::sort(chain.waiting, [](const WaitingRun& a, const WaitingRun& b) {
      return std::tie(a.since, a.subject, a.run) < std::tie(b.since, b.subject, b.run);
    });
    std::erase_if(chain.edges,
                  [&](const Edge& e) { return !wanted(e.waiter) && !wanted(e.channel); });
    // The jobs are moved out last, as the pointers from jobOf() lead into this map. Those read
    // just for a gate's channel are left behind.
    for (auto& [subject, job] : jobs) {
      if (wanted(subject)) chain.jobs.push_back(std::move(job));
    }
    return chain;
  }

  // Gives one cover for each stream pattern that shares a subject with the filter, narrowed to
  // what both match, so a stream with two such patterns appears twice.
  std::expected<std::vector<Cover>, Failure> covers(const std::string& filter) {
    auto listed = streams();
    if (!listed) return std::unexpected(listed.error());
    std::vector<Cover> out;
    for (const auto& stream : *listed) {
      if (internalStream(stream.name)) continue;
      for (const auto& pattern : stream.subjects) {
        if (SubjectsCollide(pattern, filter)) {
          out.push_back({stream.name, Intersection(pattern, filter)});
        }
      }
    }
    return out;
  }

  std::expected<std::unique_ptr<Subscription>, Failure> watch(const Cover& cover, Handler handler,
                                                              From from) {
    jsSubOptions subscribeOptions;
    jsSubOptions_Init(&subscribeOptions);
    subscribeOptions.Stream = cover.stream.c_str();
    // An ordered consumer is a temporary one without acknowledgements, which the library makes
    // again when it sees a gap in the sequence.
    subscribeOptions.Ordered = true;
    subscribeOptions.Config.FilterSubject = cover.filter.c_str();
    // Last begins with the newest message of each subject under the filter, not with a single
    // message for the whole stream.
    subscribeOptions.Config.DeliverPolicy = from == From::All    ? js_DeliverAll
                                            : from == From::Last ? js_DeliverLastPerSubject
                                                                 : js_DeliverNew;
    // The C library carries the handler as a bare pointer, so it lives on the heap. It belongs to
    // this method until the subscription exists, and to onWatchComplete afterwards.
    auto* closure = new Handler(std::move(handler));
    natsSubscription* sub = nullptr;
    natsStatus s = call([&](jsOptions& o, jsErrCode& code) {
      return js_Subscribe(&sub, js.get(), cover.filter.c_str(), onWatched, closure, &o,
                          &subscribeOptions, &code);
    });
    if (s != NATS_OK) {
      delete closure;
      return std::unexpected(failure(s));
    }
    natsSubscription_SetOnCompleteCB(sub, onWatchComplete, closure);
    return std::make_unique<JetStreamWatch>(sub);
  }

  // Judges the whole server from one snapshot and changes nothing; removing is left to remove(),
  // one leftover at a time.
  std::expected<std::vector<Leftover>, Failure> leftovers(std::chrono::seconds idle) {
    auto snap = snapshot();
    if (!snap) return std::unexpected(snap.error());
    // With an idle time of 7 days, a use within the last 7 days keeps a consumer or a stream off
    // the list.
    const std::int64_t before =
        nowNs() - std::chrono::duration_cast<std::chrono::nanoseconds>(idle).count();
    std::vector<Leftover> out;
    for (const auto& c : snap->consumers) {
      if (!c.description.starts_with(kGatePrefix) || c.pushBound) continue;
      // A consumer that was never delivered to counts from its creation, so one just made is not
      // taken for old.
      const std::int64_t used = std::max(c.created, c.lastDelivered);
      if (used >= before) continue;
      out.push_back(leftover(Leftover::Kind::Consumer, c.stream, c.name, "", c.description, used));
    }
    std::set<std::string> held;  // streams a live run or another's consumer still needs
    for (const auto& c : snap->consumers) {
      // A bound consumer has a reader now, and one that is not a gate belongs to someone else. An
      // unbound gate consumer does not hold its stream.
      if (c.pushBound || !c.description.starts_with(kGatePrefix)) held.insert(c.stream);
    }
    for (const auto& record : snap->records) {
      if (!snap->alive(record.run)) continue;
      for (const auto& gate : record.run.gates) held.insert(gate.stream);
    }
    for (const auto& stream : snap->streams) {
      if (stream.kelvoSubject.empty() || held.contains(stream.name)) continue;
      // An empty stream has no last message to go by, so its creation counts.
      const std::int64_t used = stream.msgs > 0 ? stream.lastTime : stream.created;
      if (used >= before) continue;
      out.push_back(
          leftover(Leftover::Kind::Stream, stream.name, "", "", stream.kelvoSubject, used));
    }
    for (const auto& record : snap->records) {
      // Age plays no part here: a record goes as soon as its run is not waiting.
      if (snap->alive(record.run)) continue;
      out.push_back(leftover(Leftover::Kind::Record, std::string(kBucketStream), "", record.run.run,
                             record.run.subject, record.run.since));
    }
    // Consumers before streams, so that removing the one never looks for the other gone.
    auto rank = [](Leftover::Kind kind) {
      return kind == Leftover::Kind::Consumer ? 0 : kind == Leftover::Kind::Stream ? 1 : 2;
    };
    // The names settle the order within a rank, so the same leftovers are listed alike each time.
    std::ranges::sort(out, [&](const Leftover& a, const Leftover& b) {
      return std::tuple(rank(a.kind), a.stream, a.consumer, a.run) <
             std::tuple(rank(b.kind), b.stream, b.consumer, b.run);
    });
    return out;
  }

  // Deletes what one leftover names, by stream and consumer, by stream, or by key in the bucket.
  // The kind decides which of its fields are read.
  std::expected<void, Failure> remove(const Leftover& leftover) {
    natsStatus s = NATS_OK;
    switch (leftover.kind) {
      case Leftover::Kind::Consumer:
        s = call([&](jsOptions& o, jsErrCode& code) {
          return js_DeleteConsumer(js.get(), leftover.stream.c_str(), leftover.consumer.c_str(), &o,
                                   &code);
        });
        break;
      case Leftover::Kind::Stream:
        s = call([&](jsOptions& o, jsErrCode& code) {
          return js_DeleteStream(js.get(), leftover.stream.c_str(), &o, &code);
        });
        break;
      case Leftover::Kind::Record: {
        kvStore* rawKv = nullptr;
        s = js_KeyValue(&rawKv, js.get(), kBucket);
        KvStore kv(rawKv);
        if (s == NATS_OK) s = kvStore_Delete(kv.get(), leftover.run.c_str());
        break;
      }
    }
    if (s == NATS_NOT_FOUND) return {};  // gone already
    if (s != NATS_OK) return std::unexpected(failure(s));
    return {};
  }
};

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

// Defined here because the header only declares Link, and the unique_ptr needs the whole type to
// destroy it.
Source::~Source() = default;

namespace {

// Callers pass the start of the sentence: "prune" gives "prune needs JetStream" and the rest.
Failure needsJetStream(std::string_view what) {
  return Failure::Plain(std::string(what) +
                        " needs JetStream (KELVO_TRANSPORT=jetstream): NATS Streaming keeps no "
                        "record of it");
}

}  // namespace

std::expected<std::unique_ptr<Source>, Failure> Source::Connect(const ConnSettings& settings) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Source> source(new Source());
  source->link_ = std::make_unique<Link>();
  Link& link = *source->link_;
  link.transport = settings.choice.transport;
  if (settings.choice.transport == Transport::Streaming) {
    ConnSettings watching = settings;
    // Cleared in a copy, so the caller's settings stay as they were.
    watching.subject.clear();
    auto conn = NewConn(watching);
    if (!conn) return std::unexpected(conn.error());
    link.conn = std::move(*conn);
    return source;
  }
  auto connected = ConnectJetStream(settings, kApiWaitMs);
  if (!connected) return std::unexpected(connected.error());
  link.nc = std::move(connected->nc);
  link.js = std::move(connected->js);
  // Made once nc has its final place in the link, since it is given that connection.
  link.refusals = std::make_unique<RefusalWatch>(link.nc.get(), settings.choice.inboxPrefix, "");
  return source;
}

std::expected<Chain, Failure> Source::Read(const std::vector<std::string>& subjects) {
  if (link_->transport == Transport::JetStream) {
    link_->begin();
    return link_->read(subjects);
  }
  // Over NATS Streaming just the last event of a named subject can be asked for, so an empty list
  // or a wildcard is refused before any request.
  if (subjects.empty()) return std::unexpected(needsJetStream("the whole chain"));
  for (const auto& s : subjects) {
    if (IsWildcard(s)) {
      return std::unexpected(needsJetStream("the wildcard subject " + Quote(s)));
    }
  }
  Chain chain;
  chain.readAt = nowNs();
  auto last = link_->conn->Last(subjects);
  if (!last) return std::unexpected(last.error());
  // Sorts the jobs by subject and merges a subject that was named twice.
  std::map<std::string, Job> jobs;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    Job job;
    job.subject = subjects[i];
    if (const auto& m = (*last)[i]) {
      const Kind kind = kindOf(*m);
      job.state = stateOf(kind);
      job.last = *m;
      if (kind == Kind::Started) job.lastStarted = *m;
      // Other is left out here, so such a message is kept as last without passing for an end.
      if (kind == Kind::Success || kind == Kind::Failure || kind == Kind::Skipped) job.lastEnd = *m;
      if (kind == Kind::Success) job.lastSuccess = *m;
    }
    jobs.emplace(job.subject, std::move(job));
  }
  for (auto& [subject, job] : jobs) chain.jobs.push_back(std::move(job));
  return chain;
}

std::expected<std::vector<Message>, Failure> Source::History(const std::string& subject,
                                                             std::size_t n) {
  std::vector<Message> out;
  if (n == 0) return out;
  if (link_->transport == Transport::Streaming) {
    auto last = link_->conn->Last({subject});
    if (!last) return std::unexpected(last.error());
    // Streaming gives the last event alone, so the answer holds at most one message whatever n is.
    if ((*last)[0]) out.push_back(*(*last)[0]);
    return out;
  }
  link_->begin();
  auto listed = link_->streams();
  if (!listed) return std::unexpected(listed.error());
  // Filled with the streams alone, which is what capturing() looks at; consumers and records are
  // not needed here.
  Snapshot snap;
  snap.streams = std::move(*listed);
  const StreamView* stream = snap.capturing(subject);
  if (stream == nullptr) return out;
  auto last = link_->last(stream->name, subject);
  if (!last) return std::unexpected(last.error());
  if (!*last) return out;
  out.push_back(**last);
  std::uint64_t seq = (*last)->Sequence;
  // A stream of kelvo's holds the subject alone; an operator's may hold others between.
  const std::size_t bound = n * 4 + kLookBack;
  // The bound limits the reads on a shared stream: for n = 10 at most 56 messages are looked at
  // before the last one. Fewer than n events can come back even though older ones exist.
  for (std::size_t looked = 0;
       out.size() < n && looked < bound && seq > stream->firstSeq && seq > 1; ++looked) {
    auto earlier = link_->at(stream->name, --seq);
    if (!earlier) return std::unexpected(earlier.error());
    if (*earlier && (*earlier)->Subject == subject) out.push_back(**earlier);
  }
  // Collected from the newest backwards, while callers are promised the oldest first.
  std::ranges::reverse(out);
  return out;
}

std::expected<std::vector<Cover>, Failure> Source::Covers(const std::string& filter) {
  if (link_->transport == Transport::Streaming) {
    return std::unexpected(needsJetStream("the wildcard subject " + Quote(filter)));
  }
  link_->begin();
  return link_->covers(filter);
}

std::expected<std::unique_ptr<Subscription>, Failure> Source::Watch(
    const Cover& cover, std::function<void(const Message&)> handler, From from) {
  if (link_->transport == Transport::Streaming) {
    return std::unexpected(needsJetStream("a watch of stream " + cover.stream));
  }
  link_->begin();
  return link_->watch(cover, std::move(handler), from);
}

std::expected<std::vector<Leftover>, Failure> Source::Leftovers(std::chrono::seconds idle) {
  if (link_->transport == Transport::Streaming) {
    return std::unexpected(needsJetStream("prune"));
  }
  link_->begin();
  return link_->leftovers(idle);
}

// Each removal begins a budget of its own, so a long list does not use up the time of its later
// entries.
std::expected<void, Failure> Source::Remove(const Leftover& leftover) {
  if (link_->transport == Transport::Streaming) {
    return std::unexpected(needsJetStream("prune"));
  }
  link_->begin();
  return link_->remove(leftover);
}

}  // namespace kelvo::chain
