#include "engine/src/track.hpp"

#include <algorithm>

#include "base/random.hpp"
#include "base/utf8.hpp"
#include "engine/src/difflib.hpp"
#include "engine/src/scan.hpp"
#include "engine/src/util.hpp"

namespace linvo::engine {

using base::Regex;
using base::Utf8;

const Regex& track_tag_re() {
  static const Regex& re = Regex::fixed("<[^>]+>");
  return re;
}
const Regex& track_xliff_re() {
  static const Regex& re = Regex::fixed("(?s)<xliff\\b[^>]*>");
  return re;
}
const Regex& track_doc_info_re() {
  static const Regex& re = Regex::fixed("(?s)<doc-info\\b[^>]*>");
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
  if (defs.empty()) return std::string(text);
  const std::string lines = render_rev_defs(defs, author, date);
  std::string out;
  if (text.find("<rev-defs>") != std::string_view::npos) {
    const std::size_t close = text.find("</rev-defs>");
    // A block that is never closed gets nothing: the verification then reports the marks.
    if (close == std::string_view::npos) return std::string(text);
    out.reserve(text.size() + lines.size());
    out.append(text.substr(0, close)).append(lines).append(text.substr(close));
    return out;
  }
  const Utf8 check = base::utf8_valid(text) ? Utf8::trusted : Utf8::validate;
  if (auto m = track_doc_info_re().find(text, 0, check)) {
    out.reserve(text.size() + lines.size() + 24);
    out.append(text.substr(0, m->end()))
        .append("<rev-defs>")
        .append(lines)
        .append("</rev-defs>")
        .append(text.substr(m->end()));
    return out;
  }
  if (auto m = track_xliff_re().find(text, 0, check)) {
    out.reserve(text.size() + lines.size() + 96);
    out.append(text.substr(0, m->end()))
        .append("<doc-info xmlns=\"")
        .append(kSdlDocInfoNamespace)
        .append("\"><rev-defs>")
        .append(lines)
        .append("</rev-defs></doc-info>")
        .append(text.substr(m->end()));
    return out;
  }
  return std::string(text);
}

TrackResult track_write_changes(std::string_view text, const FixMap& fixes,
                                std::string_view author, std::string_view date) {
  TrackResult r;
  if (!base::utf8_valid(text)) {
    r.text = std::string(text);
    return r;
  }
  std::vector<RevDef> defs;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t last = 0;
  for (const ElementSpan& e : find_target_elements(text, Utf8::trusted)) {
    out.append(text.substr(last, e.content_start - last));  // up to and with the start tag
    std::string content(text.substr(e.content_start, e.content_end - e.content_start));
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
    }
    out += content;
    last = e.content_end;  // the end tag is copied with the next stretch
  }
  out.append(text.substr(last));
  r.text = insert_rev_defs(out, defs, author, date);
  return r;
}

}  // namespace linvo::engine
