/*
 * Turns the virtual paths that tools are given into host paths for a local sandbox, refuses those
 * outside the permitted folders, and turns host paths in output back into virtual ones. A tool
 * call first obtains its sandbox and, for a local one, its thread folders; the path is then
 * checked by prefix, and for user-data, skills and ACP paths resolved with links followed and
 * compared with the permitted roots. Resolution relies on the prefix check having run first, since
 * replacement by itself refuses nothing. Skill paths can also be tested against the user's enabled
 * skills. Settings and folder lookups are cached process-wide behind one mutex, and compiled
 * masking patterns in a separate bounded cache with its own.
 */
#include "sidecar/kestrum/tools/path_rules.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>

#include "base/diagnostic.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/extensions_config.hpp"
#include "sidecar/kestrum/config/paths.hpp"
#include "sidecar/kestrum/runtime/user_context.hpp"
#include "sidecar/kestrum/sandbox/errors.hpp"
#include "sidecar/kestrum/sandbox/local_sandbox.hpp"
#include "sidecar/kestrum/sandbox/provider.hpp"
#include "sidecar/kestrum/skills/skills.hpp"

namespace kestrum::tools {

namespace fs = std::filesystem;
using linvo::base::Regex;

namespace {

constexpr const char* kAcpWorkspace = "/mnt/acp-workspace";

Failure fail(FailureKind k, std::string text) { return Failure{k, std::move(text)}; }

// A config that fails to load becomes null, so each caller picks its own fallback: a default path,
// no mounts or no folder.
std::shared_ptr<const config::AppConfig> app_config() {
  auto c = config::get_app_config();
  return c.ok() ? *c : nullptr;
}

// Absent keys, values that are not strings and non-object JSON all give nullopt. An empty string
// is returned as it is, so a caller that needs text must test for it.
std::optional<std::string> text_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The error_code overload reports a failed lookup as false instead of throwing, so an unreadable
// path counts as no directory.
bool is_dir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Absolute, links followed as far as the path exists, "." and ".." applied.
bool under_virtual(std::string_view path, std::string_view base) {
  // The separator after the base is required, so "/mnt/skills/a" lies under "/mnt/skills" but
  // "/mnt/skills2" does not. The comparison is purely textual: "." and ".." are not applied here.
  return path == base || (path.size() > base.size() && path.substr(0, base.size()) == base && path[base.size()] == '/');
}

// Backslash only when the host path holds a backslash and no forward slash; "C:/a\b" and a path
// without separators both give '/'.
char style_of(const std::string& host) {
  return host.find('\\') != std::string::npos && host.find('/') == std::string::npos ? '\\' : '/';
}

// Joins `rest` to `base` in the base's separator style.
std::string join_in_style(std::string base, std::string rest) {
  // Example: base "C:\data\" with rest "/a/b" gives "C:\data\a\b". Both kinds of separator in the
  // rest are rewritten, and trailing ones on the base are dropped so that the join does not double
  // them.
  const char sep = style_of(base);
  for (char& c : rest)
    if (c == '/' || c == '\\') c = sep;
  while (base.size() > 1 && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  // find_first_not_of gives npos when the rest is empty or all separators; the min turns that into
  // "erase everything". Removing leading separators keeps the rest relative to the base.
  rest.erase(0, std::min(rest.find_first_not_of("/\\"), rest.size()));
  if (rest.empty()) return base;
  return base + sep + rest;
}

// The path must already be known to start with the base: a path shorter than the base would make
// substr throw. "/mnt/skills//public/x" after "/mnt/skills" gives "public/x", and the base itself
// gives "".
std::string rest_after(std::string_view path, std::string_view base) {
  std::string rest(path.substr(base.size()));
  rest.erase(0, std::min(rest.find_first_not_of('/'), rest.size()));
  return rest;
}

// ---- process-wide caches ----
struct Caches {
  // Guards the optionals below. It is held only to read or store a value, not while the config or
  // the disk is consulted, so two threads may compute the same value and the later store wins.
  std::mutex mu;
  std::optional<std::string> container_path;
  std::optional<std::string> skills_dir;
  std::optional<std::vector<config::VolumeMountConfig>> mounts;
  std::optional<std::string> global_acp;
};
// A function-local static is constructed on first use, and the language makes that construction
// thread-safe.
Caches& caches() {
  static Caches c;
  return c;
}

// Only a folder that exists is cached. A missing one is looked up again on the next call, so a
// skills folder created later is still picked up.
std::optional<std::string> skills_host_dir() {
  auto& c = caches();
  {
    std::lock_guard l(c.mu);
    if (c.skills_dir) return c.skills_dir;
  }
  auto cfg = app_config();
  if (!cfg) return std::nullopt;
  std::string dir = cfg->skills.get_skills_path();
  if (!is_dir(dir)) return std::nullopt;
  std::lock_guard l(c.mu);
  c.skills_dir = dir;
  return dir;
}

// Mounts whose host path is absent are dropped. Unlike the folder lookups, the result is cached
// even when empty, so the set of mounts stays fixed from the first successful config load until
// the caches are reset. A failed load is not cached.
std::vector<config::VolumeMountConfig> custom_mounts() {
  auto& c = caches();
  {
    std::lock_guard l(c.mu);
    if (c.mounts) return *c.mounts;
  }
  auto cfg = app_config();
  if (!cfg) return {};
  std::vector<config::VolumeMountConfig> out;
  for (const auto& m : cfg->sandbox.mounts)
    if (exists(m.host_path)) out.push_back(m);
  std::lock_guard l(c.mu);
  c.mounts = out;
  return out;
}

// Returns a pointer into `mounts`, so the caller's vector must outlive it. With nested mounts the
// longer container path wins: "/mnt/a/b/f" goes to "/mnt/a/b" rather than "/mnt/a".
const config::VolumeMountConfig* mount_of(std::string_view path, const std::vector<config::VolumeMountConfig>& mounts) {
  const config::VolumeMountConfig* best = nullptr;
  for (const auto& m : mounts) {
    std::string cp = m.container_path;
    while (cp.size() > 1 && cp.back() == '/') cp.pop_back();
    if (!under_virtual(path, cp)) continue;
    if (!best || cp.size() > best->container_path.size()) best = &m;
  }
  return best;
}

// The ACP folder shared by calls that have no thread id. As with the skills folder, only an
// existing one is cached.
std::optional<std::string> global_acp_dir() {
  auto& c = caches();
  {
    std::lock_guard l(c.mu);
    if (c.global_acp) return c.global_acp;
  }
  std::string dir = (fs::path(config::get_paths()->base_dir()) / "acp-workspace").string();
  if (!is_dir(dir)) return std::nullopt;
  std::lock_guard l(c.mu);
  c.global_acp = dir;
  return dir;
}

// The thread id of a thread data's workspace (".../threads/<id>/user-data/workspace").
std::optional<std::string> thread_id_of(const std::optional<ThreadData>& td) {
  if (!td || !td->workspace_path) return std::nullopt;
  fs::path p(*td->workspace_path);
  while (!p.empty() && p.filename().empty()) p = p.parent_path();
  // Two levels up from the workspace: "/d/threads/t1/user-data/workspace" goes to ".../user-data",
  // then ".../t1", whose last part is the id "t1".
  fs::path t = p.parent_path().parent_path().filename();
  if (t.empty()) return std::nullopt;
  return t.string();
}

// Once a thread id is known there is no fallback to the shared folder: a thread without its own
// ACP folder gets nothing, so it does not see files that are not its own.
std::optional<std::string> acp_dir_for(const std::optional<ThreadData>& td, const std::string& user) {
  if (auto tid = thread_id_of(td)) {
    auto d = config::get_paths()->acp_workspace_dir(*tid, user);
    if (d.ok() && is_dir(*d)) return *d;
    return std::nullopt;
  }
  return global_acp_dir();
}

// An empty user means the effective user of the current context. Existence is not checked here;
// callers that care test it themselves.
std::optional<std::string> user_custom_dir(const std::string& user) {
  auto d = config::get_paths()->user_custom_skills_dir(user.empty() ? runtime::get_effective_user_id() : user);
  if (!d.ok()) return std::nullopt;
  return *d;
}

// ---- masking ----
struct MaskSource {
  std::string host;
  std::string virt;
};
using Matchers = std::vector<std::pair<std::string, std::vector<std::pair<std::string, Regex>>>>;  // virt -> (variant, re)

// Collapses runs of the same separator and drops trailing ones while keeping a lone root:
// "/srv//data/" becomes "/srv/data". The first character of an unlike pair such as "/\" is kept,
// since only equal neighbours are merged.
std::string normal_form(const std::string& base) {
  std::string out;
  for (char c : base) {
    if ((c == '/' || c == '\\') && !out.empty() && out.back() == c) continue;
    out += c;
  }
  while (out.size() > 1 && (out.back() == '/' || out.back() == '\\')) out.pop_back();
  return out;
}

// Compiles one pattern per spelling of each host path and keeps the result under the full list of
// sources. The order of the sources is part of the key because it is also the order in which
// masking applies them.
std::shared_ptr<const Matchers> matchers_for(const std::vector<MaskSource>& sources) {
  static std::mutex mu;
  static std::list<std::pair<std::string, std::shared_ptr<const Matchers>>> lru;
  std::string key;
  // The NUL after each part keeps the boundaries distinct: without it, host "ab" with virtual "c"
  // and host "a" with virtual "bc" would share a key.
  for (const auto& s : sources) key += s.host + '\0' + s.virt + '\0';
  {
    std::lock_guard l(mu);
    for (auto it = lru.begin(); it != lru.end(); ++it)
      if (it->first == key) {
        // splice moves the node to the front without copying it, so the back of the list is always
        // the entry unused for longest.
        lru.splice(lru.begin(), lru, it);
        return lru.front().second;
      }
  }
  auto m = std::make_shared<Matchers>();
  for (const auto& s : sources) {
    std::vector<std::pair<std::string, Regex>> one;
    std::set<std::string> seen;
    // Output may show a folder as configured or with its links followed, so both spellings become
    // patterns.
    for (const std::string& root : {normal_form(s.host), resolve_fully(s.host)}) {
      std::string fwd = root, back = root;
      std::replace(fwd.begin(), fwd.end(), '\\', '/');
      std::replace(back.begin(), back.end(), '/', '\\');
      std::vector<std::string> variants = {root, fwd, back};
      std::sort(variants.begin(), variants.end());
      for (const auto& v : variants) {
        // Spellings often coincide: for "/srv/a" the root and the forward form are equal, leaving
        // two patterns, "/srv/a" and "\srv\a". `seen` spans both roots, so a folder without links
        // is not compiled twice.
        if (v.empty() || !seen.insert(v).second) continue;
        one.emplace_back(v, sandbox::build_output_mask_pattern(v, true));
      }
    }
    m->emplace_back(s.virt, std::move(one));
  }
  // The patterns were built without the lock, so two threads that miss together may each insert an
  // entry; both hold equal content and the extra one ages out. Callers share ownership, so
  // dropping an entry does not disturb one still in use.
  std::lock_guard l(mu);
  lru.emplace_front(key, m);
  if (lru.size() > 512) lru.pop_back();
  return m;
}

std::string apply_matchers(std::string text, const Matchers& matchers) {
  // No pattern runs over ill-formed UTF-8: repaired, so that one bad byte cannot unmask the rest.
  if (!linvo::base::utf8_valid(text)) text = linvo::base::utf8_lossy(text);
  // Each pattern runs over the text left by the one before, so an earlier source claims a path
  // first. Where one host folder contains another, the inner one has to come earlier.
  for (const auto& [virt, list] : matchers)
    for (const auto& [variant, re] : list) {
      // Matches are positions in the current text, which therefore stays unchanged until the whole
      // replacement has been built in `out`.
      auto found = re.find_all(text);
      if (found.empty()) continue;
      std::string out;
      std::size_t at = 0;
      for (const auto& m : found) {
        out.append(text, at, m.start() - at);
        std::string match(m.str(text));
        if (match == variant) {
          out += virt;
        } else {
          // What follows the host folder is kept below the virtual one: with variant "/srv/ws"
          // standing for "/mnt/user-data/workspace", the match "/srv/ws/a.txt" leaves "a.txt" and
          // becomes "/mnt/user-data/workspace/a.txt". Only the leading separators are removed;
          // later ones stay as they were.
          std::string rest = match.substr(variant.size());
          rest.erase(0, std::min(rest.find_first_not_of("/\\"), rest.size()));
          out += rest.empty() ? virt : virt + "/" + rest;
        }
        at = m.end();
      }
      out.append(text, at, std::string::npos);
      text = std::move(out);
    }
  return text;
}

// The verdict of one skill for a user: true when disabled.
bool skill_disabled(const std::string& first_segment, const std::string& skill, const std::string& user) {
  try {
    std::string category;
    if (first_segment == "public" || first_segment == "custom" || first_segment == "legacy") {
      category = first_segment;
    }
    // A failed load is thrown rather than returned, so that every failure in this block reaches
    // the one handler that denies access.
    auto cfg = config::get_app_config();
    if (!cfg.ok()) throw std::runtime_error(cfg.error());
    std::optional<skills::Skill> found;
    // Public skills take their state from the extensions config alone, so the user's storage is
    // loaded only for other categories or when the path names none.
    if (category.empty() || category != "public") {
      auto storage = skills::get_or_new_user_skill_storage(user, **cfg);
      if (!storage) throw std::runtime_error("no skill storage");
      auto all = storage->load_skills(false);
      if (!all.ok()) throw std::runtime_error(all.error());
      for (const auto& s : *all)
        if (s.name == skill && (category.empty() || s.category_name() == category)) {
          found = s;
          break;
        }
      // Without a category in the path, the first skill of that name decides which category
      // applies. An unknown name is not disabled: there is no skill whose state could block it.
      if (category.empty()) {
        if (!found) return false;
        category = found->category_name();
      }
    }
    if (category == "public") {
      auto ext = config::ExtensionsConfig::from_file();
      if (!ext.ok()) throw std::runtime_error(ext.error());
      return !ext->is_skill_enabled(skill, "public");
    }
    return found ? !found->enabled : false;
  } catch (const std::exception& e) {
    // Fails closed: when the state cannot be determined the skill counts as disabled, and the
    // reason goes to the diagnostics, because the caller sees only the verdict.
    linvo::base::diagnostic("kestrum.tools", "warning", std::string("Failed to determine enabled state, denying access: ") + e.what());
    return true;
  }
}

// For "/mnt/skills/public/pdf/x" this gives "public"; for "/mnt/skills/pdf/x" it gives "pdf",
// which the verdict treats as having no category.
std::string first_segment_of(std::string_view path) {
  std::string rest = rest_after(path, skills_container_path());
  return rest.substr(0, rest.find('/'));
}

}  // namespace

// There is no default case, so a compiler's switch warning can point out a kind added without a
// name. The return after the switch covers a value outside the enum.
const char* Failure::kind_name() const {
  switch (kind) {
    case FailureKind::sandbox_runtime: return "SandboxRuntimeError";
    case FailureKind::sandbox_not_found: return "SandboxNotFoundError";
    case FailureKind::permission: return "PermissionError";
    case FailureKind::file_not_found: return "FileNotFoundError";
    case FailureKind::is_directory: return "IsADirectoryError";
    case FailureKind::not_directory: return "NotADirectoryError";
    case FailureKind::unicode: return "UnicodeDecodeError";
    case FailureKind::value: return "ValueError";
    case FailureKind::os: return "OSError";
    case FailureKind::other: return "Exception";
  }
  return "Exception";
}

// Reads the errno out of the error text and maps it to a kind, keeping the text unchanged. A
// read-only file system counts as a permission failure. Text without an errno is checked for the
// UTF-8 decoding message, and anything left becomes `other`.
Failure classify_sandbox_failure(const std::string& text) {
  if (auto code = sandbox::fs_errno(text)) {
    switch (*code) {
      case ENOENT: return fail(FailureKind::file_not_found, text);
      case EACCES:
      case EPERM:
      case EROFS: return fail(FailureKind::permission, text);
      case EISDIR: return fail(FailureKind::is_directory, text);
      case ENOTDIR: return fail(FailureKind::not_directory, text);
      default: return fail(FailureKind::os, text);
    }
  }
  if (text.rfind("'utf-8' codec can't decode", 0) == 0) return fail(FailureKind::unicode, text);
  return fail(FailureKind::other, text);
}

// nullopt means the state holds no thread data object. An object that lacks some paths still
// yields a value with those fields empty, so each path must be tested before use.
std::optional<ThreadData> get_thread_data(const ToolRuntime* runtime) {
  if (!runtime || !runtime->state.is_object()) return std::nullopt;
  auto it = runtime->state.find("thread_data");
  if (it == runtime->state.end() || !it->is_object()) return std::nullopt;
  ThreadData td;
  td.workspace_path = text_at(*it, "workspace_path");
  td.uploads_path = text_at(*it, "uploads_path");
  td.outputs_path = text_at(*it, "outputs_path");
  return td;
}

// Accepts "local" itself or an id starting "local:", such as "local:t1"; "localhost" does not
// match. The contains test comes first because [] on a const JSON object requires the key to be
// present.
bool is_local_sandbox(const ToolRuntime* runtime) {
  if (!runtime || !runtime->state.is_object() || !runtime->state.contains("sandbox")) return false;
  auto id = text_at(runtime->state["sandbox"], "sandbox_id");
  return id && (*id == "local" || id->rfind("local:", 0) == 0);
}

// The context wins over the config's "configurable" section. An empty id in the context is
// returned as it is and stops the search.
std::optional<std::string> runtime_thread_id(const ToolRuntime* runtime) {
  if (!runtime) return std::nullopt;
  if (auto t = text_at(runtime->context, "thread_id")) return t;
  if (runtime->config.is_object() && runtime->config.contains("configurable"))
    return text_at(runtime->config["configurable"], "thread_id");
  return std::nullopt;
}

// An empty user id in the context is treated like a missing one and falls through to the effective
// user.
std::string runtime_user_id(const ToolRuntime* runtime) {
  if (runtime)
    if (auto u = text_at(runtime->context, "user_id"); u && !u->empty()) return *u;
  return runtime::get_effective_user_id();
}

// Reuses the sandbox named in the state while the provider still knows it, otherwise acquires one
// for the thread and user. It writes to the runtime: the new id goes into the state, and the id of
// the sandbox returned goes into the context when that is an object.
Checked<std::shared_ptr<sandbox::Sandbox>> ensure_sandbox_initialized(ToolRuntime* runtime) {
  if (!runtime) return fail(FailureKind::sandbox_runtime, "Tool runtime not available");
  if (!runtime->state.is_object()) return fail(FailureKind::sandbox_runtime, "Tool runtime state not available");
  auto provider = sandbox::get_sandbox_provider();
  if (!provider.ok()) return fail(FailureKind::other, provider.error());
  auto put_context = [&](const std::string& id) {
    if (runtime->context.is_object()) runtime->context["sandbox_id"] = id;
  };
  if (runtime->state.contains("sandbox"))
    if (auto id = text_at(runtime->state["sandbox"], "sandbox_id"))
      if (auto sb = (*provider)->get(*id)) {
        put_context(*id);
        return sb;
      }
  auto thread = runtime_thread_id(runtime);
  if (!thread) return fail(FailureKind::sandbox_runtime, "Thread ID not available in runtime context");
  auto id = (*provider)->acquire(*thread, runtime_user_id(runtime));
  if (!id.ok()) return fail(FailureKind::other, id.error());
  // Stored before the lookup, so the id stays in the state even when the lookup below fails. The
  // context is updated only once a sandbox is in hand.
  runtime->state["sandbox"] = {{"sandbox_id", *id}};
  auto sb = (*provider)->get(*id);
  if (!sb)
    return fail(FailureKind::sandbox_not_found,
                sandbox::SandboxError::not_found("Sandbox not found after acquisition", *id).render());
  put_context(*id);
  return sb;
}

// The read-only counterpart of ensure_sandbox_initialized: it acquires nothing and leaves the
// runtime unchanged, so a missing id or an unknown sandbox is an error here.
Checked<std::shared_ptr<sandbox::Sandbox>> sandbox_from_runtime(const ToolRuntime* runtime) {
  if (!runtime) return fail(FailureKind::sandbox_runtime, "Tool runtime not available");
  if (!runtime->state.is_object()) return fail(FailureKind::sandbox_runtime, "Tool runtime state not available");
  if (!runtime->state.contains("sandbox") || !runtime->state["sandbox"].is_object())
    return fail(FailureKind::sandbox_runtime, "Sandbox state not initialized in runtime");
  auto id = text_at(runtime->state["sandbox"], "sandbox_id");
  if (!id) return fail(FailureKind::sandbox_runtime, "Sandbox ID not found in state");
  auto provider = sandbox::get_sandbox_provider();
  if (!provider.ok()) return fail(FailureKind::other, provider.error());
  if (auto sb = (*provider)->get(*id)) return sb;
  return fail(FailureKind::sandbox_not_found,
              sandbox::SandboxError::not_found("Sandbox with ID '" + *id + "' not found", *id).render());
}

// Does nothing for other sandboxes, whose paths are not folders on this host. Without thread data
// it returns before setting the flag, so a later call with the data present still creates the
// folders.
void ensure_thread_directories_exist(ToolRuntime* runtime) {
  if (!runtime || !is_local_sandbox(runtime)) return;
  auto td = get_thread_data(runtime);
  if (!td) return;
  // Only a literal true counts as done; a missing key or another value lets creation run, which is
  // harmless for folders that already exist.
  if (runtime->state.value("thread_directories_created", Json()) == Json(true)) return;
  for (const auto* p : {&td->workspace_path, &td->uploads_path, &td->outputs_path})
    if (*p) {
      std::error_code ec;
      fs::create_directories(**p, ec);
    }
  runtime->state["thread_directories_created"] = true;
}

// The fallback for a failed config load is not cached, so the configured path takes effect as soon
// as a load succeeds.
std::string skills_container_path() {
  auto& c = caches();
  {
    std::lock_guard l(c.mu);
    if (c.container_path) return *c.container_path;
  }
  auto cfg = app_config();
  if (!cfg) return "/mnt/skills";
  std::string p = cfg->skills.container_path;
  std::lock_guard l(c.mu);
  c.container_path = p;
  return p;
}

bool is_skills_path(std::string_view path) { return under_virtual(path, skills_container_path()); }
bool is_acp_workspace_path(std::string_view path) { return under_virtual(path, kAcpWorkspace); }
// The temporary list of mounts lives until the end of the full expression, so comparing the
// returned pointer here is valid; keeping it would not be.
bool is_custom_mount_path(std::string_view path) { return mount_of(path, custom_mounts()) != nullptr; }

// Compares whole segments after turning backslashes into slashes: "a/../b" and "a\..\b" are
// caught, while "a..b" and "..." are ordinary names.
bool has_traversal_segment(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::size_t start = 0;
  for (;;) {
    auto slash = p.find('/', start);
    if (p.substr(start, slash == std::string::npos ? std::string::npos : slash - start) == "..") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

// Decides by prefix alone and touches no file; links are dealt with by the resolve functions.
// Thread data is required even for skills and ACP paths, so callers may use it once this has
// succeeded.
CheckedVoid validate_local_tool_path(const std::string& path, const std::optional<ThreadData>& thread_data, bool read_only) {
  if (!thread_data) return fail(FailureKind::sandbox_runtime, "Thread data not available for local sandbox");
  // Must precede the prefix tests: "/mnt/user-data/../../etc/x" starts with a permitted prefix and
  // would pass them.
  if (has_traversal_segment(path)) return fail(FailureKind::permission, kTraversal);
  // Skills and ACP paths are settled before custom mounts are considered, so a writable mount
  // overlapping them does not make them writable.
  if (is_skills_path(path)) {
    if (read_only) return Ok{};
    return fail(FailureKind::permission, "Write access to skills path is not allowed: " + path);
  }
  if (is_acp_workspace_path(path)) {
    if (read_only) return Ok{};
    return fail(FailureKind::permission, "Write access to ACP workspace is not allowed: " + path);
  }
  // Needs a slash after the root, so the bare user-data root is not accepted by this line and goes
  // on to the mount check.
  if (path.rfind(std::string(kUserData) + "/", 0) == 0) return Ok{};
  // Kept in a named local because mount_of returns a pointer into it.
  const auto mounts = custom_mounts();
  if (const auto* m = mount_of(path, mounts)) {
    if (m->read_only && !read_only)
      return fail(FailureKind::permission, "Write access to read-only mount is not allowed: " + path);
    return Ok{};
  }
  return fail(FailureKind::permission, "Only paths under /mnt/user-data/, " + skills_container_path() +
                                           "/, /mnt/acp-workspace/, or configured mount paths are allowed");
}

namespace {
// Pairs each configured thread folder with its virtual path and, when they share one parent, adds
// the user-data root for that parent. With "/d/t1/workspace" and "/d/t1/uploads" the root maps to
// "/d/t1"; with folders in different places it has no single host folder and is left out.
std::vector<std::pair<std::string, std::string>> user_data_mappings(const ThreadData& td) {
  std::vector<std::pair<std::string, std::string>> m;
  if (td.workspace_path) m.emplace_back("/mnt/user-data/workspace", *td.workspace_path);
  if (td.uploads_path) m.emplace_back("/mnt/user-data/uploads", *td.uploads_path);
  if (td.outputs_path) m.emplace_back("/mnt/user-data/outputs", *td.outputs_path);
  std::optional<std::string> parent;
  bool same = !m.empty();
  for (const auto& [v, h] : m) {
    std::string trimmed = h;
    while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
    auto cut = trimmed.find_last_of("/\\");
    // A cut at position 0 keeps the slash, so the parent of "/ws" is "/" and not an empty string.
    // A path without a separator has an empty parent, which adds no root mapping.
    std::string p = cut == std::string::npos ? std::string() : trimmed.substr(0, cut == 0 ? 1 : cut);
    if (!parent) parent = p;
    else if (*parent != p) same = false;
  }
  if (same && parent && !parent->empty()) m.emplace_back(kUserData, *parent);
  // The longest virtual path comes first, so "/mnt/user-data/workspace/a" meets its own mapping
  // before the shorter root mapping, which would match it as well.
  std::stable_sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return m;
}
}  // namespace

// Pure text replacement: it neither follows links nor checks bounds, and a path that matches no
// mapping comes back unchanged. The result has to be validated before it is used for access.
std::string replace_virtual_path(const std::string& path, const std::optional<ThreadData>& thread_data) {
  if (!thread_data) return path;
  for (const auto& [virt, host] : user_data_mappings(*thread_data)) {
    if (path == virt) return host;
    if (path.size() > virt.size() && path.compare(0, virt.size(), virt) == 0 && path[virt.size()] == '/') {
      std::string out = join_in_style(host, path.substr(virt.size() + 1));
      // The join drops the trailing slash when nothing follows the virtual folder, so it is put
      // back: "/mnt/user-data/workspace/" becomes "/d/ws/" rather than "/d/ws".
      if (path.back() == '/' && !out.empty() && out.back() != '/' && out.back() != '\\') out += style_of(host);
      return out;
    }
  }
  return path;
}

// The roots and the path are resolved the same way before being compared; otherwise a thread
// folder reached through a link would not match its own files. The folders' shared parent is not
// among the roots, and an unmapped path faces the same test.
Checked<std::string> resolve_and_validate_user_data_path(const std::string& path, const ThreadData& td) {
  std::vector<std::string> roots;
  for (const auto* p : {&td.workspace_path, &td.uploads_path, &td.outputs_path})
    if (*p) roots.push_back(resolve_fully(**p));
  if (roots.empty()) return fail(FailureKind::sandbox_runtime, "No allowed local sandbox directories configured");
  const std::string resolved = resolve_fully(replace_virtual_path(path, td));
  for (const auto& r : roots)
    if (linvo::base::is_within(resolved, r)) return resolved;
  return fail(FailureKind::permission, kTraversal);
}

// Paths under "custom" go to the user's own folder and the rest to the shared skills folder. The
// path must already lie under the skills container path, because the prefix is cut off by length.
Checked<std::string> resolve_skills_path(const std::string& path, const std::string& user_id) {
  auto dir = skills_host_dir();
  if (!dir) return fail(FailureKind::file_not_found, "Skills directory not available for path: " + path);
  const std::string rest = rest_after(path, skills_container_path());
  std::string host;
  std::optional<std::string> custom = user_custom_dir(user_id);
  if (rest.empty()) {
    host = *dir;
  } else if (rest == "custom" || rest.rfind("custom/", 0) == 0) {
    if (!custom) return fail(FailureKind::file_not_found, "Skills directory not available for path: " + path);
    // Skips the six characters of "custom": "custom/pdf" leaves "/pdf", whose leading slash the
    // join removes, and "custom" alone leaves an empty rest, which is the user's folder itself.
    host = join_in_style(*custom, rest.substr(6));
  } else {
    host = join_in_style(*dir, rest);
  }
  // A link inside the skills tree must not lead the read outside it.
  const std::string resolved = resolve_fully(host);
  // Either tree is acceptable whichever branch built the path, so a link from the shared tree into
  // this user's custom folder still resolves.
  if (linvo::base::is_within(resolved, resolve_fully(*dir)) || (custom && linvo::base::is_within(resolved, resolve_fully(*custom)))) return resolved;
  return fail(FailureKind::permission, kTraversal);
}

Checked<std::string> resolve_acp_workspace_path(const std::string& path, const std::optional<ThreadData>& thread_data,
                                                const std::string& user_id) {
  // Repeated here so that the rule also holds for a caller that did not run
  // validate_local_tool_path first.
  if (has_traversal_segment(path)) return fail(FailureKind::permission, kTraversal);
  auto dir = acp_dir_for(thread_data, user_id);
  if (!dir) return fail(FailureKind::file_not_found, "ACP workspace directory not available for path: " + path);
  const std::string joined = path == kAcpWorkspace ? *dir : join_in_style(*dir, rest_after(path, kAcpWorkspace));
  // Links are followed before the comparison: a link in the workspace ("out -> /etc") must not
  // carry a read outside it.
  const std::string resolved = resolve_fully(joined);
  if (linvo::base::is_within(resolved, resolve_fully(*dir))) return resolved;
  return fail(FailureKind::permission, kTraversal);
}

// "/mnt/skills/public/pdf/SKILL.md" and "/mnt/skills/pdf/SKILL.md" both give "pdf". A bare
// category folder such as "/mnt/skills/public" names no skill and gives nullopt, as does a path
// outside the skills tree.
std::optional<std::string> skill_name_of_path(std::string_view path) {
  if (!is_skills_path(path)) return std::nullopt;
  std::string rest = rest_after(path, skills_container_path());
  std::vector<std::string> segs;
  std::size_t start = 0;
  while (start <= rest.size()) {
    auto slash = rest.find('/', start);
    std::string s = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Empty segments are skipped, so doubled or trailing slashes do not shift the position of the
    // name.
    if (!s.empty()) segs.push_back(s);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (segs.empty()) return std::nullopt;
  const bool category = segs[0] == "public" || segs[0] == "custom" || segs[0] == "legacy";
  if (category) return segs.size() >= 2 ? std::optional<std::string>(segs[1]) : std::nullopt;
  return segs[0];
}

// nullopt lets the access proceed, either because the path names no skill or because its skill is
// not disabled. Otherwise the text is the complete answer for the model.
std::optional<std::string> disabled_skill_reply(const std::string& path, const std::string& user_id) {
  auto name = skill_name_of_path(path);
  if (!name) return std::nullopt;
  if (!skill_disabled(first_segment_of(path), *name, user_id)) return std::nullopt;
  return "Error: Skill '" + *name + "' is disabled. Access to its files is blocked. Enable the skill in settings before using it.";
}

std::vector<std::string> filter_disabled_skill_paths(const std::vector<std::string>& paths, const std::string& user_id) {
  // One verdict per category segment and name, since each may load config and storage. The segment
  // belongs to the key because a public and a custom skill may share a name yet differ in state.
  std::map<std::pair<std::string, std::string>, bool> verdicts;
  std::vector<std::string> out;
  for (const auto& p : paths) {
    auto name = skill_name_of_path(p);
    if (!name) {
      out.push_back(p);
      continue;
    }
    const auto key = std::make_pair(first_segment_of(p), *name);
    auto it = verdicts.find(key);
    if (it == verdicts.end()) it = verdicts.emplace(key, skill_disabled(key.first, key.second, user_id)).first;
    if (!it->second) out.push_back(p);
  }
  return out;
}

// Collects the host folders this user and thread may see in output, paired with their virtual
// paths, then masks them in that order. With no sources the text is returned untouched.
std::string mask_local_paths_in_output(const std::string& text, const std::optional<ThreadData>& thread_data,
                                       const std::string& user_id) {
  std::vector<MaskSource> sources;
  const std::string container = skills_container_path();
  if (auto d = skills_host_dir()) sources.push_back({*d, container});
  if (auto c = user_custom_dir(user_id); c && exists(*c)) sources.push_back({*c, container + "/custom"});
  if (auto a = acp_dir_for(thread_data, user_id.empty() ? runtime::get_effective_user_id() : user_id))
    sources.push_back({*a, kAcpWorkspace});
  if (thread_data) {
    auto m = user_data_mappings(*thread_data);
    // Re-sorted by host length, because masking searches for host paths. With a workspace at
    // "/d/ws" and the root at "/d", masking the root first would turn "/d/ws/a" into
    // "/mnt/user-data/ws/a" instead of "/mnt/user-data/workspace/a".
    std::stable_sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
    for (const auto& [virt, host] : m) sources.push_back({host, virt});
  }
  if (sources.empty()) return text;
  return apply_matchers(text, *matchers_for(sources));
}

// Masking applies to local sandboxes only, because only there do the tools work with this host's
// own paths, which error texts can repeat.
std::string render_failure(const Failure& failure, const ToolRuntime* runtime) {
  std::string text = failure.rendered();
  if (is_local_sandbox(runtime)) text = mask_local_paths_in_output(text, get_thread_data(runtime), runtime_user_id(runtime));
  return text;
}

namespace {

// The current content of `path` as the read tool would read it. `refused` is set when the tools'
// path rules refuse the path itself (outside the thread's folders, a disabled skill's file): no
// tool may read or write it, so nothing was left uninspected.
Checked<std::string> read_current(ToolRuntime* runtime, const std::string& path, bool& refused) {
  refused = false;
  auto sb = ensure_sandbox_initialized(runtime);
  if (!sb.ok()) return sb.failure();
  ensure_thread_directories_exist(runtime);
  std::string target = path;
  if (is_local_sandbox(runtime)) {
    auto td = get_thread_data(runtime);
    // An immediately called lambda, so that each rule can return its own failure while `refused`
    // is set in one place below. The check asks for read access only, which is what opens skills,
    // ACP and read-only mount paths.
    auto resolved = [&]() -> Checked<std::string> {
      auto gate = validate_local_tool_path(path, td, true);
      if (!gate.ok()) return gate.failure();
      const std::string user = runtime_user_id(runtime);
      if (is_skills_path(path)) {
        auto r = resolve_skills_path(path, user);
        if (!r.ok()) return r.failure();
        return std::string(*r);
      }
      if (is_acp_workspace_path(path)) {
        auto r = resolve_acp_workspace_path(path, td, user);
        if (!r.ok()) return r.failure();
        return std::string(*r);
      }
      if (!is_custom_mount_path(path)) {
        // Dereferencing the thread data is valid because the check above fails when it is missing.
        auto r = resolve_and_validate_user_data_path(path, *td);
        if (!r.ok()) return r.failure();
        return std::string(*r);
      }
      // Custom mount paths go to the sandbox unchanged, as container paths.
      return path;
    }();
    if (!resolved.ok()) {
      // Only the tools' own refusal (a path outside the thread's folders, a climb out of them); a
      // folder not set up reads as a file not there yet, as it always has.
      refused = resolved.failure().kind == FailureKind::permission;
      return resolved.failure();
    }
    target = *resolved;
  }
  auto content = (*sb)->read_file(target);
  if (!content.ok()) return classify_sandbox_failure(content.error());
  return *content;
}

}  // namespace

// Drops the distinction between a refusal by the path rules and a failed read; the caller sees
// only the failure's kind and text.
Checked<std::string> read_current_file_content(ToolRuntime* runtime, const std::string& path) {
  bool refused = false;
  return read_current(runtime, path, refused);
}

linvo::base::Result<std::string> read_current_file_content(const graph::ToolRequest& request, const std::string& path) {
  // Stands in when the request has no runtime, and is declared first so that it outlives the
  // runtime built from it.
  graph::RunScope none;
  ToolRuntime rt = runtime_from_scope(request.call, request.runtime ? *request.runtime : none);
  // The tools' step hands the run's state to both; it is copied once, not again over the copy.
  if (request.state && (!request.runtime || request.runtime->state != request.state)) rt.state = *request.state;
  bool refused = false;
  auto content = read_current(&rt, path, refused);
  if (content.ok()) return std::move(*content);
  const Failure& f = content.failure();
  // Tested before the kind, because a permission failure can also come from the read itself: a
  // path the rules refuse gives REFUSED, while a permitted file that the system will not open
  // gives UNREADABLE.
  if (refused) return linvo::base::Error("REFUSED", f.text);
  return linvo::base::Error(f.kind == FailureKind::file_not_found ? "NOT_FOUND" : "UNREADABLE", f.text);
}

// Wraps a blocking tool body as a coroutine that runs on the tool pool, so neither acquiring the
// sandbox nor the body holds up the event loop. The runtime is passed by pointer and must stay
// alive until the coroutine finishes; the body and the arguments are copied into the work.
AsyncBody sandbox_async_body(SyncBody body) {
  return [body = std::move(body)](ToolRuntime& rt, Json args) -> boost::asio::awaitable<ToolAnswer> {
    ToolRuntime* p = &rt;
    // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
    std::function<ToolAnswer()> work = [body, p, args]() -> ToolAnswer {
      auto sb = ensure_sandbox_initialized(p);
      if (!sb.ok()) {
        // Sandbox errors show their own text, while other failures go through render_failure,
        // which adds masking of host paths when the sandbox is local.
        if (sb.failure().is_sandbox_error()) return {"Error: " + sb.failure().text, Json()};
        return {"Error: Unexpected error initializing sandbox: " + render_failure(sb.failure(), p), Json()};
      }
      if (!body) return {"Error: Tool implementation not available", Json()};
      return body(*p, args);
    };
    co_return co_await run_on_tool_pool(std::move(work));
  };
}

// Clears the cached settings and folders so that a test can change the config. The pattern cache
// is left alone, being keyed by the host and virtual paths themselves.
void TEST_reset_path_caches() {
  auto& c = caches();
  std::lock_guard l(c.mu);
  c.container_path.reset();
  c.skills_dir.reset();
  c.mounts.reset();
  c.global_acp.reset();
}

}  // namespace kestrum::tools
