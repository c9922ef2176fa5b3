// The command-line scan, the configuration it hands on, and the bytes of the help and of errors.
#include "cmd/kelvo/cli.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/help_bytes.h"

namespace kelvo {
namespace {

using Words = std::vector<std::string>;

// Reports each variable as unset, so the shell that runs the tests cannot change an outcome.
Environment noEnvironment() {
  return [](std::string_view) { return std::optional<std::string>(); };
}

Environment environmentOf(std::map<std::string, std::string> vars) {
  // The map moves into the closure, so the returned function does not depend on the argument's
  // lifetime.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    // A variable set to "" comes back as an empty string, not as nullopt. The rows with empty
    // variables need that difference.
    return it->second;
  };
}

// What a command line should come to.
struct Expected {
  // Selects which of the fields below expectOutcome reads; the rest stay empty.
  enum class Kind { Runs, Help, Error } kind;
  std::string error;  // Error: the plain text after "ERR! "
  Config config;      // Runs
  Words words;        // Runs
};

// Takes the text without "ERR! " and without colours, as UsageError::String() gives it. The full
// line is checked in ErrorLineTest.
Expected Fails(std::string text) {
  return {Expected::Kind::Error, std::move(text), {}, {}};
}
Expected ShowsHelp() {
  return {Expected::Kind::Help, "", {}, {}};
}
// Starts from a preset Config and lets adjust change what the options should have set. A row
// without adjust therefore also claims that the compared settings kept their presets. The
// parameter is a plain function pointer, so the lambdas in the rows cannot capture anything.
Expected Runs(
    Words words, void (*adjust)(Config&) = [](Config&) {}) {
  Config config;
  adjust(config);
  return {Expected::Kind::Runs, "", std::move(config), std::move(words)};
}

struct Case {
  Words args;
  Expected expected;
};

// Quotes each word, so that an empty word and a blank inside a word stay visible: {"job", "C D",
// ""} gives ['job' 'C D' ''], and no words give [].
std::string joinWords(const Words& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "'" : " '") + w + "'";
  return "[" + text + "]";
}

// GoogleTest finds this by argument-dependent lookup and names a failing row by its command line
// instead of dumping the struct's bytes. It has to stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* os) {
  *os << joinWords(c.args);
}

// Returns void because ASSERT_NE and FAIL leave the function with a bare return. A fatal failure
// here ends only this function, not the test that called it, so a check placed after the call
// would still run.
void expectOutcome(const ParseOutcome& outcome, const Expected& expected) {
  switch (expected.kind) {
    case Expected::Kind::Error: {
      auto* error = std::get_if<UsageError>(&outcome);
      // Fatal, because the next line dereferences the pointer.
      ASSERT_NE(error, nullptr) << "expected the error " << expected.error;
      EXPECT_EQ(error->String(), expected.error);
      break;
    }
    case Expected::Kind::Help:
      EXPECT_TRUE(std::holds_alternative<HelpRequest>(outcome)) << "expected the help";
      break;
    case Expected::Kind::Runs: {
      auto* run = std::get_if<Invocation>(&outcome);
      // Comes before the null check so that an unexpected usage error shows its own text. What
      // remains for the check below is the help.
      if (auto* error = std::get_if<UsageError>(&outcome)) FAIL() << "error: " << error->String();
      ASSERT_NE(run, nullptr) << "expected a run, got the help";
      EXPECT_EQ(run->Words, expected.words);
      const Config& got = run->Config;
      const Config& want = expected.config;
      EXPECT_EQ(got.ServerURL, want.ServerURL);
      EXPECT_EQ(got.ClusterID, want.ClusterID);
      EXPECT_EQ(got.Subject, want.Subject);
      EXPECT_EQ(got.Wait, want.Wait);
      EXPECT_EQ(got.Durable, want.Durable);
      // A run never carries a set help flag, not even after "-h" when a later "--help=false" takes
      // it back.
      EXPECT_FALSE(got.Help);
      break;
    }
  }
}

// Shared by the three tables below, which differ only in the kind of outcome they expect.
class ScanTest : public ::testing::TestWithParam<Case> {};

