/*
 * Gives each test its own directory and small helpers to fill and inspect it. The constructor
 * claims a fresh name on disk, write() goes through file() and spit(), and the destructor deletes
 * the tree.
 */
#include "quillmoor_testing/temp_dir.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "quillmoor_dat/file_descriptor.h"

namespace quillmoor::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
#ifdef _WIN32
  // No mkdtemp here: a random name, tried again while another folder has it.
  const std::string parent =
      base != nullptr && *base != '\0' ? base : std::filesystem::temp_directory_path().string();
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = parent + "/quillmoor-test-" + std::to_string(random());
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = std::move(candidate);
      return;
    }
    // create_directory returns false with no error set when the folder already exists; only that
    // case goes round again with a new number.
    if (error) throw std::runtime_error("cannot make " + candidate + ": " + error.message());
  }
  throw std::runtime_error("cannot make a temporary folder under " + parent);
#else
  // mkdtemp overwrites the six X's in place, so the pattern is a mutable string and afterwards
  // holds the real path. An empty TMPDIR counts as unset.
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quillmoor-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  }
  path_ = std::move(pattern);
#endif
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor; what could
  // not be removed stays behind.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::write(std::string_view name, std::string_view bytes) const {
  const std::string path = file(name);
  spit(path, bytes);
  return path;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream that failed to open yields no characters, so a missing file and an empty one look the
  // same here.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const std::filesystem::path& path, std::string_view bytes) {
  if (auto written = dat::write_file(path.string(), bytes); !written) {
    throw std::runtime_error("cannot write " + path.string() + ": " + written.error().message());
  }
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no set order, so sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quillmoor::testing
