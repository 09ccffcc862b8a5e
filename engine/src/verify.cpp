#include "engine/src/verify.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>

#include "base/utf8.hpp"
#include "engine/src/parallel_read.hpp"
#include "engine/src/scan.hpp"
#include "engine/src/scan_bytes.hpp"
#include "engine/src/track.hpp"
#include "engine/src/util.hpp"
#include "engine/src/verify_scan.hpp"
#include "engine/src/well_formed.hpp"

namespace linvo::engine {

using base::Regex;
using base::Utf8;

const Regex& verify_inline_id_re() {
  static const Regex& re =
      Regex::fixed("(?s)<(?:g|x|bx|ex|ph|it)\\b[^>]*?\\bid=(?:\"([^\"]*)\"|'([^']*)')");
  return re;
}
const Regex& verify_deleted_re() {
  static const Regex& re = Regex::fixed("(?s)<mrk mtype=\"x-sdl-deleted\"[^>]*>.*?</mrk>");
  return re;
}
const Regex& verify_added_re() {
  static const Regex& re = Regex::fixed("(?s)<mrk mtype=\"x-sdl-added\"[^>]*>(.*?)</mrk>");
  return re;
}
const Regex& verify_rev_def_re() {
  static const Regex& re = Regex::fixed("<rev-def\\s+id=\"([^\"]+)\"([^>]*)/>");
  return re;
}
const Regex& verify_revid_re() {
  static const Regex& re =
      Regex::fixed("<mrk\\s+mtype=\"x-sdl-(added|deleted)\"\\s+sdl:revid=\"([^\"]+)\"");
  return re;
}

namespace {

using scan_bytes::at;

std::atomic<std::size_t> g_join_shards_per_thread{4};

// The content of every element written exactly as `open` ... nearest `close`, from left to right
// (what a lazy `(?s)OPEN(.*?)CLOSE` pattern matches, without a backtracking regex over blocks that
// can be megabytes long). Returns true when the walk ended at an opener without a closer after it:
// in a longer text that holds this one, a closer could still follow.
template <class F>
bool for_each_delimited(std::string_view text, std::string_view open, std::string_view close,
                        F&& f) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t o = scan_bytes::find_str(text, open, pos);
    if (o == std::string_view::npos) return false;
    const std::size_t c = scan_bytes::find_str(text, close, o + open.size());
    if (c == std::string_view::npos) return true;  // no later opener can be closed either
    if (!f(text.substr(o + open.size(), c - o - open.size()))) return false;
    pos = c + close.size();
  }
}

// One segment found in a seg-source or target: its mid, the content of its marker, and the mid
// as a table key. A mid is a run of digits, never a NUL byte: up to eight bytes it is packed into
// one word that names it exactly; a longer one gets a hash of its bytes and is compared as text.
// The table's hash of the word is worked out where it is needed rather than kept: there is an
// entry for every segment on both sides, and they are the largest part of what a verification
// holds beside the text.
struct MidEntry {
  std::uint64_t word = 0;
  std::string_view mid;
  std::string_view content;
  // The content's inline tag ids, sorted, encoded in the arena of the piece that read it.
  std::uint32_t piece = 0;
  std::uint32_t ids_at = 0;
  std::uint32_t ids_len = 0;
  // Of a locked definition: its place among its piece's. Of a target read in parts: 1 when its
  // content was kept.
  std::uint32_t order = 0;
};

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

MidEntry mid_entry(std::string_view mid, std::string_view content) {
  MidEntry e;
  e.mid = mid;
  e.content = content;
  if (mid.size() <= 8) {
    std::memcpy(&e.word, mid.data(), mid.size());
  } else {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : mid) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    e.word = h;
  }
  return e;
}

// The shard of a mid among `shards`: the joins of several pieces run per shard, each on its own
// thread, and a mid always lands in the same one.
std::size_t shard_of(const MidEntry& e, std::size_t shards) {
  return static_cast<std::size_t>(((mix(e.word) >> 32) * shards) >> 32);
}

// mid -> the last of a file-order entry list that holds it. One flat open-addressing table whose
// slots carry the key word, so that a probe touches the entry only to confirm a long mid.
class MidTable {
 public:
  MidTable() = default;
  explicit MidTable(std::vector<const MidEntry*> items) : items_(std::move(items)) {
    std::size_t cap = 16;
    while (cap < items_.size() * 2) cap <<= 1;
    slots_.assign(cap, Slot{0, kEmpty, false});
    mask_ = cap - 1;
    replaced_.assign(items_.size(), 0);
    for (std::uint32_t i = 0; i < items_.size(); ++i) {
      Slot& s = slots_[slot_of(*items_[i])];
      if (s.index != kEmpty) replaced_[s.index] = 1;
      s = Slot{items_[i]->word, i, items_[i]->mid.size() > 8};
    }
  }
  // Whether no later item has the mid of item i.
  bool is_last(std::uint32_t i) const { return replaced_[i] == 0; }
  const std::vector<const MidEntry*>& items() const { return items_; }
  // The last item with the entry's mid, or none.
  const MidEntry* find(const MidEntry& e) const {
    if (slots_.empty()) return nullptr;
    const std::uint32_t i = slots_[slot_of(e)].index;
    return i == kEmpty ? nullptr : items_[i];
  }
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

