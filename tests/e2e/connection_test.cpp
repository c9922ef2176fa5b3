// kelvo's link to the streaming server as a user meets it: which server URLs reach it, the
// failures of connecting, credentials and TLS, and events that survive an outage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "tests/support/assertions.h"
#include "tests/support/kelvo_runner.h"
#include "tests/support/kelvo_test.h"
#include "tests/support/nats_auth.h"
#include "tests/support/process_fixture.h"
#include "tests/support/server_fixture.h"
#include "tests/support/servers.h"
#include "tests/support/streaming_client.h"

namespace kelvo::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Puts kelvo's own path in front of args and runs it to its end, so callers give only the options,
// "--" and the job.
RunResult runKelvo(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), KelvoPath());
  return RunProgram(Program(std::move(args), std::move(env)));
}

// The tests count on nothing listening at this port, so that a connection there fails.
std::string deadURL() {
  return "nats://127.0.0.1:" + std::to_string(FreePort());
}

// The second list splits at its commas into a blank, the dead URL, a blank, the live address and a
// last blank. The blanks must be dropped, the dead server passed over and the live one reached
// without a scheme.
TEST(Connection, ServerURLListsAreSplitTrimmedAndMayOmitTheScheme) {
  auto server = StartStreamingServer();
  ASSERT_TRUE(server);
  const std::string port = std::to_string(server->Port());
  for (const std::string& url :
       {"127.0.0.1:" + port, " , " + deadURL() + " ,, 127.0.0.1:" + port + " ,"}) {
    SCOPED_TRACE(url);
    auto r = runKelvo({"-s", url, "-c", server->ClusterID(), "--", "/bin/true"});
    EXPECT_EQ(r.status.String(), "exit status 0") << r.err;
    EXPECT_THAT(Messages(r.err, "DEBUG"),
                Contains(StartsWith("connected to nats://127.0.0.1:" + port + " as kelvo-")));
  }
}

