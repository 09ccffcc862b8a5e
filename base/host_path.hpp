#pragma once
// Host paths as the confinement checks compare them: resolved the same way on both sides, so that
// a link or a ".." cannot carry a path out of the folder it was checked against.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace linvo::base {

// Absolute, every link followed (a dangling one too, to where it would lead), "." and ".."
// applied, no trailing "/". A dangling link must resolve: a write that creates its file lands
// where the link points, and a check that compared the link's own name would pass it. Past 40
// links (a loop) the rest is taken as text; opening such a path fails anyway.
inline std::string resolve_fully(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return path;
  std::vector<std::string> pending;  // components still to walk, the next one last
  auto push_front = [&pending](const fs::path& p) {
    std::vector<std::string> parts;
    for (const auto& c : p.relative_path()) parts.push_back(c.string());
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push_front(abs);
  fs::path out = abs.root_path();
  int links = 0;
  while (!pending.empty()) {
    std::string c = std::move(pending.back());
    pending.pop_back();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      out = out.parent_path();
      continue;
    }
    fs::path next = out / c;
    const auto st = fs::symlink_status(next, ec);
    if (!ec && fs::is_symlink(st) && links < 40) {
      fs::path target = fs::read_symlink(next, ec);
      if (!ec) {
        ++links;
        if (target.is_absolute()) out = target.root_path();
        push_front(target);
        continue;
      }
    }
    out = std::move(next);
  }
  std::string text = out.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// `path` is `root` or lies beneath it (both resolved alike).
inline bool is_within(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return !path.empty() && path.front() == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace linvo::base
