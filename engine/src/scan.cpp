/*
 * Locates segment markers, translation units, targets and segment definitions in SDLXLIFF text and
 * reports them as byte offsets. The walkers jump from one candidate "<" to the next, remember what
 * is open at the moment, and emit a span when the matching end tag arrives. Nested mrk tags need a
 * stack, which SegMrkScanner keeps; targets and definition blocks need just one open slot.
 * Functions with a check parameter validate on entry, and the patterns then run on the text as
 * trusted; functions without one leave validity to the caller. The byte helpers at the end pick a
 * vector version for the processor on first use.
 */
#include "engine/src/scan.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/utf8.hpp"
#include "engine/src/scan_bytes.hpp"
#include "engine/src/util.hpp"

namespace linvo::engine {

namespace {

using base::Regex;
using base::Utf8;
using namespace scan_bytes;

// The attribute patterns of a marker start tag, for attribute texts that hold a non-ASCII byte
// (where \b and \d are Unicode-aware). ASCII attribute texts are read by hand, with the same
// result.
const Regex& scan_mid_re() {
  // Group 1 holds the digits alone. The function-local static is compiled on first use, and the
  // language makes that initialization safe when several threads arrive together.
  static const Regex re = Regex::fixed(R"re(\bmid="(\d+)")re");
  return re;
}
const Regex& scan_seg_mtype_re() {
  static const Regex re = Regex::fixed(R"re(\bmtype="seg")re");
  return re;
}

bool valid_or_trusted(std::string_view text, Utf8 check) {
  return check == Utf8::trusted || base::utf8_valid(text);
}

// Marks "nothing open" in the walkers below. Zero would not do, because an element may start at
// offset 0.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The first `NAME="` at or after `from` in an ASCII attribute text that does not follow a word
// character (the pattern's \b), or npos.
std::size_t find_ascii_attr(std::string_view attrs, std::string_view name_eq_quote,
                            std::size_t from) {
  for (;;) {
    std::size_t k = find_str(attrs, name_eq_quote, from);
    if (k == npos) return npos;
    // The start of the text counts as a boundary, as it does for \b. In xmid="7" mid="8" the hit
    // at 1 follows the word character x and is passed over, so the result is 9.
    if (k == 0 || !ascii_word(static_cast<unsigned char>(attrs[k - 1]))) return k;
    from = k + 1;
  }
}

// What a marker start tag's attribute text says of it: whether it is a seg marker, and its mid
// when it is one with a decimal mid.
struct MarkerKind {
  // A mid is set only together with seg, so callers may test mid first and treat seg without mid
  // as the remaining case.
  bool seg = false;
  std::optional<std::string_view> mid;
};
MarkerKind seg_marker_kind(std::string_view attrs) {
  if (!ascii_only(attrs)) {
    if (!scan_seg_mtype_re().is_match(attrs, Utf8::trusted)) return {};
    auto m = scan_mid_re().find(attrs, 0, Utf8::trusted);
    if (!m) return {true, std::nullopt};
    return {true, m->group(attrs, 1)};
  }
  // The type is tested before the mid, so a mid on another kind of marker is never returned.
  if (find_ascii_attr(attrs, R"(mtype="seg")", 0) == npos) return {};
  // A mid that is empty or not purely digits does not end the search: mid="a1" mid="12" gives 12,
  // as the pattern would by moving on to its next match.
  for (std::size_t from = 0;;) {
    std::size_t k = find_ascii_attr(attrs, R"(mid=")", from);
    if (k == npos) return {true, std::nullopt};
    // Five bytes are the length of mid=" so d is the first byte of the value.
    std::size_t d = k + 5;
    std::size_t e = d;
    while (e < attrs.size() && attrs[e] >= '0' && attrs[e] <= '9') ++e;
    if (e > d && e < attrs.size() && attrs[e] == '"') return {true, attrs.substr(d, e - d)};
    from = k + 1;
  }
}

// Calls fn(ElementSpan, bare) for each bounded target element; fn returns false to stop.
template <class F>
void for_each_target(std::string_view text, F&& fn) {
  // A start of kNone means no target is open. The two end offsets stay 0 until the end tag fills
  // them in, and the callback sees the span only after that.
  ElementSpan open{kNone, kNone, 0, 0};  // the target start tag open at the moment, if any
  bool open_bare = false;
  TagEnds ends(text);
  std::size_t pos = 0;
  for (;;) {
    // Every tag this walk acts on is named t...: targets and unit bounds.
    std::size_t p = find_tag_start_wide(text, 't', pos);
    if (p == npos) return;
    std::string_view rest = text.substr(p);
    if (rest.starts_with("</target>")) {
      if (open.start != kNone) {
        open.content_end = p;
        open.end = p + 9;
        if (!fn(open, open_bare)) return;
      }
      // Clearing the slot makes a second "</target>" in a row pair with nothing.
      open.start = kNone;
      pos = p + 9;
      continue;
    }
    // Both unit tags also begin with t, so the same search stops at them and no second pass is
    // needed to keep targets inside their unit.
    if (std::size_t u = unit_boundary_at(text, p)) {  // a unit ends or starts: nothing crosses it
      open.start = kNone;
      pos = p + u;
      continue;
    }
    if (rest.starts_with("<target")) {
      const std::size_t q = p + 7;
      if (q < text.size() && text[q] == '>') {
        open = ElementSpan{p, q + 1, 0, 0};
        open_bare = true;
        pos = q + 1;
        continue;
      }
      // The byte after the name must end it, so <targets> and <target-x> are not taken for
      // targets.
      if (q < text.size() && (text[q] == '/' || space_at(text, q))) {
        std::size_t gt = ends.tag_end(q);
        if (gt != npos) {
          // In <target>a<target/>b</target> the self-closing tag clears the slot, so the final end
          // tag finds nothing open and no span is reported.
          if (is_self_closing_attrs(text.substr(q, gt - q))) {
            open.start = kNone;  // no content; an earlier unclosed target ends here too
          } else {
            open = ElementSpan{p, gt + 1, 0, 0};
            open_bare = false;
          }
          pos = gt + 1;
          continue;
        }
      }
    }
    // Reached for other tags in t and for a target tag without its own ">". The search resumes one
    // byte on and the open target, if any, is kept.
    pos = p + 1;
  }
}

}  // namespace

// The text id="1" / with trailing blanks is self-closing, and so is a lone slash; an empty text is
// not.
bool is_self_closing_attrs(std::string_view attrs) {
  std::string_view t = trim_end_white_space(attrs);
  return !t.empty() && t.back() == '/';
}

// Room for a deep nesting and many markers from the start: besides sparing regrowth, scanners
// working on several threads at once then never write to storage that shares a cache line with
// another thread's (a few small blocks side by side cost more than the whole scan).
SegMrkScanner::SegMrkScanner() {
  stack_.reserve(16);
  marks_.reserve(16);
}

// Must run before the tags of a new content, since entries left open by the last one would hide
// its markers. Clearing a vector keeps its capacity, so the storage reserved at construction is
// reused.
void SegMrkScanner::reset(std::size_t content_start) {
  base_ = content_start;
  stack_.clear();
  marks_.clear();
  without_mid_ = 0;
}

void SegMrkScanner::start_tag(std::string_view text, std::size_t lt, std::size_t gt) {
  std::string_view attrs = text.substr(lt + 4, gt - (lt + 4));
  const MarkerKind kind = seg_marker_kind(attrs);
  // Both offsets are unsigned, so lt must not lie before the content start given to reset, or the
  // subtraction wraps round.
  const std::size_t start = lt - base_, tag_end = gt + 1 - base_;
  if (is_self_closing_attrs(attrs)) {
    // No end tag will follow a self-closing marker, so it is never pushed. Inside another marker
    // it is just part of that marker's content.
    if (!stack_.empty()) return;
    if (kind.mid) marks_.push_back(SegMrkView{*kind.mid, start, tag_end, tag_end, tag_end, true});
    else if (kind.seg) ++without_mid_;
    return;
  }
  // Markers of other types are pushed too. Without their entry, their "</mrk>" would pop the
  // enclosing seg marker and cut its content short.
  stack_.push_back(Open{kind.mid, start, tag_end, kind.seg});
}

void SegMrkScanner::end_tag(std::size_t lt) {
  if (stack_.empty()) return;  // stray end tag
  const Open top = stack_.back();
  stack_.pop_back();
  // A marker is reported only when its removal empties the stack, which is what makes it
  // outermost. In a seg marker holding one nested mrk, the first end tag takes the depth from 2 to
  // 1 and returns; the second takes it to 0 and reports.
  if (!stack_.empty()) return;
  if (top.mid) {
    const std::size_t at = lt - base_;
    // For <mrk mtype="seg" mid="5">Hi</mrk> at offset 0 the start tag ends at 25 and the end tag
    // begins at 27, giving start 0, inner 25 to 27 and end 33.
    marks_.push_back(SegMrkView{*top.mid, top.start, at + 6, top.tag_end, at, false});
  } else if (top.seg) {
    ++without_mid_;
  }
}

// The mids in the result point into the scanned content, so they are usable only while that text
// lives. Markers come out in closing order, which for outermost ones is also text order.
void scan_seg_mrk_views(std::string_view content, std::vector<SegMrkView>& out) {
  // One scanner per thread, so that its storage is reused across calls.
  thread_local SegMrkScanner scanner;
  scanner.reset(0);
  TagEnds ends(content);
  std::size_t pos = 0;
  for (;;) {
    std::size_t p = find_tag_start(content, 'm', pos);  // only mrk tags take part
    if (p == npos) break;
    std::string_view rest = content.substr(p);
    if (rest.starts_with("</mrk>")) {
      scanner.end_tag(p);
      pos = p + 6;
      continue;
    }
    // The name must end after "<mrk", so a longer name starting with the same letters does not
    // disturb the nesting.
    if (!rest.starts_with("<mrk") || !name_ends_at(content, p + 4)) {
      pos = p + 1;
      continue;
    }
    const std::size_t gt = ends.tag_end(p + 4);
    if (gt == npos) {
      pos = p + 1;
      continue;
    }
    scanner.start_tag(content, p, gt);
    pos = gt + 1;
  }
  out.assign(scanner.marks().begin(), scanner.marks().end());
}

// Copies each mid into a string, so this result, unlike the views, may outlive the content.
std::vector<SegMrkSpan> scan_seg_mrks(std::string_view content, Utf8 check) {
  std::vector<SegMrkSpan> out;
  if (!valid_or_trusted(content, check)) return out;
  std::vector<SegMrkView> views;
  scan_seg_mrk_views(content, views);
  out.reserve(views.size());
  for (const SegMrkView& v : views) {
    out.push_back(SegMrkSpan{std::string(v.mid), v.start, v.end, v.inner_start, v.inner_end,
                             v.self_closing});
  }
  return out;
}

std::vector<ElementSpan> find_trans_units(std::string_view text, Utf8 check) {
  std::vector<ElementSpan> out;
  if (!valid_or_trusted(text, check)) return out;
  static constexpr std::string_view kClose = "</trans-unit>";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = find_unit_open(text, pos);
    if (open == npos) break;
    const std::size_t open_end = open + 11;
    std::size_t close = find_str(text, kClose, open_end);
    if (close == npos) break;  // no later opener can be closed either
    // An opener before this closer starts the unit the closer ends; this one stays unclosed.
    std::size_t later = find_unit_open(text.substr(0, close), open_end);
    if (later != npos) {
      pos = later;
      continue;
    }
    out.push_back(ElementSpan{open, open_end, close, close + kClose.size()});
    pos = close + kClose.size();
  }
  return out;
}

