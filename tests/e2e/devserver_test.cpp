// kelvo-dev-server against libnats's streaming client (and, where a client cannot produce the
// exchange, raw protocol requests): one behaviour of the protocol per group of cases.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "cmd/kelvo-dev-server/streaming.pb-c.h"
#include "cmd/kelvo-dev-server/wire.h"
#include "tests/support/assertions.h"
#include "tests/support/server_fixture.h"
#include "tests/support/servers.h"
#include "tests/support/streaming_client.h"

namespace kelvo::test {
namespace {

namespace wire = devserver::wire;

// Checks the dev server's side of the streaming protocol from outside, by sending requests and
// comparing answers, deliveries, log lines and exit codes. Most cases go through StreamingClient,
// with dial for expected refusals and connect and subscribe for setup that has to succeed; Raw
// packs requests by hand where a test needs odd field values or control over who answers a
// heartbeat inbox. The DevServer fixture starts a server for each of its tests and prints the log
// when one fails. The last group runs the program itself and inspects its children, process groups
// and sockets through /proc.
std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The test's client of the dev server: pings every 5 s, three missed ones lose it; it reconnects
// to the NATS server at once.
ClientSettings pings(int interval = 5, int maxOut = 3) {
  return {.pingInterval = interval, .pingMaxOut = maxOut, .reconnectQuickly = true};
}

// Hands a refusal back as the error text, so tests that expect one call this directly; connect
// below turns the same refusal into a test failure. An empty `cluster` stands for the server's own
// id.
std::expected<std::unique_ptr<StreamingClient>, std::string> dial(const StreamingServer& server,
                                                                  const std::string& clientID,
                                                                  ClientSettings settings = pings(),
                                                                  std::string cluster = "") {
  return StreamingClient::Connect(server.URL(), cluster.empty() ? server.ClusterID() : cluster,
                                  clientID, settings);
}

// A connected client, or nullptr after a failed expectation that shows the dev server's log.
std::unique_ptr<StreamingClient> connect(const StreamingServer& server, const std::string& clientID,
                                         ClientSettings settings = pings()) {
  auto c = dial(server, clientID, settings);
  EXPECT_OK(c) << server.DevServerLog();
  return c ? std::move(*c) : nullptr;
}

// A subscription of the client, or nullptr after a failed expectation.
Subscription* subscribe(StreamingClient& client, const std::string& channel, SubSettings o = {}) {
  auto s = client.Subscribe(channel, std::move(o));
  EXPECT_OK(s);
  return s ? *s : nullptr;
}

// Plain NATS with the protocol's messages by hand, for exchanges no client API offers.
class Raw {
 public:
  explicit Raw(const StreamingServer& server) : cluster_(server.ClusterID()) {
    // EXPECT rather than ASSERT, because ASSERT returns from the function and gtest does not allow
    // that in a constructor. After a failure the test goes on and its requests fail in turn.
    EXPECT_EQ(natsConnection_ConnectTo(&nc_, server.URL().c_str()), NATS_OK);
  }
  ~Raw() {
    // Subscriptions go before the connection they were made on.
    for (auto* s : subs_) natsSubscription_Destroy(s);
    natsConnection_Destroy(nc_);
  }
  // Request on `subject`; nullopt when nothing answered.
  std::optional<std::string> Request(const std::string& subject, const std::string& payload,
                                     int64_t timeoutMs = 2000) {
    natsMsg* reply = nullptr;
    natsStatus s = natsConnection_Request(&reply, nc_, subject.c_str(), payload.data(),
                                          static_cast<int>(payload.size()), timeoutMs);
    // Any status but NATS_OK counts as no answer, timeouts included. An answer with an empty
    // payload is different: it gives an empty string, and Ping depends on telling the two apart.
    if (s != NATS_OK) return std::nullopt;
    // The bytes are copied out with their length, since packed messages may contain zero bytes,
    // and the reply can then be destroyed.
    std::string out(natsMsg_GetData(reply), natsMsg_GetDataLength(reply));
    natsMsg_Destroy(reply);
    return out;
  }
  // Puts the kind before the cluster id: "sub" with cluster "c1" gives "_STAN.sub.c1". The connect
  // test expects the server to announce subjects of the same form.
  std::string Subject(const std::string& kind) const { return "_STAN." + kind + "." + cluster_; }

