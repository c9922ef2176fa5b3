/*
 * Decides whether a name can serve as a NATS subject or streaming channel, and wraps the reason it
 * cannot in a Failure. The byte scan runs first, then the token walk, then the channel rule; the
 * first problem found ends the check. No state is kept between calls.
 */
#include "lib/nats/subject.h"

namespace kelvo {
namespace {

// The protocol line ends a subject at white space; the server refuses these within one.
bool whiteSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool controlByte(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

std::optional<std::string> tokenProblem(std::string_view token) {
  if (token.empty()) return "has an empty token";
  if (token == "*" || token == ">") return "has the wildcard token \"" + std::string(token) + "\"";
  return std::nullopt;
}

std::expected<void, Failure> valid(std::string_view what, std::string_view subject,
                                   SubjectRules rules) {
  auto problem = SubjectProblem(subject, rules);
  if (!problem) return {};
  return std::unexpected(
      Failure::Plain("invalid " + std::string(what) + " " + Quote(subject) + ": " + *problem));
}

}  // namespace

std::optional<std::string> SubjectProblem(std::string_view subject) {
  if (subject.empty()) return "empty";
  for (unsigned char c : subject) {
    // Tested first since a tab or newline is a control byte as well: "a\tb" is reported as white
    // space.
    if (whiteSpace(c)) return "contains white space";
    if (controlByte(c)) return "contains a control byte";
  }
  // Without a dot, find gives npos and substr takes the whole rest as the last token. For "jobs."
  // the first pass removes everything and the second meets an empty token, so a trailing dot is
  // refused like "a..b".
  while (true) {
    const auto dot = subject.find('.');
    if (auto problem = tokenProblem(subject.substr(0, dot))) return problem;
    if (dot == std::string_view::npos) return std::nullopt;
    subject.remove_prefix(dot + 1);
  }
}

std::optional<std::string> SubjectProblem(std::string_view subject, SubjectRules rules) {
  // The general rules go first: "x.>" is reported as a wildcard token under both rule sets, while
  // "x>" passes here and fails only the channel test.
  if (auto problem = SubjectProblem(subject)) return problem;
  if (rules != SubjectRules::StreamingChannel) return std::nullopt;
  // The streaming server takes no wildcard character anywhere in a channel name, and no '/'
  // (its file store keeps a channel in a directory of that name).
  if (auto at = subject.find_first_of("*>/"); at != std::string_view::npos) {
    const std::string c(1, subject[at]);
    return std::string(c == "/" ? "has the character" : "has the wildcard character") + " \"" + c +
           "\", which NATS Streaming refuses in a channel name";
  }
  return std::nullopt;
}

std::expected<void, Failure> CheckSubject(std::string_view subject, SubjectRules rules) {
  return valid("subject", subject, rules);
}

std::expected<void, Failure> CheckSubjects(std::string_view subject,
                                           const std::vector<std::string>& waitChannels,
                                           SubjectRules rules) {
  if (auto ok = valid("subject", subject, rules); !ok) return ok;
  for (const std::string& channel : waitChannels) {
    if (auto ok = valid("wait channel", channel, rules); !ok) return ok;
  }
  return {};
}

}  // namespace kelvo
