#include "engine/src/well_formed.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "engine/src/parallel_read.hpp"
#include "engine/src/scan_bytes.hpp"

// The reader walks the text once, text node by tag, with one vector scan per text node for
// everything a text node can hold wrong ("<" ends it; "&", "]]>", forbidden characters), and a
// byte-table road for ordinary tags; any tag that road cannot take whole (odd spacing, a quote in
// a name, a reference in a value, any fault) is read again by the general road, which is the
// plain rule-by-rule reading and decides every fault.
//
// A large text is read in pieces on several threads. A piece starts with nothing open: an end
// tag with nothing open in the piece, and a prefix the piece does not bind, are noted in order as
// questions about what came before; the join answers them against the real stack, piece after
// piece. A cut found by text search may lie inside a comment, CDATA section, declaration,
// processing instruction or tag; then the piece before it does not end exactly at the cut, and
// the reading goes on with one walk from where that piece stopped.

namespace linvo::engine {

namespace {

using scan_bytes::npos;

// Comparisons of the few-byte names and prefixes a tag holds, done in line: a call of memcmp
// costs more than such a comparison, and the walk makes several per tag.
bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
template <std::size_t N>
bool is(std::string_view a, const char (&lit)[N]) {
  return a.size() == N - 1 && std::memcmp(a.data(), lit, N - 1) == 0;
}
template <std::size_t N>
bool begins(std::string_view a, const char (&lit)[N]) {
  return a.size() >= N - 1 && std::memcmp(a.data(), lit, N - 1) == 0;
}

// Off only in tests, which compare the table road with the general one.
std::atomic<bool> table_road{true};
constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNs = "http://www.w3.org/2000/xmlns/";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// XML names (fifth edition): a start character, then name characters.
constexpr bool is_name_start(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

constexpr bool is_name_char(char32_t c) {
  return is_name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

bool is_xml_name(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size()) {
    const bool first = i == 0;
    const auto b = static_cast<unsigned char>(name[i]);
    const char32_t c = b < 0x80 ? (++i, b) : base::utf8_decode(name, i);
    if (!(first ? is_name_start(c) : is_name_char(c))) return false;
  }
  return !name.empty();
}

// Byte classes of the table road, which takes names of ASCII name characters only.
enum : std::uint8_t {
  kName = 1,       // an ASCII name character
  kColon = 2,      // ":" (also kName)
  kValueStop = 4,  // ends a run of plain value bytes: quotes, "<", "&", controls, 0xEF
  kSpace = 8,      // space, tab, LF, CR
  kNameStart = 16, // an ASCII name start character (also kName)
};

constexpr std::array<std::uint8_t, 256> kClass = [] {
  std::array<std::uint8_t, 256> c{};
  for (int b = 0; b < 0x80; ++b) {
    if (is_name_start(static_cast<char32_t>(b))) c[b] = kName | kNameStart;
    else if (is_name_char(static_cast<char32_t>(b))) c[b] = kName;
  }
  c[':'] |= kColon;
  for (int b = 0; b < 0x20; ++b) c[b] |= kValueStop;
  for (unsigned char b : std::string_view("\"'<&")) c[b] |= kValueStop;
  c[0xEF] |= kValueStop;
  for (unsigned char b : std::string_view(" \t\n\r")) c[b] |= kSpace;
  return c;
}();

std::uint8_t cls(char c) { return kClass[static_cast<unsigned char>(c)]; }

// A character XML allows nowhere starts at j: a C0 control other than tab, LF and CR, or
// U+FFFE / U+FFFF (surrogates and out-of-range values cannot occur in valid UTF-8).
bool forbidden_at(const char* s, std::size_t j, std::size_t n) {
  const auto c = static_cast<unsigned char>(s[j]);
  if (c < 0x20) return c != 0x9 && c != 0xA && c != 0xD;
  return c == 0xEF && j + 2 < n && static_cast<unsigned char>(s[j + 1]) == 0xBF &&
         (static_cast<unsigned char>(s[j + 2]) & 0xFE) == 0xBE;
}

// The vector scans find, from i, the first byte that is a control XML forbids or a 0xEF followed
// by 0xBF (the start of U+FFFE/U+FFFF, and of the rare half-width forms; full-width punctuation,
// which Chinese text is full of, shares only the 0xEF); with kText also "<", "&" and "]". They
// return n when there is none. The caller looks at a 0xEF hit's third byte.
template <bool kText>
std::size_t scan_tail(const char* s, std::size_t i, std::size_t n) {
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kText && (c == '<' || c == '&' || c == ']')) return i;
    if (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) return i;
    if (c == 0xEF && i + 1 < n && static_cast<unsigned char>(s[i + 1]) == 0xBF) return i;
  }
  return n;
}

#if defined(__SSE2__)
template <bool kText>
unsigned stop_mask16(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
  const __m128i allowed = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))),
      _mm_cmpeq_epi8(x, _mm_set1_epi8('\r')));
  __m128i hit = _mm_or_si128(_mm_andnot_si128(allowed, control),
                             _mm_and_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xEF))),
                                           _mm_cmpeq_epi8(y, _mm_set1_epi8(static_cast<char>(0xBF)))));
  if (kText) {
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')),
                                                      _mm_cmpeq_epi8(x, _mm_set1_epi8('&'))),
                                         _mm_cmpeq_epi8(x, _mm_set1_epi8(']'))));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

