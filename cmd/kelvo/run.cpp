#include "cmd/kelvo/run.h"

#include <memory>

#include "cmd/kelvo/command.h"
#include "cmd/kelvo/conn.h"
#include "cmd/kelvo/events.h"
#include "cmd/kelvo/gate.h"
#include "cmd/kelvo/identity.h"
#include "cmd/kelvo/signals.h"
#include "cmd/kelvo/subject.h"
#include "lib/log/default.h"

namespace kelvo {
namespace {

// The open gate subscriptions; closed most recent first on every way out.
class OpenGates {
 public:
  OpenGates() = default;
  OpenGates(const OpenGates&) = delete;
  OpenGates& operator=(const OpenGates&) = delete;
  ~OpenGates() {
    while (!subs_.empty()) {
      IgnoreError(subs_.back()->Close());
      subs_.pop_back();
    }
  }
  void Add(std::unique_ptr<Subscription> sub) { subs_.push_back(std::move(sub)); }

 private:
  std::vector<std::unique_ptr<Subscription>> subs_;
};

// The event is tried through short outages; one that still cannot be delivered is reported,
// since a job waiting for it would otherwise wait for ever without anyone knowing why.
void publish(Conn& conn, const Event& event) {
  if (auto sent = conn.Send(event); !sent) {
    log::Warningf("could not publish event: %s", sent.error());
  }
}

// The streaming client's threads, started by these calls, are born with the relayed signals
// blocked: one that interrupted a poll of theirs would break the link to the server.
std::expected<std::unique_ptr<Conn>, Failure> connect(const ConnSettings& settings) {
  BlockRelayedSignals forOwnThreads;
  return NewConn(settings);
}

std::expected<std::unique_ptr<Subscription>, Failure> openGate(Conn& conn,
                                                               const std::string& channel,
                                                               std::shared_ptr<PendingCount> before,
                                                               const SubscriptionOptions& opts) {
  BlockRelayedSignals forOwnThreads;
  return waitFor(conn, channel, std::move(before), opts);
}

JobEnd runCommand(Command& cmd, Conn& conn) {
  JobEnd end;
  if (auto started = cmd.Start(); !started) {
    publish(conn, ErrorEvent{.Error = started.error()});
  } else {
    end.Launched = true;
    publish(conn, StartedEvent{.Command = cmd.Args, .PID = cmd.Process()->PID});
  }
  // Taken after a failed start too: it then reports "exec: not started".
  if (auto waited = cmd.Wait(); !waited) {
    publish(conn, ErrorEvent{.Error = waited.error()});
  } else {
    const ExitState& state = *cmd.State();
    publish(conn, TerminatedEvent{.PID = state.PID,
                                  .Success = state.Success(),
                                  .ExitCode = state.ExitCode(),
                                  .Comment = state.String()});
  }
  // A hang-up, interrupt or termination since the relay stopped has waited for the end event.
  ReleaseHeldSignal();
  end.State = cmd.State();
  return end;
}

}  // namespace

std::expected<JobEnd, Failure> Run(Config& config, std::vector<std::string> words) {
  auto transport = transportFrom(ProcessEnvironment());
  if (!transport) return std::unexpected(transport.error());
  auto cmd = NewCommand(std::move(words));
  if (!cmd) return std::unexpected(cmd.error());
  auto host = hostname();
  if (!host) return std::unexpected(host.error());
  const Digest digest = commandLineDigest((*cmd)->String());
  const std::string id = clientId(*host, digest);
  if (config.Subject.empty()) config.Subject = defaultSubject(digest);
  if (auto valid = checkSubjects(config.Subject, config.Wait); !valid) {
    return std::unexpected(valid.error());
  }

  PreLaunchSignals endAtOnce;  // through the connect and the gates' requests
  auto conn = connect({.choice = *transport,
                       .url = config.ServerURL,
                       .clusterID = config.ClusterID,
                       .clientId = id,
                       .subject = config.Subject});
  if (!conn) return std::unexpected(conn.error());
  const SubscriptionOptions opts{.DurableName = config.Durable.empty() ? id : config.Durable};
  auto before = std::make_shared<PendingCount>();
  OpenGates gates;  // declared after the connection, so closed before it
  for (const std::string& channel : config.Wait) {
    auto sub = openGate(**conn, channel, before, opts);
    if (!sub) return std::unexpected(sub.error());
    gates.Add(std::move(*sub));
  }
  endAtOnce.Stop();
  (*cmd)->Prepare();  // while the gates wait, not after they open
  before->Wait();

  return runCommand(**cmd, **conn);
}

}  // namespace kelvo
