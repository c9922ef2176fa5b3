/*
 * Answers NATS requests from a table that pairs each subject with a reply packed once at startup.
 * ServeFloor builds the table, opens two connections that differ only in when their writes leave,
 * and subscribes each entry with its own address as the callback's closure. From then on libnats's
 * threads call answer, which only reads the entry, while the main thread sleeps until a stop
 * signal. The table must therefore stay in place for as long as subscriptions exist.
 */
#include "bench/floor_responder.h"

#include <nats/nats.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "cmd/kelvo-dev-server/wire.h"

namespace kelvo::bench {

namespace {

namespace wire = devserver::wire;

struct Route {
  std::string subject;
  std::string reply;  // the fixed answer
  // When set, reply is ignored and the answer is built from each request.
  bool ackGuid = false;
};

void answer(natsConnection* nc, natsSubscription*, natsMsg* m, void* closure) {
  const auto& route = *static_cast<const Route*>(closure);
  const char* to = natsMsg_GetReply(m);
  // A message without a reply subject gets no answer and is only destroyed.
  if (to && route.ackGuid) {
    auto pub = wire::Unpack<Kelvo__Stan__PubMsg>(kelvo__stan__pub_msg__descriptor,
                                                 natsMsg_GetData(m), natsMsg_GetDataLength(m));
    Kelvo__Stan__PubAck ack = KELVO__STAN__PUB_ACK__INIT;
    // The guid is borrowed from pub, so the ack must be packed while pub is alive. A request that
    // does not unpack still gets an ack, with the guid left at its initial value.
    if (pub) ack.guid = pub->guid;
    const std::string out = wire::Pack(ack);
    natsConnection_Publish(nc, to, out.data(), static_cast<int>(out.size()));
  } else if (to) {
    natsConnection_Publish(nc, to, route.reply.data(), static_cast<int>(route.reply.size()));
  }
  // The callback owns the message, so every path has to reach this.
  natsMsg_Destroy(m);
}

std::vector<Route> stubRoutes(const std::string& cluster) {
  const std::string pub = "_STAN.pub." + cluster, sub = "_STAN.sub." + cluster,
                    unsub = "_STAN.unsub." + cluster, subClose = "_STAN.subclose." + cluster,
                    close = "_STAN.close." + cluster, discover = "_STAN.discover." + cluster,
                    pings = discover + ".pings", ackInbox = "_STAN.stub.ack." + cluster;
  Kelvo__Stan__ConnectResponse connected = KELVO__STAN__CONNECT_RESPONSE__INIT;
  connected.pubprefix = wire::Text(pub);
  connected.subrequests = wire::Text(sub);
  connected.unsubrequests = wire::Text(unsub);
  connected.closerequests = wire::Text(close);
  connected.subcloserequests = wire::Text(subClose);
  connected.pingrequests = wire::Text(pings);
  connected.pinginterval = 5;  // the client's defaults
  connected.pingmaxout = 88;
  connected.protocol = 1;
  Kelvo__Stan__SubscriptionResponse subscribed = KELVO__STAN__SUBSCRIPTION_RESPONSE__INIT;
  // No route listens on this inbox, so acknowledgements sent to it go unanswered.
  subscribed.ackinbox = wire::Text(ackInbox);
  Kelvo__Stan__SubscriptionResponse ended = KELVO__STAN__SUBSCRIPTION_RESPONSE__INIT;
  Kelvo__Stan__CloseResponse closed = KELVO__STAN__CLOSE_RESPONSE__INIT;
  return {{discover, wire::Pack(connected)},
          {pub + ".>", "", true},
          {sub, wire::Pack(subscribed)},
          {unsub, wire::Pack(ended)},
          {subClose, wire::Pack(ended)},
          {close, wire::Pack(closed)},
          {pings, ""}};
}

using Connection = std::unique_ptr<natsConnection, decltype(&natsConnection_Destroy)>;
using Subscription = std::unique_ptr<natsSubscription, decltype(&natsSubscription_Destroy)>;

// Returns a null Connection when any step fails, since nc is then never set.
Connection connect(const std::string& url, bool sendAsap) {
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  if (natsOptions_Create(&opts) == NATS_OK && natsOptions_SetURL(opts, url.c_str()) == NATS_OK &&
      natsOptions_SetSendAsap(opts, sendAsap) == NATS_OK)
    natsConnection_Connect(&nc, opts);
  natsOptions_Destroy(opts);
  return Connection(nc, natsConnection_Destroy);
}

}  // namespace

int ServeFloor(const std::string& url, const std::string& stubCluster) {
  // Blocked before libnats starts its threads, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto routes = stubRoutes(stubCluster);
  // Added before any subscription is made: growing the vector later could move the routes that
  // callbacks point to.
  routes.push_back({kFloorSubject, ""});
  Route buffered{kBufferedFloorSubject, ""};
  Connection asap = connect(url, true), lazy = connect(url, false);
  if (!asap || !lazy) {
    std::fprintf(stderr, "floor responder: cannot connect to %s\n", url.c_str());
    return 1;
  }
  // Declared after the connections and routes, so destroyed before them.
  std::vector<Subscription> subs;
  auto subscribe = [&](natsConnection* nc, Route& r) {
    natsSubscription* s = nullptr;
    natsStatus st = natsConnection_Subscribe(&s, nc, r.subject.c_str(), answer, &r);
    subs.emplace_back(s, natsSubscription_Destroy);
    return st == NATS_OK;
  };
  bool ok = subscribe(lazy.get(), buffered);
  // The first failure stops further subscribing, because ok short-circuits the call.
  for (auto& r : routes) ok = ok && subscribe(asap.get(), r);
  // A flush waits for the server's reply, so the server has processed the subscriptions before
  // "ready" is written.
  if (!ok || natsConnection_Flush(asap.get()) != NATS_OK ||
      natsConnection_Flush(lazy.get()) != NATS_OK) {
    std::fprintf(stderr, "floor responder: cannot subscribe\n");
    return 1;
  }
  std::fputs("ready\n", stderr);
  // Repeats only if sigwait itself fails; either signal ends the loop.
  for (int sig = 0; sigwait(&stop, &sig) != 0;) {
  }
  for (auto& s : subs) natsSubscription_Unsubscribe(s.get());
  return 0;
}

}  // namespace kelvo::bench
