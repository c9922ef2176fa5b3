// kelvo-events serve in a real browser: headless Chromium driven by playwright-core
// (tests/e2e/node/page.js) looks at the page while kelvo runs a chain on nats-server -js.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <csignal>
#include <filesystem>
#include <map>

#include "tests/support/jetstream_fixture.h"
#include "tests/support/silent_listener.h"

namespace kelvo::test {
namespace {

constexpr std::string_view kScript = "<script>alert(1)</script>";

std::string compact(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return buffer.GetString();
}

class Serve : public JetStreamTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(NodeDir() + "/node_modules/playwright-core"))
        << "playwright-core is not installed in " << NodeDir() << ": run scripts/setup";
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "no chromium: run scripts/setup";
    JetStreamTest::SetUp();
  }
  void TearDown() override {
    if (HasFailure() && server) std::cerr << "serve's standard error:\n" << server->Stderr();
  }

  // kelvo-events serve on a free loopback port, once it says that it serves.
  // url: the servers' URL to give instead of the fixture's own.
  void startServe(std::vector<std::string> subjects = {}, std::string url = "") {
    port = FreePort();
    std::vector<std::string> rest;
    if (!url.empty()) rest = {"-s", url};
    rest.insert(rest.end(), {"serve", "--listen", "127.0.0.1:" + std::to_string(port)});
    rest.insert(rest.end(), subjects.begin(), subjects.end());
    server = StartProgram(OverJetStream(*servers, KelvoEventsPath(), rest));
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->WaitForStderr("serving the chain")) << server->Stderr();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

  std::unique_ptr<Process> browse(std::vector<std::string> steps) {
    std::vector<std::string> args = {NodePath(), NodeDir() + "/page.js", url()};
    args.insert(args.end(), steps.begin(), steps.end());
    return StartProgram(Program(std::move(args), {}, NodeDir()));
  }
  // The browser's findings once it is done; every step must have passed.
  std::vector<rapidjson::Document> finish(Process& browser) {
    auto status = browser.Wait(120s);
    EXPECT_TRUE(status && status->Code() == 0)
        << (status ? status->String() : "still running") << "\n"
        << browser.Stdout() << browser.Stderr();
    return JsonLines(browser.Stdout());
  }
  static const rapidjson::Document* find(const std::vector<rapidjson::Document>& findings,
                                         std::string_view event, std::string_view subject = {}) {
    for (const auto& d : findings) {
      if (d["event"].GetString() != event) continue;
      if (!subject.empty() && (!d.HasMember("subject") || d["subject"].GetString() != subject))
        continue;
      return &d;
    }
    return nullptr;
  }
  static void expectNothingRan(const std::vector<rapidjson::Document>& findings) {
    EXPECT_EQ(find(findings, "dialog"), nullptr) << "a dialog opened: a script ran";
    EXPECT_EQ(find(findings, "pageerror"), nullptr) << "the page threw";
    const auto* console = find(findings, "console-error");
    EXPECT_EQ(console, nullptr) << (console ? (*console)["message"].GetString() : "");
  }

  int port = 0;
  std::unique_ptr<Process> server;
};

