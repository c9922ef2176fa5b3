#include "cmd/kelvo-dev-server/options.h"

#include <charconv>
#include <cmath>
#include <map>

#include "lib/nats/defaults.h"

namespace kelvo::devserver {

namespace {

// "30s", "250ms", "1.5s", "2m"; a bare number is seconds.
std::expected<Clock::duration, Failure> ParseDuration(const std::string& text) {
  static const std::map<std::string, double> units = {
      {"", 1.0}, {"ms", 1e-3}, {"s", 1.0}, {"m", 60.0}, {"h", 3600.0}};
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  auto unit = units.find(std::string(end, text.data() + text.size()));
  if (ec != std::errc() || unit == units.end() || !std::isfinite(value) || value <= 0)
    return std::unexpected(Failure::Plain("invalid duration \"" + text + "\""));
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(value * unit->second));
}

}  // namespace

std::string Usage() {
  return "Usage: kelvo-dev-server [options]\n"
         "\n"
         "A single-node NATS Streaming server for tests and local trials, served through a NATS\n"
         "server. State is kept in memory only.\n"
         "\n"
         "Options:\n"
         "  --nats URL           NATS server(s) to serve through, comma-separated (default: start\n"
         "                       a nats-server on 127.0.0.1:4222 and stop it on exit)\n"
         "  --port N             port of the nats-server it starts without --nats (default: 4222)\n"
         "  --cluster ID         cluster id to answer to (default: " +
         std::string(kDefaultClusterID) +
         ")\n"
         "  --ack-delay D        hold each publication's acknowledgement back for D (default: 0)\n"
         "  --hb-interval D      interval of heartbeats to clients (default: 30s)\n"
         "  --hb-timeout D       how long a client has to answer a heartbeat (default: 10s)\n"
         "  --hb-fail-count N    unanswered heartbeats after which a client is removed (default: "
         "10)\n"
         "  --tls-ca FILE        CA certificates for a tls:// NATS server\n"
         "  -h, --help           show this help\n"
         "  --version            show the version\n"
         "\n"
         "Durations: a number with ms, s, m or h (250ms, 2s); a bare number is seconds.\n"
         "\n"
         "Environment, read with --nats as kelvo reads it (a nats-server it starts needs none):\n"
         "  NATS_CREDS FILE      credentials file: user JWT and NKey seed\n"
         "  NATS_NKEY FILE       NKey seed file\n"
         "  NATS_USER, NATS_PASSWORD\n"
         "                       user name and password\n"
         "                       (credentials in a --nats URL win over these four)\n"
         "  NATS_CA FILE         trusted CA certificates; switches TLS on\n"
         "  NATS_CERT, NATS_KEY  client certificate and its key, for mutual TLS; switch TLS on\n"
         "\n"
         "KELVO_LOG_LEVEL=debug, info, warning or error: the least severe lines it writes\n"
         "(default: every line; info and debug write the same).\n"
         "\n"
         "Writes \"ready\" on standard error once it serves; SIGINT, SIGTERM or SIGHUP end it.\n";
}

std::expected<Options, Failure> ParseOptions(const std::vector<std::string>& words) {
  Options o;
  o.clusterID = std::string(kDefaultClusterID);
  for (size_t i = 0; i < words.size(); ++i) {
    std::string name = words[i], value;
    bool inlineValue = false;
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    if (name == "-h" || name == "--help") {
      o.help = true;
      continue;
    }
    if (name == "--version") {
      o.version = true;
      continue;
    }
    static const char* withValue[] = {"--nats",       "--cluster",       "--hb-interval",
                                      "--hb-timeout", "--hb-fail-count", "--tls-ca",
                                      "--port",       "--ack-delay"};
    bool known = false;
    for (const char* n : withValue) known = known || name == n;
    if (!known) return std::unexpected(Failure::Plain("unknown option " + words[i]));
    if (!inlineValue) {
      if (i + 1 >= words.size())
        return std::unexpected(Failure::Plain("option " + name + " needs a value"));
      value = words[++i];
    }
    if (name == "--nats") {
      o.natsURL = value;
    } else if (name == "--cluster") {
      if (value.empty()) return std::unexpected(Failure::Plain("empty cluster id"));
      o.clusterID = value;
    } else if (name == "--tls-ca") {
      o.tlsCA = value;
    } else if (name == "--hb-fail-count" || name == "--port") {
      int n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      bool port = name == "--port";
      if (ec != std::errc() || end != value.data() + value.size() || n < 1 || (port && n > 65535))
        return std::unexpected(
            Failure::Plain(std::string(port ? "invalid port" : "invalid heartbeat failure count") +
                           " \"" + value + "\""));
      (port ? o.ownPort : o.heartbeat.failCount) = n;
    } else {
      auto d = ParseDuration(value);
      if (!d) return std::unexpected(d.error());
      (name == "--hb-interval"  ? o.heartbeat.interval
       : name == "--hb-timeout" ? o.heartbeat.timeout
                                : o.ackDelay) = *d;
    }
  }
  return o;
}

}  // namespace kelvo::devserver
