#include "engine/src/verify.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <unordered_map>

#include "base/utf8.hpp"
#include "engine/src/pieces.hpp"
#include "engine/src/scan.hpp"
#include "engine/src/scan_bytes.hpp"
#include "engine/src/track.hpp"
#include "engine/src/util.hpp"
#include "engine/src/verify_scan.hpp"
#include "engine/src/well_formed.hpp"

namespace linvo::engine {

using base::Regex;
using base::Utf8;

const Regex& verify_sdl_seg_re() {
  static const Regex& re = Regex::fixed("<sdl:seg\\s+id=\"(\\d+)\"([^>]*)>");
  return re;
}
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
struct MidEntry {
  std::uint64_t word = 0;
  std::uint64_t hash = 0;
  std::string_view mid;
  std::string_view content;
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
  e.hash = mix(e.word);
  return e;
}

bool same_mid(const MidEntry& a, const MidEntry& b) {
  if (a.word != b.word) return false;
  return (a.mid.size() <= 8 && b.mid.size() <= 8) || a.mid == b.mid;
}

// The shard of a mid among `shards`: the joins of several pieces run per shard, each on its own
// thread, and a mid always lands in the same one.
std::size_t shard_of(const MidEntry& e, std::size_t shards) {
  return static_cast<std::size_t>(((e.hash >> 32) * shards) >> 32);
}

// mid -> the last of a file-order entry list that holds it. One flat open-addressing table whose
// slots carry the key word, so that a probe touches the entry only to confirm a long mid.
class MidTable {
 public:
  MidTable() = default;
  explicit MidTable(std::vector<const MidEntry*> items) : items_(std::move(items)) {
    std::size_t cap = 16;
    while (cap < items_.size() * 2) cap <<= 1;
    slots_.assign(cap, Slot{0, kEmpty});
    mask_ = cap - 1;
    for (std::uint32_t i = 0; i < items_.size(); ++i) {
      Slot& s = slots_[slot_of(*items_[i])];
      s = Slot{items_[i]->word, i};
    }
  }
  const std::vector<const MidEntry*>& items() const { return items_; }
  // The winning position of the entry's mid, or kEmpty.
  std::uint32_t position(const MidEntry& e) const {
    return slots_.empty() ? kEmpty : slots_[slot_of(e)].index;
  }
  const MidEntry* find(const MidEntry& e) const {
    const std::uint32_t i = position(e);
    return i == kEmpty ? nullptr : items_[i];
  }
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