TEST_P(ScanTest, Outcome) {
  const Case& c = GetParam();
  expectOutcome(Parse(c.args, noEnvironment()), c.expected);
}

// Every way a command line can be malformed.
INSTANTIATE_TEST_SUITE_P(
    Malformed, ScanTest,
    ::testing::Values(Case{{"-"}, Fails("unexpected single dash")},
                      Case{{"cat", "-"}, Fails("unexpected single dash")},
                      Case{{"--bogus"}, Fails("undefined option --bogus")},
                      Case{{"--bogus=1"}, Fails("undefined option --bogus")},
                      Case{{"--Server", "x", "ls"}, Fails("undefined option --Server")},
                      Case{{"ls", "-l"}, Fails("undefined option -l")},
                      Case{{"ls", "-s", "srv", "-al"}, Fails("undefined option -a")},
                      Case{{"-hx"}, Fails("undefined option -x")},
                      Case{{"-h\xc3\xa9"}, Fails("undefined option -\xc3\xa9")},
                      Case{{"-hs", "x"}, Fails("each fold option should be boolean, but -s not")},
                      Case{{"-hw"}, Fails("each fold option should be boolean, but -w not")},
                      Case{{"--help=Maybe"},
                           Fails("parameter --help invalid: `maybe' couldn't converted to a bool")},
                      Case{{"-h=x"},
                           Fails("parameter -h invalid: `x' couldn't converted to a bool")},
                      // an error wins over a help request, before or after it
                      Case{{"-h", "--bogus"}, Fails("undefined option --bogus")},
                      Case{{"--bogus", "-h"}, Fails("undefined option --bogus")},
                      // a value beginning with a dash needs the attached or the joined form
                      Case{{"-S", "-x", "ls"}, Fails("undefined option -x")},
                      // a dash with an attached value names no option
                      Case{{"-=x"}, Fails("undefined option -")},
                      Case{{"-="}, Fails("undefined option -")},
                      Case{{"--=x"}, Fails("undefined option --")}));

// Help is found after command words too, and an empty attached value counts as yes. In the folded
// "-hh=whatever" the value is not judged, while "-h=x" is an error in the table above. The last
// row shows that a later -h overrides an earlier no.
INSTANTIATE_TEST_SUITE_P(Help, ScanTest,
                         ::testing::Values(Case{{"-h"}, ShowsHelp()}, Case{{"--help"}, ShowsHelp()},
                                           Case{{"grep", "-h", "pattern"}, ShowsHelp()},
                                           Case{{"--help="}, ShowsHelp()},
                                           Case{{"-hh"}, ShowsHelp()},
                                           Case{{"-hh=whatever"}, ShowsHelp()},
                                           Case{{"-s", "x", "-w", "a", "ls", "-h"}, ShowsHelp()},
                                           Case{{"--help=no", "-h"}, ShowsHelp()}));

