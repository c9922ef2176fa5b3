// What nats-server -js and the client library take to release N waiters without kelvo: N
// durable push consumers with a gate's settings on one stream, each on a plain subscription of
// a connection of its own (as N kelvo instances have), one success published, and the time
// until each delivery has reached its callback, which then acknowledges it and waits for the
// server's answer as a gate does. The difference to kelvo_release_bench's figures is kelvo's
// own part of a release: its delivery thread, the gate, and the launch of the job.
// KELVO_BENCH_ONE_CONNECTION=1 delivers every consumer to one connection (the acknowledgements
// sent without a wait): the server's fan-out alone, with the least client work.
//   kelvo_fanout_bench [N...]   (default 1000 2000; KELVO_BENCH_REPEATS releases each, 10)
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/stats.h"
#include "bench/timed_run.h"
#include "bench/waiters.h"
#include "tests/support/servers.h"

using namespace kelvo::bench;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void fail(const std::string& what, natsStatus s) {
  std::fprintf(stderr, "%s: %s (%s)\n", what.c_str(), natsStatus_GetText(s),
               nats_GetLastError(nullptr) != nullptr ? nats_GetLastError(nullptr) : "");
  std::exit(1);
}

struct Waiter {
  natsConnection* nc = nullptr;
  natsSubscription* sub = nullptr;
  std::atomic<std::int64_t> receivedNs{0};
  std::atomic<std::int64_t> ackedNs{0};
};

// One connection for all: the waiter is the last token of its subscription's deliver subject
// (a delivery carries the subject it was published on).
void onAnyDelivery(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure) {
  auto& waiters = *static_cast<std::vector<Waiter>*>(closure);
  const std::string subject = natsSubscription_GetSubject(sub);
  Waiter& w = waiters[std::stoul(subject.substr(subject.rfind('.') + 1))];
  w.receivedNs = MonotonicNs();
  if (natsMsg_GetReply(msg) != nullptr) {
    natsConnection_PublishString(nc, natsMsg_GetReply(msg), "+ACK");
    w.ackedNs = MonotonicNs();
  }
  natsMsg_Destroy(msg);
}

void onDelivery(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  auto* w = static_cast<Waiter*>(closure);
  w->receivedNs = MonotonicNs();
  natsMsg* reply = nullptr;
  if (natsMsg_GetReply(msg) != nullptr &&
      natsConnection_RequestString(&reply, nc, natsMsg_GetReply(msg), "+ACK", 5000) == NATS_OK) {
    w->ackedNs = MonotonicNs();
  }
  natsMsg_Destroy(reply);
  natsMsg_Destroy(msg);
}

struct Release {
  double allMs, medianMs, allAckedMs;
};

