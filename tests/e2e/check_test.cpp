// kelvo-events check against real servers as an operator meets them: the dev server, nats-server
// with and without JetStream, one with users, passwords, NKeys and narrow permissions, one with
// TLS, a listening socket that never answers and a port where nothing listens. Each case gives
// the lines that say what was found and what to do, and the exit status; no secret is ever shown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/assertions.h"
#include "tests/support/kelvo_runner.h"
#include "tests/support/nats_auth.h"
#include "tests/support/process_fixture.h"
#include "tests/support/servers.h"
#include "tests/support/silent_listener.h"

namespace kelvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the kelvo-events program once for each row of a table, against a server started for that
// row, and compares its exit status and pieces of its output. SetUp makes the keys and credential
// files, start() brings up the server and sets url, and only then can filled() put addresses and
// file paths into the row's arguments, settings and expected lines. The servers are held by the
// fixture's members, so they outlive the check. The cluster test at the end does without the
// fixture: it starts three nodes, kills one and runs the check on what remains.
constexpr std::string_view kPassword = "s3cr3t-pass";
// Rows of the table write this password and the one above out in their settings and URLs, so a
// change here must be made there too. Otherwise the server refuses the login, and the cases about
// missing permissions end before any permission is looked at.
constexpr std::string_view kNarrowPassword = "narrow-s3cr3t";

// Only a case's own settings reach kelvo-events, whatever the test's environment holds.
const std::vector<std::string> kSettings = {
    "NATS_URL",   "NATS_CLUSTER_ID", "KELVO_TRANSPORT", "KELVO_STREAM_REPLICAS",
    "NATS_CREDS", "NATS_NKEY",       "NATS_USER",       "NATS_PASSWORD",
    "NATS_CA",    "NATS_CERT",       "NATS_KEY"};

// Matched together with a newline after it, so the report must end the line here; further words on
// the same line would fail the test.
const std::string kGetsThrough = "result: a run with these settings gets through to its launch";

// The server a case is run against. A new value needs its own branch in start() that sets url,
// since filled() cannot work with an empty one.
enum class Server {
  Streaming,          // nats-server and the dev server, cluster id "test-cluster"
  JetStream,          // nats-server -js
  PlainNats,          // nats-server without JetStream
  Accounts,           // nats-server -js with users: a password, a narrow one, an NKey
  StreamingAccounts,  // the dev server on a nats-server with users: its own, a narrow one
  Operator,           // nats-server in operator mode, its account's users in JWTs
  TLS,                // nats-server with TLS, its authority trusted by no one
  Silent,             // a listening socket that never answers
  NobodyHome,         // a port where nothing listens
};

// One row of the table, filled in by position, so the order of the fields matters. The name
// becomes part of the test's name and must be unique, of letters, digits and underscores.
// Arguments, settings and expected lines may also hold "{host port}" and "{stranger creds}". The
// lines are looked for one by one, so their order in the report is not tested.
struct Case {
  std::string name;
  Server server;
  std::vector<std::string> args;  // after "check"; "{url}" is the server's URL
  std::vector<std::string> env;   // "{nkey}", "{other nkey}" are seed files; "{url}" as above
  int status;
  std::vector<std::string> lines;  // each a part of a line of standard output
};

