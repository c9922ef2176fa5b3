// KELVO_LOG_LEVEL on each program, end to end: which lines kelvo, kelvo-events and the dev
// server write at each setting, over runs that make lines of every level they have; unset or
// empty keeps what each writes without it; a bad value is refused before anything runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/assertions.h"
#include "tests/support/kelvo_runner.h"
#include "tests/support/process_fixture.h"
#include "tests/support/servers.h"

namespace kelvo::test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// The levels of the log lines in a program's standard error, whatever its category.
std::set<std::string> levelsIn(const std::string& err) {
  static const std::regex kLine(R"(^\S+ \S+ \[([A-Z]+)\]: .*$)");
  std::set<std::string> levels;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kLine)) levels.insert(m[1]);
  }
  return levels;
}

// One setting of the variable: unset, or its value.
struct Setting {
  std::string name;
  std::optional<std::string> value;
  std::set<std::string> kelvo, events;  // the levels each program writes in its run below
  bool devInfo, devWarning;             // the dev server's lines of those levels (errors: always)
};

const Setting kSettings[] = {
    {"Unset",
     std::nullopt,
     {"DEBUG", "INFO", "NOTICE", "WARNING"},
     {"INFO", "WARNING"},
     true,
     true},
    {"Empty", "", {"DEBUG", "INFO", "NOTICE", "WARNING"}, {"INFO", "WARNING"}, true, true},
    {"Debug",
     "debug",
     {"DEBUG", "INFO", "NOTICE", "WARNING"},
     {"DEBUG", "INFO", "WARNING"},
     true,
     true},
    {"Info", "info", {"INFO", "NOTICE", "WARNING"}, {"INFO", "WARNING"}, true, true},
    {"Warning", "warning", {"WARNING"}, {"WARNING"}, false, true},
    {"Error", "error", {}, {}, false, false},
};

ProcessOptions withSetting(ProcessOptions options, const Setting& s) {
  if (s.value) {
    options.env.push_back("KELVO_LOG_LEVEL=" + *s.value);
  } else {
    options.unset.push_back("KELVO_LOG_LEVEL");
  }
  return options;
}

// Restarts the dev server while `program` watches or waits on `channel`, and returns once the
// new instance has the program's subscription again: the program loses its session (a warning)
// and opens it again (an info line), whatever it writes of them.
void restartUnder(StreamingServer& server, const std::string& channel) {
  const std::string subscribed = "on \"" + channel + "\"";
  ASSERT_TRUE(server.WaitForDevServerLog(subscribed)) << server.DevServerLog();
  server.StopDevServer();
  const size_t seen = server.DevServerLog().size();
  ASSERT_TRUE(server.StartDevServer());
  ASSERT_TRUE(server.WaitForDevServerLog(subscribed, 90s, seen)) << server.DevServerLog();
}

class LogLevel : public ::testing::TestWithParam<Setting> {};

// A gate through a lost session (warning, then info), a success received (debug), and the job's
// start and end (notice).
TEST_P(LogLevel, KelvoWritesTheLinesAtOrAboveIt) {
  const Setting& s = GetParam();
  auto server = StreamingServer::Start();
  ASSERT_OK(server);
  auto kelvo = StartProgram(withSetting(
      Program(KelvoArgs(**server, {"-w", "level.gate", "-S", "level.job", "--", "/bin/true"})), s));
  ASSERT_TRUE(kelvo);
  ASSERT_NO_FATAL_FAILURE(restartUnder(**server, "level.gate"));
  auto peer = StreamingClient::Connect((*server)->URL(), (*server)->ClusterID(), PeerID());
  ASSERT_OK(peer);
  ASSERT_TRUE((*peer)->Publish("level.gate", R"({"Success":true})"));
  auto status = kelvo->Wait(60s);
  ASSERT_TRUE(status) << kelvo->Stderr();
  EXPECT_EQ(status->String(), "exit status 0") << kelvo->Stderr();
  EXPECT_THAT(levelsIn(kelvo->Stderr()), ElementsAreArray(s.kelvo)) << kelvo->Stderr();
  // Only log lines are dropped: the job ran and both its events are out.
  auto events = (*peer)->History("level.job");
  ASSERT_OK(events);
  EXPECT_EQ(events->size(), 2u);
}

// A tail through a lost session: a warning, then the info line that it subscribed again; its
// connection's debugging line only on request.
TEST_P(LogLevel, KelvoEventsWritesTheLinesAtOrAboveIt) {
  const Setting& s = GetParam();
  auto server = StreamingServer::Start();
  ASSERT_OK(server);
  auto tail = StartProgram(withSetting(Program({KelvoEventsPath(), "-s", (*server)->URL(), "-c",
                                                (*server)->ClusterID(), "tail", "level.tail"}),
                                       s));
  ASSERT_TRUE(tail);
  ASSERT_NO_FATAL_FAILURE(restartUnder(**server, "level.tail"));
  auto peer = StreamingClient::Connect((*server)->URL(), (*server)->ClusterID(), PeerID());
  ASSERT_OK(peer);
  ASSERT_TRUE((*peer)->Publish("level.tail", R"({"Success":true})"));
  ASSERT_TRUE(tail->WaitForStdout("level.tail #1 ")) << tail->Stdout() << tail->Stderr();
  if (s.events.contains("INFO")) {
    ASSERT_TRUE(tail->WaitForStderr("subscribed again to level.tail")) << tail->Stderr();
  }
  ASSERT_TRUE(tail->Signal(SIGINT));
  auto status = tail->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0") << tail->Stderr();
  EXPECT_THAT(levelsIn(tail->Stderr()), ElementsAreArray(s.events)) << tail->Stderr();
}

