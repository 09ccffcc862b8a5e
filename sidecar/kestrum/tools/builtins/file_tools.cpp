/*
 * Holds the bodies of the file tools (listing, reading, writing, replacing, glob and grep) and
 * wraps each one in a tool object. Except for reading, which goes through
 * read_current_file_content, a body passes its path to open_target, runs one or more sandbox calls
 * on the resulting Target and turns the outcome into a text answer. Failures become "Error: ..."
 * texts for the model instead of leaving the body as failures. Listings and search hits are masked
 * first and filtered for disabled skills afterwards. The two writing bodies hold the lock for
 * sandbox and path while they touch the file, so a replacement's read and write stay together.
 */
#include "sidecar/kestrum/tools/builtins/file_tools.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "base/utf8.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/tools/builtins/tool_support.hpp"
#include "sidecar/kestrum/tools/path_rules.hpp"

namespace kestrum::tools {

using namespace support;

namespace {

// The marker's length depends on the digits of both numbers, which is why head_truncate measures
// it with the largest possible values before it knows how much text to keep.
std::string head_marker(HeadMarker m, std::size_t kept, std::size_t total) {
  const std::string advice = m == HeadMarker::read_file ? "Use start_line/end_line to read a specific range"
                                                        : "Use a more specific path to see fewer results";
  return "\n... [truncated: showing first " + std::to_string(kept) + " of " + std::to_string(total) + " chars. " +
         advice + "] ...";
}

// The member pointer lets one function serve every output limit in the sandbox settings. The
// fallback applies only when the configuration cannot be had; a configured zero or negative value
// becomes 0, which head_truncate takes as "no limit".
std::size_t sandbox_limit(std::int64_t config::SandboxConfig::*field, std::size_t fallback) {
  auto cfg = config::get_app_config();
  if (!cfg.ok()) return fallback;
  const std::int64_t v = (*cfg)->sandbox.*field;
  return v <= 0 ? 0 : static_cast<std::size_t>(v);
}

// The smaller of the model's and the entry's limits, each defaulted and capped.
std::size_t result_limit(const Json& args, const std::string& tool, std::size_t fallback, std::size_t cap) {
  // A missing, zero or negative value counts as not given and yields the fallback; anything larger
  // is held to the cap.
  auto norm = [&](std::optional<long long> v) -> std::size_t {
    if (!v || *v <= 0) return fallback;
    return std::min<std::size_t>(static_cast<std::size_t>(*v), cap);
  };
  const Json extras = tool_extras(tool);
  std::optional<long long> configured;
  // An entry value that is no integer is ignored and leaves the limit unset, so it ends at the
  // fallback.
  if (extras.contains("max_results") && extras["max_results"].is_number_integer())
    configured = extras["max_results"].get<long long>();
  // Since an unset side counts as the fallback, both sides must be raised to get more than that.
  // For glob (fallback 200, cap 1000) a model asking for 5000 gets min(1000, 200) = 200 while the
  // entry sets nothing, and 800 once the entry says 800.
  return std::min(norm(arg_int(args, "max_results")), norm(configured));
}

// Where the tool's path leads on the host sandbox: virtual for skills, ACP and custom mounts
// (the sandbox maps those itself), else the bounded host path of the user data.
struct Target {
  // Shared ownership keeps the sandbox object alive for as long as the body works with the Target.
  std::shared_ptr<sandbox::Sandbox> sandbox;
  // Starts as the path the model gave; only the last step of open_target replaces it with a host
  // path.
  std::string path;
  // Decides whether paths in the results have to be masked before the model sees them.
  bool local = false;
  std::optional<ThreadData> thread_data;
};

// Prepares the sandbox and the thread's directories, then decides in which form the path goes to
// the sandbox. The read_only flag is passed to the path check and also selects the early return
// for skills and ACP paths; search marks the calls that walk a tree (glob and grep).
Checked<Target> open_target(ToolRuntime& rt, const std::string& path, bool read_only, bool search) {
  auto sb = ensure_sandbox_initialized(&rt);
  if (!sb.ok()) return sb.failure();
  ensure_thread_directories_exist(&rt);
  Target t{*sb, path, is_local_sandbox(&rt), get_thread_data(&rt)};
  // Off the host sandbox the path goes on exactly as given; the checks and translation below
  // concern host paths only.
  if (!t.local) return t;
  if (search && !t.thread_data) return Failure{FailureKind::sandbox_runtime, "Thread data not available for local sandbox"};
  auto gate = validate_local_tool_path(path, t.thread_data, read_only);
  if (!gate.ok()) return gate.failure();
  // Reading leaves skills and ACP paths virtual. A write to such a path does not return here and
  // has to get through the user-data resolution below.
  const bool virtual_family = is_skills_path(path) || is_acp_workspace_path(path);
  if (virtual_family && read_only) return t;
  if (!search && is_custom_mount_path(path)) return t;
  auto bounded = resolve_and_validate_user_data_path(path, *t.thread_data);
  if (!bounded.ok()) return bounded.failure();
  t.path = *bounded;
  return t;
}

// Masking needs the thread data and the user to map host paths back, so it is tied to the Target
// that the text came from. Text from any other sandbox is returned unchanged.
std::string mask_if_local(const Target& t, const std::string& text, const ToolRuntime& rt) {
  return t.local ? mask_local_paths_in_output(text, t.thread_data, runtime_user_id(&rt)) : text;
}

// Gives at least one element: "" yields one empty string and "a\n" yields "a" and "". That makes
// it the exact reverse of join_lf for non-empty lists, unlike split_lines, which drops the end of
// the last line.
std::vector<std::string> split_lf(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Puts LF between the elements and none after the last; an empty list gives an empty text.
std::string join_lf(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "\n" : "") + v[i];
  return out;
}

// Lines split at every line boundary that text files use (LF, CR LF, CR, VT, FF, FS, GS, RS, NEL,
// LS, PS), the boundaries dropped.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  std::size_t i = 0;
  // True while cur holds characters that no boundary has closed yet. It keeps a final line break
  // from producing an extra line: "a\n" is one line, "a\n\n" is two.
  bool pending = false;
  while (i < text.size()) {
    // Decoding moves i past the character, so the start is kept here to copy the original bytes
    // instead of encoding the character again.
    const std::size_t at = i;
    const char32_t c = linvo::base::utf8_decode(text, i);
    const bool brk = c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
                     c == 0x85 || c == 0x2028 || c == 0x2029;
    if (!brk) {
      cur.append(text, at, i - at);
      pending = true;
      continue;
    }
    // CR LF must count as one boundary; otherwise such files would show an empty line after each
    // real one and the line numbers would double.
    if (c == U'\r' && i < text.size() && text[i] == '\n') ++i;
    lines.push_back(std::move(cur));
    // A moved-from string has an unspecified value, so it is cleared before the next line is
    // collected.
    cur.clear();
    pending = false;
  }
  // A last line without a line break is still a line.
  if (pending) lines.push_back(std::move(cur));
  return lines;
}

// Shortens the detail before the header, so the path stays readable as long as it fits. The 2
// taken off the budget stands for the ": " between them, which keeps the whole text within
// WRITE_FILE_ERROR_MAX_CHARS.
std::string write_failure_text(const std::string& path, const std::string& detail) {
  const std::string header = "Error: Failed to write file '" + path + "'";
  const long long budget = static_cast<long long>(WRITE_FILE_ERROR_MAX_CHARS) - static_cast<long long>(char_count(header)) - 2;
  // A header that uses up the budget forces the cut onto the whole text. Zero must not reach the
  // call below, since middle_truncate reads a limit of 0 as "no limit".
  if (budget <= 0) return middle_truncate(header + ": " + detail, WRITE_FILE_ERROR_MAX_CHARS, "write_file error");
  return header + ": " + middle_truncate(detail, static_cast<std::size_t>(budget), "write_file error");
}

// ---- bodies ----

ToolAnswer ls_body(ToolRuntime& rt, const Json& args) {
  const std::string path = arg_text(args, "path");
  const std::string user = runtime_user_id(&rt);
  // Answered before the target is opened, so a path in a disabled skill does not get as far as a
  // sandbox call.
  if (auto off = disabled_skill_reply(path, user)) return support::text_answer(*off);
  auto t = open_target(rt, path, true, false);
  // Serves both the failures of open_target and the classified errors of the sandbox. Sandbox
  // errors are tested first because they bring their own text; the known kinds name the path as
  // the model wrote it.
  auto on_failure = [&](const Failure& f) -> ToolAnswer {
    if (f.is_sandbox_error()) return support::text_answer("Error: " + f.text);
    if (f.kind == FailureKind::file_not_found) return support::text_answer("Error: Directory not found: " + path);
    if (f.kind == FailureKind::permission) return support::text_answer("Error: Permission denied: " + path);
    return support::text_answer("Error: Unexpected error listing directory: " + render_failure(f, &rt));
  };
  if (!t.ok()) return on_failure(t.failure());
  auto entries = t->sandbox->list_dir(t->path);
  if (!entries.ok()) return on_failure(classify_sandbox_failure(entries.error()));
  // Needed ahead of the split: joining no entries gives "", and split_lf would turn that into one
  // empty line instead of none.
  if (entries->empty()) return support::text_answer("(empty)");
  // The entries are joined so that one masking call covers them all, then split again for the
  // filter, which therefore sees the masked paths and not the host paths.
  auto lines = filter_disabled_skill_paths(split_lf(mask_if_local(*t, join_lf(*entries), rt)), user);
  // The filter may have dropped every entry, so emptiness is tested a second time.
  if (lines.empty()) return support::text_answer("(empty)");
  return support::text_answer(head_truncate(join_lf(lines), sandbox_limit(&config::SandboxConfig::ls_output_max_chars, 20000), HeadMarker::ls));
}

ToolAnswer read_file_body(ToolRuntime& rt, const Json& args) {
  const std::string path = arg_text(args, "path");
  if (auto off = disabled_skill_reply(path, runtime_user_id(&rt))) return support::text_answer(*off);
  auto content = read_current_file_content(&rt, path);
  if (!content.ok()) {
    const Failure& f = content.failure();
    if (f.is_sandbox_error()) return support::text_answer("Error: " + f.text);
    switch (f.kind) {
      case FailureKind::file_not_found: return support::text_answer("Error: File not found: " + path);
      case FailureKind::permission: return support::text_answer("Error: Permission denied reading file: " + path);
      case FailureKind::is_directory: return support::text_answer("Error: Path is a directory, not a file: " + path);
      case FailureKind::unicode:
        return support::text_answer("Error: cannot read '" + path +
                    "' as text — it appears to be a binary file (e.g. .xlsx, .pdf, or an image). read_file only "
                    "supports UTF-8 text. Use bash with a suitable library instead (pandas/openpyxl for "
                    "spreadsheets), or view_image for images.");
      default: return support::text_answer("Error: Unexpected error reading file: " + render_failure(f, &rt));
    }
  }
  std::string body = *content;
  // Handled before the range, so that an empty file gets this answer whatever lines were asked
  // for, and the code below can count on at least one line.
  if (body.empty()) return support::text_answer("(empty)");
  const auto start_line = arg_int(args, "start_line");
  const auto end_line = arg_int(args, "end_line");
  // Without a range the body keeps its own line ends. With one, the chosen lines are joined again
  // with LF, whatever boundaries the file used.
  if (start_line || end_line) {
    const auto lines = split_lines(body);
    const long long n = static_cast<long long>(lines.size());
    // A start below 1 is quietly raised to 1, whereas an end below 1 is refused two lines further
    // on.
    const long long s = std::max<long long>(start_line.value_or(1), 1);
    long long e = end_line.value_or(n);
    if (e < 1) return support::text_answer("(end_line must be >= 1)");
    if (s > n) return support::text_answer("(start_line exceeds file length)");
    if (s > e) return support::text_answer("(start_line > end_line — no lines in range)");
    e = std::min(e, n);
    body = join_lf(std::vector<std::string>(lines.begin() + (s - 1), lines.begin() + e));
  }
  // The cut comes after the range is taken, so the totals in the marker count the characters of
  // the selected lines and not of the whole file.
  return support::text_answer(head_truncate(body, sandbox_limit(&config::SandboxConfig::read_file_output_max_chars, 50000),
                            HeadMarker::read_file));
}

ToolAnswer write_file_body(ToolRuntime& rt, const Json& args) {
  const std::string path = arg_text(args, "path");
  const std::string content = arg_text(args, "content");
  const bool append = arg_bool(args, "append");
  const long long cap = write_file_max_bytes();
  // The cap counts bytes, not characters, and is checked before a sandbox is opened. Appends are
  // exempt, and a cap of zero or less turns the check off.
  if (!append && cap > 0 && static_cast<long long>(content.size()) > cap)
    return support::text_answer("Error: write_file content (" + std::to_string(content.size()) + " bytes) exceeds the " +
                std::to_string(cap) +
                "-byte single-call limit. Split the content into smaller pieces: either (a) write the first section "
                "now, then use `str_replace` for further edits, or (b) call write_file again with append=True "
                "carrying the next section. See SIZE POLICY in the tool docstring or issue #3189 for the rationale.");
  // Each answer is bounded to WRITE_FILE_ERROR_MAX_CHARS, even those that consist of little more
  // than the path, because the path comes from the model and may be of any length.
  auto on_failure = [&](const Failure& f) -> ToolAnswer {
    if (f.kind == FailureKind::permission)
      return support::text_answer(middle_truncate("Error: Permission denied writing to file: " + path, WRITE_FILE_ERROR_MAX_CHARS,
                                  "write_file error"));
    if (f.kind == FailureKind::is_directory)
      return support::text_answer(middle_truncate("Error: Path is a directory, not a file: " + path, WRITE_FILE_ERROR_MAX_CHARS,
                                  "write_file error"));
    return support::text_answer(write_failure_text(path, f.is_sandbox_error() ? f.text : render_failure(f, &rt)));
  };
  auto t = open_target(rt, path, false, false);
  if (!t.ok()) return on_failure(t.failure());
  // The same call in str_replace_body yields the lock for this sandbox and path, which keeps a
  // write from landing between that body's read and its write. The pointer is declared before the
  // guard so that it is destroyed after the guard has released the mutex.
  auto lock = sandbox::get_file_operation_lock(*t->sandbox, t->path);
  std::lock_guard guard(*lock);
  auto w = t->sandbox->write_file(t->path, content, append);
  if (!w.ok()) return on_failure(classify_sandbox_failure(w.error()));
  return support::text_answer("OK");
}

ToolAnswer str_replace_body(ToolRuntime& rt, const Json& args) {
  const std::string path = arg_text(args, "path");
  const std::string old_str = arg_text(args, "old_str");
  const std::string new_str = arg_text(args, "new_str");
  const bool replace_all = arg_bool(args, "replace_all");
  const std::string not_found = "Error: String to replace not found in file: " + path;
  auto on_failure = [&](const Failure& f) -> ToolAnswer {
    if (f.is_sandbox_error()) return support::text_answer("Error: " + f.text);
    if (f.kind == FailureKind::file_not_found) return support::text_answer("Error: File not found: " + path);
    if (f.kind == FailureKind::permission) return support::text_answer("Error: Permission denied accessing file: " + path);
    return support::text_answer("Error: Unexpected error replacing string: " + render_failure(f, &rt));
  };
  auto t = open_target(rt, path, false, false);
  if (!t.ok()) return on_failure(t.failure());
  // Taken before the read and held until the body returns: the new text is computed from what was
  // read, and a write in between would be lost.
  auto lock = sandbox::get_file_operation_lock(*t->sandbox, t->path);
  std::lock_guard guard(*lock);
  auto current = t->sandbox->read_file(t->path);
  if (!current.ok()) return on_failure(classify_sandbox_failure(current.error()));
  const std::string& body = *current;
  if (body.empty()) return support::text_answer(old_str.empty() ? "OK" : not_found);
  // An empty old_str would insert new_str between characters; nobody means that.
  if (old_str.empty()) return support::text_answer("Error: old_str is empty; name the text to replace in file: " + path);
  // Without replace_all the first occurrence is replaced and a later one is no error: the tool's
  // description asks the model for a unique text, and the body keeps to what it was asked.
  if (body.find(old_str) == std::string::npos) return support::text_answer(not_found);
  std::string out;
  std::size_t at = 0;
  // Searches the original body from the end of the last hit, never the text being built. Inserted
  // text is thus not matched again, even if new_str contains old_str, and hits do not overlap:
  // "aaa" with "aa" replaced by "b" gives "ba".
  for (std::size_t hit = body.find(old_str); hit != std::string::npos; hit = body.find(old_str, at)) {
    out.append(body, at, hit - at);
    out += new_str;
    at = hit + old_str.size();
    if (!replace_all) break;
  }
  // Adds what follows the last replaced hit; after an early break that includes any later
  // occurrences, unchanged.
  out.append(body, at, std::string::npos);
  auto w = t->sandbox->write_file(t->path, out, false);
  if (!w.ok()) return on_failure(classify_sandbox_failure(w.error()));
  return support::text_answer("OK");
}

// Shared by glob and grep, which differ only in the last cases: grep can also fail on its pattern,
// and the general error names the operation.
ToolAnswer search_failure(const Failure& f, const std::string& path, const ToolRuntime& rt, bool grep) {
  if (f.is_sandbox_error()) return support::text_answer("Error: " + f.text);
  if (f.kind == FailureKind::file_not_found) return support::text_answer("Error: Directory not found: " + path);
  if (f.kind == FailureKind::not_directory) return support::text_answer("Error: Path is not a directory: " + path);
  if (f.kind == FailureKind::permission) return support::text_answer("Error: Permission denied: " + path);
  if (grep) {
    // These prefixes mark pattern errors within the failure text. The prefix is cut off and the
    // rest is shown, so the model can correct its regex; the prefixes must match what the
    // sandbox's grep reports.
    for (const char* code : {"REGEX_COMPILE:", "REGEX_UNSUPPORTED:"})
      if (f.text.rfind(code, 0) == 0) return support::text_answer("Error: Invalid regex pattern: " + f.text.substr(std::string(code).size()));
    return support::text_answer("Error: Unexpected error searching file contents: " + render_failure(f, &rt));
  }
  return support::text_answer("Error: Unexpected error searching paths: " + render_failure(f, &rt));
}

ToolAnswer glob_body(ToolRuntime& rt, const Json& args) {
  const std::string path = arg_text(args, "path");
  const std::string user = runtime_user_id(&rt);
  if (auto off = disabled_skill_reply(path, user)) return support::text_answer(*off);
  const std::size_t limit = result_limit(args, "glob", 200, 1000);
  auto t = open_target(rt, path, true, true);
  if (!t.ok()) return search_failure(t.failure(), path, rt, false);
  // The limit goes to the sandbox, while disabled skills are filtered out afterwards, so fewer
  // paths than the limit may be shown even when the result is marked as truncated.
  auto found = t->sandbox->glob(t->path, arg_text(args, "pattern"), arg_bool(args, "include_dirs"), limit);
  if (!found.ok()) return search_failure(classify_sandbox_failure(found.error()), path, rt, false);
  std::vector<std::string> paths;
  for (const auto& p : found->paths) paths.push_back(mask_if_local(*t, p, rt));
  paths = filter_disabled_skill_paths(paths, user);
  if (paths.empty()) return support::text_answer("No files matched under " + path);
  // Counted after the filter, so the number in the heading agrees with the numbered lines below
  // it.
  const std::string n = std::to_string(paths.size());
  std::string out = "Found " + n + " paths under " + path + (found->truncated ? " (showing first " + n + ")" : "");
  for (std::size_t i = 0; i < paths.size(); ++i) out += "\n" + std::to_string(i + 1) + ". " + paths[i];
  if (found->truncated) out += "\nResults truncated. Narrow the path or pattern to see fewer matches.";
  return support::text_answer(out);
}

ToolAnswer grep_body(ToolRuntime& rt, const Json& args) {
  const std::string path = arg_text(args, "path");
  const std::string user = runtime_user_id(&rt);
  if (auto off = disabled_skill_reply(path, user)) return support::text_answer(*off);
  const std::size_t limit = result_limit(args, "grep", 100, 500);
  auto t = open_target(rt, path, true, true);
  if (!t.ok()) return search_failure(t.failure(), path, rt, true);
  // Stays unset when the argument is missing or no string, which lets the sandbox tell "no filter"
  // from a given one.
  std::optional<std::string> glob;
  if (args.contains("glob") && args["glob"].is_string()) glob = args["glob"].get<std::string>();
  auto found = t->sandbox->grep(t->path, arg_text(args, "pattern"), glob, arg_bool(args, "literal"),
                                arg_bool(args, "case_sensitive"), limit);
  if (!found.ok()) return search_failure(classify_sandbox_failure(found.error()), path, rt, true);
  std::vector<sandbox::GrepMatch> kept;
  std::vector<std::string> paths;
  // Each match is copied, so masking its path leaves the sandbox's result as it was. The paths are
  // also gathered on their own because the filter works on plain paths, not on matches.
  for (auto m : found->matches) {
    m.path = mask_if_local(*t, m.path, rt);
    paths.push_back(m.path);
    kept.push_back(std::move(m));
  }
  const auto allowed = filter_disabled_skill_paths(paths, user);
  std::vector<sandbox::GrepMatch> shown;
  // Matches are picked by path and keep their order. A file with several hits keeps all of them as
  // soon as its path is among the allowed ones.
  for (auto& m : kept)
    if (std::find(allowed.begin(), allowed.end(), m.path) != allowed.end()) shown.push_back(std::move(m));
  if (shown.empty()) return support::text_answer("No matches found under " + path);
  const std::string n = std::to_string(shown.size());
  std::string out = "Found " + n + " matches under " + path + (found->truncated ? " (showing first " + n + ")" : "");
  for (const auto& m : shown) out += "\n" + m.path + ":" + std::to_string(m.line_number) + ": " + m.line;
  if (found->truncated) out += "\nResults truncated. Narrow the path or add a glob filter.";
  return support::text_answer(out);
}

// Builds the explanation parameter that stands first in each tool's list below; the shared ending
// is appended here so that the wording stays the same everywhere.
Param desc_param(const std::string& why) { return {"description", "string", why + ". " + kDescriptionFirst}; }

// Common construction of the six tools. The body is copied, not moved, into the synchronous slot
// because the asynchronous wrapper is made from the same function.
std::shared_ptr<FunctionTool> sandbox_tool(std::string name, std::string description, std::vector<Param> params,
                                           SyncBody body) {
  ToolDefinition s;
  s.name = std::move(name);
  s.description = std::move(description);
  s.args_schema = schema(params);
  s.sync_body = body;
  s.async_body = sandbox_async_body(body);
  return make_tool(std::move(s));
}

// Shared by the descriptions of write_file and str_replace, so the model reads one wording of the
// rule for both.
const char* kReadBeforeWrite =
    "\n\nREAD-BEFORE-WRITE: an existing target (also for an append) must have been read in its current version "
    "with read_file first. Every write makes earlier reads stale. A ranged read of the relevant section is enough. "
    "Writes that break this rule are rejected.";

}  // namespace