 private:
  struct Slot {
    std::uint64_t word;
    std::uint32_t index;
  };
  // The slot that holds the mid, or the empty slot where it would go.
  std::size_t slot_of(const MidEntry& e) const {
    std::size_t h = e.hash & mask_;
    while (slots_[h].index != kEmpty &&
           (slots_[h].word != e.word || !same_mid(*items_[slots_[h].index], e)))
      h = (h + 1) & mask_;
    return h;
  }
  std::vector<const MidEntry*> items_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// The inline tag ids of a content, sorted ascending in byte order.
void inline_ids(std::string_view content, std::vector<std::string_view>& ids) {
  ids.clear();
  verify_scan::inline_ids(content, ids);
  std::sort(ids.begin(), ids.end());
}

// Entries by shard, each shard in file order.
using Shards = std::vector<std::vector<MidEntry>>;

void add_segments(std::string_view content, std::vector<SegMrkView>& marks, Shards& out) {
  scan_seg_mrk_views(content, marks);
  for (const SegMrkView& s : marks) {
    MidEntry e = mid_entry(s.mid, content.substr(s.inner_start, s.inner_end - s.inner_start));
    out[shard_of(e, out.size())].push_back(e);
  }
}

// The segments of every seg-source block of `text`. Returns true when a block was left open at
// the end of the text.
bool add_sources(std::string_view text, std::vector<SegMrkView>& marks, Shards& out) {
  return for_each_delimited(text, "<seg-source>", "</seg-source>", [&](std::string_view content) {
    add_segments(content, marks, out);
    return true;
  });
}

// What one piece of the patched text holds. Targets and units never cross the cut after a
// "</trans-unit>"; a seg-source block or a revision mark's id can, and the piece says so.
struct PieceFound {
  Shards sources, targets;
  std::vector<std::string_view> locked;  // file order
  std::optional<base::Error> failed;
  bool sources_open = false;  // a seg-source block still open at the piece's end
  bool marks_open = false;    // a revision mark's id still open at the piece's end
  bool revisions_ok = true;
};

using RevisionKinds = std::unordered_map<std::string_view, bool>;  // id -> is a deletion

bool revisions_match(std::string_view text, const RevisionKinds& revs,
                     std::vector<verify_scan::RevisionMark>& marks, bool& closed) {
  marks.clear();
  closed = verify_scan::revision_marks(text, marks);
  for (const auto& m : marks) {
    auto it = revs.find(m.id);
    if (it == revs.end() || it->second != m.deleted) return false;
  }
  return true;
}

// The locked definitions of the units of `text` (each unit's first seg-defs block), in file
// order. Errors: the pattern's limit on a non-ASCII block.
std::optional<base::Error> add_locked(std::string_view text, std::vector<std::string_view>& locked) {
  std::vector<verify_scan::DefinitionMatch> defs;
  std::optional<base::Error> failed;
  for (const ElementSpan& u : find_trans_units(text, Utf8::trusted)) {
    const std::string_view unit = text.substr(u.start, u.end - u.start);
    for_each_delimited(unit, "<sdl:seg-defs>", "</sdl:seg-defs>", [&](std::string_view body) {
      defs.clear();
      if (scan_bytes::ascii_only(body)) {
        verify_scan::ascii_definitions(body, defs);
      } else {  // \s and \d take non-ASCII characters too
        auto segs = verify_sdl_seg_re().try_find_all(body, Utf8::trusted);
        if (!segs) {
          failed = std::move(segs).take_error();
          return false;
        }
        for (const auto& m : *segs) defs.push_back({*m.group(body, 1), *m.group(body, 2)});
      }
      for (const auto& d : defs) {
        if (d.rest.find("locked=\"true\"") != std::string_view::npos) locked.push_back(d.id);
      }
      return false;  // the first block of the unit only
    });
    if (failed) return failed;
  }
  return std::nullopt;
}

void read_piece(std::string_view piece, bool last, bool want_locked, const RevisionKinds& revs,
                PieceFound& f) {
  std::vector<SegMrkView> marks;
  f.sources_open = add_sources(piece, marks, f.sources) && !last;
  for (const ElementSpan& e : find_target_elements(piece, Utf8::trusted))
    add_segments(piece.substr(e.content_start, e.content_end - e.content_start), marks, f.targets);
  if (want_locked) f.failed = add_locked(piece, f.locked);
  std::vector<verify_scan::RevisionMark> rev_marks;
  bool closed = true;
  f.revisions_ok = revisions_match(piece, revs, rev_marks, closed);
  f.marks_open = !closed && !last;
}

// Whether some `mid="..."` of the content names a mid of the table: a marker's mid is always
// such a value, so a content without one holds no segment the table asks for.
bool names_any(std::string_view content, const MidTable& wanted) {
  for (std::size_t from = 0;;) {
    const std::size_t k = scan_bytes::find_str(content, "mid=\"", from);
    if (k == scan_bytes::npos) return false;
    const std::size_t v = k + 5;
    const std::size_t q = scan_bytes::find_byte(content, '"', v);
    if (q == scan_bytes::npos) return false;
    if (q > v && wanted.find(mid_entry(content.substr(v, q - v), {}))) return true;
    from = k + 1;
  }
}

// The target segments of `text` whose mid the table holds, in file order.
void add_wanted_targets(std::string_view text, const MidTable& wanted, std::vector<MidEntry>& out) {
  std::vector<SegMrkView> marks;
  for (const ElementSpan& e : find_target_elements(text, Utf8::trusted)) {
    const std::string_view content = text.substr(e.content_start, e.content_end - e.content_start);
    if (!names_any(content, wanted)) continue;
    scan_seg_mrk_views(content, marks);
    for (const SegMrkView& s : marks) {
      MidEntry m = mid_entry(s.mid, content.substr(s.inner_start, s.inner_end - s.inner_start));
      if (wanted.find(m)) out.push_back(m);
    }
  }
}

// The entries of one shard of every piece, in file order.
std::vector<const MidEntry*> shard_items(const std::vector<PieceFound>& found, std::size_t shard,
                                         Shards PieceFound::*side) {
  std::size_t n = 0;
  for (const PieceFound& f : found) n += (f.*side)[shard].size();
  std::vector<const MidEntry*> items;
  items.reserve(n);
  for (const PieceFound& f : found)
    for (const MidEntry& e : (f.*side)[shard]) items.push_back(&e);
  return items;
}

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

base::Result<PatchVerification> verify_patched_text(std::string_view patched,
                                                    std::optional<std::string_view> pre_patch,
                                                    Utf8 check) {
  PatchVerification r;
  if (check == Utf8::validate && !base::utf8_valid(patched)) {
    r.wellFormed = false;
    r.revIntegrityOk = true;
    r.passed = false;
    r.fault = xml_well_formed(patched);
    return r;
  }
  r.fault = xml_well_formed(patched, Utf8::trusted);
  r.wellFormed = r.fault.ok;
  if (!r.wellFormed) r.faultMid = segment_at(patched, r.fault.offset);

  // The revision definitions of the header's block, which every revision mark must name.
  auto header_defs = header_rev_defs(patched);
  RevisionKinds revs;
  if (header_defs) {
    for (const HeaderRevDef& d : *header_defs) revs[d.id] = d.deleted;
  }

  // One walk per piece: sources and targets by mid, locked definitions, revision marks.
  const std::vector<std::string_view> pieces =
      cut_at_unit_ends(patched, piece_count(patched.size()));
  const std::size_t n = pieces.size();
  std::vector<PieceFound> found(n);
  for (PieceFound& f : found) {
    f.sources.resize(n);
    f.targets.resize(n);
  }
  run_pieces(n, [&](std::size_t i) {
    read_piece(pieces[i], i + 1 == n, pre_patch.has_value(), revs, found[i]);
  });
  // A seg-source block open at a cut closes in a later piece, and a revision id open at a cut
  // ends there too: those two readings are redone over the whole text (a rare text).
  if (std::any_of(found.begin(), found.end(), [](const PieceFound& f) { return f.sources_open; })) {
    for (PieceFound& f : found)
      for (auto& shard : f.sources) shard.clear();
    std::vector<SegMrkView> marks;
    add_sources(patched, marks, found[0].sources);
  }
  bool revisions_ok = true;
  if (std::any_of(found.begin(), found.end(), [](const PieceFound& f) { return f.marks_open; })) {
    std::vector<verify_scan::RevisionMark> marks;
    bool closed = true;
    revisions_ok = revisions_match(patched, revs, marks, closed);
  } else {
    for (const PieceFound& f : found) revisions_ok = revisions_ok && f.revisions_ok;
  }

  // Per shard of mids: the last target of each mid against the last source of that mid, inline
  // tag ids compared once changes are accepted.
  std::vector<MidTable> targets(n);
  std::vector<std::vector<TagMismatch>> mismatches(n);
  run_pieces(n, [&](std::size_t s) {
    const MidTable sources(shard_items(found, s, &PieceFound::sources));
    targets[s] = MidTable(shard_items(found, s, &PieceFound::targets));
    std::vector<std::string_view> sids, tids;
    std::string accepted_buf;
    const auto& items = targets[s].items();
    for (std::uint32_t i = 0; i < items.size(); ++i) {
      const MidEntry& t = *items[i];
      if (targets[s].position(t) != i) continue;  // a later target of this mid wins
      const MidEntry* src = sources.find(t);
      if (!src) continue;
      inline_ids(src->content, sids);
      inline_ids(verify_scan::accept_changes(t.content, accepted_buf), tids);
      if (sids != tids) {
        mismatches[s].push_back({std::string(t.mid),
                                 std::vector<std::string>(sids.begin(), sids.end()),
                                 std::vector<std::string>(tids.begin(), tids.end())});
      }
    }
  });
  for (auto& m : mismatches)
    r.tagMismatch.insert(r.tagMismatch.end(), std::make_move_iterator(m.begin()),
                         std::make_move_iterator(m.end()));
  std::sort(r.tagMismatch.begin(), r.tagMismatch.end(),
            [](const TagMismatch& x, const TagMismatch& y) { return x.mid < y.mid; });

  // Locked segments whose target the patch changed.
  if (pre_patch) {
    for (PieceFound& f : found) {
      if (f.failed) return std::move(*f.failed);
    }
    std::vector<MidEntry> locked;
    for (const PieceFound& f : found)
      for (std::string_view id : f.locked) locked.push_back(mid_entry(id, {}));
    // The pre-patch copy is read only when some segment is locked, and then only the targets
    // that name a locked mid.
    const bool pre_ok =
        !locked.empty() && (check == Utf8::trusted || base::utf8_valid(*pre_patch));
    std::vector<MidEntry> before_list;
    if (pre_ok) {
      std::vector<const MidEntry*> wanted_items;
      wanted_items.reserve(locked.size());
      for (const MidEntry& e : locked) wanted_items.push_back(&e);
      const MidTable wanted(std::move(wanted_items));
      const std::vector<std::string_view> pre_pieces =
          cut_at_unit_ends(*pre_patch, piece_count(pre_patch->size()));
      std::vector<std::vector<MidEntry>> pre_found(pre_pieces.size());
      run_pieces(pre_pieces.size(), [&](std::size_t i) {
        add_wanted_targets(pre_pieces[i], wanted, pre_found[i]);
      });
      for (auto& p : pre_found) before_list.insert(before_list.end(), p.begin(), p.end());
    }
    std::vector<const MidEntry*> before_items;
    before_items.reserve(before_list.size());
    for (const MidEntry& e : before_list) before_items.push_back(&e);
    const MidTable before(std::move(before_items));
    for (const MidEntry& id : locked) {
      const MidEntry* now = targets[shard_of(id, n)].find(id);
      const MidEntry* was = before.find(id);
      if (!now && !was) continue;
      if (!now || !was || now->content != was->content) r.lockedChanged.emplace_back(id.mid);
    }
  }

  if (!header_defs) return std::move(header_defs).take_error();
  r.revIntegrityOk = revisions_ok;
  r.passed = r.wellFormed && r.revIntegrityOk && r.tagMismatch.empty();
  return r;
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
