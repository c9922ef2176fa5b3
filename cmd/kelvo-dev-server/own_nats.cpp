#include "cmd/kelvo-dev-server/own_nats.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "lib/text/split.h"

namespace kelvo::devserver {

namespace {

// Debian puts nats-server in /usr/sbin, which an ordinary user's PATH may lack.
std::string findNatsServer() {
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/usr/local/sbin:/sbin";
  for (std::string_view dir : text::SplitList(dirs, ':')) {
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/nats-server";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Otherwise we would connect to whatever server holds the port, and find out only when our own
// nats-server gives up.
bool portTaken(const std::string& host, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  const bool taken =
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
  close(fd);
  return taken;
}

}  // namespace

std::expected<std::unique_ptr<OwnNats>, Failure> OwnNats::Start(const std::string& host, int port) {
  std::string program = findNatsServer();
  if (program.empty())
    return std::unexpected(Failure::Plain("nats-server not found (install nats-server)"));
  if (portTaken(host, port)) {
    return std::unexpected(
        Failure::Plain(host + ":" + std::to_string(port) +
                       " is in use; serve through the server there with --nats, or pick "
                       "another port with --port"));
  }
  std::vector<std::string> words = {program, "-a", host, "-p", std::to_string(port)};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  sigset_t none;
  sigemptyset(&none);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return std::unexpected(Failure::Plain("fork: " + std::string(strerror(errno))));
  if (pid == 0) {
    // It must not outlive us, even when we are killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    // Its own process group: a terminal's Ctrl-C reaches only us, and we stop it once our
    // connection is closed (it would otherwise shut down under us at the same time).
    setpgid(0, 0);
    signal(SIGPIPE, SIG_DFL);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return std::unique_ptr<OwnNats>(new OwnNats(pid, "nats://" + host + ":" + std::to_string(port)));
}

bool OwnNats::Running() {
  if (reaped_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

OwnNats::~OwnNats() {
  if (!Running()) return;
  kill(pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Running() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (Running()) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace kelvo::devserver