// Limits are in characters as char_count sees them, not bytes, and 0 means unlimited. The marker
// counts towards the limit. For 60000 characters and a limit of 50000, the read_file marker takes
// 106, so 49894 characters are kept and the result is exactly 50000 long.
std::string head_truncate(const std::string& text, std::size_t limit, HeadMarker marker) {
  const std::size_t total = char_count(text);
  if (limit == 0 || total <= limit) return text;
  // Measured with the total in both places: the kept count never has more digits, so the real
  // marker cannot be longer than the room reserved for it.
  const std::size_t m = char_count(head_marker(marker, total, total));
  // The comparison guards the unsigned subtraction, which would wrap to a huge number if the
  // marker were longer than the limit.
  const std::size_t k = limit > m ? limit - m : 0;
  // No room for text beside the marker, so the marker is left out and the plain beginning fills
  // the limit.
  if (k == 0) return first_chars(text, limit);
  return first_chars(text, k) + head_marker(marker, k, total);
}

// Keeps both ends of the text, which suits error details where the cause may stand last. The limit
// follows the same rules as in head_truncate: characters, marker included, 0 for none.
std::string middle_truncate(const std::string& text, std::size_t limit, const std::string& label) {
  const std::size_t total = char_count(text);
  if (limit == 0 || total <= limit) return text;
  auto marker = [&](std::size_t skipped) {
    return "\n... [" + label + " truncated: " + std::to_string(skipped) + " chars skipped] ...\n";
  };
  // The skipped count is at most the total, so measuring with the total reserves enough digits.
  const std::size_t m = char_count(marker(total));
  const std::size_t k = limit > m ? limit - m : 0;
  if (k == 0) return first_chars(text, limit);
  // An odd remainder goes to the tail: with k = 101, the head gets 50 characters and the tail 51.
  const std::size_t h = k / 2;
  return first_chars(text, h) + marker(total - k) + last_chars(text, k - h);
}

