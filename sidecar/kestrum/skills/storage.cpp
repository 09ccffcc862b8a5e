/*
 * Validates skill names, paths and contents, lists the skills below a root directory, and reads,
 * writes and deletes custom ones. SkillStorage holds the shared rules and a loading pipeline:
 * iter_skill_files finds the SKILL.md files, each is parsed, and the extensions configuration sets
 * its enabled flag. LocalSkillStorage supplies the directory walk, a cached listing and the file
 * operations under public, custom and legacy. Names pass through validate_skill_name before they
 * become part of a path, and paths are resolved before they are compared with their root. Deleting
 * with a history record appends that record before the directory goes. Written files end with
 * permissions that let a sandbox read them.
 */
#include "sidecar/kestrum/skills/storage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <typeinfo>

#include "base/fs.hpp"
#include "base/host_path.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/config/extensions_config.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"
#include "sidecar/kestrum/skills/listing_cache.hpp"

namespace kestrum::skills {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using linvo::base::Error;
using linvo::base::is_within;
using linvo::base::resolve_fully;
using linvo::base::Result;

namespace {

bool is_name_word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// "^[a-z0-9]+(?:-[a-z0-9]+)*$"
bool is_hyphen_case(std::string_view s) {
  if (s.empty() || s.front() == '-' || s.back() == '-') return false;
  char prev = '-';
  for (char c : s) {
    if (c == '-') {
      if (prev == '-') return false;
    } else if (!is_name_word_char(c)) {
      return false;
    }
    prev = c;
  }
  return true;
}

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Splits at both slash kinds and drops empty parts, so "scripts//a\b.py" gives scripts, a and
// b.py. The parts "." and ".." are kept for the caller to judge.
std::vector<std::string> path_parts(const std::string& p) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : p) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

Result<void> write_atomically(const fs::path& target, const std::string& content) {
  linvo::base::DurableWrite how;
  // The temporary file sits beside the target, because a rename can replace a file in one step
  // only within the same file system. The random part gives each attempt a fresh name and keeps
  // two writers of one target apart.
  how.temp_path = [target](int) {
    return target.parent_path() / ("." + target.filename().string() + "." + linvo::base::random_hex(8) + ".tmp");
  };
  how.attempts = 3;
  return linvo::base::durable_write(target, content, how);
}

}  // namespace

// Returns the trimmed name, and callers must go on with that value and not with their argument.
// The size check counts bytes, which equal characters here because only ASCII has passed the first
// check.
Result<std::string> SkillStorage::validate_skill_name(std::string_view name) {
  const std::string n = trim_text(name);
  if (!is_hyphen_case(n))
    return Error("ValueError", "Skill name must be hyphen-case using lowercase letters, digits, and hyphens only.");
  if (n.size() > 64) return Error("ValueError", "Skill name must be 64 characters or fewer.");
  return n;
}

Result<std::string> SkillStorage::validate_relative_path(const std::string& relative_path, const std::string& base) {
  if (relative_path.empty()) return Error("ValueError", "relative_path must not be empty.");
  // Both sides are resolved before the comparison, so links and ".." count by where they lead.
  // With base /s/custom/a, the path "../b/x" becomes /s/custom/b/x and is refused. An absolute
  // relative_path replaces the base when joined, and the same check then judges it.
  const std::string b = resolve_fully(base);
  const std::string target = resolve_fully((fs::path(b) / relative_path).string());
  if (!is_within(target, b)) return Error("ValueError", "relative_path must resolve within the skill directory.");
  return target;
}

