#include "cmd/kelvo/run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "cmd/kelvo/gate.h"
#include "lib/base/duration.h"
#include "lib/events/events.h"
#include "lib/log/default.h"
#include "lib/nats/subject.h"
#include "lib/supervise/command.h"
#include "lib/supervise/signals.h"
#include "lib/text/split.h"
#include "lib/transport/conn.h"
#include "lib/transport/identity.h"

namespace kelvo {
namespace {

// The event is tried through short outages; one that still cannot be delivered is reported,
// since a job waiting for it would otherwise wait for ever without anyone knowing why. The
// second line names what was lost and where, so that it can be published again by hand.
void publish(Conn& conn, const Event& event, const EventNotes& notes = {}) {
  if (auto sent = conn.Send(event, notes); !sent) {
    log::Warningf("could not publish event: %s", sent.error());
    if (auto bytes = Encode(event)) log::Warningf("lost event on %s: %s", conn.Subject, *bytes);
  }
}

// A launch the system refused shows its reason only in the error event; the log says it too,
// since the terminated line that follows can only say "<nil>".
void reportRefusedStart(const Failure& failure) {
  bool noInterpreter = false;
  for (const FailureMember& member : failure.Members()) {
    if (const auto* err = std::get_if<ErrnoValue>(&member.value))
      noInterpreter = err->value == ENOEXEC;
  }
  log::Errorf("command not started: %s%s", failure,
              noInterpreter ? std::string(" (a script needs a first line such as #!/bin/sh)")
                            : std::string());
}

// The streaming client's threads, started by these calls, are born with the relayed signals
// blocked: one that interrupted a poll of theirs would break the link to the server.
std::expected<std::unique_ptr<Conn>, Failure> connect(const ConnSettings& settings) {
  BlockRelayedSignals forOwnThreads;
  return NewConn(settings);
}

// The gates' subscriptions, requested together and awaited in the order of the command line:
// the first that failed ends the run with its failure (and its line alone), and the ones made
// are closed, most recent first, as when they were made one after another. madeNow: by gate,
// whether its durable was made just now.
std::expected<void, Failure> openGates(Conn& conn, const std::vector<std::string>& channels,
                                       const std::shared_ptr<PendingCount>& before,
                                       const SubscriptionOptions& opts, const WaitSettings& wait,
                                       SubscriptionSet& gates, std::vector<bool>& madeNow) {
  std::vector<std::unique_ptr<PendingSubscription>> requested;
  RequestBatch batch;  // gone before the requests it makes
  {
    BlockRelayedSignals forOwnThreads;
    for (const std::string& channel : channels) {
      requested.push_back(RequestGate(conn, channel, before, opts, wait));
      batch.Add(*requested.back());
    }
  }
  std::optional<Failure> failed;
  for (std::size_t i = 0; i < requested.size(); ++i) {
    auto sub = requested[i]->Await(!failed);
    if (sub) {
      madeNow.push_back((*sub)->MadeNow());
      gates.Add(std::move(*sub));
    } else if (!failed) {
      failed = sub.error();
      for (std::size_t later = i + 1; later < requested.size(); ++later)
        requested[later]->Abandon();
    }
  }
  if (failed) return std::unexpected(*failed);
  return {};
}

// The upstream's failure text is a third party's: one that would break the line is shown quoted.
std::string oneLine(const std::string& text) {
  const bool plain =
      std::ranges::none_of(text, [](unsigned char c) { return c < ' ' || c == 0x7f; });
  return plain ? text : QuoteMessageText(text);
}

// A wait that ended without opening: nothing is run. A skip says so on the run's own subject as a
// plain failed end, so that every reader (an older kelvo below this job too) takes it for a
// failure; the line says it too, one line whatever the upstream's failure text held.
JobEnd notRun(Conn& conn, const WaitEnd& end, const WaitSettings& wait) {
  if (end.how == WaitEnd::How::TimedOut) {
    log::Errorf("gave up waiting after %s: no success on %s", DurationText(*wait.timeout),
                text::Join(end.lacking, ", "));
  } else {
    log::Errorf("%s", oneLine(end.failure));
    publish(conn,
            TerminatedEvent{.PID = 0, .Success = false, .ExitCode = -1, .Comment = end.failure});
  }
  JobEnd ended;
  ended.NotRun = true;
  return ended;
}

// gates: the run's, all open by now (null for a run without gates).
JobEnd runCommand(Command& cmd, Conn& conn, PendingCount* gates) {
  JobEnd end;
  // Taken before the launch, so that the elapsed time is never shorter than the child's life.
  const auto launchedAt = std::chrono::steady_clock::now();
  if (auto started = cmd.Start(); !started) {
    reportRefusedStart(started.error());
    publish(conn, ErrorEvent{.Error = started.error()});
  } else {
    end.Launched = true;
    publish(conn, StartedEvent{.Command = cmd.Args, .PID = cmd.Process()->PID},
            {.after = gates != nullptr ? OpenedBy(gates->Gates()) : std::string()});
    if (gates != nullptr) conn.StopWaiting();
  }
  // Taken after a failed start too: it then reports "exec: not started".
  auto waited = cmd.Wait();
  EventNotes endNotes;
  if (end.Launched) {
    endNotes.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - launchedAt)
                             .count();
  }
  if (!waited) {
    publish(conn, ErrorEvent{.Error = waited.error()}, endNotes);
  } else {
    const ExitState& state = *cmd.State();
    publish(conn,
            TerminatedEvent{.PID = state.PID,
                            .Success = state.Success(),
                            .ExitCode = state.ExitCode(),
                            .Comment = state.String()},
            endNotes);
  }
  // A hang-up, interrupt or termination since the relay stopped has waited for the end event.
  ReleaseHeldSignal();
  end.State = cmd.State();
  return end;
}

}  // namespace

