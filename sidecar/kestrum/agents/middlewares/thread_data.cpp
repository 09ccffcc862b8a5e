/*
 * Prepares a thread's folders and tells the model which uploaded files it can use.
 * `ThreadDataMiddleware` resolves the folders and stamps the last human message;
 * `UploadsMiddleware` puts an `<uploaded_files>` block before that message's text. The block lists
 * this message's files and then older ones from the uploads folder, ranked by how well their names
 * fit the query, each with headings or first lines taken from a Markdown twin. `abefore_agent`
 * settles the cheap cases itself and hands the rest to `before_agent` through `run_file_io`.
 * Without a thread id the first middleware fails, while the second goes on with what the message
 * itself says.
 */
#include "sidecar/kestrum/agents/middlewares/thread_data.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>

#include "base/fs.hpp"
#include "base/regex.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/config/paths.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"
#include "sidecar/kestrum/runtime/file_io.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"
#include "sidecar/kestrum/runtime/user_context.hpp"
#include "sidecar/kestrum/agents/middlewares/text.hpp"

namespace kestrum::agents::middlewares {

namespace fs = std::filesystem;
using linvo::base::Error;
using linvo::base::Result;

namespace {

// The path that the model and the records are given; host paths stay in `FileItem` and never enter
// the block.
constexpr const char* kUploadsVirtual = "/mnt/user-data/uploads/";
// Headings past this number are replaced by one marker entry, see `outline_of_text`.
constexpr std::size_t kOutlineMax = 50;
constexpr std::size_t kPreviewLines = 5;
// A preview line is cut here: a twin of one long line would otherwise put megabytes into every turn.
constexpr std::size_t kPreviewLineMaxChars = 500;

// A base given to the middleware wins over the configured paths.
std::shared_ptr<const config::Paths> paths_for(const std::optional<std::string>& base) {
  if (base) return std::make_shared<const config::Paths>(*base);
  return config::get_paths();
}

// The context comes first, then `configurable` in the config. An empty or non-string id counts as
// missing in both. The context has to be a JSON object, since `value` throws on other types; the
// config is checked here.
std::optional<std::string> thread_id_from(const graph::RunScope& scope) {
  for (const char* key : {"thread_id"}) {
    const Json v = scope.context.value(key, Json());
    if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  }
  const Json c = scope.config.is_object() ? scope.config.value("configurable", Json::object()) : Json::object();
  if (c.is_object() && c.value("thread_id", Json()).is_string() && !c["thread_id"].get<std::string>().empty())
    return c["thread_id"].get<std::string>();
  return std::nullopt;
}

// The last suffix with its dot, as a path library gives it ("" for "name" and ".hidden").
std::string suffix_of(const std::string& name) {
  const auto dot = name.rfind('.');
  // A dot at the very end gives no suffix either: "a.tar.gz" has ".gz", while "notes." has none.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot);
}
// The name without that suffix, so "a.tar.gz" gives "a.tar" and ".env" stays whole.
std::string stem_of(const std::string& name) {
  const std::string s = suffix_of(name);
  return name.substr(0, name.size() - s.size());
}

// One upload on its way into the block. `outline` and `preview` are filled by `load_outline` for
// listed files only, and the preview only when there is no outline.
struct FileItem {
  std::string filename;
  long long size = 0;
  // Set for files of earlier messages only, and used for nothing but comparing them with each
  // other.
  double mtime = 0;
  std::string host_path;  // empty when the uploads directory is unknown
  // 0 to 3, from `query_match_strength`; higher is listed first.
  int strength = 0;
  Json outline = Json::array();
  std::vector<std::string> preview;
};

// The twin is read once per listed upload per turn; past this size it counts as unreadable, as
// a converted document's Markdown stays far below it.
constexpr std::size_t kTwinMaxBytes = 8u << 20;

// The text of a Markdown twin, or nothing when it cannot be read, is too large or is not UTF-8:
// such a twin gives neither outline nor preview, so no invalid byte reaches the prompt or state.
std::optional<std::string> read_twin(const std::string& path) {
  auto text = linvo::base::read_file(path, {.max_bytes = kTwinMaxBytes});
  if (!text || !linvo::base::utf8_valid(*text)) return std::nullopt;
  return std::move(*text);
}

// Declared ahead because the definition follows in the second unnamed namespace, which is the same
// one within a source file.
Json outline_of_text(std::string_view text);

// Looks for the twin by swapping the extension, "report.pdf" to "report.md"; an uploaded Markdown
// file is thus its own twin. A missing or unreadable twin leaves the item as it was.
void load_outline(FileItem& f) {
  if (f.host_path.empty()) return;
  fs::path sibling(f.host_path);
  sibling.replace_extension(".md");
  std::error_code ec;
  if (!fs::is_regular_file(sibling, ec)) return;
  const auto text = read_twin(sibling.string());
  if (!text) return;
  f.outline = outline_of_text(*text);
  if (!f.outline.empty()) return;
  // Takes the first non-blank lines; blank ones do not count towards the limit. After a last line
  // without a line feed, `at` is one past the size, which ends the loop.
  for (std::size_t at = 0; at < text->size() && f.preview.size() < kPreviewLines;) {
    std::size_t eol = text->find('\n', at);
    if (eol == std::string::npos) eol = text->size();
    const std::string t = trim_white_space(text->substr(at, eol - at));
    at = eol + 1;
    if (!t.empty()) f.preview.emplace_back(linvo::base::utf8_first_chars(t, kPreviewLineMaxChars));
  }
}

// One file's lines, joined. A file with an outline shows its headings; one without gets its first
// lines, if known, and the advice to search.
std::string format_entry(const FileItem& f) {
  std::vector<std::string> l;
  l.push_back("- " + f.filename + " (" + UploadsMiddleware::format_size(f.size) + ")");
  l.push_back(std::string("  Path: ") + kUploadsVirtual + f.filename);
  if (f.strength > 0) l.push_back("  Selected because: matched the current query.");
  if (!f.outline.empty()) {
    l.push_back("  Document outline (use `read_file` with line ranges to read sections):");
    std::size_t shown = 0;
    bool truncated = false;
    for (const auto& h : f.outline) {
      // The marker is not a heading: it must neither be printed as one nor raise the number shown.
      if (h.value("truncated", false)) {
        truncated = true;
        continue;
      }
      ++shown;
      l.push_back("    L" + std::to_string(h.value("line", 0)) + ": " + h.value("title", std::string()));
    }
    if (truncated)
      l.push_back("    ... (showing first " + std::to_string(shown) + " headings; use `read_file` to explore further)");
  } else {
    if (!f.preview.empty()) {
      l.push_back("  No structural headings detected. Document begins with:");
      for (const auto& p : f.preview) l.push_back("    > " + p);
    }
    l.push_back("  Use `grep(pattern='keyword', path='/mnt/user-data/uploads/')` to search inside this file.");
  }
  // The empty last line makes the text end in a line feed, which becomes a blank line once the
  // caller joins the entries.
  l.push_back("");
  std::string out;
  for (std::size_t i = 0; i < l.size(); ++i) out += (i ? "\n" : "") + l[i];
  return out;
}

// Sums up the files that did not fit: their number, their types and how to find them. Nothing
// omitted gives no lines at all.
std::vector<std::string> omission_lines(const std::vector<FileItem>& omitted, bool history) {
  std::vector<std::string> l;
  if (omitted.empty()) return l;
  const std::string n = std::to_string(omitted.size());
  l.push_back(history ? "... (" + n + " more historical file(s) omitted from this context.)"
                      : "... (" + n + " more file(s) from this message omitted from this context.)");
  std::map<std::string, int> counts;
  for (const auto& f : omitted) {
    // Lower case merges ".PDF" with ".pdf". The map sorts by extension, so the line reads like "1
    // (no extension), 2 .pdf, 1 .txt".
    const std::string s = linvo::base::ascii_lower(suffix_of(f.filename));
    ++counts[s.empty() ? "(no extension)" : s];
  }
  std::string types;
  for (const auto& [ext, c] : counts) types += (types.empty() ? "" : ", ") + std::to_string(c) + " " + ext;
  l.push_back("  Omitted file types: " + types);
  l.push_back("  Use `glob(pattern='**/*', path='/mnt/user-data/uploads/')` to list all uploads.");
  l.push_back("  Use `grep(pattern='keyword', path='/mnt/user-data/uploads/')` to search across uploads.");
  l.push_back("");
  return l;
}

}  // namespace

bool is_upload_staging_file(const std::string& name) {
  // Prefix and suffix are 8 and 5 characters long, so 13 is the least length at which they do not
  // overlap; ".upload-.part" is the shortest match.
  return name.rfind(".upload-", 0) == 0 && name.size() >= 13 && name.compare(name.size() - 5, 5, ".part") == 0;
}

namespace {

// A "#" heading's text: blank bold pairs ("** **", "****") become one blank, and a text that is
// one bold span as a whole gives its inner text.
std::string clean_hash_heading(std::string_view text) {
  // The patterns are static, so they are built once, on the first call.
  static const linvo::base::Regex blank_pair = linvo::base::Regex::fixed(R"(\*\*\s*\*\*)");
  static const linvo::base::Regex one_span = linvo::base::Regex::fixed(R"(^\*\*(.+)\*\*$)", {.dotall = true});
  // All matching here expects valid UTF-8; `read_twin` has checked the whole text before it is
  // split into lines.
  std::string t = trim_white_space(blank_pair.replace_all(text, " ", linvo::base::Utf8::trusted));
  // "**Section 1** and **Section 2**" starts and ends with markers but is two spans: kept as it is.
  if (auto m = one_span.find(t, 0, linvo::base::Utf8::trusted)) {
    const std::string_view inner = *m->group(t, 1);
    // `inner` points into `t`, so its text must be copied before `t` is assigned.
    if (inner.find("**") == std::string_view::npos) t = trim_white_space(std::string(inner));
  }
  return t;
}

// The title of a whole-line bold heading of a document's structure ("**SECTION 4**"), or of a
// bold number followed by one to three bold spans ("**2** **Method**"); empty for any other line.
std::string bold_heading(std::string_view line) {
  // Upper case only: "**SECTION 4**" gives "SECTION 4", while "**Section 4**" is left alone. The
  // word boundary keeps "**PARTY**" from passing as PART.
  static const linvo::base::Regex structural = linvo::base::Regex::fixed(
      R"(^\*\*((?:ITEM|PART|SECTION|SCHEDULE|EXHIBIT|APPENDIX|ANNEX|CHAPTER)\b[A-Z0-9 .,\-]*)\*\*\s*$)");
  static const linvo::base::Regex numbered = linvo::base::Regex::fixed(
      R"(^\*\*([0-9A-Z][0-9.]*)\*\*\s+\*\*([^*]+)\*\*(?:\s+\*\*([^*]+)\*\*)?(?:\s+\*\*([^*]+)\*\*)?\s*$)");
  // A span of figures is a table's cell, not a heading's text.
  static const linvo::base::Regex figures = linvo::base::Regex::fixed(
      "^[0-9][0-9\\s.,\\-\u2013\u2014/:()%]*$");
  if (auto m = structural.find(line, 0, linvo::base::Utf8::trusted))
    return trim_white_space(std::string(*m->group(line, 1)));
  auto m = numbered.find(line, 0, linvo::base::Utf8::trusted);
  // Only the first span after the number is tested. A table row like "**2** **1,234**" is turned
  // down here, while "**2** **Method**" goes on to become "2 Method".
  if (!m || figures.is_match(*m->group(line, 2), linvo::base::Utf8::trusted)) return "";
  std::string title;
  for (std::size_t g = 1; g <= 4; ++g) {
    auto span = m->group(line, g);
    // Groups 3 and 4 are optional and may not have taken part in the match.
    if (!span) continue;
    const std::string part = trim_white_space(std::string(*span));
    if (part.empty()) continue;
    title += (title.empty() ? "" : " ") + part;
  }
  return title;
}

// Headings are short; a longer line is no heading, and is never handed to the heading patterns,
// whose match limits a line of megabytes could reach.
constexpr std::size_t kHeadingMaxBytes = 1000;

// The outline of a valid UTF-8 text.
Json outline_of_text(std::string_view text) {
  Json out = Json::array();
  std::size_t found = 0;
  // The number of the current line, counted from 1. It is printed for use with `read_file`, so it
  // has to follow the lines of the file exactly.
  long long n = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    std::string_view raw = text.substr(at, eol - at);
    at = eol + 1;
    // Counted before any line is skipped; otherwise a blank or overlong line would shift all later
    // numbers.
    ++n;
    if (raw.size() > kHeadingMaxBytes) continue;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Trimmed before the test for "#", so an indented heading counts as well.
    const std::string line = trim_white_space(std::string(raw));
    if (line.empty()) continue;
    // A "#" line is a heading or nothing: one that cleans to nothing is not tried as bold.
    const std::string title =
        line[0] == '#' ? clean_hash_heading(std::string_view(line).substr(std::min(line.find_first_not_of('#'), line.size())))
                       : bold_heading(line);
    // Also the way out for a line of nothing but "#": no other character is found, the start is
    // held to the line's length, and the title is empty.
    if (title.empty()) continue;
    // Tested before adding, so a text with exactly 50 headings gets no marker. The 51st adds the
    // marker in its place and ends the scan.
    if (found == kOutlineMax) {
      out.push_back(Json{{"truncated", true}});
      break;
    }
    out.push_back(Json{{"title", title}, {"line", n}});
    ++found;
  }
  return out;
}

}  // namespace

