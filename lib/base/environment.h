// The process's environment as a lookup, so that what a program reads from it can be given
// another environment in tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

// Looks up an environment variable; nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
Environment ProcessEnvironment();

}  // namespace kelvo
