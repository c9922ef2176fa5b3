// End-to-end test helpers: child processes that are always stopped, and a streaming server
// (a real nats-server plus kelvo-dev-server) on free loopback ports for one test.
//
// Every object here kills and reaps what it started when it is destroyed, so a failing
// assertion never leaves a process behind. Nothing sleeps for a fixed time: waits poll for a
// condition (a line in a log, the end of a process) until a deadline, which only bounds a hang.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::test {

using namespace std::chrono_literals;

// Generous bound for one wait in a test; reached only when something hangs.
inline constexpr std::chrono::milliseconds kDeadline = 20s;

// Paths of the binaries and folders the tests drive, fixed at build time.
std::string DevServerPath();   // kelvo-dev-server
std::string NatsServerPath();  // nats-server
std::string NodePath();        // node
std::string NodeDir();         // tests/e2e/node (package.json, node_modules, the scripts)

// A fresh directory from mkdtemp, removed with its contents on destruction.
class TempDir {
 public:
  static std::expected<TempDir, std::string> Make();
  TempDir(TempDir&&) noexcept;
  TempDir& operator=(TempDir&&) noexcept;
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

struct ProcessOptions {
  std::vector<std::string> args;  // args[0] is the program; a name without '/' is looked up on PATH
  std::vector<std::string> env;   // "NAME=value" entries set on top of the inherited environment
  std::vector<std::string> unset;  // names removed from the inherited environment
  std::string workDir;             // empty: the test's working directory
  std::string stdinPath = "/dev/null";
  bool newProcessGroup = true;  // its own group, so that the destructor also stops its children
  // Standard input a pseudo-terminal instead of stdinPath, and the process's controlling
  // terminal (/dev/tty), in a session of its own; Type and WaitForTerminal work its other end.
  bool terminal = false;
};

// How a process ended.
struct ExitStatus {
  int raw = 0;  // the wait status
  bool Exited() const;
  int Code() const;            // exit code, -1 when killed by a signal
  int Signal() const;          // terminating signal, 0 after an exit
  std::string String() const;  // "exit status 3", "signal 9"
};

// One child process with its standard output and error captured to files. It inherits no
// descriptor but the three standard ones, and starts with default signal dispositions and an
// empty mask. It is killed (PR_SET_PDEATHSIG) when the thread that spawned it ends, so that a
// crashing test leaves nothing behind: spawn from a thread that lives as long as the child.
class Process {
 public:
  static std::expected<std::unique_ptr<Process>, std::string> Spawn(ProcessOptions options);
  ~Process();  // SIGKILL (to the group when it has its own) and reap, if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t PID() const { return pid_; }
  bool Running();
  bool Signal(int sig);       // to the process only
  bool SignalGroup(int sig);  // to its process group (needs newProcessGroup)
  // Waits for its end; nullopt when the deadline passed first (it is left running).
  std::optional<ExitStatus> Wait(std::chrono::milliseconds deadline = kDeadline);
  ExitStatus Kill();  // SIGKILL and reap; the status of its end (also when it had ended already)
  // SIGTERM, wait up to the deadline, then SIGKILL; the status of its end.
  ExitStatus Stop(std::chrono::milliseconds deadline = kDeadline);

  std::string Stdout() const;  // everything written so far
  std::string Stderr() const;
  // Wait until the captured output holds `text` (true), or the process ended or the deadline
  // passed without it (false). `from` skips that many leading bytes, to wait for a later line.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds deadline = kDeadline,
                     size_t from = 0);
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds deadline = kDeadline,
                     size_t from = 0);
  // With a terminal: types text on it; waits until it has shown text (prompts and the echo of
  // what was typed), which Terminal() then holds.
  bool Type(std::string_view text);
  bool WaitForTerminal(std::string_view text, std::chrono::milliseconds deadline = kDeadline);
  const std::string& Terminal() const { return shown_; }
  const std::string& StdoutPath() const { return stdoutPath_; }
  const std::string& StderrPath() const { return stderrPath_; }

 private:
  Process(TempDir dir, pid_t pid, bool group);
  bool waitFor(const std::string& path, std::string_view text, std::chrono::milliseconds deadline,
               size_t from);
  TempDir dir_;
  pid_t pid_;
  bool group_;
  std::optional<ExitStatus> status_;
  std::string stdoutPath_, stderrPath_;
  int terminal_ = -1;  // the pseudo-terminal's controlling end
  std::string shown_;
};

