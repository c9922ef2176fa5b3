/*
 * Turns the words after the program's name, with defaults from the environment, into options to
 * run with, a request for help or the version, or a failure that says what is wrong. Parse fills
 * in the environment's values first and then walks the words once, so an option given on the line
 * overwrites them. Whether the options suit the command is judged by check after the walk, which
 * is why they may stand before or after it. The text for --listen is only tested there and stays
 * text in Options; ListenAddressOf splits it into host and port.
 */
#include "cmd/kelvo-events/options.h"

#include <optional>
#include <string_view>

#include "lib/base/duration.h"
#include "lib/nats/defaults.h"

namespace kelvo::events {
namespace {

// Shown when the command is missing or unknown. It is written out by hand, so a command added to
// commandNamed has to be added here and in the help texts too.
constexpr std::string_view kCommands =
    "tail, status, succeed, check, waiting, graph, prune or serve";

// A variable that is set but empty counts as unset: the fallback is used and the origin reads
// "default". The origin is written through `from`, beside the returned value.
std::string fromEnvironment(const Environment& env, std::string_view name,
                            std::string_view fallback, std::string& from) {
  auto value = env(name);
  const bool set = value && !value->empty();
  from = set ? std::string(name) : "default";
  return set ? *value : std::string(fallback);
}

// Names match whole and in lower case; "stat" or "Tail" gives nullopt, which Parse reports as an
// unknown command.
std::optional<Command> commandNamed(std::string_view name) {
  if (name == "tail") return Command::Tail;
  if (name == "status") return Command::Status;
  if (name == "succeed") return Command::Succeed;
  if (name == "check") return Command::Check;
  if (name == "waiting") return Command::Waiting;
  if (name == "graph") return Command::Graph;
  if (name == "prune") return Command::Prune;
  if (name == "serve") return Command::Serve;
  return std::nullopt;
}

// The option that owns a word of the forms -s, -sVALUE, -s=VALUE, --server, --server=VALUE,
// with the value when it is attached.
struct Valued {
  // A pointer to the member lets Parse store the value and its origin in one place for both
  // options.
  std::string Options::*field = nullptr;
  // nullopt means the value is the next word. An attached empty value, as in "-s=", is present and
  // empty, so no further word is taken for it.
  std::optional<std::string> value;
  // Views a string literal in kNames, so it stays valid after valuedOption returns.
  std::string_view name;  // the short form, for the operator
};

std::optional<Valued> valuedOption(std::string_view word) {
  struct Name {
    std::string_view shortName, longName;
    std::string Options::*field;
  };
  static constexpr Name kNames[] = {{"-s", "--server", &Options::serverURL},
                                    {"-c", "--clusterID", &Options::clusterID}};
  for (const Name& n : kNames) {
    if (word == n.shortName || word == n.longName)
      return Valued{n.field, std::nullopt, n.shortName};
    // The '=' is part of the match, so --serverURL does not pass as --server and ends as an
    // unknown option.
    if (word.starts_with(std::string(n.longName) + "=")) {
      return Valued{n.field, std::string(word.substr(n.longName.size() + 1)), n.shortName};
    }
    // Both -sHOST and -s=HOST give HOST; just one '=' is dropped, so -s==x gives "=x". Long forms
    // cannot match here, as their second character is a dash. Any other word that begins with -s
    // or -c is taken as that option with a value attached, which matters when adding a single-dash
    // option.
    if (word.starts_with(n.shortName)) {
      std::string_view rest = word.substr(n.shortName.size());
      if (rest.starts_with('=')) rest.remove_prefix(1);
      return Valued{n.field, std::string(rest), n.shortName};
    }
  }
  return std::nullopt;
}

using Flag = bool Options::*;

// The flag a word names; nullptr for a word that names none.
Flag flagOption(std::string_view word) {
  // Flags match as whole words and take no value, so --json=1 matches nothing here and ends as an
  // unknown option.
  if (word == "--all") return &Options::all;
  if (word == "--json") return &Options::json;
  if (word == "--prometheus") return &Options::prometheus;
  if (word == "--mermaid") return &Options::mermaid;
  if (word == "--dot") return &Options::dot;
  if (word == "-y" || word == "--yes") return &Options::yes;
  return nullptr;
}

// Gives the first objection it finds. Options foreign to the command are refused before clashes
// between options, and the later tests rely on that order.
std::expected<void, Failure> check(const Options& o) {
  auto onlyFor = [](std::string_view option, std::string_view command) {
    return std::unexpected(
        Failure::Plain(std::string(option) + " is an option of " + std::string(command)));
  };
  auto plain = [](std::string text) { return std::unexpected(Failure::Plain(std::move(text))); };
  const Command c = o.command;
  if (c != Command::Tail && o.all) return onlyFor("--all", "tail");
  if (c != Command::Tail && c != Command::Status && o.json) {
    return onlyFor("--json", "tail and status");
  }
  if (c != Command::Status && o.prometheus) return onlyFor("--prometheus", "status");
  if (c != Command::Graph && o.mermaid) return onlyFor("--mermaid", "graph");
  if (c != Command::Graph && o.dot) return onlyFor("--dot", "graph");
  if (c != Command::Succeed && c != Command::Prune && o.yes) {
    return onlyFor("--yes", "succeed and prune");
  }
  // The text, not idleFor, tells whether --idle was given, because idleFor already holds the
  // default. --listen is told the same way, by a text that is not empty.
  if (c != Command::Prune && !o.idle.empty()) return onlyFor("--idle", "prune");
  if (c != Command::Serve && !o.listen.empty()) return onlyFor("--listen", "serve");
  if (!o.listen.empty()) {
    // Parsed only to refuse a malformed address here, as a command line error; the parsed form is
    // dropped.
    if (auto address = ListenAddressOf(o.listen); !address) return std::unexpected(address.error());
  }
  // The message can name status because --prometheus with any other command was refused above. The
  // same holds for graph in the next test.
  if (o.json && o.prometheus) return plain("status takes one of --json and --prometheus");
  if (o.mermaid && o.dot) return plain("graph takes one of --mermaid and --dot");
  if (c == Command::Succeed && o.subjects.size() != 1) return plain("succeed takes one subject");
  if (c == Command::Prune && !o.subjects.empty()) {
    return plain("prune takes no subject (it looks at all that kelvo made)");
  }
  // Without subjects, status for machines reads the whole chain; waiting, every run.
  const bool wholeChain = c == Command::Status && (o.json || o.prometheus);
  // "status --json" passes and reads the whole chain, while plain "status" is refused. For check,
  // waiting, graph and serve the subjects are optional.
  if (o.subjects.empty() &&
      (c == Command::Tail || c == Command::Succeed || (c == Command::Status && !wholeChain))) {
    return plain("no subject given");
  }
  for (const auto& subject : o.subjects) {
    // An empty argument, such as an unset shell variable in quotes, is too short to count as an
    // option and arrives here as a subject.
    if (subject.empty()) return std::unexpected(Failure::Plain(std::string("an empty subject")));
  }
  return {};
}

}  // namespace

// Walks the words once by index, since an option may consume the word after it. When an option is
// repeated, the last value holds.
std::expected<Request, Failure> Parse(std::span<const std::string> words, const Environment& env) {
  Options o;
  o.serverURL = fromEnvironment(env, "NATS_URL", kDefaultServerURL, o.serverFrom);
  o.clusterID = fromEnvironment(env, "NATS_CLUSTER_ID", kDefaultClusterID, o.clusterFrom);
  std::optional<Command> command;
  bool optionsEnd = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // An empty word or a lone dash is not an option. After "--" nothing is, so "tail -- -x" reads
    // -x as a subject.
    const bool option = !optionsEnd && word.size() > 1 && word[0] == '-';
    if (!option) {
      if (!optionsEnd && word == "-")
        return std::unexpected(Failure::Plain(std::string("unknown option -")));
      // The first plain word is the command and every later one a subject, also after "--".
      if (command) {
        o.subjects.push_back(word);
      } else if (!(command = commandNamed(word))) {
        return std::unexpected(Failure::Plain("unknown command \"" + word + "\" (want " +
                                              std::string(kCommands) + ")"));
      }
      continue;
    }
    // The marker itself is dropped; a second "--" is then an ordinary word.
    if (word == "--") {
      optionsEnd = true;
    } else if (word == "-h" || word == "--help") {
      // Returns at once, before check, so help needs no command and later words are not read. A
      // mistake in an earlier word is still reported first.
      return HelpRequest{};
    } else if (word == "--version") {
      return VersionRequest{};
    } else if (word == "--listen" || word.starts_with("--listen=")) {
      if (word == "--listen") {
        if (i + 1 == words.size())
          return std::unexpected(Failure::Plain("option " + word + " needs a value"));
        // Moves the index on, so the loop does not read the value again as a word of its own.
        o.listen = words[++i];
      } else {
        o.listen = word.substr(std::string_view("--listen=").size());
      }
      // Options and check take an empty text to mean that --listen was not given. Without this
      // test "--listen=" would quietly pass as if it were absent.
      if (o.listen.empty())
        return std::unexpected(Failure::Plain(std::string("an empty --listen")));
    } else if (auto flag = flagOption(word)) {
      // flagOption gives a null member pointer for no match, which tests false; a pointer to a
      // real member is never null, even for the first one in the struct.
      o.*flag = true;
    } else if (word == "--idle" || word.starts_with("--idle=")) {
      if (word == "--idle" && i + 1 == words.size()) {
        return std::unexpected(Failure::Plain("option " + word + " needs a value"));
      }
      // 7 is the length of "--idle=". The text is kept as typed for check, and the parsed span
      // goes to idleFor.
      o.idle = word == "--idle" ? words[++i] : word.substr(7);
      auto parsed = ParseDuration(o.idle);
      if (!parsed) {
        return std::unexpected(Failure::Plain("invalid duration " + Quote(o.idle) +
                                              " for --idle (want a count and a unit, d, h, m or "
                                              "s, such as 90s, 1h30m or 7d)"));
      }
      o.idleFor = *parsed;
    } else if (auto valued = valuedOption(word)) {
      if (!valued->value) {
        // The next word is taken whatever it looks like: "-s --help" makes --help the server
        // value. Only the end of the line counts as a missing value.
        if (i + 1 == words.size())
          return std::unexpected(Failure::Plain("option " + word + " needs a value"));
        valued->value = words[++i];
      }
      // The value and its origin are set together, so the origin never names the environment for a
      // value from the line. It is the short form even when the long one was typed: --server is
      // recorded as -s.
      o.*(valued->field) = std::move(*valued->value);
      (valued->field == &Options::serverURL ? o.serverFrom : o.clusterFrom) = valued->name;
    } else {
      return std::unexpected(Failure::Plain("unknown option " + word));
    }
  }
  // Tested only after the walk, since options may come before the command.
  if (!command)
    return std::unexpected(
        Failure::Plain("no command given (want " + std::string(kCommands) + ")"));
  o.command = *command;
  // Needs the command and all options settled, so it comes last; "--json tail jobs.a" is accepted
  // for that reason.
  if (auto checked = check(o); !checked) return std::unexpected(checked.error());
  return o;
}

