/*
 * Builds the command lines and environments for the programs under test, and turns their standard
 * error back into values a test can compare. LogLines does the parsing; Messages filters its
 * result by level, and StartedPID searches the NOTICE messages, so a change to the log pattern
 * reaches all three. The expected events and the identity hashes are computed here without calling
 * the program's own code, so a mistake there cannot hide itself.
 */
#include "tests/support/kelvo_runner.h"

#include <openssl/evp.h>

#include <atomic>
#include <fstream>
#include <random>
#include <regex>

namespace kelvo::test {

std::string KelvoPath() {
  return KELVO_BINARY;
}

std::string KelvoEventsPath() {
  return KELVO_EVENTS_BINARY;
}

ProcessOptions Program(std::vector<std::string> args, std::vector<std::string> env,
                       std::string workDir) {
  ProcessOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.workDir = std::move(workDir);
  return options;
}

std::vector<std::string> KelvoArgs(const StreamingServer& server, std::vector<std::string> rest) {
  std::vector<std::string> args = {KelvoPath(), "-s", server.URL(), "-c", server.ClusterID()};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

ProcessOptions OverJetStream(const JetStreamServers& servers, std::string program,
                             std::vector<std::string> rest, std::vector<std::string> env) {
  std::vector<std::string> args = {std::move(program), "-s", servers.URL()};
  args.insert(args.end(), rest.begin(), rest.end());
  // Placed ahead of the caller's entries, because the override the header allows depends on this
  // order.
  env.insert(env.begin(), "KELVO_TRANSPORT=jetstream");
  return Program(std::move(args), std::move(env));
}

std::vector<LogLine> LogLines(std::string_view stderrText) {
  static const std::regex kLine(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) kelvo \[([A-Z]+)\]: (.*)$)");
  std::vector<LogLine> lines;
  size_t start = 0;
  while (start < stderrText.size()) {
    size_t end = stderrText.find('\n', start);
    // A last line without a newline still counts, so output caught mid-write gives a partial
    // entry. "a\n\nb" gives three entries, the middle one empty.
    if (end == std::string_view::npos) end = stderrText.size();
    std::string line(stderrText.substr(start, end - start));
    std::smatch m;
    if (std::regex_match(line, m, kLine)) {
      lines.push_back({m[2], m[3]});
    } else {
      lines.push_back({"", line});
    }
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> Messages(std::string_view stderrText, std::string_view level) {
  std::vector<std::string> out;
  for (auto& line : LogLines(stderrText))
    if (line.level == level) out.push_back(line.message);
  return out;
}

std::string StartedEvent(const std::vector<std::string>& argv, const std::string& pid) {
  std::string json = R"({"Command":[)";
  // The words go in unescaped: {"a", "b"} becomes "a","b", while a quote or backslash would break
  // the JSON.
  for (size_t i = 0; i < argv.size(); ++i) json += (i ? ",\"" : "\"") + argv[i] + "\"";
  return json + R"(],"PID":)" + pid + "}";
}

std::string TerminatedEvent(const std::string& pid) {
  return R"({"PID":)" + pid + R"(,"Success":true,"ExitCode":0,"Comment":"exit status 0"})";
}

std::string StartedPID(std::string_view stderrText) {
  // The greedy match runs to the last "`, PID: ", so a command that itself contains backticks
  // still parses.
  static const std::regex kStarted(R"(^started command `.*`, PID: (\d+)$)");
  for (const auto& message : Messages(stderrText, "NOTICE")) {
    std::smatch m;
    if (std::regex_match(message, m, kStarted)) return m[1];
  }
  return {};
}

bool AwaitGate(StreamingClient& client, Process& kelvo, const std::string& channel) {
  const std::string seen = "subject:\"" + channel + "\"";
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < end) {
    // Repeated each round, since one publish may come before the subscription. The channel can
    // therefore end up holding several of these messages.
    if (!client.Publish(channel, R"({"Success":false})")) return false;
    if (kelvo.WaitForStderr(seen, 100ms)) return true;
    // Checked after the wait, so a message logged just before the process exits still counts.
    if (!kelvo.Running()) return false;
  }
  return false;
}

std::string HexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that a byte such as 0xAF indexes 10 and 15, giving "af", rather than a negative
  // position.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Sha1Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  return HexOf({reinterpret_cast<const char*>(digest), size});
}

std::string HostName() {
  std::ifstream in("/proc/sys/kernel/hostname");
  std::string name;
  std::getline(in, name);
  return name;
}

std::string PeerID() {
  static std::atomic<int> next = 0;
  // The counter keeps ids distinct within this process even if the random number repeats; the
  // random part separates test processes running side by side.
  return "peer-" + std::to_string(std::random_device{}()) + "-" + std::to_string(next++);
}

}  // namespace kelvo::test