  // A registered client whose heartbeat inbox is `inbox`; the response's error text.
  Kelvo__Stan__ConnectResponse* Connect(const std::string& clientID, const std::string& inbox,
                                        const std::string& connID, int pingInterval = 0,
                                        int pingMaxOut = 0) {
    Kelvo__Stan__ConnectRequest req = KELVO__STAN__CONNECT_REQUEST__INIT;
    req.clientid = wire::Text(clientID);
    req.heartbeatinbox = wire::Text(inbox);
    req.protocol = 1;
    req.connid = wire::BinaryOf(connID);
    req.pinginterval = pingInterval;
    req.pingmaxout = pingMaxOut;
    auto r = Request(Subject("discover"), wire::Pack(req));
    // Null means that nothing answered, or that the answer could not be decoded. A refusal is not
    // null: it arrives as a response whose error field is filled in, so callers check both.
    if (!r) return nullptr;
    // The member owns the response, so the returned pointer holds only until the next Connect on
    // the same Raw, or until the Raw goes away.
    last_ = wire::Unpack<Kelvo__Stan__ConnectResponse>(kelvo__stan__connect_response__descriptor,
                                                       r->data(), static_cast<int>(r->size()));
    return last_.get();
  }
  // The error of a ping for `connID`; "" for the empty answer to a known connection.
  std::optional<std::string> Ping(const std::string& connID) {
    Kelvo__Stan__Ping p = KELVO__STAN__PING__INIT;
    p.connid = wire::BinaryOf(connID);
    // Pings have a subject of their own below the discover subject, the one the connect response
    // announces as pingrequests. They carry the connection id and no client id.
    auto r = Request(Subject("discover") + ".pings", wire::Pack(p));
    if (!r) return std::nullopt;
    // A protobuf message with no field set packs to zero bytes, so an empty payload is a whole
    // answer without an error and needs no decoding.
    if (r->empty()) return "";
    auto resp = wire::Unpack<Kelvo__Stan__PingResponse>(kelvo__stan__ping_response__descriptor,
                                                        r->data(), static_cast<int>(r->size()));
    return resp ? std::string(resp->error) : "undecodable";
  }
  // Subscribe to `subject` and answer nothing (or answer each message when `answer`).
  void Listen(const std::string& subject, bool answer) {
    natsSubscription* s = nullptr;
    // The two lambdas have different types, so the cast of the first to the plain function pointer
    // gives the conditional a type that both convert to. Neither captures anything, which that
    // conversion requires.
    ASSERT_EQ(natsConnection_Subscribe(
                  &s, nc_, subject.c_str(),
                  answer ? static_cast<natsMsgHandler>(
                               [](natsConnection* nc, natsSubscription*, natsMsg* m, void*) {
                                 // A message without a reply subject gives null here and gets no
                                 // answer. The callback owns the message in either case and has to
                                 // destroy it.
                                 if (natsMsg_GetReply(m))
                                   natsConnection_Publish(nc, natsMsg_GetReply(m), nullptr, 0);
                                 natsMsg_Destroy(m);
                               })
                         : [](natsConnection*, natsSubscription*, natsMsg* m,
                              void*) { natsMsg_Destroy(m); },
                  nullptr),
              NATS_OK);
    // The flush waits until the NATS server has processed the subscription. Without it a heartbeat
    // sent right afterwards could find no subscriber, and a silent listener would look like an
    // absent one.
    ASSERT_EQ(natsConnection_Flush(nc_), NATS_OK);
    subs_.push_back(s);
  }
  natsConnection* nc() { return nc_; }

 private:
  std::string cluster_;
  natsConnection* nc_ = nullptr;
  std::vector<natsSubscription*> subs_;
  wire::Unpacked<Kelvo__Stan__ConnectResponse> last_;
};

class DevServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server = StartStreamingServer();
    // If this fails, the test body is not run, so the tests use server without checking it.
    ASSERT_TRUE(server);
  }
  void TearDown() override {
    if (HasFailure() && server) std::cerr << "dev server log:\n" << server->DevServerLog();
  }
  std::unique_ptr<StreamingServer> server;
};

// ---- connect -------------------------------------------------------------------------------

TEST_F(DevServer, ConnectResponseNamesTheClusterSubjectsAndEchoesPings) {
  Raw raw(*server);
  // The interval and the limit are different numbers, so an answer that swapped the two fields
  // would fail below.
  auto* r = raw.Connect("raw-client", "hb.inbox.raw", "conn-1", 7, 4);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->error, "");
  std::string c = server->ClusterID();
  EXPECT_EQ(std::string(r->pubprefix), "_STAN.pub." + c);
  EXPECT_EQ(std::string(r->subrequests), "_STAN.sub." + c);
  EXPECT_EQ(std::string(r->unsubrequests), "_STAN.unsub." + c);
  EXPECT_EQ(std::string(r->subcloserequests), "_STAN.subclose." + c);
  EXPECT_EQ(std::string(r->closerequests), "_STAN.close." + c);
  EXPECT_EQ(std::string(r->pingrequests), "_STAN.discover." + c + ".pings");
  EXPECT_EQ(r->protocol, 1);
  EXPECT_EQ(r->pinginterval, 7);
  EXPECT_EQ(r->pingmaxout, 4);
  EXPECT_STREQ(r->publickey, "");
}

TEST_F(DevServer, ClientIDsOtherThanLettersDigitsDashUnderscoreAreRefused) {
  const std::string refusal =
      "stan: invalid clientID: only alphanumeric and `-` or `_` characters allowed";
  struct Case {
    std::string id;
    bool valid;
  };
  // The bytes \xc3\xa9 are one accented letter in UTF-8: letters outside ASCII are refused like
  // punctuation. The empty id is refused with the same text.
  const Case cases[] = {{"Ab-9_z", true}, {"", false},   {"a.b", false},
                        {"a b", false},   {"a*", false}, {"caf\xc3\xa9", false},
                        {"a/b", false}};
  Raw raw(*server);
  for (const auto& c : cases) {
    // `c` is a reference into the array, so &c - cases is its index: the inboxes are hb.inbox.0,
    // hb.inbox.1 and so on, one for each case.
    auto* r = raw.Connect(c.id, "hb.inbox." + std::to_string(&c - cases), "conn-" + c.id);
    ASSERT_NE(r, nullptr) << c.id;
    EXPECT_EQ(std::string(r->error), c.valid ? "" : refusal) << "client id \"" << c.id << "\"";
  }
}

TEST_F(DevServer, DuplicateClientIDIsRefusedWhileTheFirstAnswersItsHeartbeatInbox) {
  auto first = connect(*server, "twin");
  ASSERT_TRUE(first);
  // dial, because the refusal is the expected result. The holder is a live library client that
  // answers its heartbeat inbox, unlike the holders in the next test.
  auto second = dial(*server, "twin");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "stan: clientID already registered");
  // The first connection is untouched.
  EXPECT_TRUE(first->Publish("ch", "still here").has_value());
  EXPECT_TRUE(server->DevServerLog().find("stan: clientID already registered") !=
              std::string::npos);
}