std::vector<ElementSpan> find_target_elements(std::string_view text, Utf8 check) {
  std::vector<ElementSpan> out;
  if (!valid_or_trusted(text, check)) return out;
  for_each_target(text, [&](const ElementSpan& e, bool) {
    out.push_back(e);
    return true;
  });
  return out;
}

std::optional<ElementSpan> first_target_element(std::string_view text, bool bare_start_tag_only,
                                                Utf8 check) {
  std::optional<ElementSpan> found;
  if (!valid_or_trusted(text, check)) return found;
  for_each_target(text, [&](const ElementSpan& e, bool bare) {
    // Returning true carries on to the next target, so one with attributes is passed over rather
    // than ending the search.
    if (bare_start_tag_only && !bare) return true;
    found = e;
    return false;
  });
  return found;
}

// The block ends at the nearest end tag, without counting nested blocks of the same name. An
// opener with no closer after it gives none at once, as a later opener could not be closed either.
std::optional<ElementSpan> find_bare_block(std::string_view text, std::string_view name,
                                           std::size_t from) {
  std::string open;
  open.reserve(name.size() + 3);
  open.append("<").append(name).append(">");
  std::size_t s = find_str(text, open, from);
  if (s == npos) return std::nullopt;
  std::string close;
  close.reserve(name.size() + 3);
  close.append("</").append(name).append(">");
  const std::size_t cs = s + open.size();
  std::size_t e = find_str(text, close, cs);
  if (e == npos) return std::nullopt;
  return ElementSpan{s, cs, e, e + close.size()};
}

