/*
 * Turns a skill package, given as pasted text, a directory tree or a zip archive, into one JSON
 * snapshot of the same shape. Each reader fills a Builder with file entries, reader errors and a
 * truncation flag, and ends in finish(), which sorts both lists so that equal input gives equal
 * output. Trouble with a root, an entry or a limit is recorded in the snapshot, so the caller
 * still gets the part that could be read. Entry paths go through normalize_relative_path, which
 * keeps them relative and below the package root. The remaining helpers build, order and count
 * findings, and write JSON in a stable form.
 */
#include "sidecar/kestrum/skillreview/snapshot.hpp"

#include <zip.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/skillscan/findings.hpp"

namespace kestrum::skillreview {

using linvo::base::Error;
using linvo::base::Result;
namespace fs = std::filesystem;

// Lower means more severe, so an ascending sort puts blockers first. An unknown severity gets 99
// and lands after "info".
int severity_rank(std::string_view s) {
  if (s == "blocker") return 0;
  if (s == "error") return 1;
  if (s == "warning") return 2;
  if (s == "info") return 3;
  return 99;
}

// MEDIUM has no branch of its own: it reaches the last return together with unknown levels.
std::string review_severity_of(std::string_view s) {
  if (s == "CRITICAL") return "blocker";
  if (s == "HIGH") return "error";
  if (s == "LOW") return "info";
  return "warning";
}

Json PackageLimits::to_json() const {
  return Json{{"max_files", max_files}, {"max_file_bytes", max_file_bytes}, {"max_total_bytes", max_total_bytes}};
}

// Converting from the ordered type to the sorted one reorders keys at every nesting level, so
// insertion order does not show in the text. Arrays keep their order, so a caller that needs equal
// bytes must sort them first.
std::string stable_json_dumps(const Json& value) {
  // nlohmann's sorted object type writes keys in byte order.
  return linvo::base::dump_replacing_invalid(nlohmann::json(value));
}

// Backslashes are turned and blanks trimmed before the checks, so "\x" and " /x" both count as
// absolute. For example " a\b/./../c " becomes "a/b/./../c" and then "a/c".
Result<std::string> normalize_relative_path(std::string_view raw) {
  std::string s(raw);
  std::replace(s.begin(), s.end(), '\\', '/');
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return Error("ValueError:path must not be empty");
  s = s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
  if (s.starts_with("/")) return Error("ValueError:absolute paths are not allowed");
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= s.size()) {
    auto j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    const std::string part = s.substr(i, j - i);
    // ".." removes the segment before it. With nothing left to remove it is kept, and a second
    // ".." must not cancel the first: "a/../../b" leaves "..", "b", which the loop below rejects,
    // while "a/.." leaves nothing and fails as the package root.
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  if (parts.empty()) return Error("ValueError:path must not resolve to package root");
  std::string out;
  for (const auto& p : parts) {
    if (p == "..") return Error("ValueError:path must not contain parent-directory traversal");
    out += (out.empty() ? "" : "/") + p;
  }
  return out;
}

// Cuts at the first colon only, so "ValueError:a:b" gives "a:b". Text without a colon comes back
// whole.
std::string error_message(std::string_view error) {
  const auto colon = error.find(':');
  return std::string(colon == std::string_view::npos ? error : error.substr(colon + 1));
}

// Keys come out in the order they are assigned here, because Json keeps insertion order. A missing
// path or line is written as null instead of being dropped, so findings share one set of keys.
Json make_review_finding(std::string_view rule_id, std::string_view severity, std::optional<std::string> path,
                         std::optional<int> line, std::string_view message, std::string_view remediation,
                         Json evidence, std::string_view source, std::string_view profile) {
  Json f;
  f["rule_id"] = rule_id;
  f["source"] = source;
  f["profile"] = profile;
  f["severity"] = severity;
  f["path"] = path ? Json(*path) : Json(nullptr);
  f["line"] = line ? Json(*line) : Json(nullptr);
  f["message"] = message;
  f["remediation"] = remediation;
  f["evidence"] = std::move(evidence);
  return f;
}

// Orders by severity, path, line, rule and message. A finding without a path sorts as an empty
// path, ahead of named ones; one without a line gets 1000000000 and so follows the numbered lines
// of its file.
void sort_findings(Json& findings) {
  auto key = [](const Json& f) {
    const auto text = [&](const char* k) { return f.contains(k) && f[k].is_string() ? f[k].get<std::string>() : std::string(); };
    const long long line = f.contains("line") && f["line"].is_number_integer() ? f["line"].get<long long>() : 1000000000LL;
    return std::make_tuple(severity_rank(text("severity")), text("path"), line, text("rule_id"), text("message"));
  };
  std::stable_sort(findings.begin(), findings.end(), [&](const Json& a, const Json& b) { return key(a) < key(b); });
}

// Whatever is not a blocker, error or warning is counted as info, so the four counts add up to the
// number of findings.
Json summarize_findings(const Json& findings) {
  int b = 0, e = 0, w = 0, i = 0;
  for (const auto& f : findings) {
    const std::string s = f.value("severity", "");
    if (s == "blocker") ++b;
    else if (s == "error") ++e;
    else if (s == "warning") ++w;
    else ++i;
  }
  return Json{{"blockers", b}, {"errors", e}, {"warnings", w}, {"infos", i}};
}

// A known suffix only waives the NUL check; the bytes must still be valid UTF-8. A "notes.md"
// holding a NUL can therefore be text, while "notes.bin" with the same bytes is binary.
bool is_text_file(std::string_view path, std::string_view bytes) {
  const std::string name = linvo::base::ascii_lower(skillscan::last_component(path));
  static const std::vector<std::string_view> texty = {".js", ".md", ".py", ".sh", ".ts", ".css", ".csv",
                                                      ".svg", ".txt", ".yml", ".html", ".json", ".toml", ".yaml"};
  // A leading dot does not start a suffix: a file named ".json" has none and is judged by its
  // bytes alone.
  const auto dot = name.rfind('.');
  const std::string suffix = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  const bool known = std::find(texty.begin(), texty.end(), suffix) != texty.end();
  if (!known && bytes.find('\0') != std::string_view::npos) return false;
  return linvo::base::utf8_valid(bytes);
}

namespace {

// Collects what a reader finds until finish() assembles the snapshot. build_inline_snapshot
// initialises it by position, so subject and limits must stay the first two members.
struct Builder {
  Subject subject;
  PackageLimits limits;
  Json files = Json::array();
  Json errors = Json::array();
  bool truncated = false;