Result<void> SkillStorage::validate_skill_markdown_content(const std::string& name, const std::string& content) {
  LINVO_ASSIGN_OR_RETURN(std::string valid, validate_skill_name(name));
  std::error_code ec;
  // The validator reads a skill directory, so the content is placed in a throwaway one under a
  // random name. create_directories returns false when the directory already exists, which makes a
  // leftover one an error instead of being reused.
  const fs::path tmp = fs::temp_directory_path(ec) / ("skill-validate-" + linvo::base::random_hex(12));
  if (ec || !fs::create_directories(tmp / valid, ec)) return Error("OSError", "cannot create a temporary directory");
  // Declared before the file is written, so every return below removes the temporary tree. The
  // destructor takes an error_code because a throw from it would end the program.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } remove{tmp};
  if (auto w = linvo::base::append_file(tmp / valid / SKILL_MD_FILE, content); !w) return Error("OSError", w.error());
  LINVO_ASSIGN_OR_RETURN(FrontmatterCheck check, validate_skill_frontmatter((tmp / valid).string()));
  if (!check.valid) return Error("ValueError", check.message);
  if (check.name != name)
    return Error("ValueError",
                 "Frontmatter name '" + check.name.value_or("") + "' must match requested skill name '" + name + "'.");
  return {};
}

// Checks the text of the path first and its resolved form afterwards. "scripts/run.py" passes;
// "scripts/", "/scripts/run.py", "scripts/../x" and "notes/a.md" are each refused by one of the
// text checks.
Result<std::string> SkillStorage::ensure_safe_support_path(const std::string& name, const std::string& rel) const {
  LINVO_ASSIGN_OR_RETURN(std::string valid, validate_skill_name(name));
  if (rel.empty() || rel.back() == '/' || rel.back() == '\\')
    return Error("ValueError", "Supporting file path must include a filename.");
  if (fs::path(rel).is_absolute() || rel.front() == '/' || rel.front() == '\\')
    return Error("ValueError", "Supporting file path must be relative.");
  const auto parts = path_parts(rel);
  if (std::find(parts.begin(), parts.end(), "..") != parts.end())
    return Error("ValueError", "Supporting file path must not contain parent-directory traversal.");
  static const std::set<std::string> allowed = {"assets", "references", "scripts", "templates"};
  if (parts.empty() || !allowed.count(parts.front()))
    return Error("ValueError", "Supporting files must live under one of: assets, references, scripts, templates.");
  LINVO_ASSIGN_OR_RETURN(std::string dir, get_custom_skill_dir(valid));
  // The resolved forms catch what the text cannot show, such as a link inside the support folder
  // that leads elsewhere. Comparing target with support also refuses a bare "scripts", whose only
  // part has passed the folder check.
  const std::string support = resolve_fully((fs::path(dir) / parts.front()).string());
  const std::string target = resolve_fully((fs::path(dir) / rel).string());
  // The support folder itself must not be a link out of the skill: writing through it would land
  // anywhere on the host.
  if (!is_within(target, support) || target == support || !is_within(support, resolve_fully(dir)))
    return Error("ValueError", "Supporting file path must stay within the selected support directory.");
  return target;
}

// The root is resolved as well, because a root reached through a link would otherwise never be a
// prefix of the resolved file.
Result<std::string> SkillStorage::validate_skill_file_path(const std::string& path) const {
  const std::string resolved = resolve_fully(path);
  if (!is_within(resolved, resolve_fully(get_skills_root_path())))
    return Error("ValueError", "Resolved skill file must stay within the configured skills root.");
  return resolved;
}

// Defaults for a storage that only lists skills: reading and changing custom skills fail with
// NotImplementedError, the existence checks answer false, and the history reads as empty. A
// storage that supports editing must override them together, since ensure_custom_skill_is_editable
// relies on the existence checks.
Result<std::string> SkillStorage::read_custom_skill(const std::string&) const {
  return Error("NotImplementedError", "this skill storage cannot read custom skills");
}
Result<void> SkillStorage::write_custom_skill(const std::string&, const std::string&, const std::string&) {
  return Error("NotImplementedError", "this skill storage cannot write custom skills");
}
Result<void> SkillStorage::delete_custom_skill(const std::string&, const std::optional<Json>&) {
  return Error("NotImplementedError", "this skill storage cannot delete custom skills");
}
bool SkillStorage::custom_skill_exists(const std::string&) const { return false; }
bool SkillStorage::public_skill_exists(const std::string&) const { return false; }
Result<void> SkillStorage::append_history(const std::string&, const Json&) {
  return Error("NotImplementedError", "this skill storage keeps no history");
}
Result<std::vector<Json>> SkillStorage::read_history(const std::string&) const { return std::vector<Json>{}; }

