#pragma once
// Host paths as the confinement checks compare them: resolved the same way on both sides, so that
// a link or a ".." cannot carry a path out of the folder it was checked against.
#include <filesystem>
#include <string>
#include <system_error>

namespace linvo::base {

// Absolute, links followed as far as the path exists, "." and ".." applied, no trailing "/".
inline std::string resolve_fully(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return path;
  fs::path r = fs::weakly_canonical(abs, ec);
  std::string out = ec ? abs.lexically_normal().string() : r.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// `path` is `root` or lies beneath it (both resolved alike).
inline bool is_within(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return !path.empty() && path.front() == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace linvo::base