// Reads the environment on each call, so nothing is cached. Unset, blank or malformed values fall
// back to the default, while zero and negative numbers are returned as they are and switch off the
// cap in write_file_body.
long long write_file_max_bytes() {
  const char* v = std::getenv("KESTRUM_WRITE_FILE_MAX_BYTES");
  if (!v) return static_cast<long long>(DEFAULT_WRITE_FILE_MAX_BYTES);
  std::string s(v);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = s.find_first_not_of(" \t\n\r");
  if (i == std::string::npos) return static_cast<long long>(DEFAULT_WRITE_FILE_MAX_BYTES);
  s = s.substr(i);
  // stoll throws both on text without a number and on a number out of range; either way the
  // default applies instead of an exception reaching the tool.
  try {
    std::size_t used = 0;
    long long n = std::stoll(s, &used, 10);
    // stoll stops at the first character that is no digit. For "80KB" it uses 2 of 4 characters,
    // so the value is refused instead of being read as 80 bytes.
    if (used != s.size()) return static_cast<long long>(DEFAULT_WRITE_FILE_MAX_BYTES);
    return n;
  } catch (...) {
    return static_cast<long long>(DEFAULT_WRITE_FILE_MAX_BYTES);
  }
}

std::shared_ptr<FunctionTool> make_ls_tool() {
  return sandbox_tool("ls",
                      "List the contents of a directory up to 2 levels deep in tree format. The answer holds one path "
                      "per line; directories end in \"/\".",
                      {desc_param("Explain why you are listing this directory in short words"),
                       {"path", "string", "The **absolute** path to the directory to list."}},
                      ls_body);
}