 private:
  struct Slot {
    std::uint64_t word;
    std::uint32_t index;
    bool long_mid;  // the item's mid is longer than a word: compared as text
  };
  bool holds(const Slot& s, const MidEntry& e) const {
    if (s.word != e.word || s.long_mid != (e.mid.size() > 8)) return false;
    return !s.long_mid || items_[s.index]->mid == e.mid;
  }
  // The slot that holds the mid, or the empty slot where it would go.
  std::size_t slot_of(const MidEntry& e) const {
    std::size_t h = mix(e.word) & mask_;
    while (slots_[h].index != kEmpty && !holds(slots_[h], e)) h = (h + 1) & mask_;
    return h;
  }
  std::vector<const MidEntry*> items_;
  std::vector<char> replaced_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// Sorted inline tag ids written one after another, each as its length (one byte below 255, else
// 255 and four bytes) and its bytes: two lists are equal exactly when their encodings are.
void append_ids(std::string& arena, std::vector<std::string_view>& ids) {
  std::sort(ids.begin(), ids.end());
  for (std::string_view id : ids) {
    if (id.size() < 255) {
      arena.push_back(static_cast<char>(id.size()));
    } else {
      const auto n = static_cast<std::uint32_t>(id.size());
      arena.push_back('\xFF');
      arena.append(reinterpret_cast<const char*>(&n), sizeof n);
    }
    arena.append(id);
  }
}

std::vector<std::string> decode_ids(std::string_view enc) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < enc.size()) {
    std::size_t n = static_cast<unsigned char>(enc[i++]);
    if (n == 255) {
      std::uint32_t len = 0;
      std::memcpy(&len, enc.data() + i, sizeof len);
      i += sizeof len;
      n = len;
    }
    out.emplace_back(enc.substr(i, n));
    i += n;
  }
  return out;
}

// Entries by shard, each shard in file order.
using Shards = std::vector<std::vector<MidEntry>>;

// What one piece of the patched text holds. Targets and units never cross the cut after a
// "</trans-unit>"; a seg-source block or a revision mark's id can, and the piece says so.
// Aligned to a cache line: the pieces' records lie side by side and grow on different threads.
struct alignas(64) PieceFound {
  Shards sources, targets;
  std::string ids;                       // the arena of the entries' tag ids
  std::vector<std::string_view> locked;  // file order
  Shards locked_by_shard;                // the same, as entries by shard
  std::optional<base::Error> failed;
  std::unique_ptr<char[]> owned;         // the views' bytes, once the piece's part is let go
  bool sources_open = false;  // a seg-source block still open at the piece's end
  bool marks_open = false;    // a revision mark's id still open at the piece's end
  bool revisions_ok = true;
};

using RevisionKinds = std::unordered_map<std::string_view, bool>;  // id -> is a deletion

// Reads a piece in one walk over its tags. Each reading rule is a small state machine fed the
// tags in order, which gives what its own search over the text gives, since each search resumes
// only after spans that hold no "<":
//   - seg-source blocks: "<seg-source>" to the nearest "</seg-source>", anywhere in the text;
//   - targets with content: a target start tag up to the nearest "</target>", dropped at another
//     target start tag or where a unit starts or ends (the target scanner's rule);
//   - the segment markers of each block and target (a target may lie inside a block);
//   - revision marks, anywhere;
//   - units (an opener followed by "</trans-unit>" with no opener between) and each unit's first
//     "<sdl:seg-defs>" up to the next "</sdl:seg-defs>", for the locked definitions.
// A seg-source block or a revision id still open at the end of the piece would close in a later
// one; the piece says so, and the caller reads that over the whole text instead.
// The "<" of the piece come from its well-formedness walk, which passes them all anyway: a search
// of its own over the piece cost about a twelfth of the verification.
class VerifyPieceReader {
 public:
  // `text` is the piece; it must outlive the reader.
  VerifyPieceReader(std::uint32_t piece, bool want_locked, const RevisionKinds& revs, PieceFound& f,
              std::string_view text)
      : piece_(piece), want_locked_(want_locked), revs_(revs), f_(f), t_(text), ends_(text),
        mark_reader_(text) {}

  // Reads the piece: first the "<" at the offsets `lts` (in order, those the well-formedness walk
  // passed), then every "<" from `covered` on, found here.
  void read(const std::vector<std::uint32_t>& lts, std::size_t covered) {
    bool more = true;
    for (std::size_t i = 0; more && i < lts.size(); ++i) more = tag(lts[i]);
    scan_bytes::LtCursor rest(t_);
    for (std::size_t p = rest.next(covered); more && p != scan_bytes::npos; p = rest.next(p + 1))
      more = tag(p);
    if (source_open_) f_.sources_open = true;
    if (!mark_reader_.closed()) f_.marks_open = true;
    for (const auto& m : marks_) {
      auto it = revs_.find(m.id);
      if (it == revs_.end() || it->second != m.deleted) f_.revisions_ok = false;
    }
  }

