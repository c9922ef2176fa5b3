/*
 * Holds the steps that commands of kelvo-events take before their own work: checking the subjects
 * against the transport, opening a connection or a chain source under a client id of this process,
 * and naming the place connected to. The checks need no connection, so a command can run them
 * first and fail early. Failures are returned to the caller, not printed; Fail and Say write to
 * standard error, which leaves standard output to a command's results.
 */
#include "cmd/kelvo-events/connect.h"

#include <unistd.h>

#include "lib/log/writer.h"
#include "lib/nats/subject.h"
#include "lib/text/server_list.h"
#include "lib/transport/identity.h"

namespace kelvo::events {
namespace {

// One per process, so that any number of watchers run beside each other and beside the jobs:
// NATS Streaming refuses a second connection under a client id already connected.
std::string ownClientId(const std::string& host) {
  // The hash gives a host name of any length or spelling 12 hex digits, which suit a client id; a
  // dot in the name would not. The process id tells apart several commands on one host: process
  // 4711 gets "kelvo-events-", the 12 digits and "-4711".
  return "kelvo-events-" + Sha1Hex(host).substr(0, 12) + "-" + std::to_string(getpid());
}

// Through the log's standard-error stream, so that the line never mixes with a log line.
void writeError(const std::string& line) {
  IgnoreError(log::StandardError()->Write(line));
}

}  // namespace

// The subject may be empty, as when check only opens the connection and names its subjects later,
// one watch at a time.
std::expected<std::unique_ptr<Conn>, Failure> Connect(const Options& options,
                                                      const TransportChoice& choice,
                                                      std::string subject) {
  auto host = hostname();
  if (!host) return std::unexpected(host.error());
  // The host goes with a success that succeed publishes, as with a run's events.
  return NewConn({.choice = choice,
                  .url = options.serverURL,
                  .clusterID = options.clusterID,
                  .clientId = ownClientId(*host),
                  .subject = std::move(subject),
                  .host = *host});
}

// For literal subjects only. Streaming channels have rules of their own, so the same name can pass
// for one transport and fail for the other. The first bad subject ends the check and is the one
// reported.
std::expected<void, Failure> CheckSubjects(const Options& options, const TransportChoice& choice) {
  const SubjectRules rules = choice.transport == Transport::Streaming
                                 ? SubjectRules::StreamingChannel
                                 : SubjectRules::Nats;
  for (const std::string& subject : options.subjects) {
    if (auto ok = CheckSubject(subject, rules); !ok) return ok;
  }
  return {};
}

// As CheckSubjects, but wildcards pass with JetStream. To check one, its wildcard tokens are
// replaced by a plain name and the result is judged as a subject: "jobs.*.done" is checked as
// "jobs.x.done".
std::expected<void, Failure> CheckFilters(const Options& options, const TransportChoice& choice) {
  for (const std::string& subject : options.subjects) {
    if (!chain::IsWildcard(subject)) {
      if (auto ok = CheckSubject(subject, choice.transport == Transport::Streaming
                                              ? SubjectRules::StreamingChannel
                                              : SubjectRules::Nats);
          !ok) {
        return ok;
      }
      continue;
    }
    if (choice.transport == Transport::Streaming) {
      return std::unexpected(Failure::Plain("the wildcard subject " + Quote(subject) +
                                            " needs JetStream (KELVO_TRANSPORT=jetstream): NATS "
                                            "Streaming channels are literal names"));
    }
    // Its wildcard tokens taken for names, the rest as for a subject.
    std::string literal;
    std::string_view rest = subject;
    while (true) {
      const std::size_t dot = rest.find('.');
      const std::string_view token = rest.substr(0, dot);
      // Tested here because the replacement below would hide it: "a.>.b" would become "a.x.b" and
      // pass.
      if (token == ">" && dot != std::string_view::npos) {
        return std::unexpected(
            Failure::Plain("invalid subject " + Quote(subject) + ": \">\" is not its last token"));
      }
      // Only a token that is a wildcard as a whole is replaced. In "a*.b" the star stays in the
      // literal, for SubjectProblem to judge, and so does the empty token of "a..b".
      literal += token == "*" || token == ">" ? std::string("x") : std::string(token);
      if (dot == std::string_view::npos) break;
      literal += '.';
      rest.remove_prefix(dot + 1);
    }
    if (auto problem = SubjectProblem(literal)) {
      return std::unexpected(Failure::Plain("invalid subject " + Quote(subject) + ": " + *problem));
    }
  }
  return {};
}

std::expected<std::unique_ptr<chain::Source>, Failure> ConnectSource(
    const Options& options, const TransportChoice& choice) {
  auto host = hostname();
  if (!host) return std::unexpected(host.error());
  return chain::Source::Connect({.choice = choice,
                                 .url = options.serverURL,
                                 .clusterID = options.clusterID,
                                 .clientId = ownClientId(*host),
                                 .subject = ""});
}

// Lets a command stop with a plain reason before it connects; the command's name goes into the
// text as the operator typed it.
std::expected<void, Failure> NeedsJetStream(std::string_view command,
                                            const TransportChoice& choice) {
  if (choice.transport == Transport::JetStream) return {};
  return std::unexpected(Failure::Plain(
      "kelvo-events " + std::string(command) +
      " needs JetStream (KELVO_TRANSPORT=jetstream): it reads the gates' consumers and the "
      "waiting runs' records, which NATS Streaming does not keep"));
}

std::string Where(const Options& options, const TransportChoice& choice) {
  const std::string urls = text::ShownURLs(options.serverURL);
  if (choice.transport == Transport::JetStream) return "JetStream at " + urls;
  return "NATS Streaming cluster " + options.clusterID + " at " + urls;
}

// Returns the exit status, so that a command can end with the message and its status in one
// statement.
int Fail(const Failure& failure) {
  writeError(failure.String() + "\n");
  return kExitFailure;
}

void Say(std::string_view text) {
  writeError("kelvo-events: " + std::string(text) + "\n");
}

}  // namespace kelvo::events
