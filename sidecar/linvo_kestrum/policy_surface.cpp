/*
 * Compares the model policy surface on disk with its sources and, where they differ, repairs it
 * and returns what was changed or refused. A run start first passes through Inspection under a
 * shared lock; if that answers no, the bundled skills, user roots, persona and embedded documents
 * are restored in turn under the exclusive lock. The first three each use their own Restorer and
 * keep one order: make the directory chain real, open the modes, drop links, write any files, drop
 * foreign entries, lock the modes. A refused step becomes a drift entry, while an unreadable
 * source or a failed file replacement is returned as an error and ends the restoration.
 */
#include "sidecar/linvo_kestrum/policy_surface.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "sidecar/kestrum/config/yaml_document.hpp"
#include "sidecar/linvo_kestrum/embedded_documents.hpp"
#include "sidecar/linvo_kestrum/surface_fs.hpp"

namespace linvo_kestrum {

namespace fs = std::filesystem;
using Kind = SurfaceFs::Kind;
using linvo::base::Error;
using linvo::base::Result;

namespace {

// The table's order is also the restoration order. A name listed here needs a folder of the same
// name under skills/ in the data root, otherwise it adds no files and whatever is published for it
// is removed as foreign.
constexpr const char* kSkillNames[] = {"linvo-cat", "linvo-pet"};
constexpr unsigned kFileMode = 0444;
constexpr unsigned kReadOnlyDir = 0555;
// Creating, renaming and unlinking need write permission on the directory, not on the file, so
// opening directories to 0755 is enough while files stay 0444.
constexpr unsigned kMaintenanceDir = 0755;

// Guards g_data_root only. An empty g_data_root means no override, so set_data_root("") brings
// back the lookup beside the program.
std::mutex g_root_mu;
std::string g_data_root;

using Drift = std::vector<std::string>;

// Every entry beneath `base`, links listed but never entered; deepest first.
std::vector<std::string> tree_entries(SurfaceFs& sfs, const std::string& base) {
  std::vector<std::string> out;
  std::vector<std::string> stack{base};
  while (!stack.empty()) {
    std::string dir = stack.back();
    stack.pop_back();
    // A directory that cannot be listed yields no names, so it appears in the result without its
    // content.
    for (const auto& name : sfs.list(dir)) {
      std::string p = (fs::path(dir) / name).string();
      out.push_back(p);
      if (sfs.lstat(p).kind == Kind::directory) stack.push_back(p);
    }
  }
  struct Keyed {
    std::ptrdiff_t depth;
    std::string generic;
    std::string path;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(out.size());
  for (auto& p : out) {
    fs::path fp(p);
    // The path copy and both keys are built before p is moved, since a braced list is evaluated
    // left to right. Depth counts path components including the root: "/s/a" has 3 and "/s/a/b"
    // has 4, so "/s/a/b" sorts first.
    keyed.push_back({std::distance(fp.begin(), fp.end()), fp.generic_string(), std::move(p)});
  }
  // Deepest first, so that a directory always comes after its content.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.depth != b.depth) return a.depth > b.depth;
    return a.generic > b.generic;
  });
  out.clear();
  for (auto& k : keyed) out.push_back(std::move(k.path));
  return out;
}

// The owners whose skill roots are handled: "default" and every directory or link in `users`.
std::set<std::string> owners_in(SurfaceFs& sfs, const fs::path& users) {
  std::set<std::string> owners{"default"};
  if (sfs.lstat(users.string()).kind == Kind::directory) {
    for (const auto& name : sfs.list(users.string())) {
      // Links count as owners so that chain_check gets to see and remove them; plain files in
      // users are passed over here.
      auto k = sfs.lstat((users / name).string()).kind;
      if (k == Kind::directory || k == Kind::symlink) owners.insert(name);
    }
  }
  return owners;
}

// Relative paths and the segment walks are computed against this text, so "/s/./x/" and "/s/x"
// must come out the same. A lone "/" is kept, and an empty path does not become the root.
std::string normalised_state(const std::string& state_dir) {
  std::string state = fs::path(state_dir).lexically_normal().string();
  while (state.size() > 1 && state.back() == '/') state.pop_back();
  return state;
}

// One restoration pass over the state directory.
class Restorer {
 public:
  Restorer(SurfaceFs& fs, const std::string& state_dir) : fs_(fs), state_(normalised_state(state_dir)) {}

