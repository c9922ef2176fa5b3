/*
 * Pins down which names may be used as subjects and wait channels, and the exact words of each
 * refusal. SubjectProblem looks at one name and gives its first problem or nothing; CheckSubjects
 * takes a reporting subject with its wait channels and turns the first bad name into an error that
 * quotes it. Both can be given a rule set: plain NATS, or the stricter one for NATS Streaming
 * channels. The tables compare whole texts, so rewording a message means changing it here too.
 */
#include "lib/nats/subject.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

// Tab, newline, carriage return, vertical tab and form feed are control bytes as well, but are
// named as white space. Bytes from 0x80 up pass, so UTF-8 text is accepted; 0x7f is refused.
TEST(Subject, OnlyLiteralNatsSubjectsWithoutWhiteSpaceOrControlBytesPass) {
  struct Case {
    // A std::string, so that the case with a zero byte in the middle keeps all 3 bytes instead of
    // ending at the first.
    std::string subject;
    std::string problem;  // empty: accepted
  } cases[] = {
      {"jobs", ""},
      {"kelvo.cmd.0a1a9d15606fe2f694b112c33a76486180091cde", ""},
      {"Reports.Of-Job_1", ""},
      // Wildcards are tokens of their own; inside a token they are plain characters to NATS.
      {"a*.b>", ""},
      {"a.*b.c", ""},
      {"caf\xc3\xa9.\xe2\x82\xac", ""},
      {"$SYS.x", ""},
      {"", "empty"},
      {".", "has an empty token"},
      {".a", "has an empty token"},
      {"a.", "has an empty token"},
      {"a..b", "has an empty token"},
      {"*", "has the wildcard token \"*\""},
      {"a.*", "has the wildcard token \"*\""},
      {"a.*.b", "has the wildcard token \"*\""},
      {">", "has the wildcard token \">\""},
      {"a.>", "has the wildcard token \">\""},
      {"a b", "contains white space"},
      {" a", "contains white space"},
      {"a\t", "contains white space"},
      {"a\nb", "contains white space"},
      {"a\rb", "contains white space"},
      {"a\vb", "contains white space"},
      {"a\fb", "contains white space"},
      {std::string("a\0b", 3), "contains a control byte"},
      {"a\x01", "contains a control byte"},
      {"a\x1b[1m", "contains a control byte"},
      {"a\x7f", "contains a control byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.subject));
    const auto problem = SubjectProblem(c.subject);
    // No problem reads as the empty text, which is how the table marks an accepted subject.
    EXPECT_EQ(problem.value_or(""), c.problem);
  }
}

// Wait channels are checked in the order given and the check ends at the first bad one: with ""
// and "x.>" only the empty name is reported.
TEST(Subject, TheFirstBadNameIsRefusedWithWhatItIsAndItsQuotedText) {
  struct Case {
    std::string subject;
    std::vector<std::string> wait;
    // Raw strings: a control byte is expected as its visible escape, so byte 1 appears as the four
    // characters \x01 and a newline as \n.
    std::string text;  // empty: no failure
  } cases[] = {
      {"jobs.b", {}, ""},
      {"jobs.b", {"jobs.a", "x.y"}, ""},
      {"a b", {}, R"(invalid subject "a b": contains white space)"},
      {"", {}, R"(invalid subject "": empty)"},
      {"a\x01", {}, R"(invalid subject "a\x01": contains a control byte)"},
      {"jobs.b", {"jobs.a", "x.>"}, R"(invalid wait channel "x.>": has the wildcard token ">")"},
      {"jobs.b", {"", "x.>"}, R"(invalid wait channel "": empty)"},
      {"jobs.b", {"a\nb"}, R"(invalid wait channel "a\nb": contains white space)"},
      // The reporting subject is looked at first.
      {"bad..", {"a b"}, R"(invalid subject "bad..": has an empty token)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto checked = CheckSubjects(c.subject, c.wait);
    EXPECT_EQ(checked ? "" : checked.error().String(), c.text);
  }
}

// A wildcard character is refused here even inside a token, where plain NATS takes it literally:
// "x>" fails, though it is no wildcard token.
TEST(Subject, AStreamingChannelAlsoHasNoWildcardCharacterAndNoSlashAnywhere) {
  struct Case {
    std::string subject;
    std::string problem;  // empty: accepted
  } cases[] = {
      {"jobs.a", ""},
      {"Reports.Of-Job_1", ""},
      {"x>", "has the wildcard character \">\", which NATS Streaming refuses in a channel name"},
      {"a*.b", "has the wildcard character \"*\", which NATS Streaming refuses in a channel name"},
      {"a.b*c", "has the wildcard character \"*\", which NATS Streaming refuses in a channel name"},
      {"a/b", "has the character \"/\", which NATS Streaming refuses in a channel name"},
      // The subject's own rules come first.
      {"a.>", "has the wildcard token \">\""},
      {"a..b*", "has an empty token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.subject));
    EXPECT_EQ(SubjectProblem(c.subject, SubjectRules::StreamingChannel).value_or(""), c.problem);
  }
  // A NATS subject, for JetStream, may have them inside a token.
  EXPECT_EQ(SubjectProblem("x>", SubjectRules::Nats), std::nullopt);
  EXPECT_EQ(SubjectProblem("a/b", SubjectRules::Nats), std::nullopt);
  // The subject is fine under either rule set, so the refusal shows that the stricter rules reach
  // the wait channels too.
  const auto checked = CheckSubjects("jobs.b", {"x>"}, SubjectRules::StreamingChannel);
  // Must stop the test on success, since there would be no error to read below.
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().String(),
            R"(invalid wait channel "x>": has the wildcard character ">", which NATS Streaming )"
            "refuses in a channel name");
}

}  // namespace
}  // namespace kelvo
