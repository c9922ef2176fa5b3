// Runs one supervised command in this process, as the wrapper does, and prints what happened:
//   supervise_driver [options] -- words...
// Lines on standard output: "new: TEXT", "path: P", "args: A|B", "start: ok|TEXT", "pid: N",
// "wait: ok|TEXT", "state: TEXT|<nil>", "exitcode: N", "ack LINE" while paused, and after a pause
// "released" once a signal held since the relay's end would have ended it.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "lib/supervise/command.h"
#include "lib/supervise/signals.h"

namespace {

void say(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] auto n = write(1, text.data(), text.size());
}

std::string readLine() {
  std::string line;
  char c;
  while (read(0, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Answers each line on standard input until "go" (or end of input).
void holdOn() {
  say("paused");
  for (;;) {
    const std::string line = readLine();
    if (line == "go" || line.empty()) return;
    say("ack " + line);
  }
}

std::string result(const std::expected<void, kelvo::Failure>& r) {
  return r ? "ok" : r.error().String();
}

// Opens descriptors without close-on-exec, as the streaming library's reconnect does, until
// stopped; keeps a few open at any moment.
class Opener {
 public:
  Opener()
      : thread_([this] {
          std::deque<int> open;
          while (!stop_.load()) {
            open.push_back(::open("/dev/null", O_RDONLY));
            if (open.size() > 32) {
              close(open.front());
              open.pop_front();
            }
          }
          for (int fd : open) close(fd);
        }) {}
  ~Opener() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  kelvo::InitSignals();

  bool dropUser = false, opener = false, pauseBefore = false, pauseAfter = false;
  bool fault = false, startTwice = false, waitTwice = false, noStart = false;
  bool pauseReleased = false;
  std::vector<std::string> words;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--drop-user")
      dropUser = true;
    else if (a == "--ignore-pipe")
      signal(SIGPIPE, SIG_IGN);
    else if (a == "--open-own")
      open("/dev/null", O_RDONLY);
    else if (a == "--opener-thread")
      opener = true;
    else if (a == "--pause-before")
      pauseBefore = true;
    else if (a == "--pause-after")
      pauseAfter = true;
    else if (a == "--pause-released")
      pauseReleased = true;
    else if (a == "--fault-after-start")
      fault = true;
    else if (a == "--start-twice")
      startTwice = true;
    else if (a == "--wait-twice")
      waitTwice = true;
    else if (a == "--no-start")
      noStart = true;
  }
  for (; i < argc; ++i) words.emplace_back(argv[i]);

  if (dropUser && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
    say("drop-user failed");
    return 2;
  }
  if (pauseBefore) holdOn();

  auto cmd = kelvo::NewCommand(words);
  if (!cmd) {
    say("new: " + cmd.error().String());
    return 0;
  }
  kelvo::Command& c = **cmd;
  say("path: " + c.Path);
  std::string args;
  for (const auto& a : c.Args) args += (args.empty() ? "" : "|") + a;
  say("args: " + args);
  say("text: " + c.String());

  if (!noStart) {
    std::expected<void, kelvo::Failure> started;
    {
      std::optional<Opener> o;
      if (opener) o.emplace();
      started = c.Start();
    }
    say("start: " + result(started));
    if (started) say("pid: " + std::to_string(c.Process()->PID));
    if (startTwice) say("start2: " + result(c.Start()));
    if (fault && started) {
      readLine();
      // A page that cannot be written: a real fault, also where a sanitizer checks for null.
      void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      *static_cast<volatile int*>(page) = 1;
    }
  }
  const auto waited = c.Wait();
  say("wait: " + result(waited));
  say("state: " + (c.State() ? c.State()->String() : std::string("<nil>")));
  if (c.State()) say("exitcode: " + std::to_string(c.State()->ExitCode()));
  if (waitTwice) say("wait2: " + result(c.Wait()));
  // Where the wrapper publishes the end event.
  if (pauseAfter) holdOn();
  kelvo::ReleaseHeldSignal();
  if (pauseAfter) say("released");
  if (pauseReleased) holdOn();
  return 0;
}