  Drift& drift() { return drift_; }
  const std::string& state() const { return state_; }

  // Adds an entry once, in the order found. A bare relative path means the position was repaired
  // or is about to be rewritten; a path followed by a reason in brackets means the step was
  // refused.
  void note(const std::string& entry) {
    if (std::find(drift_.begin(), drift_.end(), entry) == drift_.end()) drift_.push_back(entry);
  }

  // Purely textual, so it works for entries already removed: with state "/s", "/s/users/bob"
  // becomes "users/bob".
  std::string rel(const std::string& path) const {
    return fs::path(path).lexically_relative(state_).generic_string();
  }

  bool real_dir(const std::string& p) { return fs_.lstat(p).kind == Kind::directory; }

  std::vector<std::string> list_tree(const std::string& base) { return tree_entries(fs_, base); }

  // 0, or the errno of the second attempt.
  int hostile_remove(const std::string& p, bool directory) {
    // rmdir takes only an empty directory, which is why callers must remove the content first.
    auto remove = [&] { return directory ? fs_.rmdir(p) : fs_.unlink(p); };
    int err = remove();
    // Only a permission refusal is worth a second try, after making the parent writable. Any other
    // errno, such as ENOTEMPTY, is returned from the first attempt. The chmod result is not looked
    // at because the retry shows whether it helped.
    if (err == EPERM || err == EACCES) {
      fs_.chmod(fs::path(p).parent_path().string(), kMaintenanceDir);
      err = remove();
    }
    return err;
  }

  enum class Chain { clear, held };

  // Walks from the state directory down to the target and unlinks the first segment that is not a
  // real directory. "clear" means nothing blocks the way, not that the target exists, so callers
  // that need an existing directory must also ask real_dir.
  Chain chain_check(const std::string& target) {
    fs::path cur(state_);
    for (const auto& seg : fs::path(target).lexically_relative(state_)) {
      cur /= seg;
      auto st = fs_.lstat(cur.string());
      // Nothing can lie below a missing segment, so the rest of the path needs no look.
      if (st.kind == Kind::missing) return Chain::clear;
      if (st.kind == Kind::directory) continue;
      if (int err = hostile_remove(cur.string(), false); err != 0) {
        note(rel(cur.string()) + "(期望位不是真目录,且未能摘除:" + detail::error_text(err) + ")");
        return Chain::held;
      }
      note(rel(cur.string()));
      // With the impostor gone this position is empty, and so is everything below it; the walk can
      // stop. Example: if users/bob was a link, it is noted as "users/bob" and users/bob/skills is
      // now simply missing.
      return Chain::clear;
    }
    return Chain::clear;
  }

  // Returns true only when the target is a real directory afterwards; each failure leaves its
  // reason in the drift. A directory that was merely missing is created without a note.
  bool expected_dir(const std::string& target) {
    // Must come before mkdirs, which accepts existing parents: a link left in the chain would be
    // followed and the new directories would be made outside the state directory.
    if (chain_check(target) == Chain::held) {
      note(rel(target) + "(期望目录未能建出:链上仍有摘不掉的顶替者,已跳过 mkdir 免得建到树外)");
      return false;
    }
    if (int err = fs_.mkdirs(target); err != 0) {
      note(rel(target) + "(期望目录未能建出:" + detail::error_text(err) + ")");
      return false;
    }
    if (!real_dir(target)) {
      note(rel(target) + "(期望目录未能建出:该位仍不是真目录)");
      return false;
    }
    return true;
  }

