// The README's commands as a user types them: every ```sh block runs with bash against a server
// of the test's own (the dev server, and nats-server -js with KELVO_TRANSPORT=jetstream), the
// built programs first on PATH and NATS_URL naming the server. Blocks fenced otherwise are
// configuration, or the setup, build and package commands that CI runs itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/assertions.h"
#include "tests/support/kelvo_runner.h"
#include "tests/support/server_fixture.h"
#include "tests/support/servers.h"

namespace kelvo::test {
namespace {

using ::testing::HasSubstr;

// The README's blocks fenced with `fence`, in order.
std::vector<std::string> blocksFenced(const std::string& fence) {
  std::ifstream in(KELVO_README);
  std::vector<std::string> blocks;
  std::string line, block;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside && line == fence) {
      inside = true;
      block.clear();
    } else if (inside && line == "```") {
      inside = false;
      blocks.push_back(block);
    } else if (inside) {
      block += line + "\n";
    }
  }
  return blocks;
}

std::vector<std::string> shellBlocks() {
  return blocksFenced("```sh");
}

// A block that reads what runs record on JetStream says so on its first line; over NATS
// Streaming it is refused, as the README says.
bool jetStreamOnly(const std::string& block) {
  return block.starts_with("# JetStream only\n");
}

// Ages and the values that change from run to run, as a reader would skip them.
std::string steady(const std::string& text) {
  static const std::regex kAge(R"(\b\d+[dhms](\d+[hms])*\b)");
  return std::regex_replace(text, kAge, "AGE");
}

// The lines of a Mermaid graph that a block printed, from "graph LR" on.
std::string mermaidIn(const std::string& out) {
  const size_t from = out.find("graph LR\n");
  if (from == std::string::npos) return {};
  std::string graph;
  std::istringstream in(out.substr(from));
  for (std::string line; std::getline(in, line);) {
    if (!graph.empty() && !line.starts_with("  ")) break;
    graph += line + "\n";
  }
  return graph;
}

// What the README says a block prints, by a piece of the block; `quiet`: and nothing on
// standard error.
struct Claim {
  std::string block, output;
  bool quiet = false;
};
const Claim kClaims[] = {
    {"echo B runs", "B runs\n"},
    {"sh -c 'exit 3'", "status 3\n"},
    {"KELVO_WAIT_TIMEOUT=2s kelvo", "gave up waiting: 1\n"},
    {"KELVO_WAIT_FAILED=skip kelvo -w demo.build", "deploy not run: 1\n"},
    {"kelvo-events status demo.deploy",
     " terminated PID 0: failure, exit code -1 (\"not run: demo.build failed: the job failed (an "
     "exit status other than 0, or a signal)\")\n"},
    {"KELVO_WAIT_MAX_AGE=1h kelvo", "N runs\n"},
    {"KELVO_WAIT_MAX_AGE=1s kelvo-events status demo.job-m",
     " success, exit code 0 (\"exit status 0\") [outside KELVO_WAIT_MAX_AGE 1s: a gate does not "
     "count it]\n"},
    {"echo deploying", "building\n"},
    {"flock -n", "importing\n"},
    {"kelvo-events status demo.job-e", "demo.job-f: no event yet\n"},
    {"kelvo-events succeed --yes demo.job-g", "H released\n"},
    {"kelvo-events tail", " demo.job-e #2 terminated PID "},
    {"kelvo-events check", "result: a run with these settings gets through to its launch\n"},
    {"KELVO_LOG_LEVEL=warning", "quiet\n", true},
    {"kelvo-events waiting 'demo.chain.>'",
     "  lacks demo.chain.a: a success 1s ago, but before this gate existed; it does not count: "
     "kelvo-events succeed demo.chain.a releases it\n"},
    {"kelvo-events waiting 'demo.chain.>'", "  lacks demo.chain.b: no event yet\n"},
    // C runs only after B's success; succeed's own line can come before or after B's.
    {"kelvo-events waiting 'demo.chain.>'", "C runs\n"},
    {"status --prometheus 'demo.chain.>'", "kelvo_waiting_runs{subject=\"demo.chain.a\"} 0\n"},
    {"kelvo-events prune --idle 30d", "nothing of kelvo's unused for 30d\n"},
};

std::string programPath() {
  std::string path;
  for (const std::string& program : {KelvoPath(), DevServerPath(), KelvoEventsPath()}) {
    if (program.empty()) continue;
    path += std::filesystem::path(program).parent_path().string() + ":";
  }
  return path + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
}

class Readme : public ::testing::TestWithParam<std::string> {};

