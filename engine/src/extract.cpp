#include "engine/src/extract.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <new>

#include "base/utf8.hpp"
#include "base/json.hpp"
#include "engine/src/parallel_read.hpp"
#include "engine/src/scan.hpp"
#include "engine/src/scan_bytes.hpp"
#include "engine/src/util.hpp"

namespace linvo::engine {

namespace {

using base::Regex;
using base::Utf8;
using namespace scan_bytes;

// Units, definition blocks, seg-sources, targets and markers are found by byte search (scan.hpp);
// the patterns below read only the rare definition tag that holds a non-ASCII byte, where \s and
// \d are Unicode-aware. ASCII tags are read by hand with the same result.

const Regex& extract_percent_re() {
  static const Regex re = Regex::fixed(R"re(percent="(\d+)")re");
  return re;
}

// Group 1 of NAME="([^"]+)": the value of the first occurrence of `name_eq_quote` (NAME=") that is
// followed by one or more non-quote characters and a quote.
std::optional<std::string_view> quoted_value(std::string_view a, std::string_view name_eq_quote) {
  for (std::size_t from = 0;;) {
    std::size_t k = find_str(a, name_eq_quote, from);
    if (k == npos) return std::nullopt;
    const std::size_t v = k + name_eq_quote.size();
    std::size_t q = find_byte(a, '"', v);
    if (q == npos) return std::nullopt;  // no later occurrence can close either
    if (q > v) return a.substr(v, q - v);
    from = k + 1;
  }
}

// Group 1 of percent="(\d+)".
std::optional<std::string_view> percent_digits(std::string_view a, bool ascii) {
  if (!ascii) {
    auto m = extract_percent_re().find(a, 0, Utf8::trusted);
    if (!m) return std::nullopt;
    return m->group(a, 1);
  }
  constexpr std::string_view kName = R"(percent=")";
  for (std::size_t from = 0;;) {
    std::size_t k = find_str(a, kName, from);
    if (k == npos) return std::nullopt;
    const std::size_t d = k + kName.size();
    std::size_t e = d;
    while (e < a.size() && a[e] >= '0' && a[e] <= '9') ++e;
    if (e > d && e < a.size() && a[e] == '"') return a.substr(d, e - d);
    from = k + 1;
  }
}

// A percentage: ASCII digits forming a number no greater than 100 (leading zeros allowed).
// Other digits (the pattern's \d also takes full-width ones), overflow or >100 give absent.
std::optional<std::uint32_t> parse_percent(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 100) return std::nullopt;
  }
  return v;
}

bool contains(std::string_view a, std::string_view needle) {
  return find_str(a, needle, 0) != npos;
}

struct DefValues {
  bool locked = false;
  std::optional<std::string_view> conf;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> origin_system;
  std::optional<std::uint32_t> percent;
  bool struct_match = false;
  std::optional<std::string_view> text_match;
};

DefValues definition_values(std::string_view a) {
  DefValues d;
  d.locked = contains(a, R"(locked="true")");
  d.conf = quoted_value(a, R"(conf=")");
  d.origin = quoted_value(a, R"(origin=")");
  d.origin_system = quoted_value(a, R"(origin-system=")");
  if (auto p = percent_digits(a, ascii_only(a))) d.percent = parse_percent(*p);
  d.struct_match = contains(a, R"(struct-match="true")");
  d.text_match = quoted_value(a, R"(text-match=")");
  return d;
}

// A definition tag with an id="digits" attribute: the id and the attributes to read the
// definition's values from (read_definition_id).
std::optional<std::pair<std::string_view, std::string_view>> id_and_rest(std::string_view block,
                                                                         const DefinitionTag& t) {
  auto d = read_definition_id(block.substr(t.attrs_start, t.attrs_end - t.attrs_start));
  if (!d) return std::nullopt;
  return std::pair{d->id, d->rest};
}