  // The segments of every seg-source block of a text, as one search from its start finds them.
  void sources(std::string_view text) {
    std::vector<SegMrkView> marks;
    if (for_each_delimited(text, "<seg-source>", "</seg-source>", [&](std::string_view content) {
          scan_seg_mrk_views(content, marks);
          for (const SegMrkView& m : marks) add(m, content, false, f_.sources);
          return true;
        }))
      f_.sources_open = true;
  }

 private:
  enum class Block { before, inside, closed };

  // Feeds the "<" at p to the reading rules; false when it is the text's last byte, which ends
  // the reading.
  __attribute__((always_inline)) bool tag(std::size_t p) {
    const std::string_view t = t_;
    if (p + 1 >= t.size()) return false;
    switch (t[p + 1]) {
      case '/':
        if (at(t, p, "</mrk>")) {
          if (source_open_) source_marks_.end_tag(p);
          if (target_open_) target_marks_.end_tag(p);
        } else if (at(t, p, "</target>")) {
          if (target_open_) {
            segments(t, target_marks_, target_content_, true, f_.targets);
            target_open_ = false;
          }
        } else if (at(t, p, "</seg-source>")) {
          if (source_open_) {
            segments(t, source_marks_, source_content_, false, f_.sources);
            source_open_ = false;
          }
        } else if (at(t, p, "</sdl:seg-defs>")) {
          if (in_unit_ && defs_block_ == Block::inside) {
            defs_block_ = Block::closed;
            defs_end_ = p;
          }
        } else if (at(t, p, "</trans-unit>")) {
          target_open_ = false;  // nothing crosses the end of a unit
          if (in_unit_) close_unit(t);
        }
        break;
      case 't':
        if (at(t, p, "<trans-unit") && scan_bytes::name_ends_at(t, p + 11)) {
          target_open_ = false;  // nor its start
          in_unit_ = true;       // an earlier unit still open is dropped
          defs_block_ = Block::before;
        } else if (at(t, p, "<target")) {
          const std::size_t q = p + 7;
          if (q >= t.size()) break;
          if (t[q] == '>') {
            open_target(q + 1);
          } else if (t[q] == '/' || scan_bytes::space_at(t, q)) {
            const std::size_t gt = ends_.tag_end(q);
            if (gt == scan_bytes::npos) break;
            if (is_self_closing_attrs(t.substr(q, gt - q))) target_open_ = false;
            else open_target(gt + 1);
          }
        }
        break;
      case 's':
        if (at(t, p, "<seg-source>")) {
          if (!source_open_) {
            source_open_ = true;
            source_content_ = p + 12;
            source_marks_.reset(source_content_);
          }
        } else if (at(t, p, "<sdl:seg-defs>")) {
          if (in_unit_ && defs_block_ == Block::before) {
            defs_block_ = Block::inside;
            defs_start_ = p + 14;
          }
        }
        break;
      case 'm':
        if (p >= next_mark_) next_mark_ = mark_reader_.read(p, marks_);
        if ((source_open_ || target_open_) && at(t, p, "<mrk") &&
            scan_bytes::name_ends_at(t, p + 4)) {
          const std::size_t gt = ends_.tag_end(p + 4);
          if (gt == scan_bytes::npos) break;
          if (source_open_) source_marks_.start_tag(t, p, gt);
          if (target_open_) target_marks_.start_tag(t, p, gt);
        }
        break;
      default:
        break;
    }
    return true;
  }

  void open_target(std::size_t content_start) {
    target_open_ = true;
    target_content_ = content_start;
    target_marks_.reset(content_start);
  }

  void close_unit(std::string_view t) {
    in_unit_ = false;
    if (want_locked_ && !f_.failed && defs_block_ == Block::closed)
      f_.failed = locked_of(t.substr(defs_start_, defs_end_ - defs_start_));
  }

  void segments(std::string_view t, const SegMrkScanner& scanner, std::size_t content_start,
                bool target, Shards& out) {
    const std::string_view content = t.substr(content_start);
    for (const SegMrkView& m : scanner.marks()) add(m, content, target, out);
  }

  void add(const SegMrkView& s, std::string_view content, bool target, Shards& out) {
    const std::string_view inner = content.substr(s.inner_start, s.inner_end - s.inner_start);
    MidEntry e = mid_entry(s.mid, inner);
    ids_.clear();
    verify_scan::inline_ids(target ? verify_scan::accept_changes(inner, accepted_) : inner, ids_);
    e.piece = piece_;
    e.ids_at = static_cast<std::uint32_t>(f_.ids.size());
    append_ids(f_.ids, ids_);
    e.ids_len = static_cast<std::uint32_t>(f_.ids.size() - e.ids_at);
    out[shard_of(e, out.size())].push_back(e);
  }

