// The durations of the KELVO_WAIT_* settings: what is read, what is refused and with which text,
// and the form a duration is shown in.
#include "lib/base/duration.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/assertions.h"

namespace kelvo {
namespace {

using std::chrono::seconds;

// Drives ParseDuration, DurationText and DurationSetting through tables of inputs and expected
// answers. The first table fixes the grammar: whole numbers, each followed at once by d, h, m or
// s, whose sum must be above zero and at most 36500 days. The second fixes the form a duration is
// shown in and feeds it back to the parser. The last test reads values through a lookup function
// over a map, so the process environment plays no part.
TEST(ParseDuration, Table) {
  const std::pair<std::string, std::optional<seconds>> cases[] = {
      {"90s", seconds(90)},
      {"15m", seconds(900)},
      {"2h", seconds(7200)},
      {"1h30m", seconds(5400)},
      {"7d", seconds(7 * 86400)},
      {"1d2h3m4s", seconds(86400 + 7200 + 180 + 4)},
      {"30m1h", seconds(5400)},  // any order, as systemd takes it
      {"0h5m", seconds(300)},
      {"007s", seconds(7)},
      {"36500d", seconds(36500LL * 86400)},
      {"36499d23h59m60s", seconds(36500LL * 86400)},
      // refused
      {"", std::nullopt},
      {"0s", std::nullopt},  // no wait at all is not a time limit
      {"0d0h", std::nullopt},
      {"90", std::nullopt},  // a unit is needed
      {"s", std::nullopt},
      {"h30m", std::nullopt},
      {"1h30", std::nullopt},
      {"1.5h", std::nullopt},
      {"-5m", std::nullopt},
      {"+5m", std::nullopt},
      {" 5m", std::nullopt},
      {"5m ", std::nullopt},
      {"5 m", std::nullopt},
      {"5M", std::nullopt},
      {"2H", std::nullopt},
      {"500ms", std::nullopt},
      {"1w", std::nullopt},
      {"5min", std::nullopt},
      {"36500d1s", std::nullopt},  // beyond the limit
      {"99999999999999999999s", std::nullopt},
      {"9223372036854775807d", std::nullopt},
      {std::string("5m\0", 3), std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    // PrintToString quotes and escapes the input, so a failure on " 5m" or on the three bytes of
    // "5m\0" can be told from one on "5m".
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(ParseDuration(text), expected);
  }
}

TEST(DurationText, IsTheShortestFormLargestUnitFirst) {
  const std::pair<seconds, std::string> cases[] = {
      {seconds(1), "1s"},        {seconds(90), "1m30s"},     {seconds(7200), "2h"},
      {seconds(5400), "1h30m"},  {seconds(7 * 86400), "7d"}, {seconds(86400 + 1), "1d1s"},
      {seconds(3599), "59m59s"}, {seconds(0), "0s"},
  };
  for (const auto& [duration, text] : cases) {
    EXPECT_EQ(DurationText(duration), text);
    // Zero is left out of the round trip because DurationText shows it as "0s", which
    // ParseDuration refuses. For 3599 the trip is 59m59s and back to 59 * 60 + 59.
    if (duration.count() > 0) {
      EXPECT_EQ(ParseDuration(text), duration) << text;
    }
  }
}

TEST(DurationSetting, UnsetOrEmptyIsNoneAndAMalformedValueIsRefusedWithItsName) {
  const std::map<std::string, std::string> vars = {
      {"KELVO_WAIT_TIMEOUT", "2h"}, {"EMPTY", ""}, {"BAD", "2 h"}, {"ODD", "\x01"}};
  const Environment env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  auto given = DurationSetting(env, "KELVO_WAIT_TIMEOUT");
  ASSERT_OK(given);
  EXPECT_EQ(*given, seconds(7200));
  for (const char* name : {"UNSET", "EMPTY"}) {
    auto none = DurationSetting(env, name);
    // There are two levels here: the outer result is an error only for a malformed value, and the
    // optional inside it is empty when nothing was set.
    ASSERT_OK(none);
    EXPECT_EQ(*none, std::nullopt) << name;
  }
  const std::pair<std::string, std::string> refused[] = {
      {"BAD", R"(invalid BAD "2 h" (want a duration such as 90s, 15m, 2h, 1h30m or 7d))"},
      {"ODD", R"(invalid ODD "\x01" (want a duration such as 90s, 15m, 2h, 1h30m or 7d))"},
  };
  for (const auto& [name, text] : refused) {
    auto bad = DurationSetting(env, name);
    // The message quotes the value with its control characters escaped, so the single byte 1 must
    // appear as the four characters \x01.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().String(), text);
  }
}

}  // namespace
}  // namespace kelvo