Result<std::string> SkillStorage::get_custom_skill_dir(const std::string& name) const {
  LINVO_ASSIGN_OR_RETURN(std::string valid, validate_skill_name(name));
  return (fs::path(get_skills_root_path()) / "custom" / valid).string();
}

Result<std::string> SkillStorage::get_custom_skill_file(const std::string& name) const {
  LINVO_ASSIGN_OR_RETURN(std::string dir, get_custom_skill_dir(name));
  return (fs::path(dir) / SKILL_MD_FILE).string();
}

Result<std::string> SkillStorage::get_skill_history_file(const std::string& name) const {
  LINVO_ASSIGN_OR_RETURN(std::string valid, validate_skill_name(name));
  // The history lies beside the skill directories, so deleting a skill leaves its history in
  // place. No skill can claim the folder, because a valid name cannot start with a dot.
  return (fs::path(get_skills_root_path()) / "custom" / ".history" / (valid + ".jsonl")).string();
}

std::vector<Skill> SkillStorage::load_all_with_extension_states() const {
  // Keyed by name, so a file found later replaces an earlier one with the same name. In the local
  // walk, which visits public before custom, a custom skill takes the place of its public
  // namesake.
  std::map<std::string, Skill> by_name;
  for (const auto& e : iter_skill_files()) {
    const fs::path dir = fs::path(e.skill_file).parent_path();
    // Purely textual, so the skill file and the category root must be given in the same unresolved
    // form. A skill in custom/team/x gets "team/x", and one directly in the category root gets
    // ".".
    std::string rel = dir.lexically_relative(e.category_root).string();
    if (rel.empty()) rel = ".";
    if (auto s = parse_skill_file(e.skill_file, e.category, rel)) by_name[s->name] = std::move(*s);
  }
  std::vector<Skill> out;
  out.reserve(by_name.size());
  for (auto& [_, s] : by_name) out.push_back(std::move(s));  // std::map: code-point order
  auto ext = config::ExtensionsConfig::from_file();
  if (!ext) {
    // An unreadable extensions configuration does not fail the listing: the skills are returned
    // with the enabled flags the parser left on them.
    config::config_log(30, "Failed to load extensions config: " + std::string(ext.error()));
    return out;
  }
  for (auto& s : out) s.enabled = ext->is_skill_enabled(s.name, category_text(s.category));
  return out;
}

Result<std::vector<Skill>> SkillStorage::load_skills(bool enabled_only) const {
  auto out = load_all_with_extension_states();
  if (enabled_only) std::erase_if(out, [](const Skill& s) { return !s.enabled; });
  return out;
}

Result<void> SkillStorage::ensure_custom_skill_is_editable(const std::string& name) const {
  LINVO_ASSIGN_OR_RETURN(std::string valid, validate_skill_name(name));
  // The custom check comes first, so a custom skill that shares its name with a public one stays
  // editable. Only a name that exists solely as public gets the built-in message.
  if (custom_skill_exists(valid)) return {};
  if (public_skill_exists(valid))
    return Error("ValueError", "'" + valid + "' is a built-in skill. To customise it, create a new skill with the same name under skills/custom/.");
  return Error("FileNotFoundError", "Custom skill '" + valid + "' not found.");
}

// ---- local file system ----

LocalSkillStorage::LocalSkillStorage(std::optional<std::string> host_path, std::string container_path,
                                     std::shared_ptr<const config::AppConfig> app_config)
    : SkillStorage(std::move(container_path)), app_config_(std::move(app_config)) {
  // An explicit host path settles the root without looking up the active configuration. Otherwise
  // the given configuration is used, then the active one, and the defaults of SkillsConfig if
  // neither is available.
  if (host_path) {
    root_ = resolve_fully(config::Paths().resolve_path(*host_path));
    return;
  }
  if (!app_config_)
    if (auto active = config::get_app_config()) app_config_ = *active;
  root_ = resolve_fully(app_config_ ? app_config_->skills.get_skills_path() : config::SkillsConfig{}.get_skills_path());
}