// Calls fn(id, rest_of_tag) for each definition of the unit's first segment-definitions block.
template <class F>
void for_each_definition(std::string_view unit, F&& fn) {
  auto defs = find_bare_block(unit, "sdl:seg-defs");
  if (!defs) return;
  std::string_view block = unit.substr(defs->content_start, defs->content_end - defs->content_start);
  for (std::size_t from = 0;;) {
    auto t = next_definition_tag(block, from);
    if (!t) return;
    from = t->end;
    if (auto ir = id_and_rest(block, *t)) fn(ir->first, ir->second);
  }
}

// A table keyed by id or mid text in which a later entry replaces an earlier one. Units hold a
// few segments, so small tables are searched from the back; a large one gets a hash index, so a
// unit of many segments costs time in proportion to its size.
template <class V>
class LastWins {
 public:
  // Sized past a cache line, so that tables in use on different threads never share one.
  LastWins() { items_.reserve(16); }
  void clear() {
    items_.clear();
    index_.clear();
    indexed_ = false;
  }
  void add(std::string_view key, V value) { items_.emplace_back(key, std::move(value)); }
  const V* find(std::string_view key) {
    if (items_.size() <= kLinear) {
      for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        if (it->first == key) return &it->second;
      }
      return nullptr;
    }
    if (!indexed_) {
      for (std::size_t i = 0; i < items_.size(); ++i) index_[items_[i].first] = i;
      indexed_ = true;
    }
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }

 private:
  static constexpr std::size_t kLinear = 16;
  std::vector<std::pair<std::string_view, V>> items_;
  std::unordered_map<std::string_view, std::size_t> index_;
  bool indexed_ = false;
};

std::string_view content_of(std::string_view text, const ElementSpan& e) {
  return text.substr(e.content_start, e.content_end - e.content_start);
}

std::string_view inner_of(std::string_view content, const SegMrkView& s) {
  return content.substr(s.inner_start, s.inner_end - s.inner_start);
}

// The segments of one piece of a document (parallel_read.hpp) in one walk over its tags.
//
// Each reading rule of extract_segments_text is a small state machine fed the tags in order:
// the units (an opener followed by "</trans-unit>" with no opener between), and in each unit the
// first exact <seg-source> up to the next </seg-source>, the first exact <sdl:seg-defs> up to
// the next </sdl:seg-defs> with its definition tags, the first exact <target> with content (a
// target start tag of any form drops a target left open; a self-closing one has no content), and
// the segment markers of the source and of that target. Every rule, searched on its own, resumes
// only after spans that hold no "<", so seeing each "<" once gives what the separate searches
// give. A block or target that never closes leaves nothing, as a search that finds no closer
// does.
class PieceReader {
 public:
  PieceReader(std::string_view text, std::vector<SegmentView>& out)
      : t_(text), ends_(text), lts_(text), out_(out) {}

  // The source seg markers of the units read that gave no segment for want of a decimal mid.
  std::size_t without_mid() const { return without_mid_; }

  void run() {
    for (std::size_t p = lts_.next(0); p != npos; p = lts_.next(p + 1)) {
      if (p + 1 >= t_.size()) break;
      switch (t_[p + 1]) {
        case '/': end_tag(p); break;
        case 't': t_tag(p); break;
        case 's': s_tag(p); break;
        case 'm': mrk_tag(p); break;
        default: break;
      }
    }
  }

 private:
  enum class Block { before, inside, closed };

  void open_unit() {
    in_unit_ = true;
    source_ = Block::before;
    defs_block_ = Block::before;
    target_found_ = false;
    target_open_ = false;
    defs_.clear();
  }