TEST(Connection, FailuresToConnectEndTheRunWithTheirTextAlone) {
  auto server = StartStreamingServer();
  ASSERT_TRUE(server);
  struct Case {
    std::string name, url, cluster, text;
  } cases[] = {
      {"nothing listens", deadURL(), server->ClusterID(),
       "nats: no servers available for connection"},
      {"nothing listens on any", deadURL() + "," + deadURL(), server->ClusterID(),
       "nats: no servers available for connection"},
      {"a wrong cluster id", server->URL(), "no-such-cluster", "stan: connect request timeout"},
      {"an empty cluster id", server->URL(), "", R"(stan: invalid cluster id "" (want a name))"},
      {"a URL that does not parse", "nats://127.0.0.1:abc", server->ClusterID(),
       "invalid port 'abc'"},
      {"TLS asked of a plain server", "tls://127.0.0.1:" + std::to_string(server->Port()),
       server->ClusterID(), "nats: secure connection not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runKelvo({"-s", c.url, "-c", c.cluster, "-S", "never", "--", "/bin/true"});
    EXPECT_EQ(r.status.String(), "exit status 1");
    EXPECT_EQ(r.err, c.text + "\n");
  }
  auto peer = StreamingClient::Connect(server->URL(), server->ClusterID(), PeerID());
  ASSERT_OK(peer);
  auto h = (*peer)->History("never");
  ASSERT_OK(h);
  EXPECT_THAT(*h, IsEmpty());
}

TEST(Connection, ASecondRunUnderTheSameIdentityIsRefusedWhileTheFirstLives) {
  auto server = StartStreamingServer();
  ASSERT_TRUE(server);
  const auto args = KelvoArgs(*server, {"-w", "dup.never", "--", "/bin/true"});
  auto first = Process::Spawn(Program(args));
  ASSERT_OK(first);
  ASSERT_TRUE((*first)->WaitForStderr("connected to"));
  auto second = RunProcess(Program(args));
  ASSERT_OK(second);
  EXPECT_EQ(second->status.String(), "exit status 1");
  EXPECT_EQ(second->err, "stan: clientID already registered\n");
  EXPECT_TRUE((*first)->Running());
}

// The fixture picks the NATS port; the dev server's URL names it as "{port}".
ServerOptions natsWith(std::vector<std::string> natsArgs, std::string devServerURL) {
  ServerOptions options;
  options.natsArgs = std::move(natsArgs);
  options.devServerNatsURL = std::move(devServerURL);
  return options;
}

// The streaming server is itself a client of NATS, so it needs the credentials in its own URL,
// besides those given to nats-server and to kelvo.
TEST(Connection, CredentialsInTheURLAreUsedAndNeverLogged) {
  // NATS takes a password's '/' and '@' as they are, up to the last '@'.
  for (const std::string password : {"s3cr3t-word", "s3cr3t/w@rd"}) {
    SCOPED_TRACE(password);
    auto server = StartStreamingServer(natsWith({"--user", "jobs", "--pass", password},
                                                "nats://jobs:" + password + "@127.0.0.1:{port}"));
    ASSERT_TRUE(server);
    const std::string hostPort = "127.0.0.1:" + std::to_string(server->Port());
    const std::string url = "nats://jobs:" + password + "@" + hostPort;
    auto r = runKelvo({"-s", url, "-c", server->ClusterID(), "--", "/bin/true"});
    EXPECT_EQ(r.status.String(), "exit status 0") << r.err;
    EXPECT_THAT(Messages(r.err, "DEBUG"),
                Contains(StartsWith("connected to nats://" + hostPort + " as kelvo-")));
    // Both passwords begin with this text, so one check covers them and also catches a password
    // logged only in part.
    EXPECT_THAT(r.err, Not(HasSubstr("s3cr3t")));

    // The same run without credentials shows that the server asks for them, and so that the first
    // run got in through those in its URL.
    auto refused =
        runKelvo({"-s", "nats://" + hostPort, "-c", server->ClusterID(), "--", "/bin/true"});
    EXPECT_EQ(refused.status.String(), "exit status 1");
    EXPECT_EQ(refused.err, "nats: authorization violation\n");
  }
}

// A token stands before the '@' without a colon; with one it would be read as a user and a
// password.
TEST(Connection, ATokenInTheURLIsUsedAndNeverLogged) {
  auto server = StartStreamingServer(
      natsWith({"--auth", "t0k3n-value"}, "nats://t0k3n-value@127.0.0.1:{port}"));
  ASSERT_TRUE(server);
  const std::string hostPort = "127.0.0.1:" + std::to_string(server->Port());
  auto r = runKelvo(
      {"-s", "nats://t0k3n-value@" + hostPort, "-c", server->ClusterID(), "--", "/bin/true"});
  EXPECT_EQ(r.status.String(), "exit status 0") << r.err;
  EXPECT_THAT(r.err, HasSubstr("connected to nats://" + hostPort + " as kelvo-"));
  EXPECT_THAT(r.err, Not(HasSubstr("t0k3n")));
}

TEST(Connection, ATLSURLConnectsOverTLSToAServerWithATrustedCertificate) {
  auto dir = TempDir::Make();
  ASSERT_OK(dir);
  auto certs = MakeCertificates(*dir);
  ASSERT_OK(certs);
  // The dev server inherits the trust through the environment.
  setenv("SSL_CERT_FILE", certs->ca.c_str(), 1);
  auto server = StartStreamingServer(
      natsWith({"--tls", "--tlscert", certs->serverCert, "--tlskey", certs->serverKey},
               "tls://127.0.0.1:{port}"));
  ASSERT_TRUE(server);
  const std::string url = "tls://127.0.0.1:" + std::to_string(server->Port());

  auto r = runKelvo({"-s", url, "-c", server->ClusterID(), "-S", "tls.job", "--", "/bin/true"},
                    {"SSL_CERT_FILE=" + certs->ca});
  EXPECT_EQ(r.status.String(), "exit status 0") << r.err;
  EXPECT_THAT(r.err, HasSubstr("connected to " + url + " as kelvo-"));
  EXPECT_EQ(StartedPID(r.err).empty(), false);

  // Without the authority the certificate is not trusted and nothing connects.
  auto untrusted = runKelvo({"-s", url, "-c", server->ClusterID(), "--", "/bin/true"},
                            {"SSL_CERT_FILE=/dev/null"});
  EXPECT_EQ(untrusted.status.String(), "exit status 1");
  EXPECT_THAT(untrusted.err, StartsWith("nats: "));
}

class Outage : public KelvoTest {
 protected:
  // The child waits until the test creates the file.
  std::vector<std::string> jobUntilFile(const std::string& name, const std::string& echo) {
    return {"/bin/sh", "-c", waitForFile(name) + "; echo " + echo};
  }
  // Waits until the started event of the run is stored on subject.
  void awaitStartedEvent(const std::string& subject) {
    auto end = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      auto h = peer->History(subject);
      ASSERT_OK(h) << "\n" << server->DevServerLog();
      if (!h->empty()) return;
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "no started event";
    }
  }
};

