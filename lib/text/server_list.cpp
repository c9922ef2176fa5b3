#include "lib/text/server_list.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "lib/text/ascii.h"
#include "lib/text/split.h"

namespace kelvo::text {
namespace {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::vector<std::string> ServerURLs(std::string_view list) {
  std::vector<std::string> urls;
  for (std::string_view piece : SplitList(list, ',')) {
    if (const auto url = trimmed(piece); !url.empty()) urls.emplace_back(url);
  }
  return urls;
}

bool WantsTLS(const std::vector<std::string>& urls) {
  return std::ranges::any_of(urls, [](std::string_view u) {
    auto sep = u.find("://");
    return sep != std::string_view::npos && EqualFold(u.substr(0, sep), "tls");
  });
}

// The library takes the user part up to the last '@' and keeps a password's '/' and '@' as they
// are, and the URL it reports has no path; so everything up to the last '@' goes.
namespace {

// Where the user part of a URL starts and where its '@' stands; nothing when it has none. The
// NATS client takes the user part up to the last '@'.
std::optional<std::pair<std::size_t, std::size_t>> userInfo(std::string_view url) {
  auto sep = url.find("://");
  auto hostStart = sep == std::string_view::npos ? 0 : sep + 3;
  auto at = url.rfind('@');
  if (at == std::string_view::npos || at < hostStart) return std::nullopt;
  return std::pair{hostStart, at};
}

}  // namespace

bool HasUserInfo(std::string_view url) {
  return userInfo(url).has_value();
}

std::string WithoutUserInfo(std::string_view url) {
  auto part = userInfo(url);
  if (!part) return std::string(url);
  std::string out(url.substr(0, part->first));
  out += url.substr(part->second + 1);
  return out;
}

std::string ShownURLs(std::string_view list) {
  std::string shown;
  for (const std::string& url : ServerURLs(list)) {
    if (!shown.empty()) shown += ',';
    shown += WithoutUserInfo(url);
  }
  return shown;
}

}  // namespace kelvo::text
