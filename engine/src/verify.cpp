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

// ---------------------------------------------------------------------------------------------
// Well-formedness

namespace {

constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNs = "http://www.w3.org/2000/xmlns/";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The first byte of a character XML does not allow anywhere in a document (C0 controls other
// than tab, LF and CR; U+FFFE and U+FFFF; surrogates and out-of-range values cannot occur in
// valid UTF-8), or of an ill-formed UTF-8 sequence; npos when there is none.
std::size_t first_non_xml_char(std::string_view t, bool known_utf8) {
  const std::size_t bad_utf8 = known_utf8 ? std::string_view::npos : base::utf8_first_invalid(t);
  const std::size_t n = bad_utf8 == std::string_view::npos ? t.size() : bad_utf8;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a control other than tab, LF and CR is the answer at once; a 0xEF
  // (the lead byte of U+FFFE/U+FFFF, and of the full-width punctuation Chinese text is full of)
  // is looked at with the two bytes after it.
  {
    const __m128i c1f = _mm_set1_epi8(0x1F);
    const __m128i ef = _mm_set1_epi8(static_cast<char>(0xEF));
    const __m128i tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    for (; i + 16 <= n; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
      const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, c1f), x);
      const __m128i allowed =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, tab), _mm_cmpeq_epi8(x, lf)), _mm_cmpeq_epi8(x, cr));
      auto flagged = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(allowed, control)) |
                                           _mm_movemask_epi8(_mm_cmpeq_epi8(x, ef)));
      while (flagged != 0) {
        const std::size_t j = i + static_cast<std::size_t>(__builtin_ctz(flagged));
        if (static_cast<unsigned char>(t[j]) != 0xEF) return j;
        if (j + 2 < n && static_cast<unsigned char>(t[j + 1]) == 0xBF &&
            (static_cast<unsigned char>(t[j + 2]) & 0xFE) == 0xBE)
          return j;
        flagged &= flagged - 1;
      }
    }
  }
#endif
  // Eight bytes at a time past words with no byte below 0x20 and no 0xEF (the lead byte of
  // U+FFFE/U+FFFF); only words that hold one are looked at byte by byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, t.data() + i, 8);
    const std::uint64_t below_20 = (w - kOnes * 0x20) & ~w & kHigh;
    const std::uint64_t x = w ^ (kOnes * 0xEF);
    const std::uint64_t is_ef = (x - kOnes) & ~x & kHigh;
    if (below_20 | is_ef) break;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) return i;
    if (c == 0xEF && i + 2 < n && static_cast<unsigned char>(t[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(t[i + 2]) & 0xFE) == 0xBE)
      return i;
    // Back to whole words once past a clean word boundary.
    if ((i & 7) == 7 && c != 0xEF) {
      for (std::size_t j = i + 1; j + 8 <= n; j += 8) {
        std::uint64_t w;
        std::memcpy(&w, t.data() + j, 8);
        const std::uint64_t below_20 = (w - kOnes * 0x20) & ~w & kHigh;
        const std::uint64_t x = w ^ (kOnes * 0xEF);
        const std::uint64_t is_ef = (x - kOnes) & ~x & kHigh;
        if (below_20 | is_ef) break;
        i = j + 7;
      }
    }
  }
  return bad_utf8;
}

class WfChecker {
 public:
  // `known_utf8`: the caller has already found the text to be valid UTF-8.
  WfChecker(std::string_view t, bool known_utf8) : t_(t), known_utf8_(known_utf8) {}

  WellFormedResult run() {
    markup_pass();
    // The first place a reader would stop: a forbidden character before the first markup fault
    // wins.
    const std::size_t bad_char = first_non_xml_char(t_, known_utf8_);
    if (bad_char != std::string_view::npos && (result_.ok || bad_char < result_.offset)) {
      result_ = WellFormedResult{};
      fail(bad_char, base::utf8_first_invalid(t_) == bad_char ? "invalid UTF-8" : "a character XML does not allow");
    }
    return result_;
  }

 private:
  void markup_pass() {
    std::size_t i = 0;
    const std::size_t n = t_.size();
    while (i < n) {
      std::size_t lt = t_.find('<', i);
      const std::size_t text_end = lt == std::string_view::npos ? n : lt;
      if (!check_text(i, text_end)) return;
      if (lt == std::string_view::npos) return;
      i = lt;
      if (!markup(i)) return;
    }
  }

  bool fail(std::size_t at, std::string reason) {
    result_.ok = false;
    result_.offset = at;
    result_.reason = std::move(reason);
    return false;
  }

