/*
 * Compares dot-separated subjects in which "*" stands for one token and ">" for one or more
 * remaining tokens. Arguments are split by one shared helper and walked from the left, with no
 * state kept between calls. Coverage and overlap are separate questions, and building the common
 * pattern presumes that the two subjects overlap.
 */
#include <string>
#include <vector>

#include "lib/chain/chain.h"
#include "lib/text/split.h"

namespace kelvo::chain {
namespace {

std::vector<std::string_view> tokens(std::string_view subject) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t dot = subject.find('.');
    // The views point into the caller's text, which must outlive them. Without a dot substr takes
    // the whole rest, so an empty subject gives one empty token.
    out.push_back(subject.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    subject.remove_prefix(dot + 1);
  }
}

}  // namespace

bool IsWildcard(std::string_view subject) {
  for (std::string_view token : tokens(subject)) {
    if (token == "*" || token == ">") return true;
  }
  return false;
}

bool SubjectWithin(std::string_view subject, std::string_view pattern) {
  const auto inner = tokens(subject), outer = tokens(pattern);
  for (std::size_t i = 0; i < outer.size(); ++i) {
    // A trailing ">" needs a token to match: "a.b" is within "a.>", "a" is not.
    if (outer[i] == ">") return i < inner.size();
    // An inner ">" also covers longer subjects, which neither "*" nor a literal can contain.
    if (i >= inner.size() || inner[i] == ">") return false;
    if (outer[i] == "*") continue;
    if (inner[i] != outer[i]) return false;
  }
  return inner.size() == outer.size();
}

bool SubjectsCollide(std::string_view left, std::string_view right) {
  const auto a = tokens(left), b = tokens(right);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == ">" || b[i] == ">") return true;
    if (a[i] != "*" && b[i] != "*" && a[i] != b[i]) return false;
  }
  return a.size() == b.size();
}

// The one pattern that matches exactly the subjects both match (the two collide).
std::string Intersection(std::string_view left, std::string_view right) {
  const auto a = tokens(left), b = tokens(right);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == ">") {
      out.insert(out.end(), b.begin() + std::ptrdiff_t(i), b.end());
      break;
    }
    if (b[i] == ">") {
      out.insert(out.end(), a.begin() + std::ptrdiff_t(i), a.end());
      break;
    }
    out.emplace_back(a[i] == "*" ? b[i] : a[i]);
  }
  return text::Join(out, ".");
}

}  // namespace kelvo::chain
