#include "tests/support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace kelvo::test {

std::string DevServerPath() {
  return KELVO_DEV_SERVER;
}
std::string NatsServerPath() {
  return NATS_SERVER;
}
std::string NodePath() {
  return NODE;
}
std::string NodeDir() {
  return KELVO_NODE_DIR;
}

namespace {

constexpr auto kPoll = 5ms;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program for args[0]: a path as given, a bare name looked up on PATH.
std::string resolve(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

std::vector<std::string> environment(const ProcessOptions& o) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& name : o.unset) vars.erase(name);
  for (const auto& kv : o.env) {
    auto eq = kv.find('=');
    vars[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// In the forked child: only async-signal-safe calls, then exec. A failure is reported through
// the close-on-exec pipe as an errno value.
[[noreturn]] void child(const ProcessOptions& o, const char* program, char** argv, char** envp,
                        const char* out, const char* err, int report, pid_t parent, int terminal) {
  auto fail = [report](int e) {
    [[maybe_unused]] auto n = write(report, &e, sizeof e);
    _exit(127);
  };
  // A test binary that dies must not leave its children running.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  if (terminal >= 0) {
    // A session of its own, whose controlling terminal is the pseudo-terminal; it leads its
    // process group as well.
    if (setsid() < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) fail(errno);
  } else if (o.newProcessGroup && setpgid(0, 0) != 0) {
    fail(errno);
  }
  // Signals ignored or blocked by the test (libnats ignores SIGPIPE) must not leak into the child.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  int in = terminal >= 0 ? terminal : open(o.stdinPath.c_str(), O_RDONLY);
  int fo = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int fe = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || fo < 0 || fe < 0) fail(errno);
  if (dup2(in, 0) < 0 || dup2(fo, 1) < 0 || dup2(fe, 2) < 0) fail(errno);
  if (!o.workDir.empty() && chdir(o.workDir.c_str()) != 0) fail(errno);
  // Sockets of the test's own clients are not close-on-exec; a child must not hold them open.
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != report) close(fd);
  }
  execve(program, argv, envp);
  fail(errno);
  _exit(127);
}

}  // namespace

std::expected<TempDir, std::string> TempDir::Make() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-e2e-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return std::unexpected("mkdtemp: " + std::string(strerror(errno)));
  return TempDir(tmpl);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    TempDir old(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool ExitStatus::Exited() const {
  return WIFEXITED(raw);
}
int ExitStatus::Code() const {
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}
int ExitStatus::Signal() const {
  return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
}
std::string ExitStatus::String() const {
  if (Exited()) return "exit status " + std::to_string(Code());
  return "signal " + std::to_string(Signal());
}

std::expected<std::unique_ptr<Process>, std::string> Process::Spawn(ProcessOptions options) {
  if (options.args.empty()) return std::unexpected("spawn: no program");
  auto dir = TempDir::Make();
  if (!dir) return std::unexpected(dir.error());
  std::string program = resolve(options.args[0]);
  std::vector<std::string> args = options.args;
  std::vector<std::string> env = environment(options);
  auto argv = pointers(args);
  auto envp = pointers(env);
  std::string out = dir->File("stdout"), err = dir->File("stderr");
  int controlling = -1, terminal = -1;
  if (options.terminal) {
    if (openpty(&controlling, &terminal, nullptr, nullptr, nullptr) != 0)
      return std::unexpected("openpty: " + std::string(strerror(errno)));
    fcntl(controlling, F_SETFD, FD_CLOEXEC);
  }
  auto closeTerminal = [&] {
    if (terminal >= 0) close(terminal);
    terminal = -1;
  };
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    closeTerminal();
    if (controlling >= 0) close(controlling);
    return std::unexpected("pipe: " + std::string(strerror(errno)));
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    closeTerminal();
    if (controlling >= 0) close(controlling);
    return std::unexpected("fork: " + std::string(strerror(errno)));
  }
  if (pid == 0)
    child(options, program.c_str(), argv.data(), envp.data(), out.c_str(), err.c_str(), report[1],
          parent, terminal);
  close(report[1]);
  closeTerminal();
  int childErrno = 0;
  ssize_t n;
  do n = read(report[0], &childErrno, sizeof childErrno);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  std::unique_ptr<Process> p(
      new Process(std::move(*dir), pid, options.newProcessGroup || options.terminal));
  p->terminal_ = controlling;
  if (n > 0) {
    p->Kill();
    return std::unexpected("start " + program + ": " + strerror(childErrno));
  }
  return p;
}

Process::Process(TempDir dir, pid_t pid, bool group)
    : dir_(std::move(dir)),
      pid_(pid),
      group_(group),
      stdoutPath_(dir_.File("stdout")),
      stderrPath_(dir_.File("stderr")) {}

Process::~Process() {
  // Children left in its group go with it, also when it has ended already.
  if (group_) kill(-pid_, SIGKILL);
  Kill();
  if (terminal_ >= 0) close(terminal_);
}

bool Process::Type(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(terminal_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(size_t(n));
  }
  return true;
}