std::optional<DefinitionTag> next_definition_tag(std::string_view block, std::size_t from) {
  TagEnds ends(block);
  for (;;) {
    std::size_t k = find_str(block, "<sdl:seg", from);
    if (k == npos) return std::nullopt;
    const std::size_t a = k + 8;
    // The white space test also rejects "<sdl:seg-defs", which shares the prefix but has "-" at
    // this position.
    if (a < block.size() && space_at(block, a)) {
      std::size_t gt = ends.tag_end(a);
      if (gt != npos) return DefinitionTag{k, a, gt, gt + 1};
    }
    from = k + 1;
  }
}

namespace {

// The definition pattern's head \s+id="(\d+)" for an attribute text with a non-ASCII byte, where
// \s and \d are Unicode-aware.
const Regex& scan_first_id_re() {
  static const Regex re = Regex::fixed(R"re(\A\s+id="(\d+)")re");
  return re;
}

// The value of an id="digits" attribute anywhere in the tag, found by walking the attributes.
std::optional<std::string_view> walked_id(std::string_view a) {
  // Quoted values are skipped whole, so text inside them is never read as an attribute. White
  // space between attributes is not required: after a closing quote the next name may follow
  // directly.
  std::size_t i = 0;
  for (;;) {
    while (i < a.size() && space_at(a, i)) ++i;
    const std::size_t name = i;
    while (i < a.size() && a[i] != '=' && a[i] != '/' && !space_at(a, i)) ++i;
    // Ends the walk at the end of the text, at the slash of a self-closing tag, or at a name
    // without "=".
    if (i == name || i >= a.size() || a[i] != '=') return std::nullopt;
    const std::string_view attr = a.substr(name, i - name);
    if (++i >= a.size() || (a[i] != '"' && a[i] != '\'')) return std::nullopt;
    const char quote = a[i++];
    const std::size_t value = i;
    const std::size_t close = find_byte(a, quote, value);
    if (close == npos) return std::nullopt;
    i = close + 1;
    // A single-quoted or empty id is passed over and the walk goes on, whereas a double-quoted id
    // with other characters than ASCII digits ends it with none.
    if (attr != "id" || quote != '"' || close == value) continue;
    const std::string_view v = a.substr(value, close - value);
    bool digits = true;
    for (char c : v) digits = digits && c >= '0' && c <= '9';
    return digits ? std::optional<std::string_view>(v) : std::nullopt;
  }
}

}  // namespace

