// The text helpers that kelvo, its logging library and the dev server share, case by case: where
// two callers read the same text, they must agree.
#include <gtest/gtest.h>

#include <string>

#include "lib/text/ascii.h"

namespace kelvo::text {
namespace {

// Only ASCII letters change: bytes of UTF-8 sequences and Latin-1 capitals stay as they are.
TEST(Text, ASCIICase) {
  struct Case {
    std::string text, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"Yes", "yes", "YES"},
      {"tls://Host-1_@[]`{}", "tls://host-1_@[]`{}", "TLS://HOST-1_@[]`{}"},
      {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9", "\xc3\x89T\xc3\xa9"},  // "Été"
      {"\xc0\xe0\xff", "\xc0\xe0\xff", "\xc0\xe0\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.text), c.lower) << c.text;
    std::string upper;
    for (char ch : c.text) upper += ToUpper(ch);
    EXPECT_EQ(upper, c.upper) << c.text;
    EXPECT_TRUE(EqualFold(c.lower, c.upper)) << c.text;
  }
  EXPECT_FALSE(EqualFold("tls", "tl"));
  EXPECT_FALSE(EqualFold("tls", "tls "));
  EXPECT_FALSE(EqualFold("\xc3\xa9", "\xc3\x89"));  // é and É: not ASCII
}

}  // namespace
}  // namespace kelvo::text
