// The set-up of a gated run: `kelvo -w C1 ... -w CN -- JOB` whose N gates each find a success
// stored for them (published after their durables last took one), timed from the spawn of kelvo
// to the job's start (a static program that writes the monotonic clock as it starts): the
// connection, the gates' subscriptions and their deliveries. The same run without gates is timed
// in the same rounds; the set-up is the difference of the medians.
// N is 1, 10 and 100 by default, on both transports; each N has its own channels and durable.
//   kelvo_setup_bench [ROUNDS] [N...]   (default 20; 1 10 100)
// KELVO_BENCH_BASELINE=PATH adds that kelvo binary (an earlier build) to the rounds, so that a
// change is measured before and after in one run.
// On JetStream each round also times the server's part without kelvo: each gate's requests as a
// run makes them, through the client library alone, on consumers of their own beside the run's
// (one connection, and one per eight threads' worth of gates as a run of many gates spreads
// them), from the first request to the last gate's delivery acknowledged.
#define NATS_HAS_STREAMING  // as the fixture includes the client
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/servers.h"
#include "bench/stats.h"
#include "bench/timed_run.h"
#include "bench/waiters.h"
#include "lib/transport/jetstream_conn.h"
#include "tests/support/kelvo_runner.h"
#include "tests/support/process.h"

using namespace kelvo::bench;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> channelsOf(const Target& target, int n) {
  std::vector<std::string> channels;
  const std::string kind = target.transport == Transport::Streaming ? "stan" : "js";
  for (int i = 0; i < n; ++i) {
    channels.push_back("bench.setup." + kind + "." + std::to_string(n) + "." + std::to_string(i));
  }
  return channels;
}

std::vector<std::string> gated(const Target& target, const std::string& kelvo, int n,
                               const std::vector<std::string>& channels) {
  std::vector<std::string> rest = {"-n", "setup-bench-" + std::to_string(n), "-S",
                                   "bench.setup.down"};
  for (const auto& c : channels) rest.insert(rest.end(), {"-w", c});
  rest.insert(rest.end(), {"--", KELVO_STAMP});
  auto args = target.Kelvo(rest);
  args[0] = kelvo;
  return args;
}

void publishAll(Publisher& publisher, const std::vector<std::string>& channels,
                std::string_view data) {
  for (const auto& c : channels) {
    if (auto sent = publisher.Publish(c, data); !sent) Die(c + ": " + sent.error());
  }
}

// The durables made: a first instance waits on every channel until each has delivered a
// failure to it (its subscription is in place then), and a success on each lets it run.
void makeDurables(const Target& target, Publisher& publisher, int n,
                  const std::vector<std::string>& channels) {
  auto p = kelvo::test::Process::Spawn(
      kelvo::test::Program(gated(target, KelvoBinary(), n, channels), target.env));
  if (!p) Die(p.error());
  auto& waiter = **p;
  std::vector<bool> seen(channels.size(), false);
  std::size_t left = channels.size();
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (left > 0) {
    if (std::chrono::steady_clock::now() > end || !waiter.Running())
      Die(target.name + ": the gates never took their channels: " + waiter.Stderr());
    for (std::size_t i = 0; i < channels.size(); ++i) {
      // Fails while a JetStream channel has no stream yet: the waiter makes it.
      if (!seen[i]) (void)publisher.Publish(channels[i], kFailure);
    }
    std::this_thread::sleep_for(50ms);
    const std::string err = waiter.Stderr();
    for (std::size_t i = 0; i < channels.size(); ++i) {
      if (!seen[i] && err.find("subject:\"" + channels[i] + "\"") != std::string::npos) {
        seen[i] = true;
        --left;
      }
    }
  }
  publishAll(publisher, channels, kSuccess);
  const auto status = waiter.Wait(60s);
  if (!status || status->String() != "exit status 0")
    Die(target.name + ": the first gated run did not end: " + waiter.Stderr());
}

// From the spawn to the job's start, ms; the run must succeed.
double toStart(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const std::int64_t spawned = MonotonicNs();
  auto p = kelvo::test::Process::Spawn(kelvo::test::Program(args, env));
  if (!p) Die(p.error());
  const auto status = (*p)->Wait(60s);
  const auto ran = StampOf(**p);
  if (!status || status->String() != "exit status 0" || !ran)
    Die("a run of " + args[0] + " failed: " + (*p)->Stderr());
  return double(*ran - spawned) / 1e6;
}

