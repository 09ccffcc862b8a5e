#include "engine/src/track.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "base/random.hpp"
#include "base/utf8.hpp"
#include "engine/src/difflib.hpp"
#include "engine/src/scan.hpp"
#include "engine/src/scan_bytes.hpp"
#include "engine/src/util.hpp"
#include "engine/src/verify.hpp"
#include "engine/src/verify_scan.hpp"
#include "engine/src/scan_bytes.hpp"

namespace linvo::engine {

using base::Regex;
using base::Utf8;

const Regex& track_tag_re() {
  static const Regex& re = Regex::fixed("<[^>]+>");
  return re;
}
const Regex& track_ref_re() {
  static const Regex& re =
      Regex::fixed("&(?:#[0-9]+|#x[0-9A-Fa-f]+|[A-Za-z_:][A-Za-z0-9_:.\\-]*);");
  return re;
}

namespace {

void add_chars(std::string_view text, std::size_t from, std::size_t to,
               std::vector<DiffToken>& out) {
  for (std::size_t i = from; i < to;) {
    std::size_t len = base::utf8_seq_len(text, i);
    if (len == 0 || i + len > to) len = 1;
    out.push_back({DiffTokenKind::character, text.substr(i, len)});
    i += len;
  }
}

// Characters of [from, to), with every reference as one token.
void add_text(std::string_view text, std::size_t from, std::size_t to,
              std::vector<DiffToken>& out) {
  const std::string_view gap = text.substr(from, to - from);
  if (gap.find('&') == std::string_view::npos) {
    add_chars(text, from, to, out);
    return;
  }
  std::size_t last = 0;
  for (const auto& m : track_ref_re().find_all(gap, Utf8::trusted)) {
    add_chars(text, from + last, from + m.start(), out);
    out.push_back({DiffTokenKind::reference, gap.substr(m.start(), m.end() - m.start())});
    last = m.end();
  }
  add_chars(text, from + last, to, out);
}

bool has_tag(const std::vector<DiffToken>& toks, std::size_t from, std::size_t to) {
  for (std::size_t k = from; k < to; ++k)
    if (toks[k].kind == DiffTokenKind::tag) return true;
  return false;
}

void append_mark(std::string& out, bool deleted, const std::string& id,
                 const std::vector<DiffToken>& toks, std::size_t from, std::size_t to) {
  out += deleted ? "<mrk mtype=\"x-sdl-deleted\" sdl:revid=\"" : "<mrk mtype=\"x-sdl-added\" sdl:revid=\"";
  out += id;
  out += "\">";
  for (std::size_t k = from; k < to; ++k) out += toks[k].text;
  out += "</mrk>";
}

}  // namespace

std::vector<DiffToken> diff_tokenize(std::string_view text) {
  std::vector<DiffToken> out;
  out.reserve(text.size());
  // Invalid UTF-8 finds no tags; every byte then stands for itself.
  const Utf8 check = base::utf8_valid(text) ? Utf8::trusted : Utf8::validate;
  std::size_t last = 0;
  for (const auto& m : track_tag_re().find_all(text, check)) {
    add_text(text, last, m.start(), out);
    out.push_back({DiffTokenKind::tag, text.substr(m.start(), m.end() - m.start())});
    last = m.end();
  }
  if (check == Utf8::trusted) add_text(text, last, text.size(), out);
  else add_chars(text, last, text.size(), out);
  return out;
}

std::string tokens_to_text(const DiffToken* first, const DiffToken* last) {
  std::string s;
  for (const DiffToken* t = first; t != last; ++t) s += t->text;
  return s;
}

SegmentDiff track_diff_segment(std::string_view old_content, std::string_view new_content) {
  const std::vector<DiffToken> a = diff_tokenize(old_content);
  const std::vector<DiffToken> b = diff_tokenize(new_content);
  const DiffMatcher<DiffToken, DiffTokenHash> matcher(a, b);
  SegmentDiff d;
  d.markup.reserve(old_content.size() + new_content.size() + 64);
  for (const DiffOp& op : matcher.opcodes()) {
    switch (op.tag) {
      case DiffTag::equal:
        for (std::size_t k = op.aStart; k < op.aEnd; ++k) d.markup += a[k].text;
        break;
      case DiffTag::delete_: {
        if (has_tag(a, op.aStart, op.aEnd)) return SegmentDiff{};
        RevDef del{base::uuid_v4(), true};
        append_mark(d.markup, true, del.id, a, op.aStart, op.aEnd);
        d.revDefs.push_back(std::move(del));
        break;
      }
      case DiffTag::insert: {
        if (has_tag(b, op.bStart, op.bEnd)) return SegmentDiff{};
        RevDef ins{base::uuid_v4(), false};
        append_mark(d.markup, false, ins.id, b, op.bStart, op.bEnd);
        d.revDefs.push_back(std::move(ins));
        break;
      }
      case DiffTag::replace: {
        if (has_tag(a, op.aStart, op.aEnd) || has_tag(b, op.bStart, op.bEnd)) return SegmentDiff{};
        RevDef del{base::uuid_v4(), true};
        RevDef ins{base::uuid_v4(), false};
        append_mark(d.markup, true, del.id, a, op.aStart, op.aEnd);
        append_mark(d.markup, false, ins.id, b, op.bStart, op.bEnd);
        d.revDefs.push_back(std::move(del));
        d.revDefs.push_back(std::move(ins));
        break;
      }
    }
  }
  d.ok = true;
  return d;
}

std::string render_rev_defs(const std::vector<RevDef>& defs, std::string_view author,
                            std::string_view date) {
  std::string s;
  for (const RevDef& d : defs) {
    s += "<rev-def id=\"";
    s += d.id;
    s += '"';
    if (d.deleted) s += " type=\"Delete\"";
    s += " author=\"";
    s += author;
    s += "\" date=\"";
    s += date;
    s += "\" />";
  }
  return s;
}

std::string insert_rev_defs(std::string_view text, const std::vector<RevDef>& defs,
                            std::string_view author, std::string_view date) {
  std::string out(text);
  if (!defs.empty()) insert_rev_def_elements_into(out, render_rev_defs(defs, author, date));
  return out;
}

std::optional<RevDefsInsertion> rev_defs_insertion(const HeaderBlocks& h, std::string_view elements) {
  if (elements.empty()) return std::nullopt;
  if (h.rev_defs_open) {
    // A block that is never closed gets nothing: the verification then reports the marks.
    if (!h.rev_defs_close) return std::nullopt;
    return RevDefsInsertion{*h.rev_defs_close, std::string(elements)};
  }
  if (h.doc_info_tag_end) {
    std::string block;
    block.reserve(elements.size() + 32);
    block.append("<rev-defs>").append(elements).append("</rev-defs>");
    return RevDefsInsertion{*h.doc_info_tag_end, std::move(block)};
  }
  if (h.xliff_tag_end) {
    std::string block;
    block.reserve(elements.size() + 96);
    block.append("<doc-info xmlns=\"")
        .append(kSdlDocInfoNamespace)
        .append("\"><rev-defs>")
        .append(elements)
        .append("</rev-defs></doc-info>");
    return RevDefsInsertion{*h.xliff_tag_end, std::move(block)};
  }
  return std::nullopt;
}

void insert_rev_def_elements_into(std::string& text, std::string_view elements) {
  if (elements.empty()) return;
  if (auto at = rev_defs_insertion(find_header_blocks(text), elements)) text.insert(at->at, at->text);
}

namespace {

using scan_bytes::npos;

bool ends_name(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '>' || c == '/' || c == '<'; }

// The ">" that closes the tag starting at `lt` (a ">" inside a quoted value does not count), or
// npos when a "<" comes first: such a tag is broken and never runs on into the next one.
std::size_t own_tag_end(std::string_view t, std::size_t lt) {
  char quote = 0;
  for (std::size_t p = lt + 1; p < t.size(); ++p) {
    const char c = t[p];
    if (c == '<') return npos;
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return p;
    }
  }
  return npos;
}

bool starts_body(std::string_view name) {
  return name == "file" || name == "body" || name == "group" || name == "trans-unit" || name == "target" ||
         name == "seg-source" || name == "source";
}

std::string_view attr_text(std::string_view attrs, std::string_view name) {
  const std::string key = std::string(name) + "=\"";
  for (std::size_t p = attrs.find(key); p != npos; p = attrs.find(key, p + 1)) {
    const bool boundary = p == 0 || attrs[p - 1] == ' ' || attrs[p - 1] == '\t' || attrs[p - 1] == '\n';
    if (!boundary) continue;
    const std::size_t v = p + key.size();
    const std::size_t q = attrs.find('"', v);
    if (q == npos) return {};
    return attrs.substr(v, q - v);
  }
  return {};
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

// The content with every revision mark rejected: an insertion goes with its content, a deletion
// leaves its content. Other marks stay, with whatever they hold rejected the same way.
std::string reject_marks(std::string_view s) {
  enum class Frame { keep, drop, unwrap };
  std::vector<Frame> stack;
  std::size_t dropping = 0;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t open = s.find("<mrk", i);
    while (open != npos && open + 4 < s.size() && !ends_name(s[open + 4])) open = s.find("<mrk", open + 4);
    const std::size_t close = s.find("</mrk>", i);
    const std::size_t p = std::min(open, close);
    if (p == npos) {
      if (!dropping) out.append(s.substr(i));
      break;
    }
    if (!dropping) out.append(s.substr(i, p - i));
    if (p == close) {
      Frame f = Frame::keep;
      if (!stack.empty()) {
        f = stack.back();
        stack.pop_back();
      }
      if (f == Frame::drop) --dropping;
      if (f == Frame::keep && !dropping) out.append("</mrk>");
      i = p + 6;
      continue;
    }
    const std::size_t gt = own_tag_end(s, p);
    if (gt == npos) {  // not a tag: a plain character
      if (!dropping) out.push_back('<');
      i = p + 1;
      continue;
    }
    const std::string_view tag = s.substr(p, gt + 1 - p);
    const bool self_closing = tag.size() >= 2 && tag[tag.size() - 2] == '/';
    const std::string_view mtype = attr_text(tag, "mtype");
    if (self_closing) {
      if (!dropping && mtype != "x-sdl-added" && mtype != "x-sdl-deleted") out.append(tag);
    } else if (mtype == "x-sdl-added") {
      stack.push_back(Frame::drop);
      ++dropping;
    } else if (mtype == "x-sdl-deleted") {
      stack.push_back(Frame::unwrap);
    } else {
      stack.push_back(Frame::keep);
      if (!dropping) out.append(tag);
    }
    i = gt + 1;
  }
  return out;
}

}  // namespace

