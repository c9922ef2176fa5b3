// kelvo-events reading the chain on JetStream as the site holds more jobs: status --prometheus,
// graph and waiting on a server with N jobs of kelvo's (a stream each, as kelvo makes it, with a
// started and a terminated event carrying kelvo's headers) and a gate consumer on every tenth.
//   kelvo_chain_bench [ROUNDS] [JOBS...]   (default 10; 10 100 1000)
#include <nats/nats.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/servers.h"
#include "bench/stats.h"
#include "bench/timed_run.h"
#include "lib/transport/jetstream_conn.h"
#include "tests/support/servers.h"

using namespace kelvo::bench;

namespace {

// Any status but NATS_OK goes to Die, with the failed step and the library's text for the status.
void check(natsStatus s, const std::string& what) {
  if (s != NATS_OK) Die("filler: " + what + ": " + natsStatus_GetText(s));
}

// Sends one event with kelvo's two headers. The message stays the caller's after the publish, so
// it is destroyed here, as is the ack.
void publish(jsCtx* js, const std::string& subject, const std::string& data,
             const std::string& run) {
  natsMsg* msg = nullptr;
  check(natsMsg_Create(&msg, subject.c_str(), nullptr, data.c_str(), int(data.size())), "message");
  check(natsMsgHeader_Set(msg, "Kelvo-Run", run.c_str()), "header");
  check(natsMsgHeader_Set(msg, "Kelvo-Host", "bench-host"), "header");
  jsPubAck* ack = nullptr;
  jsErrCode code = jsErrCode(0);
  // The synchronous publish waits for the stream's ack, so both events of a job are stored before
  // its consumer is made.
  check(js_PublishMsg(&ack, js, msg, nullptr, &code), "publish on " + subject);
  jsPubAck_Destroy(ack);
  natsMsg_Destroy(msg);
}

// Adds jobs until the server holds `total`; `held` counts those it holds.
void fillTo(jsCtx* js, int& held, int total) {
  // The count is the caller's and lives on between calls: sizes 10, 100, 1000 add 10, then 90,
  // then 900 jobs. It also names the subjects, so no job is made twice.
  for (; held < total; ++held) {
    const std::string subject = "bench.job" + std::to_string(held);
    const std::string name = kelvo::StreamNameFor(subject);
    const std::string description = "kelvo events on " + subject;
    const char* subjects[] = {subject.c_str()};
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    // The config only borrows these pointers; the strings and the subjects array have to outlive
    // js_AddStream.
    cfg.Name = name.c_str();
    cfg.Description = description.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_MemoryStorage;
    jsStreamInfo* info = nullptr;
    jsErrCode code = jsErrCode(0);
    check(js_AddStream(&info, js, &cfg, nullptr, &code), "stream " + name);
    jsStreamInfo_Destroy(info);
    // The job number padded with zeros to 32 characters, so job 123 gets 29 zeros and "123". Both
    // events carry it, which marks them as one run.
    const std::string run =
        std::string(32 - std::to_string(held).size(), '0') + std::to_string(held);
    publish(js, subject, R"({"Command":["/bin/true"],"PID":42})", run);
    publish(js, subject, R"({"PID":42,"Success":true,"ExitCode":0,"Comment":"exit status 0"})",
            run);
    // Jobs 0, 10, 20 and so on get a consumer: one among 10 jobs, ten among 100. The continue
    // still passes through the loop's increment.
    if (held % 10 != 0) continue;
    // The waiter is a name in the description only. For job 10 the text says that bench.job11
    // waits for bench.job10, whether or not job 11 exists yet.
    const std::string waiter = "bench.job" + std::to_string(held + 1);
    const std::string gate = "kelvo gate: " + waiter + " waits for " + subject;
    const std::string durable = "b" + std::to_string(held);
    const std::string deliver = "_INBOX.bench." + durable;
    jsConsumerConfig consumer;
    jsConsumerConfig_Init(&consumer);
    consumer.Durable = durable.c_str();
    consumer.Description = gate.c_str();
    consumer.FilterSubject = subject.c_str();
    consumer.DeliverSubject = deliver.c_str();
    // Both events are already in the stream and deliver-new passes over them, so the consumer
    // starts with nothing to deliver.
    consumer.DeliverPolicy = js_DeliverNew;
    consumer.AckPolicy = js_AckExplicit;
    jsConsumerInfo* ci = nullptr;
    check(js_AddConsumer(&ci, js, name.c_str(), &consumer, nullptr, &code), "consumer " + durable);
    jsConsumerInfo_Destroy(ci);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, here and for the job counts, so there
  // is always a sample to take a median of.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::max(1, std::atoi(argv[i])));
  if (sizes.empty()) sizes = {10, 100, 1000};
  RaiseFileLimit();
  auto servers = kelvo::test::JetStreamServers::Start();
  if (!servers) Die("JetStream: " + servers.error());
  const std::string url = (*servers)->URL();
  const std::vector<std::string> env = {"KELVO_TRANSPORT=jetstream"};
  const std::string events = KELVO_EVENTS;
  struct Command {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Command> commands = {
      {"status --prometheus", {events, "-s", url, "status", "--prometheus"}},
      {"graph", {events, "-s", url, "graph"}},
      {"waiting", {events, "-s", url, "waiting"}},
  };
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) Die("filler: cannot connect");
  jsCtx* js = nullptr;
  check(natsConnection_JetStream(&js, nc, nullptr), "JetStream context");
  int held = 0;
  std::printf("%d rounds; wall time of a whole kelvo-events run, ms, median (p90)\n", rounds);
  std::printf("  %6s", "jobs");
  for (const auto& c : commands) std::printf(" %22s", c.name);
  std::printf("\n");
  // Jobs are only ever added, so sizes belong in ascending order. After 100, a size of 10 adds
  // none and its row is labelled 100 again, the number really held.
  for (int size : sizes) {
    fillTo(js, held, size);
    for (const auto& c : commands) RunOrExit(c.args, env);  // warm
    std::printf("  %6d", held);
    for (const auto& c : commands) {
      std::vector<double> ms;
      // A fresh process per round, so start-up and connecting count in each sample.
      for (int round = 0; round < rounds; ++round) ms.push_back(RunOrExit(c.args, env).wallMs);
      std::printf("      %8.1f (%7.1f)", Median(ms), Quantile(ms, 0.9));
    }
    std::printf("\n");
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return 0;
}
