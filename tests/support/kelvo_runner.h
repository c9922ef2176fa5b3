// Helpers for the tests that drive the kelvo binary against a streaming server.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/servers.h"
#include "tests/support/streaming_client.h"

namespace kelvo::test {

std::string KelvoPath();
std::string KelvoEventsPath();

// Options for a program run with the test's environment plus env.
ProcessOptions Program(std::vector<std::string> args, std::vector<std::string> env = {},
                       std::string workDir = {});

// {kelvo, -s, the server's URL, -c, its cluster id} followed by rest.
std::vector<std::string> KelvoArgs(const StreamingServer& server, std::vector<std::string> rest);

// One of our programs (kelvo, kelvo-events) on the servers' URLs, then rest, over JetStream:
// KELVO_TRANSPORT=jetstream, then env (which may override it).
ProcessOptions OverJetStream(const JetStreamServers& servers, std::string program,
                             std::vector<std::string> rest, std::vector<std::string> env = {});

// One line of kelvo's standard error: a log line split into level and message, or (level empty)
// any other line, such as the child's own output.
struct LogLine {
  std::string level;
  std::string message;
  bool operator==(const LogLine&) const = default;
};
std::vector<LogLine> LogLines(std::string_view stderrText);
// Only the messages of the lines at the given level.
std::vector<std::string> Messages(std::string_view stderrText, std::string_view level);

// The PID of "started command `...`, PID: N"; empty when there is no such line.
std::string StartedPID(std::string_view stderrText);

// The events kelvo publishes for a job of these words that exits 0, as the bytes a peer reads
// (words that need no JSON escape).
std::string StartedEvent(const std::vector<std::string>& argv, const std::string& pid);
std::string TerminatedEvent(const std::string& pid);

// A success of another job as kelvo publishes it, for opening a gate.
inline constexpr std::string_view kSuccess =
    R"({"PID":4242,"Success":true,"ExitCode":0,"Comment":"exit status 0"})";

// Publishes {"Success":false} on channel until the waiting instance logs a message received on
// it, which proves its gate's subscription is in place. False if it never did.
bool AwaitGate(StreamingClient& client, Process& kelvo, const std::string& channel);

// Identity computed the way a peer would, independently of kelvo's code.
std::string Sha1Hex(std::string_view text);
std::string HostName();
std::string HexOf(std::string_view bytes);

// A client id for the test's own streaming client that no kelvo instance uses.
std::string PeerID();

}  // namespace kelvo::test