HeaderBlocks find_header_blocks(std::string_view t) {
  HeaderBlocks h;
  h.end = t.size();
  std::size_t pos = 0;
  auto skip_to = [&](std::size_t from, std::string_view close) {
    const std::size_t e = t.find(close, from);
    if (e == npos) return false;
    pos = e + close.size();
    return true;
  };
  while (true) {
    const std::size_t lt = t.find('<', pos);
    if (lt == npos) break;
    const std::string_view rest = t.substr(lt);
    if (rest.starts_with("<!--")) {
      if (!skip_to(lt + 4, "-->")) break;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      if (!skip_to(lt + 9, "]]>")) break;
      continue;
    }
    if (rest.starts_with("<?")) {
      if (!skip_to(lt + 2, "?>")) break;
      continue;
    }
    if (rest.starts_with("<!")) {
      if (!skip_to(lt + 2, ">")) break;
      continue;
    }
    const bool closing = rest.starts_with("</");
    const std::size_t name_start = lt + (closing ? 2 : 1);
    std::size_t name_end = name_start;
    while (name_end < t.size() && !ends_name(t[name_end])) ++name_end;
    const std::string_view name = t.substr(name_start, name_end - name_start);
    const std::size_t gt = own_tag_end(t, lt);
    if (gt == npos) {
      pos = lt + 1;
      continue;
    }
    if (!closing) {
      if (starts_body(name)) {
        h.end = lt;
        break;
      }
      if (name == "xliff" && !h.xliff_tag_end) h.xliff_tag_end = gt + 1;
      else if (name == "doc-info" && !h.doc_info_tag_end) h.doc_info_tag_end = gt + 1;
      else if (name == "rev-defs" && !h.rev_defs_open && gt == lt + 9) h.rev_defs_open = gt + 1;
    } else if (name == "rev-defs" && h.rev_defs_open && !h.rev_defs_close) {
      h.rev_defs_close = lt;
    }
    pos = gt + 1;
  }
  return h;
}