class Check : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    auto d = TempDir::Make();
    ASSERT_OK(d);
    dir = std::make_unique<TempDir>(std::move(*d));
    // The public key of user goes into the configuration of Server::Accounts. The key of other is
    // just as well formed but is given to no server, so the row AForeignNKey tests an unknown key
    // and not a broken one.
    auto u = MakeNKeyUser(), o = MakeNKeyUser();
    ASSERT_TRUE(u && o);
    user = *u;
    other = *o;
    nkeyFile = dir->File("user.nk");
    otherFile = dir->File("other.nk");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before another process reads it.
    std::ofstream(nkeyFile) << user.seed << "\n";
    std::ofstream(otherFile) << other.seed << "\n";
    // Two independent operator setups: the server is configured from the first, while the
    // credentials file comes from the second. Its JWT and seed belong together, but the account
    // that signed them is unknown to the server, which is the refusal the row with "{stranger
    // creds}" expects.
    auto op = MakeOperatorSetup(), stranger = MakeOperatorSetup();
    ASSERT_OK(op);
    ASSERT_OK(stranger);
    operatorSetup = *op;
    strangerSeed = stranger->userSeed;
    strangerCreds = dir->File("stranger.creds");
    std::ofstream(strangerCreds) << stranger->Credentials();
  }

  // nats-server with a configuration of the test's, on a free port.
  void startConfigured(const std::string& config, std::vector<std::string> args) {
    const std::string file = dir->File("nats.conf");
    std::ofstream(file) << config;
    args.insert(args.begin(), {"-c", file});
    std::string lastError;
    // A port found free can be taken by another process before nats-server binds it, so a failed
    // start is tried again on a new port, five times at most. The loop ends as soon as nats is
    // set, and url is set with it, so the two belong to the same attempt.
    for (int attempt = 0; attempt < 5 && !nats; ++attempt) {
      const int port = FreePort();
      auto p = StartNatsServer(port, args);
      if (!p) {
        lastError = p.error();
        continue;
      }
      nats = std::move(*p);
      url = "nats://127.0.0.1:" + std::to_string(port);
    }
    ASSERT_TRUE(nats) << lastError;
  }

  // Brings up the server of a case and leaves its address in url. What it starts is moved into a
  // member, because a local owner would be destroyed on return, before the check has run.
  void start(Server server) {
    switch (server) {
      case Server::Streaming: {
        auto s = StreamingServer::Start();
        ASSERT_OK(s);
        streaming = std::move(*s);
        url = streaming->URL();
        return;
      }
      case Server::JetStream:
      case Server::PlainNats: {
        auto s = JetStreamServers::Start({.jetstream = server == Server::JetStream});
        ASSERT_OK(s);
        js = std::move(*s);
        url = js->URL();
        return;
      }
      case Server::Accounts:
        // Three users: jobs may do everything, narrow may publish below jobs. and receive replies
        // on _INBOX, and the third logs in by NKey. The user narrow can therefore connect, but its
        // requests to $JS.API subjects are refused, which separates a missing permission from a
        // failed login.
        startConfigured(
            "authorization { users = [\n"
            "  { user: jobs, password: \"" +
                std::string(kPassword) +
                "\" },\n"
                "  { user: narrow, password: \"" +
                std::string(kNarrowPassword) +
                "\", permissions: { publish: [\"jobs.>\"], subscribe: "
                "[\"_INBOX.>\"] } },\n"
                "  { nkey: " +
                user.publicKey + " } ] }\n",
            {"-js", "-sd", dir->File("store")});
        return;
      case Server::StreamingAccounts: {
        ServerOptions options;
        // The same narrow user as in the branch for Accounts. Here the refused subject is
        // _STAN.discover.test-cluster, on which a client looks for the streaming server, so the
        // client itself sees only a timeout.
        options.natsConfig =
            "authorization { users = [\n"
            "  { user: dev, password: \"" +
            std::string(kPassword) +
            "\" },\n"
            "  { user: narrow, password: \"" +
            std::string(kNarrowPassword) +
            "\", permissions: { publish: [\"jobs.>\"], subscribe: "
            "[\"_INBOX.>\"] } } ] }\n";
        // The dev server is itself a client of this nats-server and has to log in like any other.
        // The password must be the one given to the user dev in the configuration above.
        options.devServerEnv = {"NATS_USER=dev", "NATS_PASSWORD=" + std::string(kPassword)};
        auto s = StreamingServer::Start(options);
        ASSERT_OK(s);
        streaming = std::move(*s);
        url = streaming->URL();
        return;
      }
      case Server::Operator:
        startConfigured(operatorSetup.ServerConfig(), {});
        return;
      case Server::TLS: {
        auto c = MakeCertificates(*dir);
        ASSERT_OK(c);
        startConfigured(
            "tls { cert_file: \"" + c->serverCert + "\", key_file: \"" + c->serverKey + "\" }\n",
            {});
        url.replace(0, 4, "tls");
        return;
      }
      case Server::Silent: {
        auto started = SilentListener::Start();
        ASSERT_OK(started);
        silent = std::move(*started);
        url = silent->URL();
        return;
      }
      case Server::NobodyHome:
        // The port is looked up but nothing is started on it, so a connection is refused at once,
        // unlike with Server::Silent, where it is accepted and then left without an answer.
        url = "nats://127.0.0.1:" + std::to_string(FreePort());
        return;
    }
  }

  std::string filled(std::string word) const {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{url}", url},
                                   {"{nkey}", nkeyFile},
                                   {"{other nkey}", otherFile},
                                   {"{stranger creds}", strangerCreds},
                                   {"{host port}", url.substr(url.find("://") + 3)}}) {
      if (auto at = word.find(from); at != std::string::npos) word.replace(at, from.size(), to);
    }
    return word;
  }

  // Members are destroyed in reverse order, so this one goes last. The nats process, whose
  // configuration, certificates and JetStream store lie in this directory, is destroyed before it.
  std::unique_ptr<TempDir> dir;
  NKeyUser user, other;
  std::string nkeyFile, otherFile;
  OperatorSetup operatorSetup;
  std::string strangerSeed, strangerCreds;
  std::unique_ptr<StreamingServer> streaming;
  std::unique_ptr<JetStreamServers> js;
  std::unique_ptr<Process> nats;
  std::unique_ptr<SilentListener> silent;
  std::string url;
};

