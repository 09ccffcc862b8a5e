// The first well-formedness reader of the engine, one plain walk with one string search per
// kind of fault, kept as the reference the fast reader is compared with on generated inputs.
#include "engine/tests/well_formed_reference.hpp"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.hpp"
#include "engine/src/scan_bytes.hpp"

namespace linvo::engine::test_support {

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

}  // namespace

WellFormedResult reference_well_formed(std::string_view text, base::Utf8 check) {
  return WfChecker(text, check == base::Utf8::trusted).run();
}

}  // namespace linvo::engine::test_support