  // The locked definitions of a seg-defs block, appended in file order. A definition is read
  // whatever the order of its attributes (read_definition_id).
  std::optional<base::Error> locked_of(std::string_view body) {
    defs_.clear();
    for (std::size_t from = 0;;) {
      auto t = next_definition_tag(body, from);
      if (!t) break;
      from = t->end;
      if (auto d = read_definition_id(body.substr(t->attrs_start, t->attrs_end - t->attrs_start)))
        defs_.push_back(*d);
    }
    for (const auto& d : defs_) {
      if (d.rest.find("locked=\"true\"") == std::string_view::npos) continue;
      MidEntry e = mid_entry(d.id, {});
      e.piece = piece_;
      e.order = static_cast<std::uint32_t>(f_.locked.size());
      f_.locked.push_back(d.id);
      f_.locked_by_shard[shard_of(e, f_.locked_by_shard.size())].push_back(e);
    }
    return std::nullopt;
  }

  std::uint32_t piece_;
  bool want_locked_;
  const RevisionKinds& revs_;
  PieceFound& f_;
  std::string_view t_;
  scan_bytes::TagEnds ends_;
  verify_scan::RevisionMarkReader mark_reader_;
  std::size_t next_mark_ = 0;
  bool source_open_ = false, target_open_ = false, in_unit_ = false;
  std::size_t source_content_ = 0, target_content_ = 0;
  SegMrkScanner source_marks_, target_marks_;
  Block defs_block_ = Block::before;
  std::size_t defs_start_ = 0, defs_end_ = 0;
  std::vector<std::string_view> ids_;
  std::string accepted_;
  std::vector<verify_scan::RevisionMark> marks_;
  std::vector<DefinitionId> defs_;
};

// Whether every revision mark of the text names a definition of its own kind.
bool revisions_match(std::string_view text, const RevisionKinds& revs) {
  std::vector<verify_scan::RevisionMark> marks;
  verify_scan::revision_marks(text, marks);
  for (const auto& m : marks) {
    auto it = revs.find(m.id);
    if (it == revs.end() || it->second != m.deleted) return false;
  }
  return true;
}

// The target segments of a piece of the pre-patch copy whose mids are locked in the patched text
// (the table of each shard), by shard in file order: only a locked segment is compared with its
// copy, and keeping every other target would hold a table of the whole copy. Nothing is kept of
// a piece that is not UTF-8 when asked to check.
struct alignas(64) PrePiece {
  Shards targets;
  bool valid = true;
};

void read_pre_targets(std::string_view piece, Utf8 check, const std::vector<MidTable>& locked,
                      PrePiece& out) {
  out.targets.resize(locked.size());
  if (check == Utf8::validate && !base::utf8_valid(piece)) {
    out.valid = false;
    return;
  }
  // Each target's markers are read as soon as it is found, while its bytes are in cache.
  std::vector<SegMrkView> marks;
  for (std::size_t from = 0;;) {
    const auto e = first_target_element(piece.substr(from), false, Utf8::trusted);
    if (!e) return;
    const std::string_view content =
        piece.substr(from + e->content_start, e->content_end - e->content_start);
    from += e->end;
    scan_seg_mrk_views(content, marks);
    for (const SegMrkView& m : marks) {
      const MidEntry entry =
          mid_entry(m.mid, content.substr(m.inner_start, m.inner_end - m.inner_start));
      const std::size_t shard = shard_of(entry, locked.size());
      if (locked[shard].find(entry)) out.targets[shard].push_back(entry);
    }
  }
}

// The entries of one shard of every piece, in file order.
template <class Piece, class Side>
std::vector<const MidEntry*> shard_items(const std::vector<Piece>& found, std::size_t shard,
                                         Side&& side) {
  std::size_t n = 0;
  for (const Piece& f : found) n += side(f)[shard].size();
  std::vector<const MidEntry*> items;
  items.reserve(n);
  for (const Piece& f : found)
    for (const MidEntry& e : side(f)[shard]) items.push_back(&e);
  return items;
}
const Shards& sources_of(const PieceFound& f) { return f.sources; }
const Shards& targets_of(const PieceFound& f) { return f.targets; }
const Shards& pre_targets_of(const PrePiece& p) { return p.targets; }
const Shards& locked_entries_of(const PieceFound& f) { return f.locked_by_shard; }

}  // namespace