TEST_P(Check, SaysWhatItFoundAndWhatToDo) {
  const Case& c = GetParam();
  // A fatal assertion returns only from the function it stands in. Without this wrapper the test
  // would go on after a failed start, with no server and perhaps no url.
  ASSERT_NO_FATAL_FAILURE(start(c.server));
  std::vector<std::string> args = {KelvoEventsPath(), "check"};
  for (const auto& a : c.args) args.push_back(filled(a));
  std::vector<std::string> env;
  for (const auto& e : c.env) env.push_back(filled(e));
  // A row that names its servers with -s gets no NATS_URL, so the report must give -s as their
  // source; the other rows get the address through the setting. The search looks at the start of
  // each argument, so a subject beginning with -s would count as the option too.
  if (std::ranges::none_of(c.args, [](const std::string& a) { return a.starts_with("-s"); }))
    env.push_back("NATS_URL=" + url);
  ProcessOptions o = Program(args, env);
  // The list also holds names that env sets, such as NATS_URL. The cases depend on the removal
  // touching inherited values only and leaving those of env in place.
  o.unset = kSettings;
  // Some cases, such as the server that never answers, end only after the program's own timeouts,
  // all of which must fit within this limit.
  auto r = RunProgram(o, 60s);
  EXPECT_EQ(r.status.String(), "exit status " + std::to_string(c.status)) << r.out << r.err;
  // The expected lines go through filled() as well, because ports and file paths differ from run
  // to run. A missing line does not stop the loop, so one run shows all that are missing.
  for (const auto& line : c.lines) EXPECT_THAT(r.out, HasSubstr(filled(line))) << r.err;
  EXPECT_THAT(r.out, c.status == 0 ? HasSubstr(kGetsThrough + "\n")
                                   : HasSubstr("result: a run with these settings fails before "
                                               "its launch with \""));
  // Checked for every row, on both output streams, whichever credentials the row uses. Only the
  // first 12 characters of a seed are looked for, so a seed that is shown cut short is found too.
  for (const std::string& secret :
       {std::string(kPassword), std::string(kNarrowPassword), std::string("wrong-pass"),
        user.seed.substr(0, 12), other.seed.substr(0, 12)}) {
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret)));
  }
}

// Four rows expect this same text for four different causes: a wrong cluster id, a server that
// runs JetStream, one that never answers, and a missing permission. The further lines of those
// rows are what prove that the report tells the causes apart.
const std::string kTimeout = "kelvo says: stan: connect request timeout";