// B waits on out.a, and A publishes its success there once it is released. NATS restarts in
// between, so both the publication and B's subscription have to come through it.
TEST_F(Outage, ASuccessPublishedAcrossANatsRestartStillOpensTheWaitingGate) {
  auto b = start({"-w", "out.a", "-S", "out.b", "--", "/bin/sh", "-c", "echo B runs"});
  ASSERT_TRUE(b);
  // B must be waiting at its gate before A starts, or the test would not show a waiting gate being
  // opened.
  ASSERT_TRUE(AwaitGate(*peer, *b, "out.a"));
  std::vector<std::string> a_args = {"-S", "out.a", "--"};
  for (auto& w : jobUntilFile("go", "A runs")) a_args.push_back(w);
  auto a = start(a_args);
  ASSERT_TRUE(a);
  // The job is known to be running before NATS goes down, so only its end is left to report
  // afterwards.
  ASSERT_TRUE(a->WaitForStderr("started command"));

  ASSERT_TRUE(server->RestartNats());
  // The job is released only after the restart has returned, so its end event is published over a
  // link that was broken meanwhile.
  touch("go");

  auto aStatus = a->Wait(150s);
  ASSERT_TRUE(aStatus);
  EXPECT_EQ(aStatus->String(), "exit status 0");
  EXPECT_EQ(a->Stdout(), "A runs\n");
  // A restart that kelvo recovers from must not show up as a warning.
  EXPECT_THAT(Messages(a->Stderr(), "WARNING"), IsEmpty());
  auto bStatus = b->Wait(150s);
  ASSERT_TRUE(bStatus);
  EXPECT_EQ(bStatus->String(), "exit status 0");
  EXPECT_EQ(b->Stdout(), "B runs\n");
  // The log ties B's start to the event from A, not to a gate that gave way for another reason.
  EXPECT_THAT(b->Stderr(), HasSubstr("out.a succeeded"));
}