std::optional<std::string> segment_at(std::string_view text, std::size_t offset) {
  for (const ElementSpan& u : find_trans_units(text)) {
    if (offset < u.start) break;
    if (offset >= u.end) continue;
    const std::string_view unit = text.substr(u.start, u.end - u.start);
    const std::vector<SegMrkSpan> marks = scan_seg_mrks(unit, Utf8::trusted);
    for (const SegMrkSpan& m : marks)
      if (offset >= u.start + m.start && offset < u.start + m.end) return m.mid;
    if (!marks.empty()) return marks.front().mid;
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// The pre-patch side of a verification: none, the copy's text, or its targets read beforehand.
struct PreSide {
  std::optional<std::string_view> text;
  const PrePatchTargets* read = nullptr;
  bool present() const { return text || read; }
};

// The targets read beforehand of the locked mids (the table of each shard), as read_pre_targets
// gives them from the copy; none when some locked mid was not asked for.
std::optional<PrePiece> pre_targets_read_before(const PrePatchTargets& pre, const std::vector<PieceFound>& found,
                                                const std::vector<MidTable>& locked) {
  for (const PieceFound& f : found)
    for (std::string_view mid : f.locked)
      if (!std::binary_search(pre.mids.begin(), pre.mids.end(), mid, std::less<>())) return std::nullopt;
  PrePiece out;
  out.targets.resize(locked.size());
  out.valid = pre.valid;
  if (!pre.valid) return out;
  for (const auto& [mid, content] : pre.targets) {
    const MidEntry entry = mid_entry(mid, content);
    const std::size_t shard = shard_of(entry, locked.size());
    if (locked[shard].find(entry)) out.targets[shard].push_back(entry);
  }
  return out;
}

// How many shards the mids of a text read in `pieces` pieces are joined in: a few per thread that
// can run at once, each thread taking the next when it is done with one, so that the tables of a
// shard are gone before the thread builds the next one's and the tables held at once are those of
// the shards running, not of all mids.
std::size_t join_shards(std::size_t pieces) {
  return std::min<std::size_t>(
      pieces, std::max<std::size_t>(1, std::thread::hardware_concurrency()) * g_join_shards_per_thread.load());
}

// One walk over piece k of `well_formed`, the piece `index` of the whole text: its well-formedness
// and, in the same pass over its tags, sources and targets by mid, locked definitions and
// revision marks.
void read_verify_piece(WellFormedPieces& well_formed, std::size_t k, std::uint32_t index, std::size_t shards,
                       bool want_locked, const RevisionKinds& revs, PieceFound& f) {
  // The "<" the walk passes, kept per thread so that their room is reused.
  thread_local std::vector<std::uint32_t> lts;
  const std::size_t covered = well_formed.walk(k, lts);
  const std::string_view piece = well_formed.piece(k);
  f.sources.resize(shards);
  f.targets.resize(shards);
  f.locked_by_shard.resize(shards);
  // Room for a segment per side in about every kilobyte (a unit with its markup and both
  // languages takes about that), spread over the shards, spares most regrowth copies.
  const std::size_t guess = piece.size() / 1024 / shards + 1;
  for (std::size_t s = 0; s < shards; ++s) {
    f.sources[s].reserve(guess);
    f.targets[s].reserve(guess);
  }
  f.ids.reserve(piece.size() / 64);
  VerifyPieceReader(index, want_locked, revs, f, piece).read(lts, covered);
}

// The targets read beforehand of the locked mids (the table of each shard), or the error of a
// locked mid that was not read.
base::Result<std::vector<PrePiece>> pre_found_of(const std::vector<PieceFound>& found, std::size_t shards,
                                                 const PrePatchTargets& pre) {
  std::vector<MidTable> locked(shards);
  run_pieces(shards, [&](std::size_t s) { locked[s] = MidTable(shard_items(found, s, locked_entries_of)); });
  auto before = pre_targets_read_before(pre, found, locked);
  if (!before) return base::make_error("PRE_PATCH_INCOMPLETE", "a locked segment's target was not read before");
  std::vector<PrePiece> out;
  out.push_back(std::move(*before));
  return out;
}

// Per shard of mids: the last target of each mid against the last source of that mid, inline
// tag ids compared once changes are accepted; then each locked segment's last target against
// the pre-patch copy's. `r` comes with the well-formedness found; the rest is filled in here.
// `content_missing`, for pieces read in parts, is set when a locked segment's last target was
// read without its content.
base::Result<PatchVerification> join_found(std::vector<PieceFound>& found, std::size_t shards, bool pre_present,
                                           const std::vector<PrePiece>& pre_found, bool revisions_ok,
                                           std::optional<base::Error> header_error, PatchVerification r,
                                           std::atomic<bool>* content_missing = nullptr) {
  const std::size_t n = found.size();
  // A copy that is not UTF-8 gives no targets: each locked segment with a target now counts as
  // changed.
  const bool pre_ok =
      std::all_of(pre_found.begin(), pre_found.end(), [](const PrePiece& p) { return p.valid; });
  const auto ids_of = [&](const MidEntry& e) {
    return std::string_view(found[e.piece].ids).substr(e.ids_at, e.ids_len);
  };
  std::vector<std::size_t> locked_base(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) locked_base[i + 1] = locked_base[i] + found[i].locked.size();
  std::vector<char> locked_changed(locked_base[n], 0);
  std::vector<std::vector<TagMismatch>> mismatches(shards);
  run_pieces(shards, [&](std::size_t s) {
    const MidTable sources(shard_items(found, s, sources_of));
    const MidTable targets(shard_items(found, s, targets_of));
    const auto& items = targets.items();
    for (std::uint32_t i = 0; i < items.size(); ++i) {
      const MidEntry& t = *items[i];
      if (!targets.is_last(i)) continue;  // a later target of this mid wins
      const MidEntry* src = sources.find(t);
      if (!src) continue;
      if (ids_of(*src) == ids_of(t)) continue;
      mismatches[s].push_back(
          {std::string(t.mid), decode_ids(ids_of(*src)), decode_ids(ids_of(t))});
    }
    if (!pre_present || locked_base[n] == 0) return;
    const MidTable before = pre_ok ? MidTable(shard_items(pre_found, s, pre_targets_of)) : MidTable();
    for (const PieceFound& f : found) {
      for (const MidEntry& id : f.locked_by_shard[s]) {
        const MidEntry* now = targets.find(id);
        const MidEntry* was = before.find(id);
        if (!now && !was) continue;
        // Read in parts, a target's content is kept only where its unit locks it (`order` 1).
        if (content_missing && now && was && now->order == 0) content_missing->store(true);
        if (!now || !was || now->content != was->content)
          locked_changed[locked_base[id.piece] + id.order] = 1;
      }
    }
  });
  for (auto& m : mismatches)
    r.tagMismatch.insert(r.tagMismatch.end(), std::make_move_iterator(m.begin()),
                         std::make_move_iterator(m.end()));
  std::sort(r.tagMismatch.begin(), r.tagMismatch.end(),
            [](const TagMismatch& x, const TagMismatch& y) { return x.mid < y.mid; });

  if (pre_present) {
    for (PieceFound& f : found) {
      if (f.failed) return std::move(*f.failed);
    }
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < found[i].locked.size(); ++k) {
        if (locked_changed[locked_base[i] + k]) r.lockedChanged.emplace_back(found[i].locked[k]);
      }
    }
  }

  if (header_error) return std::move(*header_error);
  r.revIntegrityOk = revisions_ok;
  r.passed = r.wellFormed && r.revIntegrityOk && r.tagMismatch.empty();
  return r;
}

