#include "engine/src/verify.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <unordered_map>

#include "base/utf8.hpp"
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
// can be megabytes long).
template <class F>
void for_each_delimited(std::string_view text, std::string_view open, std::string_view close,
                        F&& f) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t o = scan_bytes::find_str(text, open, pos);
    if (o == std::string_view::npos) return;
    const std::size_t c = scan_bytes::find_str(text, close, o + open.size());
    if (c == std::string_view::npos) return;  // no later opener can be closed either
    if (!f(text.substr(o + open.size(), c - o - open.size()))) return;
    pos = c + close.size();
  }
}

}  // namespace

namespace {

// (mid, content of an outermost seg marker) pairs, as views into the text that was scanned, in
// file order.
using MidViews = std::vector<std::pair<std::string_view, std::string_view>>;

void add_segments(std::string_view content, std::vector<SegMrkView>& marks, MidViews& out) {
  scan_seg_mrk_views(content, marks);
  for (const SegMrkView& s : marks)
    out.emplace_back(s.mid, content.substr(s.inner_start, s.inner_end - s.inner_start));
}

// The targets' pairs in file order.
MidViews target_pairs(std::string_view text) {
  MidViews out;
  std::vector<SegMrkView> marks;
  for (const ElementSpan& e : find_target_elements(text, Utf8::trusted))
    add_segments(text.substr(e.content_start, e.content_end - e.content_start), marks, out);
  return out;
}

// mid -> position in a file-order pair list, a later occurrence replacing an earlier one. One flat
// open-addressing table: a document has a pair per segment, and a node per entry (what a standard
// map allocates) costs more than the scan that found them.
class MidIndex {
 public:
  explicit MidIndex(const MidViews& pairs) : pairs_(pairs) {
    std::size_t cap = 16;
    while (cap < pairs.size() * 2) cap <<= 1;
    slots_.assign(cap, kEmpty);
    mask_ = cap - 1;
    for (std::uint32_t i = 0; i < pairs.size(); ++i) slots_[slot_of(pairs[i].first)] = i;
  }
  // The winning position of `mid`, or kEmpty.
  std::uint32_t position(std::string_view mid) const { return slots_[slot_of(mid)]; }
  const std::string_view* find(std::string_view mid) const {
    const std::uint32_t i = position(mid);
    return i == kEmpty ? nullptr : &pairs_[i].second;
  }
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

 private:
  // The slot that holds `mid`, or the empty slot where it would go.
  std::size_t slot_of(std::string_view mid) const {
    std::size_t h = std::hash<std::string_view>{}(mid) & mask_;
    while (slots_[h] != kEmpty && pairs_[slots_[h]].first != mid) h = (h + 1) & mask_;
    return h;
  }
  const MidViews& pairs_;
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
};

// The inline tag ids of a content, sorted ascending in byte order.
void inline_ids(std::string_view content, std::vector<std::string_view>& ids) {
  ids.clear();
  verify_scan::inline_ids(content, ids);
  std::sort(ids.begin(), ids.end());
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

  // Sources and targets by mid.
  MidViews sources;
  std::vector<SegMrkView> marks;
  for_each_delimited(patched, "<seg-source>", "</seg-source>", [&](std::string_view content) {
    add_segments(content, marks, sources);
    return true;
  });
  const MidIndex source_of(sources);
  const MidViews target_list = target_pairs(patched);
  const MidIndex targets(target_list);

  // Inline tag ids of each translated segment against its source, changes accepted. Only the
  // last target of a mid counts; the list is put in mid order at the end.
  std::vector<std::string_view> sids, tids;
  std::string accepted_buf;
  for (std::uint32_t i = 0; i < target_list.size(); ++i) {
    const auto& [mid, tgt] = target_list[i];
    if (targets.position(mid) != i) continue;  // a later target of this mid wins
    const std::string_view* src = source_of.find(mid);
    if (!src) continue;
    inline_ids(*src, sids);
    inline_ids(verify_scan::accept_changes(tgt, accepted_buf), tids);
    if (sids != tids) {
      r.tagMismatch.push_back({std::string(mid), std::vector<std::string>(sids.begin(), sids.end()),
                               std::vector<std::string>(tids.begin(), tids.end())});
    }
  }
  std::sort(r.tagMismatch.begin(), r.tagMismatch.end(),
            [](const TagMismatch& x, const TagMismatch& y) { return x.mid < y.mid; });

  // Locked segments whose target the patch changed.
  if (pre_patch) {
    std::vector<std::string_view> locked;
    std::vector<verify_scan::DefinitionMatch> defs;
    std::optional<base::Error> failed;
    for (const ElementSpan& u : find_trans_units(patched, Utf8::trusted)) {
      const std::string_view unit = patched.substr(u.start, u.end - u.start);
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
      if (failed) return std::move(*failed);
    }
    // The pre-patch copy is read only when some segment is locked.
    const bool pre_ok =
        !locked.empty() && (check == Utf8::trusted || base::utf8_valid(*pre_patch));
    const MidViews before_list = pre_ok ? target_pairs(*pre_patch) : MidViews{};
    const MidIndex before(before_list);
    for (std::string_view id : locked) {
      const std::string_view* now = targets.find(id);
      const std::string_view* was = before.find(id);
      if (!now && !was) continue;
      if (!now || !was || *now != *was) r.lockedChanged.emplace_back(id);
    }
  }

  // Every revision mark against the revision definitions of the header's block.
  auto defs = header_rev_defs(patched);
  if (!defs) return std::move(defs).take_error();
  std::unordered_map<std::string_view, bool> revs;  // id -> is a deletion
  for (const HeaderRevDef& d : *defs) revs[d.id] = d.deleted;
  std::vector<verify_scan::RevisionMark> revision_marks;
  verify_scan::revision_marks(patched, revision_marks);
  r.revIntegrityOk = true;
  for (const auto& m : revision_marks) {
    auto it = revs.find(m.id);
    if (it == revs.end() || it->second != m.deleted) r.revIntegrityOk = false;
  }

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