// The gates' consumers of the server's part, on links connections: the first takes the
// deliveries (as a run's own link does), all of them the requests.
class ServerPart {
 public:
  ServerPart(const std::string& url, const std::vector<std::string>& channels, int links)
      : gates_(channels.size()) {
    for (int i = 0; i < links; ++i) {
      natsConnection* nc = nullptr;
      if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK)
        Die("server part: no connection to " + url);
      jsCtx* js = nullptr;
      if (natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) Die("server part: no context");
      links_.push_back({nc, js});
    }
    for (std::size_t i = 0; i < channels.size(); ++i) {
      gates_[i].part = this;
      gates_[i].channel = channels[i];
      gates_[i].stream = kelvo::StreamNameFor(channels[i]);
      gates_[i].durable = "server-part-" + std::to_string(links) + "-" + std::to_string(i);
    }
  }
  ~ServerPart() {
    for (auto& g : gates_) natsSubscription_Destroy(g.sub);
    for (auto& l : links_) {
      jsCtx_Destroy(l.js);
      natsConnection_Destroy(l.nc);
    }
  }

  // ms from the first request to the last gate's first delivery acknowledged; round names the
  // deliver subjects, new in each round as a run's are.
  double Round(int round) {
    for (auto& g : gates_) g.acked = false;
    acked_ = 0;
    std::atomic<std::size_t> next = 0;
    const std::int64_t began = MonotonicNs();
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < std::min<std::size_t>(8, gates_.size()); ++t) {
      threads.emplace_back([&, t] {
        const Link& link = links_[t % links_.size()];
        for (std::size_t i; (i = next++) < gates_.size();) place(gates_[i], link, round);
      });
    }
    for (auto& t : threads) t.join();
    {
      std::unique_lock lock(mu_);
      if (!allAcked_.wait_for(lock, 30s, [&] { return acked_ == gates_.size(); })) {
        Die("server part: " + std::to_string(gates_.size() - acked_) + " of " +
            std::to_string(gates_.size()) + " gates did not take their success");
      }
    }
    // Gone at once, as a run's gates once open, so that the next round's successes wait.
    for (auto& g : gates_) {
      natsSubscription_Destroy(g.sub);
      g.sub = nullptr;
    }
    return double(lastAckNs_ - began) / 1e6;
  }

 private:
  struct Link {
    natsConnection* nc;
    jsCtx* js;
  };
  struct Gate {
    ServerPart* part = nullptr;
    std::string channel, stream, durable;
    natsSubscription* sub = nullptr;
    bool acked = false;
  };

  void place(Gate& g, const Link& link, int round) {
    jsErrCode code = jsErrCode(0);
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, link.js, g.stream.c_str(), nullptr, &code) != NATS_OK)
      Die("server part: stream " + g.stream);
    jsStreamInfo_Destroy(si);
    const std::string deliver = "_INBOX." + g.durable + "." + std::to_string(round);
    if (natsConnection_Subscribe(&g.sub, links_[0].nc, deliver.c_str(), onDelivery, &g) != NATS_OK)
      Die("server part: subscription");
    // Asked as a run asks before it moves the consumer; the answer is not needed here.
    jsConsumerInfo* ci = nullptr;
    js_GetConsumerInfo(&ci, link.js, g.stream.c_str(), g.durable.c_str(), nullptr, &code);
    jsConsumerInfo_Destroy(ci);
    jsConsumerConfig config;
    jsConsumerConfig_Init(&config);
    config.Durable = g.durable.c_str();
    config.FilterSubject = g.channel.c_str();
    config.DeliverSubject = deliver.c_str();
    config.AckPolicy = js_AckExplicit;
    config.MaxAckPending = 1024;
    ci = nullptr;
    if (js_AddConsumer(&ci, link.js, g.stream.c_str(), &config, nullptr, &code) != NATS_OK)
      Die("server part: consumer " + g.durable);
    jsConsumerInfo_Destroy(ci);
  }

  // Every delivery is acknowledged with the server's answer awaited, as a gate does; the first
  // of each gate counts.
  static void onDelivery(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
    auto& g = *static_cast<Gate*>(closure);
    natsMsg* reply = nullptr;
    if (natsMsg_GetReply(msg) != nullptr &&
        natsConnection_RequestString(&reply, nc, natsMsg_GetReply(msg), "+ACK", 5000) == NATS_OK)
      natsMsg_Destroy(reply);
    natsMsg_Destroy(msg);
    ServerPart& part = *g.part;
    std::lock_guard lock(part.mu_);
    if (g.acked) return;
    g.acked = true;
    part.lastAckNs_ = MonotonicNs();
    if (++part.acked_ == part.gates_.size()) part.allAcked_.notify_all();
  }

  std::vector<Link> links_;
  std::vector<Gate> gates_;
  std::mutex mu_;
  std::condition_variable allAcked_;
  std::size_t acked_ = 0;
  std::int64_t lastAckNs_ = 0;
};

