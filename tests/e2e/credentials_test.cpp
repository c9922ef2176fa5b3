// NATS's conventions for credentials and TLS as an operator meets them: kelvo and the dev server
// take NATS_CREDS, NATS_NKEY, NATS_USER/NATS_PASSWORD, NATS_CA and NATS_CERT/NATS_KEY from the
// environment, against nats-server configured for each; credentials in the URL win; a file that
// cannot serve fails before the launch and never shows its secret.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "lib/nats/nkey.h"
#include "tests/support/assertions.h"
#include "tests/support/kelvo_runner.h"
#include "tests/support/nats_auth.h"
#include "tests/support/process_fixture.h"
#include "tests/support/refusing_proxy.h"
#include "tests/support/server_fixture.h"
#include "tests/support/servers.h"
#include "tests/support/streaming_client.h"

namespace kelvo::test {
namespace {

using ::testing::Contains;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Runs kelvo and the dev server as real processes against a nats-server set up for the case at
// hand, and judges them by exit status, output, log lines and stored events. The fixture first
// fills a temporary directory with new keys, JWTs and certificates; startServer then brings the
// servers up and runAgainst points kelvo at them, both with inherited credential settings out of
// the way. Most tests walk a table of cases, and a secret that goes in through a file, a URL or a
// variable is then searched for in what the programs print. This password holds no '@', '/' or
// quote, so it fits a URL and a quoted configuration string as it is.
constexpr std::string_view kPassword = "s3cr3t-pass";

// Only a case's own settings reach the programs, whatever the test's environment holds.
const std::vector<std::string> kVariables = {
    "NATS_CREDS", "NATS_NKEY", "NATS_USER", "NATS_PASSWORD", "NATS_CA", "NATS_CERT", "NATS_KEY"};

// A nonce whose signature with seed begins with a zero byte: libnats 3.4 leaves such a
// signature out of its CONNECT, and the server refuses it.
std::string nonceSignedWithLeadingZero(const std::string& seed) {
  // A seed that does not parse gives an empty nonce, which the caller must check for before using
  // it.
  auto key = nkey::KeyPair::FromSeed(seed);
  if (!key) return "";
  // The counter gives zero-0, zero-1 and so on, each with its own signature. About one signature
  // in 256 starts with a zero byte, so a few hundred tries are normal. NKeys sign with Ed25519,
  // which is deterministic: the nonce found here gives the same signature every time it is signed
  // with this seed, so one nonce serves for several refusals.
  for (int i = 0;; ++i) {
    std::string nonce = "zero-" + std::to_string(i);
    auto signature = key->Sign(nonce);
    // The result is tested before its first byte is read; a nonce that could not be signed is
    // passed over.
    if (signature && (*signature)[0] == '\0') return nonce;
  }
}

// Turns "a\nb\n" into "a\r\nb\r\n". A carriage return already in the text is kept, so the input
// should have plain line feeds.
std::string withCRLF(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// Keys, JWTs and certificates of one test, in files of a temporary directory.
class Credentials : public ::testing::Test {
 protected:
  // The directory comes first because the certificates and the written files go into it. A failed
  // ASSERT here ends SetUp, and GoogleTest then skips the test body, so tests may use the fields
  // without checking them again.
  void SetUp() override {
    auto d = TempDir::Make();
    ASSERT_OK(d);
    dir = std::make_unique<TempDir>(std::move(*d));
    auto c = MakeCertificates(*dir);
    ASSERT_OK(c);
    certs = *c;
    // Two unrelated users: the server configurations name only the first one's public key, and the
    // second lends a well-formed seed that the server does not know.
    auto u = MakeNKeyUser(), o = MakeNKeyUser();
    ASSERT_TRUE(u && o);
    nkeyUser = *u;
    otherSeed = o->seed;
    // The second setup is separate from the first, so its credentials file is valid in form but
    // means nothing to a server configured from jwtAccount. That makes the refusal come from the
    // server and not from reading the file.
    auto op = MakeOperatorSetup(), stranger = MakeOperatorSetup();
    ASSERT_OK(op);
    ASSERT_OK(stranger);
    jwtAccount = *op;
    userNKey = write("user.nk", nkeyUser.seed + "\n");
    otherNKey = write("other.nk", otherSeed + "\n");
    userCreds = write("user.creds", jwtAccount.Credentials());
    strangerCreds = write("stranger.creds", stranger->Credentials());
  }

  // Readable by its owner only, as a secret should be.
  std::string write(const std::string& name, const std::string& content) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode is changed and its path handed out.
    std::ofstream(dir->File(name)) << content;
    // This replaces the whole mode with 0600. Under a common umask of 022 the file would otherwise
    // be 0644, and kelvo would add its warning about open permissions, breaking the tests that
    // expect no WARNING or compare standard error exactly.
    std::filesystem::permissions(
        dir->File(name), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return dir->File(name);
  }

  // The caller owns the returned server and must check it for null before using it.
  std::unique_ptr<StreamingServer> startServer(ServerOptions options) {
    // Empty reads as unset; the case's own settings come after.
    std::vector<std::string> env;
    // Gives entries such as "NATS_CREDS=", which override whatever value the test process itself
    // has.
    for (const auto& name : kVariables) env.push_back(name + "=");
    // The order counts because a name can now appear twice: "NATS_NKEY=" from the loop and
    // "NATS_NKEY=/path" from the case, of which the later one has to hold.
    env.insert(env.end(), options.devServerEnv.begin(), options.devServerEnv.end());
    options.devServerEnv = std::move(env);
    return StartStreamingServer(std::move(options));
  }

  // kelvo with -s url and the cluster id, then rest; env on top of the cleared variables.
  RunResult runAgainst(const std::string& url, const std::string& cluster,
                       std::vector<std::string> env, std::vector<std::string> rest) {
    std::vector<std::string> args = {KelvoPath(), "-s", url, "-c", cluster};
    // rest follows kelvo's own options, so it may hold further options such as -S before the "--"
    // and the job.
    args.insert(args.end(), rest.begin(), rest.end());
    ProcessOptions o = Program(std::move(args), std::move(env));
    // The names to unset concern the inherited environment, while env was already given to
    // Program. The same variable can therefore be in both, and the case's value still reaches
    // kelvo.
    o.unset = kVariables;
    return RunProgram(std::move(o));
  }

  // Created in SetUp, not in the constructor, because making the directory can fail. The paths
  // below point into it.
  std::unique_ptr<TempDir> dir;
  TestCertificates certs;
  // The public key goes into server configurations and the seed into user.nk; the seed is also
  // what must not turn up in output.
  NKeyUser nkeyUser;
  std::string otherSeed;
  OperatorSetup jwtAccount;
  // Paths of the files written by SetUp, ready to be put into a variable, not their contents.
  std::string userNKey, otherNKey, userCreds, strangerCreds;
};

// Each case starts its own server and runs kelvo twice, once with credentials the server accepts
// and once with others. The dev server gets the accepted ones too, so a server that comes up
// already shows that it reads the same variables.
TEST_F(Credentials, EachKindOfNatsAuthenticationIsTakenFromTheEnvironment) {
  struct Case {
    std::string name, natsConfig;
    std::vector<std::string> env;         // accepted: the job runs and its events are stored
    std::vector<std::string> refusedEnv;  // someone else's credentials
    ::testing::Matcher<std::string> refusedText;
    // For mutual TLS this is the wording of a PEM header, which would show up if the key file's
    // text were printed.
    std::string secret;  // never shown
  } cases[] = {
      {"NKey user",
       "authorization { users = [ { nkey: " + nkeyUser.publicKey + " } ] }\n",
       {"NATS_NKEY=" + userNKey},
       {"NATS_NKEY=" + otherNKey},
       Eq("nats: authorization violation\n"),
       nkeyUser.seed},
      {"user JWT of an operator's account",
       jwtAccount.ServerConfig(),
       {"NATS_CREDS=" + userCreds},
       {"NATS_CREDS=" + strangerCreds},
       Eq("nats: authorization violation\n"),
       jwtAccount.userSeed},
      {"user and password",
       "authorization { users = [ { user: jobs, password: \"" + std::string(kPassword) +
           "\" } ] }\n",
       {"NATS_USER=jobs", "NATS_PASSWORD=" + std::string(kPassword)},
       {"NATS_USER=jobs", "NATS_PASSWORD=wrong-pass"},
       Eq("nats: authorization violation\n"),
       std::string(kPassword)},
      // A nats:// URL: the certificate variables switch TLS on.
      {"mutual TLS",
       "tls { cert_file: \"" + certs.serverCert + "\", key_file: \"" + certs.serverKey +
           "\", ca_file: \"" + certs.ca + "\", verify: true }\n",
       {"NATS_CA=" + certs.ca, "NATS_CERT=" + certs.clientCert, "NATS_KEY=" + certs.clientKey},
       {"NATS_CA=" + certs.ca},
       // The server's refusal of the handshake reaches the client early or late.
       StartsWith("nats: "),
       "PRIVATE KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.natsConfig = c.natsConfig;
    options.devServerEnv = c.env;
    auto server = startServer(options);
    ASSERT_TRUE(server);
    // The URL carries no credentials and keeps the nats scheme even for the TLS case, so whatever
    // the server accepts must have come from the environment.
    const std::string url = "nats://127.0.0.1:" + std::to_string(server->Port());

    auto r =
        runAgainst(url, server->ClusterID(), c.env, {"-S", "auth.job", "--", "/bin/echo", "ran"});
    EXPECT_EQ(r.status.String(), "exit status 0") << r.err;
    EXPECT_EQ(r.out, "ran\n");
    EXPECT_THAT(Messages(r.err, "DEBUG"), Contains(StartsWith("connected to " + url + " as ")));
    EXPECT_THAT(Messages(r.err, "WARNING"), IsEmpty()) << "events not acknowledged";
    EXPECT_THAT(r.err, Not(HasSubstr(c.secret)));

    auto refused = runAgainst(url, server->ClusterID(), c.refusedEnv, {"--", "/bin/echo", "ran"});
    EXPECT_EQ(refused.status.String(), "exit status 1");
    // Three cases expect the exact text. In the mutual TLS case the refused run has only NATS_CA:
    // it can verify the server but presents no certificate, which "verify: true" demands, and the
    // wording then depends on when the refusal arrives.
    EXPECT_THAT(refused.err, c.refusedText);
    // Empty output shows that the job was not started, since /bin/echo would have printed "ran".
    EXPECT_EQ(refused.out, "");
  }
}

TEST_F(Credentials, CredentialsInTheURLWinOverTheEnvironment) {
  // The server knows NKey users too: an NKey sent beside the URL's user would be judged first.
  ServerOptions options;
  options.natsConfig = "authorization { users = [ { user: jobs, password: \"" +
                       std::string(kPassword) + "\" }, { nkey: " + nkeyUser.publicKey + " } ] }\n";
  // The dev server logs in through its URL as well, because startServer leaves it no credential
  // variables in this test. The fixture puts the chosen port in place of {port}.
  options.devServerNatsURL = "nats://jobs:" + std::string(kPassword) + "@127.0.0.1:{port}";
  auto server = startServer(options);
  ASSERT_TRUE(server);
  const std::string hostPort = "127.0.0.1:" + std::to_string(server->Port());
  const std::string good = "nats://jobs:" + std::string(kPassword) + "@" + hostPort;
  // Reading this file would end the run with "no user JWT found", so a successful run proves that
  // it was left alone.
  const std::string garbage = write("garbage.creds", "not a credentials file\n");
  // Three cases pair a good URL with variables that would fail. The last turns this round: the
  // URL's password is wrong and the environment's is right, so a fallback to the environment would
  // succeed and be noticed.
  struct Case {
    std::string name, url;
    std::vector<std::string> env;
    std::string text;  // empty: the job runs
  } cases[] = {
      {"over a user and password", good, {"NATS_USER=jobs", "NATS_PASSWORD=wrong-pass"}, ""},
      {"over another's NKey", good, {"NATS_NKEY=" + otherNKey}, ""},
      {"over a credentials file, which is not read", good, {"NATS_CREDS=" + garbage}, ""},
      {"also when they are wrong",
       "nats://jobs:wrong-pass@" + hostPort,
       {"NATS_USER=jobs", "NATS_PASSWORD=" + std::string(kPassword)},
       "nats: authorization violation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runAgainst(c.url, server->ClusterID(), c.env, {"--", "/bin/echo", "ran"});
    if (c.text.empty()) {
      EXPECT_EQ(r.status.String(), "exit status 0") << r.err;
      EXPECT_EQ(r.out, "ran\n");
      EXPECT_THAT(r.err, HasSubstr("connected to nats://" + hostPort + " as "));
    } else {
      EXPECT_EQ(r.status.String(), "exit status 1");
      EXPECT_EQ(r.err, c.text + "\n");
    }
    // Checked on both outcomes: the real password is in the URL of the first three cases and in
    // the environment of the last.
    EXPECT_THAT(r.err, Not(HasSubstr(kPassword)));
  }
}

// The library drops one signature in 256 and the server refuses that connect; kelvo and the dev
// server connect again, up to four times in all, and only then fail as the server said.
TEST_F(Credentials, AConnectRefusedForItsSignatureIsMadeAgain) {
  ServerOptions options;
  options.natsConfig = "authorization { users = [ { nkey: " + nkeyUser.publicKey + " } ] }\n";
  options.devServerEnv = {"NATS_NKEY=" + userNKey};
  auto server = startServer(options);
  ASSERT_TRUE(server);
  const std::string nonce = nonceSignedWithLeadingZero(nkeyUser.seed);
  ASSERT_FALSE(nonce.empty());
  // With 1 refusal the second connect succeeds, with 3 the fourth does, and with 4 the attempts
  // are used up, so the server's own text comes out. The values 3 and 4 pin the limit from both
  // sides.
  struct Case {
    int refusals;
    std::string status, err;  // err: a part of standard error
  } cases[] = {
      {1, "exit status 0", "connected to "},
      {3, "exit status 0", "connected to "},
      {4, "exit status 1", "nats: authorization violation\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusals);
    // A new proxy for each case starts its count of refusals from nothing.
    auto proxy = RefusingProxy::Start(server->Port(), nonce, c.refusals);
    ASSERT_OK(proxy);
    auto r = runAgainst((*proxy)->URL(), server->ClusterID(), {"NATS_NKEY=" + userNKey},
                        {"--", "/bin/echo", "ran"});
    EXPECT_EQ(r.status.String(), c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(r.out, c.status == "exit status 0" ? "ran\n" : "");
    // The count shows how many connects were really made and refused. In the case of 4 it also
    // rules out a fifth attempt, which the proxy would have let through.
    EXPECT_EQ((*proxy)->Refused().size(), size_t(c.refusals));
  }

  // The dev server gets the same trial with one refusal. Its cluster is named "other" so that it
  // does not clash with the fixture's dev server on the same nats-server.
  auto proxy = RefusingProxy::Start(server->Port(), nonce, 1);
  ASSERT_OK(proxy);
  ProcessOptions dev = Program({DevServerPath(), "--nats", (*proxy)->URL(), "--cluster", "other"},
                               {"NATS_NKEY=" + userNKey});
  // This program does not go through runAgainst, so the inherited variables have to be removed
  // here.
  dev.unset = kVariables;
  auto p = StartProgram(dev);
  ASSERT_TRUE(p);
  // The leading newline makes this match a whole line of its own, not the end of a longer message.
  EXPECT_TRUE(p->WaitForStderr("\nready\n")) << p->Stderr();
  EXPECT_EQ(p->Stop().String(), "exit status 0");
  EXPECT_EQ((*proxy)->Refused().size(), 1u);
}

// The dev server takes a URL's credentials as kelvo does, and never shows them either.
TEST_F(Credentials, TheDevServerNeverShowsTheCredentialsOfItsURL) {
  ServerOptions options;
  options.natsConfig = "authorization { users = [ { user: jobs, password: \"" +
                       std::string(kPassword) + "\" } ] }\n";
  options.devServerNatsURL = "nats://jobs:" + std::string(kPassword) + "@127.0.0.1:{port}";
  auto server = startServer(options);
  ASSERT_TRUE(server);
  const std::string hostPort = "127.0.0.1:" + std::to_string(server->Port());
  // The match runs from the closing quote to the end of the line, so neither a user name before
  // the host nor anything after the port can slip in.
  EXPECT_THAT(server->DevServerLog(), HasSubstr("\" through nats://" + hostPort + "\n"));
  EXPECT_THAT(server->DevServerLog(), Not(HasSubstr(kPassword)));

  const std::string refusedPassword = "not-the-pass-" + std::to_string(server->Port());
  // The space before the URL and the comma after it make this a list that needs trimming. The
  // message must still show the bare host and port, with the password removed.
  auto refused = RunProgram(
      Program({DevServerPath(), "--nats", " nats://jobs:" + refusedPassword + "@" + hostPort + ",",
               "--cluster", "other"}));
  EXPECT_EQ(refused.status.String(), "exit status 1");
  EXPECT_THAT(refused.err, HasSubstr("cannot connect to NATS at nats://" + hostPort + ": "));
  EXPECT_THAT(refused.err, Not(HasSubstr(refusedPassword)));
}

TEST_F(Credentials, UnusableSettingsFailBeforeTheLaunchNamingTheVariableAndTheFile) {
  // One string serves as the content of the garbage file, as the passphrase of the encrypted key
  // and as NATS_PASSWORD, so a single search covers these three ways to leak it.
  const std::string secret = "hunter2-not-for-logs";
  const std::string missing = dir->File("missing"), folder = dir->Path();
  const std::string garbage = write("garbage", secret + "\n");
  const std::string jwtOnly =
      write("jwt-only.creds", "-----BEGIN NATS USER JWT-----\n" + jwtAccount.userJWT +
                                  "\n------END NATS USER JWT------\n");
  std::string badSeed = jwtAccount.userSeed;
  // Swapping one base32 letter keeps the length and prefix of the seed but breaks its checksum. An
  // 'A' becomes 'B' and anything else becomes 'A', so the seed differs whatever was there.
  badSeed[30] = badSeed[30] == 'A' ? 'B' : 'A';
  std::string badCreds = jwtAccount.Credentials();
  // Both seeds have the same length, so the replacement covers exactly the old one and the lines
  // around it stay intact.
  badCreds.replace(badCreds.find(jwtAccount.userSeed), badSeed.size(), badSeed);
  // Serves both variables. NATS_NKEY also looks for a seed inside a credentials file, which is why
  // its case expects "invalid NKey seed" and not "no user NKey seed found".
  const std::string corrupt = write("corrupt.creds", badCreds);
  const std::string crlf = write("crlf.creds", withCRLF(jwtAccount.Credentials()));
  // An account's seed where a user's belongs.
  const std::string accountSeed = nkey::KeyPair::Create(nkey::Type::Account)->Seed();
  std::string accountCreds = jwtAccount.Credentials();
  // Encoded seeds of the different kinds are equally long, so the new seed's size is also the
  // number of characters to take out.
  accountCreds.replace(accountCreds.find(jwtAccount.userSeed), accountSeed.size(), accountSeed);
  const std::string asAccount = write("account.creds", accountCreds);
  const std::string bareAccount = write("account.nk", accountSeed + "\n");
  const std::string operatorSeed = nkey::KeyPair::Create(nkey::Type::Operator)->Seed();
  std::string operatorCreds = jwtAccount.Credentials();
  operatorCreds.replace(operatorCreds.find(jwtAccount.userSeed), operatorSeed.size(), operatorSeed);
  const std::string asOperator = write("operator.creds", operatorCreds);
  const std::string bareOperator = write("operator.nk", operatorSeed + "\n");
  // A FIFO would hold the open until someone writes to it.
  const std::string fifo = dir->File("fifo");
  // No process ever writes to the FIFO, so a run that opened it in the ordinary way would hang
  // instead of failing. The type must be found out before any blocking open.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = write("big.pem", "");
  // Grows the empty file to 5,242,880 bytes without writing them, which is over the limit of 4
  // MiB, or 4,194,304 bytes. The size must be reported before the missing certificate is.
  std::filesystem::resize_file(big, 5 << 20);
  const std::string encrypted = dir->File("encrypted.key");
  auto enc = RunProcess(Program({"openssl", "pkey", "-in", certs.clientKey, "-aes256", "-passout",
                                 "pass:" + secret, "-out", encrypted}));
  // The exit code means something only after a normal exit, hence the order of the checks.
  ASSERT_TRUE(enc && enc->status.Exited() && enc->status.Code() == 0);

  auto quoted = [](const std::string& path) { return "\"" + path + "\""; };
  // The valid halves of the pair: a case that spoils one half passes the other intact, so only the
  // spoiled one can be the cause.
  const std::string cert = "NATS_CERT=" + certs.clientCert, key = "NATS_KEY=" + certs.clientKey;
  struct Case {
    std::vector<std::string> env;
    std::string text;
  } cases[] = {
      {{"NATS_CREDS=" + missing}, "NATS_CREDS " + quoted(missing) + ": no such file or directory"},
      {{"NATS_CREDS=" + folder}, "NATS_CREDS " + quoted(folder) + ": is a directory"},
      {{"NATS_CREDS=" + garbage}, "NATS_CREDS " + quoted(garbage) + ": no user JWT found"},
      {{"NATS_CREDS=" + jwtOnly}, "NATS_CREDS " + quoted(jwtOnly) + ": no user NKey seed found"},
      {{"NATS_CREDS=" + corrupt}, "NATS_CREDS " + quoted(corrupt) + ": invalid NKey seed"},
      {{"NATS_CREDS=" + crlf}, "NATS_CREDS " + quoted(crlf) + ": lines end in CR LF"},
      {{"NATS_NKEY=" + missing}, "NATS_NKEY " + quoted(missing) + ": no such file or directory"},
      {{"NATS_NKEY=" + garbage}, "NATS_NKEY " + quoted(garbage) + ": no user NKey seed found"},
      {{"NATS_NKEY=" + corrupt}, "NATS_NKEY " + quoted(corrupt) + ": invalid NKey seed"},
      {{"NATS_CREDS=" + asAccount},
       "NATS_CREDS " + quoted(asAccount) + ": an account NKey seed, not a user one"},
      {{"NATS_NKEY=" + bareAccount},
       "NATS_NKEY " + quoted(bareAccount) + ": an account NKey seed, not a user one"},
      {{"NATS_CREDS=" + asOperator},
       "NATS_CREDS " + quoted(asOperator) + ": an operator NKey seed, not a user one"},
      {{"NATS_NKEY=" + bareOperator},
       "NATS_NKEY " + quoted(bareOperator) + ": an operator NKey seed, not a user one"},
      {{"NATS_CREDS=" + fifo}, "NATS_CREDS " + quoted(fifo) + ": not a regular file"},
      {{"NATS_NKEY=" + fifo}, "NATS_NKEY " + quoted(fifo) + ": not a regular file"},
      {{"NATS_CA=" + fifo}, "NATS_CA " + quoted(fifo) + ": not a regular file"},
      {{"NATS_CERT=" + fifo, key}, "NATS_CERT " + quoted(fifo) + ": not a regular file"},
      {{cert, "NATS_KEY=" + fifo}, "NATS_KEY " + quoted(fifo) + ": not a regular file"},
      {{"NATS_CA=" + certs.ca, "SSL_CERT_FILE=" + fifo},
       "SSL_CERT_FILE " + quoted(fifo) + ": not a regular file"},
      {{"NATS_CREDS=" + userCreds, "NATS_NKEY=" + userNKey},
       "NATS_CREDS and NATS_NKEY exclude each other"},
      {{"NATS_PASSWORD=" + secret}, "NATS_PASSWORD is set without NATS_USER"},
      {{"NATS_CA=" + missing}, "NATS_CA " + quoted(missing) + ": no such file or directory"},
      {{"NATS_CA=" + garbage}, "NATS_CA " + quoted(garbage) + ": no certificate found"},
      {{"NATS_CA=/dev/zero"}, "NATS_CA \"/dev/zero\": not a regular file"},  // not read for ever
      {{"NATS_CA=" + big}, "NATS_CA " + quoted(big) + ": larger than 4 MiB"},
      {{cert}, "NATS_CERT is set without NATS_KEY"},
      {{key}, "NATS_KEY is set without NATS_CERT"},
      {{"NATS_CERT=" + garbage, key}, "NATS_CERT " + quoted(garbage) + ": no certificate found"},
      {{cert, "NATS_KEY=" + garbage}, "NATS_KEY " + quoted(garbage) + ": no private key found"},
      {{cert, "NATS_KEY=" + encrypted},
       "NATS_KEY " + quoted(encrypted) + ": the private key is encrypted"},
      {{cert, "NATS_KEY=" + certs.serverKey},
       "NATS_KEY " + quoted(certs.serverKey) + ": does not match NATS_CERT"},
  };
  ServerOptions plain;  // asks for nothing: only the settings stop the run
  auto server = startServer(plain);
  ASSERT_TRUE(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = runAgainst(server->URL(), server->ClusterID(), c.env,
                        {"-S", "never.job", "--", "/bin/echo", "ran"});
    EXPECT_EQ(r.status.String(), "exit status 1");
    // Equality with the whole of standard error also shows that the run stopped before connecting,
    // since the "connected to" line would be in it.
    EXPECT_EQ(r.err, c.text + "\n");
    EXPECT_EQ(r.out, "");
    // Only the first 12 characters are looked for, "hunter2-not-" for the first one, so a secret
    // that was cut short in a message is found too.
    for (const std::string& s :
         {secret, jwtAccount.userSeed, badSeed, accountSeed, operatorSeed, nkeyUser.seed})
      EXPECT_THAT(r.err, Not(HasSubstr(s.substr(0, 12))));
  }
  // OpenSSL opens SSL_CERT_FILE itself for a tls:// URL too; without TLS it is never read.
  const std::string tlsURL = "tls://127.0.0.1:" + std::to_string(server->Port());
  // The server speaks no TLS, so getting the file's error and not a connection error shows that
  // the file is checked first.
  auto tls = runAgainst(tlsURL, server->ClusterID(), {"SSL_CERT_FILE=" + fifo},
                        {"-S", "never.job", "--", "/bin/echo", "ran"});
  EXPECT_EQ(tls.status.String(), "exit status 1");
  EXPECT_EQ(tls.err, "SSL_CERT_FILE " + quoted(fifo) + ": not a regular file\n");
  auto noTLS = runAgainst(server->URL(), server->ClusterID(), {"SSL_CERT_FILE=" + fifo},
                          {"-S", "plain.job", "--", "/bin/echo", "ran"});
  EXPECT_EQ(noTLS.status.String(), "exit status 0") << noTLS.err;

  // Set but empty is not set.
  std::vector<std::string> empty;
  // runAgainst unsets the inherited values and then applies these, so kelvo really sees the
  // variables with empty values. Taken as set, NATS_CREDS and NATS_NKEY together would already be
  // an error.
  for (const auto& name : kVariables) empty.push_back(name + "=");
  auto r = runAgainst(server->URL(), server->ClusterID(), empty,
                      {"-S", "empty.job", "--", "/bin/echo", "ran"});
  EXPECT_EQ(r.status.String(), "exit status 0") << r.err;
  EXPECT_EQ(r.out, "ran\n");

  auto peer = StreamingClient::Connect(server->URL(), server->ClusterID(), PeerID());
  ASSERT_OK(peer);
  // The failing runs all named this subject, so one empty history shows that none of them
  // published a started event.
  auto h = (*peer)->History("never.job");
  ASSERT_OK(h);
  EXPECT_THAT(*h, IsEmpty());
}

// As ssh does: a secret that others than its owner may read or change is used, with a warning
// that names the variable, the file and its mode.
TEST_F(Credentials, ASecretFileOthersMayReadIsUsedWithAWarning) {
  // file is the path that gets the varying mode and is named in the warning; env holds whatever
  // the case needs to connect, that file included.
  struct Case {
    std::string name, natsConfig, variable, file;
    std::vector<std::string> env;
  } cases[] = {
      {"NKey seed",
       "authorization { users = [ { nkey: " + nkeyUser.publicKey + " } ] }\n",
       "NATS_NKEY",
       userNKey,
       {"NATS_NKEY=" + userNKey}},
      {"credentials",
       jwtAccount.ServerConfig(),
       "NATS_CREDS",
       userCreds,
       {"NATS_CREDS=" + userCreds}},
      {"TLS private key",
       "tls { cert_file: \"" + certs.serverCert + "\", key_file: \"" + certs.serverKey +
           "\", ca_file: \"" + certs.ca + "\", verify: true }\n",
       "NATS_KEY",
       certs.clientKey,
       {"NATS_CA=" + certs.ca, "NATS_CERT=" + certs.clientCert, "NATS_KEY=" + certs.clientKey}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.natsConfig = c.natsConfig;
    options.devServerEnv = c.env;
    // Started before the loop changes the mode, so the dev server reads the file while it still
    // has mode 0600.
    auto server = startServer(options);
    ASSERT_TRUE(server);
    // 0600 and 0400 give the group and others nothing and must pass silently. The other four each
    // give them something: 0640 and 0604 reading by one of the two, 0620 writing by the group
    // alone, 0644 reading by both.
    for (mode_t mode : {0600, 0400, 0640, 0604, 0620, 0644}) {
      // The trace prints the mode in decimal, so a failure at 0640 is reported as 416.
      SCOPED_TRACE(mode);
      ASSERT_EQ(chmod(c.file.c_str(), mode), 0);
      auto r = runAgainst(server->URL(), server->ClusterID(), c.env,
                          {"-S", "auth.job", "--", "/bin/echo", "ran"});
      EXPECT_EQ(r.status.String(), "exit status 0") << r.err;
      EXPECT_EQ(r.out, "ran\n");
      char octal[8];
      // Four octal digits with a leading zero, so that 0640 is written "0640", as the warning has
      // it.
      std::snprintf(octal, sizeof octal, "%04o", unsigned(mode));
      const std::vector<std::string> none;
      const std::vector<std::string> one = {
          c.variable + " \"" + c.file + "\": permissions " + octal +
          " are too open for a secret; make it readable by its owner only (chmod 600)"};
      // The mask 077 keeps the bits of group and others: 0640 leaves 040 and expects the warning,
      // 0400 leaves 0 and expects none. Comparing whole lists also catches a repeated warning or
      // one about undelivered events.
      EXPECT_EQ(Messages(r.err, "WARNING"), (mode & 077) != 0 ? one : none);
    }
    // The last mode of the loop was 0644; this puts back the one SetUp gave the file.
    ASSERT_EQ(chmod(c.file.c_str(), 0600), 0);
  }
}

// The same unusable NATS_NKEY is given twice: with --nats it must stop the dev server, and without
// it the variable must have no effect.
TEST_F(Credentials, TheDevServerReadsTheVariablesOnlyForTheServerItIsGiven) {
  const std::string garbage = write("garbage", "not a seed\n");
  ServerOptions plain;
  auto server = startServer(plain);
  ASSERT_TRUE(server);
  ProcessOptions o = Program({DevServerPath(), "--nats", server->URL(), "--cluster", "other"},
                             {"NATS_NKEY=" + garbage});
  auto r = RunProcess(o);
  ASSERT_OK(r);
  EXPECT_EQ(r->status.String(), "exit status 1");
  EXPECT_THAT(r->err, HasSubstr("NATS_NKEY \"" + garbage + "\": no user NKey seed found"));

  // The nats-server it starts itself asks for nothing; TLS against it would fail.
  ProcessOptions own = Program({DevServerPath(), "--port", std::to_string(FreePort())},
                               {"NATS_NKEY=" + garbage, "NATS_CA=" + certs.ca});
  auto p = Process::Spawn(own);
  ASSERT_OK(p);
  EXPECT_TRUE((*p)->WaitForStderr("\nready\n")) << (*p)->Stderr();
  EXPECT_EQ((*p)->Stop().String(), "exit status 0");
}

}  // namespace
}  // namespace kelvo::test