template <bool kText>
std::size_t scan_sse2(const char* s, std::size_t i, std::size_t n) {
  for (; i + 17 <= n; i += 16) {
    if (const unsigned m = stop_mask16<kText>(s + i)) return i + static_cast<std::size_t>(__builtin_ctz(m));
  }
  return scan_tail<kText>(s, i, n);
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define LINVO_WF_AVX2 1
template <bool kText>
__attribute__((target("avx2"))) std::size_t scan_avx2(const char* s, std::size_t i, std::size_t n) {
  const __m256i c1f = _mm256_set1_epi8(0x1F);
  const __m256i tab = _mm256_set1_epi8('\t'), lf = _mm256_set1_epi8('\n'), cr = _mm256_set1_epi8('\r');
  const __m256i ef = _mm256_set1_epi8(static_cast<char>(0xEF)), bf = _mm256_set1_epi8(static_cast<char>(0xBF));
  const __m256i lt = _mm256_set1_epi8('<'), amp = _mm256_set1_epi8('&'), rb = _mm256_set1_epi8(']');
  for (; i + 33 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 1));
    const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(x, c1f), x);
    const __m256i allowed = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x, tab), _mm256_cmpeq_epi8(x, lf)),
                                            _mm256_cmpeq_epi8(x, cr));
    __m256i hit = _mm256_or_si256(_mm256_andnot_si256(allowed, control),
                                  _mm256_and_si256(_mm256_cmpeq_epi8(x, ef), _mm256_cmpeq_epi8(y, bf)));
    if (kText) {
      hit = _mm256_or_si256(hit, _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x, lt), _mm256_cmpeq_epi8(x, amp)),
                                                 _mm256_cmpeq_epi8(x, rb)));
    }
    if (const auto m = static_cast<unsigned>(_mm256_movemask_epi8(hit)))
      return i + static_cast<std::size_t>(__builtin_ctz(m));
  }
  return scan_tail<kText>(s, i, n);
}
#endif

using ScanFn = std::size_t (*)(const char*, std::size_t, std::size_t);

template <bool kText>
ScanFn pick_scan() {
#if defined(LINVO_WF_AVX2)
  if (__builtin_cpu_supports("avx2")) return &scan_avx2<kText>;
#endif
#if defined(__SSE2__)
  return &scan_sse2<kText>;
#else
  return &scan_tail<kText>;
#endif
}

const ScanFn scan_text = pick_scan<true>();
const ScanFn scan_chars = pick_scan<false>();

// The first forbidden character in [from, to), npos when none; a character's bytes after its
// first may lie past `to`.
std::size_t first_forbidden(const char* s, std::size_t from, std::size_t to, std::size_t n) {
  for (std::size_t j = from; j < to; ++j) {
    j = scan_chars(s, j, to);
    if (j >= to) break;
    if (forbidden_at(s, j, n)) return j;
  }
  return npos;
}

// Why the reference "&...;" whose name is `ref` is not one XML allows; nullptr when it is.
const char* reference_fault(std::string_view ref) {
  if (!ref.empty() && ref[0] == '#') {
    std::uint64_t v = 0;
    std::string_view digits = ref.substr(1);
    int base = 10;
    if (!digits.empty() && digits[0] == 'x') {
      base = 16;
      digits.remove_prefix(1);
    }
    if (digits.empty()) return "empty character reference";
    for (char c : digits) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return "malformed character reference";
      v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
      if (v > 0x10FFFF) return "character reference out of range";
    }
    return is_xml_char(static_cast<std::uint32_t>(v)) ? nullptr : "reference to a character outside XML";
  }
  if (ref == "lt" || ref == "gt" || ref == "amp" || ref == "apos" || ref == "quot") return nullptr;
  return "unknown entity";
}

}  // namespace