Json extract_outline(const std::string& path) {
  // A file that cannot be read as UTF-8 has no outline, whatever was found before the bad byte.
  const auto text = read_twin(path);
  return text ? outline_of_text(*text) : Json::array();
}

// ---------------------------------------------------------------- thread data

Result<Json> ThreadDataMiddleware::before_agent(const Json& state, graph::RunScope& scope) {
  // The folders depend on the thread, so a missing id is an error here and not a quiet pass.
  const auto thread = thread_id_from(scope);
  if (!thread) return Error("ValueError", "Thread ID is required in runtime context or config.configurable");
  const std::string user = runtime::get_effective_user_id();
  auto paths = paths_for(base_dir_);
  // With lazy set-up the paths are only worked out and returned; creating the folders is left out.
  if (!lazy_init_) LINVO_TRY(paths->ensure_thread_dirs(*thread, user));
  LINVO_ASSIGN_OR_RETURN(std::string workspace, paths->sandbox_work_dir(*thread, user));
  LINVO_ASSIGN_OR_RETURN(std::string uploads, paths->sandbox_uploads_dir(*thread, user));
  LINVO_ASSIGN_OR_RETURN(std::string outputs, paths->sandbox_outputs_dir(*thread, user));
  // A copy, so the stamps below do not touch the state that was passed in.
  Json messages = state.is_object() ? state.value("messages", Json::array()) : Json::array();
  if (messages.is_array() && !messages.empty() && is_type(messages.back(), "human")) {
    Json& last = messages.back();
    // Fills in a missing or empty name only; a name already given stays.
    if (!last.value("name", Json()).is_string() || last["name"].get<std::string>().empty()) last["name"] = "user-input";
    // Anything but an object is replaced, as writing a key into it would throw.
    if (!last.value("additional_kwargs", Json()).is_object()) last["additional_kwargs"] = Json::object();
    last["additional_kwargs"]["run_id"] = scope.context.value("run_id", Json());
    last["additional_kwargs"]["timestamp"] = runtime::now_iso();
  }
  // Built key by key: a braced list would copy the message list once more.
  Json update = Json::object();
  update["thread_data"] = Json{{"workspace_path", workspace}, {"uploads_path", uploads}, {"outputs_path", outputs}};
  update["messages"] = std::move(messages);
  return update;
}

