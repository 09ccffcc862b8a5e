#pragma once
// Host-path helpers shared inside the sandbox folder.
#include <filesystem>
#include <string>
#include <system_error>

namespace kestrum::sandbox::detail {

// Absolute, links followed as far as the path exists, "." and ".." applied.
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

// `path` is `root` or lies beneath it.
inline bool is_within(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return !path.empty() && path.front() == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace kestrum::sandbox::detail