// Runs a program to its end and returns its status; the deadline bounds a hang (then it is
// killed and the result is a failure).
struct RunResult {
  ExitStatus status;
  std::string out, err;
};
std::expected<RunResult, std::string> RunProcess(ProcessOptions options,
                                                 std::chrono::milliseconds deadline = kDeadline);

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
int FreePort();

struct ServerOptions {
  std::vector<std::string> natsArgs;  // extra nats-server args (e.g. --user/--pass, --tls...)
  // The text of a nats-server configuration file (authorization, tls, operator, ...), written
  // for the server and given with -c; address and port still come from its command line.
  std::string natsConfig;
  // URL the dev server uses, "{port}" standing for the NATS port (which is picked at Start, so
  // that a busy port can be retried); empty: nats://127.0.0.1:{port}.
  std::string devServerNatsURL;
  std::vector<std::string> devServerArgs;  // e.g. "--hb-interval", "200ms"
  std::vector<std::string> devServerEnv;   // "NAME=value", e.g. the NATS_* credential files
  std::string clusterID = "test-cluster";
};

// nats-server on a free 127.0.0.1 port plus kelvo-dev-server serving a cluster id through it.
// Both are stopped (killed and reaped) in the destructor.
class StreamingServer {
 public:
  static std::expected<std::unique_ptr<StreamingServer>, std::string> Start(
      ServerOptions options = {});
  ~StreamingServer();

  std::string URL() const;  // nats://127.0.0.1:PORT (what clients connect to)
  int Port() const { return port_; }
  const std::string& ClusterID() const { return options_.clusterID; }

  // Stop nats-server and start it again on the same port; true once it serves again.
  bool RestartNats();
  void StopNats();
  bool StartNats();
  void StopDevServer();           // SIGTERM and reap; its log stays readable
  bool SignalDevServer(int sig);  // e.g. SIGSTOP to make it hang (the destructor still kills it)
  bool StartDevServer();          // a new instance (empty state); true after its "ready" line
  // Wait until the dev server's log holds `text` after the bytes already seen at `from`.
  bool WaitForDevServerLog(std::string_view text, std::chrono::milliseconds deadline = kDeadline,
                           size_t from = 0);
  std::string DevServerLog() const;  // its stderr so far (all instances)
  std::string NatsLog() const;       // nats-server's stderr so far (the current instance)

 private:
  explicit StreamingServer(ServerOptions options) : options_(std::move(options)) {}
  std::expected<void, std::string> startNats(bool anyPort);
  std::string natsURLForDevServer() const;
  ServerOptions options_;
  std::optional<TempDir> configDir_;  // holds the nats-server configuration file
  int port_ = 0;
  std::unique_ptr<Process> nats_;
  std::unique_ptr<Process> dev_;
  std::string pastDevLog_;  // log of stopped dev server instances
};

struct JetStreamOptions {
  int nodes = 1;          // more than one: a cluster, the nodes routed to each other
  bool jetstream = true;  // false: a plain nats-server, without JetStream
};

// nats-server with JetStream on free 127.0.0.1 ports, its file store in a directory of its own
// that outlives a node's restart. All nodes are stopped in the destructor.
class JetStreamServers {
 public:
  static std::expected<std::unique_ptr<JetStreamServers>, std::string> Start(
      JetStreamOptions options = {});
  ~JetStreamServers();

  std::string URL() const;          // every node's URL, comma separated
  std::string URL(int node) const;  // nats://127.0.0.1:PORT
  int Nodes() const { return int(nodes_.size()); }
  // The node a client connected to, by its port in the URL it reports; -1 when none matches.
  int NodeOf(std::string_view url) const;

  void Kill(int node);  // SIGKILL and reap
  // Starts a stopped node again on the same ports and store; true once it serves.
  bool Restart(int node);
  std::string Log(int node) const;

 private:
  struct Node {
    int port = 0, clusterPort = 0;
    std::unique_ptr<Process> process;
    std::string pastLog;
  };
  explicit JetStreamServers(JetStreamOptions options, TempDir dir)
      : options_(options), dir_(std::move(dir)) {}
  std::expected<void, std::string> startNode(int node);
  JetStreamOptions options_;
  TempDir dir_;
  std::vector<Node> nodes_;
};

}  // namespace kelvo::test