base::Result<PatchVerification> verify_against(std::string_view patched, const PreSide& pre, Utf8 check) {
  PatchVerification r;
  if (check == Utf8::validate && !base::utf8_valid(patched)) {
    r.wellFormed = false;
    r.revIntegrityOk = true;
    r.passed = false;
    r.fault = xml_well_formed(patched);
    return r;
  }
  // The well-formedness walk and the reading below take the same pieces, each piece on one
  // thread while its bytes are in cache.
  WellFormedPieces well_formed(patched, Utf8::trusted);

  // The revision definitions of the header's block, which every revision mark must name.
  auto header_defs = header_rev_defs(patched);
  RevisionKinds revs;
  if (header_defs) {
    for (const HeaderRevDef& d : *header_defs) revs[d.id] = d.deleted;
  }

  // One walk per piece: sources and targets by mid, locked definitions, revision marks.
  const std::size_t n = well_formed.pieces();
  const std::size_t shards = join_shards(n);
  std::vector<PieceFound> found(n);
  run_pieces(n, [&](std::size_t i) {
    read_verify_piece(well_formed, i, static_cast<std::uint32_t>(i), shards, pre.present(), revs, found[i]);
  });
  // Then the pre-patch copy's targets of the locked mids, when there are any.
  const bool any_locked =
      std::any_of(found.begin(), found.end(), [](const PieceFound& f) { return !f.locked.empty(); });
  std::vector<PrePiece> pre_found;
  if (pre.present() && any_locked) {
    if (pre.text) {
      std::vector<MidTable> locked(shards);
      run_pieces(shards, [&](std::size_t s) { locked[s] = MidTable(shard_items(found, s, locked_entries_of)); });
      const std::vector<std::string_view> pre_pieces = cut_at_unit_ends(*pre.text, piece_count(pre.text->size()));
      pre_found.resize(pre_pieces.size());
      run_pieces(pre_pieces.size(), [&](std::size_t k) { read_pre_targets(pre_pieces[k], check, locked, pre_found[k]); });
    } else {
      LINVO_ASSIGN_OR_RETURN(pre_found, pre_found_of(found, shards, *pre.read));
    }
  }
  r.fault = well_formed.result();
  r.wellFormed = r.fault.ok;
  if (!r.wellFormed) r.faultMid = segment_at(patched, r.fault.offset);
  // A seg-source block open at the end of a piece closes in a later one, and a revision id open
  // there ends in a later one too: those two readings are redone over the whole text (a rare
  // text).
  if (std::any_of(found.begin(), found.end(), [](const PieceFound& f) { return f.sources_open; })) {
    for (PieceFound& f : found)
      for (auto& shard : f.sources) shard.clear();
    VerifyPieceReader(0, false, revs, found[0], patched).sources(patched);
  }
  bool revisions_ok = true;
  if (std::any_of(found.begin(), found.end(), [](const PieceFound& f) { return f.marks_open; })) {
    revisions_ok = revisions_match(patched, revs);
  } else {
    for (const PieceFound& f : found) revisions_ok = revisions_ok && f.revisions_ok;
  }
  std::optional<base::Error> header_error;
  if (!header_defs) header_error = std::move(header_defs).take_error();
  return join_found(found, shards, pre.present(), pre_found, revisions_ok, std::move(header_error), std::move(r));
}

}  // namespace