// A waits for nothing, B for A, C for B; F fails on its own. The page follows them as they
// come, without a reload.
TEST_F(Serve, PageFollowsAChainLive) {
  run({"-S", "jobs.f", "--", "sh", "-c", "exit 3"});
  auto b =
      start({"-S", "jobs.b", "-w", "jobs.a", "-n", "b", "--", "sh", "-c", waitForFile("b-go")});
  auto c = start({"-S", "jobs.c", "-w", "jobs.b", "-n", "c", "--", "true"});
  ASSERT_TRUE(b && c);
  ASSERT_NO_FATAL_FAILURE(startServe());
  // The page while B runs (the README's picture), and B's runs once it ended.
  const std::string shot = std::string(KELVO_BUILD_DIR) + "/serve-page.png";
  const std::string detailShot = std::string(KELVO_BUILD_DIR) + "/serve-detail.png";
  auto browser = browse({"state jobs.f failed",
                         "node jobs.f failed",
                         "state jobs.b waiting",
                         "node jobs.b waiting",
                         "edge jobs.b jobs.a on",
                         "mark waiting",
                         "state jobs.b running",
                         "mark running",
                         "node jobs.b running",
                         "edge jobs.b jobs.a off",
                         "state jobs.c waiting",
                         "screenshot " + shot,
                         "mark shot",
                         "state jobs.b succeeded",
                         "node jobs.b succeeded",
                         "state jobs.c succeeded",
                         "filter jobs.b",
                         "detail jobs.b",
                         "screenshot " + detailShot,
                         "json /api/jobs",
                         "metrics",
                         "request POST /api/jobs",
                         "request DELETE /api/jobs"});
  ASSERT_TRUE(browser);
  ASSERT_TRUE(browser->WaitForStdout(R"("name":"waiting")", 60s)) << browser->Stdout();
  ASSERT_EQ(run({"-S", "jobs.a", "--", "true"}).status.Code(), 0);
  ASSERT_TRUE(browser->WaitForStdout(R"("name":"shot")", 60s)) << browser->Stdout();
  touch("b-go");
  EXPECT_EQ(b->Wait()->Code(), 0) << b->Stderr();
  EXPECT_EQ(c->Wait()->Code(), 0) << c->Stderr();
  const auto findings = finish(*browser);
  expectNothingRan(findings);

  // From A's start to B shown running: A's whole run, B's release and launch, and the page.
  for (const auto& d : findings) {
    if (d["event"] == "state" && d["subject"] == "jobs.b" && d["state"] == "running") {
      std::cout << "B shown running " << d["ms"].GetInt() << " ms after A was started\n";
      RecordProperty("running_shown_ms", d["ms"].GetInt());
    }
  }
  const auto* filtered = find(findings, "filter");
  ASSERT_TRUE(filtered);
  EXPECT_EQ(compact((*filtered)["shown"]), R"(["jobs.b"])");
  const auto* detail = find(findings, "detail", "jobs.b");
  ASSERT_TRUE(detail);
  const std::string text = (*detail)["text"].GetString();
  EXPECT_NE(text.find("released by jobs.a #"), std::string::npos) << text;
  EXPECT_NE(text.find("started"), std::string::npos) << text;
  EXPECT_NE(text.find("exit status 0"), std::string::npos) << text;

  // For machines: the same jobs as status --json of the whole chain, and a Prometheus text.
  const auto* jobs = find(findings, "json");
  ASSERT_TRUE(jobs);
  ASSERT_TRUE((*jobs)["body"].IsArray());
  auto status = RunProgram(OverJetStream(*servers, KelvoEventsPath(), {"status", "--json"}));
  ASSERT_EQ(status.status.Code(), 0) << status.err;
  rapidjson::Document expected;
  expected.Parse(status.out.c_str());
  ASSERT_FALSE(expected.HasParseError()) << status.out;
  EXPECT_EQ(compact((*jobs)["body"]), compact(expected));
  std::map<std::string, std::string> states;
  for (const auto& job : expected.GetArray())
    states[job["subject"].GetString()] = job["state"].GetString();
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"jobs.a", "succeeded"},
                                                        {"jobs.b", "succeeded"},
                                                        {"jobs.c", "succeeded"},
                                                        {"jobs.f", "failed"}}));
  const auto* metrics = find(findings, "metrics");
  ASSERT_TRUE(metrics);
  ASSERT_TRUE((*metrics)["families"].IsArray());
  EXPECT_GT((*metrics)["families"].Size(), 0u);
  for (const auto& d : findings) {
    if (d["event"] != "request") continue;
    EXPECT_EQ(d["status"].GetInt(), 405) << d["method"].GetString();
  }
  // As systemctl stop ends it.
  EXPECT_EQ(server->Stop().String(), "exit status 0") << server->Stderr();
}