// Appends the category's skill files depth first, with sibling directories in name order, so the
// result does not depend on the order the file system returns. Names in skip are passed over at
// every depth.
void LocalSkillStorage::walk_category(SkillCategory category, const std::string& category_root,
                                      std::vector<SkillFileEntry>& out, const std::vector<std::string>& skip) const {
  std::error_code ec;
  if (!fs::is_directory(category_root, ec)) return;  // a category "folder" that is a file is no category
  // Links are followed only while they stay inside the category's own tree.
  const std::string root = resolve_fully(category_root);
  std::set<std::string> ancestors;  // resolved directories being walked, so that a link loop ends
  const auto visit = [&](const auto& self, const fs::path& dir) -> void {
    const std::string real = resolve_fully(dir.string());
    // Refuses a directory that resolves outside the category or is already being walked. If
    // custom/a/loop links back to custom/a, that resolved path is still in ancestors and the walk
    // turns back.
    if (!is_within(real, root) || !ancestors.insert(real).second) return;
    // Removes the directory from ancestors on every way out, so the set holds only the current
    // chain. Two links to one directory from different places are therefore both walked, and only
    // a true loop is cut.
    struct Leave {
      std::set<std::string>& set;
      std::string key;
      ~Leave() { set.erase(key); }
    } leave{ancestors, real};
    const fs::path skill_md = dir / SKILL_MD_FILE;
    // A SKILL.md ends the descent even when it resolves outside the category and is left out of
    // the list, so what lies below it is never taken for separate skills.
    if (fs::is_regular_file(skill_md, ec)) {
      if (is_within(resolve_fully(skill_md.string()), root))
        out.push_back(SkillFileEntry{category, category_root, skill_md.string()});
      return;  // no nested skills
    }
    std::vector<std::string> subdirs;
    // Names are collected before any recursion, so one directory handle is finished before the
    // next opens. If reading fails partway, the names gathered so far are still walked. Dot
    // folders such as .history are passed over.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string n = it->path().filename().string();
      if (n.empty() || n[0] == '.' || std::find(skip.begin(), skip.end(), n) != skip.end()) continue;
      std::error_code e2;
      if (fs::is_directory(it->path(), e2)) subdirs.push_back(n);
    }
    ec.clear();
    std::sort(subdirs.begin(), subdirs.end());
    for (const auto& n : subdirs) self(self, dir / n);
  };
  visit(visit, fs::path(category_root));
}

std::vector<SkillFileEntry> LocalSkillStorage::iter_skill_files() const {
  std::vector<SkillFileEntry> out;
  std::error_code ec;
  if (!fs::exists(root_, ec)) return out;
  // The array's order carries meaning: load_all_with_extension_states lets later entries replace
  // earlier ones of the same name.
  for (auto c : ALL_SKILL_CATEGORIES) walk_category(c, (fs::path(root_) / category_text(c)).string(), out);
  return out;
}

Result<std::vector<Skill>> LocalSkillStorage::load_skills(bool enabled_only) const {
  // Only this very class lists exactly what the stamps below stand for.
  if (typeid(*this) != typeid(LocalSkillStorage)) return SkillStorage::load_skills(enabled_only);
  auto extensions = config::ExtensionsConfig::resolve_config_path();
  if (!extensions.ok()) return SkillStorage::load_skills(enabled_only);
  std::string key = "local";
  // Paths cannot contain a NUL, so the separator keeps two different pairs of root and
  // configuration path from forming the same key. The last letter tells a resolved configuration
  // path from none.
  for (const std::string& part : {root_, extensions->value_or(std::string())}) key.append(1, '\0').append(part);
  key.append(1, '\0').append(*extensions ? "e" : "-");
  auto out = cached_skill_listing(
      key,
      [&](ListingInputs& in) {
        // Everything the listing is built from must be registered here: the root, each category
        // tree and the extensions file. An input added to the loading code but not here would not
        // count among the cache's inputs.
        in.add_path(root_);
        for (auto c : ALL_SKILL_CATEGORIES) in.add_category_walk((fs::path(root_) / category_text(c)).string());
        if (*extensions) in.add_path(**extensions, true);
      },
      [&] { return load_all_with_extension_states(); });
  // The filter works on this call's own vector after the lookup. enabled_only is not part of the
  // key, so filtering inside the loader would hand a shortened list to callers that want every
  // skill.
  if (enabled_only) std::erase_if(out, [](const Skill& s) { return !s.enabled; });
  return out;
}

