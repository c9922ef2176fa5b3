// kelvo-dev-server: a single-node NATS Streaming server for tests and local trials.
#include <nats/nats.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "cmd/kelvo-dev-server/log.h"
#include "cmd/kelvo-dev-server/options.h"
#include "cmd/kelvo-dev-server/own_nats.h"
#include "cmd/kelvo-dev-server/server.h"
#include "lib/base/version.h"
#include "lib/log/log_level.h"
#include "lib/supervise/signals.h"
#include "lib/text/server_list.h"

namespace kd = kelvo::devserver;

namespace {

// Our own nats-server needs a moment to listen: retry while it runs. It asks for no
// credentials, so the environment's are not used with it.
std::expected<std::unique_ptr<kd::NatsConnection>, kelvo::Failure> connectOwn(
    kd::OwnNats& nats, const kd::Options& o) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto conn = kd::NatsConnection::Connect(
        nats.URL(), o.tlsCA, [](std::string_view) { return std::optional<std::string>(); });
    if (conn || !nats.Running() || std::chrono::steady_clock::now() >= end) return conn;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int serve(const kd::Options& o, const sigset_t& signals) {
  std::unique_ptr<kd::OwnNats> own;
  std::expected<std::unique_ptr<kd::NatsConnection>, kelvo::Failure> conn;
  if (o.natsURL.empty()) {
    auto started = kd::OwnNats::Start("127.0.0.1", o.ownPort);
    if (!started) {
      kd::Log(kelvo::log::ERROR, "cannot start nats-server: " + started.error().String());
      return 1;
    }
    own = std::move(*started);
    conn = connectOwn(*own, o);
  } else {
    conn = kd::NatsConnection::Connect(o.natsURL, o.tlsCA, kelvo::ProcessEnvironment());
  }
  if (!conn) {
    kd::Log(kelvo::log::ERROR, conn.error().String());
    return 1;
  }
  auto server = kd::Server::Start((*conn)->get(), o);
  if (!server) {
    kd::Log(kelvo::log::ERROR, server.error().String());
    return 1;
  }
  kd::Log(kelvo::log::INFO, "serving cluster id \"" + o.clusterID + "\" through " +
                                (own ? own->URL() : kelvo::text::ShownURLs(o.natsURL)));
  kd::LogRaw("ready");

  int status = 0;
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig == SIGCHLD) {
      if (own && !own->Running()) {
        kd::Log(kelvo::log::ERROR, "nats-server ended");
        status = 1;
        break;
      }
      continue;
    }
    kd::Log(kelvo::log::INFO, std::string("ending on ") + (sig == SIGINT    ? "interrupt"
                                                           : sig == SIGTERM ? "termination"
                                                                            : "hang-up"));
    break;
  }
  (*server)->Stop();
  conn->reset();
  // Handlers still running hold the server: free it only once the library's threads are gone.
  nats_CloseAndWait(2000);
  server->reset();
  own.reset();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = kd::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "kelvo-dev-server: %s\n\n%s", options.error().String().c_str(),
                 kd::Usage().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(kd::Usage().c_str(), stdout);
    return 0;
  }
  if (options->version) {
    std::fputs(kelvo::VersionText("kelvo-dev-server").c_str(), stdout);
    return 0;
  }
  // Refused as kelvo refuses it, before anything is started.
  const auto level = kelvo::LogLevelOf(kelvo::ProcessEnvironment()("KELVO_LOG_LEVEL"));
  if (!level) {
    std::fprintf(stderr, "%s\n", level.error().String().c_str());
    return 1;
  }
  if (*level) kd::SetLogThreshold(**level);
  // Blocked before any thread starts, so that every thread inherits the mask and only
  // sigwait sees them.
  sigset_t signals = kelvo::EndingSignals();
  sigaddset(&signals, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return serve(*options, signals);
}
