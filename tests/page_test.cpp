// What kelvo-events serve makes of a chain: the SVG that Graphviz lays out, the page's JSON, the
// runs paired by their token, and the Kelvo-After items.
#include "cmd/kelvo-events/page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace kelvo::events {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds a message the way a test needs it. The run token and the after list may be left empty, as
// for an event that no other run released. The host is the same for each message, so no
// expectation can depend on it.
Message event(std::string subject, std::uint64_t sequence, std::string data, std::string run = "",
              std::string after = "") {
  Message m;
  m.Subject = std::move(subject);
  m.Sequence = sequence;
  m.Data = std::move(data);
  // Nanoseconds: one second per sequence number past a fixed base, so order by time and order by
  // sequence agree. Sequence 3 lies 3 s after the base, sequence 42 lies 42 s after it.
  m.Timestamp = 1'799'000'000'000'000'000 + std::int64_t(sequence) * 1'000'000'000;
  m.Run = std::move(run);
  m.Host = "host-1";
  m.After = std::move(after);
  return m;
}

chain::Job job(std::string subject, chain::State state) {
  chain::Job j;
  j.subject = std::move(subject);
  j.state = state;
  return j;
}

// A chain whose subjects hold what a page must never take for markup or Graphviz for escapes.
chain::Chain hostileChain() {
  chain::Chain c;
  // 100 s past the base that event() counts from. The event with sequence 1 is therefore 99 s old,
  // which the graph shows as "1m ago".
  c.readAt = 1'799'000'100'000'000'000;
  // The order matters: the tests reach into this list by position, with the script subject at 0
  // and jobs.w at 3.
  c.jobs = {job("jobs.<script>alert(1)</script>", chain::State::Succeeded),
            job("jobs.a\\N\"b", chain::State::Failed), job("jobs.c-->x", chain::State::Running),
            job("jobs.w", chain::State::NeverRan)};
  c.jobs[0].last = event(c.jobs[0].subject, 1, R"({"Success":true})");
  // One edge that is waited on and one that is not, so that both edge classes turn up in the same
  // graph.
  c.edges = {{.waiter = "jobs.w", .channel = "jobs.<script>alert(1)</script>", .waiting = true},
             {.waiter = "jobs.w", .channel = "jobs.c-->x"}};
  // This run is what makes jobs.w show as waiting, although its own state says that it never ran.
  // Its one gate is the channel reported as lacking.
  c.waiting = {
      {.run = "r1", .subject = "jobs.w", .gates = {{.channel = "jobs.<script>alert(1)</script>"}}}};
  return c;
}

