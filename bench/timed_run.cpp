/*
 * Spawns a program, waits for its end and reports the wall time with the wait status. RunTimed
 * does the work; RunOrExit adds the demand for exit status 0, and PeakRssKb goes through RunOrExit
 * with the program wrapped in the measuring helper. They share one standard error file, truncated
 * by each run, so its text must be read before the next run starts and runs must not overlap.
 */
#include "bench/timed_run.h"

#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace kelvo::bench {
namespace {

std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  test::ProcessOptions options;
  options.env = extra;
  return test::ChildEnvironment(options);
}

using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The standard error of the runs, one file reused by all of them.
const std::string& errorFile() {
  // Made once, on first use. mkstemp creates the file, so RunTimed can open it without O_CREAT,
  // and the exit handler removes it however the bench calls exit.
  static const std::string path = [] {
    char tmpl[] = "/tmp/kelvo-bench-stderr-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    std::atexit([] { unlink(errorFile().c_str()); });
    return std::string(tmpl);
  }();
  return path;
}

}  // namespace

std::expected<TimedRun, std::string> RunTimed(const std::vector<std::string>& args,
                                              const std::vector<std::string>& env,
                                              std::chrono::milliseconds deadline) {
  std::vector<std::string> argWords = args;
  std::vector<std::string> envWords = childEnvironment(env);
  auto argv = test::ExecVector(argWords);
  auto envp = test::ExecVector(envWords);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // O_TRUNC leaves only the current run's messages in the file, so a failure is not reported with
  // an earlier run's text.
  posix_spawn_file_actions_addopen(&actions, 2, errorFile().c_str(), O_WRONLY | O_TRUNC, 0);
  // Default dispositions and an empty mask, whatever the servers' clients of the bench changed.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // The clock starts after the environment, file actions and attributes are ready, which keeps
  // their cost out of the figure.
  const auto start = Clock::now();
  pid_t pid = 0;
  const int err = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return std::unexpected("spawn " + args[0] + ": " + strerror(err));

  // A pidfd becomes readable when its process terminates. The child has not been reaped yet, so
  // its pid cannot have passed to another process, here or at the kill below.
  const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  bool ended = true;
  if (pidfd >= 0) {
    pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
    int n;
    do n = poll(&p, 1, int(deadline.count()));
    while (n < 0 && errno == EINTR);
    // poll returns 0 when the deadline passes, 20000 ms by default, and a positive count when the
    // child has ended.
    ended = n > 0;
    close(pidfd);
  }
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  // A killed child is reaped as well, so no zombie is left behind.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!ended) return std::unexpected(args[0] + " did not end in time: " + readFile(errorFile()));
  return TimedRun{.wallMs = ms, .status = status};
}

TimedRun RunOrExit(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  auto r = RunTimed(args, env);
  if (!r || !WIFEXITED(r->status) || WEXITSTATUS(r->status) != 0) {
    // A run that ended badly is explained by its standard error; one that never started or ran out
    // of time already carries its explanation in the error.
    std::fprintf(stderr, "run of %s failed: %s\n", args[0].c_str(),
                 r ? readFile(errorFile()).c_str() : r.error().c_str());
    std::exit(1);
  }
  return *r;
}

long PeakRssKb(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // The name derives from the unique error file, and the file is deleted after reading so that a
  // later call cannot pick up an old figure.
  static const std::string out = errorFile() + ".rss";
  std::vector<std::string> wrapped = {KELVO_PEAK_RSS, out};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  // The helper exits as the wrapped program did, so this check covers the program itself.
  RunOrExit(wrapped, env);
  const long kb = std::atol(readFile(out).c_str());
  unlink(out.c_str());
  return kb;
}

void RaiseFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  // Raising the soft limit up to the hard one needs no privilege.
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace kelvo::bench