base::Result<std::vector<HeaderRevDef>> header_rev_defs(std::string_view text) {
  std::vector<HeaderRevDef> out;
  const HeaderBlocks h = find_header_blocks(text);
  if (!h.rev_defs_open || !h.rev_defs_close) return out;
  const std::size_t base = *h.rev_defs_open;
  const std::string_view body = text.substr(base, *h.rev_defs_close - base);
  auto found = verify_rev_def_re().try_find_all(body);
  if (!found) return std::move(found).take_error();
  for (const auto& m : *found) {
    const std::string_view attrs = *m.group(body, 2);
    HeaderRevDef d;
    d.id = std::string(*m.group(body, 1));
    d.deleted = attrs.find("type=\"Delete\"") != npos;
    d.author = std::string(attr_text(attrs, "author"));
    d.start = base + m.start();
    d.end = base + m.end();
    out.push_back(std::move(d));
  }
  return out;
}

base::Result<void> carry_rev_defs_into(std::string& text, std::string_view from) {
  auto own = header_rev_defs(text);
  if (!own) return std::move(own).take_error();
  std::set<std::string> defined;
  for (const auto& d : *own) defined.insert(d.id);
  // The marks are found by the byte scanner of the verification, which finds what the pattern
  // finds: a whole document is neither searched by the pattern nor checked for UTF-8 again.
  std::vector<verify_scan::RevisionMark> marks;
  verify_scan::revision_marks(text, marks);
  std::vector<std::string> missing;
  for (const auto& m : marks) {
    std::string id(m.id);
    if (defined.insert(id).second) missing.push_back(std::move(id));
  }
  if (missing.empty()) return {};
  auto theirs = header_rev_defs(from);
  if (!theirs) return std::move(theirs).take_error();
  std::map<std::string_view, std::string_view> by_id;
  for (const auto& d : *theirs) by_id.emplace(d.id, from.substr(d.start, d.end - d.start));
  std::string elements;
  for (const auto& id : missing)
    if (auto it = by_id.find(id); it != by_id.end()) elements.append(it->second);
  insert_rev_def_elements_into(text, elements);
  return {};
}

