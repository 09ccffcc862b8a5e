#include "engine/src/verify_scan.hpp"

#include "engine/src/scan_bytes.hpp"

namespace linvo::engine::verify_scan {

namespace {

using namespace scan_bytes;

// Whether the character that ends just before byte i (i > 0) is a word character.
bool word_before(std::string_view t, std::size_t i) {
  std::size_t s = i - 1;
  while (s > 0 && (static_cast<unsigned char>(t[s]) & 0xC0) == 0x80) --s;
  return word_at(t, s);
}

// The length of the inline tag name at t[p] ("g", "x", "bx", "ex", "ph", "it"), or 0. No name is
// a prefix of another, so at most one fits.
std::size_t inline_name_at(std::string_view t, std::size_t p) {
  if (p >= t.size()) return 0;
  const char c = t[p];
  if (c == 'g' || c == 'x') return 1;
  if (p + 1 >= t.size()) return 0;
  const char d = t[p + 1];
  if ((c == 'b' && d == 'x') || (c == 'e' && d == 'x') || (c == 'p' && d == 'h') ||
      (c == 'i' && d == 't'))
    return 2;
  return 0;
}

// Quote searches that found nothing are remembered: none can succeed from a later start either.
class QuoteEnds {
 public:
  explicit QuoteEnds(std::string_view t) : t_(t) {}
  std::size_t next(char q, std::size_t from) {
    std::size_t& none = q == '"' ? none_dq_ : none_sq_;
    if (none != npos && from >= none) return npos;
    std::size_t r = find_byte_near(t_, q, from);
    if (r == npos) none = from;
    return r;
  }

 private:
  std::string_view t_;
  std::size_t none_dq_ = npos;
  std::size_t none_sq_ = npos;
};

}  // namespace

// <(?:g|x|bx|ex|ph|it)\b[^>]*?\bid=(?:"([^"]*)"|'([^']*)')
void inline_ids(std::string_view t, std::vector<std::string_view>& out) {
  QuoteEnds quotes(t);
  std::size_t no_gt_from = npos;
  LtCursor lts(t);
  for (std::size_t p = lts.next(0); p != npos; p = lts.next(p)) {
    // The search goes on after the tag's "<", or after the closing quote of a match.
    const std::size_t tag = p;
    p = tag + 1;
    const std::size_t len = inline_name_at(t, tag + 1);
    if (len == 0) continue;
    const std::size_t n = tag + 1 + len;
    if (!name_ends_at(t, n)) continue;
    // [^>]*? may run up to the next ">" (or the end of the text); "id=" must start in that span.
    std::size_t limit = no_gt_from != npos && n >= no_gt_from ? npos : find_byte_near(t, '>', n);
    if (limit == npos) {
      if (no_gt_from == npos || n < no_gt_from) no_gt_from = n;
      limit = t.size();
    }
    for (std::size_t from = n;;) {
      const std::size_t k = find_str(t.substr(0, limit), "id=", from);
      if (k == npos) break;
      from = k + 1;
      if (k == n || word_before(t, k)) continue;  // \b before "id"
      const std::size_t v = k + 3;
      if (v >= t.size()) break;
      const char q = t[v];
      if (q != '"' && q != '\'') continue;
      const std::size_t close = quotes.next(q, v + 1);
      if (close == npos) continue;
      out.push_back(t.substr(v + 1, close - v - 1));
      p = close + 1;
      break;
    }
  }
}

namespace {

// Every match of OPEN[^>]*>(.*?)</mrk> from left to right, as (match start, match end, capture
// start, capture end), where OPEN is a fixed text starting with "<".
template <class F>
void for_each_mark(std::string_view t, std::string_view open, F&& f) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t o = find_str(t, open, pos);
    if (o == npos) return;
    const std::size_t gt = find_byte(t, '>', o + open.size());
    if (gt == npos) return;  // no later opener has a ">" either
    const std::size_t c = find_str(t, "</mrk>", gt + 1);
    if (c == npos) return;   // nor an end tag after it
    f(o, c + 6, gt + 1, c);
    pos = c + 6;
  }
}

}  // namespace

std::string_view accept_changes(std::string_view text, std::string& buf) {
  if (find_str(text, "<mrk mtype=\"x-sdl-", 0) == npos) return text;
  thread_local std::string kept;  // storage kept per thread across calls
  kept.clear();
  kept.reserve(text.size());
  std::size_t last = 0;
  for_each_mark(text, "<mrk mtype=\"x-sdl-deleted\"",
                [&](std::size_t s, std::size_t e, std::size_t, std::size_t) {
                  kept.append(text, last, s - last);
                  last = e;
                });
  kept.append(text, last, npos);
  buf.clear();
  buf.reserve(kept.size());
  last = 0;
  const std::string_view k = kept;
  for_each_mark(k, "<mrk mtype=\"x-sdl-added\"",
                [&](std::size_t s, std::size_t e, std::size_t cs, std::size_t ce) {
                  buf.append(k, last, s - last);
                  buf.append(k, cs, ce - cs);
                  last = e;
                });
  buf.append(k, last, npos);
  return buf;
}

namespace {

// The end of a run of one or more white-space characters at i, or npos when none starts there.
std::size_t spaces_end(std::string_view t, std::size_t i) {
  const std::size_t s = i;
  while (i < t.size() && space_at(t, i)) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
      ++i;
    } else {
      ++i;
      while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return i == s ? npos : i;
}

}  // namespace

// <mrk\s+mtype="x-sdl-(added|deleted)"\s+sdl:revid="([^"]+)"
std::size_t RevisionMarkReader::read(std::size_t p, std::vector<RevisionMark>& out) {
  const std::string_view t = t_;
  if (!at(t, p, "<mrk")) return p + 1;
  std::size_t i = spaces_end(t, p + 4);
  if (i == npos || !at(t, i, "mtype=\"x-sdl-")) return p + 1;
  i += 13;
  bool deleted;
  if (at(t, i, "added\"")) {
    deleted = false;
    i += 6;
  } else if (at(t, i, "deleted\"")) {
    deleted = true;
    i += 8;
  } else {
    return p + 1;
  }
  i = spaces_end(t, i);
  if (i == npos || !at(t, i, "sdl:revid=\"")) return p + 1;
  const std::size_t v = i + 11;
  if (v >= t.size()) {
    closed_ = false;
    return t.size();
  }
  if (t[v] == '"') return p + 1;
  // A quote search that found nothing is remembered: none can succeed from a later start either.
  const std::size_t close = none_dq_ != npos && v + 1 >= none_dq_ ? npos : find_byte(t, '"', v + 1);
  if (close == npos) {
    if (none_dq_ == npos || v + 1 < none_dq_) none_dq_ = v + 1;
    closed_ = false;
    return p + 1;
  }
  out.push_back({deleted, t.substr(v, close - v)});
  return close + 1;
}

bool revision_marks(std::string_view t, std::vector<RevisionMark>& out) {
  RevisionMarkReader reader(t);
  for (std::size_t pos = 0;;) {
    const std::size_t p = find_str(t, "<mrk", pos);
    if (p == npos) return reader.closed();
    pos = reader.read(p, out);
  }
}

}  // namespace linvo::engine::verify_scan