std::expected<ListenAddress, Failure> ListenAddressOf(std::string_view text) {
  auto refused = [&] {
    return std::unexpected(
        Failure::Plain("--listen wants ADDRESS:PORT, not \"" + std::string(text) + "\""));
  };
  // The last colon is the separator, because an IPv6 address has colons of its own: "[::1]:8222"
  // splits at index 5 into "[::1]" and "8222". A colon at index 0 means there is no host.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return refused();
  std::string_view host = text.substr(0, colon), digits = text.substr(colon + 1);
  if (host.starts_with('[')) {
    // The shortest accepted form has one character between the brackets, so "[]" is refused. What
    // stands inside is not examined here.
    if (!host.ends_with(']') || host.size() < 3) return refused();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return refused();  // an IPv6 address is written in brackets
  }
  int port = 0;
  // At most five digits keeps the sum below at 99999 or less, so the int cannot overflow. Leading
  // zeros count towards the five: 00080 is port 80.
  if (digits.empty() || digits.size() > 5) return refused();
  for (char c : digits) {
    if (c < '0' || c > '9') return refused();
    port = port * 10 + (c - '0');
  }
  // Catches what five digits still allow, such as 0 or 70000.
  if (port < 1 || port > 65535) return refused();
  return ListenAddress{std::string(host), port};
}