  void end_tag(std::size_t p) {
    if (!in_unit_) return;
    if (at(t_, p, "</mrk>")) {
      if (source_ == Block::inside) source_marks_.end_tag(p);
      if (target_open_ && target_bare_) target_marks_.end_tag(p);
    } else if (at(t_, p, "</target>")) {
      if (target_open_ && target_bare_) target_found_ = true;
      target_open_ = false;
    } else if (at(t_, p, "</seg-source>")) {
      if (source_ == Block::inside) {
        source_ = Block::closed;
        source_end_ = p;
      }
    } else if (at(t_, p, "</sdl:seg-defs>")) {
      if (defs_block_ == Block::inside) defs_block_ = Block::closed;
    } else if (at(t_, p, "</trans-unit>")) {
      close_unit();
    }
  }

  void t_tag(std::size_t p) {
    if (at(t_, p, "<trans-unit") && name_ends_at(t_, p + 11)) {
      open_unit();  // an earlier unit still open is dropped
      return;
    }
    if (!in_unit_ || target_found_ || !at(t_, p, "<target")) return;
    const std::size_t q = p + 7;
    if (q >= t_.size()) return;
    if (t_[q] == '>') {
      open_target(true, q + 1);
      return;
    }
    if (t_[q] == '/' || space_at(t_, q)) {
      const std::size_t gt = ends_.tag_end(q);
      if (gt == npos) return;
      if (is_self_closing_attrs(t_.substr(q, gt - q))) target_open_ = false;
      else open_target(false, gt + 1);
    }
  }

  void open_target(bool bare, std::size_t content_start) {
    target_open_ = true;
    target_bare_ = bare;
    if (bare) target_marks_.reset(content_start);
    target_content_ = content_start;
  }

  void s_tag(std::size_t p) {
    if (!in_unit_) return;
    if (at(t_, p, "<seg-source>")) {
      if (source_ == Block::before) {
        source_ = Block::inside;
        source_content_ = p + 12;
        source_marks_.reset(source_content_);
      }
    } else if (at(t_, p, "<sdl:seg")) {
      if (at(t_, p, "<sdl:seg-defs>")) {
        if (defs_block_ == Block::before) defs_block_ = Block::inside;
        return;
      }
      const std::size_t a = p + 8;
      if (defs_block_ != Block::inside || a >= t_.size() || !space_at(t_, a)) return;
      const std::size_t gt = ends_.tag_end(a);
      if (gt == npos) return;
      if (auto ir = id_and_rest(t_, DefinitionTag{p, a, gt, gt + 1})) {
        defs_.add(ir->first, definition_values(ir->second));
      }
    }
  }

  void mrk_tag(std::size_t p) {
    if (!in_unit_) return;
    const bool in_source = source_ == Block::inside;
    const bool in_target = target_open_ && target_bare_;
    if (!(in_source || in_target) || !at(t_, p, "<mrk") || !name_ends_at(t_, p + 4)) return;
    const std::size_t gt = ends_.tag_end(p + 4);
    if (gt == npos) return;
    if (in_source) source_marks_.start_tag(t_, p, gt);
    if (in_target) target_marks_.start_tag(t_, p, gt);
  }

  void close_unit() {
    in_unit_ = false;
    if (source_ != Block::closed) return;
    if (defs_block_ != Block::closed) defs_.clear();
    targets_.clear();
    if (target_found_) {
      const std::string_view content = t_.substr(target_content_);
      for (const SegMrkView& m : target_marks_.marks()) targets_.add(m.mid, inner_of(content, m));
    }
    without_mid_ += source_marks_.without_mid();
    const std::string_view src_content = t_.substr(source_content_, source_end_ - source_content_);
    for (const SegMrkView& m : source_marks_.marks()) {
      SegmentView seg;
      seg.mid = m.mid;
      seg.src = inner_of(src_content, m);
      if (const std::string_view* tgt = targets_.find(seg.mid)) seg.tgt = *tgt;
      if (const DefValues* v = defs_.find(seg.mid)) {
        seg.locked = v->locked;
        seg.conf = v->conf;
        seg.origin = v->origin;
        seg.origin_system = v->origin_system;
        seg.percent = v->percent;
        seg.struct_match = v->struct_match;
        seg.text_match = v->text_match;
      }
      out_.push_back(seg);
    }
  }

