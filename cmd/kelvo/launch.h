// Creating the child: it runs path with args in the wrapper's streams, environment, working
// directory and process group, with a clean signal state and no descriptor of the wrapper's own.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace kelvo {

// The child's id, or the error number of its creation or of its exec (reported before return).
[[nodiscard]] std::expected<pid_t, int> Launch(const std::string& path,
                                               const std::vector<std::string>& args);

}  // namespace kelvo