TEST_F(DevServer, DuplicateClientIDReplacesAHolderThatCannotAnswer) {
  struct Case {
    const char* name;
    bool listener;  // someone subscribed to the old heartbeat inbox (never answering)
  };
  for (Case c : {Case{"no subscriber", false}, Case{"silent subscriber", true}}) {
    SCOPED_TRACE(c.name);
    Raw raw(*server);
    // Both cases run against one server, so each takes its own client id: "held-gone" and
    // "held-silent".
    std::string id = std::string("held-") + (c.listener ? "silent" : "gone");
    std::string inbox = "hb.inbox." + id;
    // Has to be in place before the second client connects under this id, since that is when the
    // holder's inbox matters.
    if (c.listener) raw.Listen(inbox, false);
    auto* r = raw.Connect(id, inbox, "old-conn-" + id);
    ASSERT_NE(r, nullptr);
    ASSERT_STREQ(r->error, "");
    auto fresh = connect(*server, id);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->Publish("ch", "x").has_value());
    // The replaced connection is no longer known.
    EXPECT_EQ(raw.Ping("old-conn-" + id), "client has been replaced or is no longer registered");
  }
}

TEST_F(DevServer, UnknownClusterIDGetsNoAnswer) {
  Raw raw(*server);
  Kelvo__Stan__ConnectRequest req = KELVO__STAN__CONNECT_REQUEST__INIT;
  req.clientid = wire::Text("someone");
  req.heartbeatinbox = wire::Text("hb.someone");
  // Silence is the expected outcome, so the whole timeout is spent on every run; 300 ms instead of
  // the default 2 s keeps that short.
  EXPECT_EQ(raw.Request("_STAN.discover.other-cluster", wire::Pack(req), 300), std::nullopt);
  auto c = dial(*server, "someone", {}, "other-cluster");
  EXPECT_FALSE(c.has_value());
}

// ---- publish -------------------------------------------------------------------------------

TEST_F(DevServer, SequencesStartAtOnePerChannelWithNanosecondTimestamps) {
  auto c = connect(*server, "seq");
  ASSERT_TRUE(c);
  // Both subscriptions exist before anything is published. With the default start position they
  // receive new messages only, and a later subscription would miss the first ones.
  Subscription* a = subscribe(*c, "chan.a");
  ASSERT_TRUE(a);
  Subscription* b = subscribe(*c, "chan.b");
  ASSERT_TRUE(b);
  // The two clock readings enclose the publishing and the delivery, so each timestamp has to fall
  // between them. That also checks the unit: a value in milliseconds would be about a million
  // times too small.
  std::int64_t before = nowNanos();
  for (const auto* d : {"a1", "a2", "a3"}) ASSERT_TRUE(c->Publish("chan.a", d));
  for (const auto* d : {"b1", "b2"}) ASSERT_TRUE(c->Publish("chan.b", d));
  ASSERT_TRUE(a->WaitFor(3));
  ASSERT_TRUE(b->WaitFor(2));
  std::int64_t after = nowNanos();
  // An ASSERT inside a lambda leaves only the lambda, so a wrong count on one channel does not
  // keep the other from being checked.
  auto check = [&](Subscription* s, std::vector<std::string> want) {
    auto got = s->Got();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // Counted from 1 on each channel: "b1" has sequence 1 although chan.a already holds three
      // messages.
      EXPECT_EQ(got[i].seq, i + 1);
      EXPECT_EQ(got[i].data, want[i]);
      EXPECT_FALSE(got[i].redelivered);
      EXPECT_GE(got[i].timestamp, before);
      EXPECT_LE(got[i].timestamp, after);
      if (i > 0) {
        // Equal timestamps are allowed, as two messages may be stored within one tick of the
        // clock.
        EXPECT_GE(got[i].timestamp, got[i - 1].timestamp);
      }
    }
  };
  check(a, {"a1", "a2", "a3"});
  check(b, {"b1", "b2"});
}

TEST_F(DevServer, WildcardChannelsAreRefused) {
  auto c = connect(*server, "wild");
  ASSERT_TRUE(c);
  for (const std::string ch : {"foo.*", "foo.>", "*", ">"}) {
    auto sub = c->Subscribe(ch);
    // Must be an ASSERT: calling error() on an expected that holds a value is undefined behaviour.
    // The same guard stands before the other error() calls on refused requests.
    ASSERT_FALSE(sub.has_value()) << ch;
    EXPECT_EQ(sub.error(), "stan: invalid subject") << ch;
    auto pub = c->Publish(ch, "x");
    ASSERT_FALSE(pub.has_value()) << ch;
    // Publishing to a wildcard is refused with another text than subscribing to one, so the two
    // are compared separately.
    EXPECT_EQ(pub.error(), "stan: invalid publish request") << ch;
  }
}

// ---- start positions -----------------------------------------------------------------------