  std::string_view t_;
  TagEnds ends_;
  LtCursor lts_;
  std::vector<SegmentView>& out_;
  std::size_t without_mid_ = 0;

  bool in_unit_ = false;
  Block source_ = Block::before;
  std::size_t source_content_ = 0, source_end_ = 0;
  SegMrkScanner source_marks_;
  Block defs_block_ = Block::before;
  LastWins<DefValues> defs_;
  bool target_open_ = false, target_bare_ = false, target_found_ = false;
  std::size_t target_content_ = 0;
  SegMrkScanner target_marks_;
  LastWins<std::string_view> targets_;
};

// Returns PieceReader::without_mid.
std::size_t extract_piece(std::string_view piece, std::vector<SegmentView>& out) {
  // The reader grows a vector of its own: the vectors of the pieces lie side by side, and
  // growing them in place would have the threads write to the same cache lines on every segment.
  std::vector<SegmentView> mine;
  mine.swap(out);
  PieceReader reader(piece, mine);
  reader.run();
  out.swap(mine);
  return reader.without_mid();
}

// Each unit's markers in the content that content_of_unit picks, as (mid, content) views.
template <class ContentOf, class Emit>
void each_text_by_mid(std::string_view text, Utf8 check, ContentOf&& content_of_unit, Emit&& emit) {
  if (!text_usable(text, check)) return;
  std::vector<SegMrkView> marks;
  for (const ElementSpan& u : find_trans_units(text, Utf8::trusted)) {
    std::string_view unit = text.substr(u.start, u.end - u.start);
    std::optional<std::string_view> content = content_of_unit(unit);
    if (!content) continue;
    scan_seg_mrk_views(*content, marks);
    for (const SegMrkView& s : marks) emit(s.mid, inner_of(*content, s));
  }
}

template <class ContentOf>
TextByMid texts_by_mid(std::string_view text, Utf8 check, ContentOf&& content_of_unit) {
  TextByMid out;
  each_text_by_mid(text, check, content_of_unit, [&](std::string_view mid, std::string_view t) {
    out.push_back(MidText{std::string(mid), std::string(t)});
  });
  return out;
}

std::optional<std::string_view> segmented_source_of(std::string_view unit) {
  auto s = find_bare_block(unit, "seg-source");
  if (!s) return std::nullopt;
  return content_of(unit, *s);
}

std::optional<std::string> owned(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

// strip_tags appended to `out` (see strip_tags).
void append_stripped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  for (;;) {
    std::size_t lt = find_byte(text, '<', i);
    if (lt == npos) break;
    std::size_t gt = find_byte(text, '>', lt + 1);
    if (gt == npos) break;
    if (gt == lt + 1) {  // "<>" is not a tag
      out.append(text.substr(i, gt - i));
      i = gt;
      continue;
    }
    out.append(text.substr(i, lt - i));
    i = gt + 1;
  }
  out.append(text.substr(i));
}

void append_key(std::string& out, std::string_view key) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

void append_text_member(std::string& out, std::string_view key, std::string_view value) {
  append_key(out, key);
  base::append_json_string(out, value);
}

void append_bool_member(std::string& out, std::string_view key, bool value) {
  append_key(out, key);
  out.append(value ? "true" : "false");
}

}  // namespace

ExtractedSegment to_extracted_segment(const SegmentView& v) {
  ExtractedSegment seg;
  seg.mid = std::string(v.mid);
  seg.locked = v.locked;
  seg.conf = owned(v.conf);
  seg.src = std::string(v.src);
  seg.tag = has_tag(v.src);
  seg.plain = strip_tags(v.src);
  seg.tgt = std::string(v.tgt);
  seg.tgt_plain = strip_tags(v.tgt);
  seg.origin = owned(v.origin);
  seg.origin_system = owned(v.origin_system);
  seg.percent = v.percent;
  seg.struct_match = v.struct_match;
  seg.text_match = owned(v.text_match);
  return seg;
}

