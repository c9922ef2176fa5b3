// The event bytes are the contract between instances on different machines: these tables pin
// them down, both as written and as read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/base/failure.h"
#include "lib/events/events.h"

namespace kelvo {
namespace {

using ::testing::MatchesRegex;

// A failed Encode is recorded without ending the test, since ASSERT cannot be used in a function
// that returns a value. The caller then gets an empty string, which matches no expected encoding.
std::string encode(const Event& event) {
  auto bytes = Encode(event);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

// The quoted form of one string, as it appears inside an encoded command.
std::string quoted(const std::string& text) {
  // The text travels as the only word of a command, so it passes through the same string encoder
  // as a real event. Cutting off the fixed 12 bytes in front and 10 behind leaves the word with
  // its quotes: for an empty text, 24 bytes come down to the two quotes.
  const std::string bytes = encode(StartedEvent{.Command = std::vector{text}, .PID = 0});
  const std::string prefix = "{\"Command\":[", suffix = "],\"PID\":0}";
  // The cut below is by length alone, so the surroundings must match exactly for the remainder to
  // be the encoded string.
  EXPECT_TRUE(bytes.starts_with(prefix) && bytes.ends_with(suffix)) << bytes;
  return bytes.substr(prefix.size(), bytes.size() - prefix.size() - suffix.size());
}

// Bytes are compared whole, so member order, spacing and the spelling of null are all fixed here.
// An absent command is null, while an empty one is []. A plain failure loses its text and becomes
// {}, a bare errno becomes just its number, and a lookup failure nests the encoding of its cause
// under Err. An unsuccessful exit and a kill give the same bytes, so a reader cannot tell them
// apart.
TEST(EncodeTest, EachRecordAndFailureKindHasItsFixedForm) {
  // Status is in the form wait gives it: the exit code sits in the second byte, so 1 << 8 is exit
  // code 1, and the low bits hold the signal, so 9 below means killed by signal 9.
  const ExitState exited1{.PID = 4242, .Status = 1 << 8};
  const ExitState killed{.PID = 4242, .Status = 9};
  const struct {
    const char* what;
    Event event;
    std::string bytes;
  } cases[] = {
      {"started",
       StartedEvent{.Command = std::vector<std::string>{"/usr/bin/make", "all"}, .PID = 4242},
       R"({"Command":["/usr/bin/make","all"],"PID":4242})"},
      {"started without command", StartedEvent{.Command = std::nullopt, .PID = 1},
       R"({"Command":null,"PID":1})"},
      {"started with empty command", StartedEvent{.Command = std::vector<std::string>{}, .PID = -7},
       R"({"Command":[],"PID":-7})"},
      {"ended with status 0",
       TerminatedEvent{.PID = 4242, .Success = true, .ExitCode = 0, .Comment = "exit status 0"},
       R"({"PID":4242,"Success":true,"ExitCode":0,"Comment":"exit status 0"})"},
      {"terminated, extremes",
       TerminatedEvent{.PID = INT64_MIN, .Success = false, .ExitCode = INT64_MAX, .Comment = ""},
       R"({"PID":-9223372036854775808,"Success":false,"ExitCode":9223372036854775807,"Comment":""})"},
      {"ended unsuccessfully", ErrorEvent{.Error = Failure::Exit(exited1)},
       R"({"Error":{"Stderr":null}})"},
      {"killed", ErrorEvent{.Error = Failure::Exit(killed)}, R"({"Error":{"Stderr":null}})"},
      {"launch refused", ErrorEvent{.Error = Failure::Path("fork/exec", "/opt/job/run", 8)},
       R"({"Error":{"Op":"fork/exec","Path":"/opt/job/run","Err":8}})"},
      {"launch refused, odd path", ErrorEvent{.Error = Failure::Path("fork/exec", "/a\"<b>", 2)},
       R"({"Error":{"Op":"fork/exec","Path":"/a\"\u003cb\u003e","Err":2}})"},
      {"wait failed", ErrorEvent{.Error = Failure::Syscall("waitid", 10)},
       R"({"Error":{"Syscall":"waitid","Err":10}})"},
      {"waited without a launch", ErrorEvent{.Error = Failure::Plain("exec: not started")},
       R"({"Error":{}})"},
      {"lookup", ErrorEvent{.Error = Failure::Lookup("job", Failure::Plain("not found"))},
       R"({"Error":{"Name":"job","Err":{}}})"},
      {"lookup with errno", ErrorEvent{.Error = Failure::Lookup("job", Failure::Errno(13))},
       R"({"Error":{"Name":"job","Err":13}})"},
      {"bare errno", ErrorEvent{.Error = Failure::Errno(2)}, R"({"Error":2})"},
      {"no failure", ErrorEvent{.Error = std::nullopt}, R"({"Error":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.event), c.bytes) << c.what;
}

TEST(EncodeTest, StringsAreEscapedByteForByte) {
  // The row that starts with a NUL passes its length of 7, as the string would otherwise end up
  // empty. Literals such as "a\xff" "b" are split because a hex escape takes in all hex digits
  // after it, and b is one.
  const struct {
    std::string text, json;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir\\", R"("C:\\dir\\")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\0\x01\x08\x0b\x0c\x1b\x1f", 7),
       R"("\u0000\u0001\u0008\u000b\u000c\u001b\u001f")"},
      {"<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"/ ' ` ~ \x7f", "\"/ ' ` ~ \x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is valid
      {"\xef\xbf\xbf \xf4\x8f\xbf\xbf", "\"\xef\xbf\xbf \xf4\x8f\xbf\xbf\""},  // U+FFFF, U+10FFFF
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\x80", R"("\ufffd")"},
      {"\xfe\xff", R"("\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},  // truncated
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},  // overlong NUL
      {"\xc1\xbf", R"("\ufffd\ufffd")"},
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong /
      {"\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong U+FFFF
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
      {"\xed\x9f\xbf", "\"\xed\x9f\xbf\""},                   // U+D7FF is fine
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xc3<", R"("\ufffd\u003c")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.text), c.json) << "text: " << c.text;
}

// What a decoded message holds, in a form that compares whole.
struct Outcome {
  // When this is false the other members keep their defaults, so each failed decode equals
  // kFailure whatever its cause.
  bool ok = true;
  // These record whether a part is present, apart from its values: a terminated part full of zeros
  // differs from no terminated part at all.
  bool started = false, error = false, terminated = false;
  bool success = false;
  std::int64_t exitCode = 0;
  std::string comment = {};
  // Empty both when there is no started part and when its command is null; the started flag tells
  // the two apart.
  std::optional<std::vector<std::string>> command = {};

  // A member added to this struct joins the comparison by itself, but decode must also fill it, or
  // a difference there goes unseen.
  bool operator==(const Outcome&) const = default;
};

// GoogleTest uses this to print both sides of a mismatch. The parts appear as three digits in the
// order started, error, terminated, so a successful end reads "parts 001 success 1 exit 0" and so
// on. Words are bracketed so that empty ones and spaces show.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  if (!o.ok) return os << "failure";
  os << "parts " << o.started << o.error << o.terminated << " success " << o.success << " exit "
     << o.exitCode << " comment \"" << o.comment << "\" command ";
  if (!o.command) return os << "null";
  for (const auto& word : *o.command) os << "[" << word << "]";
  return os;
}

// Flattens what Decode returns into an Outcome and checks on the way what holds for any successful
// decode: no error value and no PID. The tables below thus test both rules in each row without
// naming them.
Outcome decode(std::string_view data) {
  auto event = Decode(data);
  if (!event) return {.ok = false};
  // An Error member with a value other than null makes Decode fail, so an error part that is
  // present can only be empty inside.
  EXPECT_FALSE(event->Error && event->Error->Error) << "an error is only ever read as null";
  Outcome o{.started = event->Started.has_value(),
            .error = event->Error.has_value(),
            .terminated = event->Terminated.has_value()};
  if (event->Terminated) {
    // The sender's PID is dropped: an event sent with 4242 reads back as 0.
    EXPECT_EQ(event->Terminated->PID, 0) << "PID is never read";
    o.success = event->Terminated->Success;
    o.exitCode = event->Terminated->ExitCode;
    o.comment = event->Terminated->Comment;
  }
  if (event->Started) {
    EXPECT_EQ(event->Started->PID, 0) << "PID is never read";
    o.command = event->Started->Command;
  }
  return o;
}

const Outcome kFailure{.ok = false};
// This is a success, unlike kFailure: null, {} and objects whose keys select nothing are accepted
// and yield no part.
const Outcome kNoParts{};
// The defaults are the values that members missing from the message take, so terminated(true)
// stands for a message that carries only Success.
Outcome terminated(bool success, std::int64_t exitCode = 0, std::string comment = "") {
  return {.terminated = true, .success = success, .exitCode = exitCode, .comment = comment};
}
// Takes an optional so that a null command (std::nullopt) and an empty one (an empty vector) stay
// different expectations.
Outcome started(std::optional<std::vector<std::string>> command) {
  return {.started = true, .command = std::move(command)};
}

struct DecodeCase {
  std::string data;
  Outcome want;
};

void expectDecodes(const std::vector<DecodeCase>& cases) {
  // The data is added to the message because many rows expect the same outcome, which alone would
  // not show the row that failed.
  for (const auto& c : cases) EXPECT_EQ(decode(c.data), c.want) << "data: " << c.data;
}

// Started and terminated events come back with their members, but each error form that carries an
// object fails to decode. Bytes that EncodeTest expects for an unsuccessful job are therefore a
// failure to the reader, not an event with an error in it.
TEST(DecodeTest, PublishedFormsReadBack) {
  expectDecodes({
      {R"({"Command":["/usr/bin/make","all"],"PID":4242})",
       started(std::vector<std::string>{"/usr/bin/make", "all"})},
      {R"({"PID":4242,"Success":true,"ExitCode":0,"Comment":"exit status 0"})",
       terminated(true, 0, "exit status 0")},
      {R"({"Error":{"Stderr":null}})", kFailure},
      {R"({"Error":{"Op":"fork/exec","Path":"/opt/job/run","Err":8}})", kFailure},
      {R"({"Error":{}})", kFailure},
      {R"({"Error":{"Syscall":"wait","Err":10}})", kFailure},
  });
}

// At the top level only an object or null is accepted, with JSON white space around it and nothing
// else, not even a trailing NUL. Those rows give explicit lengths, 4 + 1 and 16 + 1, to keep the
// NUL in the string. A syntax error spoils the whole message even under a key that selects nothing
// or after Success has been read.
TEST(DecodeTest, WholeMessageIsOneValue) {
  expectDecodes({
      {"null", kNoParts},
      {" \t\r\n null \n", kNoParts},
      {" {\"Success\":true}\n", terminated(true)},
      {"{}", kNoParts},
      {"", kFailure},
      {"   ", kFailure},
      {"[1]", kFailure},
      {"[]", kFailure},
      {"\"text\"", kFailure},
      {"42", kFailure},
      {"true", kFailure},
      {R"({"Success":true} x)", kFailure},
      {R"({"Success":true}{})", kFailure},
      {"null null", kFailure},
      {std::string("null\0", 5), kFailure},
      {std::string("{\"Success\":true}\0", 17), kFailure},
      {"\xef\xbb\xbf{}", kFailure},  // byte order mark
      {"\f{}", kFailure},            // form feed is not white space
      {"{\"Success\":true", kFailure},
      {R"({"Success":true,})", kFailure},
      {R"({"Success" true})", kFailure},
      {R"({'Success':true})", kFailure},
      {R"({Success:true})", kFailure},
      {R"(/**/{"Success":true})", kFailure},
      {R"({"Success":true}//)", kFailure},
      {R"({"x":NaN,"Success":true})", kFailure},
      {R"({"x":Infinity})", kFailure},
      {R"({"x":[1,],"Success":true})", kFailure},
      {R"({"x":01})", kFailure},
      {R"({"x":1.})", kFailure},
      {R"({"x":.5})", kFailure},
      {R"({"x":1e})", kFailure},
      {R"({"x":+1})", kFailure},
      {R"({"x":-})", kFailure},
      {R"({"x":tru})", kFailure},
      {"{\"Comment\":\"a\x01\"}", kFailure},  // raw control byte in a string
      {R"({"Comment":"\x41"})", kFailure},    // unknown escape
  });
}

TEST(DecodeTest, KeysSelectMembersExactlyOrByCaseFolding) {
  expectDecodes({
      {R"({"success":true,"exitcode":0})", terminated(true)},
      {R"({"SUCCESS":true})", terminated(true)},
      {R"({"sUcCeSs":true})", terminated(true)},
      {"{\"\xc5\xbfuccess\":true}", terminated(true)},  // U+017F long s
      {R"({"\u017fucce\u017f\u017f":true})", terminated(true)},
      {R"({"\u0053uccess":true})", terminated(true)},
      {R"({"COMMENT":"x"})", terminated(false, 0, "x")},
      {R"({"command":["a"]})", started(std::vector<std::string>{"a"})},
      {R"({"ERROR":null})", {.error = true}},
      {R"({"Succes":true})", kNoParts},
      {R"({"Success ":true})", kNoParts},
      {R"({"Successs":true})", kNoParts},
      {"{\"Succ\xc3\xa9ss\":true}", kNoParts},
      {"{\"\xe2\x84\xaa\":1,\"k\":2}", kNoParts},  // U+212A Kelvin sign names nothing here
      {"{\"Success\xff\":true}", kNoParts},
      {R"({"PID":7})", kNoParts},
      {R"({"pid":7,"Pid":"x","PID":[{}]})", kNoParts},
      {R"({"Stderr":null,"Op":1,"Err":{},"Path":[]})", kNoParts},
      {R"({"Started":{"Success":true}})", kNoParts},
      {R"({"x":{"Success":true,"Error":{}}})", kNoParts},
  });
}

// The key alone creates the part, even with a null value, which leaves the member at its default.
// Error is the exception in what it accepts: null makes an error part, but an object fails the
// whole message even when Success is true beside it.
TEST(DecodeTest, SelectedKeyMakesItsPartPresent) {
  expectDecodes({
      {R"({"Comment":null})", terminated(false)},
      {R"({"ExitCode":null})", terminated(false)},
      {R"({"Success":null})", terminated(false)},
      {R"({"Command":null})", started(std::nullopt)},
      {R"({"Command":[]})", started(std::vector<std::string>{})},
      {R"({"Error":null})", {.error = true}},
      {R"({"Success":true,"Error":null})", {.error = true, .terminated = true, .success = true}},
      {R"({"Error":null,"Command":null,"Comment":null})",
       {.started = true, .error = true, .terminated = true}},
      {R"({"Success":true,"Error":{}})", kFailure},
  });
}

// ExitCode must be written as an integer within 64 signed bits: INT64_MAX passes and one more
// fails, and 1.0 or 1e0 fail although their value is whole. Nothing is converted between types, so
// "true" is no boolean and 0 is no error. A null inside Command becomes an empty word. The 400
// digit number passes under x, where it is only checked for syntax, and fails under ExitCode.
TEST(DecodeTest, ValuesMustFitTheirMember) {
  expectDecodes({
      {R"({"Success":false})", terminated(false)},
      {R"({"Success":"true"})", kFailure},
      {R"({"Success":1})", kFailure},
      {R"({"Success":[]})", kFailure},
      {R"({"ExitCode":3})", terminated(false, 3)},
      {R"({"ExitCode":-1})", terminated(false, -1)},
      {R"({"ExitCode":-0})", terminated(false, 0)},
      {R"({"ExitCode":9223372036854775807})", terminated(false, INT64_MAX)},
      {R"({"ExitCode":-9223372036854775808})", terminated(false, INT64_MIN)},
      {R"({"ExitCode":9223372036854775808})", kFailure},
      {R"({"ExitCode":-9223372036854775809})", kFailure},
      {R"({"ExitCode":18446744073709551616})", kFailure},
      {R"({"ExitCode":1.0})", kFailure},
      {R"({"ExitCode":1e0})", kFailure},
      {R"({"ExitCode":1E2})", kFailure},
      {R"({"ExitCode":0.5})", kFailure},
      {R"({"ExitCode":1e999})", kFailure},
      {R"({"ExitCode":"0"})", kFailure},
      {R"({"ExitCode":false})", kFailure},
      {R"({"Comment":"exit status 0"})", terminated(false, 0, "exit status 0")},
      {R"({"Comment":1})", kFailure},
      {R"({"Comment":["a"]})", kFailure},
      {R"({"Comment":{}})", kFailure},
      {R"({"Command":[null,"x",null]})", started(std::vector<std::string>{"", "x", ""})},
      {R"({"Command":"/bin/true"})", kFailure},
      {R"({"Command":{}})", kFailure},
      {R"({"Command":true})", kFailure},
      {R"({"Command":[1]})", kFailure},
      {R"({"Command":[true]})", kFailure},
      {R"({"Command":[["a"]]})", kFailure},
      {R"({"Command":[{}]})", kFailure},
      {R"({"Error":{}})", kFailure},
      {R"({"Error":[]})", kFailure},
      {R"({"Error":"boom"})", kFailure},
      {R"({"Error":0})", kFailure},
      {R"({"Error":false})", kFailure},
      // A value under a key that selects nothing may be anything, numbers of any size included.
      {R"({"PID":1e400,"x":-123456789012345678901234567890.5e-99999,"Success":true})",
       terminated(true)},
      {R"({"x":[1,"a",null,true,{"y":[{}]}],"Success":true})", terminated(true)},
      {"{\"x\":" + std::string(400, '9') + ",\"Success\":true}", terminated(true)},
      {"{\"ExitCode\":" + std::string(400, '9') + "}", kFailure},
  });
}

// Spellings that fold to the same member count as the same key, so ExitCode 4 followed by EXITCODE
// 5 gives 5. A later null clears the earlier value instead of leaving it. Command is replaced,
// never extended or merged: ["a","b"] followed by [null] gives one empty word, with neither "a"
// nor "b" left over.
TEST(DecodeTest, LastOccurrenceOfAKeyWins) {
  expectDecodes({
      {R"({"Success":true,"Success":false})", terminated(false)},
      {R"({"Success":false,"success":true})", terminated(true)},
      {R"({"Success":true,"Success":null})", terminated(false)},
      {R"({"ExitCode":4,"EXITCODE":5})", terminated(false, 5)},
      {R"({"Comment":"a","Comment":"b"})", terminated(false, 0, "b")},
      {R"({"Command":["a","b"],"Command":["c"]})", started(std::vector<std::string>{"c"})},
      {R"({"Command":["a","b"],"Command":[null]})", started(std::vector<std::string>{""})},
      {R"({"Command":["a"],"Command":null})", started(std::nullopt)},
      {R"({"Error":null,"Error":{}})", kFailure},
  });
}

TEST(DecodeTest, StringsReadBackAsValidText) {
  // U+FFFD in UTF-8.
  const std::string replacement = "\xef\xbf\xbd";
  expectDecodes({
      {R"({"Comment":"a\"b\\c\/d\b\f\n\r\t"})", terminated(false, 0, "a\"b\\c/d\b\f\n\r\t")},
      {R"({"Comment":"\u0000"})", terminated(false, 0, std::string(1, '\0'))},
      {R"({"Comment":"\u00e9\u20AC"})", terminated(false, 0, "\xc3\xa9\xe2\x82\xac")},
      {R"({"Comment":"\ud83d\ude00"})", terminated(false, 0, "\xf0\x9f\x98\x80")},
      {R"({"Comment":"\ud800"})", terminated(false, 0, replacement)},
      {R"({"Comment":"\udc00"})", terminated(false, 0, replacement)},
      {R"({"Comment":"\ud800A"})", terminated(false, 0, replacement + "A")},
      {R"({"Comment":"\ud800\u0041"})", terminated(false, 0, replacement + "A")},
      {R"({"Comment":"\ud800\ud800\udc00"})",
       terminated(false, 0, replacement + "\xf0\x90\x80\x80")},
      {R"({"Comment":"\ude00\ud83d"})", terminated(false, 0, replacement + replacement)},
      {R"({"Comment":"\\ud800"})", terminated(false, 0, "\\ud800")},
      {R"({"Comment":"\ud80"})", kFailure},
      {"{\"Comment\":\"a\xff"
       "b\"}",
       terminated(false, 0, "a" + replacement + "b")},
      {"{\"Comment\":\"\xed\xa0\x80\"}",
       terminated(false, 0, replacement + replacement + replacement)},
      {"{\"Comment\":\"\xe2\x82\"}", terminated(false, 0, replacement + replacement)},
      {"{\"Comment\":\"\xf0\x9f\x98\x80\x7f\"}", terminated(false, 0, "\xf0\x9f\x98\x80\x7f")},
      {"{\"Command\":[\"\xc0\xaf\"]}",
       started(std::vector<std::string>{replacement + replacement})},
      // A lone surrogate outside a string is no escape and stays a syntax error.
      {R"({"x":\ud800})", kFailure},
  });
}

TEST(DecodeTest, NestingIsBoundedLikePeersDo) {
  // The arrays number depth - 1, so nested(10000) holds 9999 of them inside the object. Success
  // stands after the deep value, so it is read only if the parser gets through all the levels and
  // back out.
  auto nested = [](int depth) {  // the outer object counts as one level
    return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           ",\"Success\":true}";
  };
  EXPECT_EQ(decode(nested(10000)), terminated(true));
  EXPECT_EQ(decode(nested(10001)), kFailure);
  // Without closing brackets this is a syntax error at any depth; the point is that very deep
  // input comes back as an ordinary failure instead of exhausting the stack.
  EXPECT_EQ(decode(std::string(200000, '[')), kFailure);
}

TEST(RoundTripTest, CommandsReadBackAsSent) {
  const std::vector<std::vector<std::string>> commands = {
      {"/usr/bin/make", "all"},
      {"/bin/sh", "-c", "echo \"$HOME\" > out && cat <in 2>&1"},
      {"/bin/echo", "back\\slash", "C:\\", "\\\"", "\\u0041"},
      {"/bin/printf", "a\nb", "\t", "\r\n", std::string("\0nul", 4), "\x01\x1f\x7f"},
      {"/usr/bin/env", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80",
       "\xe2\x80\xa8\xe2\x80\xa9", "\xef\xbf\xbd"},
      {"/bin/x", "", " ", "{\"Success\":true}", "</script>"},
  };
  for (const auto& command : commands) {
    const std::string bytes = encode(StartedEvent{.Command = command, .PID = 99});
    EXPECT_EQ(decode(bytes), started(command)) << bytes;
  }
}

TEST(RoundTripTest, InvalidTextReadsBackWithReplacementCharacters) {
  const std::string r = "\xef\xbf\xbd";
  const struct {
    std::string sent, read;
  } cases[] = {
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xe2\x82", r + r},
      {"\xc0\x80", r + r},
      {"\xed\xa0\x80", r + r + r},
      {"ok\xf4\x90\x80\x80", "ok" + r + r + r + r},
  };
  for (const auto& c : cases) {
    const std::string bytes = encode(StartedEvent{.Command = std::vector{c.sent}, .PID = 1});
    EXPECT_EQ(decode(bytes), started(std::vector{c.read})) << bytes;
  }
}

// The expected outcomes have no PID because decode itself checks that it reads as 0.
TEST(RoundTripTest, TerminatedEventKeepsItsMembersButPID) {
  const TerminatedEvent sent{
      .PID = 4242, .Success = true, .ExitCode = 0, .Comment = "exit status 0"};
  EXPECT_EQ(decode(encode(sent)), terminated(true, 0, "exit status 0"));
  // Negative numbers and a comment with <, &, > and a newline, all of which are escaped on the
  // wire, must return unchanged.
  const TerminatedEvent odd{
      .PID = -1, .Success = false, .ExitCode = -1, .Comment = "signal: killed <&>\n"};
  EXPECT_EQ(decode(encode(odd)), terminated(false, -1, "signal: killed <&>\n"));
}

// An absent part prints as <nil> and a present one as a hexadecimal address. The address differs
// from run to run, hence the patterns, which MatchesRegex applies to the whole string. The
// terminated part comes last, as the message with only Success shows.
TEST(AnyEventTest, TextFormShowsWhichPartsArePresent) {
  EXPECT_EQ(AnyEvent{}.String(), "{<nil> <nil> <nil>}");
  auto event = Decode(R"({"Success":true})");
  ASSERT_TRUE(event.has_value());
  EXPECT_THAT(event->String(), MatchesRegex(R"(\{<nil> <nil> 0x[0-9a-f]+\})"));
  // One key for each part, each with an empty or null value: presence alone decides that an
  // address is shown.
  auto all = Decode(R"({"Command":[],"Error":null,"Comment":""})");
  ASSERT_TRUE(all.has_value());
  EXPECT_THAT(all->String(), MatchesRegex(R"(\{0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+\})"));
}

// What a job waiting with KELVO_WAIT_FAILED=skip takes for a failure, and the words it names it
// by: every end that is not a success, and nothing else.
TEST(FailureInTest, NamesEveryFailedEndAndNothingElse) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"PID":7,"Success":false,"ExitCode":3,"Comment":"exit status 3"})", "exit status 3"},
      {R"({"Success":false,"ExitCode":3})", "exit code 3"},
      {R"({"Success":false})", "failure without details"},
      {R"({"Success":false,"ExitCode":-1})", "exit code -1"},
      {R"({"success":false,"comment":"not run: jobs.a failed: x"})", "not run: jobs.a failed: x"},
      {R"({"Error":{"Stderr":null}})", "the job failed (an exit status other than 0, or a signal)"},
      {R"({"Error":{"Op":"fork/exec","Path":"/opt/job/run","Err":8}})",
       "fork/exec /opt/job/run: exec format error"},
      {R"({"Error":{}})", "error without details"},
      {R"({"Error":null})", "error without details"},
      {R"({"Error":{"Name":"job","Err":13}})", R"({"Name":"job","Err":13})"},
      // not failures
      {R"({"PID":1,"Success":true,"ExitCode":0,"Comment":"exit status 0"})", std::nullopt},
      {R"({"Command":["/x"],"PID":7})", std::nullopt},
      {R"({"Success":"false"})", std::nullopt},  // no event at all
      {"not json", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& [data, expected] : cases) {
    EXPECT_EQ(FailureIn(data), expected) << data;
  }
}

}  // namespace
}  // namespace kelvo