  // Runs before any file is written, so that no write below base passes through a link. Each link
  // itself is unlinked; its destination is not touched.
  void purge_links(const std::string& base) {
    for (const auto& p : list_tree(base)) {
      if (fs_.lstat(p).kind != Kind::symlink) continue;
      if (int err = hostile_remove(p, false); err != 0) {
        note(rel(p) + "(软链未能摘除:" + detail::error_text(err) + ")");
      } else {
        note(rel(p));
      }
    }
  }

  // Removes everything below base that is not in expected. The set must hold full paths, including
  // every parent directory of an expected file, or the purge would try to remove those parents
  // too. The deepest-first listing empties a foreign directory before its own rmdir.
  void purge_foreign(const std::string& base, const std::set<std::string>& expected) {
    for (const auto& p : list_tree(base)) {
      if (expected.count(p)) continue;
      bool dir = fs_.lstat(p).kind == Kind::directory;
      if (int err = hostile_remove(p, dir); err != 0) {
        note(rel(p) + "(闭集外条目未能清除:" + detail::error_text(err) + ")");
      } else {
        note(rel(p));
      }
    }
  }

  // Sets files to 0444 and directories to dir_mode, content first and base last. Links and special
  // files are left out, and a refused change is noted without stopping the others. A missing base
  // is no drift.
  void set_modes(const std::string& base, unsigned dir_mode) {
    auto st = fs_.lstat(base);
    if (st.kind == Kind::missing) return;
    if (st.kind != Kind::directory) {
      note(rel(base) + "(策略面根不是真目录,已跳过设权限)");
      return;
    }
    auto change = [&](const std::string& p, unsigned mode) {
      if (int err = fs_.chmod(p, mode); err != 0) note(rel(p) + "(未能设权限:" + detail::error_text(err) + ")");
    };
    for (const auto& p : list_tree(base)) {
      auto k = fs_.lstat(p).kind;
      if (k == Kind::regular) change(p, kFileMode);
      if (k == Kind::directory) change(p, dir_mode);
    }
    change(base, dir_mode);
  }

  // Leaves a regular file with identical bytes alone; otherwise notes and replaces it.
  Result<void> restore_file(const std::string& target, const std::string& bytes) {
    if (fs_.lstat(target).kind == Kind::regular) {
      if (auto cur = fs_.read(target); cur && *cur == bytes) return {};
    }
    note(rel(target));
    return detail::replace_through_temp(fs_, target, bytes, kFileMode);
  }

  // The method shares its name with the namespace alias, but fs::path still resolves inside the
  // class because lookup before :: ignores functions and variables.
  SurfaceFs& fs() { return fs_; }

 private:
  SurfaceFs& fs_;
  std::string state_;
  Drift drift_;
};

// Runs `mode_back` on leaving, whatever happened in between.
template <class F>
struct Finally {
  F f;
  ~Finally() { f(); }
};
// An aggregate has no deduced template argument in C++17, so Finally{lambda} needs this guide.
template <class F>
Finally(F) -> Finally<F>;

// One shipped file: the skill it belongs to, its path inside that skill, and where to read it.
struct SourceRow {
  std::string skill;
  std::string relative;
  fs::path source;
};

// Tests every component of a path relative to the skill, so "lib/__pycache__/x.txt" is skipped for
// its folder and "lib/x.pyc" for its extension.
bool interpreter_cache(const fs::path& p) {
  for (const auto& part : p) {
    if (part == "__pycache__") return true;
  }
  auto ext = p.extension();
  return ext == ".pyc" || ext == ".pyo";
}

// The list of files that belong on the surface, used by both the restorer and the inspection so
// that they cannot disagree on it. Rows are sorted within a skill, as directory iteration has no
// defined order.
std::vector<SourceRow> source_rows() {
  std::vector<SourceRow> rows;
  for (const char* skill : kSkillNames) {
    fs::path dir = fs::path(data_root()) / "skills" / skill;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;  // a missing source contributes nothing
    std::vector<SourceRow> mine;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::follow_directory_symlink, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      fs::path relp = it->path().lexically_relative(dir);
      // The dot test looks at the file name alone: ".notes" is skipped, but "a.md" inside a dotted
      // folder is kept.
      if (interpreter_cache(relp) || relp.filename().string().rfind('.', 0) == 0) continue;
      mine.push_back({skill, relp.generic_string(), it->path()});
    }
    std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a.relative < b.relative; });
    rows.insert(rows.end(), mine.begin(), mine.end());
  }
  return rows;
}