base::Result<std::string> carry_rev_defs(std::string_view text, std::string_view from) {
  std::string out(text);
  LINVO_TRY(carry_rev_defs_into(out, from));
  return out;
}

base::Result<std::string> withdraw_tracked_changes(std::string_view text, std::string_view author) {
  auto out = withdraw_tracked_changes_if_any(text, author);
  if (!out) return std::move(out).take_error();
  if (!*out) return std::string(text);
  return std::move(**out);
}

namespace {

// Removes the byte ranges (ascending, not overlapping) from `text` in one pass.
void erase_ranges(std::string& text, const std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  if (ranges.empty()) return;
  std::size_t to = ranges.front().first;
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const std::size_t from = ranges[k].second;
    const std::size_t until = k + 1 < ranges.size() ? ranges[k + 1].first : text.size();
    // The destination lies before the source: a forward copy never overwrites what it reads.
    std::copy(text.begin() + static_cast<std::ptrdiff_t>(from), text.begin() + static_cast<std::ptrdiff_t>(until),
              text.begin() + static_cast<std::ptrdiff_t>(to));
    to += until - from;
  }
  text.resize(to);
}

}  // namespace

namespace {

// The ids of the author's revision definitions in the header of `text`.
base::Result<std::set<std::string>> definitions_of(std::string_view text, std::string_view author) {
  auto defs = header_rev_defs(text);
  if (!defs) return std::move(defs).take_error();
  std::set<std::string> ours;
  for (const auto& d : *defs)
    if (d.author == author) ours.insert(d.id);
  return ours;
}

// The output of a withdrawal written over the text it reads, which it never outgrows: each piece
// is written no later in the text than where it is read, so what is still to be read stays.
class OverwrittenText {
 public:
  explicit OverwrittenText(std::string& text) : text_(text) {}
  void append(std::string_view piece) {
    std::memmove(text_.data() + size_, piece.data(), piece.size());
    size_ += piece.size();
  }
  void finish() { text_.resize(size_); }