TEST_F(Outage, AnEventThatCannotBeDeliveredIsReportedOnceAndTheRunStillSucceeds) {
  std::vector<std::string> args = {"-S", "lost.a", "--"};
  for (auto& w : jobUntilFile("go", "A runs")) args.push_back(w);
  auto a = start(args);
  ASSERT_TRUE(a);
  // The started event is stored before the server goes.
  ASSERT_NO_FATAL_FAILURE(awaitStartedEvent("lost.a"));
  // Nothing serves the cluster any more: the end of the job cannot be acknowledged.
  server->StopDevServer();
  touch("go");
  auto status = a->Wait(200s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0");
  // Once, and then which event was lost where, so that it can be published by hand.
  auto warnings = Messages(a->Stderr(), "WARNING");
  ASSERT_EQ(warnings.size(), 2u) << a->Stderr();
  EXPECT_THAT(warnings[0], StartsWith("could not publish event: stan: "));
  EXPECT_EQ(warnings[1], "lost event on lost.a: " + TerminatedEvent(StartedPID(a->Stderr())));
}

// nats-server names each closed client connection in its debug lines.
class PingOutage : public Outage {
 protected:
  ServerOptions serverOptions() const override {
    ServerOptions options;
    // Without -D the server would not write the debug lines that the test searches for the closed
    // connection.
    options.natsArgs = {"-D"};
    return options;
  }
};

TEST_F(PingOutage, AStreamingSessionLostThroughItsPingsIsOpenedAgainForTheNextEvent) {
  std::vector<std::string> args = {"-S", "pings.a", "--"};
  const auto job = jobUntilFile("go", "A runs");
  args.insert(args.end(), job.begin(), job.end());
  auto a = start(args);
  ASSERT_TRUE(a);
  ASSERT_NO_FATAL_FAILURE(awaitStartedEvent("pings.a"));
  // A streaming server that answers nothing makes kelvo's client give up its session after the
  // unanswered pings, closing the NATS connection named by its client id.
  ASSERT_TRUE(server->SignalDevServer(SIGSTOP));
  const std::string id =
      "kelvo-" + HexOf(HostName()) + Sha1Hex(job[0] + " " + job[1] + " " + job[2]);
  const std::string gone = ":" + id + "\" - Client connection closed";
  auto end = std::chrono::steady_clock::now() + 3 * kDeadline;
  while (server->NatsLog().find(gone) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << server->NatsLog();
    ASSERT_TRUE(a->Running()) << a->Stderr();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(server->SignalDevServer(SIGCONT));
  touch("go");

  auto status = a->Wait(200s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0");
  EXPECT_THAT(Messages(a->Stderr(), "WARNING"), IsEmpty()) << a->Stderr();
  const std::string pid = StartedPID(a->Stderr());
  auto h = peer->History("pings.a");
  ASSERT_OK(h);
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[1],
            R"({"PID":)" + pid + R"(,"Success":true,"ExitCode":0,"Comment":"exit status 0"})");
  // The session was opened again under the same client id.
  const std::string log = server->DevServerLog();
  const std::string connected = "connected client \"" + id + "\"";
  EXPECT_NE(log.find(connected), log.rfind(connected)) << log;
}

// A streaming server that lost the session (restarted without its state) refuses the next
// publication as coming from an unknown client: the session is opened again for it.
TEST_F(Outage, AStreamingServerRestartedJustBeforeTheEndEventStillStoresIt) {
  std::vector<std::string> args = {"-S", "restart.a", "--"};
  for (auto& w : jobUntilFile("go", "A runs")) args.push_back(w);
  auto a = start(args);
  ASSERT_TRUE(a);
  ASSERT_NO_FATAL_FAILURE(awaitStartedEvent("restart.a"));
  server->StopDevServer();
  ASSERT_TRUE(server->StartDevServer());
  touch("go");
  auto status = a->Wait(90s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0");
  EXPECT_THAT(Messages(a->Stderr(), "WARNING"), IsEmpty()) << a->Stderr();
  auto fresh = StreamingClient::Connect(server->URL(), server->ClusterID(), PeerID());
  ASSERT_OK(fresh);
  auto h = (*fresh)->History("restart.a");
  ASSERT_OK(h);
  const std::string pid = StartedPID(a->Stderr());
  EXPECT_THAT(*h, ElementsAre(R"({"PID":)" + pid +
                              R"(,"Success":true,"ExitCode":0,"Comment":"exit status 0"})"));
}

// A server stalled on its storage answers pings but acknowledges late, after the library's 30 s
// wait: the publication is waited for, not sent again, so each event is stored once.
class SlowAcks : public Outage {
 protected:
  ServerOptions serverOptions() const override {
    ServerOptions options;
    // An acknowledgement after 32 s comes 2 s after the library has stopped waiting. Sending again
    // at 30 s would store the event a second time.
    options.devServerArgs = {"--ack-delay", "32s"};
    return options;
  }
};

TEST_F(SlowAcks, AnAcknowledgementLaterThanTheWaitDoesNotStoreTheEventTwice) {
  auto a = start({"-S", "slow.a", "--", "/bin/true"});
  ASSERT_TRUE(a);
  // The started and the end event are each acknowledged 32 s late, 64 s if one waits for the
  // other, so the limit leaves room for both.
  auto status = a->Wait(150s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0");
  EXPECT_THAT(Messages(a->Stderr(), "WARNING"), IsEmpty()) << a->Stderr();
  // One started and one end event; any publication sent again would raise the count.
  EXPECT_EQ(history("slow.a").size(), 2u);
}

TEST_F(Outage, AGateWaitsThroughAStreamingServerRestartAndASuccessAfterItOpensIt) {
  auto b = start({"-w", "again.a", "--", "/bin/sh", "-c", "echo B runs"});
  ASSERT_TRUE(b);
  ASSERT_TRUE(AwaitGate(*peer, *b, "again.a"));
  server->StopDevServer();
  ASSERT_TRUE(server->StartDevServer());
  ASSERT_TRUE(b->WaitForStderr("subscribed again to again.a", 60s)) << b->Stderr();
  auto warnings = Messages(b->Stderr(), "WARNING");
  ASSERT_EQ(warnings.size(), 1u) << b->Stderr();
  EXPECT_THAT(warnings[0], StartsWith("lost the streaming session: "));
  EXPECT_THAT(warnings[0], EndsWith("; opening it again"));
  auto fresh = StreamingClient::Connect(server->URL(), server->ClusterID(), PeerID());
  ASSERT_OK(fresh);
  auto pub = (*fresh)->Publish("again.a", R"({"Success":true})");
  ASSERT_OK(pub);
  auto status = b->Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0");
  EXPECT_EQ(b->Stdout(), "B runs\n");
}

// Three routed NATS servers, the dev server on the first. The one of the other two that kelvo is
// on is frozen (SIGSTOP) as the job ends: kelvo's pings go unanswered, it moves to the third
// server, and the end event waiting for its acknowledgement is sent again over the new link and
// stored, with no WARNING; the frozen server is then killed. Frozen and thawed again, it could
// still pass on the copy kelvo had sent it: NATS Streaming has no duplicate window.
TEST(FrozenNatsServer, TheEndEventIsStoredThroughAnotherServerOfTheCluster) {
  auto nats = JetStreamServers::Start({.nodes = 3, .jetstream = false});
  ASSERT_OK(nats);
  const std::string cluster = "test-cluster";
  auto dev =
      Process::Spawn(Program({DevServerPath(), "--nats", (*nats)->URL(0), "--cluster", cluster}));
  ASSERT_OK(dev);
  ASSERT_TRUE((*dev)->WaitForStderr("\nready\n")) << (*dev)->Stderr();

  auto dir = TempDir::Make();
  ASSERT_OK(dir);
  const std::string go = dir->File("go");
  const std::vector<std::string> job = {"/bin/sh", "-c",
                                        "while [ ! -e " + go + " ]; do sleep 0.02; done"};
  std::vector<std::string> args = {KelvoPath(), "-s",    (*nats)->URL(1) + "," + (*nats)->URL(2),
                                   "-c",        cluster, "-S",
                                   "frozen.a",  "--"};
  args.insert(args.end(), job.begin(), job.end());
  auto a = StartProgram(Program(args));
  ASSERT_TRUE(a->WaitForStderr("started command"));
  const auto debug = Messages(a->Stderr(), "DEBUG");
  ASSERT_FALSE(debug.empty());
  const int node = (*nats)->NodeOf(debug.front().substr(0, debug.front().find(" as ")));
  ASSERT_GE(node, 1) << debug.front();
  // The started event is published after that line: once it is stored, only the end event
  // meets the frozen server.
  auto reader = StreamingClient::Connect((*nats)->URL(0), cluster, PeerID() + "-reader");
  ASSERT_OK(reader);
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  auto stored = [&] {
    auto history = (*reader)->History("frozen.a");
    return history ? history->size() : 0;
  };
  while (stored() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(stored(), 1u);
  reader->reset();

  ASSERT_TRUE((*nats)->Signal(node, SIGSTOP));
  const auto frozen = std::chrono::steady_clock::now();
  std::ofstream(go).put('\n');
  auto status = a->Wait(90s);
  const auto took = std::chrono::steady_clock::now() - frozen;
  ASSERT_TRUE(status);
  EXPECT_EQ(status->String(), "exit status 0");
  EXPECT_THAT(Messages(a->Stderr(), "WARNING"), IsEmpty()) << a->Stderr();
  std::cout << "frozen NATS server: the end event stored through another server "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 1000.0
            << " s after the freeze\n";
  (*nats)->Kill(node);

  auto peer = StreamingClient::Connect((*nats)->URL(0), cluster, PeerID());
  ASSERT_OK(peer);
  auto history = (*peer)->History("frozen.a");
  ASSERT_OK(history);
  const std::string pid = StartedPID(a->Stderr());
  EXPECT_THAT(*history, ElementsAre(StartedEvent(job, pid), TerminatedEvent(pid)));
}

}  // namespace
}  // namespace kelvo::test
