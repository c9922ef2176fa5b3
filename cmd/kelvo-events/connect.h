// kelvo-events's link to the event server: kelvo's own connection, both transports, with the
// same settings and environment as kelvo, under a client id of its own.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "cmd/kelvo-events/options.h"
#include "lib/chain/chain.h"
#include "lib/transport/conn.h"

namespace kelvo::events {

// Connects to the servers of the options; `subject` is the one events are published on (empty
// for a connection that only watches). On JetStream its stream is found or made as kelvo does.
[[nodiscard]] std::expected<std::unique_ptr<Conn>, Failure> Connect(const Options& options,
                                                                    const TransportChoice& choice,
                                                                    std::string subject);

// Each subject of the options by kelvo's own rules (a literal subject, and on NATS Streaming a
// channel name the server takes), as kelvo refuses a bad -S: `invalid subject "jobs.>": ...`.
// A wildcard would publish on no job's subject, and on JetStream make a stream that captures
// every later job's.
[[nodiscard]] std::expected<void, Failure> CheckSubjects(const Options& options,
                                                         const TransportChoice& choice);

// The same for tail and status, which on JetStream also take wildcards ("jobs.>", "jobs.*.done"):
// one that NATS would refuse as a filter is refused as such, and over NATS Streaming, which has
// no wildcard channels, any wildcard is.
[[nodiscard]] std::expected<void, Failure> CheckFilters(const Options& options,
                                                        const TransportChoice& choice);

// The read-only link through which the chain is read, under kelvo-events's own client id.
[[nodiscard]] std::expected<std::unique_ptr<chain::Source>, Failure> ConnectSource(
    const Options& options, const TransportChoice& choice);

// A command that reads JetStream's own records, refused over NATS Streaming, before connecting.
[[nodiscard]] std::expected<void, Failure> NeedsJetStream(std::string_view command,
                                                          const TransportChoice& choice);

// Where events go, for the operator: "NATS Streaming cluster ID at URL" or "JetStream at URL",
// the URLs without their user parts.
std::string Where(const Options& options, const TransportChoice& choice);

// Writes the failure's text alone on standard error, as kelvo does; gives the exit status.
int Fail(const Failure& failure);

// Writes "kelvo-events: " and the text on standard error.
void Say(std::string_view text);

}  // namespace kelvo::events
