/*
 * Creates, edits, patches and deletes a user's custom skills and their supporting files on behalf
 * of the agent. A call starts in a coroutine that turns the JSON arguments into a Request, then
 * moves to the tool pool, where one lock per user and skill is held while run_action picks the
 * branch. New content passes a static scan in a scratch directory and then a model's verdict
 * before the storage is written, and a history record carries the old and new content. Failures
 * travel as SkillManageFailure exceptions, so a step that throws stops the ones after it. After a
 * completed action the coroutine drops the user's cached skills and returns the answer text.
 */
#include "sidecar/kestrum/tools/builtins/skill_manage_tool.hpp"

#include <stdlib.h>

#include <cctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/thread_role.hpp"
#include "sidecar/kestrum/agents/prompt.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/skills/skills.hpp"
#include "sidecar/kestrum/skills/storage.hpp"
#include "sidecar/kestrum/skillscan/scan.hpp"
#include "sidecar/kestrum/tools/builtins/tool_support.hpp"
#include "sidecar/kestrum/tools/path_rules.hpp"

namespace kestrum::tools {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

// A failure the tool raises; the tool-error middleware turns its text into the error message.
struct SkillManageFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& text) { throw SkillManageFailure(text); }

// The storage's texts without their kind prefix ("ValueError:", "FileNotFoundError:", ...).
std::string failure_text(const std::string& error) {
  // Whatever precedes the first colon counts as a kind only if it is one unbroken word of letters,
  // digits and underscores. "ValueError:bad name" becomes "bad name", while "cannot open: x" stays
  // whole because of the space.
  const auto colon = error.find(':');
  if (colon == std::string::npos || colon == 0) return error;
  // The cast matters: isalnum is undefined for negative values, which plain char can give for
  // non-ASCII bytes.
  for (std::size_t i = 0; i < colon; ++i)
    if (!std::isalnum(static_cast<unsigned char>(error[i])) && error[i] != '_') return error;
  return error.substr(colon + 1);
}

// Bridges the storage's Result style to exceptions: an error becomes a SkillManageFailure, a
// success is moved out of the by-value parameter.
template <class T>
T value_or_fail(linvo::base::Result<T> r) {
  if (!r.ok()) fail(failure_text(r.error()));
  return std::move(*r);
}
void ok_or_fail(const linvo::base::Result<void>& r) {
  if (!r.ok()) fail(failure_text(r.error()));
}

// One lock per (user, skill name), held for the whole action, model scan included. A key is
// forgotten once nobody holds or awaits it. Actions run on the tool pool, never on the event loop,
// so a waiter blocks only its pool thread.
class SkillLocks {
 public:
  // Blocks until the caller owns the key's mutex. Each acquire needs exactly one release with the
  // same key and the returned pointer.
  std::shared_ptr<std::mutex> acquire(const std::string& key) {
    std::shared_ptr<std::mutex> m;
    {
      std::lock_guard g(mu_);
      Slot& s = slots_[key];
      if (!s.mutex) s.mutex = std::make_shared<std::mutex>();
      // Counted before waiting, so a waiter already keeps the slot alive. With A holding and B
      // waiting, users is 2; A's release leaves 1 and the slot stays, and B's release brings it to
      // 0 and erases it.
      ++s.users;
      m = s.mutex;
    }
    // Locked after mu_ is released. Waiting here under mu_ would stall every other key and also
    // keep the holder from finishing its own release.
    m->lock();
    return m;
  }
  void release(const std::string& key, const std::shared_ptr<std::mutex>& m) {
    // The slot still counts this caller at this point, so it cannot be erased between the unlock
    // and the decrement. A newcomer in that gap finds the same mutex rather than a fresh one.
    m->unlock();
    std::lock_guard g(mu_);
    auto it = slots_.find(key);
    if (it != slots_.end() && --it->second.users == 0) slots_.erase(it);
  }

 private:
  struct Slot {
    std::shared_ptr<std::mutex> mutex;
    int users = 0;
  };
  std::mutex mu_;
  std::map<std::string, Slot> slots_;
};