std::expected<JobEnd, Failure> Run(Config& config, std::vector<std::string> words,
                                   const WaitSettings& wait) {
  auto transport = TransportFrom(ProcessEnvironment());
  if (!transport) return std::unexpected(transport.error());
  auto cmd = NewCommand(std::move(words));
  if (!cmd) return std::unexpected(cmd.error());
  auto host = hostname();
  if (!host) return std::unexpected(host.error());
  const Digest digest = Sha1Digest((*cmd)->String());
  const std::string id = clientId(*host, digest);
  if (config.Subject.empty()) config.Subject = DefaultSubject(digest);
  const SubjectRules rules = transport->transport == Transport::Streaming
                                 ? SubjectRules::StreamingChannel
                                 : SubjectRules::Nats;
  if (auto valid = CheckSubjects(config.Subject, config.Wait, rules); !valid) {
    return std::unexpected(valid.error());
  }

  PreLaunchSignals endAtOnce;  // through the connect and the gates' requests
  const auto waitingSince = std::chrono::steady_clock::now();
  auto conn = connect({.choice = *transport,
                       .url = config.ServerURL,
                       .clusterID = config.ClusterID,
                       .clientId = id,
                       .subject = config.Subject,
                       .host = *host,
                       .sharedDelivery = true});
  if (!conn) return std::unexpected(conn.error());
  SubscriptionOptions opts{.DurableName = config.Durable.empty() ? id : config.Durable};
  if (wait.maxAge) opts.FirstStartAgo = *wait.maxAge;
  auto before = std::make_shared<PendingCount>();
  SubscriptionSet gates;  // declared after the connection, so closed before it
  std::vector<bool> madeNow;
  if (auto opened = openGates(**conn, config.Wait, before, opts, wait, gates, madeNow); !opened) {
    return std::unexpected(opened.error());
  }
  endAtOnce.Stop();
  (*cmd)->Prepare();  // while the gates wait, not after they open
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (wait.timeout) deadline = waitingSince + *wait.timeout;
  PendingCount::WaitingHandler shown;
  if (!config.Wait.empty()) {
    // Said once, when the wait begins; shown to others then and as each gate opens.
    shown = [&, said = false](const std::vector<WaitingGate>& state) mutable {
      if (!said) log::Infof("%s", WaitingLine(state, madeNow, wait));
      said = true;
      BlockRelayedSignals forOwnThreads;  // the record's thread is born here
      (*conn)->ShowWaiting(state, opts);
    };
  }
  if (const WaitEnd end = before->WaitUntil(deadline, shown); end.how != WaitEnd::How::Open) {
    return notRun(**conn, end, wait);
  }

  return runCommand(**cmd, **conn, config.Wait.empty() ? nullptr : before.get());
}

}  // namespace kelvo