  void error(std::string code, std::optional<std::string> path, std::string message) {
    errors.push_back(Json{{"code", std::move(code)}, {"path", path ? Json(*path) : Json(nullptr)}, {"message", std::move(message)}});
  }
  // Lists a file whose bytes are not kept: path and size stay visible, but nothing is hashed, and
  // the kind is binary whatever the suffix.
  void placeholder(const std::string& path, std::uint64_t size) {
    files.push_back(Json{{"path", path}, {"kind", "binary"}, {"size", size}, {"sha256", ""}, {"content", nullptr}});
  }
  // A binary entry has no "content" key at all, whereas placeholder() writes a null one, so code
  // reading a snapshot must cope with both.
  void file(const std::string& path, const std::string& bytes) {
    const bool text = is_text_file(path, bytes);
    Json e{{"path", path}, {"kind", text ? "text" : "binary"}, {"size", bytes.size()}, {"sha256", linvo::base::sha256_hex(bytes)}};
    if (text) e["content"] = bytes;
    files.push_back(std::move(e));
  }
  // Describes the link itself and never opens what it points to. Invalid UTF-8 in the target is
  // replaced first, so the hash covers the same text that is stored.
  void symlink(const std::string& path, const std::string& target) {
    const std::string t = linvo::base::utf8_replace_invalid(target);
    files.push_back(Json{{"path", path}, {"kind", "symlink"}, {"size", 0}, {"sha256", linvo::base::sha256_hex(t)}, {"target", t}});
  }
  // Moves the files and errors out, so it has to be the last call on a Builder. Errors sort by
  // path and then code, with those lacking a path first.
  Json finish() {
    std::stable_sort(files.begin(), files.end(), [](const Json& a, const Json& b) { return a["path"].get<std::string>() < b["path"].get<std::string>(); });
    std::stable_sort(errors.begin(), errors.end(), [](const Json& a, const Json& b) {
      auto k = [](const Json& e) { return std::make_pair(e["path"].is_string() ? e["path"].get<std::string>() : std::string(), e["code"].get<std::string>()); };
      return k(a) < k(b);
    });
    Json s;
    s["schema_version"] = PACKAGE_SNAPSHOT_SCHEMA_VERSION;
    s["subject"] = Json{{"source", subject.source},
                        {"category", subject.category ? Json(*subject.category) : Json(nullptr)},
                        {"name_hint", subject.name_hint ? Json(*subject.name_hint) : Json(nullptr)},
                        {"display_ref", subject.display_ref}};
    s["limits"] = limits.to_json();
    s["files"] = std::move(files);
    s["truncated"] = truncated;
    s["reader_errors"] = std::move(errors);
    return s;
  }
};

// Steps back from max until the cut no longer splits a character. With eight ASCII letters, one
// three-byte character and max 10, positions 10 and 9 lie inside the character, so 8 bytes remain.
std::string cut_to_whole_chars(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t n = max;
  while (n > 0 && !linvo::base::utf8_is_boundary(s, n)) --n;
  return std::string(s.substr(0, n));
}

}  // namespace

// The single entry is called text without asking is_text_file. After a cut, size and hash describe
// the shortened content, not the text passed in.
Json build_inline_snapshot(std::string_view text, const std::optional<std::string>& name_hint, const PackageLimits& limits) {
  Builder b{{"inline", std::nullopt, name_hint, name_hint.value_or("inline://SKILL.md")}, limits};
  std::string content(text);
  if (content.size() > limits.max_file_bytes) {
    b.truncated = true;
    b.error("file_too_large", "SKILL.md", "Inline SKILL.md exceeds the per-file review limit");
    content = cut_to_whole_chars(content, limits.max_file_bytes);
  }
  b.files.push_back(Json{{"path", "SKILL.md"}, {"kind", "text"}, {"size", content.size()},
                         {"sha256", linvo::base::sha256_hex(content)}, {"content", content}});
  return b.finish();
}

// Within a directory the files are taken before its subdirectories are entered, and that order
// decides which files remain when a limit ends the walk. A missing root, or one that is not a
// directory, gives a snapshot with one reader error and no files.
Json read_directory_snapshot(const fs::path& root_in, const std::optional<Subject>& subject, const PackageLimits& limits) {
  Builder b;
  b.limits = limits;
  if (subject) {
    b.subject = *subject;
  } else {
    // A path with a trailing slash has an empty filename, so "pkg/" takes its name from the parent
    // path and still yields "pkg".
    std::string last = root_in.filename().string();
    if (last.empty()) last = root_in.parent_path().filename().string();
    b.subject = {"local_directory", std::nullopt, last.empty() ? std::nullopt : std::optional<std::string>(last),
                 last.empty() ? root_in.string() : last};
  }
  std::error_code ec;
  if (!fs::exists(root_in, ec)) {
    b.error("root_not_found", std::nullopt, "Package root does not exist");
    return b.finish();
  }
  if (!fs::is_directory(root_in, ec)) {
    b.error("root_not_directory", std::nullopt, "Package root is not a directory");
    return b.finish();
  }
  const fs::path root = fs::canonical(root_in, ec);
  std::uint64_t count = 0, total = 0;
  bool too_many_reported = false;
  // Links over the limit are skipped one by one and may call this repeatedly; the flag keeps the
  // snapshot to a single too_many_files error.
  auto over_count = [&] {
    b.truncated = true;
    if (!too_many_reported) b.error("too_many_files", std::nullopt, "Package file count exceeds the review limit");
    too_many_reported = true;
  };
  // Top-down, names sorted in each directory, links never followed.
  std::vector<fs::path> stack{root};
  bool stop = false;
  while (!stack.empty() && !stop) {
    const fs::path dir = stack.back();
    stack.pop_back();
    std::vector<fs::directory_entry> entries;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& x) { return a.path().filename() < x.path().filename(); });
    std::vector<fs::path> subdirs;
    for (const auto& e : entries) {
      if (stop) break;
      std::error_code e2;
      const auto rel = normalize_relative_path(e.path().lexically_relative(root).generic_string());
      // This test must come before the directory and regular-file tests, because those follow
      // links. Otherwise a link to a directory would be walked, possibly outside the root or in a
      // loop.
      if (e.is_symlink(e2)) {
        if (!rel) {
          b.error("path_escaped", std::nullopt, "Package entry escapes the root");
          continue;
        }
        if (++count > limits.max_files) {
          over_count();
          continue;
        }
        b.symlink(*rel, fs::read_symlink(e.path(), e2).string());
        continue;
      }
      if (e.is_directory(e2)) {
        subdirs.push_back(e.path());
        continue;
      }
      if (!e.is_regular_file(e2)) continue;
      if (!rel) {
        b.error("path_escaped", std::nullopt, "Package entry escapes the root");
        continue;
      }
      // Links and regular files share this counter, and directories do not count. With max_files
      // 3, the fourth entry raises it to 4 and ends the walk.
      if (++count > limits.max_files) {
        over_count();
        stop = true;
        break;
      }
      const auto size = fs::file_size(e.path(), e2);
      if (e2) {
        b.error("stat_failed", *rel, e2.message());
        continue;
      }
      // The size is added before the per-file check, so a file that ends up as a placeholder still
      // uses up part of the total.
      total += size;
      if (total > limits.max_total_bytes) {
        b.truncated = true;
        b.error("total_size_exceeded", *rel, "Package total size exceeds the review limit");
        stop = true;
        break;
      }
      if (size > limits.max_file_bytes) {
        b.truncated = true;
        b.placeholder(*rel, size);
        b.error("file_too_large", *rel, "File exceeds the per-file review limit");
        continue;
      }
      // The file can change after its size was taken, so the per-file limit is passed to the read
      // as well.
      auto bytes = linvo::base::read_file(e.path(), {.no_final_link = true, .max_bytes = limits.max_file_bytes});
      if (!bytes) {
        b.error("read_failed", *rel, bytes.error());
        continue;
      }
      b.file(*rel, *bytes);
    }
    // Visit subdirectories in sorted order: push them reversed onto the stack.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(*it);
  }
  return b.finish();
}

