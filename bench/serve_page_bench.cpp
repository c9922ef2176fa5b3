// kelvo-events serve with a chain of N jobs (default 1,000) on nats-server -js: how long the
// page takes to show them all in headless Chromium (its table and its laid-out graph), and how
// long a new event takes to reach an open page. The jobs form chains of ten: each job's gate
// consumer is made by a run that gives up waiting after a second, then each job runs once
// (every seventh fails).
//   kelvo_serve_page_bench [JOBS] [TRIALS]   (defaults 1000, 5)
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/support/jetstream_fixture.h"

using namespace kelvo::test;

namespace {

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "kelvo_serve_page_bench: %s\n", text.c_str());
  std::exit(1);
}

std::string subjectOf(int i) {
  return "jobs.nightly.chain" + std::to_string(i / 10) + ".step" + std::to_string(i % 10);
}

// Runs the commands, `parallel` at a time, each to its end.
void runAll(const JetStreamServers& servers, const std::vector<std::vector<std::string>>& runs,
            const std::vector<std::string>& env, std::size_t parallel) {
  for (std::size_t at = 0; at < runs.size(); at += parallel) {
    std::vector<std::unique_ptr<Process>> batch;
    for (std::size_t i = at; i < std::min(runs.size(), at + parallel); ++i) {
      auto p = Process::Spawn(OverJetStream(servers, KelvoPath(), runs[i], env));
      if (!p) die(p.error());
      batch.push_back(std::move(*p));
    }
    for (auto& p : batch) p->Wait(120s);
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int trials = argc > 2 ? std::atoi(argv[2]) : 5;
  auto servers = JetStreamServers::Start();
  if (!servers) die(servers.error());

  std::vector<std::vector<std::string>> waiters, plain;
  for (int i = 0; i < jobs; ++i) {
    if (i % 10 != 0)
      waiters.push_back({"-S", subjectOf(i), "-n", "step", "-w", subjectOf(i - 1), "--", "true"});
    plain.push_back({"-S", subjectOf(i), "--", "sh", "-c", i % 7 == 3 ? "exit 3" : "true"});
  }
  const auto setUp = std::chrono::steady_clock::now();
  runAll(**servers, waiters, {"KELVO_WAIT_TIMEOUT=1s"}, 64);
  runAll(**servers, plain, {}, 16);
  std::printf("set-up: %d jobs in %.1f s\n", jobs,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - setUp).count());

  const int port = FreePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  auto serve = Process::Spawn(OverJetStream(
      **servers, KelvoEventsPath(), {"serve", "--listen", listen}, {"KELVO_LOG_LEVEL=debug"}));
  if (!serve || !(*serve)->WaitForStderr("serving the chain", 120s)) die("serve did not start");

  std::vector<std::string> steps;
  for (int t = 0; t < trials; ++t) steps.push_back("load " + std::to_string(jobs));
  steps.push_back("mark loaded");
  for (int t = 0; t < trials; ++t) {
    steps.push_back("state " + subjectOf(t) + " running");
    steps.push_back("mark running" + std::to_string(t));
  }
  std::vector<std::string> args = {NodePath(), NodeDir() + "/page.js", "http://" + listen + "/"};
  args.insert(args.end(), steps.begin(), steps.end());
  auto browser = Process::Spawn(Program(args, {}, NodeDir()));
  if (!browser) die(browser.error());
  if (!(*browser)->WaitForStdout(R"("name":"loaded")", 600s))
    die("no load: " + (*browser)->Stdout());
  // An event on an open page: a run of job t starts; the page shows it running.
  std::vector<double> shown;
  for (int t = 0; t < trials; ++t) {
    const std::string file = "/tmp/kelvo-serve-bench-" + std::to_string(getpid());
    auto run = Process::Spawn(OverJetStream(**servers, KelvoPath(),
                                            {"-S", subjectOf(t), "--", "sh", "-c",
                                             "while [ ! -e " + file + " ]; do sleep 0.02; done"}));
    if (!run) die(run.error());
    if (!(*browser)->WaitForStdout("\"name\":\"running" + std::to_string(t) + "\"", 120s))
      die("not shown running: " + (*browser)->Stdout());
    std::FILE* f = std::fopen(file.c_str(), "w");
    if (f) std::fclose(f);
    (*run)->Wait();
    std::filesystem::remove(file);
  }
  auto status = (*browser)->Wait(120s);
  if (!status || status->Code() != 0)
    die("browser: " + (*browser)->Stdout() + (*browser)->Stderr());
  std::vector<double> loads, starts;
  for (auto& d : JsonLines((*browser)->Stdout())) {
    if (d["event"] == "load") {
      loads.push_back(d["ms"].GetDouble());
      // When the page fetched the chain and the graph, and when it showed them (ms from its start).
      std::string fetched;
      for (const auto& f : d["fetches"].GetArray())
        fetched += std::string(" ") + f["name"].GetString() + " " +
                   std::to_string(f["start"].GetInt()) + "-" + std::to_string(f["end"].GetInt());
      std::printf("  load: %.0f ms; fetched%s; shown at %d\n", d["ms"].GetDouble(), fetched.c_str(),
                  d["ready"].GetInt());
    }
    if (d["event"] == "state") starts.push_back(d["ms"].GetDouble());
  }
  std::printf(
      "page load to %d jobs in the table and the graph: median %.0f ms, max %.0f ms (%d loads)\n",
      jobs, median(loads), *std::max_element(loads.begin(), loads.end()), trials);
  std::printf(
      "a run's start (kelvo launched) to the open page showing it running: median %.0f ms, max "
      "%.0f ms\n",
      median(starts), *std::max_element(starts.begin(), starts.end()));
  // The reader's own figure: one reading of the whole chain from the server.
  std::vector<double> reads;
  const std::string err = (*serve)->Stderr();
  const std::string tag = "read the chain in ";
  for (auto at = err.find(tag); at != std::string::npos; at = err.find(tag, at + 1))
    reads.push_back(std::atof(err.c_str() + at + tag.size()));
  if (!reads.empty())
    std::printf("one reading of the chain by serve: median %.0f ms, max %.0f ms (%zu readings)\n",
                median(reads), *std::max_element(reads.begin(), reads.end()), reads.size());
  (*serve)->Stop();
  return 0;
}
