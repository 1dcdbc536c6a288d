/*
 * Takes paths apart and rebuilds them purely as text, without asking the file system. The qet
 * helpers find the last component first, then look for an extension inside it, so dots in
 * directory names don't count.
 */
#include "path_text.h"

namespace quillmoor::content {
namespace {

// End of the last component, past trailing slashes and "/." pieces.
std::size_t name_end(std::string_view path) {
  std::size_t end = path.size();
  // Repeats because removing a dot can expose another slash: "a/b/./" shrinks from 6 to 5, 4, then
  // 3, leaving "a/b".
  for (;;) {
    while (end > 1 && path[end - 1] == '/') --end;
    if (end >= 2 && path[end - 1] == '.' && path[end - 2] == '/') {
      --end;
      continue;
    }
    return end;
  }
}

}  // namespace

std::optional<std::string_view> file_name(std::string_view path) {
  const std::size_t end = name_end(path);
  if (end == 0) return std::nullopt;
  const std::size_t slash = path.rfind('/', end - 1);
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = path.substr(start, end - start);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

std::optional<std::string_view> extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // A trailing dot gives an empty extension, not nothing, so "a." becomes "a.qet".
  return name.substr(dot + 1);
}

bool has_qet_extension(std::string_view path) {
  const auto name = file_name(path);
  if (!name) return false;
  const auto ext = extension(*name);
  return ext && *ext == "qet";
}

std::string with_qet_extension(std::string_view path) {
  const auto name = file_name(path);
  if (!name) return std::string(path);
  const auto ext = extension(*name);
  const std::size_t stem_len = ext ? name->size() - ext->size() - 1 : name->size();
  // The name is a view into `path`, so the pointer difference is its offset. "d/a.txt/" gives 2
  // plus stem length 1, hence "d/a.qet" without the trailing slash.
  const std::size_t name_start = static_cast<std::size_t>(name->data() - path.data());
  std::string out(path.substr(0, name_start + stem_len));
  out += ".qet";
  return out;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  // An empty `dir` gets no slash, which would make a relative name absolute.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace quillmoor::content