// One table for the whole process, built on first use; locks held in separate tables would not
// exclude each other.
SkillLocks& skill_locks() {
  static SkillLocks locks;
  return locks;
}

// A missing key and a value that is not a string both give nullopt. An empty string counts as
// present, so content may be empty as far as this check goes.
std::optional<std::string> opt_text(const Json& a, const char* k) {
  if (a.is_object() && a.contains(k) && a[k].is_string()) return a[k].get<std::string>();
  return std::nullopt;
}

// Gives nullopt for a path that is missing or is not a regular file, which callers read as "no
// previous content". An empty file gives an empty string instead.
std::optional<std::string> read_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A temporary directory removed with the object.
struct ScratchDir {
  ScratchDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the name is
    // copied to path only afterwards. A throw here leaves nothing to remove, since the destructor
    // does not run for an object whose constructor failed.
    std::string templ = (fs::temp_directory_path() / "kestrum-skill-scan-XXXXXX").string();
    if (!::mkdtemp(templ.data())) fail("Static security scan failed: cannot create a temporary directory");
    path = templ;
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing, which would end the program if
    // another exception were already unwinding.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// The static scan of a candidate skill directory; `fill` writes the candidate files into it.
template <class Fill>
std::vector<skillscan::SecurityFinding> static_scan(const std::string& name, const config::AppConfig* cfg, Fill fill) {
  // Lives until the function is left, so the candidate files are removed after a clean result, a
  // block or an exception alike.
  ScratchDir scratch;
  const fs::path dir = scratch.path / name;
  fs::create_directories(dir);
  fill(dir);
  auto outcome = skillscan::enforce_static_scan(dir, name, cfg);
  if (!outcome.ok()) fail("Static security scan failed for skill '" + name + "': " + failure_text(outcome.error()));
  // A block ends the action with the findings embedded as JSON in the error text. Findings that do
  // not block are returned, so that the model scan can weigh them and the history can keep them.
  if (outcome->blocked) {
    OJson findings = OJson::array();
    for (const auto& f : outcome->blocked->findings) findings.push_back(skillscan::finding_to_json(f));
    const OJson detail{{"skill_name", name}, {"findings", findings}};
    fail(outcome->blocked->message + " Findings: " + detail.dump());
  }
  return std::move(outcome->findings);
}

void write_candidate(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// The moderation model's verdict, awaited on a loop of this pool thread.
OJson model_scan(const skillinstall::ModerationCall& model, const std::string& content, const std::string& location,
                 bool executable, const std::vector<skillscan::SecurityFinding>& findings) {
  // The coroutine runs to its end on a loop private to this call, which turns the asynchronous
  // scan into a blocking one. The completion handler may therefore capture locals by reference,
  // and either failure or verdict is set once the loop returns.
  asio::io_context io;
  std::optional<skillinstall::ContentScanResult> verdict;
  std::exception_ptr failure;
  asio::co_spawn(io, skillinstall::scan_skill_content(content, executable, location, findings, model),
                 [&](std::exception_ptr e, skillinstall::ContentScanResult r) {
                   failure = e;
                   if (!e) verdict = std::move(r);
                 });
  linvo::platform::run_private_loop(io);
  if (failure) std::rethrow_exception(failure);
  const skillinstall::ContentScanResult& r = *verdict;
  // "block" stops any write. Executable content is held to a stricter rule and needs exactly
  // "allow", whereas other content passes with any decision but "block".
  if (r.decision == "block") fail("Security scan blocked the write: " + r.reason);
  if (executable && r.decision != "allow") fail("Security scan rejected executable content: " + r.reason);
  OJson list = OJson::array();
  for (const auto& f : findings) list.push_back(skillscan::finding_to_json(f));
  return OJson{{"decision", r.decision}, {"reason", r.reason}, {"static_findings", list}};
}

// Absent values become JSON null, which keeps "no content" distinct from an empty string in the
// history.
OJson optional_json(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }

// A null prev_content means there was nothing before or it was not recorded; a null new_content
// marks a removal.
OJson history_record(const std::string& action, const ToolRuntime& rt, const std::string& file_path,
                     const std::optional<std::string>& prev, const std::optional<std::string>& next, OJson scanner) {
  return OJson{{"action", action},
               {"author", "agent"},
               {"thread_id", optional_json(runtime_thread_id(&rt))},
               {"file_path", file_path},
               {"prev_content", optional_json(prev)},
               {"new_content", optional_json(next)},
               {"scanner", std::move(scanner)}};
}

// Stands in for a scan result in records of removals, which add no content and so are not scanned.
OJson deletion_scanner() { return OJson{{"decision", "allow"}, {"reason", "Deletion requested."}}; }

struct Request {
  std::string action, name;
  std::optional<std::string> content, path, find, replace;
  std::optional<long long> expected_count;
};

// Runs on a pool thread with the skill's lock held, so its checks and the writes that follow them
// are not interleaved with another call of this tool for the same user and skill. Returns the
// success text and reports every refusal by throwing.
std::string run_action(const Request& q, const std::string& user, ToolRuntime& rt,
                                        const skillinstall::ModerationCall& model_in) {
  auto cfg_r = config::get_app_config();
  if (!cfg_r.ok()) fail(failure_text(cfg_r.error()));
  // Holding the shared pointer keeps this configuration alive for the whole action, because the
  // static scan receives it as a raw pointer.
  const std::shared_ptr<const config::AppConfig> cfg = *cfg_r;
  // An empty callable selects the default model call built from the configuration.
  const skillinstall::ModerationCall model = model_in ? model_in : skillinstall::default_moderation_call(cfg);
  auto storage = skills::get_or_new_user_skill_storage(user, *cfg);
  if (!storage) fail("Skill storage is not available.");
  const std::string& name = q.name;

  // SKILL.md writes share their checks and scans: create, edit and patch.
  auto write_skill_md = [&](const std::string& action, const std::string& content,
                            const std::optional<std::string>& prev) {
    // The order is the rule here: validation, static scan and model verdict all throw on refusal,
    // so the storage is untouched until each has passed. The history is appended only after the
    // write has succeeded.
    ok_or_fail(skills::SkillStorage::validate_skill_markdown_content(name, content));
    auto findings =
        static_scan(name, cfg.get(), [&](const fs::path& dir) { write_candidate(dir / skills::SKILL_MD_FILE, content); });
    OJson scanner = model_scan(model, content, name + "/" + skills::SKILL_MD_FILE, false, findings);
    ok_or_fail(storage->write_custom_skill(name, skills::SKILL_MD_FILE, content));
    ok_or_fail(storage->append_history(name, history_record(action, rt, skills::SKILL_MD_FILE, prev, content, scanner)));
  };

  if (q.action == "create") {
    if (storage->custom_skill_exists(name)) fail("Custom skill '" + name + "' already exists.");
    if (!q.content) fail("content is required for create.");
    write_skill_md("create", *q.content, std::nullopt);
    return "Created custom skill '" + name + "'.";
  }
  if (q.action == "edit") {
    ok_or_fail(storage->ensure_custom_skill_is_editable(name));
    if (!q.content) fail("content is required for edit.");
    // Read before the write, since the record needs the old text.
    const std::string prev = value_or_fail(storage->read_custom_skill(name));
    write_skill_md("edit", *q.content, prev);
    return "Updated custom skill '" + name + "'.";
  }
  if (q.action == "patch") {
    ok_or_fail(storage->ensure_custom_skill_is_editable(name));
    // An empty `find` would match everywhere; it is refused as missing.
    if (!q.find || q.find->empty() || !q.replace) fail("find and replace are required for patch.");
    const std::string current = value_or_fail(storage->read_custom_skill(name));
    std::vector<std::size_t> at;
    // The search resumes after the whole match, so matches never overlap: "aa" in "aaaa" is found
    // at 0 and 2, giving two occurrences.
    for (std::size_t p = current.find(*q.find); p != std::string::npos; p = current.find(*q.find, p + q.find->size()))
      at.push_back(p);
    const long long occurrences = static_cast<long long>(at.size());
    if (occurrences == 0) fail("Patch target not found in SKILL.md.");
    if (q.expected_count && *q.expected_count != occurrences)
      fail("Expected " + std::to_string(*q.expected_count) + " replacements but found " + std::to_string(occurrences) + ".");
    // Without expected_count only the first match is replaced, however many exist. With it, the
    // check above has made it equal to the number of matches, so at[i] stays in range.
    const long long count = q.expected_count ? *q.expected_count : 1;
    std::string patched;
    std::size_t from = 0;
    // Builds the result from the original text, so inserted text is never searched again. For
    // "a-b-c" with find "-", replace "+" and a count of 2, at is {1, 3}: the first pass gives "a+"
    // with from 2, the second "a+b+" with from 4, and the tail adds "c".
    for (long long i = 0; i < count; ++i) {
      patched += current.substr(from, at[i] - from) + *q.replace;
      from = at[i] + q.find->size();
    }
    patched += current.substr(from);
    write_skill_md("patch", patched, current);
    return "Patched custom skill '" + name + "' (" + std::to_string(count) + " replacement(s) applied, " +
        std::to_string(occurrences) + " match(es) found).";
  }
  if (q.action == "delete") {
    // The record is handed over together with the deletion instead of being appended afterwards as
    // in the other actions. It carries neither old nor new content.
    ok_or_fail(storage->delete_custom_skill(
        name, history_record("delete", rt, skills::SKILL_MD_FILE, std::nullopt, std::nullopt, deletion_scanner())));
    return "Deleted custom skill '" + name + "'.";
  }
  if (q.action == "write_file") {
    ok_or_fail(storage->ensure_custom_skill_is_editable(name));
    if (!q.path || !q.content) fail("path and content are required for write_file.");
    const std::string& path = *q.path;
    const std::string& content = *q.content;
    // Any path containing "scripts/" is treated as executable and so faces the stricter verdict in
    // model_scan.
    const bool executable = path.find("scripts/") != std::string::npos;
    const std::string target = value_or_fail(storage->ensure_safe_support_path(name, path));
    // Stays nullopt when the file is new, so the record shows null rather than an empty previous
    // version.
    const std::optional<std::string> prev = read_file(target);
    const std::string skill_dir = value_or_fail(storage->get_custom_skill_dir(name));
    // The scan sees the skill as it would look after the write: the current directory is copied
    // first and the candidate is laid over it. Reversing the two steps would let an existing file
    // overwrite the candidate.
    auto findings = static_scan(name, cfg.get(), [&](const fs::path& dir) {
      fs::copy(skill_dir, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      write_candidate(dir / path, content);
    });
    OJson scanner = model_scan(model, content, name + "/" + path, executable, findings);
    ok_or_fail(storage->write_custom_skill(name, path, content));
    ok_or_fail(storage->append_history(name, history_record("write_file", rt, path, prev, content, scanner)));
    return "Wrote '" + path + "' for custom skill '" + name + "'.";
  }
  if (q.action == "remove_file") {
    ok_or_fail(storage->ensure_custom_skill_is_editable(name));
    if (!q.path) fail("path is required for remove_file.");
    const std::string& path = *q.path;
    const std::string target = value_or_fail(storage->ensure_safe_support_path(name, path));
    // Serves both as the existence check and as the copy of the content that the history keeps
    // after removal.
    const auto prev = read_file(target);
    if (!prev) fail("Supporting file '" + path + "' not found for skill '" + name + "'.");
    std::error_code ec;
    // fs::remove returns false without an error when nothing was there to delete, so both the
    // result and the error code are tested.
    if (!fs::remove(target, ec) || ec) fail("Failed to remove '" + path + "': " + ec.message());
    ok_or_fail(
        storage->append_history(name, history_record("remove_file", rt, path, prev, std::nullopt, deletion_scanner())));
    return "Removed '" + path + "' from custom skill '" + name + "'.";
  }
  // Reached only when no action matched, as each branch above returns or throws. fail never
  // returns, so no return statement is needed at the end.
  if (storage->public_skill_exists(name))
    fail("'" + name + "' is a read-only skill (built-in or legacy shared). To customise it, create your own version with the same name.");
  fail("Unsupported action '" + q.action + "'.");
}

// The model call and arguments are taken by value so that they live in the coroutine frame across
// the suspension.
asio::awaitable<ToolAnswer> skill_manage_body(skillinstall::ModerationCall model, ToolRuntime& rt, Json args) {
  Request q;
  q.action = support::arg_text(args, "action");
  q.content = opt_text(args, "content");
  q.path = opt_text(args, "path");
  q.find = opt_text(args, "find");
  q.replace = opt_text(args, "replace");
  q.expected_count = support::arg_int(args, "expected_count");
  // Validated before the name goes into the lock key or reaches any path.
  q.name = value_or_fail(skills::SkillStorage::validate_skill_name(support::arg_text(args, "name")));
  const std::string user = runtime_user_id(&rt);
  // The separator keeps the two parts apart: without it, user "ab" with skill "c" and user "a"
  // with skill "bc" would share the key "abc".
  const std::string key = user + "\n" + q.name;
  // The runtime is copied: the pool thread must not share the caller's.
  // Named, not a temporary of the co_await expression: the compiler mishandles those.
  std::string answer;
  // The text comes back through the captured answer, and the returned ToolAnswer is only an empty
  // placeholder. The reference captures point into this coroutine's frame, so the work must finish
  // before the frame is gone.
  std::function<ToolAnswer()> work = [&q, &user, &key, &model, &answer, copy = rt]() mutable {
    auto held = skill_locks().acquire(key);
    try {
      answer = run_action(q, user, copy, model);
      skill_locks().release(key, held);
      return ToolAnswer{};
    } catch (...) {
      // The lock is handed over manually, so the failure path must release it too; otherwise later
      // calls for this skill would wait forever.
      skill_locks().release(key, held);
      throw;
    }
  };
  co_await run_on_tool_pool(work);
  // The next model call must see the changed skill in its prompt.
  agents::invalidate_user_skill_cache(user);
  co_return support::text_answer(std::move(answer));
}

}  // namespace

// Builds the tool's definition and binds the moderation call to its body. Each invocation gets its
// own copy of that callable, and an empty one defers the choice to run_action.
std::shared_ptr<FunctionTool> make_skill_manage_tool(skillinstall::ModerationCall moderation) {
  using support::Param;
  ToolDefinition d;
  d.name = "skill_manage";
  d.description =
      "Manage custom skills under skills/custom/: create a skill, edit or patch its SKILL.md, delete it, or write "
      "and remove its supporting files. Every write is security-scanned and recorded in the skill's history.";
  // The fields after name are marked optional because what is needed depends on the action;
  // run_action checks for them in each branch.
  d.args_schema = support::schema({
      Param{"action", "string", "One of create, patch, edit, delete, write_file, remove_file.", true,
            Json{{"enum", {"create", "patch", "edit", "delete", "write_file", "remove_file"}}}},
      Param{"name", "string", "The custom skill's name in hyphen-case (lowercase letters, digits, hyphens)."},
      Param{"content", "string", "The new content: the whole SKILL.md for create and edit, the file for write_file.", false},
      Param{"path", "string", "The supporting file under assets/, references/, scripts/ or templates/ for write_file and remove_file.", false},
      Param{"find", "string", "The text to find in SKILL.md for patch.", false},
      Param{"replace", "string", "The replacement text for patch.", false},
      Param{"expected_count", "integer", "For patch: how many occurrences must exist; all of them are replaced.", false},
  });
  d.async_body = [moderation](ToolRuntime& rt, Json args) { return skill_manage_body(moderation, rt, std::move(args)); };
  return make_tool(std::move(d));
}

}  // namespace kestrum::tools
