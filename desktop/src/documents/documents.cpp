#include "desktop/src/documents/documents.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <cstring>
#include <set>
#include <sys/mman.h>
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
// leaves no truncated base behind for later saves to rebuild from.
base::Result<void> copy_once(const fs::path& source, const fs::path& copy) {
  if (status_reads(copy)) return {};
  return files::copy_file_atomic(copy, ".linvo-backup-", source, /*no_replace=*/true);
}

// Creates `path` exclusively with the permission bits `mode`, writes and flushes `text`; removes
// it again on failure.
base::Result<void> write_new_file(const fs::path& path, std::string_view text, mode_t mode) {
  base::DurableWrite how;
  how.temp_path = [&path](int) { return path; };
  how.install = base::DurableWrite::Install::none;
  how.create_mode = 0600;
  how.final_mode = mode;
  return base::durable_write(path, text, how);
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

// Reads a whole document or side file into `out`, whose storage is reused; the errors of
// read_utf8_file.
base::Result<void> read_utf8_file_into(const fs::path& path, std::string& out) {
  // Documents and side files are opened by their guarded names: a final link (which could lead
  // into a protected folder) is never followed, and a FIFO or device never blocks the caller.
  if (auto r = base::read_file_into(path, out, base::ReadOptions{.no_final_link = true}); !r) {
    // base's text carries a code and the path; the commands answer with the system's words.
    const std::string& e = r.error();
    auto pos = e.rfind(": ");
    return fail(pos == std::string::npos ? e : e.substr(pos + 2));
  }
  if (!base::utf8_valid(out)) return fail("stream did not contain valid UTF-8");
  return {};
}

// A file's bytes mapped read-only, for the passes of a save over a document too large to hold
// whole beside the others: its pages come from the page cache as a pass reads them and are let go
// (release) when the pass is over, so that the two documents and the new text are never resident
// at once.
class MappedText {
 public:
  MappedText() = default;
  MappedText(const MappedText&) = delete;
  MappedText& operator=(const MappedText&) = delete;
  ~MappedText() {
    if (base_ != nullptr) ::munmap(base_, size_);
  }

  // Opens `path` as read_utf8_file_into does (never through a final link, never blocking, only a
  // regular file; the same errors) and maps it. An empty file maps to an empty text.
  base::Result<void> open(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return fail(errno == ELOOP ? "is a symbolic link" : std::strerror(errno));
    auto mapped = map_fd(fd);
    ::close(fd);  // the mapping outlives the descriptor
    return mapped;
  }
  // Maps what the file open as `fd` (for writing, perhaps) holds now.
  base::Result<void> open_again(int fd) {
    int again = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (again < 0) return fail(std::strerror(errno));
    auto mapped = map_fd(again);
    ::close(again);
    return mapped;
  }
  // Maps what the descriptor (opened for reading) holds now.
  base::Result<void> map_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ == 0) return {};
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      size_ = 0;
      return fail(std::strerror(errno));
    }
    base_ = static_cast<char*>(p);
    return {};
  }
  std::string_view text() const { return {base_, size_}; }
  // Lets the pages read so far go; they are read again from the page cache if needed.
  void release() const {
    if (base_ != nullptr) ::madvise(base_, size_, MADV_DONTNEED);
  }
  // The same for the whole pages below `p`, when it points into the text (or just past it).
  void release_below(const char* p) const {
    if (base_ == nullptr || p < base_ || p > base_ + size_) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t n = static_cast<std::size_t>(p - base_) / page * page;
    if (n > 0) ::madvise(base_, n, MADV_DONTNEED);
  }

 private:
  char* base_ = nullptr;
  std::size_t size_ = 0;
};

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
};

base::Result<ReadDocument> read_for_open(const shell::AppConfig& config, const std::string& path) {
  auto canon = guard_document_for_read(config, path);
  if (!canon) return std::move(canon).take_error();
  auto text = read_utf8_file(*canon);
  if (!text) return std::move(text).take_error();
  ReadDocument d;
  d.langs = engine::extract_file_languages(*text, base::Utf8::trusted);
  d.text = std::move(text.value());
  engine::normalize_newlines_in_place(d.text);
  return d;
}

base::Error out_of_memory() { return base::make_error("OUT_OF_MEMORY", "too many segments to hold"); }

void append_language(std::string& out, const std::optional<std::string>& lang) {
  if (lang) base::append_json_string(out, *lang);
  else out.append("null");
}

}  // namespace