struct Variant {
  std::string name;
  std::string kelvo;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::max(1, std::atoi(argv[i])));
  if (sizes.empty()) sizes = {1, 10, 100};
  RaiseFileLimit();
  auto servers = Servers::Start();
  if (!servers) Die(servers.error());
  std::vector<Variant> variants = {{"kelvo", KelvoBinary()}};
  if (const char* base = std::getenv("KELVO_BENCH_BASELINE"); base != nullptr && *base != '\0')
    variants.push_back({"baseline", base});
  std::printf(
      "%d rounds; a run gated on N channels whose successes are stored, ms: median "
      "(p90) from the spawn to the job's start, and the set-up, the median less that of the same "
      "run "
      "without gates\n",
      rounds);
  std::printf("  %-16s %-9s %5s %18s %10s %10s\n", "transport", "kelvo", "N", "to the start",
              "set-up", "per gate");
  for (const Target& target : (*servers)->Targets()) {
    auto publisher = Publisher::Connect(target.transport, target.url, target.clusterID);
    if (!publisher) Die("publisher: " + publisher.error());
    const auto plain = target.Kelvo({"-S", "bench.setup.down", "--", KELVO_STAMP});
    (void)toStart(plain, target.env);
    for (int n : sizes) {
      const auto channels = channelsOf(target, n);
      makeDurables(target, **publisher, n, channels);
      std::map<std::string, std::vector<double>> ms;
      // The server's part, on one link and on as many as a run of n gates uses.
      std::vector<std::pair<std::string, std::unique_ptr<ServerPart>>> parts;
      if (target.transport == Transport::JetStream) {
        parts.emplace_back("1 link", std::make_unique<ServerPart>(target.url, channels, 1));
        const int links = 1 + std::min(7, n / 12);
        if (links > 1) {
          parts.emplace_back(std::to_string(links) + " links",
                             std::make_unique<ServerPart>(target.url, channels, links));
        }
        for (auto& [name, part] : parts) (void)part->Round(-1);  // its consumers made
      }
      for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < variants.size(); ++i) {
          const Variant& v = variants[(i + std::size_t(round)) % variants.size()];
          publishAll(**publisher, channels, kSuccess);
          ms[v.name].push_back(toStart(gated(target, v.kelvo, n, channels), target.env));
        }
        ms["plain"].push_back(toStart(plain, target.env));
        for (auto& [name, part] : parts) ms[name].push_back(part->Round(round));
      }
      for (const auto& v : variants) {
        const double setUp = Median(ms[v.name]) - Median(ms["plain"]);
        std::printf("  %-16s %-9s %5d %8.2f (%7.2f) %10.2f %10.3f\n", target.name.c_str(),
                    v.name.c_str(), n, Median(ms[v.name]), Quantile(ms[v.name], 0.9), setUp,
                    setUp / n);
      }
      std::printf("  %-16s %-9s %5s %8.2f (%7.2f)\n", target.name.c_str(), "no gates", "",
                  Median(ms["plain"]), Quantile(ms["plain"], 0.9));
      for (auto& [name, part] : parts) {
        std::printf("  %-16s %-9s %5d %8.2f (%7.2f)   the server's part, %s, without kelvo\n",
                    target.name.c_str(), "libnats", n, Median(ms[name]), Quantile(ms[name], 0.9),
                    name.c_str());
      }
      std::fflush(stdout);
    }
  }
  return 0;
}