// Named rather than anonymous: the walks and the stack, declared in the header, hold these types.
namespace well_formed_parts {

struct Fault {
  std::size_t at = scan_bytes::npos;
  const char* reason = nullptr;  // nullptr: no fault
};

struct OpenElement {
  std::string_view name;
  std::size_t ns_mark;  // bindings in scope before this element's own
  bool plain;           // the name holds no ">": an end tag can be matched by its bytes alone
};

struct Binding {
  std::string_view prefix;  // empty: the default namespace
  std::string_view uri;     // empty: undeclared
};

// What a piece could not decide alone, in text order: the end tag of an element opened before
// it (reason nullptr; `name` is the end tag's name), or a prefix it does not bind.
struct Question {
  std::string_view name;
  std::size_t at;
  const char* reason;
};

}  // namespace well_formed_parts

namespace {
using well_formed_parts::Binding;
using well_formed_parts::Fault;
using well_formed_parts::OpenElement;
using well_formed_parts::Question;
}  // namespace

// What the walk of a piece found. Aligned to a cache line: the walks of the pieces lie side by
// side and grow on different threads.
struct alignas(64) WellFormedPieces::Walk {
  std::vector<Question> questions;
  std::vector<OpenElement> open;  // left open at the end (and, for a walk that goes on from a
  std::vector<Binding> bindings;  // join, what was open before it)
  Fault fault;                    // the first fault the piece decided alone
  std::size_t first_bad = npos;   // first forbidden character or ill-formed UTF-8 seen
  std::size_t end = 0;            // where the walk stopped
};

namespace {

using Walk = WellFormedPieces::Walk;

class Walker {
 public:
  Walker(std::string_view t, Walk& w) : s_(t.data()), n_(t.size()), w_(w), first_bad_(w.first_bad) {}

  // Walks from `pos`, a point of plain content, until a construct ends at or past `stop`, a
  // fault, or a construct that starts past a forbidden character (nothing after could be
  // reported before it).
  void run(std::size_t pos, std::size_t stop) {
    while (pos < stop) {
      std::size_t lt;
      if (!text(pos, lt)) break;
      pos = lt;
      if (lts_) covered_ = lt;  // a text node holds no "<"
      if (pos >= stop || pos >= n_ || first_bad_ < pos) break;
      const std::size_t at = pos;
      if (lts_) {
        if (at < lts_end_) lts_->push_back(static_cast<std::uint32_t>(at - lts_base_));
        covered_ = at + 1;
      }
      if (!markup(pos)) break;
      if (lts_) {
        if (inner_lt_) note_lts(at + 1, pos);
        inner_lt_ = false;
        covered_ = pos;
      }
    }
    w_.end = pos;
    w_.first_bad = first_bad_;
  }

  // From now on every "<" in [begin, end) that the walk passes is noted in `lts`, as an offset
  // from `begin`.
  void note_lts_in(std::vector<std::uint32_t>& lts, std::size_t begin, std::size_t end) {
    lts_ = &lts;
    lts_base_ = begin;
    lts_end_ = end;
    covered_ = begin;
  }
  // The offset from the noting's begin up to which every "<" is noted.
  std::size_t covered() const { return std::min(covered_, lts_end_) - lts_base_; }

 private:
  struct Attr {
    std::string_view name;
    std::string_view value;
    std::size_t at;
  };

  std::string_view sub(std::size_t from, std::size_t to) const { return {s_ + from, to - from}; }
  bool starts(std::size_t at, std::string_view s) const {
    return at <= n_ && s.size() <= n_ - at && std::memcmp(s_ + at, s.data(), s.size()) == 0;
  }

  // The bytes at `at` are those of `name`, which lies earlier in the text.
  bool same_bytes(std::size_t at, std::string_view name) const {
#if defined(__SSE2__)
    if (name.size() < 16 && at + 16 <= n_) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + at));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name.data()));
      const auto equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
      const unsigned want = (1u << name.size()) - 1;
      return (equal & want) == want;
    }