base::Result<PatchVerification> verify_patched_text(std::string_view patched,
                                                    std::optional<std::string_view> pre_patch,
                                                    Utf8 check) {
  return verify_against(patched, PreSide{pre_patch, nullptr}, check);
}

base::Result<PatchVerification> verify_patched_text(std::string_view patched, const PrePatchTargets& pre_patch,
                                                    Utf8 check) {
  return verify_against(patched, PreSide{std::nullopt, &pre_patch}, check);
}

namespace {

// Points every view that the reading of a piece keeps into its part at a copy of the piece's own,
// so that the part may be let go: the mids, and the contents of the targets of the mids that the
// piece locks, which are marked (`order` 1). Other contents are dropped: only a locked segment's
// target is compared by its content.
void own_part_views(PieceFound& f) {
  std::vector<std::string_view> locked(f.locked.begin(), f.locked.end());
  std::sort(locked.begin(), locked.end());
  const auto keeps = [&locked](std::string_view mid) {
    return !locked.empty() && std::binary_search(locked.begin(), locked.end(), mid);
  };
  std::size_t bytes = 0;
  for (const auto& shard : f.sources)
    for (const MidEntry& e : shard) bytes += e.mid.size();
  for (const auto& shard : f.targets)
    for (const MidEntry& e : shard) bytes += e.mid.size() + (keeps(e.mid) ? e.content.size() : 0);
  for (std::string_view mid : f.locked) bytes += mid.size();
  f.owned = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(bytes, 1));
  char* at = f.owned.get();
  const auto own = [&at](std::string_view v) {
    if (!v.empty()) std::memcpy(at, v.data(), v.size());
    const std::string_view copy(at, v.size());
    at += v.size();
    return copy;
  };
  for (auto& shard : f.sources)
    for (MidEntry& e : shard) {
      e.mid = own(e.mid);
      e.content = {};
    }
  for (auto& shard : f.targets)
    for (MidEntry& e : shard) {
      const bool keep = keeps(e.mid);
      e.mid = own(e.mid);
      e.content = keep ? own(e.content) : std::string_view();
      e.order = keep ? 1 : 0;
    }
  for (std::string_view& mid : f.locked) mid = own(mid);
  for (auto& shard : f.locked_by_shard)
    for (MidEntry& e : shard) e.mid = f.locked[e.order];
}

}  // namespace

// The reading's own types are this file's; the class names only a base.
struct PatchVerificationInParts::State {
  virtual ~State() = default;
};

namespace {

struct PartsState final : PatchVerificationInParts::State {
  explicit PartsState(Utf8 utf8) : check(utf8), well_formed(utf8) {}
  Utf8 check;
  bool standing = true;
  bool any_part = false;
  std::vector<HeaderRevDef> header_defs;  // of the first part, which holds the whole header
  RevisionKinds revs;                     // views into header_defs
  // As many shards as the whole text's pieces could want: the pieces are not known beforehand.
  std::size_t shards = join_shards(std::numeric_limits<std::size_t>::max());
  std::vector<PieceFound> found;  // every part's pieces, in file order
  WellFormedParts well_formed;
};

}  // namespace

PatchVerificationInParts::PatchVerificationInParts(Utf8 check) : state_(std::make_unique<PartsState>(check)) {}

PatchVerificationInParts::~PatchVerificationInParts() = default;

bool PatchVerificationInParts::standing() const { return static_cast<const PartsState&>(*state_).standing; }

std::vector<std::string> PatchVerificationInParts::locked_mids() const {
  std::vector<std::string> mids;
  for (const PieceFound& f : static_cast<const PartsState&>(*state_).found)
    for (std::string_view mid : f.locked) mids.emplace_back(mid);
  std::sort(mids.begin(), mids.end());
  mids.erase(std::unique(mids.begin(), mids.end()), mids.end());
  return mids;
}