// Its lines show no level: a client's connection and close (info), a connect refused for a
// client id in use (warning), a port in use for its own nats-server (error, and status 1).
// "ready" is written at every level, since launchers wait for it.
TEST_P(LogLevel, TheDevServerWritesTheLinesAtOrAboveIt) {
  const Setting& s = GetParam();
  ServerOptions options;
  if (s.value) options.devServerEnv = {"KELVO_LOG_LEVEL=" + *s.value};
  auto server = StreamingServer::Start(options);
  ASSERT_OK(server);
  auto job = RunProgram(Program(KelvoArgs(**server, {"-S", "level.dev", "--", "/bin/true"})));
  EXPECT_EQ(job.status.String(), "exit status 0") << job.err;
  auto first = StreamingClient::Connect((*server)->URL(), (*server)->ClusterID(), "level-twice");
  ASSERT_OK(first);
  auto second = StreamingClient::Connect((*server)->URL(), (*server)->ClusterID(), "level-twice");
  ASSERT_FALSE(second);
  const std::string log = (*server)->DevServerLog();
  EXPECT_THAT(log, HasSubstr("ready\n"));
  EXPECT_EQ(log.find("closed client \"kelvo-") != std::string::npos, s.devInfo) << log;
  EXPECT_EQ(log.find("serving cluster id") != std::string::npos, s.devInfo) << log;
  EXPECT_EQ(log.find("refused connect of client \"level-twice\"") != std::string::npos,
            s.devWarning)
      << log;

  ProcessOptions busy = Program({DevServerPath(), "--port", std::to_string((*server)->Port())});
  auto refused = RunProgram(withSetting(busy, s));
  EXPECT_EQ(refused.status.String(), "exit status 1");
  EXPECT_THAT(refused.err, HasSubstr("cannot start nats-server: 127.0.0.1:" +
                                     std::to_string((*server)->Port()) + " is in use"));
}

INSTANTIATE_TEST_SUITE_P(Settings, LogLevel, ::testing::ValuesIn(kSettings),
                         [](const auto& info) { return info.param.name; });

// A bad value: the one text, status 1, and nothing run, connected or published. Help and the
// version still answer, as with a bad KELVO_TRANSPORT.
TEST(LogLevelRefusal, EachProgramRefusesAnUnknownValueBeforeAnythingRuns) {
  auto server = StreamingServer::Start();
  ASSERT_OK(server);
  auto dir = TempDir::Make();
  ASSERT_OK(dir);
  const std::string ran = dir->File("ran");
  const std::vector<std::string> bad = {"KELVO_LOG_LEVEL=verbose"};
  const std::string devLog = (*server)->DevServerLog();

  struct Case {
    std::string name;
    ProcessOptions options;
  } cases[] = {
      {"kelvo", Program(KelvoArgs(**server, {"-S", "level.bad", "--", "touch", ran}), bad)},
      {"kelvo over JetStream",
       Program({KelvoPath(), "-s", (*server)->URL(), "-S", "level.bad", "--", "touch", ran},
               {"KELVO_LOG_LEVEL=verbose", "KELVO_TRANSPORT=jetstream"})},
      {"kelvo-events", Program({KelvoEventsPath(), "-s", (*server)->URL(), "-c",
                                (*server)->ClusterID(), "succeed", "--yes", "level.bad"},
                               bad)},
      {"kelvo-dev-server", Program({DevServerPath(), "--port", std::to_string(FreePort())}, bad)},
      // Case matters, as with KELVO_TRANSPORT.
      {"kelvo, upper case", Program(KelvoArgs(**server, {"-S", "level.bad", "--", "touch", ran}),
                                    {"KELVO_LOG_LEVEL=DEBUG"})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunProgram(c.options);
    EXPECT_EQ(r.status.String(), "exit status 1");
    const std::string value = c.name.ends_with("upper case") ? "DEBUG" : "verbose";
    EXPECT_EQ(r.err,
              "unknown KELVO_LOG_LEVEL \"" + value + "\" (want debug, info, warning or error)\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(ran));
  EXPECT_EQ((*server)->DevServerLog(), devLog) << "a client connected";
  auto peer = StreamingClient::Connect((*server)->URL(), (*server)->ClusterID(), PeerID());
  ASSERT_OK(peer);
  auto events = (*peer)->History("level.bad");
  ASSERT_OK(events);
  EXPECT_TRUE(events->empty());

  for (const auto& args : std::vector<std::vector<std::string>>{{KelvoPath(), "-h"},
                                                                {KelvoEventsPath(), "--help"},
                                                                {KelvoEventsPath(), "--version"},
                                                                {DevServerPath(), "--help"},
                                                                {DevServerPath(), "--version"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto r = RunProgram(Program(args, bad));
    EXPECT_EQ(r.status.String(), "exit status 0") << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("KELVO_LOG_LEVEL")));
  }
}

}  // namespace
}  // namespace kelvo::test
