// What a waiting instance costs: the CPU time of all its threads (the scheduler's own count, in
// nanoseconds) over a window while it waits on a channel nobody publishes on, scaled to a minute.
// Its resident size is reported beside.
//   kelvo_idle_bench [SECONDS]   (default 10)
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bench/servers.h"
#include "bench/timed_run.h"
#include "bench/waiters.h"

using namespace kelvo::bench;

namespace {

// CPU time of every thread of the process, ns.
std::int64_t cpuNs(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::int64_t total = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    std::int64_t ns = 0;
    if (in >> ns) total += ns;
  }
  closedir(d);
  return total;
}

long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  auto servers = Servers::Start();
  if (!servers) Die(servers.error());
  std::printf("a waiting instance over %d s: CPU of all its threads, scaled to a minute\n",
              seconds);
  std::printf("  %-16s %12s %10s\n", "transport", "CPU ms/min", "RSS kB");
  for (const Target& target : (*servers)->Targets()) {
    const std::string channel = "bench.idle";
    RunOrExit(target.Kelvo({"-S", channel, "--", "/bin/true"}), target.env);
    auto publisher = Publisher::Connect(target.transport, target.url, target.clusterID);
    if (!publisher) Die("publisher: " + publisher.error());
    Processes waiters;
    auto started =
        StartWaiters(target, **publisher, channel,
                     {{"-S", "bench.idle.down", "-w", channel, "--", "/bin/true"}}, waiters);
    if (!started) Die(target.name + ": " + started.error());
    const pid_t pid = waiters.front()->PID();
    const std::int64_t before = cpuNs(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const std::int64_t after = cpuNs(pid);
    if (before < 0 || after < 0 || !waiters.front()->Running()) Die("the waiter ended");
    std::printf("  %-16s %12.3f %10ld\n", target.name.c_str(),
                double(after - before) / 1e6 * 60.0 / seconds, rssKb(pid));
    std::fflush(stdout);
  }
  return 0;
}