 private:
  std::string& text_;
  std::size_t size_ = 0;
};

// Writes `text` with the changes of the definitions `ours` withdrawn into `out` (a string, or
// the text itself overwritten), then removes the definitions no mark uses any more from `done`,
// the text `out` ends up in.
template <class Out>
base::Result<void> withdraw_into(std::string_view text, const std::set<std::string>& ours, Out& out,
                                 std::string& done) {
  std::size_t last = 0;
  for (const ElementSpan& e : find_target_elements(text)) {
    const std::string_view content = text.substr(e.content_start, e.content_end - e.content_start);
    out.append(text.substr(last, e.content_start - last));
    std::size_t copied = 0;
    for (const SegMrkSpan& mk : scan_seg_mrks(content, Utf8::trusted)) {
      const std::string_view inner = content.substr(mk.inner_start, mk.inner_end - mk.inner_start);
      if (inner.find("x-sdl-") == npos) continue;
      auto revs = verify_revid_re().try_find_all(inner, Utf8::trusted);
      if (!revs) return std::move(revs).take_error();
      // Every revision mark must be one the pattern reads, and each one ours.
      if (revs->size() != count_of(inner, "x-sdl-added") + count_of(inner, "x-sdl-deleted")) continue;
      bool all_ours = true;
      for (const auto& m : *revs) all_ours = all_ours && ours.count(std::string(*m.group(inner, 2)));
      if (!all_ours) continue;
      out.append(content.substr(copied, mk.inner_start - copied));
      // Rejecting never lengthens the content, and its text is made before any of it is written.
      const std::string rejected = reject_marks(inner);
      out.append(rejected);
      copied = mk.inner_end;
    }
    out.append(content.substr(copied));
    last = e.content_end;
  }
  out.append(text.substr(last));
  out.finish();

  // Definitions of ours that no mark uses any more go, all in one pass: erased one by one, each
  // would move the whole text behind it.
  auto refs = verify_revid_re().try_find_all(done, Utf8::trusted);
  if (!refs) return std::move(refs).take_error();
  std::set<std::string> used;
  for (const auto& m : *refs) used.insert(std::string(*m.group(done, 2)));
  auto now = header_rev_defs(done);
  if (!now) return std::move(now).take_error();
  std::vector<std::pair<std::size_t, std::size_t>> unused;
  for (const auto& d : *now)
    if (ours.count(d.id) && !used.count(d.id)) unused.emplace_back(d.start, d.end);
  erase_ranges(done, unused);
  return {};
}

// A withdrawal's output into a string of its own.
class AppendedText {
 public:
  explicit AppendedText(std::string& text) : text_(text) {}
  void append(std::string_view piece) { text_.append(piece); }
  void finish() {}

 private:
  std::string& text_;
};

}  // namespace

base::Result<std::optional<std::string>> withdraw_tracked_changes_if_any(std::string_view text,
                                                                       std::string_view author) {
  LINVO_ASSIGN_OR_RETURN(const std::set<std::string> ours, definitions_of(text, author));
  if (ours.empty()) return std::optional<std::string>();
  std::string out;
  out.reserve(text.size());
  AppendedText into(out);
  LINVO_TRY(withdraw_into(text, ours, into, out));
  return std::optional<std::string>(std::move(out));
}

base::Result<bool> withdraw_tracked_changes_in_place(std::string& text, std::string_view author) {
  LINVO_ASSIGN_OR_RETURN(const std::set<std::string> ours, definitions_of(text, author));
  if (ours.empty()) return false;
  OverwrittenText into(text);
  LINVO_TRY(withdraw_into(std::string_view(text), ours, into, text));
  return true;
}