// Rows that end in a run. The first "--" ends the options and is dropped, and later ones are
// words. An option that takes a value uses the next word, so "-n ls" leaves no command. With "--"
// or nothing next, the value is empty, as the {""} of a bare -w shows. For single settings the
// last one given wins.
INSTANTIATE_TEST_SUITE_P(
    Runs, ScanTest,
    ::testing::Values(
        Case{{}, Runs({})}, Case{{"--", "ls", "-l"}, Runs({"ls", "-l"})},
        Case{{"--", "grep", "-h", "pattern"}, Runs({"grep", "-h", "pattern"})},
        Case{{"--", "-", "--", "--bogus"}, Runs({"-", "--", "--bogus"})},
        Case{{"--help=no", "ls"}, Runs({"ls"})}, Case{{"-h", "--help=false"}, Runs({})},
        Case{{""}, Runs({""})}, Case{{"-n", "ls"}, Runs({}, [](Config& c) { c.Durable = "ls"; })},
        Case{{"-n", "a", "-n", "b"}, Runs({}, [](Config& c) { c.Durable = "b"; })},
        Case{{"-w"}, Runs({}, [](Config& c) { c.Wait = {""}; })},
        Case{{"-w", "--", "ls"}, Runs({"ls"}, [](Config& c) { c.Wait = {""}; })},
        Case{{"-s", "a", "-s", "b", "ls"}, Runs({"ls"}, [](Config& c) { c.ServerURL = "b"; })},
        Case{{"-w", "a", "-w", "b", "ls"},
             Runs({"ls"},
                  [](Config& c) {
                    // Wait collects repeated values in order instead of replacing them. The row
                    // after this one shows that a comma does not split a value: "a,b" stays one
                    // entry.
                    c.Wait = {"a", "b"};
                  })},
        Case{{"-w", "a,b", "ls"}, Runs({"ls"}, [](Config& c) { c.Wait = {"a,b"}; })},
        Case{{"--wait=a", "-wb", "-w=c", "--wait", "d"},
             Runs({},
                  [](Config& c) {
                    // All four spellings of one option feed the same list: long attached, short
                    // joined, short attached, and a separate next word.
                    c.Wait = {"a", "b", "c", "d"};
                  })},
        Case{{"-S=x", "ls"}, Runs({"ls"}, [](Config& c) { c.Subject = "x"; })},
        Case{{"-Sx", "ls"}, Runs({"ls"}, [](Config& c) { c.Subject = "x"; })},
        Case{{"-S", "x", "ls"}, Runs({"ls"}, [](Config& c) { c.Subject = "x"; })},
        Case{{"--subject=x", "ls"}, Runs({"ls"}, [](Config& c) { c.Subject = "x"; })},
        Case{{"--subject", "x", "ls"}, Runs({"ls"}, [](Config& c) { c.Subject = "x"; })},
        Case{{"-S=-x", "ls"}, Runs({"ls"}, [](Config& c) { c.Subject = "-x"; })},
        Case{{"-S-x", "ls"}, Runs({"ls"}, [](Config& c) { c.Subject = "-x"; })},
        // "=" inside a joined value and after the first "=" of an attached one is value
        Case{{"-Sx=y"}, Runs({}, [](Config& c) { c.Subject = "x=y"; })},
        Case{{"--subject=a=b"}, Runs({}, [](Config& c) { c.Subject = "a=b"; })},
        // an empty next word is a value, an empty attached one too; texts are not checked
        Case{{"-c", "", "ls"}, Runs({"ls"}, [](Config& c) { c.ClusterID = ""; })},
        Case{{"--server=", "ls"}, Runs({"ls"}, [](Config& c) { c.ServerURL = ""; })},
        Case{{"-S", "--", "ls"}, Runs({"ls"})},
        // options stay options after command words
        Case{{"ls", "-s", "srv", "arg"},
             Runs({"ls", "arg"}, [](Config& c) { c.ServerURL = "srv"; })},
        Case{{"job", "-c", "C D", "arg", "--", "-h"},
             Runs({"job", "arg", "-h"}, [](Config& c) { c.ClusterID = "C D"; })},
        Case{{"--clusterID=k", "--server", "nats://h:1", "--name=d", "x"},
             Runs({"x"}, [](Config& c) {
               // The long names need not match the fields: --name sets Durable, as -n does.
               c.ClusterID = "k";
               c.ServerURL = "nats://h:1";
               c.Durable = "d";
             })}));

TEST(PresetTest, ConfigStartsWithThePresetValues) {
  // Built without Parse, so these are the defaults of the type itself, before any option or
  // environment variable applies.
  const Config config;
  EXPECT_EQ(config.ServerURL, "nats://127.0.0.1:4222");
  // The literal text: peers started for kelvo answer to exactly this cluster id.
  EXPECT_EQ(config.ClusterID, "https://kelvo.example.org/batch-tools/kelvo-home");
  // The length is pinned separately, so an edit to the literal that changes its size must be made
  // in two places.
  EXPECT_EQ(config.ClusterID.size(), 48u);
  EXPECT_TRUE(config.Subject.empty());
  EXPECT_TRUE(config.Wait.empty());
  EXPECT_TRUE(config.Durable.empty());
  EXPECT_FALSE(config.Help);
}