#endif
    return std::memcmp(s_ + at, name.data(), name.size()) == 0;
  }

  void note_bad(std::size_t j) { first_bad_ = std::min(first_bad_, j); }
  void note_bad_in(std::size_t from, std::size_t to) { note_bad(first_forbidden(s_, from, to, n_)); }

  // A forbidden character before the fault, inside the construct being read, comes first.
  bool fail(std::size_t at, const char* reason) {
    w_.fault = {at, reason};
    note_bad_in(construct_, at);
    return false;
  }

  // Character data from `from` up to the next "<" (or the end), whose position comes back in lt.
  bool text(std::size_t from, std::size_t& lt) {
    construct_ = from;
    // Tag after tag, or a line break between them.
    if (from < n_ && s_[from] == '<') {
      lt = from;
      return true;
    }
    if (from + 1 < n_ && s_[from] == '\n' && s_[from + 1] == '<') {
      lt = from + 1;
      return true;
    }
    std::size_t j = from;
    while (true) {
#if defined(__SSE2__)
      // Most text nodes are short (a line break between tags): one 16-byte look decides them.
      if (j + 17 <= n_) {
        if (const unsigned m = stop_mask16<true>(s_ + j)) j += static_cast<std::size_t>(__builtin_ctz(m));
        else j = scan_text(s_, j + 16, n_);
      } else {
        j = scan_tail<true>(s_, j, n_);
      }
#else
      j = scan_text(s_, j, n_);
#endif
      if (j >= n_) {
        lt = n_;
        return true;
      }
      const char c = s_[j];
      if (c == '<') {
        lt = j;
        return true;
      }
      if (c == '&') {
        std::size_t q = j + 1;
        while (q < n_ && s_[q] != ';' && s_[q] != '<') ++q;
        const char* why = q < n_ && s_[q] == ';' ? reference_fault(sub(j + 1, q)) : "unterminated reference";
        if (why) {
          // A "]]>" anywhere in the same text node is the fault the reader names.
          const std::size_t node_end = scan_bytes::find_byte({s_, n_}, '<', j);
          const std::size_t cdata_end = scan_bytes::find_str({s_, n_}, "]]>", j);
          if (cdata_end < node_end) return fail(cdata_end, "\"]]>\" in text");
          return fail(j, why);
        }
        j = q + 1;
      } else if (c == ']') {
        if (j + 2 < n_ && s_[j + 1] == ']' && s_[j + 2] == '>') return fail(j, "\"]]>\" in text");
        ++j;
      } else {
        if (forbidden_at(s_, j, n_)) note_bad(j);
        ++j;
      }
    }
  }

  bool markup(std::size_t& i) {
    construct_ = i;
    if (i + 1 >= n_) return fail(i, "unclosed tag");
    const char c = s_[i + 1];
    if (c == '/') return end_tag(i);
    if (c == '!') {
      if (starts(i, "<!--")) return skip_to(i, i + 4, "-->", "unclosed comment");
      if (starts(i, "<![CDATA[")) return skip_to(i, i + 9, "]]>", "unclosed CDATA section");
      if (i + 9 <= n_) {
        char word[7];
        for (int k = 0; k < 7; ++k)
          word[k] = base::ascii_upper(s_[i + 2 + k]);
        if (std::string_view(word, 7) == "DOCTYPE") return skip_doctype(i);
      }
      return fail(i, "broken markup");
    }
    if (c == '?') return skip_to(i, i + 2, "?>", "unclosed processing instruction");
    if (table_road_ && start_tag_fast(i)) return true;
    return w_.fault.reason == nullptr && start_tag(i);
  }

  bool skip_to(std::size_t& i, std::size_t from, std::string_view close, const char* reason) {
    const std::size_t e = scan_bytes::find_str({s_, n_}, close, from);
    if (e == npos) return fail(i, reason);
    note_bad_in(i, e + close.size());
    i = e + close.size();
    inner_lt_ = true;
    return true;
  }

  bool skip_doctype(std::size_t& i) {
    int depth = 0;
    char quote = 0;
    for (std::size_t p = i + 9; p < n_; ++p) {
      const char ch = s_[p];
      if (quote) {
        if (ch == quote) quote = 0;
      } else if (ch == '"' || ch == '\'') {
        quote = ch;
      } else if (ch == '[') {
        ++depth;
      } else if (ch == ']') {
        if (depth > 0) --depth;
      } else if (ch == '>' && depth == 0) {
        note_bad_in(i, p + 1);
        i = p + 1;
        inner_lt_ = true;
        return true;
      }
    }
    return fail(i, "unclosed document type");
  }

  bool end_tag(std::size_t& i) {
    if (!open_.empty()) {
      const OpenElement& top = open_.back();
      const std::size_t close = i + 2 + top.name.size();
      if (top.plain && close < n_ && s_[close] == '>' && same_bytes(i + 2, top.name)) {
        bindings_.resize(top.ns_mark);
        open_.pop_back();
        i = close + 1;
        return true;
      }
    }
    const std::size_t gt = scan_bytes::find_byte({s_, n_}, '>', i + 2);
    if (gt == npos) return fail(i, "unclosed end tag");
    std::string_view name = sub(i + 2, gt);
    while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
    if (open_.empty()) {
      // Closes an element opened before this piece: the join decides.
      w_.questions.push_back({name, i, nullptr});
      asked_.clear();
      inner_lt_ = true;  // its name is not read yet, and may hold a "<"
    } else {
      if (open_.back().name != name) return fail(i, "end tag does not match the open element");
      bindings_.resize(open_.back().ns_mark);
      open_.pop_back();
    }
    note_bad_in(i, gt + 1);
    i = gt + 1;
    return true;
  }

  // The table road: a tag of ASCII names, spaces between attributes, quoted values without "<",
  // "&" or forbidden characters. False, with no fault, for anything else, which the general road
  // then reads; false with the fault set for a namespace fault.
  bool start_tag_fast(std::size_t& i) {
    std::size_t p = i + 1;
    std::uint8_t seen = 0;
    if (!(cls(s_[p]) & kNameStart)) return false;
    while (p < n_ && (cls(s_[p]) & kName)) seen |= cls(s_[p++]);
    if (p >= n_) return false;
    const std::string_view name = sub(i + 1, p);
    const bool name_colon = seen & kColon;
    attrs_.clear();
    bool empty = false;
    while (true) {
      char c = s_[p];
      if (c == '>') break;
      if (c == '/') {
        if (p + 1 < n_ && s_[p + 1] == '>') {
          empty = true;
          ++p;
          break;
        }
        return false;
      }
      if (!(cls(c) & kSpace)) return false;
      while (p < n_ && (cls(s_[p]) & kSpace)) ++p;
      if (p >= n_) return false;
      c = s_[p];
      if (c == '>' || c == '/') continue;
      const std::size_t an = p;
      if (!(cls(s_[p]) & kNameStart)) return false;
      seen = 0;
      while (p < n_ && (cls(s_[p]) & kName)) seen |= cls(s_[p++]);
      const std::string_view aname = sub(an, p);
      while (p < n_ && (cls(s_[p]) & kSpace)) ++p;
      if (p >= n_ || s_[p] != '=') return false;
      ++p;
      while (p < n_ && (cls(s_[p]) & kSpace)) ++p;
      if (p >= n_) return false;
      const char q = s_[p];
      if (q != '"' && q != '\'') return false;
      const std::size_t v = ++p;
      while (true) {
        while (p < n_ && !(cls(s_[p]) & kValueStop)) ++p;
        if (p >= n_) return false;
        const char d = s_[p];
        if (d == q) break;
        if (d == '"' || d == '\'' || (static_cast<unsigned char>(d) == 0xEF && !forbidden_at(s_, p, n_))) {
          ++p;
          continue;
        }
        return false;  // "<", "&" or a forbidden character
      }
      if ((seen & kColon) || begins(aname, "xmlns")) attrs_.push_back({aname, sub(v, p), an});
      if (++p >= n_) return false;
    }
    // p is at the closing ">".
    std::size_t mark = bindings_.size();
    if ((name_colon || !attrs_.empty()) && !namespaces(i, name, mark)) return false;
    if (empty) bindings_.resize(mark);
    else open_.push_back({name, mark, true});
    i = p + 1;
    return true;
  }

  // Finds the ">" that closes the tag starting at i, outside quoted values.
  std::size_t tag_end(std::size_t i) const {
    char quote = 0;
    for (std::size_t p = i + 1; p < n_; ++p) {
      const char ch = s_[p];
      if (quote) {
        if (ch == quote) quote = 0;
      } else if (ch == '"' || ch == '\'') {
        quote = ch;
      } else if (ch == '>') {
        return p;
      }
    }
    return npos;
  }

  // Every "&" in [from, to) must start a predefined entity or a reference to an XML character,
  // with its ";" before `to`.
  bool check_refs(std::size_t from, std::size_t to) {
    for (std::size_t p = from; p < to; ++p) {
      if (s_[p] != '&') continue;
      std::size_t semi = p + 1;
      while (semi < to && s_[semi] != ';') ++semi;
      if (semi >= to) return fail(p, "unterminated reference");
      if (const char* why = reference_fault(sub(p + 1, semi))) return fail(p, why);
      p = semi;
    }
    return true;
  }

  // The general road: the tag read rule by rule, every fault decided here.
  bool start_tag(std::size_t& i) {
    const std::size_t gt = tag_end(i);
    if (gt == npos) return fail(i, "unclosed tag");
    std::size_t body_end = gt;
    const bool empty = gt > i + 1 && s_[gt - 1] == '/';
    if (empty) --body_end;
    std::size_t p = i + 1;
    while (p < body_end && !is_space(s_[p])) ++p;
    const std::string_view name = sub(i + 1, p);
    if (name.empty()) return fail(i, "tag without a name");
    if (!is_xml_name(name)) return fail(i, "malformed element name");

    attrs_.clear();
    while (true) {
      while (p < body_end && is_space(s_[p])) ++p;
      if (p >= body_end) break;
      const std::size_t name_start = p;
      while (p < body_end && !is_space(s_[p]) && s_[p] != '=') ++p;
      const std::string_view aname = sub(name_start, p);
      if (aname.empty()) return fail(name_start, "attribute without a name");
      if (!is_xml_name(aname)) return fail(name_start, "malformed attribute name");
      while (p < body_end && is_space(s_[p])) ++p;
      if (p >= body_end || s_[p] != '=') return fail(name_start, "attribute without '='");
      ++p;
      while (p < body_end && is_space(s_[p])) ++p;
      if (p >= body_end) return fail(name_start, "attribute without a value");
      const char q = s_[p];
      if (q != '"' && q != '\'') return fail(name_start, "attribute value without quotes");
      const std::size_t close = scan_bytes::find_byte({s_, n_}, q, p + 1);
      if (close == npos || close >= body_end) return fail(name_start, "attribute value without quotes");
      if (const void* lt = std::memchr(s_ + p + 1, '<', close - p - 1))
        return fail(static_cast<std::size_t>(static_cast<const char*>(lt) - s_), "\"<\" in an attribute value");
      if (!check_refs(p + 1, close)) return false;
      attrs_.push_back({aname, sub(p + 1, close), name_start});
      p = close + 1;
      if (p < body_end && !is_space(s_[p])) return fail(p, "attributes not separated by a space");
    }
    std::size_t mark = bindings_.size();
    if (!namespaces(i, name, mark)) return false;
    if (empty) bindings_.resize(mark);
    else open_.push_back({name, mark, std::memchr(name.data(), '>', name.size()) == nullptr});
    note_bad_in(i, gt + 1);
    i = gt + 1;
    return true;
  }

  // The tag's namespace declarations (pushed from `mark` on), then its element and attribute
  // prefixes.
  bool namespaces(std::size_t i, std::string_view name, std::size_t& mark) {
    mark = bindings_.size();
    for (const Attr& a : attrs_) {
      if (is(a.name, "xmlns")) {
        if (a.value == kXmlNs || a.value == kXmlnsNs) return fail(a.at, "reserved namespace bound as the default");
        bindings_.push_back({std::string_view{}, a.value});
      } else if (begins(a.name, "xmlns:")) {
        const std::string_view prefix = a.name.substr(6);
        if (prefix.empty()) return fail(a.at, "namespace declaration without a prefix");
        if (is(prefix, "xmlns")) return fail(a.at, "the xmlns prefix cannot be declared");
        if (is(prefix, "xml")) {
          if (a.value != kXmlNs) return fail(a.at, "the xml prefix bound to another namespace");
          continue;
        }
        if (a.value == kXmlNs || a.value == kXmlnsNs) return fail(a.at, "reserved namespace bound to another prefix");
        if (a.value.empty()) return fail(a.at, "a prefix cannot be undeclared");
        bindings_.push_back({prefix, a.value});
      }
    }
    if (const std::size_t colon = name.find(':'); colon != npos) {
      if (!resolve(name.substr(0, colon), i, "undeclared element prefix")) return false;
    }
    for (const Attr& a : attrs_) {
      const std::size_t colon = a.name.find(':');
      if (colon == npos) continue;
      const std::string_view prefix = a.name.substr(0, colon);
      if (is(prefix, "xml") || is(prefix, "xmlns")) continue;
      if (!resolve(prefix, a.at, "undeclared attribute prefix")) return false;
    }
    return true;
  }

  // A prefix bound in the piece is decided here; one it does not bind is asked of the join, once
  // until the next end tag of an element from before the piece (only that changes the answer).
  bool resolve(std::string_view prefix, std::size_t at, const char* reason) {
    // No declaration binds the empty prefix (the default namespace is kept under it, and must not
    // answer for a name such as ":a").
    if (prefix.empty()) return fail(at, reason);
    if (is(prefix, "xml")) return true;
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it)
      if (same(it->prefix, prefix)) return !it->uri.empty() || fail(at, reason);
    for (std::string_view a : asked_) {
      if (same(a, prefix)) return true;
    }
    asked_.push_back(prefix);
    w_.questions.push_back({prefix, at, reason});
    return true;
  }

  const char* s_;
  std::size_t n_;
  Walk& w_;
  std::vector<OpenElement>& open_ = w_.open;
  std::vector<Binding>& bindings_ = w_.bindings;  // innermost last
  std::size_t first_bad_;                         // kept here, not in w_, while walking
  const bool table_road_ = table_road.load(std::memory_order_relaxed);
  std::size_t construct_ = 0;                     // where the text node or markup being read starts
  std::vector<Attr> attrs_;
  std::vector<std::string_view> asked_;
  // The "<" positions noted for a caller (note_lts_in), and up to where they are all noted. Tags
  // hold no "<"; a construct read whole without looking at its inside (a comment, CDATA section,
  // declaration, processing instruction, an end tag left to the join) sets inner_lt_, and its
  // inside is searched.
  std::vector<std::uint32_t>* lts_ = nullptr;
  std::size_t lts_base_ = 0, lts_end_ = 0, covered_ = 0;
  bool inner_lt_ = false;

  void note_lts(std::size_t from, std::size_t to) {
    to = std::min(to, lts_end_);
    for (std::size_t q = from; q < to; ++q) {
      const void* lt = std::memchr(s_ + q, '<', to - q);
      if (lt == nullptr) return;
      q = static_cast<std::size_t>(static_cast<const char*>(lt) - s_);
      lts_->push_back(static_cast<std::uint32_t>(q - lts_base_));
    }
  }
};

}  // namespace