TEST_F(DevServer, StartPositions) {
  auto c = connect(*server, "starter");
  ASSERT_TRUE(c);
  // These four are stored before any subscription exists, so what a subscription gets of them
  // depends on its start position alone.
  for (const auto* d : {"m1", "m2", "m3", "m4"}) ASSERT_TRUE(c->Publish("history", d));
  struct Case {
    const char* name;
    SubSettings settings;
    std::vector<std::string> want;  // before "m5" is published
  };
  // `fresh` keeps the default settings, which is the "new only" case. A start sequence is
  // inclusive: 3 gives "m3" and "m4".
  SubSettings last, first, seq, delta, fresh;
  last.start = SubSettings::Last;
  first.start = SubSettings::First;
  seq.start = SubSettings::Sequence;
  seq.sequence = 3;
  delta.start = SubSettings::Delta;
  delta.deltaMillis = 3'600'000;  // an hour back: everything
  const Case cases[] = {{"new only", fresh, {}},
                        {"last received", last, {"m4"}},
                        {"first", first, {"m1", "m2", "m3", "m4"}},
                        {"sequence 3", seq, {"m3", "m4"}},
                        {"time delta", delta, {"m1", "m2", "m3", "m4"}}};
  std::vector<std::pair<const Case*, Subscription*>> subs;
  for (const auto& k : cases) {
    auto s = c->Subscribe("history", k.settings);
    // Subscribes directly rather than through the helper, so that a failure names its case.
    ASSERT_OK(s) << k.name;
    subs.emplace_back(&k, *s);
  }
  // A marker published after all subscriptions: each one ends with it, so what came before it
  // is exactly what its start position gave.
  ASSERT_TRUE(c->Publish("history", "m5"));
  for (auto [k, s] : subs) {
    SCOPED_TRACE(k->name);
    ASSERT_TRUE(s->WaitUntil([](const Received& m) { return m.data == "m5"; }));
    // Copied because the table is const. For "sequence 3" the full expectation becomes m3, m4, m5,
    // and for "new only" just m5.
    auto want = k->want;
    want.push_back("m5");
    EXPECT_EQ(s->Data(), want);
  }
}

TEST_F(DevServer, TimeDeltaStartSkipsOlderMessages) {
  auto c = connect(*server, "delta");
  ASSERT_TRUE(c);
  // The probe is there to learn the timestamp the server gave to "old"; the waiting loop below
  // measures from that and not from the time of the publish call.
  Subscription* probe =
      subscribe(*c, "td", SubSettings{.durable = "", .start = SubSettings::First});
  ASSERT_TRUE(probe);
  ASSERT_TRUE(c->Publish("td", "old"));
  ASSERT_TRUE(probe->WaitFor(1));
  // Let the clock pass the stored message by more than the delta asked for.
  std::int64_t stored = probe->Got()[0].timestamp;
  while (nowNanos() < stored + 200'000'000) std::this_thread::sleep_for(10ms);
  // If "old" was stored at time T, the clock is now at T + 200 ms or later. Going back 100 ms
  // starts at T + 100 ms at the earliest, so "old" lies outside by at least that much.
  Subscription* sub = subscribe(
      *c, "td", SubSettings{.durable = "", .start = SubSettings::Delta, .deltaMillis = 100});
  ASSERT_TRUE(sub);
  ASSERT_TRUE(c->Publish("td", "new"));
  ASSERT_TRUE(sub->WaitFor(1));
  EXPECT_EQ(sub->Data(), std::vector<std::string>{"new"});
}

// ---- durables ------------------------------------------------------------------------------

// Acknowledged by hand: an automatic ack goes out after the handler has returned, and may
// follow the close that a test issues as soon as it has seen the message.
TEST_F(DevServer, DurableResumesAfterLastAcknowledgedAndIgnoresItsStartPosition) {
  SubSettings durable;
  durable.durable = "keeper";
  durable.manualAck = true;
  {
    auto c = connect(*server, "durable-client");
    ASSERT_TRUE(c);
    Subscription* s = subscribe(*c, "jobs", durable);
    ASSERT_TRUE(s);
    ASSERT_TRUE(c->Publish("jobs", "one"));
    ASSERT_TRUE(s->WaitFor(1));
    // Acknowledged before the close, which moves the durable past "one".
    ASSERT_TRUE(s->Ack(1));
    ASSERT_TRUE(s->Close());
    ASSERT_TRUE(c->Publish("jobs", "two"));  // while nobody is subscribed
    // The same durable, now asking for the first message. Were the start position honoured, "one"
    // would come again before "two"; the stored position wins.
    SubSettings fromFirst = durable;
    fromFirst.start = SubSettings::First;
    Subscription* again = subscribe(*c, "jobs", fromFirst);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->WaitFor(1));
    ASSERT_TRUE(c->Publish("jobs", "three"));
    ASSERT_TRUE(again->WaitFor(2));
    EXPECT_EQ(again->Data(), (std::vector<std::string>{"two", "three"}));
    // Takes the durable to sequence 2. "three" was delivered as sequence 3 and is left open on
    // purpose.
    ASSERT_TRUE(again->Ack(2));
  }  // connection closed with "three" unacknowledged: the durable is suspended
  // A second client id does the writing, because durable-client has to be away while "four" is
  // stored.
  auto writer = connect(*server, "writer");
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->Publish("jobs", "four"));
  auto c = connect(*server, "durable-client");
  ASSERT_TRUE(c);
  Subscription* resumed = subscribe(*c, "jobs", durable);
  ASSERT_TRUE(resumed);
  ASSERT_TRUE(writer->Publish("jobs", "five"));
  ASSERT_TRUE(resumed->WaitFor(3));
  auto got = resumed->Got();
  EXPECT_EQ(resumed->Data(), (std::vector<std::string>{"three", "four", "five"}));
  EXPECT_EQ(got[0].seq, 3u);
  // "three" had been sent to the earlier connection without an acknowledgement, so it returns
  // marked as redelivered. "four" was never sent to this durable before and carries no mark.
  EXPECT_TRUE(got[0].redelivered);
  EXPECT_FALSE(got[1].redelivered);
}