Release release(const std::string& url, jsCtx* js, int n, int repeat) {
  const std::string subject = "bench.fanout." + std::to_string(n) + "." + std::to_string(repeat);
  const std::string stream = "FANOUT_" + std::to_string(n) + "_" + std::to_string(repeat);
  const char* subjects[] = {subject.c_str()};
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  sc.Name = stream.c_str();
  sc.Subjects = subjects;
  sc.SubjectsLen = 1;
  sc.Storage = js_FileStorage;
  jsStreamInfo* si = nullptr;
  jsErrCode code = jsErrCode(0);
  if (natsStatus s = js_AddStream(&si, js, &sc, nullptr, &code); s != NATS_OK) fail("stream", s);
  jsStreamInfo_Destroy(si);

  std::vector<Waiter> waiters(static_cast<std::size_t>(n));
  const char* one = std::getenv("KELVO_BENCH_ONE_CONNECTION");
  const bool shared = one != nullptr && std::string(one) == "1";
  natsConnection* sharedConn = nullptr;
  const std::string prefix = "fanout." + std::to_string(n) + "." + std::to_string(repeat);
  if (shared) {
    if (natsStatus s = natsConnection_ConnectTo(&sharedConn, url.c_str()); s != NATS_OK)
      fail("connect", s);
  }
  for (int i = 0; i < n; ++i) {
    Waiter& w = waiters[std::size_t(i)];
    std::string deliver = prefix + "." + std::to_string(i);
    if (shared) {
      if (natsStatus s = natsConnection_Subscribe(&w.sub, sharedConn, deliver.c_str(),
                                                  onAnyDelivery, &waiters);
          s != NATS_OK)
        fail("subscribe", s);
    } else {
      if (natsStatus s = natsConnection_ConnectTo(&w.nc, url.c_str()); s != NATS_OK)
        fail("connect", s);
      if (natsStatus s = natsConnection_Subscribe(&w.sub, w.nc, deliver.c_str(), onDelivery, &w);
          s != NATS_OK)
        fail("subscribe", s);
    }
    // The interest is in place before the consumer that delivers to it, as in a gate.
    if (natsStatus s = natsConnection_Flush(shared ? sharedConn : w.nc); s != NATS_OK)
      fail("flush", s);
    const char* inbox = deliver.c_str();
    const std::string durable = "w" + std::to_string(i);
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = durable.c_str();
    cc.FilterSubject = subject.c_str();
    cc.DeliverPolicy = js_DeliverNew;
    cc.AckPolicy = js_AckExplicit;
    cc.MaxAckPending = 1024;
    cc.AckWait = 30'000'000'000;
    cc.DeliverSubject = inbox;
    jsConsumerInfo* ci = nullptr;
    if (natsStatus s = js_AddConsumer(&ci, js, stream.c_str(), &cc, nullptr, &code); s != NATS_OK)
      fail("consumer", s);
    jsConsumerInfo_Destroy(ci);
  }
  std::this_thread::sleep_for(500ms);
  const std::int64_t published = MonotonicNs();
  jsPubAck* ack = nullptr;
  if (natsStatus s = js_Publish(&ack, js, subject.c_str(), "{}", 2, nullptr, &code); s != NATS_OK)
    fail("publish", s);
  jsPubAck_Destroy(ack);
  const auto end = std::chrono::steady_clock::now() + 60s;
  std::vector<double> received, acked;
  for (auto& w : waiters) {
    while ((w.receivedNs == 0 || w.ackedNs == 0) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    if (w.receivedNs == 0) Die("a waiter received nothing");
    received.push_back(double(w.receivedNs - published) / 1e6);
    acked.push_back(double(w.ackedNs - published) / 1e6);
  }
  for (auto& w : waiters) {
    natsSubscription_Destroy(w.sub);
    natsConnection_Destroy(w.nc);
  }
  natsConnection_Destroy(sharedConn);
  js_DeleteStream(js, stream.c_str(), nullptr, &code);
  return {Quantile(received, 1), Median(received), Quantile(acked, 1)};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
  if (counts.empty()) counts = {1000, 2000};
  const char* repeatsText = std::getenv("KELVO_BENCH_REPEATS");
  const int repeats = repeatsText != nullptr ? std::max(1, std::atoi(repeatsText)) : 10;
  RaiseFileLimit();
  auto servers = kelvo::test::JetStreamServers::Start();
  if (!servers) Die(servers.error());
  const std::string url = (*servers)->URL();
  natsConnection* nc = nullptr;
  if (natsStatus s = natsConnection_ConnectTo(&nc, url.c_str()); s != NATS_OK) fail("connect", s);
  jsCtx* js = nullptr;
  if (natsStatus s = natsConnection_JetStream(&js, nc, nullptr); s != NATS_OK) fail("JetStream", s);
  std::printf(
      "JetStream, N push consumers on N connections released by one publication, ms from it "
      "(%d releases)\n",
      repeats);
  std::printf("  %6s %12s %10s %10s %12s %14s\n", "N", "all received", "fastest", "slowest",
              "median one", "all acked");
  for (int n : counts) {
    std::vector<double> all, mid, acked;
    for (int r = 0; r < repeats; ++r) {
      const Release got = release(url, js, n, r);
      all.push_back(got.allMs);
      mid.push_back(got.medianMs);
      acked.push_back(got.allAckedMs);
    }
    std::printf("  %6d %12.2f %10.2f %10.2f %12.2f %14.2f\n", n, Median(all), Quantile(all, 0),
                Quantile(all, 1), Median(mid), Median(acked));
    std::fflush(stdout);
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return 0;
}