namespace well_formed_parts {

// The real stack the pieces' questions are answered against, piece after piece.
struct Join {
  std::vector<OpenElement> open;
  std::vector<Binding> bindings;

  bool declared(std::string_view prefix) const {
    for (auto it = bindings.rbegin(); it != bindings.rend(); ++it)
      if (it->prefix == prefix) return !it->uri.empty();
    return false;
  }

  // Answers the walk's questions in order, then takes on what it left open. False with the fault
  // set at the first fault.
  bool add(const WellFormedPieces::Walk& w, Fault& fault) {
    for (const Question& q : w.questions) {
      if (q.reason == nullptr) {
        if (open.empty()) {
          fault = {q.at, "end tag without an open element"};
          return false;
        }
        if (open.back().name != q.name) {
          fault = {q.at, "end tag does not match the open element"};
          return false;
        }
        bindings.resize(open.back().ns_mark);
        open.pop_back();
      } else if (!declared(q.name)) {
        fault = {q.at, q.reason};
        return false;
      }
    }
    if (w.fault.reason) {
      fault = w.fault;
      return false;
    }
    const std::size_t base = bindings.size();
    bindings.insert(bindings.end(), w.bindings.begin(), w.bindings.end());
    for (const OpenElement& o : w.open) open.push_back({o.name, o.ns_mark + base, o.plain});
    return true;
  }
};

}  // namespace well_formed_parts