std::shared_ptr<FunctionTool> make_read_file_tool() {
  return sandbox_tool("read_file",
                      "Read the contents of a text file. Use this to examine source code, configuration files, logs, "
                      "or any text-based file.",
                      {desc_param("Explain why you are reading this file in short words"),
                       {"path", "string", "The **absolute** path to the file to read."},
                       {"start_line", "integer", "Optional starting line number (1-indexed, inclusive).", false},
                       {"end_line", "integer", "Optional ending line number (1-indexed, inclusive).", false}},
                      read_file_body);
}

// The size in the description is fixed text, whereas the body enforces write_file_max_bytes(); a
// changed default has to be carried over here by hand.
std::shared_ptr<FunctionTool> make_write_file_tool() {
  return sandbox_tool(
      "write_file",
      std::string("Write text content to a file, replacing it, or appending when append is true.") + kReadBeforeWrite +
          "\n\nSIZE POLICY: one non-append call may carry at most 80 KB of UTF-8. Build longer documents either with "
          "a first write followed by str_replace edits, or with a first write without append followed by writes "
          "with append set to true, to which the cap does not apply. Operators can change the cap with "
          "KESTRUM_WRITE_FILE_MAX_BYTES (0 turns it off) at the risk of streaming time-outs.",
      {desc_param("Explain why you are writing to this file in short words"),
       {"path", "string", "The **absolute** path to the file to write to. ALWAYS PROVIDE THIS PARAMETER SECOND."},
       {"content", "string", "The content to write to the file. ALWAYS PROVIDE THIS PARAMETER THIRD."},
       {"append", "boolean", "Append to the end of the file instead of replacing it. ALWAYS PROVIDE THIS PARAMETER FOURTH.",
        false, Json{{"default", false}}}},
      write_file_body);
}