base::Result<OpenedSdlxliff> open_sdlxliff_document(const shell::AppConfig& config, const std::string& path) {
  LINVO_ASSIGN_OR_RETURN(ReadDocument d, read_for_open(config, path));
  try {
    return OpenedSdlxliff{engine::extract_segments_text(d.text, base::Utf8::trusted), std::move(d.langs.source),
                          std::move(d.langs.target)};
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

base::Result<std::string> open_sdlxliff_document_json(const shell::AppConfig& config, const std::string& path) {
  LINVO_ASSIGN_OR_RETURN(ReadDocument d, read_for_open(config, path));
  try {
    std::vector<engine::SegmentView> views = engine::extract_segment_views(d.text, base::Utf8::trusted);
    std::string tail = ",\"sourceLanguage\":";
    append_language(tail, d.langs.source);
    tail.append(",\"targetLanguage\":");
    append_language(tail, d.langs.target);
    tail.push_back('}');
    return engine::segments_json_between("{\"segments\":", views, tail, d.text.size());
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  } catch (const std::length_error&) {
    return out_of_memory();
  }
}

base::Result<engine::PatchVerification> verify_file(const shell::AppConfig& config, const std::string& path) {
  auto roots = files::host_path_protected_roots(config);
  if (!roots) return std::move(roots).take_error();
  auto resolved = guard_document_for_write(*roots, path);
  if (!resolved) return std::move(resolved).take_error();
  auto text = engine::engine_read_text_file(*resolved);
  if (!text) return std::move(text).take_error();
  // The backup takes part only while it is an earlier state of this document: a copy of an older
  // version would report segments as changed that the user never touched.
  std::optional<std::string> pre;
  if (fs::path backup = with_suffix(*resolved, ".orig.bak"); status_reads(backup)) {
    auto b = read_utf8_file(backup);
    if (!b) return std::move(b).take_error();
    engine::normalize_newlines_in_place(*b);
    if (same_units_and_sources(*b, *text)) pre = std::move(b).value();
  }
  // Both texts were checked to be UTF-8 as they were read.
  return engine::verify_patched_text(*text, pre ? std::optional<std::string_view>(*pre) : std::nullopt,
                                     base::Utf8::trusted);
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

// What a plain save writes into the text it rebuilds from.
struct PlainSaveEdits {
  const nlohmann::json& trans;
  const nlohmann::json* conf_map;
  const std::set<std::string>& unlock;
};

// A translation holding broken markup, or a character XML forbids, would leave a document no tool
// can open again; it is refused unless the text rebuilt from was already not well-formed (then the
// save cannot make it worse). The new text is checked in full (a translation could still carry
// bytes that are not UTF-8): `wf` is its xml_well_formed; the text rebuilt from was checked as it
// was read.
base::Result<void> refuse_not_well_formed(const engine::WellFormedResult& wf, std::string_view text,
                                          std::string_view origin) {
  if (!wf.ok && engine::xml_well_formed(origin, base::Utf8::trusted).ok)
    return fail("SAVE_NOT_WELL_FORMED: 保存结果不是良构 XML(" + where(engine::segment_at(text, wf.offset), wf.offset) +
                ": " + wf.reason + "),文档未改动");
  return {};
}

// The new text built whole in memory, then checked and written: for what the windows below
// cannot stand for.
base::Result<void> write_whole(const fs::path& doc, std::string_view origin, std::string_view current,
                               const PlainSaveEdits& e) {
  std::string text;
  LINVO_TRY(engine::patch_plain_save(origin, e.trans, e.conf_map, e.unlock, text, base::Utf8::trusted));
  // Targets handed back with tracked changes made since the pristine copy (by the review fixes)
  // need their revision definitions, which only the current document holds.
  if (auto carried = engine::carry_rev_defs_into(text, current); !carried) return std::move(carried).take_error();
  LINVO_TRY(refuse_not_well_formed(engine::xml_well_formed(text), text, origin));
  return files::write_file_atomic(doc, ".linvo-save-", text, /*keep_mode_of_target=*/true);
}

std::size_t g_window_bytes = std::size_t{8} << 20;

// Where the window of the rewrite that starts at `begin` ends: just after the first unit end at
// or past the window's size, or at the end of the text. The engine cuts a document for its
// threads in the same manner: no unit spans such a cut, and the rewrite of the pieces in turn
// gives the rewrite of the whole.
std::size_t window_end(std::string_view text, std::size_t begin) {
  constexpr std::string_view kUnitEnd = "</trans-unit>";
  if (text.size() - begin <= g_window_bytes) return text.size();
  const std::size_t close = text.find(kUnitEnd, begin + g_window_bytes);
  return close == std::string_view::npos ? text.size() : close + kUnitEnd.size();
}

bool holds_unit_or_definition_markup(std::string_view s) {
  return s.find("sdl:seg") != std::string_view::npos || s.find("trans-unit") != std::string_view::npos;
}

// Whether the rewrite in windows gives what the rewrite of the whole gives, and fails where it
// fails. A translation that is not a string fails the save, which must then leave no temporary
// file behind and report nothing else first; one that holds unit or definition markup, or a
// target whose content holds it (DocumentFile::targets_hold_markup), makes the engine rewrite the
// whole text pass by pass, which windows cannot stand for.
bool translations_serve_windows(const nlohmann::json& trans) {
  for (const auto& [mid, value] : trans.items()) {
    if (!value.is_string() || holds_unit_or_definition_markup(value.get_ref<const std::string&>())) return false;
  }
  return true;
}

// True when carry_rev_defs_into(new text, current) would leave the new text as it is: every
// revision definition of the current document's header is one the new text's header holds
// already. `head` is the start of the new text; false when its header does not end in it.
bool nothing_to_carry(std::string_view head, std::string_view current) {
  if (engine::find_header_blocks(head).end >= head.size()) return false;
  auto own = engine::header_rev_defs(head);
  auto theirs = engine::header_rev_defs(current);
  if (!own || !theirs) return false;
  std::set<std::string> defined;
  for (const auto& d : *own) defined.insert(d.id);
  for (const auto& d : *theirs)
    if (!defined.count(d.id)) return false;
  return true;
}

// The window buffer of the rewrite, kept from one save to the next so that its pages are not
// mapped and faulted in each time; a save that finds it taken makes its own.
class KeptWindow {
 public:
  std::string take() {
    std::lock_guard lock(mu_);
    return std::move(kept_);
  }
  void give_back(std::string b) {
    std::lock_guard lock(mu_);
    if (b.capacity() > kept_.capacity()) kept_ = std::move(b);
  }

 private:
  std::mutex mu_;
  std::string kept_;
};

KeptWindow& kept_window() {
  static KeptWindow kept;
  return kept;
}

// xml_well_formed of a mapped text, its pieces walked a group at a time on as many threads, the
// pages of each group let go after it: a group holds about two windows' worth of the text.
engine::WellFormedResult well_formed_in_pieces(const MappedText& m) {
  engine::WellFormedPieces wf(m.text(), base::Utf8::validate);
  m.release();  // the cuts were looked for at every piece's start, which mapped the pages there
  const std::size_t piece_bytes = std::max<std::size_t>(1, m.text().size() / std::max<std::size_t>(1, wf.pieces()));
  const std::size_t group = std::clamp<std::size_t>(2 * std::max<std::size_t>(g_window_bytes, 1) / piece_bytes, 1,
                                                    std::max(1u, std::thread::hardware_concurrency()));
  for (std::size_t first = 0; first < wf.pieces(); first += group) {
    const std::size_t last = std::min(wf.pieces(), first + group);
    {
      std::vector<std::jthread> walkers;
      for (std::size_t k = first + 1; k < last; ++k) walkers.emplace_back([&wf, k] { wf.walk(k); });
      wf.walk(first);
    }
    const std::string_view end = wf.piece(last - 1);
    m.release_below(end.data() + end.size());
  }
  return wf.result();
}

// Whether a file being written can be read back through its descriptor (MappedText::open_again),
// which needs the process's descriptor folder.
bool written_file_readable() {
  static const bool readable = ::access("/proc/self/fd", R_OK | X_OK) == 0;
  return readable;
}

// The rewrite of a mapped document in windows, each written to the temporary file as it is made
// and let go; the written file is then checked for well-formedness in place. So the new text is
// never held whole in memory.
base::Result<void> write_in_windows(const fs::path& doc, const MappedText& origin_map, std::string_view current,
                                    const PlainSaveEdits& e) {
  const std::string_view origin = origin_map.text();
  struct Lease {
    std::string buffer = kept_window().take();
    ~Lease() { kept_window().give_back(std::move(buffer)); }
  } lease;
  std::string& window = lease.buffer;
  std::size_t begin = window_end(origin, 0);
  LINVO_TRY(engine::patch_plain_save(origin.substr(0, begin), e.trans, e.conf_map, e.unlock, window,
                                     base::Utf8::trusted));
  if (!nothing_to_carry(window, current)) return write_whole(doc, origin, current, e);
  return files::write_file_atomic(
      doc, ".linvo-save-",
      [&](int fd) -> base::Result<void> {
        LINVO_TRY(base::write_all(fd, window));
        while (begin < origin.size()) {
          const std::size_t end = window_end(origin, begin);
          LINVO_TRY(engine::patch_plain_save(origin.substr(begin, end - begin), e.trans, e.conf_map, e.unlock, window,
                                             base::Utf8::trusted));
          LINVO_TRY(base::write_all(fd, window));
          origin_map.release_below(origin.data() + end);
          begin = end;
        }
        // The temporary file is open for writing only; it is read back through a descriptor of
        // its own, opened on the one the write holds.
        MappedText written;
        LINVO_TRY(written.open_again(fd));
        return refuse_not_well_formed(well_formed_in_pieces(written), written.text(), origin);
      },
      /*keep_mode_of_target=*/true);
}

// A document or its pristine copy as a save reads it: mapped, checked to be UTF-8 once, and read
// for everything the save needs of it in one go, after which its pages are let go. Line ends other
// than LF are made LF in a copy.
struct DocumentFile {
  MappedText map;
  std::string lf;          // the text with LF line ends, when the file holds a carriage return
  std::string_view text;   // the engine text: the mapping or `lf`
  bool has_cr = false;
  DocumentOutline outline;
  std::vector<std::string> locked;  // extract_locked_mids
  bool targets_hold_markup = false;  // a target's content holds unit or definition markup

  void forget_outline() {
    outline = {};
    std::vector<std::string>().swap(locked);
  }
};

// Adds to `f` what the save needs of `piece`, a whole number of units of its text (or all of it):
// the readers look only inside units, so the pieces read in turn give what the whole text gives.
void outline_piece(DocumentFile& f, std::string_view piece) {
  const auto at = static_cast<std::size_t>(piece.data() - f.text.data());
  DocumentOutline o = outline_of(piece);
  for (engine::ElementSpan t : o.targets) {
    if (holds_unit_or_definition_markup(piece.substr(t.content_start, t.content_end - t.content_start)))
      f.targets_hold_markup = true;
    t.start += at;
    t.content_start += at;
    t.content_end += at;
    t.end += at;
    f.outline.targets.push_back(t);
  }
  f.outline.unit_ids.insert(f.outline.unit_ids.end(), o.unit_ids.begin(), o.unit_ids.end());
  f.outline.sources.insert(f.outline.sources.end(), o.sources.begin(), o.sources.end());
  for (auto& m : engine::extract_locked_mids(piece, base::Utf8::trusted)) f.locked.push_back(std::move(m));
}

// The window after `begin` of a file read in windows; all of it when the save rewrites whole.
std::size_t read_window_end(std::string_view text, std::size_t begin) {
  return g_window_bytes == 0 ? text.size() : window_end(text, begin);
}

// The errors of read_utf8_file_into. A mapped file is read in windows, each let go when read: no
// more than a window of it is resident at once.
base::Result<void> read_document_file(const fs::path& path, DocumentFile& f) {
  LINVO_TRY(f.map.open(path));
  f.text = f.map.text();
  for (std::size_t begin = 0; begin < f.text.size();) {
    const std::size_t end = read_window_end(f.text, begin);
    const std::string_view piece = f.text.substr(begin, end - begin);
    // A window starts after a ">", on a character boundary: the windows are UTF-8 each exactly
    // when the whole file is.
    if (!base::utf8_valid(piece)) {
      f.map.release();
      return fail("stream did not contain valid UTF-8");
    }
    if (!f.has_cr && piece.find('\r') != std::string_view::npos) f.has_cr = true;
    if (!f.has_cr) outline_piece(f, piece);
    f.map.release_below(f.text.data() + end);
    begin = end;
  }
  f.map.release();
  if (f.has_cr) {
    // Line ends made LF move every offset: the copy is read whole.
    f.lf = engine::normalize_newlines(f.map.text());
    f.map.release();
    f.text = f.lf;
    f.outline = {};
    f.locked.clear();
    f.targets_hold_markup = false;
    outline_piece(f, f.text);
  }
  return {};
}

}  // namespace

std::size_t TEST_set_save_window_bytes(std::size_t bytes) { return std::exchange(g_window_bytes, bytes); }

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
  if (auto r = copy_once(*resolved, backup); !r) return r;

  // Each file is mapped and checked to be UTF-8 once, and the passes over those texts trust them.
  // Every pass lets the pages it read go: the pages of a large document are resident only while a
  // pass reads them, and the two documents and the new text are never held whole at once.
  DocumentFile base;
  DocumentFile current;
  LINVO_TRY(read_document_file(backup, base));
  LINVO_TRY(read_document_file(*resolved, current));
  const ReadPast read_past = [&](const char* p) {
    base.map.release_below(p);
    current.map.release_below(p);
  };
  const auto let_go = [&] {
    base.map.release();
    current.map.release();
  };

  // The pristine copy is rebuilt from only while it differs from the document in nothing but
  // targets. A document sent again with new locks, statuses, notes or another target language is
  // worked on as it is now, or those changes would be reverted while the save reports success.
  // A copy of another version (other units or sources) is refused: either way would undo the
  // user's replacement of the document (an empty copy would even empty it).
  const bool from_backup = same_outside_targets(base.text, base.outline, current.text, current.outline, read_past);
  let_go();
  if (!from_backup && !same_units_and_sources(base.outline, current.outline, read_past))
    return fail(backup_mismatch_error(resolved->filename().native()));
  let_go();
  const DocumentFile& origin = from_backup ? base : current;

  // Unlocks of earlier saves survive the rebuild from the pristine copy.
  std::set<std::string> unlock;
  {
    std::unordered_set<std::string> still(current.locked.begin(), current.locked.end());
    for (const auto& m : origin.locked)
      if (!still.count(m)) unlock.insert(m);
    if (unlocked_mids)
      for (const auto& m : *unlocked_mids) unlock.insert(m);
  }
  // What was read of the two texts is done with; the heap it took goes back before the new text
  // is written and checked, which is where a save's memory peaks.
  const bool windowed = g_window_bytes != 0 && !origin.has_cr && !origin.targets_hold_markup && written_file_readable();
  base.forget_outline();
  current.forget_outline();
  platform::return_free_heap();

  // Unlocks, targets and levels are written in one pass over the pristine text.
  const PlainSaveEdits edits{trans, conf_map ? &*conf_map : nullptr, unlock};
  if (!windowed || !translations_serve_windows(trans))
    return write_whole(*resolved, origin.text, current.text, edits);
  return write_in_windows(*resolved, origin.map, current.text, edits);
}

base::Result<ApplyFixesResult> apply_fixes(const shell::AppConfig& config, const std::string& path, const nlohmann::json& fixes) {
  auto roots = files::host_path_protected_roots(config);
  if (!roots) return std::move(roots).take_error();
  auto resolved = guard_document_for_write(*roots, path);
  if (!resolved) return std::move(resolved).take_error();
  const fs::path baseline = with_suffix(*resolved, ".firstpass.bak");
  if (!status_reads(baseline)) return fail("缺少 first-pass 基线,请先运行二审");
  auto mode = writable_mode(*resolved);
  if (!mode) return std::move(mode).take_error();
  auto baseline_text = read_utf8_file(baseline);
  if (!baseline_text) return fail("read file: " + baseline_text.error());
  auto current_text = read_utf8_file(*resolved);
  if (!current_text) return std::move(current_text).take_error();
  const std::string current = engine::normalize_newlines(*current_text);
  if (!same_units_and_sources(engine::normalize_newlines(*baseline_text), current))
    return fail(baseline_mismatch_error(resolved->filename().native()));

  // The fixes are written into the document as it is now, so plain saves made since the review
  // began stay. Only this review's own pending changes are withdrawn first: every run carries the
  // whole set of accepted fixes, and one it no longer carries is taken back.
  auto rebuilt = engine::withdraw_tracked_changes(current, kReviewAuthor);
  if (!rebuilt) return std::move(rebuilt).take_error();
  const std::string& base = *rebuilt;
  std::set<std::string> locked;
  for (auto& m : engine::extract_locked_mids(base, base::Utf8::trusted)) locked.insert(std::move(m));
  std::map<std::string, std::string> plain_target;
  for (const auto& t : engine::extract_target_texts_by_mid(base, base::Utf8::trusted))
    plain_target[t.mid] = engine::strip_tags(t.text);

  ApplyFixesResult result;
  engine::FixMap changes;
  if (fixes.is_object()) {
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
  }
  auto tracked = engine::track_write_changes(base, changes, kReviewAuthor, kReviewDate);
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
    LINVO_TRY(write_new_file(tmp, tracked.text, *mode));
  }
  auto drop = [&tmp] {
    std::error_code ec;
    fs::remove(tmp, ec);
  };
  // Locked segments are judged against the document as it is now: this run must not change one,
  // whatever earlier saves did to it.
  auto v = engine::verify_patched_text(tracked.text, current);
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
  if (::rename(tmp.c_str(), resolved->c_str()) != 0) {
    std::string e = std::strerror(errno);
    drop();
    return fail(e);
  }
  (void)base::sync_directory(parent);
  result.verify = std::move(v).value();
  return result;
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
