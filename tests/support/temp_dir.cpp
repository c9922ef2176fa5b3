/*
 * Ties a directory's life to one owning object, where an empty path means nothing is owned, and
 * copies whole files byte for byte.
 */
#include "tests/support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace kelvo::test {

std::expected<TempDir, std::string> TempDir::Make() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-e2e-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return std::unexpected("mkdtemp: " + std::string(strerror(errno)));
  return TempDir(tmpl);
}

// A moved-from string need not be empty, so the exchange clears it; otherwise both destructors
// could remove the same directory.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // Takes over the directory held so far and removes it when this block ends.
    TempDir old(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  std::ofstream(path, std::ios::binary) << content;
  // The temporary stream is already closed here, and chmod applies mode regardless of the umask.
  chmod(path.c_str(), mode);
}

}  // namespace kelvo::test