TEST_F(DevServer, DurablesAreKeyedByClientChannelAndName) {
  SubSettings d;
  d.durable = "same-name";
  auto a = connect(*server, "client-a");
  ASSERT_TRUE(a);
  auto b = connect(*server, "client-b");
  ASSERT_TRUE(b);
  Subscription* a1 = subscribe(*a, "keyed", d);
  ASSERT_TRUE(a1);
  // The second registration repeats client, channel and name, and is refused while the first is
  // active. The two accepted ones below each differ in exactly one part of that key.
  auto dup = a->Subscribe("keyed", d);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), "stan: duplicate durable registration");
  // Another client id, or another channel, with the same name: separate durables.
  Subscription* b1 = subscribe(*b, "keyed", d);
  ASSERT_TRUE(b1);
  Subscription* a2 = subscribe(*a, "keyed.other", d);
  ASSERT_TRUE(a2);
  ASSERT_TRUE(a->Publish("keyed", "k1"));
  ASSERT_TRUE(a->Publish("keyed.other", "o1"));
  ASSERT_TRUE(a1->WaitFor(1));
  ASSERT_TRUE(b1->WaitFor(1));
  ASSERT_TRUE(a2->WaitFor(1));
  // Both clients get "k1": durables that share a name across clients each receive the whole
  // channel and do not divide it between them.
  EXPECT_EQ(a1->Data(), std::vector<std::string>{"k1"});
  EXPECT_EQ(b1->Data(), std::vector<std::string>{"k1"});
  EXPECT_EQ(a2->Data(), std::vector<std::string>{"o1"});
}

TEST_F(DevServer, UnsubscribeDeletesTheDurable) {
  SubSettings d;
  d.durable = "gone";
  auto c = connect(*server, "unsub-client");
  ASSERT_TRUE(c);
  Subscription* s = subscribe(*c, "drop", d);
  ASSERT_TRUE(s);
  ASSERT_TRUE(c->Publish("drop", "before"));
  ASSERT_TRUE(s->WaitFor(1));
  ASSERT_TRUE(s->Unsubscribe());
  // The telling message: a durable that had only been closed would deliver "between" on return,
  // before "after".
  ASSERT_TRUE(c->Publish("drop", "between"));
  // A new durable under the same name starts at its own start position (new only).
  Subscription* again = subscribe(*c, "drop", d);
  ASSERT_TRUE(again);
  ASSERT_TRUE(c->Publish("drop", "after"));
  ASSERT_TRUE(again->WaitFor(1));
  EXPECT_EQ(again->Data(), std::vector<std::string>{"after"});
}

TEST_F(DevServer, ClosingANonDurableSubscriptionForgetsIt) {
  auto c = connect(*server, "plain");
  ASSERT_TRUE(c);
  Subscription* s = subscribe(*c, "plain.ch");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Close());
  // Published while nobody listens. Without a durable name the server keeps no position, so the
  // next subscription starts with new messages and must not see "x".
  ASSERT_TRUE(c->Publish("plain.ch", "x"));
  Subscription* again = subscribe(*c, "plain.ch");
  ASSERT_TRUE(again);
  ASSERT_TRUE(c->Publish("plain.ch", "y"));
  ASSERT_TRUE(again->WaitFor(1));
  EXPECT_EQ(again->Data(), std::vector<std::string>{"y"});
  // The closed subscription can still be read, and it has received neither "x" nor "y".
  EXPECT_EQ(s->Got().size(), 0u);
}

// ---- acknowledgements ----------------------------------------------------------------------

TEST_F(DevServer, UnacknowledgedMessagesComeAgainMarkedRedeliveredWithinMaxInFlight) {
  auto c = connect(*server, "slow-reader");
  ASSERT_TRUE(c);
  SubSettings o;
  o.manualAck = true;
  // With two messages allowed in flight, "w1" and "w2" fill the window, and "w3" and "w4" wait at
  // the server until an acknowledgement makes room.
  o.maxInFlight = 2;
  o.ackWaitMs = 1000;
  Subscription* s = subscribe(*c, "work", o);
  ASSERT_TRUE(s);
  for (const auto* d : {"w1", "w2", "w3", "w4"}) ASSERT_TRUE(c->Publish("work", d));
  // Both in-flight messages come again after the ack wait...
  auto redelivered = [&](std::uint64_t seq) {
    return s->WaitUntil([seq](const Received& m) { return m.seq == seq && m.redelivered; });
  };
  ASSERT_TRUE(redelivered(1));
  ASSERT_TRUE(redelivered(2));
  // ...and nothing beyond the window was sent meanwhile.
  for (const auto& m : s->Got()) EXPECT_LE(m.seq, 2u) << m.data;
  // One acknowledgement opens one place. Unacknowledged are then 2 and 3, the window is full
  // again, and 4 has to stay behind, as the loop after the wait checks.
  ASSERT_TRUE(s->Ack(1));
  ASSERT_TRUE(s->WaitUntil([](const Received& m) { return m.seq == 3; }));
  for (const auto& m : s->Got()) EXPECT_LE(m.seq, 3u) << m.data;
  ASSERT_TRUE(s->Ack(2));
  ASSERT_TRUE(s->Ack(3));
  ASSERT_TRUE(s->WaitUntil([](const Received& m) { return m.seq == 4; }));
  auto got = s->Got();
  // Takes the first arrival of 4, because it is not acknowledged and may already have come a
  // second time with the redelivered mark. The wait above guarantees that the search finds one.
  auto first4 = std::find_if(got.begin(), got.end(), [](const Received& m) { return m.seq == 4; });
  EXPECT_FALSE(first4->redelivered);
}