// Each row becomes a test of its own, named like
// Cases/Check.SaysWhatItFoundAndWhatToDo/AWrongPassword. Two rows on replicas differ in who
// refuses: 9 is outside the range 1 to 5 and is refused as a setting, whereas 3 is a valid setting
// that a single server cannot satisfy, so the refusal comes when the stream is made.
INSTANTIATE_TEST_SUITE_P(
    Cases, Check,
    ::testing::Values(
        Case{"StreamingGetsThrough",
             Server::Streaming,
             {"-c", "test-cluster", "jobs.a", "jobs.b"},
             {},
             0,
             {"transport: NATS Streaming (KELVO_TRANSPORT unset), cluster id \"test-cluster\" (-c)",
              "servers: {url} (NATS_URL)", "{url}: nats-server ", "kelvo's connection: open",
              "jobs.b: the streaming server takes a subscription on it"}},
        Case{"AnotherClusterID",
             Server::Streaming,
             {"jobs.a"},
             {"NATS_CLUSTER_ID=elsewhere"},
             1,
             {kTimeout,
              "no NATS Streaming server answers for cluster id \"elsewhere\" through these "
              "servers",
              "  do: give the cluster id that the streaming server serves with -c or "
              "NATS_CLUSTER_ID"}},
        Case{"JetStreamWithTheDefaultTransport",
             Server::JetStream,
             {"jobs.a"},
             {},
             1,
             {"(JetStream on); connected", kTimeout, "the server at {url} runs JetStream",
              "  do: set KELVO_TRANSPORT=jetstream"}},
        Case{"JetStreamGetsThroughAndMakesKelvosStream",
             Server::JetStream,
             {"jobs.a"},
             {"KELVO_TRANSPORT=jetstream"},
             0,
             {"JetStream: enabled for the account",
              "jobs.a: no stream captured it; kelvo made its own, KELVO_"}},
        Case{"JetStreamNotEnabled",
             Server::PlainNats,
             {"jobs.a"},
             {"KELVO_TRANSPORT=jetstream"},
             1,
             {"(no JetStream); connected", "kelvo says: nats: JetStream not enabled on the server",
              "  do: run nats-server with JetStream: -js -sd DIR"}},
        Case{"AStreamKelvoCannotMake",
             Server::JetStream,
             {"jobs.a"},
             {"KELVO_TRANSPORT=jetstream", "KELVO_STREAM_REPLICAS=3"},
             1,
             {"kelvo says: could not make stream KELVO_", "replicas > 1 not supported",
              "  do: KELVO_STREAM_REPLICAS (3) asks for more replicas than the servers can "
              "place"}},
        Case{"NoServerNamesEachURLWithoutItsUserPart",
             Server::NobodyHome,
             {"-s", "nats://jobs:s3cr3t-pass@{host port}, nosuch.invalid:4222"},
             {"NATS_USER=jobs", "NATS_PASSWORD=wrong-pass"},
             1,
             {"servers: nats://{host port},nosuch.invalid:4222 (-s)",
              "credentials: a user and password in the URL nats://{host port} (NATS_USER, "
              "NATS_PASSWORD not used: credentials in a URL win)",
              "nats://{host port}: refused the connection: nothing listens on this port",
              "nosuch.invalid:4222: the host name is not known",
              "kelvo says: nats: no servers available for connection"}},
        Case{"AServerThatAcceptsConnectionsAndNeverAnswers",
             Server::Silent,
             {},
             {},
             1,
             {"{url}: accepts connections but never answers", kTimeout,
              "no server answered: the NATS server accepts connections and never answers"}},
        Case{"AServerThatNeverAnswersOverJetStream",
             Server::Silent,
             {},
             {"KELVO_TRANSPORT=jetstream"},
             1,
             {"{url}: accepts connections but never answers", "kelvo says: nats: timeout",
              "no server answered"}},
        Case{"AWrongPassword",
             Server::Accounts,
             {},
             {"NATS_USER=jobs", "NATS_PASSWORD=wrong-pass", "KELVO_TRANSPORT=jetstream"},
             1,
             {"credentials: user \"jobs\" from NATS_USER with the password of NATS_PASSWORD",
              "(JetStream on, asks for authentication); authorization violation",
              "kelvo says: nats: authorization violation",
              "  do: correct NATS_USER or NATS_PASSWORD"}},
        Case{"AUserWithoutAPassword",
             Server::Accounts,
             {},
             {"NATS_USER=jobs", "KELVO_TRANSPORT=jetstream"},
             1,
             {"credentials: user \"jobs\" from NATS_USER, without a password",
              "kelvo says: nats: authorization violation",
              "  do: NATS_USER is set without NATS_PASSWORD"}},
        Case{"AForeignNKey",
             Server::Accounts,
             {},
             {"NATS_NKEY={other nkey}", "KELVO_TRANSPORT=jetstream"},
             1,
             {"credentials: an NKey seed from NATS_NKEY \"{other nkey}\" (public key U",
              "kelvo says: nats: authorization violation",
              "  do: add the public key to the server's users"}},
        Case{"AUserJWTOfAnAccountTheServerDoesNotTrust",
             Server::Operator,
             {},
             {"NATS_CREDS={stranger creds}"},
             1,
             {"credentials: a user JWT and its NKey seed from NATS_CREDS \"{stranger creds}\" "
              "(public key U",
              "kelvo says: nats: authorization violation",
              "  do: the server must trust the account that signed the user's JWT"}},
        Case{"AWrongPasswordInTheURL",
             Server::Accounts,
             {"-s", "nats://jobs:wrong-pass@{host port}"},
             {"KELVO_TRANSPORT=jetstream"},
             1,
             {"credentials: a user and password in the URL {url}",
              "kelvo says: nats: authorization violation",
              "  do: correct the user part of the URL"}},
        Case{"TheNKeyOfAKnownUserGetsThrough",
             Server::Accounts,
             {"jobs.a"},
             {"NATS_NKEY={nkey}", "KELVO_TRANSPORT=jetstream"},
             0,
             {"(JetStream on, asks for authentication); connected",
              "jobs.a: no stream captured it; kelvo made its own"}},
        Case{"AMissingPermissionInTheServersWords",
             Server::Accounts,
             {"jobs.a"},
             {"NATS_USER=narrow", "NATS_PASSWORD=narrow-s3cr3t", "KELVO_TRANSPORT=jetstream"},
             1,
             {"kelvo's connection: open", "kelvo says: nats: timeout",
              "the server said: Permissions Violation for Publish to \"$JS.API.",
              "  do: allow the user what the server refused"}},
        Case{"AMissingPermissionOnNatsStreaming",
             Server::StreamingAccounts,
             {"-c", "test-cluster"},
             {"NATS_USER=narrow", "NATS_PASSWORD=narrow-s3cr3t"},
             1,
             {"(no JetStream, asks for authentication); connected", kTimeout,
              "the server said: Permissions Violation for Publish to "
              "\"_STAN.discover.test-cluster\"",
              "  do: allow the user what the server refused"}},
        Case{"AnUntrustedCertificate",
             Server::TLS,
             {},
             {"SSL_CERT_FILE=/dev/null"},
             1,
             {"TLS: on: a tls:// URL asks for it", "{url}: nats-server ",
              "asks for TLS); TLS failure: ", "  do: trust the server's certificate authority"}},
        Case{"ACredentialsFileThatCannotBeUsed",
             Server::JetStream,
             {},
             {"NATS_NKEY=/nonexistent/user.nk", "KELVO_TRANSPORT=jetstream"},
             1,
             {"kelvo says: NATS_NKEY \"/nonexistent/user.nk\": no such file or directory",
              "  do: correct the setting named, or unset it"}},
        Case{"AnUnknownTransport",
             Server::JetStream,
             {},
             {"KELVO_TRANSPORT=jetstrem"},
             1,
             {"transport: unknown transport \"jetstrem\" (want stan or jetstream)",
              "  do: set KELVO_TRANSPORT to stan (NATS Streaming) or jetstream"}},
        Case{"ABadReplicaCount",
             Server::JetStream,
             {},
             {"KELVO_TRANSPORT=jetstream", "KELVO_STREAM_REPLICAS=9"},
             1,
             {"transport: invalid KELVO_STREAM_REPLICAS \"9\" (want 1 to 5)",
              "  do: set KELVO_STREAM_REPLICAS to a number from 1 to 5"}},
        Case{"ASubjectKelvoWouldRefuse",
             Server::JetStream,
             {"jobs.>"},
             {"KELVO_TRANSPORT=jetstream"},
             1,
             {"\"jobs.>\": ", "  do: kelvo publishes and waits on literal subjects only"}}),
    [](const auto& info) { return info.param.name; });

