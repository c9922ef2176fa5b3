/*
 * Cuts a list into views of the caller's text, which must outlive them.
 */
#include "lib/text/split.h"

namespace kelvo::text {

std::vector<std::string_view> SplitList(std::string_view list, char separator) {
  std::vector<std::string_view> pieces;
  if (list.empty()) return pieces;
  while (true) {
    const auto at = list.find(separator);
    pieces.push_back(list.substr(0, at));
    // The last piece, possibly empty, is already stored.
    if (at == std::string_view::npos) return pieces;
    list.remove_prefix(at + 1);
  }
}

}  // namespace kelvo::text