// These bytes are compared with the file on disk, so editing a text here makes the next
// restoration rewrite config.yaml and report it as drift.
std::string persona_config_yaml() {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["description"] = "灵沃翻译工作台的资产整理助手(宠物会话)。";
  doc["name"] = "linvo";
  return kestrum::config::write_yaml_sorted(doc);
}

Result<Drift> bundled_skills(const std::string& state_dir) {
  Restorer r(detail::surface_fs(), state_dir);
  const std::string skills = (fs::path(r.state()) / "skills").string();
  const std::string pub = (fs::path(skills) / "public").string();
  if (!r.expected_dir(skills)) {
    std::sort(r.drift().begin(), r.drift().end());
    return r.drift();
  }
  std::set<std::string> expected{skills, pub};
  Result<void> failure;
  {
    r.set_modes(skills, kMaintenanceDir);
    // The inner block ends before the drift is read, so a refusal met while locking again still
    // reaches the caller. It also locks again after a break.
    Finally lock_again{[&] { r.set_modes(skills, kReadOnlyDir); }};
    r.purge_links(skills);
    if (r.expected_dir(pub)) {
      for (const auto& row : source_rows()) {
        fs::path target = fs::path(pub) / row.skill / row.relative;
        // Adds the file and each folder above it, stopping at public. For linvo-cat and "a/b.md"
        // that is public/linvo-cat/a/b.md, public/linvo-cat/a and public/linvo-cat. It happens
        // before the read, so a file whose folder cannot be made is still expected.
        for (fs::path p = target; p.string().size() > pub.size(); p = p.parent_path()) expected.insert(p.string());
        auto bytes = linvo::base::read_file(row.source);
        if (!bytes) {
          failure = std::move(bytes).take_error();
          break;
        }
        // The refusal is already in the drift; the remaining rows are still restored.
        if (!r.expected_dir(target.parent_path().string())) continue;
        if (auto w = r.restore_file(target.string(), *bytes); !w) {
          failure = std::move(w);
          break;
        }
      }
    }
    // A Result is true on success. After a failure the loop stopped early and expected is
    // incomplete, so purging now would delete good files of the rows not reached.
    if (failure) r.purge_foreign(skills, expected);
  }
  if (!failure) return std::move(failure).take_error();
  std::sort(r.drift().begin(), r.drift().end());
  return r.drift();
}

// Leaves each owner's skills folder at 0755 holding at most an empty, read-only custom folder. The
// default owner's folders are created when missing; other owners' folders are only repaired where
// they exist.
Result<Drift> user_roots(const std::string& state_dir) {
  Restorer r(detail::surface_fs(), state_dir);
  auto& sfs = r.fs();
  const fs::path users = fs::path(r.state()) / "users";
  for (const auto& owner : owners_in(sfs, users)) {
    const std::string skills_dir = (users / owner / "skills").string();
    const std::string custom = (users / owner / "skills" / "custom").string();
    const bool is_default = owner == "default";
    if (is_default) {
      if (!r.expected_dir(skills_dir)) continue;
    } else if (r.chain_check(skills_dir) != Restorer::Chain::clear || !r.real_dir(skills_dir)) {
      continue;
    }
    if (int err = sfs.chmod(skills_dir, kMaintenanceDir); err != 0) {
      r.note(r.rel(skills_dir) + "(未能设权限:" + detail::error_text(err) + ")");
    }
    bool ready = is_default ? r.expected_dir(custom)
                            : (r.chain_check(custom) == Restorer::Chain::clear && r.real_dir(custom));
    if (ready) r.set_modes(custom, kMaintenanceDir);
    if (ready) r.purge_links(custom);
    // Nothing below custom is in the expected set, so all its content goes. This runs even when
    // custom is not ready; its own position is then spared, having been dealt with above.
    r.purge_foreign(skills_dir, {skills_dir, custom});
    if (ready) r.set_modes(custom, kReadOnlyDir);
  }
  std::sort(r.drift().begin(), r.drift().end());
  return r.drift();
}

