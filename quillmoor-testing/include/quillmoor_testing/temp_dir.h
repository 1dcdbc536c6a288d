// A private temporary directory, removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::testing {

// Made under TMPDIR (else /tmp); the constructor throws std::runtime_error when it cannot be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const noexcept { return path_; }
  // path()/name, whether or not it exists.
  std::string file(std::string_view name) const;
  // Writes `bytes` to path()/name, replacing any file there, and returns that path; throws
  // std::runtime_error when the write fails.
  std::string write(std::string_view name, std::string_view bytes) const;

 private:
  std::string path_;
};

// A file's whole content; empty when it cannot be read.
std::string slurp(const std::filesystem::path& path);
// Makes `path` hold exactly `bytes`; throws std::runtime_error when the write fails.
void spit(const std::filesystem::path& path, std::string_view bytes);
// The names in `dir`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace quillmoor::testing
