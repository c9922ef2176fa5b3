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

namespace {

template <class Piece>
std::string joined(std::span<const Piece> pieces, std::string_view separator) {
  std::string text;
  for (const Piece& piece : pieces) {
    if (&piece != pieces.data()) text += separator;
    text += piece;
  }
  return text;
}

}  // namespace

std::string Join(std::span<const std::string_view> pieces, std::string_view separator) {
  return joined(pieces, separator);
}

std::string Join(std::span<const std::string> pieces, std::string_view separator) {
  return joined(pieces, separator);
}

}  // namespace kelvo::text