// The help option's value goes through the boolean rule.
struct BooleanCase {
  // The whole option with its value, such as "--help=no". The test cuts it at the first '=' to
  // build the expected error text.
  std::string word;
  std::optional<bool> help;  // nullopt: the value is rejected
};

// Without this a failing row would be shown as raw bytes.
void PrintTo(const BooleanCase& c, std::ostream* os) {
  *os << c.word;
}

class BooleanTest : public ::testing::TestWithParam<BooleanCase> {};

TEST_P(BooleanTest, HelpValue) {
  const BooleanCase& c = GetParam();
  const Words args = {c.word};
  const ParseOutcome outcome = Parse(args, noEnvironment());
  if (!c.help) {
    auto* error = std::get_if<UsageError>(&outcome);
    // Fatal because the pointer is used below; a value wrongly accepted stops here.
    ASSERT_NE(error, nullptr);
    const std::string value = c.word.substr(c.word.find('=') + 1);
    std::string lower = value;
    // The message shows the value in small letters, so "Maybe" is expected as `maybe'. The cast to
    // unsigned char is needed because std::tolower is undefined for negative values other than
    // EOF.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(error->String(), "parameter " + c.word.substr(0, c.word.find('=')) + " invalid: `" +
                                   lower + "' couldn't converted to a bool");
  } else {
    // Both alternatives are checked, so a usage error fails the row whichever answer it expects:
    // it is neither a help request nor a run.
    EXPECT_EQ(std::holds_alternative<HelpRequest>(outcome), *c.help);
    EXPECT_EQ(std::holds_alternative<Invocation>(outcome), !*c.help);
  }
}

// Words count in any case. Whole numbers count by value: zero is no under either sign, others are
// yes, and leading zeros are allowed. The limits are those of a signed 64-bit integer, so
// 9223372036854775807 passes while one more is rejected, and likewise one below the minimum.
// Fractions, hexadecimal, blanks, doubled or lone signs, and near misses such as "on" and "t" are
// errors, not a silent no.
INSTANTIATE_TEST_SUITE_P(
    Values, BooleanTest,
    ::testing::Values(
        BooleanCase{"--help=true", true}, BooleanCase{"--help=TRUE", true},
        BooleanCase{"--help=Yes", true}, BooleanCase{"--help=y", true},
        BooleanCase{"--help=", true}, BooleanCase{"-h=Y", true}, BooleanCase{"--help=false", false},
        BooleanCase{"--help=None", false}, BooleanCase{"--help=no", false},
        BooleanCase{"--help=NOT", false}, BooleanCase{"-h=n", false},
        BooleanCase{"--help=0", false}, BooleanCase{"--help=-0", false},
        BooleanCase{"--help=+0", false}, BooleanCase{"--help=-1", true},
        BooleanCase{"--help=+7", true}, BooleanCase{"--help=007", true},
        BooleanCase{"--help=9223372036854775807", true},
        BooleanCase{"--help=-9223372036854775808", true},
        BooleanCase{"--help=9223372036854775808", std::nullopt},
        BooleanCase{"--help=99999999999999999999", std::nullopt},
        BooleanCase{"--help=-9223372036854775809", std::nullopt},
        BooleanCase{"--help=Maybe", std::nullopt}, BooleanCase{"--help=1.5", std::nullopt},
        BooleanCase{"--help=0x1", std::nullopt}, BooleanCase{"--help= 1", std::nullopt},
        BooleanCase{"--help=+-1", std::nullopt}, BooleanCase{"--help=-", std::nullopt},
        BooleanCase{"--help=on", std::nullopt}, BooleanCase{"--help=t", std::nullopt}));

// NATS_URL and NATS_CLUSTER_ID supply the connection when the options are not given.
struct EnvironmentCase {
  // Only the variables listed are set; a name left out reads as unset.
  std::map<std::string, std::string> vars;
  Words args;
  std::string server, cluster;
};

class EnvironmentTest : public ::testing::TestWithParam<EnvironmentCase> {};

// Checks the two connection settings alone; the command words of the rows are not compared.
TEST_P(EnvironmentTest, ConnectionValues) {
  const EnvironmentCase& c = GetParam();
  const ParseOutcome outcome = Parse(c.args, environmentOf(c.vars));
  auto* run = std::get_if<Invocation>(&outcome);
  // No row expects help or an error, so another outcome ends the test before the pointer is used.
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->Config.ServerURL, c.server);
  EXPECT_EQ(run->Config.ClusterID, c.cluster);
}

