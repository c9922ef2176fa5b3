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
std::expected<std::string, Failure> ownClientId() {
  auto host = hostname();
  if (!host) return std::unexpected(host.error());
  return "kelvo-events-" + Sha1Hex(*host).substr(0, 12) + "-" + std::to_string(getpid());
}

// Through the log's standard-error stream, so that the line never mixes with a log line.
void writeError(const std::string& line) {
  IgnoreError(log::StandardError()->Write(line));
}

}  // namespace

std::expected<ConnSettings, Failure> Settings(const Options& options, const TransportChoice& choice,
                                              std::string subject) {
  auto id = ownClientId();
  if (!id) return std::unexpected(id.error());
  return ConnSettings{.choice = choice,
                      .url = options.serverURL,
                      .clusterID = options.clusterID,
                      .clientId = *id,
                      .subject = std::move(subject)};
}

std::expected<std::unique_ptr<Conn>, Failure> Connect(const Options& options,
                                                      const TransportChoice& choice,
                                                      std::string subject) {
  auto settings = Settings(options, choice, std::move(subject));
  if (!settings) return std::unexpected(settings.error());
  return NewConn(*settings);
}

std::expected<void, Failure> CheckSubjects(const Options& options, const TransportChoice& choice) {
  const SubjectRules rules = choice.transport == Transport::Streaming
                                 ? SubjectRules::StreamingChannel
                                 : SubjectRules::Nats;
  for (const std::string& subject : options.subjects) {
    if (auto ok = CheckSubject(subject, rules); !ok) return ok;
  }
  return {};
}

std::string Where(const Options& options, const TransportChoice& choice) {
  const std::string urls = text::ShownURLs(options.serverURL);
  if (choice.transport == Transport::JetStream) return "JetStream at " + urls;
  return "NATS Streaming cluster " + options.clusterID + " at " + urls;
}

int Fail(const Failure& failure) {
  writeError(failure.String() + "\n");
  return kExitFailure;
}

void Say(std::string_view text) {
  writeError("kelvo-events: " + std::string(text) + "\n");
}

}  // namespace kelvo::events
