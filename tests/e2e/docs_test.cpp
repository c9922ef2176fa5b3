// What is installed beside the programs agrees with them: each manual page names exactly the
// options that the program's own help names (kelvo's with the help's text), and renders without
// a warning; the bash completions offer kelvo's options and then the job's command line, and
// kelvo-events's commands and then their options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/assertions.h"
#include "tests/support/kelvo_runner.h"
#include "tests/support/servers.h"

namespace kelvo::test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// One option as a program's help lists it: "-s, --server[=$NATS_URL]" or "--port N", with the
// text beside it.
struct HelpOption {
  std::string heading;
  std::string usage;
};

std::string collapsed(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The option lines of a help: two blanks, a dash, then the heading up to the next run of two
// blanks, then the text.
std::vector<HelpOption> helpOptions(const std::string& program) {
  auto r = RunProcess(Program({program, "--help"}));
  EXPECT_OK(r);
  if (!r) return {};
  EXPECT_EQ(r->status.String(), "exit status 0") << r->err;
  static const std::regex kOption(R"(^ +(-\S+(?: \S+)*)(?:  +(.*))?$)");
  std::vector<HelpOption> options;
  for (const std::string& line : lines(r->out)) {
    std::smatch m;
    if (std::regex_match(line, m, kOption)) options.push_back({m[1], m[2]});
  }
  EXPECT_FALSE(options.empty()) << r->out;
  return options;
}

// The page rendered as plain text on lines too long to break.
std::string rendered(const std::string& page) {
  auto r = RunProcess(Program({GROFF, "-man", "-Tascii", "-P-cbou", "-rLL=2000n", page}));
  EXPECT_OK(r);
  if (!r) return {};
  EXPECT_EQ(r->status.String(), "exit status 0") << r->err;
  return r->out;
}

// The tags of the page's OPTIONS section: its lines at the tag indentation that begin with a
// dash.
std::vector<std::string> optionTags(const std::string& text) {
  std::vector<std::string> tags;
  bool in = false;
  for (const std::string& line : lines(text)) {
    if (!line.empty() && line[0] != ' ') in = line == "OPTIONS";
    if (in && line.starts_with("       -") && !line.starts_with("        ")) {
      tags.push_back(line.substr(7));
    }
  }
  return tags;
}

std::string manPage(const std::string& name) {
  return std::string(KELVO_MAN_DIR) + "/" + name + ".1";
}

TEST(ManPage, KelvoDescribesEachOptionOfTheHelpWithItsOwnText) {
  const auto options = helpOptions(KelvoPath());
  const std::string text = rendered(manPage("kelvo"));
  std::vector<std::string> headings;
  for (const auto& option : options) {
    headings.push_back(option.heading);
    EXPECT_THAT(collapsed(text), HasSubstr(option.heading + " " + option.usage));
  }
  EXPECT_THAT(optionTags(text), ElementsAreArray(headings));
}

TEST(ManPage, TheDevServersNamesEachOptionOfItsHelp) {
  std::vector<std::string> headings;
  for (const auto& option : helpOptions(DevServerPath())) headings.push_back(option.heading);
  EXPECT_THAT(optionTags(rendered(manPage("kelvo-dev-server"))), ElementsAreArray(headings));
}

TEST(ManPage, KelvoEventsNamesEachOptionOfItsHelp) {
  std::vector<std::string> headings;
  for (const auto& option : helpOptions(KelvoEventsPath())) headings.push_back(option.heading);
  EXPECT_THAT(optionTags(rendered(manPage("kelvo-events"))), ElementsAreArray(headings));
}

TEST(ManPage, EveryPageRendersWithoutAWarning) {
  for (const char* name : {"kelvo", "kelvo-dev-server", "kelvo-events"}) {
    SCOPED_TRACE(name);
    auto r = RunProcess(Program({GROFF, "-man", "-ww", "-z", manPage(name)}));
    ASSERT_OK(r);
    EXPECT_EQ(r->status.String(), "exit status 0");
    EXPECT_THAT(r->err, IsEmpty());
  }
}

// The example blocks (.EX to .EE) of a page's EXAMPLES section, as a user copies them from the
// rendered page: roff's escapes for the dash, the apostrophe and the backslash undone.
std::vector<std::string> exampleBlocks(const std::string& page) {
  std::ifstream in(page);
  std::vector<std::string> blocks;
  bool examples = false, inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(".SH ")) examples = line == ".SH EXAMPLES";
    if (!examples) continue;
    if (line == ".EX") {
      inside = true;
      blocks.emplace_back();
    } else if (line == ".EE") {
      inside = false;
    } else if (inside) {
      line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
      line = std::regex_replace(line, std::regex(R"(\\\(aq)"), "'");
      line = std::regex_replace(line, std::regex(R"(\\e|\\\\)"), "\\");
      blocks.back() += line + "\n";
    }
  }
  return blocks;
}