std::shared_ptr<FunctionTool> make_str_replace_tool() {
  return sandbox_tool(
      "str_replace",
      std::string("Replace a substring in a file with another substring. Without replace_all, the substring to "
                  "replace must occur exactly once in the file.") +
          kReadBeforeWrite,
      {desc_param("Explain why you are replacing the substring in short words"),
       {"path", "string", "The **absolute** path to the file. ALWAYS PROVIDE THIS PARAMETER SECOND."},
       {"old_str", "string", "The substring to replace. ALWAYS PROVIDE THIS PARAMETER THIRD."},
       {"new_str", "string", "The new substring. ALWAYS PROVIDE THIS PARAMETER FOURTH."},
       {"replace_all", "boolean", "Whether to replace all occurrences of the substring.", false,
        Json{{"default", false}}}},
      str_replace_body);
}

// The default of 200 is repeated in glob_body as the fallback of result_limit; change both
// together, or the schema will promise a different number than the tool uses.
std::shared_ptr<FunctionTool> make_glob_tool() {
  return sandbox_tool(
      "glob", "Find files or directories that match a glob pattern under a root directory.",
      {desc_param("Explain why you are searching for these paths in short words"),
       {"pattern", "string", "The glob pattern to match relative to the root path, for example **/*.py."},
       {"path", "string", "The **absolute** root directory to search under."},
       {"include_dirs", "boolean", "Whether matching directories should also be returned.", false, Json{{"default", false}}},
       {"max_results", "integer", "Maximum number of paths to return.", false, Json{{"default", 200}}}},
      glob_body);
}

// As with glob, the default of 100 must agree with the fallback in grep_body. The cap of 500 is
// applied there and is not announced in the schema.
std::shared_ptr<FunctionTool> make_grep_tool() {
  return sandbox_tool(
      "grep", "Search for matching lines inside text files under a root directory.",
      {desc_param("Explain why you are searching file contents in short words"),
       {"pattern", "string", "The string or regex pattern to search for."},
       {"path", "string", "The **absolute** root directory to search under."},
       {"glob", "string", "Optional glob filter for candidate files, for example **/*.py.", false},
       {"literal", "boolean", "Whether to treat pattern as a plain string.", false, Json{{"default", false}}},
       {"case_sensitive", "boolean", "Whether matching is case-sensitive.", false, Json{{"default", false}}},
       {"max_results", "integer", "Maximum number of matching lines to return.", false, Json{{"default", 100}}}},
      grep_body);
}

}  // namespace kestrum::tools