namespace {
using well_formed_parts::Join;
}  // namespace

WellFormedPieces::WellFormedPieces(std::string_view text, base::Utf8 check)
    : text_(text), check_(check) {
  if (const std::size_t count = piece_count(text.size()); count > 1) pieces_ = cut_at_unit_ends(text, count);
  else pieces_.push_back(text);
  walks_ = std::make_unique<Walk[]>(pieces_.size());
}

WellFormedPieces::~WellFormedPieces() = default;

std::size_t WellFormedPieces::begin_of(std::size_t k) const {
  return static_cast<std::size_t>(pieces_[k].data() - text_.data());
}

void WellFormedPieces::walk(std::size_t k) { walk_noting(k, nullptr); }

std::size_t WellFormedPieces::walk(std::size_t k, std::vector<std::uint32_t>& lts) {
  lts.clear();
  return walk_noting(k, &lts);
}

std::size_t WellFormedPieces::walk_noting(std::size_t k, std::vector<std::uint32_t>* lts) {
  const std::size_t b = begin_of(k);
  const std::size_t size = pieces_[k].size();
  if (check_ == base::Utf8::validate) {
    if (const std::size_t bad = base::utf8_first_invalid(pieces_[k]); bad != npos) walks_[k].first_bad = b + bad;
  }
  Walker walker(text_, walks_[k]);
  const bool noting = lts != nullptr && size <= UINT32_MAX;
  if (noting) walker.note_lts_in(*lts, b, b + size);
  walker.run(b, b + size);
  return noting ? walker.covered() : 0;
}