// A subject, a command word and a comment that hold markup show as text, nothing runs, and the
// servers' URL shows without its user part.
TEST_F(Serve, MarkupShowsAsTextAndNoCredentialAppears) {
  const std::string subject = "jobs." + std::string(kScript);
  ASSERT_EQ(run({"-S", subject, "--", "sh", "-c", "true", std::string(kScript)}).status.Code(), 0);
  ASSERT_EQ(run({"-S", "jobs.comment", "--", "true"}).status.Code(), 0);
  publish("jobs.comment",
          R"({"PID":1,"Success":false,"ExitCode":1,"Comment":"<img src=x onerror=alert(2)>"})");
  // The URL's user part is the server's to ignore, and the page's never to show.
  const std::string withUser =
      "nats://someone:s3cret@" + servers->URL().substr(std::string("nats://").size());
  ASSERT_NO_FATAL_FAILURE(startServe({subject, "jobs.comment"}, withUser));
  auto browser =
      browse({"state " + subject + " succeeded", "node " + subject + " succeeded", "text-of-page",
              "json /api/chain", "state jobs.comment failed", "text " + subject,
              "text jobs.comment", "detail " + subject, "detail jobs.comment"});
  ASSERT_TRUE(browser);
  const auto findings = finish(*browser);
  expectNothingRan(findings);
  for (const auto& d : findings) {
    const std::string text = compact(d);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("someone"), std::string::npos) << text;
  }
  const auto* page = find(findings, "page");
  ASSERT_TRUE(page);
  EXPECT_NE(std::string((*page)["text"].GetString()).find(servers->URL()), std::string::npos);
  const auto* shown = find(findings, "text", subject);
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["subject"].GetString(), subject);
  EXPECT_EQ((*shown)["node"].GetString(), subject);
  EXPECT_EQ((*shown)["scripts"].GetInt(), 1);  // the page's own
  const auto* words = find(findings, "detail", subject);
  ASSERT_TRUE(words);
  EXPECT_NE(std::string((*words)["text"].GetString()).find("-c true " + std::string(kScript)),
            std::string::npos)
      << (*words)["text"].GetString();
  EXPECT_EQ((*words)["scripts"].GetInt(), 1);
  const auto* comment = find(findings, "detail", "jobs.comment");
  ASSERT_TRUE(comment);
  EXPECT_NE(std::string((*comment)["text"].GetString()).find("<img src=x onerror=alert(2)>"),
            std::string::npos)
      << (*comment)["text"].GetString();
}

// A page that stops being followed says so: the header tells when the event server stops
// answering, and the page is live again once it is back.
TEST_F(Serve, TheHeaderSaysWhenTheEventServerStopsAnswering) {
  ASSERT_EQ(run({"-S", "jobs.a", "--", "true"}).status.Code(), 0);
  ASSERT_NO_FATAL_FAILURE(startServe());
  auto browser = browse({"state jobs.a succeeded", "header live", "mark live",
                         "header the event server does not answer", "mark stale", "header live"});
  ASSERT_TRUE(browser);
  ASSERT_TRUE(browser->WaitForStdout(R"("name":"live")", 60s)) << browser->Stdout();
  servers->Signal(0, SIGSTOP);
  ASSERT_TRUE(browser->WaitForStdout(R"("name":"stale")", 60s)) << browser->Stdout();
  servers->Signal(0, SIGCONT);
  const auto findings = finish(*browser);
  expectNothingRan(findings);
}

// What an operator meets when serve cannot start: a taken address, a server without JetStream's
// records, a malformed --listen.
TEST_F(Serve, RefusesWhatItCannotServe) {
  auto listener = SilentListener::Start();
  ASSERT_OK(listener);
  const std::string taken = (*listener)->URL().substr(std::string("nats://").size());
  auto r = RunProgram(OverJetStream(*servers, KelvoEventsPath(), {"serve", "--listen", taken}));
  EXPECT_EQ(r.status.Code(), 1);
  EXPECT_EQ(r.err, "cannot listen on " + taken +
                       ": the address is in use (another program listens there; choose another "
                       "with --listen ADDRESS:PORT)\n");

  r = RunProgram(OverJetStream(*servers, KelvoEventsPath(), {"serve"}, {"KELVO_TRANSPORT=stan"}));
  EXPECT_EQ(r.status.Code(), 1);
  EXPECT_EQ(r.err,
            "kelvo-events serve needs JetStream (KELVO_TRANSPORT=jetstream): it reads the gates' "
            "consumers and the waiting runs' records, which NATS Streaming does not keep\n");

  r = RunProgram(OverJetStream(*servers, KelvoEventsPath(), {"serve", "--listen", "8222"}));
  EXPECT_EQ(r.status.Code(), 2);
  EXPECT_NE(r.err.find(R"(--listen wants ADDRESS:PORT, not "8222")"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kelvo::test