Result<Drift> persona(const std::string& state_dir) {
  // The source is read before the state directory is touched, so an unreadable SOUL.md leaves the
  // present persona as it is.
  LINVO_ASSIGN_OR_RETURN(std::string soul, linvo::base::read_file(fs::path(data_root()) / "persona" / "SOUL.md"));
  const std::string config = persona_config_yaml();
  Restorer r(detail::surface_fs(), state_dir);
  const std::string dir = linvo_persona_dir(r.state());
  if (!r.expected_dir(dir)) return r.drift();
  Result<void> failure;
  {
    r.set_modes(dir, kMaintenanceDir);
    Finally lock_again{[&] { r.set_modes(dir, kReadOnlyDir); }};
    r.purge_links(dir);
    const std::string soul_path = (fs::path(dir) / "SOUL.md").string();
    const std::string config_path = (fs::path(dir) / "config.yaml").string();
    failure = r.restore_file(soul_path, soul);
    if (failure) failure = r.restore_file(config_path, config);
    // Skipped after a failed write, as in bundled_skills; the modes are locked again either way.
    if (failure) r.purge_foreign(dir, {dir, soul_path, config_path});
  }
  if (!failure) return std::move(failure).take_error();
  return r.drift();
}

// Whether a restoration of the state directory would change nothing and note nothing: every
// position of the closed layout holds what a restoration leaves there, in the read-only state,
// and nothing else is there. Any doubt answers "no" and leaves the case to the restoration.
// Nothing is created, removed or rewritten, and no mode is set: a restoration sets every mode
// and notes each change that is refused (another owner, an immutable flag, a read-only mount),
// so a surface is in place only where each change would pass, which is judged without making
// one (a change to the same mode would move every file's change time at every run start).
// It mirrors the restorers above position by position: a case a restorer learns to repair must be
// taught here too, and gets its row in the policy surface test of single changes, which holds the
// two together.
class Inspection {
 public:
  Inspection(SurfaceFs& fs, const std::string& state_dir) : fs_(fs), state_(normalised_state(state_dir)) {}

  bool skills_in_place() {
    const std::string skills = at("skills");
    const std::string pub = at("skills/public");
    // The folder lies directly below the state directory, so this one look covers its whole chain.
    if (!dir_in_place(skills, kReadOnlyDir)) return false;
    std::set<std::string> dirs{pub};
    std::map<std::string, std::string> files;
    for (const auto& row : source_rows()) {
      fs::path target = fs::path(pub) / row.skill / row.relative;
      // Collects the folders only; the file itself goes into files, where its bytes are checked as
      // well.
      for (fs::path p = target.parent_path(); p.string().size() > pub.size(); p = p.parent_path()) dirs.insert(p.string());
      auto bytes = linvo::base::read_file(row.source);
      if (!bytes) return false;
      files.emplace(target.string(), std::move(*bytes));
    }
    std::size_t seen = 0;
    for (const auto& p : tree_entries(fs_, skills)) {
      if (auto f = files.find(p); f != files.end()) {
        if (!file_in_place(p, f->second)) return false;
      } else if (!dirs.count(p) || !dir_in_place(p, kReadOnlyDir)) {
        return false;
      }
      ++seen;
    }
    // Every entry walked was matched to a distinct expected path, so equal counts prove that none
    // is missing. With one source file linvo-cat/a.md, dirs holds public and public/linvo-cat,
    // files holds one, and seen must be 3.
    return seen == dirs.size() + files.size();
  }