// The chained pair of kelvo(1) and kelvo-dev-server(1) on one machine, run as written (the dev
// server on a free port in place of 4222, which is all the test changes), several times in a
// row: job B runs after job A every time, never waiting for ever for a success it subscribed
// too late for.
TEST(ManPage, TheChainedPairOnOneMachineRunsAsWritten) {
  std::string path;
  for (const std::string& program : {KelvoPath(), DevServerPath()}) {
    path += std::filesystem::path(program).parent_path().string() + ":";
  }
  path += std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  for (const char* name : {"kelvo", "kelvo-dev-server"}) {
    SCOPED_TRACE(name);
    std::string example;
    for (const std::string& block : exampleBlocks(manPage(name))) {
      if (block.find("kelvo-dev-server 2>server.log &") != std::string::npos) example = block;
    }
    ASSERT_FALSE(example.empty()) << "no example starts the dev server and a chained pair";
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(run);
      auto dir = TempDir::Make();
      ASSERT_OK(dir);
      const int port = FreePort();
      const std::string script =
          "trap 'kill $(jobs -p) 2>/dev/null; wait' EXIT\n" +
          std::regex_replace(example, std::regex("kelvo-dev-server "),
                             "kelvo-dev-server --port " + std::to_string(port) + " ");
      auto r =
          RunProcess(Program({BASH, "--norc", "-euo", "pipefail", "-c", script},
                             {"PATH=" + path, "NATS_URL=nats://127.0.0.1:" + std::to_string(port)},
                             dir->Path()),
                     60s);
      ASSERT_OK(r);
      EXPECT_EQ(r->status.String(), "exit status 0") << r->err;
      EXPECT_EQ(r->out, "A runs\nB runs\n") << r->err;
    }
  }
}

// What a completion (the script and its function) offers for the words of a command line, the
// last being the one under the cursor; bash-completion itself is not loaded.
std::vector<std::string> completionsOf(const std::string& script, const std::string& function,
                                       const std::vector<std::string>& words) {
  static constexpr std::string_view kScript = R"(source "$1"; complete=$2; shift 2
COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
"$complete"
printf '%s\n' "${COMPREPLY[@]}")";
  std::vector<std::string> args = {BASH,   "--norc", "-c",    std::string(kScript),
                                   "bash", script,   function};
  args.insert(args.end(), words.begin(), words.end());
  auto r = RunProcess(Program(args));
  EXPECT_OK(r);
  if (!r) return {};
  EXPECT_EQ(r->status.String(), "exit status 0") << r->err;
  std::set<std::string> offered;
  for (const std::string& line : lines(r->out))
    if (!line.empty()) offered.insert(line);
  return {offered.begin(), offered.end()};
}

std::vector<std::string> completions(const std::vector<std::string>& words) {
  return completionsOf(KELVO_COMPLETION, "_kelvo", words);
}

std::vector<std::string> eventsCompletions(const std::vector<std::string>& words) {
  return completionsOf(KELVO_EVENTS_COMPLETION, "_kelvo_events", words);
}

// "-s, --server URL" gives -s and --server.
std::vector<std::string> optionNames(const HelpOption& option) {
  std::vector<std::string> names;
  std::istringstream in(std::regex_replace(option.heading, std::regex(R"(\[=.*\]|,)"), ""));
  for (std::string name; in >> name;)
    if (name.starts_with('-')) names.push_back(name);
  return names;
}

TEST(Completion, ADashOffersEveryOptionOfTheHelpAndTheEndOfOptions) {
  std::vector<std::string> names = {"--"};
  for (const auto& option : helpOptions(KelvoPath())) {
    for (const auto& name : optionNames(option)) names.push_back(name);
  }
  EXPECT_THAT(completions({"kelvo", "-"}), UnorderedElementsAreArray(names));
}

