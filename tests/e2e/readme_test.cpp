// The README's commands as a user types them: every ```sh block runs with bash against a server
// of the test's own (the dev server, and nats-server -js with KELVO_TRANSPORT=jetstream), the
// built programs first on PATH and NATS_URL naming the server. Blocks fenced otherwise are
// configuration, or the setup, build and package commands that CI runs itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/kelvo_runner.h"
#include "tests/support/servers.h"

namespace kelvo::test {
namespace {

using ::testing::HasSubstr;

std::vector<std::string> shellBlocks() {
  std::ifstream in(KELVO_README);
  std::vector<std::string> blocks;
  std::string line, block;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside && line == "```sh") {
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

// What the README says a block prints, by a piece of the block; `quiet`: and nothing on
// standard error.
struct Claim {
  std::string block, output;
  bool quiet = false;
};
const Claim kClaims[] = {
    {"echo B runs", "B runs\n"},
    {"sh -c 'exit 3'", "status 3\n"},
    {"timeout 2s", "gave up waiting: 124\n"},
    {"echo deploying", "building\n"},
    {"flock -n", "importing\n"},
    {"kelvo-events status", "demo.job-f: no event yet\n"},
    {"kelvo-events succeed", "H released\n"},
    {"kelvo-events tail", " demo.job-e #2 terminated PID "},
    {"KELVO_LOG_LEVEL=warning", "quiet\n", true},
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
  const bool jetstream = GetParam() == "jetstream";
  std::unique_ptr<StreamingServer> streaming;
  std::unique_ptr<JetStreamServers> js;
  std::vector<std::string> env = {"PATH=" + programPath()};
  if (jetstream) {
    auto s = JetStreamServers::Start();
    ASSERT_TRUE(s) << s.error();
    js = std::move(*s);
    env.insert(env.end(), {"NATS_URL=" + js->URL(), "KELVO_TRANSPORT=jetstream"});
  } else {
    auto s = StreamingServer::Start();
    ASSERT_TRUE(s) << s.error();
    streaming = std::move(*s);
    env.insert(env.end(),
               {"NATS_URL=" + streaming->URL(), "NATS_CLUSTER_ID=" + streaming->ClusterID()});
  }
  auto dir = TempDir::Make();
  ASSERT_TRUE(dir) << dir.error();

  const auto blocks = shellBlocks();
  ASSERT_FALSE(blocks.empty());
  for (const Claim& claim : kClaims) {
    EXPECT_TRUE(std::ranges::any_of(
        blocks, [&](const std::string& b) { return b.find(claim.block) != std::string::npos; }))
        << "no README block holds " << claim.block;
  }
  for (const std::string& block : blocks) {
    SCOPED_TRACE(block);
    auto r = RunProcess(Program({"bash", "-euo", "pipefail", "-c", block}, env, dir->Path()), 60s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status.String(), "exit status 0") << r->out << r->err;
    for (const Claim& claim : kClaims) {
      if (block.find(claim.block) != std::string::npos) {
        EXPECT_THAT(r->out, HasSubstr(claim.output));
        if (claim.quiet) {
          EXPECT_EQ(r->err, "");
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, Readme, ::testing::Values("stan", "jetstream"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kelvo::test
