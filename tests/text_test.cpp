// The text helpers that kelvo, its logging library and the dev server share, case by case: where
// two callers read the same text, they must agree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/text/ascii.h"
#include "lib/text/error_origin.h"
#include "lib/text/hex.h"
#include "lib/text/server_list.h"
#include "lib/text/split.h"
#include "lib/text/utf8.h"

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

// The strict decoding that the peers' readers share, the lenient length that names what was
// typed, and the lead byte's own claim, over the same starts of texts.
TEST(Text, UTF8Starts) {
  struct Case {
    std::string text;
    bool valid;  // DecodeRune
    char32_t rune;
    std::size_t runeSize;
    std::size_t length;   // CharacterLength
    std::size_t claimed;  // SequenceLength of the first byte
  } cases[] = {
      {"a\xc3", true, U'a', 1, 1, 1},
      {"\xc3\xa9t\xc3\xa9", true, U'\u00e9', 2, 2, 2},
      {"\xe2\x82\xac", true, U'\u20ac', 3, 3, 3},
      {"\xf0\x9f\x98\x80", true, U'\U0001F600', 4, 4, 4},
      {"\xef\xbf\xbd", true, U'\uFFFD', 3, 3, 3},       // U+FFFD itself
      {"\xc0\xaf", false, U'\uFFFD', 1, 2, 2},          // overlong '/'
      {"\xe0\x80\xaf", false, U'\uFFFD', 1, 3, 3},      // overlong '/'
      {"\xed\xa0\x80", false, U'\uFFFD', 1, 3, 3},      // surrogate U+D800
      {"\xf4\x90\x80\x80", false, U'\uFFFD', 1, 4, 4},  // above U+10FFFF
      {"\xe2\x82", false, U'\uFFFD', 1, 2, 3},          // cut short
      {"\xe2(\xac", false, U'\uFFFD', 1, 1, 3},         // not continued
      {"\x80\x80", false, U'\uFFFD', 1, 1, 1},          // a continuation byte
      {"\xff\x80\x80\x80", false, U'\uFFFD', 1, 4, 4},  // leads nothing valid
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const Rune rune = DecodeRune(c.text);
    EXPECT_EQ(rune.valid, c.valid);
    EXPECT_EQ(rune.value, c.rune);
    EXPECT_EQ(rune.size, c.runeSize);
    EXPECT_EQ(CharacterLength(c.text), c.length);
    EXPECT_EQ(SequenceLength(static_cast<unsigned char>(c.text[0])), c.claimed);
  }
  EXPECT_EQ(ToValidUTF8("a\xc3\xa9\xc0\xaf\xe2\x82"),
            "a\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Text, Hex) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  std::string out = "id-";
  AppendHex(out, bytes);
  EXPECT_EQ(out, "id-000fa0ff");
  const struct {
    std::uint32_t value;
    int digits;
    std::string hex;
  } cases[] = {{0x1b, 2, "1b"}, {0x1b, 4, "001b"}, {0xfffd, 4, "fffd"}, {0x1f600, 8, "0001f600"}};
  for (const auto& c : cases) {
    std::string hex;
    AppendHexDigits(hex, c.value, c.digits);
    EXPECT_EQ(hex, c.hex);
  }
}

TEST(Text, SplitList) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(SplitList("", ':'), Pieces{});
  EXPECT_EQ(SplitList(":", ':'), (Pieces{"", ""}));
  EXPECT_EQ(SplitList("/bin", ':'), Pieces{"/bin"});
  EXPECT_EQ(SplitList("/bin::/usr/bin:", ':'), (Pieces{"/bin", "", "/usr/bin", ""}));
  EXPECT_EQ(SplitList("a, b", ','), (Pieces{"a", " b"}));
}

// One reading of a server list for kelvo's transports and the dev server.
TEST(Text, ServerList) {
  using URLs = std::vector<std::string>;
  struct Case {
    std::string list;
    URLs urls;
    bool tls;
  } cases[] = {
      {"", {}, false},
      {" ,\t, ", {}, false},
      {"nats://a:4222", {"nats://a:4222"}, false},
      {" nats://a:1 ,\n\tnats://b:2\r\f\v, ,", {"nats://a:1", "nats://b:2"}, false},
      {"nats://a:1,tls://b:2", {"nats://a:1", "tls://b:2"}, true},
      {"TLS://host:4443", {"TLS://host:4443"}, true},
      {"Tls://host", {"Tls://host"}, true},
      {"tls:/host,tlsx://host,host:4222", {"tls:/host", "tlsx://host", "host:4222"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.list));
    EXPECT_EQ(ServerURLs(c.list), c.urls);
    EXPECT_EQ(WantsTLS(c.urls), c.tls);
  }
  const std::pair<std::string, std::string> shown[] = {
      {"nats://a:4222", "nats://a:4222"},
      {"nats://user:p@ss/w@rd@a:4222", "nats://a:4222"},
      {"tls://token@a", "tls://a"},
      {"user@a:4222", "a:4222"},
  };
  for (const auto& [url, safe] : shown) EXPECT_EQ(WithoutUserInfo(url), safe) << url;
  EXPECT_EQ(ShownURLs(" nats://user:pw@a:4222 , tls://token@b,c:4222,"),
            "nats://a:4222,tls://b,c:4222");
}

TEST(Text, WithoutOrigin) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"(conn.c:1234): no server available", "no server available"},
      {"(opts.c:88): invalid URL (missing host): x", "invalid URL (missing host): x"},
      {"no origin (here): kept", "no origin (here): kept"},
      {"(unclosed: kept", "(unclosed: kept"},
      {"", ""},
  };
  for (const auto& [raw, said] : cases) EXPECT_EQ(WithoutOrigin(raw), said) << raw;
}

}  // namespace
}  // namespace kelvo::text
