// Temporary directories and whole-file reads and writes for the tests.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace kelvo::test {

// A fresh directory from mkdtemp, removed with its contents on destruction.
class TempDir {
 public:
  static std::expected<TempDir, std::string> Make();
  TempDir(TempDir&&) noexcept;
  TempDir& operator=(TempDir&&) noexcept;
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes content to path and gives it mode.
void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644);

}  // namespace kelvo::test
