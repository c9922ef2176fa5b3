// A child for supervision tests. It records the state it inherited (descriptors, blocked and
// ignored signals, environment) and then ends as told, or reports every signal it receives.
//
//   probe [--report FD] [--state FILE] [--core] [--exit N | --raise SIG | --wait]
//         [--exit-on SIG] [--default SIG]... [--signal-parent SIG]...
//
// Report lines on FD (default 3): "ready PID" once waiting, then "signal N" per signal. With
// --wait, each --signal-parent signal is sent to the parent (the wrapper) before "ready", as a
// job that signals its wrapper as soon as it starts; the probe takes it in if it comes back.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Options {
  int report = 3;
  std::string stateFile;
  bool core = false;
  int exitCode = -1;
  int raiseSignal = 0;
  bool wait = false;
  int exitOn = SIGTERM;
  std::set<int> defaults;
  std::vector<int> toParent;
};

// Writes straight to the descriptor, so no stdio buffer can hold a line back when a signal or
// _exit ends the process.
void report(int fd, const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] auto n = write(fd, text.data(), text.size());
}

// Returns the first word after "name:", or "?" if no line starts with that. "SigBlk:" followed by
// 0000000000004000 means signal 15 is blocked, as signal N is bit N-1.
std::string statusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      std::istringstream fields(line.substr(name.size() + 1));
      std::string value;
      fields >> value;
      return value;
    }
  }
  return "?";
}

void writeState(const std::string& file) {
  std::set<int> fds;  // listed before the state file adds one of its own
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      // The directory stream's own descriptor was opened here, not inherited.
      if (fd != dirfd(dir)) fds.insert(fd);
    }
    closedir(dir);
  }
  std::ofstream out(file);
  out << "fds";
  for (int fd : fds) out << ' ' << fd;
  out << "\nsigblk " << statusField("SigBlk") << "\nsigign " << statusField("SigIgn") << "\n";
  for (char** e = environ; *e != nullptr; ++e) out << "env " << *e << "\n";
}

// An ignored or blocked signal stays so across exec, so both states are undone before raise. The
// _exit is reached only if the signal's default action does not end the process, as with SIGCHLD.
[[noreturn]] void dieOf(int sig) {
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(99);
}

[[noreturn]] void waitForSignals(const Options& o) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || sig == 32 || sig == 33 || o.defaults.count(sig))
      continue;
    sigaddset(&set, sig);
  }
  sigprocmask(SIG_SETMASK, &set, nullptr);
  for (int sig : o.defaults) signal(sig, SIG_DFL);
  for (int sig : o.toParent) kill(getppid(), sig);
  report(o.report, "ready " + std::to_string(getpid()));
  for (;;) {
    const int sig = sigwaitinfo(&set, nullptr);
    if (sig < 0) continue;
    report(o.report, "signal " + std::to_string(sig));
    if (sig == o.exitOn) _exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--report")
      o.report = std::atoi(next().c_str());
    else if (a == "--state")
      o.stateFile = next();
    else if (a == "--core")
      o.core = true;
    else if (a == "--exit")
      o.exitCode = std::atoi(next().c_str());
    else if (a == "--raise")
      o.raiseSignal = std::atoi(next().c_str());
    else if (a == "--wait")
      o.wait = true;
    else if (a == "--exit-on")
      o.exitOn = std::atoi(next().c_str());
    else if (a == "--default")
      o.defaults.insert(std::atoi(next().c_str()));
    else if (a == "--signal-parent")
      o.toParent.push_back(std::atoi(next().c_str()));
    else {
      std::fprintf(stderr, "probe: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (!o.stateFile.empty()) writeState(o.stateFile);
  if (o.core) {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &unlimited);
  }
  if (o.raiseSignal != 0) dieOf(o.raiseSignal);
  if (o.wait) waitForSignals(o);
  return o.exitCode < 0 ? 0 : o.exitCode;
}