// ---------------------------------------------------------------- uploads

Result<std::shared_ptr<UploadsMiddleware>> UploadsMiddleware::create(std::optional<std::string> base_dir, long long max_files) {
  // Checked while the number is still signed: a negative one would turn into a huge limit in the
  // cast. `before_agent` also relies on a limit of at least 1.
  if (max_files < 1) return Error("ValueError", "max_files_per_context_section must be at least 1");
  return std::shared_ptr<UploadsMiddleware>(new UploadsMiddleware(std::move(base_dir), static_cast<std::size_t>(max_files)));
}

// The smallest unit is KB, so 512 bytes are "0.5 KB" and an empty file "0.0 KB". From 1048576
// bytes on it is MB, starting with "1.0 MB", however large the file.
std::string UploadsMiddleware::format_size(long long bytes) {
  char buf[64];
  const double kb = static_cast<double>(bytes) / 1024.0;
  if (kb < 1024.0) std::snprintf(buf, sizeof buf, "%.1f KB", kb);
  else std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

// Grades how clearly the query names the file. For "Q3-report.pdf", "sum up q3-report" gives 3
// through the stem, "the report" gives 2 through one part of it, "open the pdfs" gives 1 through
// the extension, and anything else 0. Only ASCII letters are compared without regard to case.
int UploadsMiddleware::query_match_strength(const std::string& filename, const std::string& query) {
  const std::string q = linvo::base::ascii_lower(query);
  if (q.empty()) return 0;
  const std::string name = linvo::base::ascii_lower(filename), stem = linvo::base::ascii_lower(stem_of(filename));
  // A stem of one or two characters is not searched, since the "a" of "a.txt" would be found in
  // almost any query.
  if (q.find(name) != std::string::npos || (stem.size() >= 3 && q.find(stem) != std::string::npos)) return 3;
  auto is_an = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // Walks the runs of ASCII letters and digits in the stem; every other byte separates. A name in
  // another script has no such runs and can match only as a whole name or stem, or by its
  // extension.
  for (std::size_t i = 0; i < stem.size();) {
    if (!is_an(stem[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < stem.size() && is_an(stem[j])) ++j;
    if (j - i >= 3 && q.find(stem.substr(i, j - i)) != std::string::npos) return 2;
    i = j;
  }
  const std::string ext = linvo::base::ascii_lower(suffix_of(filename));
  if (ext.size() > 1) {
    const std::string word = ext.substr(1);
    auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    // The extension must stand as a word of its own, with a plural "s" allowed: "pdf" and "pdfs"
    // count, "pdfsam" does not. A failed spot moves on to the next one in the query.
    for (std::size_t at = q.find(word); at != std::string::npos; at = q.find(word, at + 1)) {
      if (at > 0 && is_word(q[at - 1])) continue;
      std::size_t end = at + word.size();
      if (end < q.size() && q[end] == 's' && (end + 1 == q.size() || !is_word(q[end + 1]))) return 1;
      if (end == q.size() || !is_word(q[end])) return 1;
    }
  }
  return 0;
}

// Does the tests that need little or no disk access at once and sends only the real work to the
// pool. A null result means there is nothing to add.
graph::Task<Json> UploadsMiddleware::abefore_agent(const Json& state, graph::RunScope& scope) {
  const Json& messages = graph::messages_in(state);
  if (!messages.is_array() || messages.empty() || !is_type(messages.back(), "human")) co_return Json();
  const Json& last = messages.back();
  const auto kwargs = last.find("additional_kwargs");
  const bool names_files = kwargs != last.end() && kwargs->is_object() && kwargs->contains("files") &&
                           (*kwargs)["files"].is_array() && !(*kwargs)["files"].empty();
  if (!names_files) {
    // Without this message's files, only files in the uploads folder can give the block anything
    // to list: a thread without any (most turns) costs no trip to the pool.
    const auto thread = thread_id_from(scope);
    if (!thread) co_return Json();
    auto dir = paths_for(base_dir_)->sandbox_uploads_dir(*thread, runtime::get_effective_user_id());
    std::error_code ec;
    if (!dir.ok() || !fs::is_directory(*dir, ec)) co_return Json();
    const bool empty = fs::is_empty(*dir, ec);
    // Only a certain "empty" ends here. If the folder could not be examined, the hook runs and
    // looks for itself.
    if (!ec && empty) co_return Json();
  }
  // The pass awaits the hook, so its state and scope stay as they are until the pool is done.
  std::function<Result<Json>()> hook = [this, &state, &scope] { return before_agent(state, scope); };
  auto call = runtime::run_file_io(std::move(hook));
  co_return co_await std::move(call);
}

Result<Json> UploadsMiddleware::before_agent(const Json& state, graph::RunScope& scope) {
  const Json& messages = graph::messages_in(state);
  // Repeated from `abefore_agent`, as this method can also be called directly.
  if (!messages.is_array() || messages.empty() || !is_type(messages.back(), "human")) return Json();
  // Edited as a copy and put into the returned list at the end; `md` below refers into it.
  Json last = messages.back();
  if (!last.value("additional_kwargs", Json()).is_object()) last["additional_kwargs"] = Json::object();
  Json& md = last["additional_kwargs"];
  // Stays unset without a thread id or a valid folder. This message's files are then listed from
  // its metadata alone, without a check on disk, an outline or older files.
  std::optional<std::string> dir;
  if (auto thread = thread_id_from(scope)) {
    auto d = paths_for(base_dir_)->sandbox_uploads_dir(*thread, runtime::get_effective_user_id());
    if (d.ok()) dir = *d;
  }
  // The stored original text goes first because the content may already start with a block from an
  // earlier pass, and every file named in it would then match the query.
  const std::string query = md.value("original_user_content", Json()).is_string()
                                ? md["original_user_content"].get<std::string>()
                                : content_text(last.value("content", Json()));
  std::error_code ec;
  // This message's files: bare names of regular files in the uploads directory.
  std::vector<FileItem> fresh;
  std::set<std::string> fresh_names;
  if (md.value("files", Json()).is_array())
    for (const auto& e : md["files"]) {
      if (!e.is_object() || !e.value("filename", Json()).is_string()) continue;
      const std::string name = e["filename"].get<std::string>();
      // The name is joined to the uploads folder below, so it must be a single plain step that
      // cannot lead out of it.
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
          name.find('\\') != std::string::npos || is_upload_staging_file(name))
        continue;
      FileItem f;
      f.filename = name;
      if (dir) {
        f.host_path = (fs::path(*dir) / name).string();
        // The status of the entry itself is taken, so a symbolic link is not followed and is
        // skipped, like a file that is no longer there.
        if (!fs::is_regular_file(fs::symlink_status(f.host_path, ec))) continue;
      }
      const Json size = e.value("size", Json());
      // The size is the one the message states, not the one on disk. A fraction is cut off, and
      // anything but a number counts as 0.
      f.size = size.is_number_integer() ? size.get<long long>() : size.is_number() ? static_cast<long long>(size.get<double>()) : 0;
      f.strength = query_match_strength(name, query);
      // Keeps this file from being listed again among the older ones.
      fresh_names.insert(name);
      fresh.push_back(std::move(f));
    }
  // Ranked as a copy, because the records at the end follow the order in the message.
  std::vector<FileItem> fresh_order = fresh;
  // Stable, so equal matches keep the message's order. With a limit of 2 and strengths 0, 3, 1, 3,
  // the second and the fourth file are listed and the others omitted.
  std::stable_sort(fresh_order.begin(), fresh_order.end(), [](const FileItem& a, const FileItem& b) { return a.strength > b.strength; });
  std::vector<FileItem> fresh_listed(fresh_order.begin(), fresh_order.begin() + std::min(max_files_, fresh_order.size()));
  std::vector<FileItem> fresh_omitted(fresh_order.begin() + fresh_listed.size(), fresh_order.end());
  // Files of earlier messages.
  std::vector<FileItem> history;
  if (dir && fs::is_directory(*dir, ec)) {
    std::vector<fs::directory_entry> entries;
    for (const auto& de : fs::directory_iterator(*dir, ec)) entries.push_back(de);
    // The iterator gives entries in no set order; sorting makes the result repeatable.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& de : entries) {
      const std::string name = de.path().filename().string();
      if (!de.is_regular_file(ec) || is_upload_staging_file(name) || fresh_names.count(name)) continue;
      FileItem f;
      f.filename = name;
      f.host_path = de.path().string();
      f.size = static_cast<long long>(de.file_size(ec));
      f.mtime = std::chrono::duration<double>(de.last_write_time(ec).time_since_epoch()).count();
      f.strength = query_match_strength(name, query);
      history.push_back(std::move(f));
    }
  }
  // Best match first, then the newest, then by name. Names within one folder differ, so no two
  // files tie.
  std::stable_sort(history.begin(), history.end(), [](const FileItem& a, const FileItem& b) {
    if (a.strength != b.strength) return a.strength > b.strength;
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.filename < b.filename;
  });
  std::vector<FileItem> hist_listed(history.begin(), history.begin() + std::min(max_files_, history.size()));
  std::vector<FileItem> hist_omitted(history.begin() + hist_listed.size(), history.end());
  // The limit is at least 1, so two empty lists mean that no file was found and not that all were
  // omitted.
  if (fresh_listed.empty() && hist_listed.empty()) return Json();
  // Only listed files are loaded, so a turn reads at most two twins for each place of the limit,
  // however full the folder is.
  for (auto& f : hist_listed) load_outline(f);
  for (auto& f : fresh_listed) load_outline(f);

  std::vector<std::string> l = {"<uploaded_files>", "The following files were uploaded in this message:", ""};
  // The heading for this message is printed in any case, so the model is told plainly that the
  // files below it are older ones.
  if (fresh_listed.empty()) {
    l.push_back("(empty)");
    l.push_back("");
  }
  for (const auto& f : fresh_listed) l.push_back(format_entry(f));
  for (auto& o : omission_lines(fresh_omitted, false)) l.push_back(o);
  if (!hist_listed.empty()) {
    l.push_back("The following files were uploaded in previous messages and are still available:");
    l.push_back("");
    for (const auto& f : hist_listed) l.push_back(format_entry(f));
    for (auto& o : omission_lines(hist_omitted, true)) l.push_back(o);
  }
  l.push_back("To work with these files:");
  l.push_back("- Read from the file first: use the outline line numbers with `read_file` to read the relevant sections.");
  l.push_back("- Use `grep` when unsure which section to look at:");
  l.push_back("  grep(pattern='revenue', path='/mnt/user-data/uploads/')");
  l.push_back("- Use `glob` to find files by name pattern:");
  l.push_back("  glob(pattern='**/*.md', path='/mnt/user-data/uploads/')");
  l.push_back("- Fall back to web search only when the file content is clearly insufficient.");
  l.push_back("</uploaded_files>");
  std::string block;
  for (std::size_t i = 0; i < l.size(); ++i) block += (i ? "\n" : "") + l[i];

  // Must come before the content is changed, or the block would be stored as the user's own words.
  // A text that is already stored is kept.
  if (!md.value("original_user_content", Json()).is_string()) {
    if (md.contains("original_user_content"))
      mw_log(LogLevel::warning, std::string("UploadsMiddleware replaced non-string original_user_content metadata: type=") +
                                    md["original_user_content"].type_name());
    md["original_user_content"] = content_text(last.value("content", Json()));
  }
  const Json content = last.value("content", Json());
  if (content.is_string()) {
    last["content"] = block + "\n\n" + content.get<std::string>();
  } else if (content.is_array()) {
    // A list of blocks gets the text as a new first block, and its own blocks follow unchanged and
    // in order.
    Json blocks = Json::array({Json{{"type", "text"}, {"text", block + "\n\n"}}});
    for (const auto& b : content) blocks.push_back(b);
    last["content"] = blocks;
  }
  // One record for each accepted file of this message, including those omitted from the block.
  Json records = Json::array();
  for (const auto& f : fresh) {
    Json r = {{"filename", f.filename},
              {"size", f.size},
              {"path", std::string(kUploadsVirtual) + f.filename},
              {"extension", suffix_of(f.filename)}};
    // The items in `fresh` were copied before the outlines were loaded, so the outline or preview
    // is fetched from the listed copy by name. An omitted file has neither.
    for (const auto& shown : fresh_listed)
      if (shown.filename == f.filename) {
        if (!shown.outline.empty()) r["outline"] = shown.outline;
        else if (!shown.preview.empty()) r["outline_preview"] = shown.preview;
      }
    records.push_back(std::move(r));
  }
  // The state is const, so the whole list is copied and only its last message replaced.
  Json out_messages = messages;
  out_messages.back() = last;
  return Json{{"uploaded_files", records}, {"messages", out_messages}};
}

}  // namespace kestrum::agents::middlewares