TEST(PageGraph, SubjectsAreEscapedTextAndEveryNodeAndEdgeIsFoundByItsId) {
  auto svg = GraphSVG(hostileChain());
  ASSERT_TRUE(svg) << svg.error().String();
  EXPECT_TRUE(svg->starts_with("<svg"));
  EXPECT_THAT(*svg, Not(HasSubstr("<script")));
  EXPECT_THAT(*svg, HasSubstr("jobs.&lt;script&gt;alert(1)&lt;/script&gt;"));
  // A backslash stays one, not Graphviz's \N (the node's name); a comment is not closed early.
  EXPECT_THAT(*svg, HasSubstr(R"(jobs.a\N&quot;b)"));
  EXPECT_THAT(*svg, Not(HasSubstr("c-->x")));
  // Also catches xlink:href, the older spelling of a link in SVG.
  EXPECT_THAT(*svg, Not(HasSubstr("href")));
  // ids: "job-" and the subject's bytes in hex (Graphviz writes '-' as &#45;)
  EXPECT_THAT(*svg, HasSubstr(R"(id="job&#45;6a6f62732e77")"));
  EXPECT_THAT(*svg, HasSubstr("class=\"node job st&#45;waiting\""));
  EXPECT_THAT(*svg, HasSubstr("class=\"node job st&#45;failed\""));
  EXPECT_THAT(*svg, HasSubstr("class=\"edge gate waiting\""));
  // The closing quote keeps this from matching the waiting edge, so the second edge has to be
  // there too.
  EXPECT_THAT(*svg, HasSubstr("class=\"edge gate\""));
  // The two escapes are the UTF-8 bytes of a middle dot. An age of 99 s is cut down to whole
  // minutes, not rounded up to 2m.
  EXPECT_THAT(*svg, HasSubstr("succeeded \xC2\xB7 1m ago"));
}

TEST(PageGraph, TheLayoutKeyIgnoresAgesAndFollowsStatesAndEdges) {
  auto c = hostileChain();
  const std::string key = GraphKey(c);
  // One hour in nanoseconds: each age in the drawing changes, yet the key must not, or the passing
  // of time alone would call for a new layout.
  c.readAt += 3'600'000'000'000;
  EXPECT_EQ(GraphKey(c), key);
  c.jobs[3].state = chain::State::Succeeded;
  // The job goes from waiting to succeeded: its state is set above, and the run that waited goes
  // with it.
  c.waiting.clear();
  EXPECT_NE(GraphKey(c), key);
  // Starts from a fresh chain, since c already differs from the key; here the edge's flag is the
  // only change.
  auto d = hostileChain();
  d.edges[0].waiting = false;
  EXPECT_NE(GraphKey(d), key);
}

TEST(PageJSON, ParsesAndShowsWaitingRunsAndWhatTheyLack) {
  const std::string text = ChainJSON(hostileChain(), 7, 3, "JetStream at nats://n1:4222");
  EXPECT_THAT(text, Not(HasSubstr("<")));  // escaped, as JSON allows
  rapidjson::Document d;
  d.Parse(text.c_str());
  ASSERT_FALSE(d.HasParseError()) << text;
  EXPECT_EQ(d["version"].GetInt(), 7);
  EXPECT_EQ(d["graph"].GetInt(), 3);
  // Parsing gives back the exact subject, so the escaping checked above loses nothing.
  EXPECT_STREQ(d["jobs"][0]["subject"].GetString(), "jobs.<script>alert(1)</script>");
  EXPECT_STREQ(d["jobs"][3]["state"].GetString(), "waiting");
  EXPECT_STREQ(d["jobs"][3]["lacks"][0].GetString(), "jobs.<script>alert(1)</script>");
  EXPECT_TRUE(d["edges"][0]["waiting"].GetBool());
}

// Events go in with the oldest first. Runs come out by their newest event, run2 (sequence 5)
// before run1 (3 and 4), while the events inside a run keep their order, the start before the end.
TEST(PageRuns, EventsArePairedByRunNewestFirstWithTheRunsThatReleasedThem) {
  const std::vector<Message> events = {
      event("jobs.b", 3, R"({"Command":["sh","-c","true"],"PID":41})", "run1", "jobs.a:42"),
      event("jobs.b", 4, R"({"PID":41,"Success":true,"ExitCode":0,"Comment":"exit status 0"})",
            "run1"),
      event("jobs.b", 5, R"({"Command":["sh"],"PID":42})", "run2", "jobs.a:44,bad,x:y")};
  const std::vector<Upstream> upstream = {
      {"jobs.a", 0, {event("jobs.a", 42, R"({"Success":true})", "upA")}}};
  const std::string text = RunsJSON("jobs.b", events, upstream);
  rapidjson::Document d;
  d.Parse(text.c_str());
  ASSERT_FALSE(d.HasParseError()) << text;
  const auto& runs = d["runs"];
  // Stops the test here if the count is wrong, because the lines below index into the array.
  ASSERT_EQ(runs.Size(), 2u);
  EXPECT_STREQ(runs[0]["run"].GetString(), "run2");
  EXPECT_EQ(runs[0]["after"].Size(), 1u);              // the malformed items left out
  EXPECT_FALSE(runs[0]["after"][0].HasMember("run"));  // 44 is not among upstream's events
  EXPECT_STREQ(runs[1]["run"].GetString(), "run1");
  // Sequence 42 of jobs.a is among the upstream events, so the item also names the run that
  // published it.
  EXPECT_STREQ(runs[1]["after"][0]["run"].GetString(), "upA");
  ASSERT_EQ(runs[1]["events"].Size(), 2u);
  EXPECT_STREQ(runs[1]["events"][0]["kind"].GetString(), "started");
  EXPECT_EQ(runs[1]["events"][0]["pid"].GetInt(), 41);
  EXPECT_STREQ(runs[1]["events"][1]["comment"].GetString(), "exit status 0");
}

TEST(PageRuns, KelvoAfterItemsSplitAtTheirLastColon) {
  using Items = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(AfterItems("jobs.a:42,jobs.b:7"), (Items{{"jobs.a", 42}, {"jobs.b", 7}}));
  // A subject may itself hold a colon; only what follows the last one is the sequence.
  EXPECT_EQ(AfterItems("a:b:9"), (Items{{"a:b", 9}}));
  EXPECT_EQ(AfterItems(""), Items{});
  // In turn: no subject, no number, a number with a letter behind it, and one past the largest
  // 64-bit value, about 1.8e19. Each is dropped without an error.
  EXPECT_EQ(AfterItems(":1,a:,a:1x,a:99999999999999999999"), Items{});
}

TEST(PageAssets, ThePageAndItsFilesAreCompiledIn) {
  std::vector<std::string> paths;
  for (const auto& asset : Assets()) {
    paths.emplace_back(asset.path);
    EXPECT_FALSE(asset.body.empty()) << asset.path;
  }
  // Compares the order as well as the paths; the check below counts on the page itself being
  // first.
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/app.js", "/style.css", "/favicon.svg"}));
  EXPECT_THAT(std::string(Assets()[0].body), HasSubstr("<script src=\"/app.js\""));
}

}  // namespace
}  // namespace kelvo::events