TEST_F(DevServer, InvalidAckWaitAndMaxInFlightAreRefused) {
  Raw raw(*server);
  // Answers heartbeats, so that the server keeps this hand-made client registered while the cases
  // run.
  raw.Listen("hb.limits", true);
  ASSERT_NE(raw.Connect("limits", "hb.limits", "conn-limits"), nullptr);
  struct Case {
    int ackWait, maxInFlight;
    std::string want;
  };
  // The last case holds the smallest accepted values, 1 and 1, and the refused ones include the 0
  // just below each limit.
  const Case cases[] = {{0, 10, "stan: invalid ack wait time, should be >= 1s"},
                        {-1, 10, "stan: invalid ack wait time, should be >= 1s"},
                        {1, 0, "stan: invalid MaxInflight, should be >= 1"},
                        {30, -5, "stan: invalid MaxInflight, should be >= 1"},
                        {1, 1, ""}};
  for (const auto& c : cases) {
    Kelvo__Stan__SubscriptionRequest req = KELVO__STAN__SUBSCRIPTION_REQUEST__INIT;
    req.clientid = wire::Text("limits");
    req.subject = wire::Text("limits.ch");
    std::string inbox = "inbox.limits." + std::to_string(&c - cases);
    req.inbox = wire::Text(inbox);
    req.ackwaitinsecs = c.ackWait;
    req.maxinflight = c.maxInFlight;
    auto r = raw.Request(raw.Subject("sub"), wire::Pack(req));
    ASSERT_TRUE(r.has_value());
    auto resp = wire::Unpack<Kelvo__Stan__SubscriptionResponse>(
        kelvo__stan__subscription_response__descriptor, r->data(), static_cast<int>(r->size()));
    ASSERT_TRUE(resp);
    EXPECT_EQ(std::string(resp->error), c.want) << c.ackWait << "/" << c.maxInFlight;
    // An ack inbox comes with acceptance only. For the case 1/1 `want` is empty, so both sides are
    // false; for a refusal both are true.
    EXPECT_EQ(std::string(resp->ackinbox).empty(), !c.want.empty());
  }
}

// ---- forgotten clients ---------------------------------------------------------------------

// A dev server restarted under live clients knows none of them: every request is refused.
TEST_F(DevServer, RequestsFromUnknownClientsAreRefused) {
  // Pings are 60 s apart so that none falls due during the test. A ping to the restarted server
  // would be refused and report the connection lost before the requests below are made.
  auto c = connect(*server, "forgotten", pings(60, 3));
  ASSERT_TRUE(c);
  Subscription* s = subscribe(*c, "mem");
  ASSERT_TRUE(s);
  server->StopDevServer();
  ASSERT_TRUE(server->StartDevServer());
  auto pub = c->Publish("mem", "x");
  ASSERT_FALSE(pub.has_value());
  EXPECT_EQ(pub.error(), "stan: invalid publish request");
  auto sub = c->Subscribe("mem");
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error(), "stan: unknown clientID");
  auto close = s->Close();
  ASSERT_FALSE(close.has_value());
  // Closing a subscription is answered in terms of the subscription, while subscribing and closing
  // the connection name the client as unknown.
  EXPECT_EQ(close.error(), "stan: invalid subscription");
  auto end = c->Close();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), "stan: unknown clientID");
}

TEST_F(DevServer, CloseTwiceAndUnknownSubscriptionsAreRefused) {
  Raw raw(*server);
  raw.Listen("hb.twice", true);
  ASSERT_NE(raw.Connect("twice", "hb.twice", "conn-twice"), nullptr);
  auto closeReq = [&] {
    Kelvo__Stan__CloseRequest req = KELVO__STAN__CLOSE_REQUEST__INIT;
    req.clientid = wire::Text("twice");
    auto r = raw.Request(raw.Subject("close"), wire::Pack(req));
    EXPECT_TRUE(r.has_value());
    auto resp = wire::Unpack<Kelvo__Stan__CloseResponse>(kelvo__stan__close_response__descriptor,
                                                         r->data(), static_cast<int>(r->size()));
    return resp ? std::string(resp->error) : "undecodable";
  };
  EXPECT_EQ(closeReq(), "");
  // The first close removed the client, so the repeated one meets an id that the server no longer
  // knows.
  EXPECT_EQ(closeReq(), "stan: unknown clientID");
  // Unsubscribe and subscription close take the same request and are answered with a
  // SubscriptionResponse, so one loop covers both subjects.
  for (const char* kind : {"unsub", "subclose"}) {
    Kelvo__Stan__UnsubscribeRequest req = KELVO__STAN__UNSUBSCRIBE_REQUEST__INIT;
    req.clientid = wire::Text("twice");
    req.subject = wire::Text("nothing");
    req.inbox = wire::Text("no.such.ack.inbox");
    auto r = raw.Request(raw.Subject(kind), wire::Pack(req));
    ASSERT_TRUE(r.has_value());
    auto resp = wire::Unpack<Kelvo__Stan__SubscriptionResponse>(
        kelvo__stan__subscription_response__descriptor, r->data(), static_cast<int>(r->size()));
    ASSERT_TRUE(resp);
    EXPECT_EQ(std::string(resp->error), "stan: invalid subscription") << kind;
  }
}

// ---- pings and heartbeats ------------------------------------------------------------------

TEST_F(DevServer, PingsAreAnsweredOnlyForKnownConnections) {
  Raw raw(*server);
  raw.Listen("hb.pinger", true);
  ASSERT_NE(raw.Connect("pinger", "hb.pinger", "conn-pinger"), nullptr);
  EXPECT_EQ(raw.Ping("conn-pinger"), "");
  // A refusal is an answer with a text, not silence: nullopt from Ping would fail this comparison
  // as well.
  EXPECT_EQ(raw.Ping("conn-unknown"), "client has been replaced or is no longer registered");
  Kelvo__Stan__CloseRequest req = KELVO__STAN__CLOSE_REQUEST__INIT;
  req.clientid = wire::Text("pinger");
  ASSERT_TRUE(raw.Request(raw.Subject("close"), wire::Pack(req)));
  // The same connection id was accepted a few lines above, so the close alone accounts for the
  // refusal.
  EXPECT_EQ(raw.Ping("conn-pinger"), "client has been replaced or is no longer registered");
  EXPECT_NE(server->DevServerLog().find("refused ping: client has been replaced"),
            std::string::npos);
}