std::optional<DefinitionId> read_definition_id(std::string_view a) {
  if (!ascii_only(a)) {
    if (auto m = scan_first_id_re().find(a, 0, Utf8::trusted)) return DefinitionId{*m->group(a, 1), a.substr(m->end())};
  } else {
    std::size_t i = 0;
    while (i < a.size() && space_at(a, i)) ++i;
    // At least one white space character is required, matching \s+ in the pattern. For ` id="12"
    // conf="Draft"` i is 1, d is 5 and e is 7, so the id is 12 and the rest starts at 8, before
    // conf.
    if (i > 0 && a.substr(i).starts_with(R"(id=")")) {
      const std::size_t d = i + 4;
      std::size_t e = d;
      while (e < a.size() && a[e] >= '0' && a[e] <= '9') ++e;
      if (e > d && e < a.size() && a[e] == '"') return DefinitionId{a.substr(d, e - d), a.substr(e + 1)};
    }
  }
  // The whole attribute text is returned here, because attributes such as locked may stand before
  // the id and would be lost in a remainder.
  if (auto id = walked_id(a)) return DefinitionId{*id, a};
  return std::nullopt;
}

std::vector<ElementSpan> find_seg_defs_elements(std::string_view text) {
  std::vector<ElementSpan> out;
  // While this is kNone, open_start is stale and must not be read. A unit boundary or a
  // self-closing start tag resets this one alone.
  std::size_t open_content = kNone;  // content start of the block open at the moment
  std::size_t open_start = kNone;
  TagEnds ends(text);
  std::size_t pos = 0;
  for (;;) {
    std::size_t p = find_byte(text, '<', pos);
    if (p == npos) break;
    std::string_view rest = text.substr(p);
    if (rest.starts_with("</sdl:seg-defs>")) {
      if (open_content != kNone) out.push_back(ElementSpan{open_start, open_content, p, p + 15});
      open_content = kNone;
      pos = p + 15;
      continue;
    }
    if (std::size_t u = unit_boundary_at(text, p)) {
      open_content = kNone;
      pos = p + u;
      continue;
    }
    if (rest.starts_with("<sdl:seg-defs") && name_ends_at(text, p + 13)) {
      std::size_t gt = ends.tag_end(p + 13);
      if (gt != npos) {
        bool self_closing = is_self_closing_attrs(text.substr(p + 13, gt - (p + 13)));
        open_content = self_closing ? kNone : gt + 1;
        open_start = p;
        pos = gt + 1;
        continue;
      }
    }
    pos = p + 1;
  }
  return out;
}

}  // namespace linvo::engine

