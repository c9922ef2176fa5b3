// How quickly kelvo-dev-server answers each request, against the least any server over the same
// nats-server could do: a plain NATS request answered at once by a trivial libnats responder (the
// floor). One run starts nats-server, the dev server and the responder on free loopback ports,
// then, round after round, takes each request kind beside a floor sample of the same moment to be
// divided by.
//
// Each request kind is also sent to a stub served by the responder (fixed answers, nothing
// done): the same request to a server that does nothing, which tells the request's own shape
// from the server's work. Two clients make the requests:
// - libnats's streaming client, whose connect and close also make and end a NATS connection;
// - each request's protocol message as a plain NATS request, the floor's own client path.
//
//   kelvo_devserver_bench [--rounds N]
#define NATS_HAS_STREAMING  // libnats's streaming client API
#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bench/floor_responder.h"
#include "cmd/kelvo-dev-server/wire.h"
#include "tests/support/servers.h"

namespace {

using namespace kelvo;
namespace wire = devserver::wire;

constexpr const char* kStubCluster = "bench-stub";
constexpr const char* kChannel = "bench.ch";
constexpr int kWarmupRounds = 30;

using Clock = std::chrono::steady_clock;

// What failed, for the one line the benchmark ends with.
using Outcome = std::expected<void, std::string>;

Outcome check(natsStatus s, const std::string& what) {
  if (s == NATS_OK) return {};
  const char* last = nats_GetLastError(nullptr);
  return std::unexpected(what + ": " + natsStatus_GetText(s) +
                         (last ? std::string(" ") + last : ""));
}

// Microseconds that `op` took; the failure when it failed.
std::expected<double, std::string> timed(const std::function<Outcome()>& op) {
  auto start = Clock::now();
  auto ok = op();
  auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (!ok) return std::unexpected(ok.error());
  return took;
}

// ---- the floor -----------------------------------------------------------------------------

class PlainClient {
 public:
  static std::expected<PlainClient, std::string> Connect(const std::string& url) {
    natsConnection* nc = nullptr;
    if (auto ok = check(natsConnection_ConnectTo(&nc, url.c_str()), "connect " + url); !ok)
      return std::unexpected(ok.error());
    return PlainClient(nc);
  }
  PlainClient(PlainClient&& o) noexcept : nc_(std::exchange(o.nc_, nullptr)) {}
  ~PlainClient() {
    if (nc_) natsConnection_Destroy(nc_);
  }
  // A request and its reply's bytes.
  std::expected<std::string, std::string> Request(const std::string& subject,
                                                  const std::string& payload) {
    natsMsg* reply = nullptr;
    if (auto ok = check(natsConnection_Request(&reply, nc_, subject.c_str(), payload.data(),
                                               static_cast<int>(payload.size()), 5000),
                        "request on " + subject);
        !ok)
      return std::unexpected(ok.error());
    std::string out(natsMsg_GetData(reply), natsMsg_GetDataLength(reply));
    natsMsg_Destroy(reply);
    return out;
  }

 private:
  explicit PlainClient(natsConnection* nc) : nc_(nc) {}
  natsConnection* nc_;
};

// As large as the streaming requests are.
const std::string kFloorPayload(64, 'x');

std::expected<double, std::string> floorSample(PlainClient& client,
                                               const char* subject = kelvo::bench::kFloorSubject) {
  return timed([&]() -> Outcome {
    if (auto r = client.Request(subject, kFloorPayload); !r) return std::unexpected(r.error());
    return {};
  });
}

// ---- the streaming client ------------------------------------------------------------------

// One client's cycle: connect, publish, subscribe, close the subscription, close.
class StanSession {
 public:
  StanSession(std::string url, std::string cluster, std::string clientID)
      : url_(std::move(url)), cluster_(std::move(cluster)), clientID_(std::move(clientID)) {}
  ~StanSession() {
    if (sub_) stanSubscription_Destroy(sub_);
    if (sc_) stanConnection_Destroy(sc_);
  }
  Outcome Connect() {
    stanConnOptions* opts = nullptr;
    auto ok = check(stanConnOptions_Create(&opts), "options");
    if (ok) ok = check(stanConnOptions_SetURL(opts, url_.c_str()), "options");
    if (ok)
      ok = check(stanConnection_Connect(&sc_, cluster_.c_str(), clientID_.c_str(), opts),
                 "connect to " + cluster_);
    stanConnOptions_Destroy(opts);
    return ok;
  }
  Outcome Publish() {
    static const std::string data = R"({"Success":true})";
    return check(stanConnection_Publish(sc_, kChannel, data.data(), static_cast<int>(data.size())),
                 "publish to " + cluster_);
  }
  Outcome Subscribe() {
    return check(stanConnection_Subscribe(&sub_, sc_, kChannel, onMsg, nullptr, nullptr),
                 "subscribe to " + cluster_);
  }
  Outcome CloseSubscription() {
    return check(stanSubscription_Close(sub_), "subscription close on " + cluster_);
  }
  Outcome Close() { return check(stanConnection_Close(sc_), "close on " + cluster_); }