  bool user_roots_in_place() {
    const fs::path users = fs::path(state_) / "users";
    for (const auto& owner : owners_in(fs_, users)) {
      const std::string skills_dir = (users / owner / "skills").string();
      const std::string custom = (users / owner / "skills" / "custom").string();
      // Another owner's roots are never created: one without them is in place as it is.
      switch (chain(skills_dir)) {
        case Chain::held:
          return false;
        case Chain::missing:
          if (owner == "default") return false;
          continue;
        case Chain::directories:
          break;
      }
      if (!dir_in_place(skills_dir, kMaintenanceDir)) return false;
      const auto entries = fs_.list(skills_dir);
      // The restorer does not create custom for another owner, so an empty skills folder is
      // already what it would leave.
      if (entries.empty() && owner != "default") continue;
      if (entries != std::vector<std::string>{"custom"}) return false;
      if (!dir_in_place(custom, kReadOnlyDir) || !fs_.list(custom).empty()) return false;
    }
    return true;
  }

  bool persona_in_place() {
    auto soul = linvo::base::read_file(fs::path(data_root()) / "persona" / "SOUL.md");
    if (!soul) return false;
    const std::string dir = linvo_persona_dir(state_);
    if (chain(dir) != Chain::directories || !dir_in_place(dir, kReadOnlyDir)) return false;
    auto entries = fs_.list(dir);
    // Sorted because the listing promises no order and the comparison is by position.
    std::sort(entries.begin(), entries.end());
    if (entries != std::vector<std::string>{"SOUL.md", "config.yaml"}) return false;
    return file_in_place((fs::path(dir) / "SOUL.md").string(), *soul) &&
           file_in_place((fs::path(dir) / "config.yaml").string(), persona_config_yaml());
  }

 private:
  enum class Chain { directories, missing, held };

  std::string at(const char* rel) const { return (fs::path(state_) / rel).string(); }

  // The segments from the state directory down to `target`: all real directories, one missing
  // (and none held before it), or one held by something else.
  Chain chain(const std::string& target) {
    fs::path cur(state_);
    for (const auto& seg : fs::path(target).lexically_relative(state_)) {
      cur /= seg;
      const auto kind = fs_.lstat(cur.string()).kind;
      if (kind == Kind::missing) return Chain::missing;
      if (kind != Kind::directory) return Chain::held;
    }
    return Chain::directories;
  }

  bool mode_in_place(const std::string& path, const SurfaceFs::Stat& st, unsigned mode) {
    // Both parts are needed: a wrong mode would be changed, and a right one that may not be set
    // would be noted as refused.
    return st.mode == mode && fs_.mode_change_refusal(path) == 0;
  }

  bool dir_in_place(const std::string& path, unsigned mode) {
    const auto st = fs_.lstat(path);
    return st.kind == Kind::directory && mode_in_place(path, st, mode);
  }

  bool file_in_place(const std::string& path, const std::string& bytes) {
    const auto st = fs_.lstat(path);
    if (st.kind != Kind::regular || !mode_in_place(path, st, kFileMode)) return false;
    auto cur = fs_.read(path);
    return cur && *cur == bytes;
  }

  SurfaceFs& fs_;
  std::string state_;
};

// Stops at the first part that is out of place, because a single "no" already calls for the full
// restoration.
bool surface_in_place(const std::string& state_dir) {
  Inspection in(detail::surface_fs(), state_dir);
  return in.skills_in_place() && in.user_roots_in_place() && in.persona_in_place() &&
         detail::embedded_configs_in_place(state_dir);
}

}  // namespace