// The rows take the presets from the program's own constants, so they test precedence and not the
// literal values. PresetTest pins those.
const std::string kPresetURL(kDefaultServerURL);
const std::string kPresetCluster(kDefaultClusterID);

// The order is option, then variable, then preset, settled for each setting on its own: with only
// NATS_URL set, the cluster id stays at its preset. An empty variable counts as not set, whereas
// an empty option value is taken as given and hides the variable.
INSTANTIATE_TEST_SUITE_P(
    Variables, EnvironmentTest,
    ::testing::Values(
        EnvironmentCase{{}, {"ls"}, kPresetURL, kPresetCluster},
        EnvironmentCase{
            {{"NATS_URL", ""}, {"NATS_CLUSTER_ID", ""}}, {"ls"}, kPresetURL, kPresetCluster},
        EnvironmentCase{
            {{"NATS_URL", "nats://e:1"}, {"NATS_CLUSTER_ID", "ec"}}, {"ls"}, "nats://e:1", "ec"},
        EnvironmentCase{{{"NATS_URL", "nats://e:1"}}, {"ls"}, "nats://e:1", kPresetCluster},
        EnvironmentCase{{{"NATS_URL", "nats://e:1"}, {"NATS_CLUSTER_ID", "ec"}},
                        {"-s", "nats://o:2", "--clusterID=oc", "ls"},
                        "nats://o:2",
                        "oc"},
        // a given option wins even when its value is empty
        EnvironmentCase{
            {{"NATS_URL", "nats://e:1"}, {"NATS_CLUSTER_ID", "ec"}}, {"-s", "", "-c="}, "", ""},
        // other names play no part
        EnvironmentCase{
            {{"NATS_SERVER", "x"}, {"CLUSTER_ID", "y"}}, {}, kPresetURL, kPresetCluster}));

TEST(EnvironmentTest, HelpShowsTheDeclaredNamesNotTheValues) {
  const Words args = {"-h"};
  // A set variable does not turn a help request into something else.
  EXPECT_TRUE(std::holds_alternative<HelpRequest>(
      Parse(args, environmentOf({{"NATS_URL", "nats://e:1"}}))));
  // The help names the variable as the default, so its text is the same in every environment.
  EXPECT_NE(HelpText(false).find("[=$NATS_URL]"), std::string::npos);
}

using test::kColourHelp;
using test::kPlainHelp;

// Compared byte for byte, so a changed option, default or blank must be repeated in the expected
// text of tests/help_bytes.h.
TEST(HelpTextTest, Plain) {
  EXPECT_EQ(HelpText(false), kPlainHelp);
}
// The coloured text is stored separately, not derived from the plain one, so misplaced escape
// sequences show up too.
TEST(HelpTextTest, Coloured) {
  EXPECT_EQ(HelpText(true), kColourHelp);
}