bool LocalSkillStorage::custom_skill_exists(const std::string& name) const {
  // An invalid name yields no file path and so counts as not existing.
  auto f = get_custom_skill_file(name);
  return f && file_exists(*f);
}

bool LocalSkillStorage::public_skill_exists(const std::string& name) const {
  auto valid = validate_skill_name(name);
  return valid && file_exists(fs::path(root_) / "public" / *valid / SKILL_MD_FILE);
}

Result<std::string> LocalSkillStorage::read_custom_skill(const std::string& name) const {
  LINVO_ASSIGN_OR_RETURN(std::string valid, validate_skill_name(name));
  if (!custom_skill_exists(valid)) return Error("FileNotFoundError", "Custom skill '" + valid + "' not found.");
  LINVO_ASSIGN_OR_RETURN(std::string file, get_custom_skill_file(valid));
  auto text = linvo::base::read_file(file);
  if (!text) return Error("OSError", text.error());
  return *text;
}

// Writes one file of a custom skill, creating the skill directory when needed. The content is
// stored as given; checking a SKILL.md is the separate job of validate_skill_markdown_content.
Result<void> LocalSkillStorage::write_custom_skill(const std::string& name, const std::string& relative_path,
                                                   const std::string& content) {
  LINVO_ASSIGN_OR_RETURN(std::string dir, get_custom_skill_dir(name));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error("OSError", "cannot create " + dir + ": " + ec.message());
  // relative_path is checked before its parent folders are created, so a refused path creates no
  // folders outside the skill.
  LINVO_ASSIGN_OR_RETURN(std::string target, validate_relative_path(relative_path, dir));
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (ec) return Error("OSError", "cannot create the folders of " + target + ": " + ec.message());
  if (auto w = write_atomically(target, content); !w) return Error("OSError", w.error());
  // Runs after the write because the new file and folders get their modes from the writing
  // process, which may shut the sandbox's user out.
  return make_skill_written_path_sandbox_readable(dir, target);
}

Result<void> LocalSkillStorage::delete_custom_skill(const std::string& name, const std::optional<Json>& history) {
  LINVO_ASSIGN_OR_RETURN(std::string valid, validate_skill_name(name));
  LINVO_TRY(ensure_custom_skill_is_editable(valid));
  // The record must be built while SKILL.md still exists, since its text is stored as
  // prev_content. If it cannot be read, the deletion stops here with the skill intact.
  if (history) {
    LINVO_ASSIGN_OR_RETURN(std::string prev, read_custom_skill(valid));
    Json record = *history;
    record["prev_content"] = prev;
    // Cleared so that a code left by an earlier call is not taken for the reason of this failure.
    // The message is searched too, because an error reported through an error_code carries its
    // reason in the text.
    errno = 0;
    if (auto a = append_history(valid, record); !a) {
      const int err = errno;
      const std::string text(a.error());
      const bool readonly = err == EACCES || err == EPERM || err == EROFS ||
                            text.find("Permission denied") != std::string::npos ||
                            text.find("Read-only file system") != std::string::npos ||
                            text.find("Operation not permitted") != std::string::npos;
      // A history that may not be written does not block the deletion; the loss is logged as a
      // warning. Other failures, such as a full disk, stop it before anything is removed.
      if (!readonly) return a;
      config::config_log(30, "Skipping delete history write for custom skill " + valid +
                                 " due to readonly/permission failure; continuing with skill directory removal: " + text);
    }
  }
  LINVO_ASSIGN_OR_RETURN(std::string dir, get_custom_skill_dir(valid));
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return Error("OSError", "cannot remove " + dir + ": " + ec.message());
  return {};
}

