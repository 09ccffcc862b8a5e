/*
 * Replaces references to local files in tool output with paths under the virtual root. Snapshots
 * taken around a call show which files it created or changed. rewrite_content_paths walks the
 * content blocks and sends each text through rewrite_text_paths, which first replaces tokens that
 * look like paths, then bare names of changed files. Both passes rely on
 * local_reference_to_virtual, which accepts only existing regular files inside the user data root;
 * other references stay as written.
 */
#include "sidecar/kestrum/mcp/path_rewrite.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/regex.hpp"

namespace kestrum::mcp {

namespace fs = std::filesystem;
using linvo::base::Regex;

namespace {

constexpr const char* kVirtualRoot = "/mnt/user-data/";

// A "%" without two hex digits after it is kept: "a%20b" becomes "a b", while "100%" stays.
std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }

const Regex& path_token() {
  static const Regex re = Regex::fixed(R"((?:file://)?/[^\s'"<>|*?]+|(?:\.\.?/|[\w.-]+/)[^\s'"<>|*?]+)");
  return re;
}

}  // namespace

// Errors do not throw: a missing directory gives an empty snapshot, an unreadable file is skipped,
// and a failed step of the walk ends it with what was gathered.
WorkspaceSnapshot take_workspace_snapshot(const std::string& dir) {
  WorkspaceSnapshot snap;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code e;
    if (!it->is_regular_file(e) || e) continue;
    const auto size = it->file_size(e);
    if (e) continue;
    const auto time = it->last_write_time(e);
    if (e) continue;
    snap[it->path().string()] = {std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count(), size};
  }
  return snap;
}

// Reports new files and those whose time or size differs, not deleted ones. `dir` must be spelled
// as for `before`, since the paths are compared as strings.
std::vector<std::string> changed_files_since(const std::string& dir, const WorkspaceSnapshot& before) {
  std::vector<std::string> changed;
  for (const auto& [path, stamp] : take_workspace_snapshot(dir)) {
    auto it = before.find(path);
    if (it == before.end() || it->second != stamp) changed.push_back(path);
  }
  return changed;
}

std::optional<std::string> local_reference_to_virtual(const std::string& reference, const PathRewrite& rewrite) {
  if (reference.empty()) return std::nullopt;
  std::string path;
  const auto colon = reference.find("://");
  if (reference.rfind("file://", 0) == 0) path = percent_decode(reference.substr(7));
  else if (colon != std::string::npos) return std::nullopt;  // a network or other scheme
  else path = reference;
  if (path.empty()) return std::nullopt;
  fs::path p(path);
  if (p.is_relative()) {
    if (!rewrite.base_dir) return std::nullopt;
    p = fs::path(*rewrite.base_dir) / p;
  }
  // Both sides are made canonical, so links and ".." are resolved before the comparison. With the
  // root /data/u1, /data/u1/out/a.txt gives "out/a.txt" and is accepted; /data/u2/b.txt gives
  // "../u2/b.txt" and is refused.
  std::error_code ec;
  const fs::path resolved = fs::canonical(p, ec);
  if (ec || !fs::is_regular_file(resolved, ec)) return std::nullopt;
  const fs::path root = fs::canonical(rewrite.user_data_root, ec);
  if (ec) return std::nullopt;
  const fs::path rel = resolved.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return kVirtualRoot + rel.generic_string();
}

std::string rewrite_text_paths(const std::string& text, const PathRewrite& rewrite) {
  static const std::string trailing = ".,;:!?)]}>'\"`";
  std::string out;
  std::size_t last = 0;
  std::map<std::string, std::optional<std::string>> seen;
  for (const auto& m : path_token().find_all(text)) {
    std::string token(m.str(text));
    std::size_t keep = token.size();
    while (keep > 0 && trailing.find(token[keep - 1]) != std::string::npos) --keep;
    // Closing punctuation is split off for the lookup and put back after it: "out/a.txt)." is
    // looked up as "out/a.txt".
    const std::string core = token.substr(0, keep);
    auto [it, fresh] = seen.emplace(core, std::nullopt);
    if (fresh) it->second = local_reference_to_virtual(core, rewrite);
    out.append(text, last, m.start() - last);
    out += it->second ? *it->second + token.substr(keep) : token;
    last = m.end();
  }
  out.append(text, last, std::string::npos);
  if (rewrite.changed_files.empty()) return out;

  // Bare names of the files the call produced: only a name that stands for one path.
  std::map<std::string, std::set<std::string>> by_name;
  for (const auto& file : rewrite.changed_files)
    if (auto v = local_reference_to_virtual(file, rewrite)) by_name[fs::path(file).filename().string()].insert(*v);
  std::vector<std::pair<std::string, std::string>> unique;
  for (const auto& [name, paths] : by_name)
    if (paths.size() == 1 && !name.empty()) unique.emplace_back(name, *paths.begin());
  // Longer names go first, so that a name containing a shorter one is searched for while its text
  // is still untouched.
  std::sort(unique.begin(), unique.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [name, virt] : unique) {
    std::string next;
    std::size_t from = 0;
    for (std::size_t at; (at = out.find(name, from)) != std::string::npos; from = at + name.size()) {
      const char before = at > 0 ? out[at - 1] : ' ';
      const std::size_t end = at + name.size();
      const char after = end < out.size() ? out[end] : ' ';
      // Tells a full stop from a longer name: "a.txt." at the end of a sentence is replaced,
      // "a.txt.bak" is not. The "/" test below also keeps names within paths already rewritten
      // from being replaced again.
      const bool dot_word = after == '.' && end + 1 < out.size() && is_word(out[end + 1]);
      const bool standalone = !(is_word(before) || before == '.' || before == '/' || before == '-') &&
                              !(is_word(after) || after == '/' || after == '-' || dot_word);
      next.append(out, from, at - from);
      next += standalone ? virt : name;
    }
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  return out;
}

// A "text" is searched for paths, whereas a "url" must be a file reference as a whole. Input that
// is not an array comes back unchanged.
nlohmann::json rewrite_content_paths(nlohmann::json blocks, const PathRewrite& rewrite) {
  if (!blocks.is_array()) return blocks;
  for (auto& b : blocks) {
    if (!b.is_object()) continue;
    if (b.contains("text") && b["text"].is_string()) b["text"] = rewrite_text_paths(b["text"].get<std::string>(), rewrite);
    if (b.contains("url") && b["url"].is_string())
      if (auto v = local_reference_to_virtual(b["url"].get<std::string>(), rewrite)) b["url"] = *v;
  }
  return blocks;
}

}  // namespace kestrum::mcp