std::vector<SegmentView> extract_segment_views(std::string_view text, Utf8 check, std::size_t* without_mid) {
  std::vector<SegmentView> out;
  if (without_mid) *without_mid = 0;
  if (!text_usable(text, check)) return out;
  const std::vector<std::string_view> pieces = cut_at_unit_ends(text, piece_count(text.size()));
  // A unit of one segment takes about 1 KB: room for four times as many segments spares the
  // copies of growing, and costs only address space where it is not used.
  if (pieces.size() == 1) {
    out.reserve(text.size() / 256);
    const std::size_t skipped = extract_piece(text, out);
    if (without_mid) *without_mid = skipped;
    return out;
  }
  std::vector<std::vector<SegmentView>> found(pieces.size());
  std::vector<std::size_t> skipped(pieces.size(), 0);
  run_pieces(pieces.size(), [&](std::size_t i) {
    found[i].reserve(pieces[i].size() / 256);
    skipped[i] = extract_piece(pieces[i], found[i]);
  });
  if (without_mid)
    for (std::size_t k : skipped) *without_mid += k;
  std::size_t total = 0;
  for (const auto& f : found) total += f.size();
  out.reserve(total);
  for (auto& f : found) {
    out.insert(out.end(), f.begin(), f.end());
    std::vector<SegmentView>().swap(f);
  }
  return out;
}

namespace {

// One segment's object of append_segments_json; `plain` is scratch for the plain forms.
void append_segment_object(std::string& out, const SegmentView& s, std::string& plain) {
  out.append("{");
  append_text_member(out, "mid", s.mid);
  out.push_back(',');
  append_bool_member(out, "locked", s.locked);
  out.push_back(',');
  append_key(out, "conf");
  if (s.conf) base::append_json_string(out, *s.conf);
  else out.append("null");
  out.push_back(',');
  append_bool_member(out, "tag", has_tag(s.src));
  out.push_back(',');
  append_text_member(out, "src", s.src);
  out.push_back(',');
  plain.clear();
  append_stripped(plain, s.src);
  append_text_member(out, "plain", plain);
  out.push_back(',');
  append_text_member(out, "tgt", s.tgt);
  out.push_back(',');
  plain.clear();
  append_stripped(plain, s.tgt);
  append_text_member(out, "tgt_plain", plain);
  if (s.origin) {
    out.push_back(',');
    append_text_member(out, "origin", *s.origin);
  }
  if (s.origin_system) {
    out.push_back(',');
    append_text_member(out, "origin_system", *s.origin_system);
  }
  if (s.percent) {
    out.push_back(',');
    append_key(out, "percent");
    out.append(std::to_string(*s.percent));
  }
  if (s.struct_match) {
    out.push_back(',');
    append_bool_member(out, "struct_match", true);
  }
  if (s.text_match) {
    out.push_back(',');
    append_text_member(out, "text_match", *s.text_match);
  }
  out.push_back('}');
}

}  // namespace

void append_segments_json(std::string& out, const std::vector<SegmentView>& segments) {
  std::string plain;  // one scratch text for every plain form
  out.push_back('[');
  bool first = true;
  for (const SegmentView& s : segments) {
    if (!first) out.push_back(',');
    first = false;
    append_segment_object(out, s, plain);
  }
  out.push_back(']');
}

