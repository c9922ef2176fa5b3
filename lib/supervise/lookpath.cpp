/*
 * Turns a command word into the path to execute. LookPath tests a word with a slash directly;
 * otherwise it joins each search entry with the word, cleans the result and returns the first
 * candidate that passes the file test. Cleaning works on the text alone and consults no symbolic
 * links.
 */
#include "lib/supervise/lookpath.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "lib/text/split.h"

namespace kelvo {

namespace {

std::expected<void, Failure> executable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::unexpected(Failure::Path("stat", path, errno));
  // Whether this user may execute it is left to the exec.
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    return std::unexpected(Failure::Plain("permission denied"));
  }
  return {};
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  std::size_t r = 0, dotdot = 0;  // dotdot: where ".." may no longer back up
  if (rooted) {
    out = "/";
    r = dotdot = 1;
  }
  auto endOfElement = [&](std::size_t i) { return i == n || path[i] == '/'; };
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && endOfElement(r + 1)) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && endOfElement(r + 2)) {
      r += 2;
      // Backs up one element: for "a/b/.." out is "a/b" and is cut at its slash to "a". With
      // nothing left to remove, "/.." stays "/", while "../../x" keeps both, dotdot moving from 2
      // to 5.
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  return out.empty() ? "." : out;
}

std::expected<std::string, Failure> LookPath(const std::string& word) {
  if (word.find('/') != std::string::npos) {
    if (auto ok = executable(word); !ok) return std::unexpected(Failure::Lookup(word, ok.error()));
    return word;
  }
  const char* env = std::getenv("PATH");
  const std::string_view list = env != nullptr ? env : "";
  for (std::string_view entry : text::SplitList(list, ':')) {
    const std::string dir = entry.empty() ? "." : std::string(entry);
    const std::string candidate = CleanPath(dir + "/" + word);
    // A failed test only moves the search on, so a file without execute bits ends as not found,
    // not as permission denied.
    if (executable(candidate)) return candidate;
  }
  return std::unexpected(
      Failure::Lookup(word, Failure::Plain("executable file not found in $PATH")));
}

}  // namespace kelvo