TEST(Completion, KelvoEventsOffersItsCommandsThenTheOptionsOfEach) {
  // Between them, the commands offer every option of the help.
  std::set<std::string> help, offered;
  for (const auto& option : helpOptions(KelvoEventsPath())) {
    for (const auto& name : optionNames(option)) help.insert(name);
  }
  for (const char* command : {"tail", "status", "succeed", "check", "waiting", "graph", "prune",
                              "serve"}) {
    for (const auto& name : eventsCompletions({"kelvo-events", command, "-"})) offered.insert(name);
  }
  EXPECT_THAT(offered, ElementsAreArray(help));

  const std::vector<std::string> global = {"--clusterID", "--help", "--server", "--version",
                                           "-c",          "-h",     "-s"};
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> offered;
  } cases[] = {
      {{"kelvo-events", ""},
       {"check", "graph", "prune", "serve", "status", "succeed", "tail", "waiting"}},
      {{"kelvo-events", "-c", "x", "ch"}, {"check"}},
      {{"kelvo-events", "check", "-"}, global},
      {{"kelvo-events", "-s", "nats://h", "su"}, {"succeed"}},
      {{"kelvo-events", "serve", "--l"}, {"--listen"}},
      {{"kelvo-events", "serve", "--listen", ""}, {}},
      {{"kelvo-events", "--server", "=", "nats://h", "t"}, {"tail"}},
      {{"kelvo-events", "-"}, global},
      {{"kelvo-events", "tail", "--a"}, {"--all"}},
      {{"kelvo-events", "-c", "x", "succeed", "jobs.a", "--y"}, {"--yes"}},
      {{"kelvo-events", "check", "--"}, {"--clusterID", "--help", "--server", "--version"}},
      {{"kelvo-events", "-s", ""}, {}},
      {{"kelvo-events", "tail", "jobs."}, {}},
      {{"kelvo-events", "status", "--p"}, {"--prometheus"}},
      {{"kelvo-events", "graph", "--"},
       {"--clusterID", "--dot", "--help", "--mermaid", "--server", "--version"}},
      {{"kelvo-events", "prune", "--idle", ""}, {}},
      {{"kelvo-events", "prune", "--idle", "1d", "--y"}, {"--yes"}},
      {{"kelvo-events", "w"}, {"waiting"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(collapsed(testing::PrintToString(c.words)));
    EXPECT_THAT(eventsCompletions(c.words), ElementsAreArray(c.offered));
  }
}

TEST(Completion, OptionsTheirValuesAndTheJobsCommandLine) {
  auto d = TempDir::Make();
  ASSERT_OK(d);
  std::ofstream(d->File("report.txt")) << "x\n";
  const std::string file = d->File("report.txt");
  const std::string prefix = d->File("rep");
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> offered;
  } cases[] = {
      {{"kelvo", "--su"}, {"--subject"}},
      {{"kelvo", "-w", "jobs.a", "--n"}, {"--name"}},
      {{"kelvo", "-S", ""}, {}},
      {{"kelvo", "--server", "=", ""}, {}},
      {{"kelvo", "--server", "=", "nats://h", "-w", ""}, {}},
      // "-S -w": -S has no value, so -w is the option whose value is under the cursor.
      {{"kelvo", "-S", "-w", ""}, {}},
      {{"kelvo", "-S", "jobs.b", "kelvo-no-such-command-"}, {}},
      {{"kelvo", "-S", "jobs.b", "--", "cat", prefix}, {file}},
      {{"kelvo", "-w", "jobs.a", "cat", prefix}, {file}},
      {{"kelvo", "--", "cat", "-S", prefix}, {file}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(collapsed(testing::PrintToString(c.words)));
    EXPECT_THAT(completions(c.words), ElementsAreArray(c.offered));
  }
  // A command word is completed from the commands there are.
  EXPECT_THAT(completions({"kelvo", "-S", "jobs.b", "--", "ech"}), testing::Contains("echo"));
  EXPECT_THAT(completions({"kelvo", "ech"}), testing::Contains("echo"));
}

}  // namespace
}  // namespace kelvo::test
