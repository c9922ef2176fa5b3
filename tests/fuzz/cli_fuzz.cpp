// Feeds arbitrary argument vectors to the command-line scan. The input is split at NUL bytes: the
// first two pieces are the values of NATS_URL and NATS_CLUSTER_ID (empty: unset), the rest are the
// words. Every vector must end in one of the three outcomes, each well formed: the help, an
// "ERR! " line, or a hand-over whose command words keep everything after the first "--".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/kelvo/cli.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> pieces(std::string_view input) {
  std::vector<std::string> out;
  while (true) {
    const auto nul = input.find('\0');
    out.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) return out;
    input.remove_prefix(nul + 1);
  }
}

// Whether needle's words appear in hay in the same order.
bool subsequence(const std::vector<std::string>& needle, const std::vector<std::string>& hay) {
  auto at = hay.begin();
  for (const auto& word : needle) {
    at = std::find(at, hay.end(), word);
    if (at == hay.end()) return false;
    ++at;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words =
      pieces(std::string_view(reinterpret_cast<const char*>(data), size));
  words.resize(std::max<std::size_t>(words.size(), 2));
  const std::string url = words[0], cluster = words[1];
  words.erase(words.begin(), words.begin() + 2);
  const kelvo::Environment env = [&](std::string_view name) -> std::optional<std::string> {
    const std::string& value = name == "NATS_URL" ? url : cluster;
    if ((name != "NATS_URL" && name != "NATS_CLUSTER_ID") || value.empty()) return std::nullopt;
    return value;
  };

  const kelvo::ParseOutcome outcome = kelvo::Parse(words, env);
  if (const auto* error = std::get_if<kelvo::UsageError>(&outcome)) {
    for (bool colour : {false, true}) {
      const std::string line = kelvo::ErrorLine(*error, colour);
      check(line.ends_with('\n'));
      check(colour || line.starts_with("ERR! "));
    }
    return 0;
  }
  if (std::holds_alternative<kelvo::HelpRequest>(outcome)) {
    check(kelvo::HelpText(false).starts_with("Options:\n"));
    return 0;
  }
  const auto& invocation = std::get<kelvo::Invocation>(outcome);
  check(!invocation.Config.Help);
  check(subsequence(invocation.Words, words));
  if (auto dashes = std::ranges::find(words, "--"); dashes != words.end()) {
    const std::vector<std::string> after(dashes + 1, words.end());
    check(invocation.Words.size() >= after.size());
    check(std::equal(after.rbegin(), after.rend(), invocation.Words.rbegin()));
  }
  return 0;
}