  // Character data: no "]]>", and every reference resolves.
  bool check_text(std::size_t from, std::size_t to) {
    // The next "]]>" of the whole text is searched for once and kept until the walk passes it (a
    // text node ends at "<" or at the end, so one that starts before `to` lies inside the node).
    if (!cdata_searched_ || cdata_end_at_ < from) {
      cdata_end_at_ = scan_bytes::find_str(t_, "]]>", from);
      cdata_searched_ = true;
    }
    if (cdata_end_at_ < to) return fail(cdata_end_at_, "\"]]>\" in text");
    return check_refs(from, to);
  }

  // Every "&" in [from, to) must start a predefined entity or a reference to an XML character.
  // Spans come in text order, so the next "&" is kept the same way as the next "]]>".
  bool check_refs(std::size_t from, std::size_t to) {
    if (!amp_searched_ || amp_at_ < from) {
      amp_at_ = t_.find('&', from);
      amp_searched_ = true;
    }
    for (; amp_at_ < to; amp_at_ = t_.find('&', amp_at_ + 1)) {
      const std::size_t p = amp_at_;
      // The ";" must lie in the same span: a reference does not run on into the next node.
      const std::size_t semi = t_.substr(0, to).find(';', p + 1);
      if (semi == std::string_view::npos) return fail(p, "unterminated reference");
      std::string_view ref = t_.substr(p + 1, semi - p - 1);
      if (!ref.empty() && ref[0] == '#') {
        std::uint64_t v = 0;
        std::string_view digits = ref.substr(1);
        int base = 10;
        if (!digits.empty() && digits[0] == 'x') {
          base = 16;
          digits.remove_prefix(1);
        }
        if (digits.empty()) return fail(p, "empty character reference");
        for (char c : digits) {
          int d;
          if (c >= '0' && c <= '9') d = c - '0';
          else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
          else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
          else return fail(p, "malformed character reference");
          v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
          if (v > 0x10FFFF) return fail(p, "character reference out of range");
        }
        if (!is_xml_char(static_cast<std::uint32_t>(v)))
          return fail(p, "reference to a character outside XML");
      } else if (ref != "lt" && ref != "gt" && ref != "amp" && ref != "apos" && ref != "quot") {
        return fail(p, "unknown entity");
      }
    }
    return true;
  }

  bool starts(std::size_t at, std::string_view s) const { return t_.substr(at, s.size()) == s; }

  bool markup(std::size_t& i) {
    const std::size_t n = t_.size();
    if (i + 1 >= n) return fail(i, "unclosed tag");
    const char c = t_[i + 1];
    if (c == '!') {
      if (starts(i, "<!--")) return skip_to(i, i + 4, "-->", "unclosed comment");
      if (starts(i, "<![CDATA[")) return skip_to(i, i + 9, "]]>", "unclosed CDATA section");
      if (i + 9 <= n) {
        std::string word(t_.substr(i + 2, 7));
        for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (word == "DOCTYPE") return skip_doctype(i);
      }
      return fail(i, "broken markup");
    }
    if (c == '?') return skip_to(i, i + 2, "?>", "unclosed processing instruction");
    if (c == '/') return end_tag(i);
    return start_tag(i);
  }

  bool skip_to(std::size_t& i, std::size_t from, std::string_view close, const char* reason) {
    const std::size_t e = scan_bytes::find_str(t_, close, from);
    if (e == std::string_view::npos) return fail(i, reason);
    i = e + close.size();
    return true;
  }

  bool skip_doctype(std::size_t& i) {
    int depth = 0;
    char quote = 0;
    for (std::size_t p = i + 9; p < t_.size(); ++p) {
      const char ch = t_[p];
      if (quote) {
        if (ch == quote) quote = 0;
      } else if (ch == '"' || ch == '\'') {
        quote = ch;
      } else if (ch == '[') {
        ++depth;
      } else if (ch == ']') {
        if (depth > 0) --depth;
      } else if (ch == '>' && depth == 0) {
        i = p + 1;
        return true;
      }
    }
    return fail(i, "unclosed document type");
  }

  bool end_tag(std::size_t& i) {
    const std::size_t gt = t_.find('>', i + 2);
    if (gt == std::string_view::npos) return fail(i, "unclosed end tag");
    std::string_view name = t_.substr(i + 2, gt - i - 2);
    while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
    if (open_.empty()) return fail(i, "end tag without an open element");
    if (open_.back().name != name) return fail(i, "end tag does not match the open element");
    bindings_.resize(open_.back().ns_mark);
    open_.pop_back();
    i = gt + 1;
    return true;
  }

  // Finds the ">" that closes the tag starting at i, outside quoted values.
  std::size_t tag_end(std::size_t i) const {
    char quote = 0;
    for (std::size_t p = i + 1; p < t_.size(); ++p) {
      const char ch = t_[p];
      if (quote) {
        if (ch == quote) quote = 0;
      } else if (ch == '"' || ch == '\'') {
        quote = ch;
      } else if (ch == '>') {
        return p;
      }
    }
    return std::string_view::npos;
  }