void PatchVerificationInParts::feed(std::string_view part) {
  PartsState& s = static_cast<PartsState&>(*state_);
  if (!s.standing) return;
  if (!s.any_part) {
    s.any_part = true;
    // The header ends at the first unit's (or body's, group's, file's) start tag: when that lies
    // in the first part, the header's definitions are the whole text's.
    auto defs = find_header_blocks(part).end < part.size() ? header_rev_defs(part)
                                                            : base::Result<std::vector<HeaderRevDef>>(
                                                                  base::Error{"the header goes on past the part"});
    if (!defs) {
      s.standing = false;
      return;
    }
    s.header_defs = std::move(defs).value();
    for (const HeaderRevDef& d : s.header_defs) s.revs[d.id] = d.deleted;
  }
  WellFormedPieces walks(part, s.check);
  const std::size_t base = s.found.size();
  s.found.resize(base + walks.pieces());
  run_pieces(walks.pieces(), [&](std::size_t k) {
    PieceFound& f = s.found[base + k];
    read_verify_piece(walks, k, static_cast<std::uint32_t>(base + k), s.shards, true, s.revs, f);
    own_part_views(f);
  });
  s.well_formed.feed_walked(walks);
  // What the whole road would read again over the whole text (a block or a mark's id open at a
  // cut), or a walk that met a fault: the parts cannot answer for it.
  if (!s.well_formed.ok()) s.standing = false;
  for (std::size_t k = base; k < s.found.size(); ++k)
    if (s.found[k].sources_open || s.found[k].marks_open) s.standing = false;
}

std::optional<base::Result<PatchVerification>> PatchVerificationInParts::finish(const PrePatchTargets* pre_patch) {
  PartsState& s = static_cast<PartsState&>(*state_);
  if (!s.standing || !s.any_part || !s.well_formed.closed()) return std::nullopt;
  const bool any_locked =
      std::any_of(s.found.begin(), s.found.end(), [](const PieceFound& f) { return !f.locked.empty(); });
  std::vector<PrePiece> pre_found;
  if (pre_patch && any_locked) {
    auto read = pre_found_of(s.found, s.shards, *pre_patch);
    if (!read) return base::Result<PatchVerification>(std::move(read).take_error());
    pre_found = std::move(read).value();
  }
  bool revisions_ok = true;
  for (const PieceFound& f : s.found) revisions_ok = revisions_ok && f.revisions_ok;
  PatchVerification r;
  r.wellFormed = true;
  std::atomic<bool> content_missing{false};
  auto joined = join_found(s.found, s.shards, pre_patch != nullptr, pre_found, revisions_ok, std::nullopt,
                           std::move(r), &content_missing);
  if (content_missing.load()) return std::nullopt;
  return joined;
}

std::size_t TEST_set_join_shards_per_thread(std::size_t shards) {
  return g_join_shards_per_thread.exchange(std::max<std::size_t>(1, shards));
}

PrePatchTargets pre_patch_targets(std::string_view pre_patch, std::vector<std::string> mids, Utf8 check) {
  PrePatchTargets out;
  std::sort(mids.begin(), mids.end());
  mids.erase(std::unique(mids.begin(), mids.end()), mids.end());
  out.mids = std::move(mids);
  // Nothing asked, nothing to read: a locked segment of the written file then stands for itself
  // (the verification answers that it was not read beforehand).
  if (out.mids.empty()) return out;
  // The copy is read as the verification reads it, in pieces, every target of an asked mid kept;
  // the last of each mid is the one it compares.
  std::vector<MidEntry> asked;
  asked.reserve(out.mids.size());
  for (const std::string& mid : out.mids) asked.push_back(mid_entry(mid, {}));
  std::vector<const MidEntry*> items;
  items.reserve(asked.size());
  for (const MidEntry& e : asked) items.push_back(&e);
  const std::vector<MidTable> table{MidTable(std::move(items))};
  const std::vector<std::string_view> pieces = cut_at_unit_ends(pre_patch, piece_count(pre_patch.size()));
  std::vector<PrePiece> read(pieces.size());
  run_pieces(pieces.size(), [&](std::size_t k) { read_pre_targets(pieces[k], check, table, read[k]); });
  out.valid = std::all_of(read.begin(), read.end(), [](const PrePiece& p) { return p.valid; });
  if (!out.valid) return out;
  const MidTable last(shard_items(read, 0, pre_targets_of));
  for (const MidEntry& e : asked)
    if (const MidEntry* t = last.find(e)) out.targets.emplace_back(std::string(t->mid), std::string(t->content));
  return out;
}

base::Result<PatchVerification> verify_patched_file(
    const std::filesystem::path& patched, const std::optional<std::filesystem::path>& pre_patch) {
  auto text = engine_read_text_file(patched);
  if (!text.ok()) return std::move(text).take_error();
  std::optional<std::string> pre;
  if (pre_patch) {
    auto p = engine_read_text_file(*pre_patch);
    if (!p.ok()) return std::move(p).take_error();
    pre = std::move(p).value();
  }
  return verify_patched_text(*text, pre ? std::optional<std::string_view>(*pre) : std::nullopt,
                             Utf8::trusted);
}

}  // namespace linvo::engine