bool Process::WaitForTerminal(std::string_view text, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (shown_.find(text) == std::string::npos) {
    if (terminal_ < 0 || std::chrono::steady_clock::now() >= end) return false;
    pollfd p{.fd = terminal_, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, int(kPoll.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(terminal_, buf, sizeof buf);
    // Once the process and its children have closed the terminal, nothing more comes.
    if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
    if (n > 0) shown_.append(buf, size_t(n));
  }
  return true;
}

bool Process::Running() {
  if (status_) return false;
  int raw = 0;
  pid_t r = waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) {
    status_ = ExitStatus{raw};
    return false;
  }
  // Reaped elsewhere: gone, with its status unknown.
  if (r < 0 && errno == ECHILD) {
    status_ = ExitStatus{-1};
    return false;
  }
  return true;
}

bool Process::Signal(int sig) {
  return Running() && kill(pid_, sig) == 0;
}
bool Process::SignalGroup(int sig) {
  return group_ && kill(-pid_, sig) == 0;
}

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
  return status_;
}

ExitStatus Process::Kill() {
  if (status_) return *status_;
  if (group_) kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  int raw = -1;
  while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  status_ = ExitStatus{raw};
  return *status_;
}

ExitStatus Process::Stop(std::chrono::milliseconds deadline) {
  if (Running()) kill(pid_, SIGTERM);
  if (auto s = Wait(deadline)) return *s;
  return Kill();
}

std::string Process::Stdout() const {
  return readFile(stdoutPath_);
}
std::string Process::Stderr() const {
  return readFile(stderrPath_);
}