std::string data_root() {
  {
    // Held only while the override is copied, so the disk lookups below run without the lock.
    std::lock_guard lock(g_root_mu);
    if (!g_data_root.empty()) return g_data_root;
  }
  // Installed: the resources folder beside the program; a build tree reads the source folder.
  // The program's folder is read once, at the first call: a replaced or removed program file
  // still names the same folder, and a program folder moved while the sidecar runs is taken up at
  // its next start. Whether the resources folder is there beside it is asked at every call.
  static const std::optional<fs::path> exe_folder = []() -> std::optional<fs::path> {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
  }();
  std::error_code ec;
  if (exe_folder) {
    fs::path beside = *exe_folder / "kestrum-resources";
    if (fs::is_directory(beside, ec)) return beside.string();
  }
#ifdef LINVO_KESTRUM_RESOURCES_DIR
  return LINVO_KESTRUM_RESOURCES_DIR;
#else
  // If the program's folder could not be read, this is the relative path "kestrum-resources",
  // taken from the working directory.
  return (exe_folder.value_or(fs::path()) / "kestrum-resources").string();
#endif
}

void set_data_root(std::string dir) {
  std::lock_guard lock(g_root_mu);
  g_data_root = std::move(dir);
}

// Paths are built, not checked: the default owner's is listed even when it does not exist. The set
// they come from gives them in sorted owner order.
std::vector<std::string> user_skill_roots(const std::string& state_dir) {
  auto& sfs = detail::surface_fs();
  const fs::path users = fs::path(state_dir) / "users";
  std::vector<std::string> out;
  for (const auto& o : owners_in(sfs, users)) out.push_back((users / o / "skills" / "custom").string());
  return out;
}

std::string linvo_persona_dir(const std::string& state_dir) {
  return (fs::path(state_dir) / "users" / "default" / "agents" / "linvo").string();
}

Result<std::vector<std::string>> reconcile_bundled_skills(const std::string& state_dir) {
  // The lock is taken in these public wrappers and not in the inner functions, so that a caller
  // already holding it can run several parts under one hold.
  std::lock_guard lock(detail::restoration_mutex());
  return bundled_skills(state_dir);
}

Result<std::vector<std::string>> reconcile_user_skill_roots(const std::string& state_dir) {
  std::lock_guard lock(detail::restoration_mutex());
  return user_roots(state_dir);
}

Result<std::vector<std::string>> reconcile_linvo_persona(const std::string& state_dir) {
  std::lock_guard lock(detail::restoration_mutex());
  return persona(state_dir);
}

Result<std::vector<std::string>> reconcile_model_policy_surface(const std::string& state_dir) {
  // Run starts of concurrent conversations check side by side; only a surface that is not in
  // place waits for the one restoration at a time.
  {
    std::shared_lock check(detail::restoration_mutex());
    if (surface_in_place(state_dir)) return Drift{};
  }
  // A shared hold cannot be upgraded, so it is released first. Another run start may have repaired
  // the surface in between; the parts then find nothing left to rewrite.
  std::lock_guard lock(detail::restoration_mutex());
  Drift all;
  // The first error returns at once: later parts are not restored and the drift gathered so far is
  // dropped.
  LINVO_ASSIGN_OR_RETURN(Drift a, bundled_skills(state_dir));
  LINVO_ASSIGN_OR_RETURN(Drift b, user_roots(state_dir));
  LINVO_ASSIGN_OR_RETURN(Drift c, persona(state_dir));
  LINVO_ASSIGN_OR_RETURN(Drift d, detail::reconcile_embedded_configs_locked(state_dir));
  for (Drift* part : {&a, &b, &c, &d}) all.insert(all.end(), part->begin(), part->end());
  // Repeats are filtered within a part only, so a position refused in two parts, such as users,
  // can be listed twice.
  std::sort(all.begin(), all.end());
  return all;
}

Result<std::string> install_bundled_skills(const std::string& state_dir) {
  std::lock_guard lock(detail::restoration_mutex());
  LINVO_TRY(bundled_skills(state_dir));
  LINVO_TRY(user_roots(state_dir));
  return (fs::path(state_dir) / "skills").string();
}

Result<std::string> install_linvo_persona(const std::string& state_dir) {
  std::lock_guard lock(detail::restoration_mutex());
  LINVO_TRY(persona(state_dir));
  return linvo_persona_dir(state_dir);
}

}  // namespace linvo_kestrum