Result<void> LocalSkillStorage::append_history(const std::string& name, const Json& record) {
  LINVO_ASSIGN_OR_RETURN(std::string file, get_skill_history_file(name));
  std::error_code ec;
  fs::create_directories(fs::path(file).parent_path(), ec);
  if (ec) return Error("OSError", "cannot create " + fs::path(file).parent_path().string() + ": " + ec.message());
  Json line = Json::object();
  // The timestamp is set first so that it leads the line in the ordered object. A "ts" in the
  // record itself replaces the value but keeps that place.
  line["ts"] = runtime::now_iso();
  for (const auto& [k, v] : record.items()) line[k] = v;
  // One record per line is the format read_history splits on, so the newline must follow every
  // record.
  return linvo::base::append_file(file, linvo::base::dump_replacing_invalid(line) + "\n");
}

Result<std::vector<Json>> LocalSkillStorage::read_history(const std::string& name) const {
  LINVO_ASSIGN_OR_RETURN(std::string file, get_skill_history_file(name));
  std::vector<Json> out;
  // A skill without a history file has an empty history, which is not an error.
  if (!file_exists(file)) return out;
  LINVO_ASSIGN_OR_RETURN(std::string text, linvo::base::read_file(file));
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then becomes size + 1 and
    // ends the loop. Blank lines are skipped, but one malformed line fails the whole read.
    if (nl == std::string::npos) nl = text.size();
    const std::string line = trim_text(std::string_view(text).substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    try {
      out.push_back(Json::parse(line));
    } catch (const std::exception& e) {
      return Error("ValueError", "malformed history line in " + file + ": " + e.what());
    }
  }
  return out;
}

// ---- permissions ----

void make_skill_path_sandbox_readable(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a link is left alone; chmod would follow it and change the
  // mode of whatever it points to.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  // Takes write permission from group and others, then adds read for everyone, plus search on
  // directories. A file at 0600 or 0664 becomes 0644, and a directory at 0700 becomes 0755. The
  // owner's write bit stays as it was.
  mode_t mode = st.st_mode & 07777 & ~static_cast<mode_t>(022);
  mode |= S_ISDIR(st.st_mode) ? 0555 : 0444;
  ::chmod(path.c_str(), mode);
}

void make_skill_tree_sandbox_readable(const std::string& target) {
  make_skill_path_sandbox_readable(target);
  std::error_code ec;
  // symlink_status keeps a target that is itself a link from being walked, and the iterator does
  // not follow directory links by default. Each directory gets its new mode before the iterator
  // steps into it.
  if (!fs::is_directory(fs::symlink_status(target, ec))) return;
  for (fs::recursive_directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec))
    make_skill_path_sandbox_readable(it->path().string());
}

// Adjusts only the root, the folders leading to the target and the target itself, leaving other
// files of the skill untouched. The folders matter because a readable file cannot be opened
// without search permission on each directory above it.
Result<void> make_skill_written_path_sandbox_readable(const std::string& skill_root, const std::string& target) {
  const std::string root = resolve_fully(skill_root);
  const std::string t = resolve_fully(target);
  if (!is_within(t, root)) return Error("ValueError", "relative_path must resolve within the skill directory.");
  make_skill_path_sandbox_readable(root);
  fs::path cur(root);
  // For root /s/custom/a and target /s/custom/a/scripts/x/run.py this is "scripts/x", so the loop
  // handles a/scripts and then a/scripts/x. A file directly in the root gives ".", which is
  // skipped because the root is already done.
  const fs::path rel = fs::path(t).parent_path().lexically_relative(root);
  for (const auto& part : rel) {
    if (part == ".") continue;
    cur /= part;
    make_skill_path_sandbox_readable(cur.string());
  }
  make_skill_path_sandbox_readable(t);
  return {};
}

}  // namespace kestrum::skills