namespace linvo::engine::scan_bytes {

namespace {

#if defined(__x86_64__)
// The target attribute lets this compile without building the whole program for AVX-512, so it may
// be called only after the processor check in choose_lt_masks. Bit i of masks[k] stands for byte
// 64 * k + i.
__attribute__((target("avx512bw"))) void lt_masks_avx512(const char* p, std::uint64_t masks[4]) {
  const __m512i lt = _mm512_set1_epi8('<');
  for (int k = 0; k < 4; ++k) {
    masks[k] = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p + 64 * k), lt);
  }
}

__attribute__((target("avx2"))) void lt_masks_avx2(const char* p, std::uint64_t masks[4]) {
  const __m256i lt = _mm256_set1_epi8('<');
  for (int k = 0; k < 4; ++k) {
    // The move mask is a signed int. Going through uint32_t stops a match in byte 31 from being
    // sign-extended over the upper half of the 64-bit mask.
    const auto lo = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64 * k)), lt)));
    const auto hi = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64 * k + 32)), lt)));
    masks[k] = (static_cast<std::uint64_t>(hi) << 32) | lo;
  }
}

// find_tag_start 64 (or 32) positions at a time; the last positions are left to it.
__attribute__((target("avx512bw"))) std::size_t tag_start_avx512(std::string_view t, char c,
                                                                 std::size_t i) {
  const char* s = t.data();
  const std::size_t n = t.size();
  const __m512i lt = _mm512_set1_epi8('<');
  const __m512i slash = _mm512_set1_epi8('/');
  const __m512i name = _mm512_set1_epi8(c);
  // The bound is 66 because the third load starts at i + 2 and reads 64 bytes. With 100 bytes, the
  // block at 0 runs, the one at 64 does not fit, and the scalar search takes 64 to 99.
  for (; i + 66 <= n; i += 64) {
    const __mmask64 at_lt = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(s + i), lt);
    if (at_lt == 0) continue;
    const __m512i b = _mm512_loadu_si512(s + i + 1);
    const __mmask64 start = _mm512_cmpeq_epi8_mask(b, name);
    const __mmask64 end = _mm512_cmpeq_epi8_mask(b, slash) &
                          _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(s + i + 2), name);
    // A hit needs "<" followed by the letter, or by "/" and then the letter. The lowest set bit is
    // the earliest position, which keeps hits in text order.
    if (const __mmask64 m = at_lt & (start | end); m != 0)
      return i + static_cast<std::size_t>(__builtin_ctzll(m));
  }
  return find_tag_start(t, c, i);
}

