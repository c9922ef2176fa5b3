// kelvo-events's command line: a command, its subjects, and the options of the connection and of
// the command. The connection's defaults are kelvo's, from the same environment variables.
#pragma once

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/failure.h"

#include "lib/base/environment.h"

namespace kelvo::events {

enum class Command { Tail, Status, Succeed, Check, Waiting, Graph, Prune, Serve };

// What prune takes for unused when --idle is not given.
inline constexpr std::chrono::days kDefaultIdle{7};

struct Options {
  Command command = Command::Tail;
  std::vector<std::string> subjects;
  std::string serverURL;    // -s, else $NATS_URL, else kelvo's default
  std::string clusterID;    // -c, else $NATS_CLUSTER_ID, else kelvo's default
  bool all = false;         // tail: the stored events first
  bool json = false;        // tail: each event's bytes; status: the jobs as JSON
  bool prometheus = false;  // status: the Prometheus text format
  bool mermaid = false;     // graph: in Mermaid's language
  bool dot = false;         // graph: in Graphviz's
  bool yes = false;         // succeed, prune: without asking
  std::string idle;         // prune: --idle as given, else empty
  std::chrono::seconds idleFor{kDefaultIdle};
  std::string listen;  // serve: ADDRESS:PORT, else kDefaultListen
  // Where serverURL and clusterID came from: "-s" or "-c", the variable's name, or "default".
  std::string serverFrom, clusterFrom;
};

struct HelpRequest {};
struct VersionRequest {};
using Request = std::variant<Options, HelpRequest, VersionRequest>;

// Reads the words after the program's name; a malformed line gives the reason.
[[nodiscard]] std::expected<Request, Failure> Parse(std::span<const std::string> words,
                                                    const Environment& env);

// serve's --listen: an address (a name, an IPv4 address, or an IPv6 one in brackets) and a
// port from 1 to 65535.
struct ListenAddress {
  std::string host;  // without brackets
  int port = 0;
  std::string String() const;  // as given back to the operator: "[::1]:8222"
};
[[nodiscard]] std::expected<ListenAddress, Failure> ListenAddressOf(std::string_view text);

// The forms of the command line, shown after a malformed one.
std::string Synopsis();
// The whole help.
std::string Usage();

// Where serve answers unless --listen says otherwise: this machine only.
inline constexpr std::string_view kDefaultListen = "127.0.0.1:8222";

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

}  // namespace kelvo::events