// Members are handled in name order, not in archive order, so the names decide what is kept when a
// limit cuts the list.
Json read_archive_snapshot(const fs::path& archive, const PackageLimits& limits) {
  Builder b;
  b.limits = limits;
  const std::string fname = archive.filename().string();
  b.subject = {"archive", std::nullopt, archive.stem().string(), fname};
  int code = 0;
  zip_t* raw = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (!raw) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    b.error("archive_read_failed", std::nullopt, zip_error_strerror(&err));
    zip_error_fini(&err);
    return b.finish();
  }
  // Every return from here on releases the archive through this owner; zip_discard closes it
  // without writing anything back.
  std::unique_ptr<zip_t, void (*)(zip_t*)> z(raw, [](zip_t* p) { zip_discard(p); });
  const zip_int64_t n = zip_get_num_entries(raw, 0);
  std::vector<std::pair<std::string, zip_uint64_t>> members;
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(raw, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name) members.emplace_back(name, static_cast<zip_uint64_t>(i));
  }
  // Sorting loses the archive position, so each name carries its index for the later calls. Equal
  // names stay in index order.
  std::sort(members.begin(), members.end());
  // The cut is made before directory entries are skipped below, so they count towards the limit
  // here.
  if (members.size() > limits.max_files) {
    b.truncated = true;
    b.error("too_many_files", std::nullopt, "Archive member count exceeds the review limit");
    members.resize(limits.max_files);
  }
  std::uint64_t total = 0;
  constexpr std::size_t kChunk = 1048576;
  for (const auto& [name, index] : members) {
    if (name.ends_with("/")) continue;
    const auto rel = normalize_relative_path(name);
    if (!rel) {
      b.error("invalid_archive_path", name, error_message(rel.error()));
      continue;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    zip_stat_index(raw, index, 0, &st);
    const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    if (declared > limits.max_file_bytes) {
      b.truncated = true;
      b.placeholder(*rel, declared);
      b.error("file_too_large", *rel, "Archive member exceeds the per-file review limit");
      continue;
    }
    // Also protects the subtraction that follows: past this point total is below the limit, so the
    // unsigned difference cannot wrap.
    if (total >= limits.max_total_bytes) {
      b.truncated = true;
      b.error("total_size_exceeded", *rel, "Archive total size exceeds the review limit");
      break;
    }
    // The declared size is not trusted: the read itself is bounded.
    const std::uint64_t bound = std::min<std::uint64_t>(limits.max_file_bytes, limits.max_total_bytes - total);
    zip_file_t* f = zip_fopen_index(raw, index, 0);
    if (!f) {
      b.error("archive_member_read_failed", *rel, zip_strerror(raw));
      continue;
    }
    std::string data;
    std::vector<char> buf(kChunk);
    bool failed = false;
    // Reads up to one byte beyond the bound, which tells a member that just fits from one that is
    // too long. With a bound of 10, a 10-byte member ends on a zero read, while a longer one stops
    // at 11 bytes.
    while (data.size() <= bound) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, bound + 1 - data.size()));
      const zip_int64_t got = zip_fread(f, buf.data(), want);
      if (got < 0) {
        // The error text belongs to the open member, so it has to be taken before zip_fclose.
        b.error("archive_member_read_failed", *rel, zip_file_strerror(f));
        failed = true;
        break;
      }
      if (got == 0) break;
      data.append(buf.data(), static_cast<std::size_t>(got));
    }
    zip_fclose(f);
    if (failed) continue;
    // The bound is the smaller of two limits, so find out which one was passed. With 10 bytes per
    // file and 4 left in total, reading 5 bytes means the total ran out and the loop ends; 11
    // bytes with enough total left means only this member is too big. Its placeholder then records
    // the bytes read, not the full length.
    if (data.size() > bound) {
      b.truncated = true;
      if (data.size() > limits.max_file_bytes) {
        b.placeholder(*rel, data.size());
        b.error("file_too_large", *rel, "Archive member exceeds the per-file review limit");
        continue;
      }
      b.error("total_size_exceeded", *rel, "Archive total size exceeds the review limit");
      break;
    }
    total += data.size();
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    // Unix archivers keep the file mode in the upper 16 bits: 0xA1FF0000 shifted gives 0xA1FF, a
    // symbolic link, whose member data is the target path. If the call fails, attrs stays 0 and
    // the member is stored as a plain file.
    zip_file_get_external_attributes(raw, index, 0, &opsys, &attrs);
    if (S_ISLNK(static_cast<mode_t>(attrs >> 16))) b.symlink(*rel, data);
    else b.file(*rel, data);
  }
  return b.finish();
}

Result<std::pair<std::string, std::string>> parse_skill_uri(std::string_view id) {
  if (!id.starts_with("skill://")) return Error("ValueError:Installed skill targets must use skill://<category>/<relative-path>");
  const std::string_view rest = id.substr(8);
  const auto slash = rest.find('/');
  const std::string category(rest.substr(0, slash));
  // The missing slash must be caught before the path is cut out: npos + 1 wraps to 0 and would
  // take the category as part of the path.
  if (slash == std::string_view::npos || (category != "public" && category != "custom" && category != "legacy"))
    return Error("ValueError:Skill target must include category: public, custom, or legacy");
  auto rel = normalize_relative_path(rest.substr(slash + 1));
  if (!rel) return std::move(rel).take_error();
  return std::make_pair(category, *rel);
}

}  // namespace kestrum::skillreview