__attribute__((target("avx2"))) std::size_t tag_start_avx2(std::string_view t, char c,
                                                           std::size_t i) {
  const char* s = t.data();
  const std::size_t n = t.size();
  const __m256i lt = _mm256_set1_epi8('<');
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i name = _mm256_set1_epi8(c);
  // Same scheme with 32-byte blocks: the load at i + 2 needs 34 readable bytes.
  for (; i + 34 <= n; i += 32) {
    const __m256i at_lt =
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)), lt);
    if (_mm256_testz_si256(at_lt, at_lt)) continue;
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 1));
    const __m256i start = _mm256_cmpeq_epi8(b, name);
    const __m256i end = _mm256_and_si256(
        _mm256_cmpeq_epi8(b, slash),
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 2)), name));
    const auto m = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(at_lt, _mm256_or_si256(start, end))));
    if (m != 0) return i + static_cast<std::size_t>(__builtin_ctz(m));
  }
  return find_tag_start(t, c, i);
}
#endif

void lt_masks_portable(const char* p, std::uint64_t masks[4]) {
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  for (int k = 0; k < 4; ++k) {
    std::uint64_t m = 0;
    for (int j = 0; j < 4; ++j) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 64 * k + 16 * j));
      // Each 16-byte piece yields 16 bits, shifted to its place: piece 3 fills bits 48 to 63.
      // Widening to 64 bits has to come before the shift.
      m |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, lt))))
           << (16 * j);
    }
    masks[k] = m;
  }
#else
  for (int k = 0; k < 4; ++k) {
    std::uint64_t m = 0;
    for (int i = 0; i < 64; ++i) m |= std::uint64_t{p[64 * k + i] == '<'} << i;
    masks[k] = m;
  }
#endif
}

using LtMasksFn = void (*)(const char*, std::uint64_t*);

// Tries the widest instruction set first. The versions fill the masks identically, so the choice
// affects speed and not results.
LtMasksFn choose_lt_masks() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512bw")) return &lt_masks_avx512;
  if (__builtin_cpu_supports("avx2")) return &lt_masks_avx2;
#endif
  return &lt_masks_portable;
}

using TagStartFn = std::size_t (*)(std::string_view, char, std::size_t);

TagStartFn choose_tag_start() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512bw")) return &tag_start_avx512;
  if (__builtin_cpu_supports("avx2")) return &tag_start_avx2;
#endif
  return &find_tag_start;
}

}  // namespace

// The choice is made once, on the first call, and then reused by all threads.
std::size_t find_tag_start_wide(std::string_view t, char c, std::size_t from) {
  static const TagStartFn fn = choose_tag_start();
  return fn(t, c, from);
}

// Reads exactly 256 bytes from p whichever version runs, so the caller must have that many
// readable; no alignment is needed.
void lt_masks_256(const char* p, std::uint64_t masks[4]) {
  static const LtMasksFn fn = choose_lt_masks();
  fn(p, masks);
}

// Cuts out the one character at i before matching, so the cost does not grow with the text. The
// offset must be the first byte of a character, since the slice is passed as trusted UTF-8.
bool word_at_slow(std::string_view t, std::size_t i) {
  static const base::Regex re = base::Regex::fixed(R"(\A\w)");
  return re.is_match(t.substr(i, base::utf8_seq_len(t, i)), base::Utf8::trusted);
}

bool space_at_slow(std::string_view t, std::size_t i) {
  static const base::Regex re = base::Regex::fixed(R"(\A\s)");
  return re.is_match(t.substr(i, base::utf8_seq_len(t, i)), base::Utf8::trusted);
}

std::size_t find_unit_open(std::string_view t, std::size_t from) {
  for (;;) {
    std::size_t p = find_str(t, "<trans-unit", from);
    if (p == npos || name_ends_at(t, p + 11)) return p;
    from = p + 1;
  }
}

// Returns how many bytes to step over, with 0 for no boundary so that callers can use it as a
// condition. For an opener that is just "<trans-unit", 11 bytes, and the walk goes on through its
// attributes.
std::size_t unit_boundary_at(std::string_view t, std::size_t p) {
  std::string_view rest = t.substr(p);
  if (rest.starts_with("</trans-unit>")) return 13;
  if (rest.starts_with("<trans-unit") && name_ends_at(t, p + 11)) return 11;
  return 0;
}

}  // namespace linvo::engine::scan_bytes
