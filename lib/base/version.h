// The version the programs of the package show: one project version for all three.
#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// "<program> <version>\n" and then the package's line; kelvo itself shows no version (its
// command line has no option for it), so the others name kelvo's too.
inline std::string VersionText(std::string_view program) {
  return std::string(program) + " " KELVO_VERSION "\nkelvo " KELVO_VERSION
                                " (one version for kelvo, kelvo-events and kelvo-dev-server)\n";
}

}  // namespace kelvo
