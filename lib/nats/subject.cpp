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

std::expected<void, Failure> valid(std::string_view what, std::string_view subject) {
  auto problem = SubjectProblem(subject);
  if (!problem) return {};
  return std::unexpected(
      Failure::Plain("invalid " + std::string(what) + " " + Quote(subject) + ": " + *problem));
}

}  // namespace

std::optional<std::string> SubjectProblem(std::string_view subject) {
  if (subject.empty()) return "empty";
  for (unsigned char c : subject) {
    if (whiteSpace(c)) return "contains white space";
    if (controlByte(c)) return "contains a control byte";
  }
  while (true) {
    const auto dot = subject.find('.');
    if (auto problem = tokenProblem(subject.substr(0, dot))) return problem;
    if (dot == std::string_view::npos) return std::nullopt;
    subject.remove_prefix(dot + 1);
  }
}

std::expected<void, Failure> CheckSubjects(std::string_view subject,
                                           const std::vector<std::string>& waitChannels) {
  if (auto ok = valid("subject", subject); !ok) return ok;
  for (const std::string& channel : waitChannels) {
    if (auto ok = valid("wait channel", channel); !ok) return ok;
  }
  return {};
}

}  // namespace kelvo