std::string segments_json_between(std::string_view head, const std::vector<SegmentView>& segments,
                                  std::string_view tail, std::size_t text_bytes) {
  const std::size_t n = std::max<std::size_t>(1, std::min(segments.size(), piece_count(text_bytes)));
  auto range = [&](std::size_t i) {
    return std::pair{segments.size() * i / n, segments.size() * (i + 1) / n};
  };
  // The reply is the largest buffer of an open: it is sized once, from a first pass that writes
  // each segment into a small scratch text, and each share is then written into its place, so
  // that no share's text is held beside the whole.
  std::vector<std::size_t> sizes(n, 0);
  run_pieces(n, [&](std::size_t i) {
    std::string one, plain;
    auto [begin, end] = range(i);
    std::size_t total = 0;
    for (std::size_t k = begin; k < end; ++k) {
      one.clear();
      append_segment_object(one, segments[k], plain);
      total += one.size() + (k > 0 ? 1 : 0);
    }
    sizes[i] = total;
  });
  std::vector<std::size_t> at(n + 1, head.size() + 1);
  for (std::size_t i = 0; i < n; ++i) at[i + 1] = at[i] + sizes[i];
  std::string out;
  out.resize(at[n] + 1 + tail.size());
  std::memcpy(out.data(), head.data(), head.size());
  out[head.size()] = '[';
  run_pieces(n, [&](std::size_t i) {
    std::string one, plain;
    auto [begin, end] = range(i);
    char* w = out.data() + at[i];
    for (std::size_t k = begin; k < end; ++k) {
      one.clear();
      if (k > 0) one.push_back(',');
      append_segment_object(one, segments[k], plain);
      std::memcpy(w, one.data(), one.size());
      w += one.size();
    }
  });
  out[at[n]] = ']';
  std::memcpy(out.data() + at[n] + 1, tail.data(), tail.size());
  return out;
}

base::Result<std::string> extract_segments_json(const std::filesystem::path& path) {
  auto text = engine_read_text_file(path);
  if (!text) return std::move(text).take_error();
  try {
    std::vector<SegmentView> views = extract_segment_views(*text, Utf8::trusted);
    std::string out;
    // The reply is about as long as the document's sources and targets twice over (raw and
    // plain); one reservation spares the copies of repeated growth.
    out.reserve(text->size() + text->size() / 2);
    append_segments_json(out, views);
    return out;
  } catch (const std::bad_alloc&) {
    return base::make_error("OUT_OF_MEMORY", "too many segments to hold");
  } catch (const std::length_error&) {
    return base::make_error("OUT_OF_MEMORY", "too many segments to hold");
  }
}

nlohmann::ordered_json to_json(const ExtractedSegment& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["mid"] = s.mid;
  j["locked"] = s.locked;
  j["conf"] = s.conf ? nlohmann::ordered_json(*s.conf) : nlohmann::ordered_json(nullptr);
  j["tag"] = s.tag;
  j["src"] = s.src;
  j["plain"] = s.plain;
  j["tgt"] = s.tgt;
  j["tgt_plain"] = s.tgt_plain;
  if (s.origin) j["origin"] = *s.origin;
  if (s.origin_system) j["origin_system"] = *s.origin_system;
  if (s.percent) j["percent"] = *s.percent;
  if (s.struct_match) j["struct_match"] = true;
  if (s.text_match) j["text_match"] = *s.text_match;
  return j;
}

nlohmann::ordered_json segments_to_json(const std::vector<ExtractedSegment>& segments) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& s : segments) a.push_back(to_json(s));
  return a;
}

base::Result<std::vector<ExtractedSegment>> extract_segments(const std::filesystem::path& path) {
  auto text = engine_read_text_file(path);
  if (!text) return std::move(text).take_error();
  try {
    return extract_segments_text(*text, Utf8::trusted);
  } catch (const std::bad_alloc&) {  // a segment list too large for memory stays a value
    return base::make_error("OUT_OF_MEMORY", "too many segments to hold");
  }
}

std::vector<ExtractedSegment> extract_segments_text(std::string_view text, Utf8 check, std::size_t* without_mid) {
  std::vector<ExtractedSegment> out;
  if (without_mid) *without_mid = 0;
  if (!text_usable(text, check)) return out;
  std::vector<SegmentView> views = extract_segment_views(text, Utf8::trusted, without_mid);
  out.resize(views.size());
  // The copies of a large document are made on as many threads as its extraction.
  const std::size_t n = std::min(views.size(), piece_count(text.size()));
  run_pieces(n, [&](std::size_t i) {
    const std::size_t begin = views.size() * i / n, end = views.size() * (i + 1) / n;
    for (std::size_t k = begin; k < end; ++k) out[k] = to_extracted_segment(views[k]);
  });
  return out;
}