// A server that hangs leaves the pings unanswered. (One that is gone is answered by the NATS
// server's "no responders" status, which this client takes for an answer.)
TEST_F(DevServer, ClientReportsPingFailureWhenTheServerHangs) {
  auto c = connect(*server, "pinged", pings(1, 2));
  ASSERT_TRUE(c);
  // SIGSTOP freezes the process without closing its sockets. NATS therefore still sees its
  // subscriptions and passes the pings on, and nothing replies to them.
  ASSERT_TRUE(server->SignalDevServer(SIGSTOP));
  // libnats's own text, without the "stan: " of other clients.
  EXPECT_EQ(c->WaitLost(), "connection lost due to PING failure");
}

TEST_F(DevServer, ClientReportsReplacementThroughItsPings) {
  // Three missed pings are allowed here, one second apart, to leave time for the restart below. If
  // it took longer, the client would report a PING failure instead of the refusal this test
  // expects.
  auto c = connect(*server, "replaced", pings(1, 3));
  ASSERT_TRUE(c);
  server->StopDevServer();
  ASSERT_TRUE(server->StartDevServer());
  EXPECT_EQ(c->WaitLost(), "client has been replaced or is no longer registered");
}

// Stands outside the fixture because it needs its own server options: heartbeats every 100 ms and
// a failure count of 2 bring the removal about quickly.
TEST(DevServerHeartbeats, ClientsThatStopAnsweringAreRemoved) {
  auto server = StartStreamingServer({.devServerArgs = {"--hb-interval", "100ms", "--hb-timeout",
                                                        "100ms", "--hb-fail-count", "2"}});
  ASSERT_TRUE(server);
  auto alive = connect(*server, "answers", pings(60, 3));
  ASSERT_TRUE(alive);
  Raw raw(*server);
  // Subscribed but silent, so the heartbeats reach a listener and still go unanswered.
  raw.Listen("hb.mute", false);
  auto* r = raw.Connect("mute", "hb.mute", "conn-mute");
  ASSERT_NE(r, nullptr);
  ASSERT_STREQ(r->error, "");
  ASSERT_TRUE(server->WaitForDevServerLog("client mute removed"));
  EXPECT_EQ(raw.Ping("conn-mute"), "client has been replaced or is no longer registered");
  // The answering client lived through the same heartbeats.
  EXPECT_TRUE(alive->Publish("hb", "fine").has_value());
  // Checked only after "mute" has been removed, so that the answering client has been through
  // enough heartbeats to be removed as well if its answers did not count.
  EXPECT_EQ(server->DevServerLog().find("client answers removed"), std::string::npos);
}

// ---- NATS underneath -----------------------------------------------------------------------

TEST_F(DevServer, SessionSurvivesARestartOfTheNatsServer) {
  SubSettings d;
  d.durable = "through-restart";
  auto c = connect(*server, "restarted", pings(60, 3));
  ASSERT_TRUE(c);
  Subscription* s = subscribe(*c, "restart.ch", d);
  ASSERT_TRUE(s);
  ASSERT_TRUE(c->Publish("restart.ch", "before"));
  ASSERT_TRUE(s->WaitFor(1));
  // Read before the restart, so that the wait looks only at log lines written after this point and
  // cannot overlook the reconnection.
  size_t logAt = server->DevServerLog().size();
  ASSERT_TRUE(server->RestartNats());
  ASSERT_TRUE(server->WaitForDevServerLog("nats: reconnected", kDeadline, logAt));
  // The log line speaks for the dev server only. The client reconnects on its own schedule, so its
  // first publish may have to be tried more than once.
  ASSERT_TRUE(c->PublishPatiently("restart.ch", "after"));
  ASSERT_TRUE(s->WaitFor(2));
  EXPECT_EQ(s->Data(), (std::vector<std::string>{"before", "after"}));
  // The dev server kept running while NATS restarted, so the channel counts on: "after" is
  // sequence 2 and not 1.
  EXPECT_EQ(s->Got()[1].seq, 2u);
}

TEST_F(DevServer, ASecondServerForTheSameClusterRefusesToStart) {
  // RunProcess waits for the program to end, so a second server that went on serving could not
  // pass here.
  auto second = RunProcess(
      {.args = {DevServerPath(), "--nats", server->URL(), "--cluster", server->ClusterID()}});
  ASSERT_OK(second);
  EXPECT_EQ(second->status.Code(), 1);
  EXPECT_NE(second->err.find("another streaming server already serves cluster id"),
            std::string::npos)
      << second->err;
  // The first one still serves.
  EXPECT_TRUE(dial(*server, "after-second").has_value());
}

// A tls:// URL in any case asks for TLS, as it does of kelvo: this plain server cannot give it,
// so the second server fails to connect rather than meeting the first.
TEST_F(DevServer, ATLSSchemeInAnyCaseAsksForTLS) {
  for (const char* scheme : {"tls", "TLS", "Tls"}) {
    SCOPED_TRACE(scheme);
    // Put together by hand because server->URL() brings its own scheme. The error message has to
    // repeat the URL with its case unchanged.
    const std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(server->Port());
    auto second =
        RunProcess({.args = {DevServerPath(), "--nats", url, "--cluster", server->ClusterID()}});
    ASSERT_OK(second);
    EXPECT_EQ(second->status.Code(), 1);
    EXPECT_NE(second->err.find("cannot connect to NATS at " + url + ": "), std::string::npos)
        << second->err;
    // The check for another server needs a working connection, so its message would show that the
    // scheme had been ignored and plain NATS used.
    EXPECT_EQ(second->err.find("another streaming server"), std::string::npos) << second->err;
  }
}

