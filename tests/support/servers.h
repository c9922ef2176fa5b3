// Servers of one test on free loopback ports: a streaming server (a real nats-server plus
// kelvo-dev-server) and nats-server with JetStream, one node or a cluster. Every server is
// stopped (killed and reaped) when its object is destroyed, also when the test fails.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kelvo::test {

// Paths of the binaries and folders the tests drive, fixed at build time.
std::string DevServerPath();   // kelvo-dev-server
std::string NatsServerPath();  // nats-server
std::string NodePath();        // node
std::string NodeDir();         // tests/e2e/node (package.json, node_modules, the scripts)

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
int FreePort();

// nats-server on 127.0.0.1:port with the extra args, once it serves. The one way the servers
// below start a NATS server.
std::expected<std::unique_ptr<Process>, std::string> StartNatsServer(int port,
                                                                     std::vector<std::string> args);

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
  // The text of a nats-server configuration file for every node (ping_interval, ...), given
  // with -c; ports, routes and the store still come from the command line.
  std::string config = "";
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
  bool Signal(int node,
              int sig);  // e.g. SIGSTOP to freeze it (Kill and the destructor still end it)
  // Starts a stopped node again on the same ports and store; true once it serves.
  bool Restart(int node);
  // Removes a stopped node's store, as a server restored from nothing has none.
  void WipeStore(int node);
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