namespace {

// The most the definitions' block adds around its elements (a new doc-info with its rev-defs).
constexpr std::size_t kRevDefsWrapperBytes =
    std::string_view("<doc-info xmlns=\"\"><rev-defs></rev-defs></doc-info>").size() + kSdlDocInfoNamespace.size();

// A target whose content the fixes change: where it stands in the text and its new content.
struct ChangedTarget {
  std::size_t element_start;  // the "<" of its start tag
  std::size_t start, end;     // its content
  std::string content;
};

// The fixes diffed into the targets of a UTF-8 text, with the lists of `r` and the definitions
// of the new marks in their order.
std::vector<ChangedTarget> changed_targets(std::string_view text, const FixMap& fixes, TrackResult& r,
                                           std::vector<RevDef>& defs) {
  std::vector<ChangedTarget> changed;
  for (const ElementSpan& e : find_target_elements(text, Utf8::trusted)) {
    std::string content(text.substr(e.content_start, e.content_end - e.content_start));
    bool rewritten = false;
    std::vector<SegMrkSpan> marks = scan_seg_mrks(content, Utf8::trusted);
    std::stable_sort(marks.begin(), marks.end(), [](const SegMrkSpan& x, const SegMrkSpan& y) {
      return x.inner_start > y.inner_start;
    });
    for (const SegMrkSpan& mk : marks) {
      auto fix = fixes.find(mk.mid);
      if (fix == fixes.end()) continue;
      const std::string old_content = content.substr(mk.inner_start, mk.inner_end - mk.inner_start);
      const std::string& new_content = fix->second;
      if (old_content.find("x-sdl-added") != std::string::npos ||
          old_content.find("x-sdl-deleted") != std::string::npos) {
        r.already.push_back(mk.mid);
        continue;
      }
      if (new_content == old_content) continue;
      if (!base::utf8_valid(new_content)) {
        r.skipped.push_back(mk.mid);
        continue;
      }
      SegmentDiff d = track_diff_segment(old_content, new_content);
      if (!d.ok) {
        r.skipped.push_back(mk.mid);
        continue;
      }
      if (mk.self_closing) {
        replace_byte_range(content, mk.start, mk.end,
                           "<mrk mtype=\"seg\" mid=\"" + mk.mid + "\">" + d.markup + "</mrk>");
      } else {
        replace_byte_range(content, mk.inner_start, mk.inner_end, d.markup);
      }
      defs.insert(defs.end(), std::make_move_iterator(d.revDefs.begin()),
                  std::make_move_iterator(d.revDefs.end()));
      r.applied.push_back(mk.mid);
      rewritten = true;
    }
    if (rewritten) changed.push_back(ChangedTarget{e.start, e.content_start, e.content_end, std::move(content)});
  }
  return changed;
}

// The text with the changed targets put in, then the definitions' elements written into its
// header, in a buffer of exactly its size (the document is the largest thing held).
std::string joined_with_definitions(std::string_view text, const std::vector<ChangedTarget>& changed,
                                    std::string_view elements) {
  std::size_t size = text.size() + elements.size() + kRevDefsWrapperBytes;
  for (const ChangedTarget& c : changed) size = size - (c.end - c.start) + c.content.size();
  std::string out;
  out.reserve(size);
  std::size_t last = 0;
  for (const ChangedTarget& c : changed) {
    out.append(text.substr(last, c.start - last));
    out.append(c.content);
    last = c.end;
  }
  out.append(text.substr(last));
  // The definitions go into the text in place: a rebuilt copy would hold the document twice.
  insert_rev_def_elements_into(out, elements);
  return out;
}

}  // namespace

TrackResult track_write_changes(std::string_view text, const FixMap& fixes,
                                std::string_view author, std::string_view date) {
  TrackResult r;
  if (!base::utf8_valid(text)) {
    r.text = std::string(text);
    return r;
  }
  std::vector<RevDef> defs;
  const std::vector<ChangedTarget> changed = changed_targets(text, fixes, r, defs);
  const std::string elements = defs.empty() ? std::string() : render_rev_defs(defs, author, date);
  r.text = joined_with_definitions(text, changed, elements);
  return r;
}

TrackPlan track_plan_changes(std::string_view text, const FixMap& fixes, std::string_view author,
                             std::string_view date) {
  TrackPlan plan;
  TrackResult lists;
  if (!base::utf8_valid(text)) return plan;
  std::vector<RevDef> defs;
  std::vector<ChangedTarget> changed = changed_targets(text, fixes, lists, defs);
  plan.applied = std::move(lists.applied);
  plan.skipped = std::move(lists.skipped);
  plan.already = std::move(lists.already);
  const std::string elements = defs.empty() ? std::string() : render_rev_defs(defs, author, date);
  // The header is found in the text as it is: the same header the text with the targets put in
  // has while no changed target starts inside it, since the header's reading never looks past
  // the next "<" after the tag it ends at.
  const HeaderBlocks h = find_header_blocks(text);
  if (!changed.empty() && changed.front().element_start < h.end) {
    plan.replacements.push_back(
        TrackPlan::Replacement{0, text.size(), joined_with_definitions(text, changed, elements)});
    return plan;
  }
  plan.replacements.reserve(changed.size() + 1);
  if (auto at = rev_defs_insertion(h, elements)) plan.replacements.push_back({at->at, at->at, std::move(at->text)});
  for (ChangedTarget& c : changed) plan.replacements.push_back({c.start, c.end, std::move(c.content)});
  return plan;
}

}  // namespace linvo::engine