WellFormedResult WellFormedPieces::result() {
  const std::string_view text = text_;
  const std::size_t count = pieces_.size();
  Fault fault;
  Join join;
  std::size_t first_bad = npos;
  bool left_open = false;  // an element still open where the text ends
  for (std::size_t k = 0; k < count; ++k) first_bad = std::min(first_bad, walks_[k].first_bad);
  for (std::size_t k = 0; k < count; ++k) {
    if (!join.add(walks_[k], fault) || walks_[k].first_bad != npos) break;
    if (k + 1 == count) left_open = !join.open.empty();
    if (k + 1 < count && walks_[k].end != begin_of(k + 1)) {
      // The cut lies inside a construct: one walk from where this piece stopped, with the real
      // stack, to the end.
      Walk rest;
      rest.open = join.open;
      rest.bindings = join.bindings;
      for (std::size_t m = k + 1; m < count; ++m) rest.first_bad = std::min(rest.first_bad, walks_[m].first_bad);
      Walker(text, rest).run(walks_[k].end, text.size());
      first_bad = std::min(first_bad, rest.first_bad);
      left_open = !rest.open.empty();
      rest.open.clear();
      rest.bindings.clear();
      Join().add(rest, fault);
      break;
    }
  }

  WellFormedResult r;
  if (first_bad != npos && (fault.reason == nullptr || first_bad < fault.at)) {
    r.ok = false;
    r.offset = first_bad;
    r.reason = base::utf8_first_invalid(text) == first_bad ? "invalid UTF-8" : "a character XML does not allow";
  } else if (fault.reason) {
    r.ok = false;
    r.offset = fault.at;
    r.reason = fault.reason;
  } else if (left_open) {
    r.ok = false;
    r.offset = text.size();
    r.reason = "element left open at the end";
  }
  return r;
}

