/*
 * Cuts a leading parenthesis up to the first "): ", leaving text without that pattern whole.
 */
#include "lib/text/error_origin.h"

namespace kelvo::text {

std::string_view WithoutOrigin(std::string_view text) {
  if (text.starts_with('(')) {
    if (auto end = text.find("): "); end != std::string_view::npos) text.remove_prefix(end + 3);
  }
  return text;
}

}  // namespace kelvo::text