 private:
  static void onMsg(stanConnection*, stanSubscription*, const char*, stanMsg* m, void*) {
    stanMsg_Destroy(m);
  }
  std::string url_, cluster_, clientID_;
  stanConnection* sc_ = nullptr;
  stanSubscription* sub_ = nullptr;
};

// ---- the dev server's protocol over plain NATS ---------------------------------------------

// One client's cycle as protocol messages, each sent as a plain request.
class RawSession {
 public:
  RawSession(PlainClient& client, std::string cluster, std::string clientID)
      : client_(client), cluster_(std::move(cluster)), clientID_(std::move(clientID)) {}

  Outcome Connect() {
    const std::string inbox = "_INBOX.bench.hb." + clientID_, connID = "conn-" + clientID_;
    Kelvo__Stan__ConnectRequest req = KELVO__STAN__CONNECT_REQUEST__INIT;
    req.clientid = wire::Text(clientID_);
    req.heartbeatinbox = wire::Text(inbox);
    req.protocol = 1;
    req.connid = wire::BinaryOf(connID);
    req.pinginterval = 5;
    req.pingmaxout = 88;
    auto r = call<Kelvo__Stan__ConnectResponse>("discover", wire::Pack(req),
                                                kelvo__stan__connect_response__descriptor);
    if (!r) return std::unexpected(r.error());
    connID_ = connID;
    return {};
  }
  Outcome Publish() {
    const std::string guid = clientID_ + "-" + std::to_string(++published_);
    const std::string data = R"({"Success":true})";
    Kelvo__Stan__PubMsg req = KELVO__STAN__PUB_MSG__INIT;
    req.clientid = wire::Text(clientID_);
    req.guid = wire::Text(guid);
    req.subject = wire::Text(kChannel);
    req.data = wire::BinaryOf(data);
    req.connid = wire::BinaryOf(connID_);
    auto r = call<Kelvo__Stan__PubAck>("pub", wire::Pack(req), kelvo__stan__pub_ack__descriptor,
                                       std::string(".") + kChannel);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  Outcome Subscribe() {
    const std::string inbox = "_INBOX.bench.sub." + clientID_;
    Kelvo__Stan__SubscriptionRequest req = KELVO__STAN__SUBSCRIPTION_REQUEST__INIT;
    req.clientid = wire::Text(clientID_);
    req.subject = wire::Text(kChannel);
    req.inbox = wire::Text(inbox);
    req.maxinflight = 1024;
    req.ackwaitinsecs = 30;
    auto r = call<Kelvo__Stan__SubscriptionResponse>(
        "sub", wire::Pack(req), kelvo__stan__subscription_response__descriptor);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  Outcome CloseSubscription() {
    Kelvo__Stan__UnsubscribeRequest req = KELVO__STAN__UNSUBSCRIBE_REQUEST__INIT;
    req.clientid = wire::Text(clientID_);
    req.subject = wire::Text(kChannel);
    req.inbox = wire::Text(ackInbox_);
    auto r = call<Kelvo__Stan__SubscriptionResponse>(
        "subclose", wire::Pack(req), kelvo__stan__subscription_response__descriptor);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  Outcome Close() {
    Kelvo__Stan__CloseRequest req = KELVO__STAN__CLOSE_REQUEST__INIT;
    req.clientid = wire::Text(clientID_);
    auto r = call<Kelvo__Stan__CloseResponse>("close", wire::Pack(req),
                                              kelvo__stan__close_response__descriptor);
    if (!r) return std::unexpected(r.error());
    return {};
  }

 private:
  // The request on _STAN.<kind>.<cluster><suffix>; a refusal in the answer is a failure. The
  // subscription response's ack inbox is kept for the close that follows.
  template <class M>
  Outcome call(const std::string& kind, const std::string& payload,
               const ProtobufCMessageDescriptor& descriptor, const std::string& suffix = "") {
    auto bytes = client_.Request("_STAN." + kind + "." + cluster_ + suffix, payload);
    if (!bytes) return std::unexpected(bytes.error());
    auto r = wire::Unpack<M>(descriptor, bytes->data(), static_cast<int>(bytes->size()));
    if (!r) return std::unexpected(kind + ": undecodable answer");
    if (r->error && *r->error) return std::unexpected(kind + ": " + r->error);
    if constexpr (std::is_same_v<M, Kelvo__Stan__SubscriptionResponse>) {
      if (kind == "sub") ackInbox_ = r->ackinbox;
    }
    return {};
  }
  PlainClient& client_;
  std::string cluster_, clientID_, connID_, ackInbox_;
  int published_ = 0;
};

// ---- samples and the table -----------------------------------------------------------------

struct Samples {
  std::vector<double> floor, stub, dev;  // µs; the i-th of each taken together
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto rank = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(rank, v.size() - 1)];
}

double medianRatio(const std::vector<double>& num, const std::vector<double>& den) {
  std::vector<double> r;
  for (size_t i = 0; i < num.size() && i < den.size(); ++i) r.push_back(num[i] / den[i]);
  return percentile(r, 50);
}

// The kinds in the order a client makes them.
const std::vector<std::string> kKinds = {"connect", "publish+ack", "subscribe",
                                         "subscription close", "close"};

// One request kind on the stub and on the dev server beside a floor sample, the order of the
// three reversed from round to round so that none always meets the warmer machine.
Outcome sampleKind(int round, PlainClient& floor, const std::function<Outcome()>& stub,
                   const std::function<Outcome()>& dev, Samples* out) {
  std::expected<double, std::string> f, s, d;
  auto runFloor = [&] { f = floorSample(floor); };
  auto runStub = [&] { s = timed(stub); };
  auto runDev = [&] { d = timed(dev); };
  if (round % 2) {
    runFloor();
    runStub();
    runDev();
  } else {
    runDev();
    runStub();
    runFloor();
  }
  for (const auto* r : {&f, &s, &d})
    if (!*r) return std::unexpected(r->error());
  if (out) {
    out->floor.push_back(*f);
    out->stub.push_back(*s);
    out->dev.push_back(*d);
  }
  return {};
}

// One round of a client's cycle, on the stub and the dev server in step.
template <class Session>
Outcome cycle(int round, PlainClient& floor, Session& stub, Session& dev,
              std::map<std::string, Samples>* out) {
  using Op = Outcome (Session::*)();
  const std::vector<std::pair<std::string, Op>> ops = {
      {"connect", &Session::Connect},
      {"publish+ack", &Session::Publish},
      {"publish+ack", &Session::Publish},
      {"subscribe", &Session::Subscribe},
      {"subscription close", &Session::CloseSubscription},
      {"close", &Session::Close}};
  for (const auto& [kind, op] : ops) {
    auto ok = sampleKind(
        round, floor, [&, op = op] { return (stub.*op)(); }, [&, op = op] { return (dev.*op)(); },
        out ? &(*out)[kind] : nullptr);
    if (!ok) return ok;
  }
  return {};
}

// The floor answered at once, beside the same reply left to libnats's flusher.
struct FloorSamples {
  std::vector<double> atOnce, buffered;
};

Outcome floorRound(PlainClient& floor, FloorSamples* out) {
  auto f = floorSample(floor);
  auto b = floorSample(floor, kelvo::bench::kBufferedFloorSubject);
  if (!f) return std::unexpected(f.error());
  if (!b) return std::unexpected(b.error());
  if (out) {
    out->atOnce.push_back(*f);
    out->buffered.push_back(*b);
  }
  return {};
}

void printTable(const char* title, const std::map<std::string, Samples>& samples) {
  std::printf("\n%s\n", title);
  std::printf("%-20s %8s %8s | %8s %8s %8s | %9s %9s\n", "request", "floor", "stub", "dev med",
              "dev p90", "dev p99", "dev/floor", "dev/stub");
  for (const auto& kind : kKinds) {
    const Samples& s = samples.at(kind);
    std::printf("%-20s %8.0f %8.0f | %8.0f %8.0f %8.0f | %9.2f %9.2f\n", kind.c_str(),
                percentile(s.floor, 50), percentile(s.stub, 50), percentile(s.dev, 50),
                percentile(s.dev, 90), percentile(s.dev, 99), medianRatio(s.dev, s.floor),
                medianRatio(s.dev, s.stub));
  }
}

void printTables(int rounds, const FloorSamples& floors, const std::map<std::string, Samples>& api,
                 const std::map<std::string, Samples>& raw) {
  std::printf(
      "kelvo-dev-server per-request latency: %d rounds, µs (median, 90th, 99th percentile); "
      "ratios are medians of pairwise ratios\n\n",
      rounds);
  std::printf("%-34s %8s %8s %8s\n", "floor (plain request/reply)", "median", "p90", "p99");
  auto row3 = [](const char* name, const std::vector<double>& v) {
    std::printf("%-34s %8.0f %8.0f %8.0f\n", name, percentile(v, 50), percentile(v, 90),
                percentile(v, 99));
  };
  row3("trivial responder, sent at once", floors.atOnce);
  row3("trivial responder, libnats buffer", floors.buffered);
  printTable("streaming client (libnats), dev server beside a stub that answers at once", api);
  printTable("the same requests as plain NATS requests (the floor's own client path)", raw);
}

std::string selfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int fail(const std::string& why) {
  std::fprintf(stderr, "kelvo_devserver_bench: %s\n", why.c_str());
  return 1;
}

int measure(int rounds) {
  auto server = test::StreamingServer::Start();
  if (!server) return fail(server.error());
  const std::string url = (*server)->URL(), cluster = (*server)->ClusterID();
  test::ProcessOptions serveFloor;
  serveFloor.args = {selfPath(), "--serve-floor", url, kStubCluster};
  auto responder = test::Process::Spawn(std::move(serveFloor));
  if (!responder) return fail(responder.error());
  if (!(*responder)->WaitForStderr("ready\n"))
    return fail("the floor responder did not start: " + (*responder)->Stderr());
  auto floor = PlainClient::Connect(url);
  if (!floor) return fail(floor.error());

  FloorSamples floors;
  std::map<std::string, Samples> api, raw;
  for (int r = 0; r < kWarmupRounds + rounds; ++r) {
    const bool keep = r >= kWarmupRounds;
    const std::string id = std::to_string(r);
    StanSession stanStub(url, kStubCluster, "bench-" + id), stanDev(url, cluster, "bench-" + id);
    RawSession rawStub(*floor, kStubCluster, "raw-" + id), rawDev(*floor, cluster, "raw-" + id);
    Outcome ok = floorRound(*floor, keep ? &floors : nullptr);
    if (ok) ok = cycle(r, *floor, stanStub, stanDev, keep ? &api : nullptr);
    if (ok) ok = cycle(r, *floor, rawStub, rawDev, keep ? &raw : nullptr);
    if (!ok) return fail(ok.error() + "\n" + (*server)->DevServerLog());
  }
  printTables(rounds, floors, api, raw);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--serve-floor")
    return kelvo::bench::ServeFloor(args[1], args[2]);
  int rounds = 300;
  const bool roundsGiven = args.size() == 2 && args[0] == "--rounds";
  if (roundsGiven) rounds = std::atoi(args[1].c_str());
  if (rounds < 1 || !(args.empty() || roundsGiven)) {
    std::fprintf(stderr, "usage: kelvo_devserver_bench [--rounds N]\n");
    return 2;
  }
  return measure(rounds);
}
