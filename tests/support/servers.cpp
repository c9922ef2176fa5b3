/*
 * Starts real server processes on loopback ports and counts one as up only once its stderr says
 * so. Each nats-server goes through StartNatsServer; the two classes add ports, configuration
 * files and, for streaming, a dev server started after the NATS server it connects to. Ports are
 * chosen in Start and then kept, so a URL handed out stays good across a stop and restart. A null
 * process pointer means stopped, and starting or stopping branches on it. The logs of stopped dev
 * servers and killed nodes are saved as text before the process object goes.
 */
#include "tests/support/servers.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstdint>
#include <random>
#include <thread>
#include <utility>

namespace kelvo::test {

namespace {

constexpr auto kPoll = 5ms;

}  // namespace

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

// Blocks until the log says the server is ready, so the caller can connect at once. On failure the
// stderr is copied into the error before the process object is dropped on return.
std::expected<std::unique_ptr<Process>, std::string> StartNatsServer(
    int port, std::vector<std::string> args) {
  ProcessOptions o;
  o.args = {NatsServerPath(), "-a", "127.0.0.1", "-p", std::to_string(port)};
  o.args.insert(o.args.end(), args.begin(), args.end());
  auto p = Process::Spawn(std::move(o));
  if (!p) return std::unexpected(p.error());
  if (!(*p)->WaitForStderr("Server is ready"))
    return std::unexpected("nats-server did not start: " + (*p)->Stderr());
  return p;
}

// Below the kernel's range of ephemeral ports (32768 and up), from which every outgoing
// connection of the suites running beside takes its own port: one picked there could be taken
// by a client between the look and the server's bind.
int FreePort() {
  // One engine per process, seeded from the system's randomness, so suites running in parallel are
  // unlikely to draw the same ports in the same order.
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> below(10000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = below(pick);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // The bind is the test: it fails when another socket holds the port, and the close below gives
    // the port back for the server. Running out of draws, or failing to make a socket, yields 0,
    // which callers take as no free port.
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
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

// With anyPort, each of up to five attempts draws a new port. Without it there is one attempt on
// the number already in port_, since the dev server and the clients were given that one. The error
// returned is the last attempt's.
std::expected<void, std::string> StreamingServer::startNats(bool anyPort) {
  std::string lastError;
  // A free port can be taken by a parallel test between the probe and the bind: try another.
  for (int attempt = 0; attempt < (anyPort ? 5 : 1); ++attempt) {
    if (anyPort) port_ = FreePort();
    if (port_ == 0) return std::unexpected("no free port");
    std::vector<std::string> args = options_.natsArgs;
    if (configDir_) args.insert(args.end(), {"-c", configDir_->File("nats.conf")});
    auto p = StartNatsServer(port_, std::move(args));
    if (p) {
      nats_ = std::move(*p);
      return {};
    }
    lastError = p.error();
  }
  return std::unexpected(lastError);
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
  // Stop, read, then drop: this order keeps what the server writes while shutting down, and the
  // text must be copied before the process object goes.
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
    // Asked before the log is read, so that a process found dead is judged by a log taken after
    // its end. In the other order, a line written between the two reads could be missed.
    bool alive = dev_->Running();
    std::string log = dev_->Stderr();
    // Both forms demand the whole line: "not ready\n" matches neither, and a "ready\n" that opens
    // the log has no newline before it.
    if (log.starts_with("ready\n") || log.find("\nready\n") != std::string::npos) return true;
    if (!alive || std::chrono::steady_clock::now() >= end) {
      // Moves the failed instance's log to pastDevLog_, where Start finds it for its error
      // message, and leaves dev_ null so that a later call can try again.
      StopDevServer();
      return false;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

// The offset counts bytes across all instances: after 300 bytes seen before a restart, passing 300
// skips an old line among them and finds the new instance's. The log is searched before the clock
// is checked, so even a zero deadline gets one look.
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
    // The stream is a temporary that closes at the end of the condition, so the text is in the
    // file before nats-server opens it.
    if (!(std::ofstream(s->configDir_->File("nats.conf")) << s->options_.natsConfig))
      return std::unexpected("cannot write the nats-server configuration");
  }
  // An early return from here on destroys s, whose destructor ends whatever was started.
  if (auto started = s->startNats(true); !started) return std::unexpected(started.error());
  if (!s->StartDevServer())
    return std::unexpected("kelvo-dev-server did not become ready: " + s->DevServerLog());
  return s;
}

JetStreamServers::~JetStreamServers() {
  for (auto& n : nodes_) n.process.reset();
}

// The node must lie between 0 and Nodes() - 1, here and in the other methods that take one, as it
// indexes nodes_ directly.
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

// The log is saved after the kill and before the process object goes, so Log still shows this run
// once Restart has begun another.
void JetStreamServers::Kill(int node) {
  Node& n = nodes_[node];
  if (!n.process) return;
  n.process->Kill();
  n.pastLog += n.process->Stderr();
  n.process.reset();
}

bool JetStreamServers::Signal(int node, int sig) {
  return nodes_[node].process && nodes_[node].process->Signal(sig);
}

// Does nothing while the node runs, as its files would vanish under it. The path has to stay the
// one startNode passes with -sd.
void JetStreamServers::WipeStore(int node) {
  if (nodes_[node].process) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_.File("node" + std::to_string(node)), ignored);
}

bool JetStreamServers::Restart(int node) {
  if (nodes_[node].process) return true;
  return startNode(node).has_value();
}

// The arguments derive from the index, the options and the stored ports alone, so a restarted node
// gets its old name, store and routes back.
std::expected<void, std::string> JetStreamServers::startNode(int node) {
  Node& n = nodes_[node];
  std::vector<std::string> args = {"-n", "node" + std::to_string(node)};
  if (options_.jetstream) {
    args.insert(args.end(), {"-js", "-sd", dir_.File("node" + std::to_string(node))});
  }
  if (!options_.config.empty()) args.insert(args.end(), {"-c", dir_.File("nats.conf")});
  if (Nodes() > 1) {
    std::string routes;
    for (int i = 0; i < Nodes(); ++i) {
      if (i == node) continue;
      routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") +
                std::to_string(nodes_[i].clusterPort);
    }
    args.insert(args.end(),
                {"--cluster_name", "kelvo-test", "--cluster",
                 "nats://127.0.0.1:" + std::to_string(n.clusterPort), "--routes", routes});
  }
  auto p = StartNatsServer(n.port, std::move(args));
  if (!p) return std::unexpected(p.error());
  n.process = std::move(*p);
  return {};
}

std::expected<std::unique_ptr<JetStreamServers>, std::string> JetStreamServers::Start(
    JetStreamOptions options) {
  auto dir = TempDir::Make();
  if (!dir) return std::unexpected(dir.error());
  std::unique_ptr<JetStreamServers> s(new JetStreamServers(options, std::move(*dir)));
  if (!options.config.empty() && !(std::ofstream(s->dir_.File("nats.conf")) << options.config))
    return std::unexpected("cannot write the nats-server configuration");
  // A count of 0 or less still gives one node.
  s->nodes_.resize(std::max(1, options.nodes));
  // A port that was free a moment ago can be taken before a node binds it: then every node
  // starts again on other ports, since the routes name them all.
  std::string lastError;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // All ports are set before the first node starts, because startNode reads the cluster ports of
    // the others. The loop also stops the nodes that a failed attempt left running.
    for (auto& n : s->nodes_) {
      if (n.process) n.process->Stop();
      n.process.reset();
      n.port = FreePort();
      n.clusterPort = FreePort();
      if (n.port == 0 || n.clusterPort == 0) return std::unexpected("no free port");
    }
    bool all = true;
    // Each node must report ready before the next one starts, so node 0 comes up before its peers
    // exist. Nothing here waits for the routes between them to connect.
    for (int i = 0; i < s->Nodes() && all; ++i) {
      if (auto started = s->startNode(i); !started) {
        lastError = started.error();
        all = false;
      }
    }
    if (all) return s;
  }
  return std::unexpected(lastError);
}

}  // namespace kelvo::test
