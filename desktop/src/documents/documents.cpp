#include "desktop/src/documents/documents.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <unistd.h>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>
#include <sys/stat.h>
#include <unordered_set>
#include <utility>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "desktop/src/documents/backups.hpp"
#include "desktop/src/files/atomic_write.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/process_facts.hpp"
#include "engine/src/parallel_read.hpp"
#include "engine/src/patch.hpp"
#include "engine/src/track.hpp"
#include "engine/src/util.hpp"
#include "engine/src/well_formed.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"

namespace linvo::app::documents {

namespace fs = std::filesystem;

namespace {

base::Error fail(std::string text) { return base::Error{std::move(text)}; }

bool status_reads(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) { return fs::path(p.native() + std::string(suffix)); }

// The guards every writing document command runs: roots, the write-target guard, the UTF-8 check
// of the resolved path and the regular-file check.
base::Result<fs::path> guard_document_for_write(const files::ProtectedRoots& roots, const std::string& path) {
  auto resolved = files::guard_write_target(roots, path);
  if (!resolved) return resolved;
  if (!files::path_is_utf8(*resolved)) return fail(std::string(files::kPathNotUtf8));
  if (auto r = files::ensure_regular_file(*resolved); !r) return std::move(r).take_error();
  return resolved;
}

base::Result<fs::path> guard_document_for_read(const shell::AppConfig& config, const std::string& path) {
  auto roots = files::host_path_protected_roots(config);
  if (!roots) return std::move(roots).take_error();
  auto canon = files::guard_read_path(*roots, path);
  if (!canon) return canon;
  if (!files::path_is_utf8(*canon)) return fail(std::string(files::kPathNotUtf8));
  return canon;
}

// A copy made once, atomically: an existing copy is never replaced, and a crash while copying
// leaves no truncated base behind for later saves to rebuild from. True when there was none, so
// that it is made now.
base::Result<bool> copy_once(const fs::path& source, const fs::path& copy) {
  if (status_reads(copy)) return false;
  LINVO_TRY(files::copy_file_atomic(copy, ".linvo-backup-", source, /*no_replace=*/true));
  return true;
}

// Creates `path` exclusively with the permission bits `mode`, fills and flushes it; removes it
// again on failure.
base::Result<void> write_new_file(const fs::path& path, const base::FillFile& fill, mode_t mode) {
  base::DurableWrite how;
  how.temp_path = [&path](int) { return path; };
  how.install = base::DurableWrite::Install::none;
  how.create_mode = 0600;
  how.final_mode = mode;
  return base::durable_write(path, fill, how);
}

// The permission bits of the document, or the refusal of a read-only one. Replacing by rename
// would also replace a document the user made read-only (the folder's permission decides a
// rename), so the refusal is made here, as the write it stands for would be refused. The mode
// bits count, not only access(): the superuser may write any file.
base::Result<mode_t> writable_mode(const fs::path& doc) {
  struct stat st {};
  if (::stat(doc.c_str(), &st) != 0) return fail(std::strerror(errno));
  if ((st.st_mode & 0222) == 0 || ::access(doc.c_str(), W_OK) != 0) return fail(std::strerror(EACCES));
  return st.st_mode & 07777;
}

constexpr std::string_view kReviewAuthor = "灵沃二审";
constexpr std::string_view kReviewDate = "2026-01-01T00:00:00Z";

std::string where(const std::optional<std::string>& mid, std::size_t offset) {
  return (mid ? "段 " + *mid + "," : std::string()) + "字节 " + std::to_string(offset);
}

}  // namespace

namespace {

// Reads a whole file into `out`, whose storage is reused, its errors in the commands' words.
base::Result<void> read_file_worded_into(const fs::path& path, std::string& out) {
  // Documents and side files are opened by their guarded names: a final link (which could lead
  // into a protected folder) is never followed, and a FIFO or device never blocks the caller.
  if (auto r = base::read_file_into(path, out, base::ReadOptions{.no_final_link = true}); !r) {
    // base's text carries a code and the path; the commands answer with the system's words.
    const std::string& e = r.error();
    auto pos = e.rfind(": ");
    return fail(pos == std::string::npos ? e : e.substr(pos + 2));
  }
  return {};
}

// Reads a whole document or side file into `out`, whose storage is reused; the errors of
// read_utf8_file.
base::Result<void> read_utf8_file_into(const fs::path& path, std::string& out) {
  LINVO_TRY(read_file_worded_into(path, out));
  if (!base::utf8_valid(out)) return fail("stream did not contain valid UTF-8");
  return {};
}

// Buffers kept from one save to the next. A buffer of a large document taken fresh is mapped anew
// and every page of it faulted in, which had cost a third of a save; kept, a save of the same or a
// smaller document writes into memory it already has. A save that finds none left (other saves
// hold them) makes its own. `Keep::keeps(kept, b)` says whether `b` is kept beside `kept` others.
template <class Buffers, class Keep>
class KeptBuffers {
 public:
  // The buffers of one save, handed back when it ends whatever the outcome.
  class Lease {
   public:
    Lease() : buffers_(kept().take()) {}
    ~Lease() { kept().give_back(std::move(buffers_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Buffers& operator*() { return buffers_; }

   private:
    Buffers buffers_;
  };

 private:
  static KeptBuffers& kept() {
    static KeptBuffers kept;
    return kept;
  }
  Buffers take() {
    std::lock_guard lock(mu_);
    if (kept_.empty()) return Buffers{};
    Buffers b = std::move(kept_.back());
    kept_.pop_back();
    return b;
  }
  void give_back(Buffers b) {
    std::lock_guard lock(mu_);
    if (Keep::keeps(kept_.size(), b)) kept_.push_back(std::move(b));
  }

  std::mutex mu_;
  std::vector<Buffers> kept_;
};

// The three whole-document buffers of a plain save (the pristine copy, the document, the new
// text). One set is kept, holding the last save's size until the process ends.
struct SaveBuffers {
  std::string pristine;
  std::string document;
  std::string written;
};

struct KeepOneSave {
  static bool keeps(std::size_t kept, const SaveBuffers&) { return kept == 0; }
};

using SaveBuffersLease = KeptBuffers<SaveBuffers, KeepOneSave>::Lease;

}  // namespace

base::Result<std::string> read_utf8_file(const fs::path& path) {
  std::string out;
  LINVO_TRY(read_utf8_file_into(path, out));
  return out;
}

fs::path app_data_dir_of(const shell::AppConfig& config) {
  auto dir = shell::app_data_dir(config);
  if (dir) return *dir;
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

namespace {
// The path checks of open_sdlxliff: the resolved document to read.
base::Result<fs::path> guard_for_open(const shell::AppConfig& config, const std::string& path) {
  auto roots = files::host_path_protected_roots(config);
  if (!roots) return std::move(roots).take_error();
  if (!status_reads(path)) return fail("file not found: " + path);
  auto canon = files::guard_read_path(*roots, path);
  if (!canon) return std::move(canon).take_error();
  if (!files::path_is_utf8(*canon)) return fail(std::string(files::kPathNotUtf8));
  return fs::path(*canon);
}
}  // namespace

base::Result<std::vector<engine::ExtractedSegment>> open_sdlxliff(const shell::AppConfig& config, const std::string& path) {
  LINVO_ASSIGN_OR_RETURN(fs::path canon, guard_for_open(config, path));
  return engine::extract_segments(canon);
}

base::Result<std::string> open_sdlxliff_json(const shell::AppConfig& config, const std::string& path) {
  LINVO_ASSIGN_OR_RETURN(fs::path canon, guard_for_open(config, path));
  return engine::extract_segments_json(canon);
}

namespace {

// A document read once for opening: its text (checked to be UTF-8 once, line ends made LF) and
// its languages, taken from the text as read.
struct ReadDocument {
  std::string text;
  engine::LanguagePair langs;
  bool read_only = false;
  fs::path folder;  // the folder the document lies in
};

base::Result<ReadDocument> read_for_open(const shell::AppConfig& config, const std::string& path) {
  auto canon = guard_document_for_read(config, path);
  if (!canon) return std::move(canon).take_error();
  auto text = read_utf8_file(*canon);
  if (!text) return std::move(text).take_error();
  ReadDocument d;
  d.langs = engine::extract_file_languages(*text, base::Utf8::trusted);
  d.read_only = !writable_mode(*canon).ok();
  d.text = std::move(text.value());
  d.folder = canon->parent_path();
  engine::normalize_newlines_in_place(d.text);
  return d;
}

base::Error out_of_memory() { return base::make_error("OUT_OF_MEMORY", "too many segments to hold"); }

// The white space the page's patterns skip (the \s of its scripts): ASCII's, the no-break and
// other Unicode spaces, the line and paragraph separators and the byte-order mark.
bool page_space(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 ||
         c == 0xFEFF;
}

std::size_t skip_page_space(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    std::size_t next = at;
    if (!page_space(base::utf8_decode(text, next))) break;
    at = next;
  }
  return at;
}

bool word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The first "<xliff" of `text` that a name does not go on after, or npos.
std::size_t find_xliff_tag(std::string_view text) {
  constexpr std::string_view kTag = "<xliff";
  for (std::size_t at = text.find(kTag); at != std::string_view::npos; at = text.find(kTag, at + 1))
    if (at + kTag.size() == text.size() || !word_byte(text[at + kTag.size()])) return at;
  return std::string_view::npos;
}

// Whether an xliff start tag declares version 2: a version attribute of "2." or the namespace of
// that version.
bool declares_xliff2(std::string_view tag) {
  if (tag.find("urn:oasis:names:tc:xliff:document:2.") != std::string_view::npos) return true;
  constexpr std::string_view kVersion = "version";
  for (std::size_t at = tag.find(kVersion); at != std::string_view::npos; at = tag.find(kVersion, at + 1)) {
    if (at > 0 && word_byte(tag[at - 1])) continue;
    std::size_t i = skip_page_space(tag, at + kVersion.size());
    if (i >= tag.size() || tag[i] != '=') continue;
    i = skip_page_space(tag, i + 1);
    if (i + 2 < tag.size() && (tag[i] == '"' || tag[i] == '\'') && tag[i + 1] == '2' && tag[i + 2] == '.') return true;
  }
  return false;
}

// What a file that opened with no segment and names no language is, when it is no SDLXLIFF
// document at all: "xliff2" for an XLIFF 2 file (its units are not the trans-units CAT tools
// export), "xml" for XML of another root, "text" for a file with no markup; none for an XLIFF
// file (an SDLXLIFF document that simply holds no segment). The page neither saves nor checks
// such a file, whatever its size: it is told here from the text the open read anyway, where the
// page could only read a large file whole once more.
std::optional<std::string_view> foreign_document_kind(std::string_view text) {
  if (const std::size_t tag = find_xliff_tag(text); tag != std::string_view::npos) {
    const std::size_t end = text.find('>', tag);
    if (end != std::string_view::npos && declares_xliff2(text.substr(tag, end + 1 - tag))) return "xliff2";
    return std::nullopt;
  }
  const std::size_t first = skip_page_space(text, 0);
  return first < text.size() && text[first] == '<' ? "xml" : "text";
}

bool names_a_language(const engine::LanguagePair& langs) {
  return (langs.source && !langs.source->empty()) || (langs.target && !langs.target->empty());
}

void append_language(std::string& out, const std::optional<std::string>& lang) {
  if (lang) base::append_json_string(out, *lang);
  else out.append("null");
}

}  // namespace

base::Result<OpenedSdlxliff> open_sdlxliff_document(const shell::AppConfig& config, const std::string& path) {
  LINVO_ASSIGN_OR_RETURN(ReadDocument d, read_for_open(config, path));
  try {
    OpenedSdlxliff opened;
    opened.segments = engine::extract_segments_text(d.text, base::Utf8::trusted, &opened.unread_segments);
    opened.read_only = d.read_only;
    if (opened.segments.empty() && !names_a_language(d.langs))
      if (auto kind = foreign_document_kind(d.text)) opened.not_sdlxliff = std::string(*kind);
    opened.source_language = std::move(d.langs.source);
    opened.target_language = std::move(d.langs.target);
    return opened;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

namespace {

// A save or a draft of a folder's documents cut short by a crash left its temporary file (as
// large as the document) beside them. Looked for at the first open in each folder of a process
// only: a large folder is listed once, and what this process leaves it takes away itself.
void remove_abandoned_writes_once(const fs::path& folder) {
  static std::mutex mu;
  static std::set<fs::path> swept;
  {
    std::lock_guard lock(mu);
    if (!swept.insert(folder).second) return;
  }
  (void)files::remove_abandoned_writes(folder, files::TempFolder::documents);
}

}  // namespace

base::Result<std::string> open_sdlxliff_document_json(const shell::AppConfig& config, const std::string& path) {
  LINVO_ASSIGN_OR_RETURN(ReadDocument d, read_for_open(config, path));
  remove_abandoned_writes_once(d.folder);
  try {
    std::size_t unread = 0;
    std::vector<engine::SegmentView> views = engine::extract_segment_views(d.text, base::Utf8::trusted, &unread);
    std::string tail;
    if (unread > 0) tail.append(",\"unreadSegments\":").append(std::to_string(unread));
    tail.append(",\"sourceLanguage\":");
    append_language(tail, d.langs.source);
    tail.append(",\"targetLanguage\":");
    append_language(tail, d.langs.target);
    if (views.empty() && !names_a_language(d.langs))
      if (auto kind = foreign_document_kind(d.text)) tail.append(",\"notSdlxliff\":\"").append(*kind).append("\"");
    if (d.read_only) tail.append(",\"readOnly\":true");
    tail.push_back('}');
    return engine::segments_json_between("{\"segments\":", views, tail, d.text.size());
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  } catch (const std::length_error&) {
    return out_of_memory();
  }
}

engine::SectionReport detect_sections(const std::vector<engine::SectionSeg>& segs,
                                      const std::optional<std::string>& claims_source_regex) {
  return engine::sections_classify(segs, claims_source_regex);
}

base::Result<std::string> file_fingerprint(const shell::AppConfig& config, const std::string& path) {
  auto roots = files::host_path_protected_roots(config);
  if (!roots) return std::move(roots).take_error();
  auto canon = files::guard_read_path(*roots, path);
  if (!canon) return std::move(canon).take_error();
  struct stat st {};
  if (::stat(canon->c_str(), &st) != 0) return fail(std::strerror(errno));
  // A FIFO or device has no content to fingerprint, and a folder is no document.
  if (!S_ISREG(st.st_mode)) return fail("不是常规文件");
  long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  if (st.st_mtim.tv_sec < 0) ns = 0;
  return std::to_string(static_cast<unsigned long long>(st.st_size)) + ":" + std::to_string(ns);
}

std::string segments_fingerprint(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Each text is preceded by its byte length (8 bytes, little-endian), so that moving a character
  // from one text to the next changes the fingerprint.
  base::Fnv1a64 h;
  auto feed_text = [&h](const std::string& s) {
    char len[8];
    const std::uint64_t n = s.size();
    for (int i = 0; i < 8; ++i) len[i] = static_cast<char>(static_cast<unsigned char>(n >> (8 * i)));
    h.feed(std::string_view(len, 8));
    h.feed(s);
  };
  for (const auto& [a, b] : pairs) {
    feed_text(a);
    feed_text(b);
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h.value()));
  return buf;
}

std::string draft_fingerprint(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return segments_fingerprint(pairs);
}

namespace {

// Unlocks of earlier saves survive the rebuild from the pristine copy: a segment locked in the
// text rebuilt from but no longer in the document is unlocked, as are the ones the page asks for.
std::set<std::string> unlocks_of(const std::vector<std::string>& now_locked,
                                 const std::vector<std::string>& origin_locked,
                                 const std::optional<std::vector<std::string>>& unlocked_mids) {
  std::set<std::string> unlock;
  std::unordered_set<std::string> still(now_locked.begin(), now_locked.end());
  for (const auto& m : origin_locked)
    if (!still.count(m)) unlock.insert(m);
  if (unlocked_mids)
    for (const auto& m : *unlocked_mids) unlock.insert(m);
  return unlock;
}

// The pristine copy is rebuilt from only while it differs from the document in nothing but
// targets. A document sent again with new locks, statuses, notes or another target language is
// worked on as it is now, or those changes would be reverted while the save reports success.
// A copy of another version (other units or sources) is refused: either way would undo the
// user's replacement of the document (an empty copy would even empty it).
base::Result<bool> rebuild_from_backup(bool same_outside_targets, const std::function<bool()>& same_units_and_sources,
                                       const fs::path& doc) {
  if (!same_outside_targets && !same_units_and_sources()) return fail(backup_mismatch_error(doc.filename().native()));
  return same_outside_targets;
}

// The save as one piece: both files read whole, the new text built whole in memory, then checked
// and written. The road the windows below must agree with, and the one taken where they cannot
// stand for it.
base::Result<void> save_whole(const fs::path& doc, const fs::path& backup, const nlohmann::json& trans,
                              const nlohmann::json* conf_map,
                              const std::optional<std::vector<std::string>>& unlocked_mids) {
  // Each file is read and checked to be UTF-8 once, and the passes over those texts trust them;
  // no whole text is copied, and the rewrite is one pass into a buffer kept from the last save.
  SaveBuffersLease lease;
  SaveBuffers& buffers = *lease;
  std::string& base = buffers.pristine;
  std::string& current = buffers.document;
  std::string& text = buffers.written;
  LINVO_TRY(read_utf8_file_into(backup, base));
  engine::normalize_newlines_in_place(base);
  LINVO_TRY(read_utf8_file_into(doc, current));
  engine::normalize_newlines_in_place(current);
  LINVO_ASSIGN_OR_RETURN(const bool from_backup,
                         rebuild_from_backup(same_outside_targets(base, current),
                                             [&] { return same_units_and_sources(base, current); }, doc));
  const std::string& origin = from_backup ? base : current;
  const std::set<std::string> unlock =
      unlocks_of(engine::extract_locked_mids(current, base::Utf8::trusted),
                 engine::extract_locked_mids(origin, base::Utf8::trusted), unlocked_mids);
  // Unlocks, targets and levels are written in one pass over the pristine text.
  LINVO_TRY(engine::patch_plain_save(origin, trans, conf_map, unlock, text, base::Utf8::trusted));
  // Targets handed back with tracked changes made since the pristine copy (by the review fixes)
  // need their revision definitions, which only the current document holds.
  if (auto carried = engine::carry_rev_defs_into(text, current); !carried) return std::move(carried).take_error();
  // A translation holding broken markup, or a character XML forbids, would leave a document no
  // tool can open again; refuse it unless the pristine copy was already not well-formed (then
  // the save cannot make it worse).
  // The new text is the one checked here in full (a translation could still carry bytes that are
  // not UTF-8); the pristine text was checked as it was read.
  if (auto wf = engine::xml_well_formed(text); !wf.ok && engine::xml_well_formed(origin, base::Utf8::trusted).ok)
    return fail("SAVE_NOT_WELL_FORMED: 保存结果不是良构 XML(" + where(engine::segment_at(text, wf.offset), wf.offset) +
                ": " + wf.reason + "),文档未改动");
  return files::write_file_atomic(doc, ".linvo-save-", text, /*keep_mode_of_target=*/true);
}

std::size_t g_window_bytes = std::size_t{8} << 20;
SaveWindowHook g_window_hook;

constexpr std::string_view kUnitEnd = "</trans-unit>";

bool holds_unit_or_definition_markup(std::string_view s) {
  return s.find("sdl:seg") != std::string_view::npos || s.find("trans-unit") != std::string_view::npos;
}

// Whether the rewrite in windows gives what the rewrite of the whole gives, and fails where it
// fails. A translation that is not a string fails the save, which must then leave no temporary
// file behind and report nothing else first; one that holds unit or definition markup, or a
// target whose content holds it, makes the engine rewrite the whole text pass by pass, which
// windows cannot stand for.
bool translations_serve_windows(const nlohmann::json& trans) {
  for (const auto& [mid, value] : trans.items()) {
    if (!value.is_string() || holds_unit_or_definition_markup(value.get_ref<const std::string&>())) return false;
  }
  return true;
}

// True when carry_rev_defs_into(new text, current) would leave the new text as it is: every
// revision definition of the current document's header is one the new text's header holds
// already. `head` is the start of the new text, `current_header` the current document's header;
// false when the new text's header does not end in `head`.
bool nothing_to_carry(std::string_view head, std::string_view current_header) {
  if (engine::find_header_blocks(head).end >= head.size()) return false;
  auto own = engine::header_rev_defs(head);
  auto theirs = engine::header_rev_defs(current_header);
  if (!own || !theirs) return false;
  std::set<std::string> defined;
  for (const auto& d : *own) defined.insert(d.id);
  for (const auto& d : *theirs)
    if (!defined.count(d.id)) return false;
  return true;
}

// The window buffers of the saves (two read, two with line ends made LF, one written and one
// with the writer). One grown
// far past the window size (by a very long unit) is not kept.
struct KeepWindowBuffers {
  static constexpr std::size_t kMinKept = std::size_t{1} << 20;
  static bool keeps(std::size_t kept, const std::string& b) {
    return kept < 6 && b.capacity() <= 4 * std::max(g_window_bytes, kMinKept);
  }
};

using BufferLease = KeptBuffers<std::string, KeepWindowBuffers>::Lease;

// The refusal of a save whose file another program changed (truncated, say) while the save read
// it: what was read no longer describes the file, so nothing is written.
base::Error changed_while_saving(const fs::path& file) {
  return fail("SAVE_FILE_CHANGED: 「" + file.filename().native() +
              "」在保存过程中被其他程序改动,保存已取消,文档未改动;请重新打开文档后再保存");
}

// A quick digest of a window's bytes, to find a file changed between the save's two reads of it
// (not a defence against a file made to collide). Four lanes of words, so that it runs at about
// the speed memory gives the bytes.
std::uint64_t window_digest(std::string_view s) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  std::uint64_t lane[4] = {s.size(), 0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull};
  const char* p = s.data();
  std::size_t n = s.size();
  auto mix = [](std::uint64_t h, std::uint64_t w) {
    h ^= w;
    h *= kMul;
    return h ^ (h >> 31);
  };
  for (; n >= 32; p += 32, n -= 32) {
    for (int k = 0; k < 4; ++k) {
      std::uint64_t w;
      std::memcpy(&w, p + 8 * k, 8);
      lane[k] = mix(lane[k], w);
    }
  }
  std::uint64_t tail = 0;
  for (std::size_t i = 0; i < n; ++i) tail = tail << 8 | static_cast<unsigned char>(p[i]);
  std::uint64_t h = mix(lane[0], tail);
  for (int k = 1; k < 4; ++k) h = mix(h, lane[k]);
  return h;
}

// What the file's status tells of its content: another program that writes it, or puts another
// file in its place, changes its identity, its size or its modification time.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

std::int64_t nanoseconds_of(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

FileStamp stamp_of(const struct stat& st) { return FileStamp{st.st_dev, st.st_ino, st.st_size, nanoseconds_of(st.st_mtim)}; }

// A file read in windows of whole units (each ends just after a "</trans-unit>", the last at the
// end of the file) through pread into a buffer kept from one save to the next: never mapped, so
// a file truncated by another program while it is read gives an error (fewer bytes than the file
// held when it was opened), not a signal.
class WindowReader {
 public:
  WindowReader() = default;
  WindowReader(const WindowReader&) = delete;
  WindowReader& operator=(const WindowReader&) = delete;
  ~WindowReader() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens `path` as read_utf8_file_into does (never through a final link, never blocking, only a
  // regular file). False when it cannot: the whole road then reads it and words the error.
  bool open(const fs::path& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size_ = static_cast<std::size_t>(st.st_size);
    opened_ = stamp_of(st);
    opened_ctime_ns_ = nanoseconds_of(st.st_ctim);
    return true;
  }
  const fs::path& path() const { return path_; }
  // The file's size when it was opened.
  std::size_t size() const { return size_; }
  // Back to the file's start, for another pass.
  void rewind() {
    offset_ = filled_ = cut_ = 0;
    windows_ = 0;
  }
  // How many windows next() has given since the start.
  std::size_t windows() const { return windows_; }

  // The next window; empty at the end of the file, which must then hold what it held when opened.
  base::Result<std::string_view> next() {
    std::string& buf = *lease_;
    if (cut_ > 0) {
      std::memmove(buf.data(), buf.data() + cut_, filled_ - cut_);
      filled_ -= cut_;
      cut_ = 0;
    }
    if (filled_ == 0 && offset_ == size_) {
      LINVO_TRY(unchanged_since_opened());
      return std::string_view();
    }
    for (std::size_t goal = std::max<std::size_t>(g_window_bytes, 1);; goal = 2 * std::max(goal, filled_)) {
      if (filled_ < goal && offset_ < size_) {
        const std::size_t n = std::min(goal - filled_, size_ - offset_);
        if (buf.size() < filled_ + n) buf.resize(filled_ + n);
        LINVO_TRY(read_at(buf.data() + filled_, n));
        filled_ += n;
      }
      if (offset_ == size_) {
        cut_ = filled_;
        break;
      }
      if (const std::size_t close = std::string_view(buf.data(), filled_).rfind(kUnitEnd);
          close != std::string_view::npos) {
        cut_ = close + kUnitEnd.size();
        break;
      }
    }
    ++windows_;
    return std::string_view(buf.data(), cut_);
  }

 private:
  // The file read to its end is the one opened, as it was then. A window read once (the text
  // rewritten as it is read) is never compared with the file again, so a change of the same size
  // in a stretch already read shows only here: in the modification time, or in the change time
  // (which no program can put back). A write within the tick of the file clock that stamped the
  // file last can go unseen where the system keeps coarse times. A file put in its place, or its
  // name gone, is another file.
  base::Result<void> unchanged_since_opened() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(std::strerror(errno));
    if (stamp_of(st) != opened_ || nanoseconds_of(st.st_ctim) != opened_ctime_ns_) return changed_while_saving(path_);
    struct stat named {};
    if (::lstat(path_.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino)
      return changed_while_saving(path_);
    return {};
  }

  // Reads the `n` bytes at offset_; a file that ends before them has shrunk since it was opened.
  base::Result<void> read_at(char* to, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::pread(fd_, to, n, static_cast<off_t>(offset_));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(std::strerror(errno));
      if (got == 0) return changed_while_saving(path_);
      to += got;
      n -= static_cast<std::size_t>(got);
      offset_ += static_cast<std::size_t>(got);
    }
    return {};
  }

  fs::path path_;
  int fd_ = -1;
  std::size_t size_ = 0;    // when opened
  FileStamp opened_;
  std::int64_t opened_ctime_ns_ = 0;
  std::size_t offset_ = 0;  // of the next byte to read
  std::size_t filled_ = 0;  // bytes of the buffer read (the window and what follows it)
  std::size_t cut_ = 0;     // the end of the window given last
  std::size_t windows_ = 0;
  BufferLease lease_;
};

// The next window of `reader`, after the test hook has seen the save about to read it.
base::Result<std::string_view> next_window(WindowReader& reader, std::string_view pass) {
  if (g_window_hook) g_window_hook(pass, reader.path(), reader.windows());
  return reader.next();
}

// The engine text of a window: the window itself, or, when it holds a CR, a copy in `lf` with
// every line end made LF. A window ends just after a ">", so no CR LF pair spans two windows: the
// windows made LF in turn give the whole text made LF.
std::string_view with_lf_line_ends(std::string_view window, std::string& lf) {
  if (window.find('\r') == std::string_view::npos) return window;
  lf.assign(window);
  engine::normalize_newlines_in_place(lf);
  return lf;
}

// What the first pass reads of one window of engine text. `utf8` is false when some byte of it
// is not UTF-8 (then nothing else was read), `unit_markup` when some target's content holds unit
// or definition markup.
struct WindowReading {
  bool utf8 = true;
  bool unit_markup = false;
  DocumentOutline outline;
  std::vector<std::string> locked;  // extract_locked_mids
};

// Reads one piece of a window (a whole number of units) as WindowReading says.
void read_window_piece(std::string_view piece, WindowReading& out) {
  if (!base::utf8_valid(piece)) {
    out.utf8 = false;
    return;
  }
  out.outline = outline_of(piece);
  for (const engine::ElementSpan& t : out.outline.targets)
    if (holds_unit_or_definition_markup(piece.substr(t.content_start, t.content_end - t.content_start)))
      out.unit_markup = true;
  out.locked = engine::extract_locked_mids(piece, base::Utf8::trusted);
}

// The window read in pieces on the engine's piece threads, `beside` run on the calling thread
// meanwhile. A window is cut just after a "</trans-unit>" as the windows are, and everything read
// here looks only inside units, so the pieces' readings joined in order are the window's; each
// piece ends on a character boundary, so the window is UTF-8 exactly when every piece is.
WindowReading read_window(std::string_view w, const std::function<void()>& beside) {
  const std::vector<std::string_view> pieces = engine::cut_at_unit_ends(w, engine::piece_count(w.size()));
  std::vector<WindowReading> read(pieces.size());
  engine::run_pieces(pieces.size(), [&](std::size_t k) { read_window_piece(pieces[k], read[k]); }, beside);
  if (pieces.size() == 1) return std::move(read[0]);
  WindowReading out;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    WindowReading& r = read[k];
    out.utf8 = out.utf8 && r.utf8;
    out.unit_markup = out.unit_markup || r.unit_markup;
    const std::size_t at = static_cast<std::size_t>(pieces[k].data() - w.data());
    for (engine::ElementSpan t : r.outline.targets) {
      t.start += at;
      t.content_start += at;
      t.content_end += at;
      t.end += at;
      out.outline.targets.push_back(t);
    }
    out.outline.unit_ids.insert(out.outline.unit_ids.end(), r.outline.unit_ids.begin(), r.outline.unit_ids.end());
    out.outline.sources.insert(out.outline.sources.end(), r.outline.sources.begin(), r.outline.sources.end());
    std::move(r.locked.begin(), r.locked.end(), std::back_inserter(out.locked));
  }
  return out;
}

// One of the two files as the save's first pass reads it, window after window: what the save
// needs of it once the pass is over.
struct ReadSide {
  WindowReader reader;
  BufferLease lf;  // with_lf_line_ends
  std::vector<std::pair<std::size_t, std::uint64_t>> windows;  // each window's size and digest
  std::vector<std::string> locked;                             // extract_locked_mids
  std::size_t units = 0;
  bool done = false;
};

// Runs tasks one after another on a thread of its own, in the order they are posted; without a
// thread to be had, each runs as it is posted. A task must not throw: it keeps its own failures.
class SerialThread {
 public:
  SerialThread() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  // Runs the tasks posted before it, then ends the thread.
  ~SerialThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  SerialThread(const SerialThread&) = delete;
  SerialThread& operator=(const SerialThread&) = delete;

  void post(std::function<void()> task) {
    if (!thread_.joinable()) {
      task();
      return;
    }
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
  }
  // Returns once every task posted has run.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return tasks_.empty() && !busy_; });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !tasks_.empty() || stop_; });
      if (tasks_.empty()) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      busy_ = true;
      lock.unlock();
      task();
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// Writes the windows of a new text to its file on a thread of its own, each handed to the disk as
// it is written, while the next window is made: a write into the page cache waits whenever the
// system holds back writers of many dirty pages, which need not hold up the reads. A save ends
// only after finish().
class WindowWriter {
 public:
  explicit WindowWriter(int fd) : fd_(fd) {}

  // Takes `window` to be written once the windows before it are; `window` is left with storage
  // the writer is done with.
  void write(std::string& window) {
    thread_.wait();
    std::swap(*writing_, window);
    thread_.post([this] { write_now(*writing_); });
  }

  // Waits until every window handed over is written; false when a write failed.
  bool finish() {
    thread_.wait();
    return !failed_;
  }

 private:
  void write_now(const std::string& window) {
    if (failed_ || !base::write_all(fd_, window)) {
      failed_ = true;
      return;
    }
    base::start_writeback(fd_, offset_, window.size());
    offset_ += window.size();
  }

  const int fd_;
  bool failed_ = false;
  std::uint64_t offset_ = 0;
  BufferLease writing_;
  SerialThread thread_;  // last: its writes end before what they use goes
};

bool g_rewrite_as_read = true;

// The unlocks a rebuild from the pristine copy makes when the copy and the document agree outside
// their targets: their definitions, and so their locks, are then the same, which leaves only the
// ones the page asks for (unlocks_of).
std::set<std::string> asked_unlocks(const std::optional<std::vector<std::string>>& unlocked_mids) {
  if (!unlocked_mids) return {};
  return std::set<std::string>(unlocked_mids->begin(), unlocked_mids->end());
}

// The rewrite made while the first pass reads the text it is expected to rebuild from (`side`: the
// pristine copy on a document's first save, the document itself once a save has set a level or
// an unlock there): each window rewritten as the second pass would rewrite it, checked for
// well-formedness and written to the temporary file as it comes, so that the text is read once
// and the disk starts on the new text with the first window. It rests on the guess of the side,
// on the unlocks being those the page asks for (which holds for the copy when the two texts agree
// outside their targets, as their definitions and so their locks are then the same, and always
// for the document, which is its own earlier state) and on there being no revision definitions to
// carry; what it wrote counts only when the pass's end bears all three out (usable()), else the
// second pass is made as before. A window it cannot rewrite here (refused, not well-formed in
// windows, a failed write) ends it: the second pass meets the same and words it.
class RewriteAsRead {
 public:
  RewriteAsRead(ComparisonInWindows::Side side, const nlohmann::json& trans, const nlohmann::json* conf_map,
                std::set<std::string> unlock, int fd)
      : side_(side),
        trans_(trans),
        conf_map_(conf_map),
        unlock_(std::move(unlock)),
        well_formed_(base::Utf8::validate),
        writer_(fd) {}

  ComparisonInWindows::Side side() const { return side_; }

  // The next window of the side (engine text, UTF-8), after the first pass has read it: rewritten
  // on a thread of the rewrite's own while the first pass reads on, so that window must stay as it
  // is until wait().
  void feed(std::string_view w) {
    worker_.post([this, w] { guarded([&] { feed_now(w); }); });
  }

  // The header of the document's first window (engine text), or "" once the document has ended
  // without one.
  void document_header(std::string_view header) {
    worker_.post([this, header = std::string(header)] { guarded([&] { header_now(header); }); });
  }

  // Returns once the windows fed are rewritten (and handed to the writer).
  void wait() { worker_.wait(); }

  // Whether the temporary file holds the whole new text of a rebuild from `from` with `unlock`.
  bool usable(ComparisonInWindows::Side from, const std::set<std::string>& unlock) {
    worker_.wait();
    if (held_) {
      if (!current_header_) current_header_.emplace();
      release_first();
    }
    // A write that failed fails the second pass's too, which words it.
    if (!writer_.finish()) alive_ = false;
    return alive_ && from == side_ && windows_ > 0 && carry_checked_ && unlock == unlock_;
  }

 private:
  // A rewrite that cannot be made (memory ran out) is left to the second pass.
  void guarded(const std::function<void()>& step) {
    try {
      step();
    } catch (const std::exception&) {
      alive_ = false;
    }
  }

  void feed_now(std::string_view w) {
    if (held_) release_first();
    if (!alive_) return;
    std::string& out = *out_;
    if (!engine::patch_plain_save(w, trans_, conf_map_, unlock_, out, base::Utf8::trusted)) {
      alive_ = false;
      return;
    }
    well_formed_.feed(out);
    if (!well_formed_.ok()) {
      alive_ = false;
      return;
    }
    if (++windows_ == 1) {
      // The first window holds the new header, which waits for the document's to be read.
      held_ = true;
      if (current_header_) release_first();
      return;
    }
    writer_.write(out);
  }

  void header_now(const std::string& header) {
    if (current_header_) return;
    current_header_.emplace(header);
    if (held_) release_first();
  }

  // The first window's rewrite is written once the new header is found to need no revision
  // definitions carried from the document's (nothing_to_carry, as the second pass asks).
  void release_first() {
    held_ = false;
    carry_checked_ = true;
    if (!current_header_ || !nothing_to_carry(*out_, *current_header_)) {
      alive_ = false;
      return;
    }
    writer_.write(*out_);
  }

  const ComparisonInWindows::Side side_;
  const nlohmann::json& trans_;
  const nlohmann::json* conf_map_;
  const std::set<std::string> unlock_;
  bool alive_ = true;
  bool held_ = false;  // the first window's rewrite waits in out_
  bool carry_checked_ = false;
  std::size_t windows_ = 0;
  std::optional<std::string> current_header_;
  BufferLease out_;
  engine::WellFormedParts well_formed_;
  WindowWriter writer_;  // finishes its writes before the rest goes
  SerialThread worker_;  // last: its tasks end before anything they use goes
};

// Whether every translation serves the windows (translations_serve_windows), found on a thread of
// its own while the first pass reads: walking a map of every segment's translation waits on memory
// for tens of milliseconds, which need not stand before the reads. Once found not to, the pass
// stops reading (and feeding the rewrite): the save goes down the whole road whatever it read.
class ServesWindows {
 public:
  explicit ServesWindows(const nlohmann::json& trans) {
    try {
      thread_ = std::thread([this, &trans] { found(translations_serve_windows(trans)); });
    } catch (const std::system_error&) {
      found(translations_serve_windows(trans));  // no thread to be had: found here
    }
  }
  ~ServesWindows() { join(); }
  ServesWindows(const ServesWindows&) = delete;
  ServesWindows& operator=(const ServesWindows&) = delete;
  bool serves() {
    join();
    return known_.load() == Known::serves;
  }
  // Whether they are found by now not to serve; false while that is not known yet.
  bool found_not_to() const { return known_.load(std::memory_order_acquire) == Known::does_not; }

 private:
  enum class Known { not_yet, serves, does_not };
  void found(bool serves) { known_.store(serves ? Known::serves : Known::does_not, std::memory_order_release); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<Known> known_{Known::not_yet};
  std::thread thread_;
};

// The first pass of the save in windows: both files read once in step, window by window, for the
// comparisons, the locks and the check that they are UTF-8 (line ends made LF as the windows come),
// each window of the side `as_read` rewrites handed to it when there is one.
struct FirstPass {
  ReadSide sides[2];  // the pristine copy, the document
  ComparisonInWindows comparison;
  std::string current_header;

  // False when the windows cannot stand for the whole road (a file that cannot be opened here).
  bool open(const fs::path& backup, const fs::path& doc) { return sides[0].reader.open(backup) && sides[1].reader.open(doc); }
  bool same_size() const { return sides[0].reader.size() == sides[1].reader.size(); }

  // False when the windows cannot stand for the whole road (a file that is not UTF-8; markup in a
  // target that the engine rewrites pass by pass; translations found by now not to serve them).
  base::Result<bool> read(RewriteAsRead* as_read, const ServesWindows& serves) {
    // The side behind in units reads next: what one side is ahead by is what the comparison holds.
    for (;;) {
      if (serves.found_not_to()) return false;
      const int k = sides[0].done ? 1 : sides[1].done ? 0 : sides[0].units <= sides[1].units ? 0 : 1;
      ReadSide& side = sides[k];
      if (side.done) break;
      // The rewrite may still be at the side's last window, which the next read moves.
      if (as_read && static_cast<int>(as_read->side()) == k) as_read->wait();
      LINVO_ASSIGN_OR_RETURN(const std::string_view bytes, next_window(side.reader, "read"));
      if (bytes.empty()) {
        side.done = true;
        if (k == 1 && as_read) as_read->document_header(current_header);
        continue;
      }
      // A window starts after a ">", on a character boundary: the windows are UTF-8 each exactly
      // when the whole file is. Making line ends LF keeps a text UTF-8 or not (a CR or LF is never
      // part of a character and ends any sequence it interrupts), so the form read is checked.
      const std::string_view w = with_lf_line_ends(bytes, *side.lf);
      // A window of the document that holds the bytes of the copy's last window reads as that one
      // did (each reading is of the window's bytes alone): a document no save has changed yet, or
      // the stretches of one that its saves left alone, is read once for both files.
      const bool as_copy = k == 1 && copy_last.read && copy_last.bytes == bytes;
      std::uint64_t digest = as_copy ? copy_last.digest : 0;
      WindowReading fresh;
      if (!as_copy) {
        fresh = read_window(w, [&] { digest = window_digest(bytes); });
        if (!fresh.utf8 || fresh.unit_markup) return false;
      }
      const WindowReading& read = as_copy ? *copy_last.read : fresh;
      side.windows.emplace_back(bytes.size(), digest);
      if (k == 1 && side.windows.size() == 1) {
        current_header = w.substr(0, engine::find_header_blocks(w).end);
        if (as_read) as_read->document_header(current_header);
      }
      side.locked.insert(side.locked.end(), read.locked.begin(), read.locked.end());
      side.units += read.outline.unit_ids.size();
      // The outline's views are into the window it was read from.
      comparison.feed(k == 0 ? ComparisonInWindows::Side::copy : ComparisonInWindows::Side::document,
                      as_copy ? copy_last.w : w, read.outline);
      if (as_read && static_cast<int>(as_read->side()) == k) as_read->feed(w);
      // Kept until the copy's next read moves its window.
      if (k == 0) copy_last = CopyWindow{bytes, w, digest, std::move(fresh)};
    }
    return true;
  }

 private:
  // The copy's window read last, as it was read.
  struct CopyWindow {
    std::string_view bytes;  // as in the file
    std::string_view w;      // engine text
    std::uint64_t digest = 0;
    std::optional<WindowReading> read;
  };
  CopyWindow copy_last;

 public:

  // Whether the copy is rebuilt from (else the document), or the refusal of a copy of another
  // version; and the unlocks of that rebuild.
  base::Result<bool> from_backup(const fs::path& doc) {
    return rebuild_from_backup(comparison.same_outside_targets(), [&] { return comparison.same_units_and_sources(); },
                               doc);
  }
  std::set<std::string> unlocks(bool from_backup, const std::optional<std::vector<std::string>>& unlocked_mids) {
    std::set<std::string> unlock = unlocks_of(sides[1].locked, sides[from_backup ? 0 : 1].locked, unlocked_mids);
    std::vector<std::string>().swap(sides[0].locked);
    std::vector<std::string>().swap(sides[1].locked);
    return unlock;
  }
};

// The second pass: the text rebuilt from (`origin`, which the first pass read) read again, each
// window checked to be the one the first pass read, rewritten, checked for well-formedness and
// written to the temporary file as it is made. None when the windows cannot stand for the whole
// road (markup the engine rewrites pass by pass; definitions to carry; any fault the whole road
// words).
std::optional<base::Result<void>> rewrite_in_windows(const fs::path& doc, ReadSide& origin,
                                                     const std::string& current_header, const nlohmann::json& trans,
                                                     const nlohmann::json* conf_map,
                                                     const std::set<std::string>& unlock) {
  WindowReader& in = origin.reader;
  in.rewind();
  auto again = [&]() -> base::Result<std::string_view> {
    const std::size_t k = in.windows();
    LINVO_ASSIGN_OR_RETURN(std::string_view w, next_window(in, "rewrite"));
    if (k == origin.windows.size() ? !w.empty()
                                   : w.size() != origin.windows[k].first || window_digest(w) != origin.windows[k].second)
      return changed_while_saving(in.path());
    return w;
  };
  BufferLease out_lease;
  std::string& out = *out_lease;
  // The header, and with it the revision definitions, lies in the first window.
  auto first = again();
  if (!first) return base::Result<void>(std::move(first).take_error());
  std::string& lf = *origin.lf;
  if (!engine::patch_plain_save(with_lf_line_ends(*first, lf), trans, conf_map, unlock, out, base::Utf8::trusted) ||
      !nothing_to_carry(out, current_header))
    return std::nullopt;
  bool whole = false;  // the rewrite met what the whole road words: it is taken instead
  engine::WellFormedParts well_formed(base::Utf8::validate);
  auto written = files::write_file_atomic(
      doc, ".linvo-save-",
      [&](int fd) -> base::Result<void> {
        std::uint64_t offset = 0;
        for (;;) {
          well_formed.feed(out);
          if (!well_formed.ok()) {
            whole = true;
            return fail("not well-formed in windows");
          }
          LINVO_TRY(base::write_all(fd, out));
          // The disk starts on this window while the next is made, not all at the closing flush.
          base::start_writeback(fd, offset, out.size());
          offset += out.size();
          LINVO_ASSIGN_OR_RETURN(std::string_view w, again());
          if (w.empty()) {
            if (well_formed.closed()) return {};
            // A text that ends with an element open is judged by the whole road, which knows
            // whether the pristine copy already ended so.
            whole = true;
            return fail("left open in windows");
          }
          if (!engine::patch_plain_save(with_lf_line_ends(w, lf), trans, conf_map, unlock, out, base::Utf8::trusted)) {
            whole = true;
            return fail("rewrite refused in windows");
          }
        }
      },
      /*keep_mode_of_target=*/true);
  if (whole) return std::nullopt;
  return written;
}

// The side each document's next save in windows is expected to rebuild from, by path, from its
// last save: a level or an unlock written into a document makes it differ from its copy outside
// the targets, and every later save then rebuilds from the document. A wrong guess costs the save
// the rewrite made as its first pass read (its work and its write to the disk, thrown away) and
// then its second pass, never a byte of its result.
class RebuildGuesses {
 public:
  static RebuildGuesses& get() {
    static RebuildGuesses guesses;
    return guesses;
  }
  // The copy when it was made by this save (it is the document then), else the side the last save
  // of `doc` expected, else the copy when the two files are of one size (no save has changed the
  // document since the copy was made), else the document. Without a record that last guess misses
  // a document saved in an earlier run with text edits only (of another size, rebuilt from the
  // copy); nothing known before the files are read tells it from one saved with levels.
  ComparisonInWindows::Side guess(const fs::path& doc, bool copy_made_now, bool same_size) {
    if (copy_made_now) return ComparisonInWindows::Side::copy;
    std::lock_guard lock(mu_);
    auto it = last_.find(doc.native());
    if (it != last_.end()) return it->second;
    return same_size ? ComparisonInWindows::Side::copy : ComparisonInWindows::Side::document;
  }
  // After a save of `doc`: whether the next is expected to rebuild from the copy.
  void rebuilt(const fs::path& doc, bool next_from_backup) {
    std::lock_guard lock(mu_);
    if (last_.size() >= kKept) last_.clear();  // a few documents a session: forgetting costs a guess
    last_[doc.native()] = next_from_backup ? ComparisonInWindows::Side::copy : ComparisonInWindows::Side::document;
  }

 private:
  static constexpr std::size_t kKept = 256;
  std::mutex mu_;
  std::unordered_map<std::string, ComparisonInWindows::Side> last_;
};

// The save in windows: the first pass reads both files, then the text rebuilt from is rewritten
// window by window into the temporary file. Neither document nor the new text is ever held whole
// in memory. The text the save is guessed to rebuild from is rewritten as the first pass reads it
// (RewriteAsRead), so that it is read once; the second pass is made when that cannot stand. None
// when the windows cannot stand for the whole road (a file that cannot be opened here or is not
// UTF-8; a translation that is not a string or holds unit markup; markup the engine rewrites pass
// by pass; definitions to carry; any fault the whole road words): that road is then taken from
// the start.
std::optional<base::Result<void>> save_in_windows(const fs::path& doc, const fs::path& backup,
                                                  const nlohmann::json& trans, const nlohmann::json* conf_map,
                                                  const std::optional<std::vector<std::string>>& unlocked_mids,
                                                  bool copy_made_now) {
  if (g_window_bytes == 0) return std::nullopt;
  ServesWindows serves(trans);
  FirstPass pass;
  if (!pass.open(backup, doc)) return std::nullopt;
  // What the first pass ended in, when the save ends there: its error, or the whole road.
  std::optional<base::Error> refused;
  bool whole = false;
  std::optional<bool> from_backup;
  std::set<std::string> unlock;
  // Reads both files, then settles the rebuild; false when the save ends here.
  auto first_pass = [&](RewriteAsRead* as_read) {
    auto read = pass.read(as_read, serves);
    // A translation that the windows cannot stand for sends the save down the whole road before
    // anything else, as if the files had not been read.
    if (!serves.serves()) whole = true;
    else if (!read) refused = std::move(read).take_error();
    else if (!*read) whole = true;
    if (whole || refused) return false;
    auto rebuild = pass.from_backup(doc);
    if (!rebuild) {
      refused = std::move(rebuild).take_error();
      return false;
    }
    from_backup = *rebuild;
    // A save that writes levels or unlocks leaves a document that differs from its copy there.
    const bool writes_definitions =
        (conf_map && conf_map->is_object() && !conf_map->empty()) || (unlocked_mids && !unlocked_mids->empty());
    RebuildGuesses::get().rebuilt(doc, *rebuild && !writes_definitions);
    unlock = pass.unlocks(*rebuild, unlocked_mids);
    return true;
  };
  if (g_rewrite_as_read) {
    bool filled = false;
    bool rewritten = false;
    auto written = files::write_file_atomic(
        doc, ".linvo-save-",
        [&](int fd) -> base::Result<void> {
          filled = true;
          RewriteAsRead as_read(RebuildGuesses::get().guess(doc, copy_made_now, pass.same_size()), trans, conf_map,
                                asked_unlocks(unlocked_mids), fd);
          if (!first_pass(&as_read)) return fail("the save ends with its first pass");
          rewritten = as_read.usable(*from_backup ? ComparisonInWindows::Side::copy : ComparisonInWindows::Side::document,
                                     unlock);
          if (!rewritten) return fail("not rebuilt from the text rewritten as it was read");
          return {};
        },
        /*keep_mode_of_target=*/true);
    if (rewritten) return written;
    // The temporary file could not be made, so the first pass has not begun: the save goes on as
    // it went before, which meets that again where it did.
    if (!filled && !first_pass(nullptr))
      return whole ? std::nullopt : std::optional(base::Result<void>(std::move(*refused)));
  } else if (!first_pass(nullptr)) {
    return whole ? std::nullopt : std::optional(base::Result<void>(std::move(*refused)));
  }
  if (whole) return std::nullopt;
  if (refused) return base::Result<void>(std::move(*refused));
  return rewrite_in_windows(doc, pass.sides[*from_backup ? 0 : 1], pass.current_header, trans, conf_map, unlock);
}

}  // namespace

std::size_t TEST_set_save_window_bytes(std::size_t bytes) { return std::exchange(g_window_bytes, bytes); }
SaveWindowHook TEST_set_save_window_hook(SaveWindowHook hook) { return std::exchange(g_window_hook, std::move(hook)); }
bool TEST_set_rewrite_as_read(bool on) { return std::exchange(g_rewrite_as_read, on); }

base::Result<void> save_plain(const shell::AppConfig& config, const std::string& path, const nlohmann::json& trans,
                              const std::optional<nlohmann::json>& conf_map,
                              const std::optional<std::vector<std::string>>& unlocked_mids) {
  auto roots = files::host_path_protected_roots(config);
  if (!roots) return std::move(roots).take_error();
  auto resolved = guard_document_for_write(*roots, path);
  if (!resolved) return std::move(resolved).take_error();
  // A level that cannot stand in the attribute would otherwise be skipped while the save reports
  // success, and the segment would keep its old status.
  if (conf_map && conf_map->is_object()) {
    for (const auto& [mid, level] : conf_map->items()) {
      if (level.is_string() && level.get_ref<const std::string&>().find_first_of("\"<&") != std::string::npos)
        return fail("SAVE_CONF_INVALID: 段 " + mid + " 的确认状态含 XML 字符(\"、<、&),文档未改动");
    }
  }
  const fs::path backup = with_suffix(*resolved, ".orig.bak");
  if (auto r = files::ensure_regular_file(backup); !r) return r;
  if (auto mode = writable_mode(*resolved); !mode) return std::move(mode).take_error();
  LINVO_ASSIGN_OR_RETURN(const bool copy_made_now, copy_once(*resolved, backup));

  const nlohmann::json* levels = conf_map ? &*conf_map : nullptr;
  if (auto saved = save_in_windows(*resolved, backup, trans, levels, unlocked_mids, copy_made_now))
    return std::move(*saved);
  return save_whole(*resolved, backup, trans, levels, unlocked_mids);
}

namespace {

// The review's fixes as the engine writes them (mid -> new content); a fix of a locked segment, or
// one whose base target is no longer the segment's, is dropped and listed in `result`.
// `locked_mids` is extract_locked_mids(base).
engine::FixMap review_changes(std::string_view base, const std::vector<std::string>& locked_mids,
                              const nlohmann::json& fixes, ApplyFixesResult& result) {
  engine::FixMap changes;
  if (!fixes.is_object()) return changes;
  const std::set<std::string> locked(locked_mids.begin(), locked_mids.end());
  // Only the targets a fix names are kept, without their tags.
  std::map<std::string, std::string> plain_target;
  for (const auto& t : engine::extract_target_views_by_mid(base, base::Utf8::trusted))
    if (fixes.contains(t.mid)) plain_target[std::string(t.mid)] = engine::strip_tags(t.text);
  for (const auto& [mid, fix] : fixes.items()) {  // ascending byte order of the keys
    if (locked.count(mid)) {
      result.dropped_locked.push_back(mid);
      continue;
    }
    std::string target;
    std::optional<std::string> base_target;
    if (fix.is_string()) {
      target = fix.get<std::string>();
    } else if (fix.is_object()) {
      if (auto t = fix.find("target"); t != fix.end() && t->is_string()) target = t->get<std::string>();
      if (auto b = fix.find("baseTarget"); b != fix.end() && b->is_string()) base_target = b->get<std::string>();
    } else {
      continue;
    }
    if (base_target) {
      auto it = plain_target.find(mid);
      if (it != plain_target.end() && it->second != *base_target) {
        result.dropped_stale.push_back(mid);
        continue;
      }
    }
    changes[mid] = std::move(target);
  }
  return changes;
}

// The document's windows as a comparison in windows takes them: the next one (engine text, a
// whole number of units, left as it is until the next is asked for), empty at the document's end;
// none when the document cannot be read here.
using DocumentWindows = std::function<std::optional<std::string_view>()>;

// Whether the document holds the units and sources of `copy` (opened, at its start), both read in
// windows in step as the plain save's first pass reads both files, so that the comparison holds
// only what one side is ahead by. `locked` gets the mids the document's segment definitions lock
// (extract_locked_mids). None when the windows cannot stand for the comparison of the whole texts
// (a file cannot be read here; a target holds unit markup). A window that is not UTF-8 is the
// reader's error. `on_copy_window` and `on_document_window`, when given, are handed each window
// of their side (line ends made LF) once it was found UTF-8; when the latter answers false, the
// caller has no use for the rest, and nothing more is read (none).
std::optional<base::Result<bool>> copy_matches_in_windows(
    const DocumentWindows& next_document, ReadSide& copy, std::vector<std::string>& locked,
    const std::function<void(std::string_view)>& on_copy_window,
    const std::function<bool(std::string_view)>& on_document_window) {
  ComparisonInWindows comparison;
  std::size_t document_units = 0;
  bool document_done = false;
  // The side behind in units reads next: what one side is ahead by is what the comparison holds.
  while (!copy.done || !document_done) {
    const bool from_copy = !copy.done && (document_done || copy.units <= document_units);
    std::string_view w;
    if (from_copy) {
      auto window = next_window(copy.reader, "review");
      if (!window) return std::nullopt;
      if (window->empty()) {
        copy.done = true;
        continue;
      }
      w = with_lf_line_ends(*window, *copy.lf);
    } else {
      const std::optional<std::string_view> window = next_document();
      if (!window) return std::nullopt;
      if (window->empty()) {
        document_done = true;
        continue;
      }
      w = *window;
    }
    WindowReading read = read_window(w, [] {});
    if (!read.utf8) return base::Result<bool>(fail("read file: stream did not contain valid UTF-8"));
    if (read.unit_markup) return std::nullopt;
    (from_copy ? copy.units : document_units) += read.outline.unit_ids.size();
    if (!from_copy) std::move(read.locked.begin(), read.locked.end(), std::back_inserter(locked));
    if (from_copy && on_copy_window) on_copy_window(w);
    if (!from_copy && on_document_window && !on_document_window(w)) return std::nullopt;
    comparison.feed(from_copy ? ComparisonInWindows::Side::copy : ComparisonInWindows::Side::document, w,
                    read.outline);
  }
  return comparison.same_units_and_sources();
}

// Whether the document (held whole, engine text) holds the units and sources of the first-pass
// copy, the copy read in windows beside it, so that the copy is never held whole. None when the
// windows cannot stand for the comparison of the whole texts (the copy cannot be opened or read
// here; a target holds unit markup): the whole road then reads the copy and words its errors.
// `on_copy_window`, when given, is handed each window of the copy (line ends made LF) once it was
// found UTF-8.
std::optional<base::Result<bool>> review_copy_matches_in_windows(
    std::string_view current, const fs::path& copy_path, std::vector<std::string>& locked,
    const std::function<void(std::string_view)>& on_copy_window = {}) {
  if (g_window_bytes == 0) return std::nullopt;
  ReadSide copy;
  if (!copy.reader.open(copy_path)) return std::nullopt;
  // The document is held whole: its windows are views into it, of about the reader's size.
  const std::vector<std::string_view> windows =
      engine::cut_at_unit_ends(current, std::max<std::size_t>(1, current.size() / g_window_bytes));
  std::size_t at = 0;  // of the document's next window
  const DocumentWindows next_document = [&]() -> std::optional<std::string_view> {
    while (at < windows.size() && windows[at].empty()) ++at;
    return at < windows.size() ? windows[at++] : std::string_view();
  };
  return copy_matches_in_windows(next_document, copy, locked, on_copy_window, {});
}

// The last target of each of `mids` that `window` holds, over the one an earlier window gave.
void keep_last_targets(std::map<std::string, std::string>& last, std::string_view window,
                       const std::vector<std::string>& mids) {
  engine::PrePatchTargets found = engine::pre_patch_targets(window, mids, base::Utf8::trusted);
  for (auto& [mid, content] : found.targets) last[mid] = std::move(content);
}

// Feeds `verification` every window `next` gives (an empty one ends them) while it stands: false
// where a window cannot be read or the verification gives up.
template <typename Next>
bool feed_windows(Next&& next, engine::PatchVerificationInParts& verification) {
  for (;;) {
    const auto w = next();
    if (!w) return false;
    if (w->empty()) return true;
    verification.feed(*w);
    if (!verification.standing()) return false;
  }
}

// The verification of `text` (the document, held whole) against its pristine copy read in windows
// beside it, so that the copy is never held whole: whether the copy is an earlier state of the
// document, and the targets of the segments the document locks, which is all the verification
// takes of it. None where the windows cannot stand for the whole road (the copy cannot be opened
// or read here, is not UTF-8, or a target holds unit markup): that road then reads the copy and
// words its errors. A copy of one window is read whole too: its window would hold as much, and the
// document is read once more here.
std::optional<base::Result<engine::PatchVerification>> verify_against_copy_in_windows(std::string_view text,
                                                                                       const fs::path& copy) {
  std::error_code ec;
  if (const auto size = fs::file_size(copy, ec); ec || size <= g_window_bytes) return std::nullopt;
  engine::PrePatchTargets before;
  before.mids = engine::extract_locked_mids(text, base::Utf8::trusted);
  std::sort(before.mids.begin(), before.mids.end());
  before.mids.erase(std::unique(before.mids.begin(), before.mids.end()), before.mids.end());
  // The last target of each locked mid in the copy: a later window's stands over an earlier one's.
  std::map<std::string, std::string> last;
  std::vector<std::string> document_locked;
  std::optional<base::Result<bool>> same =
      review_copy_matches_in_windows(text, copy, document_locked, [&](std::string_view w) {
        if (!before.mids.empty()) keep_last_targets(last, w, before.mids);
      });
  if (!same || !same->ok()) return std::nullopt;
  if (!**same) return engine::verify_patched_text(text, std::nullopt, base::Utf8::trusted);
  before.targets.assign(std::make_move_iterator(last.begin()), std::make_move_iterator(last.end()));
  auto verified = engine::verify_patched_text(text, before, base::Utf8::trusted);
  // The verifier finds a lock the document's own reading did not: only the whole copy can answer.
  if (verified.is("PRE_PATCH_INCOMPLETE")) return std::nullopt;
  return verified;
}

bool g_verify_in_windows = true;

// The verification with the document read in windows as the save reads it, so that neither the
// document nor its pristine copy is ever held whole: the document's windows are compared with the
// copy's (whether the copy is an earlier state of the document) and verified as they come, and
// the copy is read once more for the targets of the segments the document locks, when it is such
// a state and there are any. None where the windows cannot stand for the whole road, which then
// also words the error: a file that cannot be opened or read here or that changed meanwhile, a
// document or copy of one window (read whole), a file that is not UTF-8 or not well-formed, a
// target holding unit markup, and whatever the verification in parts gives none for.
std::optional<base::Result<engine::PatchVerification>> verify_in_windows(const fs::path& doc,
                                                                         const fs::path& backup) {
  if (g_window_bytes == 0 || !g_verify_in_windows) return std::nullopt;
  std::error_code ec;
  if (const auto size = fs::file_size(doc, ec); ec || size <= g_window_bytes) return std::nullopt;
  const bool has_copy = status_reads(backup);
  if (has_copy) {
    if (const auto size = fs::file_size(backup, ec); ec || size <= g_window_bytes) return std::nullopt;
  }
  WindowReader reader;
  if (!reader.open(doc)) return std::nullopt;
  BufferLease lf;
  const DocumentWindows next_document = [&]() -> std::optional<std::string_view> {
    auto w = next_window(reader, "verify");
    if (!w) return std::nullopt;
    return with_lf_line_ends(*w, *lf);
  };
  // Beside a copy, every window of the document is found UTF-8 by the comparison before it is
  // verified.
  engine::PatchVerificationInParts verification(has_copy ? base::Utf8::trusted : base::Utf8::validate);
  if (!has_copy) {
    if (!feed_windows(next_document, verification)) return std::nullopt;
    return verification.finish(nullptr);
  }
  ReadSide copy;
  if (!copy.reader.open(backup)) return std::nullopt;
  std::vector<std::string> document_locked;
  // Once the verification gives up (a window not well-formed, say), the whole road answers: the
  // rest of both files is not read for a comparison that would not be used.
  const std::optional<base::Result<bool>> same =
      copy_matches_in_windows(next_document, copy, document_locked, {}, [&](std::string_view w) {
        verification.feed(w);
        return verification.standing();
      });
  if (!same || !same->ok() || !verification.standing()) return std::nullopt;
  if (!**same) return verification.finish(nullptr);
  engine::PrePatchTargets before;
  before.mids = verification.locked_mids();
  if (!before.mids.empty()) {
    // The last target of each locked mid in the copy: a later window's stands over an earlier
    // one's. The copy was found UTF-8 as it was first read, and its reader refuses it at the end
    // if it has changed since it was opened.
    std::map<std::string, std::string> last;
    copy.reader.rewind();
    for (;;) {
      auto w = next_window(copy.reader, "verify");
      if (!w) return std::nullopt;
      if (w->empty()) break;
      keep_last_targets(last, with_lf_line_ends(*w, *copy.lf), before.mids);
    }
    before.targets.assign(std::make_move_iterator(last.begin()), std::make_move_iterator(last.end()));
  }
  return verification.finish(&before);
}

// The file the review fixes wrote, verified in windows against the locked targets read from the
// document beforehand, so that it is never held whole. None where the windows cannot stand for
// the whole road (as for verify_in_windows; the file is verified as written, its line ends as they
// are), or where the file locks a segment the document did not read as locked: only the document
// itself can answer for that.
std::optional<base::Result<engine::PatchVerification>> verify_written_in_windows(
    const fs::path& written, const engine::PrePatchTargets& locked_before) {
  if (g_window_bytes == 0 || !g_verify_in_windows) return std::nullopt;
  WindowReader reader;
  if (!reader.open(written) || reader.size() <= g_window_bytes) return std::nullopt;
  engine::PatchVerificationInParts verification(base::Utf8::validate);
  if (!feed_windows([&] { return next_window(reader, "verify"); }, verification)) return std::nullopt;
  auto verified = verification.finish(&locked_before);
  if (verified && verified->is("PRE_PATCH_INCOMPLETE")) return std::nullopt;
  return verified;
}

// The document as the review fixes read it: its text (line ends made LF) and the mids its
// segment definitions lock (extract_locked_mids).
struct ReviewedDocument {
  std::string text;
  std::vector<std::string> locked;
};

// The document read whole once it is found to be a later state of the review's first-pass copy.
// Errors as the copy read whole, then the document, word them.
base::Result<void> read_document_of_review(const fs::path& doc, const fs::path& baseline, ReviewedDocument& read) {
  std::string& current = read.text;
  auto copy_error = [&baseline]() -> std::optional<base::Error> {
    if (auto b = read_utf8_file(baseline); !b) return fail("read file: " + b.error());
    return std::nullopt;
  };
  if (auto r = read_utf8_file_into(doc, current); !r) {
    if (auto e = copy_error()) return std::move(*e);
    return r;
  }
  engine::normalize_newlines_in_place(current);
  std::optional<base::Result<bool>> same = review_copy_matches_in_windows(current, baseline, read.locked);
  if (!same) {
    read.locked = engine::extract_locked_mids(current, base::Utf8::trusted);
    auto baseline_text = read_utf8_file(baseline);
    if (!baseline_text) return fail("read file: " + baseline_text.error());
    engine::normalize_newlines_in_place(*baseline_text);
    same = same_units_and_sources(*baseline_text, current);
  }
  if (!*same) return std::move(*same).take_error();
  if (!**same) return fail(baseline_mismatch_error(doc.filename().native()));
  return {};
}

// Writes the tracked text, `base` with the plan's replacements, to `fd` as it is put together,
// each window handed to the disk as it is written: the tracked text is never held whole.
base::Result<void> write_tracked_text(int fd, std::string_view base, const engine::TrackPlan& plan) {
  const std::uint64_t window = std::max(g_window_bytes, KeepWindowBuffers::kMinKept);
  std::uint64_t offset = 0;
  std::uint64_t handed = 0;
  auto put = [&](std::string_view bytes) -> base::Result<void> {
    LINVO_TRY(base::write_all(fd, bytes));
    offset += bytes.size();
    if (offset - handed >= window) {
      base::start_writeback(fd, handed, offset - handed);
      handed = offset;
    }
    return {};
  };
  std::size_t last = 0;
  for (const auto& r : plan.replacements) {
    LINVO_TRY(put(base.substr(last, r.start - last)));
    LINVO_TRY(put(r.with));
    last = r.end;
  }
  return put(base.substr(last));
}

// Reads the document again into `into` (line ends made LF): it must be the text that was let go,
// by its digest, or what was built from that would overwrite another program's change.
base::Result<void> read_again_unchanged(const fs::path& doc, std::uint64_t digest, std::string& into) {
  LINVO_TRY(read_utf8_file_into(doc, into));
  engine::normalize_newlines_in_place(into);
  if (window_digest(into) != digest) return changed_while_saving(doc);
  return {};
}

std::optional<FileStamp> stamp_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

base::Result<ApplyFixesResult> write_review_fixes(const shell::AppConfig& config, const std::string& path,
                                                  const nlohmann::json& fixes) {
  auto roots = files::host_path_protected_roots(config);
  if (!roots) return std::move(roots).take_error();
  auto resolved = guard_document_for_write(*roots, path);
  if (!resolved) return std::move(resolved).take_error();
  const fs::path baseline = with_suffix(*resolved, ".firstpass.bak");
  if (!status_reads(baseline)) return fail("缺少 first-pass 基线,请先运行二审");
  auto mode = writable_mode(*resolved);
  if (!mode) return std::move(mode).take_error();
  // Taken before the document is read, so that a change made while it is read shows as well.
  const std::optional<FileStamp> stamp = stamp_of(*resolved);
  // The command holds one whole text at a time beside the windows it reads and writes: the
  // document as it is now (its own changes withdrawn in place), which is let go before the written
  // file is verified in windows (or read back whole where the windows cannot stand for it).
  ReviewedDocument document;
  LINVO_TRY(read_document_of_review(*resolved, baseline, document));
  std::string& current = document.text;
  // What the comparison freed goes back before the larger steps.
  platform::return_free_heap();

  // Locked segments are judged against the document as it is now: this run must not change one,
  // whatever earlier saves did to it. Their targets are read now, so that the document need not
  // be held while the written file is verified.
  const engine::PrePatchTargets locked_before = engine::pre_patch_targets(current, document.locked, base::Utf8::trusted);
  const std::uint64_t current_digest = window_digest(current);

  // The fixes are written into the document as it is now, so plain saves made since the review
  // began stay. Only this review's own pending changes are withdrawn first: every run carries the
  // whole set of accepted fixes, and one it no longer carries is taken back. They are withdrawn
  // over the document's own text, which is read again once the fixes are written, to find
  // another program's change meanwhile.
  auto withdrawn = engine::withdraw_tracked_changes_in_place(current, kReviewAuthor);
  if (!withdrawn) return std::move(withdrawn).take_error();
  const bool read_again = *withdrawn;
  const std::string_view base = current;

  ApplyFixesResult result;
  // Withdrawn changes can move what the locks are read from: they are read again then.
  if (read_again) document.locked = engine::extract_locked_mids(base, base::Utf8::trusted);
  const engine::FixMap changes = review_changes(base, document.locked, fixes, result);
  engine::TrackPlan tracked = engine::track_plan_changes(base, changes, kReviewAuthor, kReviewDate);
  if (!tracked.already.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < tracked.already.size(); ++i) list += (i ? ", \"" : "\"") + tracked.already[i] + "\"";
    return fail("基线异常:这些段已含跟踪修订 " + list + "]");
  }
  result.applied = std::move(tracked.applied);
  result.skipped = std::move(tracked.skipped);

  // Written beside the document with its permission bits, and verified there; the document is
  // replaced only when it passes.
  auto parent = resolved->parent_path();
  fs::path tmp = parent / (".linvo-fixes-" + base::uuid_v4() + ".tmp");
  {
    LINVO_TRY(write_new_file(tmp, [&](int fd) { return write_tracked_text(fd, base, tracked); }, *mode));
  }
  tracked = engine::TrackPlan{};
  auto drop = [&tmp] {
    std::error_code ec;
    fs::remove(tmp, ec);
  };
  if (read_again) {
    // The stamp below misses a write of the same size within one tick of the file clock (or one
    // that puts the time back); the text the withdrawal rests on is compared whole.
    if (auto again = read_again_unchanged(*resolved, current_digest, current); !again) {
      drop();
      return std::move(again).take_error();
    }
  }
  // The written file is what is verified, in windows once the document's text is let go, or else
  // read back into the document's room.
  if (g_verify_in_windows) std::string().swap(current);
  auto v = [&]() -> base::Result<engine::PatchVerification> {
    if (auto in_windows = verify_written_in_windows(tmp, locked_before)) return std::move(*in_windows);
    std::string& written = current;
    // (The verification tests its UTF-8.)
    LINVO_TRY(read_file_worded_into(tmp, written));
    auto whole = engine::verify_patched_text(written, locked_before);
    if (!whole.is("PRE_PATCH_INCOMPLETE")) return whole;
    // The written file locks a segment the document did not read as locked: only the document
    // itself can answer for it.
    std::string now;
    LINVO_TRY(read_again_unchanged(*resolved, current_digest, now));
    return engine::verify_patched_text(written, now);
  }();
  if (!v) {
    drop();
    return std::move(v).take_error();
  }
  if (!v->passed || !v->lockedChanged.empty()) {
    drop();
    std::string text = "应用后校验未通过,未写回:良构" + std::string(v->wellFormed ? "true" : "false") + " 标签" +
                       std::to_string(v->tagMismatch.size()) + " 锁定" + std::to_string(v->lockedChanged.size()) +
                       " 修订" + (v->revIntegrityOk ? "true" : "false");
    if (!v->wellFormed) text += "(" + where(v->faultMid, v->fault.offset) + ": " + v->fault.reason + ")";
    return fail(std::move(text));
  }
  // Whatever this run withdrew, the text it wrote was built from the document as it was read:
  // a document another program changed since keeps that program's change.
  if (g_window_hook) g_window_hook("replace", *resolved, 0);
  if (!stamp || stamp_of(*resolved) != stamp) {
    drop();
    return changed_while_saving(*resolved);
  }
  if (::rename(tmp.c_str(), resolved->c_str()) != 0) {
    std::string e = std::strerror(errno);
    drop();
    return fail(e);
  }
  (void)base::sync_directory(parent);
  result.verify = std::move(v).value();
  return result;
}

}  // namespace

namespace {

// A document above this size is read into memory mapped for it alone: the allocator maps every
// block above its largest threshold (32 MiB with glibc on 64-bit) instead of taking it from what
// earlier commands freed.
constexpr std::uintmax_t kTextMappedAlone = std::uintmax_t{32} << 20;

// Hands the free heap back to the system when made and again when gone, for a command whose
// document is read into memory of its own (see kTextMappedAlone). The page verifies a document on
// every open, often right after a save: what the save freed is still the process's in every
// thread's arena, and a large document's text and tables would come on top of it. A smaller
// document's are a small part of the process and partly fit in what was freed: giving that back
// would cost more time, in pages faulted in anew, than the memory it spares is worth.
class FreeHeapGivenBack {
 public:
  explicit FreeHeapGivenBack(const fs::path& document) {
    std::error_code ec;
    const std::uintmax_t bytes = fs::file_size(document, ec);
    large_ = !ec && bytes > kTextMappedAlone;
    if (large_) platform::return_free_heap();
  }
  ~FreeHeapGivenBack() {
    if (large_) platform::return_free_heap();
  }
  FreeHeapGivenBack(const FreeHeapGivenBack&) = delete;
  FreeHeapGivenBack& operator=(const FreeHeapGivenBack&) = delete;

 private:
  bool large_ = false;
};

}  // namespace

base::Result<engine::PatchVerification> verify_file(const shell::AppConfig& config, const std::string& path) {
  auto roots = files::host_path_protected_roots(config);
  if (!roots) return std::move(roots).take_error();
  auto resolved = guard_document_for_write(*roots, path);
  if (!resolved) return std::move(resolved).take_error();
  // Made before the text and so gone after it and the verification's tables.
  const FreeHeapGivenBack given_back(*resolved);
  if (auto in_windows = verify_in_windows(*resolved, with_suffix(*resolved, ".orig.bak")))
    return std::move(*in_windows);
  if (g_window_hook) g_window_hook("verify whole", *resolved, 0);
  auto text = engine::engine_read_text_file(*resolved);
  if (!text) return std::move(text).take_error();
  // The backup takes part only while it is an earlier state of this document: a copy of an older
  // version would report segments as changed that the user never touched.
  std::optional<std::string> pre;
  if (fs::path backup = with_suffix(*resolved, ".orig.bak"); status_reads(backup)) {
    if (auto in_windows = verify_against_copy_in_windows(*text, backup)) return std::move(*in_windows);
    auto b = read_utf8_file(backup);
    if (!b) return std::move(b).take_error();
    engine::normalize_newlines_in_place(*b);
    if (same_units_and_sources(*b, *text)) pre = std::move(b).value();
  }
  // Both texts were checked to be UTF-8 as they were read.
  return engine::verify_patched_text(*text, pre ? std::optional<std::string_view>(*pre) : std::nullopt,
                                     base::Utf8::trusted);
}

bool TEST_set_verify_in_windows(bool on) { return std::exchange(g_verify_in_windows, on); }

base::Result<ApplyFixesResult> apply_fixes(const shell::AppConfig& config, const std::string& path, const nlohmann::json& fixes) {
  auto written = write_review_fixes(config, path, fixes);
  // The document's texts, the tracked one and the verification's tables are gone now; what they
  // freed goes back to the system rather than staying with the process until its next large
  // command.
  platform::return_free_heap();
  return written;
}

base::Result<void> export_target(const shell::AppConfig& config, const std::string& path, const std::string& out_path) {
  auto roots = files::host_path_protected_roots(config);
  if (!roots) return std::move(roots).take_error();
  auto source = files::guard_read_path(*roots, path);
  if (!source) return std::move(source).take_error();
  auto target = files::guard_write_target(*roots, out_path);
  if (!target) return std::move(target).take_error();
  if (auto r = files::refuse_read_only_target(*target); !r) return r;
  return files::copy_file_atomic(*target, ".linvo-export-", *source, /*no_replace=*/false, /*keep_mode_of_target=*/true);
}

base::Result<std::string> ensure_first_pass_baseline(const files::ProtectedRoots& roots, const std::string& path) {
  auto resolved = guard_document_for_write(roots, path);
  if (!resolved) return std::move(resolved).take_error();
  const fs::path baseline = with_suffix(*resolved, ".firstpass.bak");
  if (auto r = files::ensure_regular_file(baseline); !r) return std::move(r).take_error();
  if (status_reads(baseline)) {
    // A review must not start on a baseline of another version: its fixes could never be applied.
    auto kept = read_utf8_file(baseline);
    if (!kept) return std::move(kept).take_error();
    auto doc = read_utf8_file(*resolved);
    if (!doc) return std::move(doc).take_error();
    if (!same_units_and_sources(engine::normalize_newlines(*kept), engine::normalize_newlines(*doc)))
      return fail(baseline_mismatch_error(resolved->filename().native()));
    return resolved->native();
  }
  if (auto r = copy_once(*resolved, baseline); !r) return std::move(r).take_error();
  return resolved->native();
}

}  // namespace linvo::app::documents