// ---- the program ---------------------------------------------------------------------------

TEST(DevServerProgram, HelpAndBadOptions) {
  auto help = RunProcess({.args = {DevServerPath(), "--help"}});
  ASSERT_TRUE(help.has_value());
  EXPECT_EQ(help->status.Code(), 0);
  for (const char* opt :
       {"--nats", "--cluster", "--hb-interval", "--hb-timeout", "--hb-fail-count"})
    EXPECT_NE(help->out.find(opt), std::string::npos) << opt;
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {{{"--bogus"}, "unknown option --bogus"},
                        {{"--nats"}, "option --nats needs a value"},
                        {{"--hb-interval", "soon"}, "invalid duration \"soon\""},
                        {{"--hb-fail-count", "0"}, "invalid heartbeat failure count \"0\""}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {DevServerPath()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunProcess({.args = args});
    ASSERT_TRUE(r.has_value());
    // Usage errors end with status 2, while the tests around this one expect 1 when valid options
    // meet a server or port that cannot be used.
    EXPECT_EQ(r->status.Code(), 2) << c.want;
    EXPECT_NE(r->err.find(c.want), std::string::npos) << r->err;
  }
}

// The children of `pid` by /proc.
std::vector<pid_t> childrenOf(pid_t pid) {
  // The kernel lists children per thread, and this reads the entry of the main thread. A process
  // started by another thread would not appear. If the file cannot be opened, the list is empty.
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

// The process group of `pid` by /proc (the field after the parenthesised command name).
pid_t processGroupOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may itself contain spaces and parentheses, so the last ')' is the anchor.
  // From "42 (a) b) S 1 40" the rest is " S 1 40", which gives state S, parent 1 and group 40. An
  // unreadable file gives group 0.
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::string state;
  pid_t parent = 0, group = 0;
  rest >> state >> parent >> group;
  return group;
}

// Local addresses of listening TCP sockets on `port`, in /proc/net/tcp's hex form.
std::vector<std::string> listenersOn(int port) {
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of each table holds the column headings.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      auto colon = local.rfind(':');
      // State 0A is LISTEN in the kernel's table, and ports are hexadecimal: "0100007F:107E" is
      // port 4222 and yields "0100007F". Searching for the colon from the right leaves the address
      // whole.
      if (state == "0A" && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
        out.push_back(local.substr(0, colon));
    }
  }
  return out;
}

// Another server on the port it would start its own nats-server on: it says so and ends,
// rather than serving through a server it did not start.
TEST(DevServerProgram, StandaloneRefusesAPortThatIsInUse) {
  // Close-on-exec keeps the program under test from inheriting this socket.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reports below. The listen call
  // then makes it a port in real use.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  auto r = RunProcess({.args = {DevServerPath(), "--port", port}});
  // Closed only after the program has ended, since the port has to stay taken for the whole run.
  close(fd);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status.Code(), 1);
  EXPECT_NE(r->err.find("127.0.0.1:" + port + " is in use"), std::string::npos) << r->err;
  EXPECT_EQ(r->err.find("ready"), std::string::npos) << r->err;
}

TEST(DevServerProgram, StandaloneStartsItsOwnLoopbackNatsAndStopsItOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    int port = FreePort();
    auto p = Process::Spawn(
        {.args = {DevServerPath(), "--port", std::to_string(port), "--cluster", "solo"}});
    ASSERT_OK(p);
    auto& dev = *p;
    // Matched with its line breaks, so that "ready" inside a longer message does not count. From
    // here on the child process and its port can be inspected.
    ASSERT_TRUE(dev->WaitForStderr("\nready\n")) << dev->Stderr();
    auto kids = childrenOf(dev->PID());
    // Exactly one child is expected, its nats-server. The pid is kept to check after the shutdown
    // that this process is gone.
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(listenersOn(port), std::vector<std::string>{"0100007F"});
    // Outside the dev server's process group: a terminal's Ctrl-C reaches the dev server alone,
    // which stops its nats-server only after closing its own connection.
    EXPECT_NE(processGroupOf(kids[0]), processGroupOf(dev->PID()));

    // A client reaches it with nothing else running.
    stanConnection* sc = nullptr;
    stanConnOptions* so = nullptr;
    stanConnOptions_Create(&so);
    std::string url = "nats://127.0.0.1:" + std::to_string(port);
    stanConnOptions_SetURL(so, url.c_str());
    ASSERT_EQ(stanConnection_Connect(&sc, "solo", "newcomer", so), NATS_OK)
        << NatsFailureText(NATS_ERR);
    stanConnOptions_Destroy(so);
    EXPECT_EQ(stanConnection_Publish(sc, "hello", "hi", 2), NATS_OK);
    stanConnection_Close(sc);
    stanConnection_Destroy(sc);

    // To the whole group, as a terminal sends it.
    ASSERT_TRUE(dev->SignalGroup(sig));
    auto end = dev->Wait();
    ASSERT_TRUE(end.has_value());
    // Code 0 means that the program caught the signal and shut down by itself; death by the signal
    // would not count as a normal exit.
    EXPECT_EQ(end->Code(), 0) << end->String() << dev->Stderr();
    // Its nats-server went with it.
    EXPECT_NE(kill(kids[0], 0), 0);
    EXPECT_TRUE(listenersOn(port).empty());
  }
}

}  // namespace
}  // namespace kelvo::test