LanguagePair extract_file_languages(std::string_view text, Utf8 check) {
  LanguagePair out;
  if (!text_usable(text, check)) return out;
  // Built at each call, as the attribute pattern is made from the attribute's name.
  auto file_re = Regex::compile(R"((?is)<file\b[^>]*>)");
  if (!file_re) return out;
  auto tag = file_re->find(text, 0, Utf8::trusted);
  if (!tag) return out;
  std::string_view start_tag = tag->str(text);
  auto attribute = [&](std::string_view name) -> std::optional<std::string> {
    auto re = Regex::compile("(?i)\\b" + Regex::escape(name) + R"(\s*=\s*["']([^"']+)["'])");
    if (!re) return std::nullopt;
    auto m = re->find(start_tag, 0, Utf8::trusted);
    if (!m) return std::nullopt;
    std::string_view v = trim_white_space(*m->group(start_tag, 1));
    if (v.empty()) return std::nullopt;
    return std::string(v);
  };
  out.source = attribute("source-language");
  out.target = attribute("target-language");
  return out;
}

TextByMid extract_source_texts_by_mid(std::string_view text, Utf8 check) {
  return texts_by_mid(text, check, segmented_source_of);
}

namespace {

template <class ContentOf>
std::vector<MidTextView> views_by_mid(std::string_view text, Utf8 check, ContentOf&& content_of_unit) {
  std::vector<MidTextView> out;
  each_text_by_mid(text, check, content_of_unit,
                   [&](std::string_view mid, std::string_view t) { out.push_back(MidTextView{mid, t}); });
  return out;
}

std::optional<std::string_view> first_target_content_of(std::string_view unit) {
  auto t = first_target_element(unit, /*bare_start_tag_only=*/false, Utf8::trusted);
  if (!t) return std::nullopt;
  return content_of(unit, *t);
}

}  // namespace

std::vector<MidTextView> extract_source_views_by_mid(std::string_view text, Utf8 check) {
  return views_by_mid(text, check, segmented_source_of);
}

TextByMid extract_target_texts_by_mid(std::string_view text, Utf8 check) {
  return texts_by_mid(text, check, first_target_content_of);
}

std::vector<MidTextView> extract_target_views_by_mid(std::string_view text, Utf8 check) {
  return views_by_mid(text, check, first_target_content_of);
}

std::vector<std::string> extract_locked_mids(std::string_view text, Utf8 check) {
  std::vector<std::string> out;
  if (!text_usable(text, check)) return out;
  for (const ElementSpan& u : find_trans_units(text, Utf8::trusted)) {
    for_each_definition(text.substr(u.start, u.end - u.start),
                        [&](std::string_view id, std::string_view a) {
                          if (a.find(R"(locked="true")") != std::string_view::npos) {
                            out.emplace_back(id);
                          }
                        });
  }
  return out;
}

std::unordered_map<std::string_view, std::string_view> collect_mid_text_map(
    const TextByMid& list) {
  std::unordered_map<std::string_view, std::string_view> map;
  map.reserve(list.size());
  for (const MidText& p : list) map[p.mid] = p.text;
  return map;
}

// The tag pattern <[^>]+> by hand: at each "<" the tag runs to the first ">" after it and needs at
// least one character in between. When no ">" follows a "<", none follows any later "<" either,
// so the rest is plain text -- one pass, with no re-scan to the end for every stray "<".
std::string strip_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_stripped(out, text);
  return out;
}

bool has_tag(std::string_view text) {
  std::size_t i = 0;
  for (;;) {
    std::size_t lt = text.find('<', i);
    if (lt == std::string_view::npos) return false;
    std::size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) return false;
    if (gt > lt + 1) return true;
    i = gt;
  }
}

}  // namespace linvo::engine