// The columns follow the table: several names per option, a longer default, no default at all.
TEST(HelpTextTest, ColumnsFollowTheTable) {
  // A small table in place of the built-in one. Its first row has two short and two long names and
  // a default read from a variable, marked by "$". The second is a boolean without a default, so
  // no bracket may appear for it.
  const std::vector<Option> table = {
      {{"-a", "-b"}, {"--alpha", "--beta"}, &Config::Subject, "both", "$A_LONGER_DEFAULT"},
      {{"-z"}, {"--zed"}, &Config::Help, "zed", std::nullopt},
  };
  // Short names are padded on the left so that the long ones line up. The first row's left part is
  // 45 characters wide and three blanks follow, so both descriptions begin after 48 characters.
  EXPECT_EQ(HelpText(false, table),
            "Options:\n"
            "\n"
            "  -a, -b, --alpha, --beta[=$A_LONGER_DEFAULT]   both\n"
            "      -z, --zed                                 zed\n");
  // The colour codes must not count towards the width: the blanks are the same as in the plain
  // form. The heading is bold without its colon, and the default is grey together with its
  // brackets.
  EXPECT_EQ(HelpText(true, table),
            "\x1b[1mOptions\x1b[0m:\n"
            "\n"
            "  -a, -b, --alpha, --beta\x1b[90m[=$A_LONGER_DEFAULT]\x1b[0m   both\n"
            "      -z, --zed                                 zed\n");

  // and the scan reads the same table
  const Words args = {"--beta=x", "-a", "y", "job", "-zz"};
  // "-zz" folds this table's boolean twice and asks for help, although a command word stands
  // before it.
  EXPECT_TRUE(std::holds_alternative<HelpRequest>(Parse(args, noEnvironment(), table)));
  // Subject is set twice, joined as "x" and then by the next word as "w". "--zed=0" turns the help
  // off, so the outcome is a run.
  const Words joined = {"-ax", "--zed=0", "--alpha", "w"};
  const ParseOutcome outcome = Parse(joined, environmentOf({{"A_LONGER_DEFAULT", "env"}}), table);
  ASSERT_TRUE(std::holds_alternative<Invocation>(outcome));
  // The last option wins over the first one and over the variable as well.
  EXPECT_EQ(std::get<Invocation>(outcome).Config.Subject, "w");
  const Words none = {};
  const ParseOutcome fromEnv = Parse(none, environmentOf({{"A_LONGER_DEFAULT", "env"}}), table);
  // With no option given, the variable named by the table's default supplies the value.
  EXPECT_EQ(std::get<Invocation>(fromEnv).Config.Subject, "env");
  // The built-in table has -s and this one does not. An error here shows that the scan does not
  // fall back to the built-in options.
  const Words server = {"-s", "x"};
  const ParseOutcome unknown = Parse(server, noEnvironment(), table);
  auto* error = std::get_if<UsageError>(&unknown);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->String(), "undefined option -s");
}

// One command line and the complete error line it leads to, newline included, without and with
// colours.
struct ErrorLineCase {
  Words args;
  std::string plain, coloured;
};

class ErrorLineTest : public ::testing::TestWithParam<ErrorLineCase> {};

TEST_P(ErrorLineTest, Bytes) {
  const ErrorLineCase& c = GetParam();
  const ParseOutcome outcome = Parse(c.args, noEnvironment());
  auto* error = std::get_if<UsageError>(&outcome);
  ASSERT_NE(error, nullptr);
  // The same error object is rendered twice: colour is chosen when the line is written, not when
  // the error arises.
  EXPECT_EQ(ErrorLine(*error, false), c.plain);
  EXPECT_EQ(ErrorLine(*error, true), c.coloured);
}

// "ERR!" is red in each row. Bold marks the option at fault, and in the boolean message also the
// word "bool". The single dash has no option to name, so its text has no bold part. The rejected
// value is quoted but not highlighted.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ErrorLineTest,
    ::testing::Values(
        ErrorLineCase{
            {"-"}, "ERR! unexpected single dash\n", "\x1b[31mERR!\x1b[0m unexpected single dash\n"},
        ErrorLineCase{{"ls", "-l"},
                      "ERR! undefined option -l\n",
                      "\x1b[31mERR!\x1b[0m undefined option \x1b[1m-l\x1b[0m\n"},
        ErrorLineCase{{"--bogus=1"},
                      "ERR! undefined option --bogus\n",
                      "\x1b[31mERR!\x1b[0m undefined option \x1b[1m--bogus\x1b[0m\n"},
        ErrorLineCase{{"-hs"},
                      "ERR! each fold option should be boolean, but -s not\n",
                      "\x1b[31mERR!\x1b[0m each fold option should be boolean, but "
                      "\x1b[1m-s\x1b[0m not\n"},
        ErrorLineCase{{"--help=Maybe"},
                      "ERR! parameter --help invalid: `maybe' couldn't converted to a bool\n",
                      "\x1b[31mERR!\x1b[0m parameter \x1b[1m--help\x1b[0m invalid: `maybe' "
                      "couldn't converted to a \x1b[1mbool\x1b[0m\n"}));

}  // namespace
}  // namespace kelvo
