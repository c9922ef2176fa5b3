// A NATS server list as kelvo's transports and the dev server read it: the pieces of a
// comma-separated list, the TLS switch, and the form of a URL that is safe to show.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo::text {

// The non-blank pieces of a comma-separated list, trimmed; the library splits nothing itself.
std::vector<std::string> ServerURLs(std::string_view list);

// True when a URL of the list has the tls:// scheme (in any case).
bool WantsTLS(const std::vector<std::string>& urls);

// The URL with its user part (user name, password or token) removed.
std::string WithoutUserInfo(std::string_view url);
// True when the URL carries credentials (a user and password, or a token) in its user part.
bool HasUserInfo(std::string_view url);

// The list's URLs without their user parts, comma separated: the form to log or report.
std::string ShownURLs(std::string_view list);

}  // namespace kelvo::text