bool Process::waitFor(const std::string& path, std::string_view text,
                      std::chrono::milliseconds deadline, size_t from) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    bool alive = Running();
    std::string data = readFile(path);
    if (data.size() > from && data.find(text, from) != std::string::npos) return true;
    if (!alive || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

bool Process::WaitForStdout(std::string_view text, std::chrono::milliseconds deadline,
                            size_t from) {
  return waitFor(stdoutPath_, text, deadline, from);
}

bool Process::WaitForStderr(std::string_view text, std::chrono::milliseconds deadline,
                            size_t from) {
  return waitFor(stderrPath_, text, deadline, from);
}

std::expected<RunResult, std::string> RunProcess(ProcessOptions options,
                                                 std::chrono::milliseconds deadline) {
  auto p = Process::Spawn(std::move(options));
  if (!p) return std::unexpected(p.error());
  auto status = (*p)->Wait(deadline);
  if (!status) {
    (*p)->Kill();
    return std::unexpected("did not end within " + std::to_string(deadline.count()) +
                           " ms; stderr: " + (*p)->Stderr());
  }
  return RunResult{*status, (*p)->Stdout(), (*p)->Stderr()};
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

StreamingServer::~StreamingServer() {
  // The dev server first: it is the NATS server's client.
  dev_.reset();
  nats_.reset();
}

std::string StreamingServer::URL() const {
  return "nats://127.0.0.1:" + std::to_string(port_);
}

std::string StreamingServer::natsURLForDevServer() const {
  if (options_.devServerNatsURL.empty()) return URL();
  std::string url = options_.devServerNatsURL;
  const std::string placeholder = "{port}", port = std::to_string(port_);
  for (auto at = url.find(placeholder); at != std::string::npos; at = url.find(placeholder, at))
    url.replace(at, placeholder.size(), port);
  return url;
}

std::expected<void, std::string> StreamingServer::startNats(bool anyPort) {
  std::string lastError;
  // A free port can be taken by a parallel test between the probe and the bind: try another.
  for (int attempt = 0; attempt < (anyPort ? 5 : 1); ++attempt) {
    if (anyPort) port_ = FreePort();
    if (port_ == 0) return std::unexpected("no free port");
    ProcessOptions o;
    o.args = {NatsServerPath(), "-a", "127.0.0.1", "-p", std::to_string(port_)};
    o.args.insert(o.args.end(), options_.natsArgs.begin(), options_.natsArgs.end());
    if (configDir_) o.args.insert(o.args.end(), {"-c", configDir_->File("nats.conf")});
    auto p = Process::Spawn(std::move(o));
    if (!p) return std::unexpected(p.error());
    if ((*p)->WaitForStderr("Server is ready")) {
      nats_ = std::move(*p);
      return {};
    }
    lastError = (*p)->Stderr();
  }
  return std::unexpected("nats-server did not start: " + lastError);
}

void StreamingServer::StopNats() {
  if (nats_) nats_->Stop();
  nats_.reset();
}

bool StreamingServer::StartNats() {
  if (nats_) return true;
  return startNats(false).has_value();
}

bool StreamingServer::RestartNats() {
  StopNats();
  return StartNats();
}

void StreamingServer::StopDevServer() {
  if (!dev_) return;
  dev_->Stop();
  pastDevLog_ += dev_->Stderr();
  dev_.reset();
}

bool StreamingServer::SignalDevServer(int sig) {
  return dev_ && dev_->Signal(sig);
}

bool StreamingServer::StartDevServer() {
  if (dev_) return true;
  ProcessOptions o;
  o.args = {DevServerPath(), "--nats", natsURLForDevServer(), "--cluster", options_.clusterID};
  o.args.insert(o.args.end(), options_.devServerArgs.begin(), options_.devServerArgs.end());
  o.env = options_.devServerEnv;
  auto p = Process::Spawn(std::move(o));
  if (!p) return false;
  dev_ = std::move(*p);
  // The line "ready" alone, written once the server serves.
  auto end = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    bool alive = dev_->Running();
    std::string log = dev_->Stderr();
    if (log.starts_with("ready\n") || log.find("\nready\n") != std::string::npos) return true;
    if (!alive || std::chrono::steady_clock::now() >= end) {
      StopDevServer();
      return false;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

bool StreamingServer::WaitForDevServerLog(std::string_view text, std::chrono::milliseconds deadline,
                                          size_t from) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    std::string log = DevServerLog();
    if (log.size() > from && log.find(text, from) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

std::string StreamingServer::DevServerLog() const {
  return pastDevLog_ + (dev_ ? dev_->Stderr() : std::string());
}

std::string StreamingServer::NatsLog() const {
  return nats_ ? nats_->Stderr() : std::string();
}

std::expected<std::unique_ptr<StreamingServer>, std::string> StreamingServer::Start(
    ServerOptions options) {
  std::unique_ptr<StreamingServer> s(new StreamingServer(std::move(options)));
  if (!s->options_.natsConfig.empty()) {
    auto dir = TempDir::Make();
    if (!dir) return std::unexpected(dir.error());
    s->configDir_ = std::move(*dir);
    if (!(std::ofstream(s->configDir_->File("nats.conf")) << s->options_.natsConfig))
      return std::unexpected("cannot write the nats-server configuration");
  }
  if (auto started = s->startNats(true); !started) return std::unexpected(started.error());
  if (!s->StartDevServer())
    return std::unexpected("kelvo-dev-server did not become ready: " + s->DevServerLog());
  return s;
}

JetStreamServers::~JetStreamServers() {
  for (auto& n : nodes_) n.process.reset();
}

std::string JetStreamServers::URL(int node) const {
  return "nats://127.0.0.1:" + std::to_string(nodes_[node].port);
}

std::string JetStreamServers::URL() const {
  std::string urls;
  for (int i = 0; i < Nodes(); ++i) urls += (i ? "," : "") + URL(i);
  return urls;
}

int JetStreamServers::NodeOf(std::string_view url) const {
  for (int i = 0; i < Nodes(); ++i) {
    const std::string suffix = ":" + std::to_string(nodes_[i].port);
    if (url.ends_with(suffix)) return i;
  }
  return -1;
}

std::string JetStreamServers::Log(int node) const {
  const Node& n = nodes_[node];
  return n.pastLog + (n.process ? n.process->Stderr() : std::string());
}

void JetStreamServers::Kill(int node) {
  Node& n = nodes_[node];
  if (!n.process) return;
  n.process->Kill();
  n.pastLog += n.process->Stderr();
  n.process.reset();
}

bool JetStreamServers::Restart(int node) {
  if (nodes_[node].process) return true;
  return startNode(node).has_value();
}

std::expected<void, std::string> JetStreamServers::startNode(int node) {
  Node& n = nodes_[node];
  ProcessOptions o;
  o.args = {NatsServerPath(),
            "-a",
            "127.0.0.1",
            "-p",
            std::to_string(n.port),
            "-n",
            "node" + std::to_string(node)};
  if (options_.jetstream) {
    o.args.insert(o.args.end(), {"-js", "-sd", dir_.File("node" + std::to_string(node))});
  }
  if (Nodes() > 1) {
    std::string routes;
    for (int i = 0; i < Nodes(); ++i) {
      if (i == node) continue;
      routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") +
                std::to_string(nodes_[i].clusterPort);
    }
    o.args.insert(o.args.end(),
                  {"--cluster_name", "kelvo-test", "--cluster",
                   "nats://127.0.0.1:" + std::to_string(n.clusterPort), "--routes", routes});
  }
  auto p = Process::Spawn(std::move(o));
  if (!p) return std::unexpected(p.error());
  if (!(*p)->WaitForStderr("Server is ready")) {
    return std::unexpected("nats-server did not start: " + (*p)->Stderr());
  }
  n.process = std::move(*p);
  return {};
}

std::expected<std::unique_ptr<JetStreamServers>, std::string> JetStreamServers::Start(
    JetStreamOptions options) {
  auto dir = TempDir::Make();
  if (!dir) return std::unexpected(dir.error());
  std::unique_ptr<JetStreamServers> s(new JetStreamServers(options, std::move(*dir)));
  s->nodes_.resize(std::max(1, options.nodes));
  for (auto& n : s->nodes_) {
    n.port = FreePort();
    n.clusterPort = FreePort();
    if (n.port == 0 || n.clusterPort == 0) return std::unexpected("no free port");
  }
  for (int i = 0; i < s->Nodes(); ++i) {
    if (auto started = s->startNode(i); !started) return std::unexpected(started.error());
  }
  return s;
}

}  // namespace kelvo::test