TEST_P(Readme, EveryShellBlockRunsAndPrintsWhatItSays) {
  const TransportServers servers = StartTransportServers(GetParam());
  ASSERT_TRUE(servers.Started());
  std::vector<std::string> env = servers.Environment();
  env.push_back("PATH=" + programPath());
  auto dir = TempDir::Make();
  ASSERT_OK(dir);

  const auto blocks = shellBlocks();
  ASSERT_FALSE(blocks.empty());
  for (const Claim& claim : kClaims) {
    EXPECT_TRUE(std::ranges::any_of(
        blocks, [&](const std::string& b) { return b.find(claim.block) != std::string::npos; }))
        << "no README block holds " << claim.block;
  }
  const auto drawn = blocksFenced("```mermaid");
  for (const std::string& block : blocks) {
    SCOPED_TRACE(block);
    if (jetStreamOnly(block) && GetParam() != "jetstream") continue;
    auto r = RunProcess(Program({"bash", "-euo", "pipefail", "-c", block}, env, dir->Path()), 60s);
    ASSERT_OK(r);
    EXPECT_EQ(r->status.String(), "exit status 0") << r->out << r->err;
    for (const Claim& claim : kClaims) {
      if (block.find(claim.block) != std::string::npos) {
        EXPECT_THAT(steady(r->out), HasSubstr(steady(claim.output)));
        if (claim.quiet) {
          EXPECT_EQ(r->err, "");
        }
      }
    }
    // The graph drawn in the README is the one the block prints, but for the ages.
    if (const std::string graph = mermaidIn(r->out); !graph.empty()) {
      EXPECT_TRUE(std::ranges::any_of(drawn, [&](const std::string& d) {
        return steady(d) == steady(graph);
      })) << graph;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, Readme, ::testing::Values("stan", "jetstream"),
                         [](const auto& info) { return info.param; });

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The README's steps for Debian's nats-server service: its configuration as the package installs
// it, with the line the README appends, then the quick start over JetStream. The server listens
// on a free port instead of the service's, and the store is the test's.
TEST(ReadmeOnDebiansService, JetStreamStepsMakeTheQuickStartWork) {
  const std::string debianConfig = readFile("/etc/nats-server.conf");
  ASSERT_THAT(debianConfig, HasSubstr("port: 4222")) << "Debian's nats-server package is missing";

  const std::string readme = readFile(KELVO_README);
  const std::string_view start = "echo '", end = "' | sudo tee -a /etc/nats-server.conf";
  const size_t stop = readme.find(end);
  ASSERT_NE(stop, std::string::npos) << "the README no longer appends to the service's config";
  const size_t from = readme.rfind(start, stop) + start.size();
  std::string added = readme.substr(from, stop - from);
  const std::string store = "/var/lib/nats/jetstream";
  ASSERT_NE(added.find(store), std::string::npos) << added;

  auto dir = TempDir::Make();
  ASSERT_OK(dir);
  added.replace(added.find(store), store.size(), dir->Path() + "/store");
  const std::string config = dir->Path() + "/nats-server.conf";
  std::ofstream(config) << debianConfig << added << "\n";

  const int port = FreePort();
  auto server = StartNatsServer(port, {"-c", config});
  ASSERT_OK(server);
  ASSERT_THAT((*server)->Stderr(), HasSubstr("Starting JetStream"));

  const auto blocks = shellBlocks();
  const auto quickStart = std::ranges::find_if(
      blocks, [](const std::string& b) { return b.find("echo B runs") != std::string::npos; });
  ASSERT_NE(quickStart, blocks.end());
  auto r = RunProcess(Program({"bash", "-euo", "pipefail", "-c", *quickStart},
                              {"PATH=" + programPath(), "KELVO_TRANSPORT=jetstream",
                               "NATS_URL=nats://127.0.0.1:" + std::to_string(port)},
                              dir->Path()),
                      60s);
  ASSERT_OK(r);
  EXPECT_EQ(r->status.String(), "exit status 0") << r->out << r->err;
  EXPECT_EQ(r->out, "A runs\nB runs\n") << r->err;
}

// A port the user fixed for the demo that another server holds ends the demo at once, before it
// sets anything up or builds, with the way out.
TEST(ReadmeDemo, RefusesATakenPortAtOnce) {
  const int port = FreePort();
  auto server = StartNatsServer(port, {});
  ASSERT_OK(server);
  const std::string demo = std::filesystem::path(KELVO_README).parent_path() / "scripts/demo";
  for (const std::string transport : {"stan", "jetstream"}) {
    SCOPED_TRACE(transport);
    auto r = RunProcess(Program({demo}, {"KELVO_TRANSPORT=" + transport,
                                         "KELVO_DEMO_PORT=" + std::to_string(port)}),
                        20s);
    ASSERT_OK(r);
    EXPECT_EQ(r->status.String(), "exit status 1");
    EXPECT_EQ(r->out, "");
    EXPECT_THAT(r->err, HasSubstr("is in use by another server; choose a free port, or unset "
                                  "KELVO_DEMO_PORT and the demo picks one"));
  }
}

}  // namespace
}  // namespace kelvo::test