  bool declared(std::string_view prefix) const {
    if (prefix == "xml") return true;
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it)
      if (it->first == prefix) return !it->second.empty();
    return false;
  }

  struct Attr {
    std::string_view name;
    std::string_view value;
    std::size_t at;
  };

  bool start_tag(std::size_t& i) {
    const std::size_t gt = tag_end(i);
    if (gt == std::string_view::npos) return fail(i, "unclosed tag");
    std::size_t body_end = gt;
    const bool empty = gt > i + 1 && t_[gt - 1] == '/';
    if (empty) --body_end;
    std::size_t p = i + 1;
    while (p < body_end && !is_space(t_[p])) ++p;
    const std::string_view name = t_.substr(i + 1, p - i - 1);
    if (name.empty()) return fail(i, "tag without a name");

    attrs_.clear();
    while (true) {
      while (p < body_end && is_space(t_[p])) ++p;
      if (p >= body_end) break;
      const std::size_t name_start = p;
      while (p < body_end && !is_space(t_[p]) && t_[p] != '=') ++p;
      const std::string_view aname = t_.substr(name_start, p - name_start);
      if (aname.empty()) return fail(name_start, "attribute without a name");
      while (p < body_end && is_space(t_[p])) ++p;
      if (p >= body_end || t_[p] != '=') return fail(name_start, "attribute without '='");
      ++p;
      while (p < body_end && is_space(t_[p])) ++p;
      if (p >= body_end) return fail(name_start, "attribute without a value");
      const char q = t_[p];
      if (q != '"' && q != '\'') return fail(name_start, "attribute value without quotes");
      const std::size_t close = t_.find(q, p + 1);
      if (close == std::string_view::npos || close >= body_end)
        return fail(name_start, "attribute value without quotes");
      if (const std::size_t lt = t_.substr(p + 1, close - p - 1).find('<'); lt != std::string_view::npos)
        return fail(p + 1 + lt, "\"<\" in an attribute value");
      if (!check_refs(p + 1, close)) return false;
      attrs_.push_back({aname, t_.substr(p + 1, close - p - 1), name_start});
      p = close + 1;
    }

    const std::size_t mark = bindings_.size();
    for (const Attr& a : attrs_) {
      if (a.name == "xmlns") {
        if (a.value == kXmlNs || a.value == kXmlnsNs)
          return fail(a.at, "reserved namespace bound as the default");
        bindings_.emplace_back(std::string_view{}, a.value);
      } else if (a.name.substr(0, 6) == "xmlns:") {
        const std::string_view prefix = a.name.substr(6);
        if (prefix.empty()) return fail(a.at, "namespace declaration without a prefix");
        if (prefix == "xmlns") return fail(a.at, "the xmlns prefix cannot be declared");
        if (prefix == "xml") {
          if (a.value != kXmlNs) return fail(a.at, "the xml prefix bound to another namespace");
          continue;
        }
        if (a.value == kXmlNs || a.value == kXmlnsNs)
          return fail(a.at, "reserved namespace bound to another prefix");
        if (a.value.empty()) return fail(a.at, "a prefix cannot be undeclared");
        bindings_.emplace_back(prefix, a.value);
      }
    }
    if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
      if (!declared(name.substr(0, colon))) return fail(i, "undeclared element prefix");
    }
    for (const Attr& a : attrs_) {
      const std::size_t colon = a.name.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view prefix = a.name.substr(0, colon);
      if (prefix == "xml" || prefix == "xmlns") continue;
      if (!declared(prefix)) return fail(a.at, "undeclared attribute prefix");
    }
    if (empty) bindings_.resize(mark);
    else open_.push_back({name, mark});
    i = gt + 1;
    return true;
  }

  struct Open {
    std::string_view name;
    std::size_t ns_mark;
  };

  std::string_view t_;
  bool known_utf8_ = false;
  // Positions of the next "]]>" and "&" at or after the spans checked so far (npos: none left).
  std::size_t cdata_end_at_ = 0;
  std::size_t amp_at_ = 0;
  bool cdata_searched_ = false;
  bool amp_searched_ = false;
  WellFormedResult result_;
  std::vector<Open> open_;
  // Namespace bindings in scope, innermost last; an empty prefix is the default namespace.
  std::vector<std::pair<std::string_view, std::string_view>> bindings_;
  std::vector<Attr> attrs_;
};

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

WellFormedResult xml_well_formed(std::string_view text) { return WfChecker(text, false).run(); }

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
  r.fault = WfChecker(patched, true).run();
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