// The elements open and the namespaces bound after the parts given so far, their names held here
// (the parts they were read from are let go).
struct WellFormedParts::Stack {
  Join join;
  std::vector<std::string> names;

  void own() {
    std::vector<std::string> kept;
    kept.reserve(join.open.size() + 2 * join.bindings.size());  // no reallocation: the views stay
    auto keep = [&kept](std::string_view& v) { v = kept.emplace_back(v); };
    for (OpenElement& o : join.open) keep(o.name);
    for (Binding& b : join.bindings) {
      keep(b.prefix);
      keep(b.uri);
    }
    names = std::move(kept);
  }
};

WellFormedParts::WellFormedParts(base::Utf8 check) : check_(check), stack_(std::make_unique<Stack>()) {}
WellFormedParts::~WellFormedParts() = default;

void WellFormedParts::feed(std::string_view part) {
  if (!ok_) return;
  WellFormedPieces walks(part, check_);
  run_pieces(walks.pieces(), [&](std::size_t k) { walks.walk(k); });
  feed_walked(walks);
}

void WellFormedParts::feed_walked(const WellFormedPieces& walks) {
  if (!ok_) return;
  Fault fault;
  for (std::size_t k = 0; k < walks.pieces() && ok_; ++k) {
    const Walk& w = walks.walks_[k];
    // A walk that stopped before its piece's end met a fault or a construct the cut lies in.
    ok_ = w.first_bad == npos && stack_->join.add(w, fault) && w.end == walks.begin_of(k) + walks.piece(k).size();
  }
  if (ok_) stack_->own();
}

bool WellFormedParts::closed() const { return stack_->join.open.empty(); }

WellFormedResult xml_well_formed(std::string_view text, base::Utf8 check) {
  WellFormedPieces walks(text, check);
  run_pieces(walks.pieces(), [&](std::size_t k) { walks.walk(k); });
  return walks.result();
}

bool TEST_set_table_road(bool on) { return table_road.exchange(on); }

}  // namespace linvo::engine
