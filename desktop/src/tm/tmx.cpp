#include "desktop/src/tm/tmx.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "base/unicode.hpp"
#include "engine/src/extract.hpp"

namespace linvo::app::tm {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// UTF-8 with every maximal ill-formed subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = j < n && p[j] >= lo && p[j] <= hi;
    if (ok) {
      ++j;
      while (j < i + len) {
        if (j >= n || p[j] < 0x80 || p[j] > 0xBF) {
          ok = false;
          break;
        }
        ++j;
      }
    }
    if (!ok) {
      out.append(kReplacement);
      i = j;  // the valid prefix is one ill-formed subpart
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// UTF-16 through iconv, in whole 2-byte units; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::string_view bytes, bool little_endian) {
  std::string out;
  const std::size_t usable = bytes.size() & ~static_cast<std::size_t>(1);
  if (usable == 0) return out;
  iconv_t cd = iconv_open("UTF-8", little_endian ? "UTF-16LE" : "UTF-16BE");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // No converter: the text cannot be decoded, so no unit will be found.
    return out;
  }
  std::string in_buf(bytes.substr(0, usable));
  char* in = in_buf.data();
  std::size_t in_left = usable;
  std::string chunk(64 * 1024, '\0');
  out.reserve(usable * 3 / 2);
  while (in_left > 0) {
    char* o = chunk.data();
    std::size_t o_left = chunk.size();
    const std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(chunk.data(), chunk.size() - o_left);
    if (rc != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // EILSEQ: an unpaired surrogate at `in`; EINVAL: a high surrogate cut off by the end.
    out.append(kReplacement);
    const std::size_t skip = in_left >= 2 ? 2 : in_left;
    in += skip;
    in_left -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return out;
}

// Case-insensitive match of a lower-case ASCII literal at `pos`, as the pattern engine matches it
// caselessly in Unicode mode (where 's' also matches U+017F LATIN SMALL LETTER LONG S). Returns
// the end of the match.
std::optional<std::size_t> match_ci(std::string_view t, std::size_t pos, std::string_view lit) {
  for (char c : lit) {
    if (pos < t.size() && base::ascii_lower(t[pos]) == c) {
      ++pos;
    } else if (c == 's' && pos + 1 < t.size() && t[pos] == '\xC5' && t[pos + 1] == '\xBF') {
      pos += 2;
    } else {
      return std::nullopt;
    }
  }
  return pos;
}

// First match of a '<'-initial literal at or after `from`: (start, end).
std::optional<TmxSpan> find_ci(std::string_view t, std::size_t from, std::string_view lit) {
  while (from < t.size()) {
    const void* hit = std::memchr(t.data() + from, '<', t.size() - from);
    if (hit == nullptr) return std::nullopt;
    const std::size_t p = static_cast<std::size_t>(static_cast<const char*>(hit) - t.data());
    if (auto e = match_ci(t, p, lit)) return TmxSpan{p, *e};
    from = p + 1;
  }
  return std::nullopt;
}

std::size_t find_byte(std::string_view t, std::size_t from, char c) {
  if (from >= t.size()) return std::string_view::npos;
  return t.find(c, from);
}

// Whether the character ending at `pos` is a word character in the pattern engine's Unicode
// sense (the side of \b before "lang").
bool word_char_before(std::string_view t, std::size_t pos) {
  if (pos == 0) return false;
  std::size_t st = pos - 1;
  while (st > 0 && (static_cast<unsigned char>(t[st]) & 0xC0) == 0x80) --st;
  static const base::Regex& word = base::Regex::fixed(R"(^\w$)");
  return word.is_match(t.substr(st, pos - st), base::Utf8::trusted);
}

// The leftmost variant match at or after `from`, or nothing when the unit holds no more.
std::optional<TmxVariantMatch> next_variant(std::string_view u, std::size_t from) {
  std::size_t scanned = from;       // candidate positions below this failed on their value
  std::size_t region_end = 0;       // first '>' at or after the current opening tag's name
  std::size_t region_from = std::string_view::npos;
  std::size_t quote_from = std::string_view::npos, quote_at = std::string_view::npos;
  std::size_t p = from;
  for (;;) {
    auto open = find_ci(u, p, "<tuv");
    if (!open) return std::nullopt;
    p = open->start;
    const std::size_t name_end = open->end;
    // Candidates for "lang" lie in [name_end, first '>' after it].
    if (region_from == std::string_view::npos || name_end > region_end) {
      region_from = name_end;
      region_end = find_byte(u, name_end, '>');
      if (region_end == std::string_view::npos) region_end = u.size();
    }
    std::size_t k = std::max(name_end, scanned);
    for (; k < region_end; ++k) {
      const char c = u[k];
      if (c != 'l' && c != 'L') continue;
      if (!match_ci(u, k, "lang=\"")) continue;
      if (word_char_before(u, k)) continue;
      const std::size_t value_start = k + 6;
      std::size_t e;
      if (quote_from != std::string_view::npos && value_start >= quote_from &&
          (quote_at == std::string_view::npos || value_start <= quote_at)) {
        e = quote_at;
      } else {
        e = find_byte(u, value_start, '"');
        quote_from = value_start;
        quote_at = e;
      }
      if (e == std::string_view::npos) return std::nullopt;  // no value can be closed any more
      if (e == value_start) continue;                        // empty value: next candidate
      // From here every step is forced; a failure also fails every later start.
      const std::size_t g = find_byte(u, e + 1, '>');
      if (g == std::string_view::npos) return std::nullopt;
      auto seg_open = find_ci(u, g + 1, "<seg>");
      if (!seg_open) return std::nullopt;
      auto seg_close = find_ci(u, seg_open->end, "</seg>");
      if (!seg_close) return std::nullopt;
      return TmxVariantMatch{TmxSpan{p, seg_close->end}, TmxSpan{value_start, e},
                             TmxSpan{seg_open->end, seg_close->start}};
    }
    scanned = std::max(scanned, region_end);
    p = p + 1;
  }
}

}  // namespace

std::string tmx_decode_bytes(std::string_view bytes) {
  if (bytes.size() > 2 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return utf8_lossy(bytes.substr(3));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return utf16_to_utf8(bytes.substr(2), true);
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return utf16_to_utf8(bytes.substr(2), false);
  return utf8_lossy(bytes);
}

std::string tmx_decode_entities(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  std::string cur(text);
  for (const auto& [from, to] : kEntities) {
    if (cur.find(from) == std::string::npos) continue;
    std::string next;
    next.reserve(cur.size());
    std::size_t i = 0;
    for (;;) {
      std::size_t hit = cur.find(from, i);
      if (hit == std::string::npos) break;
      next.append(cur, i, hit - i);
      next.append(to);
      i = hit + from.size();
    }
    next.append(cur, i, std::string::npos);
    cur = std::move(next);
  }
  return cur;
}

bool tmx_lang_matches(std::string_view variant_lang, std::string_view requested_lang) {
  const std::string v = base::ascii_lower(base::unicode_trim(variant_lang));
  std::string_view r_view = base::unicode_trim(requested_lang);
  while (!r_view.empty() && r_view.back() == '*') r_view.remove_suffix(1);
  const std::string r = base::ascii_lower(r_view);
  if (r.empty()) return false;
  if (v == r) return true;
  return v.size() > r.size() && v.compare(0, r.size(), r) == 0 && v[r.size()] == '-';
}

std::vector<TmxSpan> tmx_unit_spans(std::string_view text) {
  std::vector<TmxSpan> out;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t p = text.find("<tu", from);
    if (p == std::string_view::npos) break;
    if (p + 3 >= text.size()) break;
    const char next = text[p + 3];
    if (next != ' ' && next != '>') {
      from = p + 1;
      continue;
    }
    const std::size_t close = text.find("</tu>", p + 4);
    if (close == std::string_view::npos) break;  // no later start can close either
    out.push_back(TmxSpan{p, close + 5});
    from = close + 5;
  }
  return out;
}

std::vector<TmxVariantMatch> tmx_variant_matches(std::string_view unit) {
  std::vector<TmxVariantMatch> out;
  std::size_t from = 0;
  while (auto m = next_variant(unit, from)) {
    from = m->whole.end;
    out.push_back(*m);
  }
  return out;
}

std::vector<TmxPair> tmx_read_pairs(std::string_view bytes, std::string_view source_lang,
                                    std::string_view target_lang) {
  const std::string text = tmx_decode_bytes(bytes);
  const std::string_view tv(text);
  std::vector<TmxPair> out;
  for (const TmxSpan& unit_span : tmx_unit_spans(tv)) {
    const std::string_view unit = tv.substr(unit_span.start, unit_span.end - unit_span.start);
    std::optional<std::string> source, target;
    for (const TmxVariantMatch& v : tmx_variant_matches(unit)) {
      const std::string_view lang = unit.substr(v.lang.start, v.lang.end - v.lang.start);
      const std::string stripped = engine::strip_tags(unit.substr(v.seg.start, v.seg.end - v.seg.start));
      const std::string seg = tmx_decode_entities(base::unicode_trim(stripped));
      if (seg.empty()) continue;
      if (!source && tmx_lang_matches(lang, source_lang)) source = seg;
      if (!target && tmx_lang_matches(lang, target_lang)) target = seg;
    }
    if (source && target) out.emplace_back(std::move(*source), std::move(*target));
  }
  return out;
}

}  // namespace linvo::app::tm