std::string ListenAddress::String() const {
  // A colon in the host marks an IPv6 address, whose brackets ListenAddressOf removed; they are
  // put back so that the result can be parsed again.
  const bool six = host.find(':') != std::string::npos;
  return (six ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Ends in a newline, as main and Usage append their own text straight after it.
std::string Synopsis() {
  return "Usage: kelvo-events [options] tail [--all] [--json] SUBJECT...\n"
         "       kelvo-events [options] status [--json | --prometheus] SUBJECT...\n"
         "       kelvo-events [options] succeed [--yes] SUBJECT\n"
         "       kelvo-events [options] check [SUBJECT...]\n"
         "       kelvo-events [options] waiting [CHANNEL...]\n"
         "       kelvo-events [options] graph [--mermaid | --dot] [SUBJECT...]\n"
         "       kelvo-events [options] prune [--idle DURATION] [--yes]\n"
         "       kelvo-events [options] serve [--listen ADDRESS:PORT] [SUBJECT...]\n";
}

// The default server and listen address are inserted from their constants and follow a change
// there. The seven days for --idle are written out, so a change of kDefaultIdle has to be repeated
// in this text, as does a change to the options Parse accepts.
std::string Usage() {
  return Synopsis() +
         "\n"
         "Shows the events that kelvo jobs publish, releases a job that waits for one, and\n"
         "checks what a kelvo run with the same settings would meet; on JetStream, shows the\n"
         "chain the jobs form and what waits in it, and cleans up what kelvo left unused.\n"
         "\n"
         "Commands:\n"
         "  tail SUBJECT...      print each event on the subjects as it comes, until interrupted\n"
         "                       (JetStream: a wildcard takes every stream of a matching subject)\n"
         "  status SUBJECT...    print the last event on each subject and when it came "
         "(JetStream:\n"
         "                       wildcards too; with --json or --prometheus and no subject, every\n"
         "                       job of the chain)\n"
         "  succeed SUBJECT      publish a success event on the subject, as a job that ended\n"
         "                       well would, after asking on the terminal\n"
         "  check [SUBJECT...]   connect as kelvo would and take the subjects as a run does;\n"
         "                       say what was found and what to do (status 0: a run gets through)\n"
         "  waiting [CHANNEL...] JetStream: every run waiting now (on those channels), with what\n"
         "                       it still lacks and why the last event there did not release it\n"
         "  graph [SUBJECT...]   JetStream: the chain (or its subjects matching those given), one\n"
         "                       node per subject, one edge per gate\n"
         "  prune                JetStream: list kelvo's streams, gate consumers and waiting\n"
         "                       records that nothing used for a while; delete them with --yes\n"
         "  serve [SUBJECT...]   JetStream: a read-only page of the chain (or its subjects\n"
         "                       matching those given) kept up to date: its graph, its jobs and\n"
         "                       their runs; /api/jobs and /metrics for machines\n"
         "\n"
         "Options:\n"
         "  -s, --server URL     NATS server(s), comma-separated (default: $NATS_URL, else\n"
         "                       " +
         std::string(kDefaultServerURL) +
         ")\n"
         "  -c, --clusterID ID   cluster id of the NATS Streaming server (default:\n"
         "                       $NATS_CLUSTER_ID, else kelvo's default)\n"
         "  --all                tail: print the stored events first, oldest first\n"
         "  --json               tail: print each event's bytes as they were published;\n"
         "                       status: one JSON array, an object per subject\n"
         "  --prometheus         status: the Prometheus text format (node_exporter's textfile\n"
         "                       collector)\n"
         "  --mermaid            graph: in Mermaid's language\n"
         "  --dot                graph: in Graphviz's language\n"
         "  --idle DURATION      prune: unused for at least this long, such as 12h or 7d\n"
         "                       (default: 7d)\n"
         "  -y, --yes            succeed: publish without asking; prune: delete what it lists\n"
         "  --listen ADDRESS:PORT\n"
         "                       serve: where to answer (default " +
         std::string(kDefaultListen) +
         ", this machine only)\n"
         "  -h, --help           show this help\n"
         "  --version            show the version\n"
         "\n"
         "Environment, as kelvo reads it: KELVO_TRANSPORT (stan or jetstream),\n"
         "KELVO_STREAM_REPLICAS, KELVO_INBOX_PREFIX, NATS_CREDS, NATS_NKEY, NATS_USER,\n"
         "NATS_PASSWORD, NATS_CA, NATS_CERT, NATS_KEY; and KELVO_LOG_LEVEL (debug, info, warning\n"
         "or error; default info).\n"
         "\n"
         "Exit status: 0 when done (tail and serve: ended by SIGINT, SIGTERM or SIGHUP; check: a\n"
         "run would get through), 1 on a failure or a refusal, 2 for a malformed command line.\n";
}

}  // namespace kelvo::events