// A cluster with a node down still takes a run, and check says which node refused; a replica count
// the cluster cannot place is refused with the servers' words and the remedy.
TEST(CheckCluster, NamesTheNodeThatIsDownAndAReplicaCountTheClusterCannotPlace) {
  auto s = JetStreamServers::Start({.nodes = 3});
  ASSERT_OK(s);
  auto& cluster = *s;
  // The cluster answers JetStream requests once it has elected its leader, again after a node
  // went that was the leader.
  auto awaitLeader = [&] {
    // The assertion works here because the lambda returns nothing, but it leaves only the lambda,
    // hence the ASSERT_NO_FATAL_FAILURE around each call.
    auto ready =
        RunProgram(Program({NodePath(), NodeDir() + "/jetstream.js", "streams", cluster->URL()}, {},
                           NodeDir()),
                   60s);
    ASSERT_EQ(ready.status.String(), "exit status 0") << ready.err;
  };
  ASSERT_NO_FATAL_FAILURE(awaitLeader());
  // Two of three nodes are still a majority, so the cluster can elect a leader again. With a
  // second node gone it could not, and the wait below would fail.
  cluster->Kill(1);
  ASSERT_NO_FATAL_FAILURE(awaitLeader());
  auto check = [&](std::string subject, std::vector<std::string> env) {
    ProcessOptions o = OverJetStream(*cluster, KelvoEventsPath(), {"check", subject}, env);
    // An inherited KELVO_STREAM_REPLICAS would decide whether the cluster can place the stream, so
    // the surrounding settings are removed here as in the fixture.
    o.unset = kSettings;
    return RunProgram(o, 60s);
  };

  // Until the cluster has seen the killed node go (which can take it many seconds), it may
  // place a new stream there, and that stream then waits for the node: on such a timeout the
  // check is made again for a subject of its own, whose stream is placed anew.
  RunResult down;
  for (const std::string subject : {"jobs.a", "jobs.a2", "jobs.a3"}) {
    down = check(subject, {});
    // Only a timeout leads to another attempt; any other answer, good or bad, ends the loop and is
    // judged below. If all three subjects time out, down holds the last answer and the
    // expectations fail on it.
    if (down.out.find("kelvo says: nats: timeout") == std::string::npos) break;
  }
  EXPECT_EQ(down.status.String(), "exit status 0") << down.out << down.err;
  // This line also ties the test to nats-server 2.9; another minor version fails here, while the
  // line for the third node accepts any version.
  EXPECT_THAT(down.out, HasSubstr(cluster->URL(0) + ": nats-server 2.9"));
  // Index 1 is the node killed above. Its process is gone, so its port refuses connections at
  // once, and the report must still cover the nodes on either side of it.
  EXPECT_THAT(down.out, HasSubstr(cluster->URL(1) +
                                  ": refused the connection: nothing listens on this port"));
  EXPECT_THAT(down.out, HasSubstr(cluster->URL(2) + ": nats-server "));
  EXPECT_THAT(down.out, HasSubstr(kGetsThrough + "\n"));

  // Five is the highest count the setting allows, so it passes the check of the setting and the
  // request reaches the cluster. Three nodes, one of them down, cannot hold five replicas, so the
  // servers refuse it, and the remedy must repeat the number asked for.
  auto five = check("jobs.b", {"KELVO_STREAM_REPLICAS=5"});
  EXPECT_EQ(five.status.String(), "exit status 1") << five.out << five.err;
  EXPECT_THAT(five.out, HasSubstr("kelvo says: could not make stream KELVO_"));
  EXPECT_THAT(five.out, HasSubstr("  do: KELVO_STREAM_REPLICAS (5) asks for more replicas than "
                                  "the servers can place"));
}

}  // namespace
}  // namespace kelvo::test
