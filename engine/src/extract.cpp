#include "engine/src/extract.hpp"

#include <nlohmann/json.hpp>

#include <new>

#include "base/utf8.hpp"
#include "engine/src/scan.hpp"
#include "engine/src/util.hpp"

namespace linvo::engine {

namespace {

using base::Regex;
using base::Utf8;

// Units, targets, segment markers and tags are found by the shared scanners (scan.hpp) and by
// strip_tags below, which keep every search bounded to one element and the whole pass linear.

// Group 1: the content of the first segment-definitions block (start tag without attributes).
const Regex& extract_seg_defs_re() {
  static const Regex re = Regex::fixed(R"((?s)<sdl:seg-defs>(.*?)</sdl:seg-defs>)");
  return re;
}
// One definition start tag whose first attribute is a decimal id: group 1 the id, group 2 the
// rest of the tag before ">".
const Regex& extract_sdl_seg_re() {
  static const Regex re = Regex::fixed(R"re(<sdl:seg\s+id="(\d+)"([^>]*)>)re");
  return re;
}
// Group 1: the content of the segmented source (start tag without attributes).
const Regex& extract_seg_source_re() {
  static const Regex re = Regex::fixed(R"((?s)<seg-source>(.*?)</seg-source>)");
  return re;
}
const Regex& extract_conf_re() {
  static const Regex re = Regex::fixed(R"re(conf="([^"]+)")re");
  return re;
}
const Regex& extract_origin_re() {
  static const Regex re = Regex::fixed(R"re(origin="([^"]+)")re");
  return re;
}
const Regex& extract_origin_system_re() {
  static const Regex re = Regex::fixed(R"re(origin-system="([^"]+)")re");
  return re;
}
const Regex& extract_percent_re() {
  static const Regex re = Regex::fixed(R"re(percent="(\d+)")re");
  return re;
}
const Regex& extract_text_match_re() {
  static const Regex re = Regex::fixed(R"re(text-match="([^"]+)")re");
  return re;
}

std::optional<std::string_view> first_group(const Regex& re, std::string_view text) {
  auto m = re.find(text, 0, Utf8::trusted);
  if (!m) return std::nullopt;
  return m->group(text, 1);
}

std::optional<std::string> to_opt_string(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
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

struct DefValues {
  bool locked = false;
  std::optional<std::string_view> conf;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> origin_system;
  std::optional<std::uint32_t> percent;
  bool struct_match = false;
  std::optional<std::string_view> text_match;
};

// Calls fn(id, rest_of_tag) for each definition of the unit's first segment-definitions block.
template <class F>
void for_each_definition(std::string_view unit, F&& fn) {
  auto defs = extract_seg_defs_re().find(unit, 0, Utf8::trusted);
  if (!defs) return;
  std::string_view content = *defs->group(unit, 1);
  for (const base::Match& m : extract_sdl_seg_re().find_all(content, Utf8::trusted)) {
    fn(*m.group(content, 1), *m.group(content, 2));
  }
}

std::unordered_map<std::string_view, DefValues> definition_table(std::string_view unit) {
  std::unordered_map<std::string_view, DefValues> table;
  for_each_definition(unit, [&](std::string_view id, std::string_view a) {
    DefValues d;
    d.locked = a.find(R"(locked="true")") != std::string_view::npos;
    d.conf = first_group(extract_conf_re(), a);
    d.origin = first_group(extract_origin_re(), a);
    d.origin_system = first_group(extract_origin_system_re(), a);
    if (auto p = first_group(extract_percent_re(), a)) d.percent = parse_percent(*p);
    d.struct_match = a.find(R"(struct-match="true")") != std::string_view::npos;
    d.text_match = first_group(extract_text_match_re(), a);
    table[id] = d;  // a later definition of the same id replaces every value
  });
  return table;
}

std::optional<std::string_view> seg_source_content(std::string_view unit) {
  auto m = extract_seg_source_re().find(unit, 0, Utf8::trusted);
  if (!m) return std::nullopt;
  return m->group(unit, 1);
}

std::string_view content_of(std::string_view text, const ElementSpan& e) {
  return text.substr(e.content_start, e.content_end - e.content_start);
}

std::string_view marker_content(std::string_view content, const SegMrkSpan& s) {
  return content.substr(s.inner_start, s.inner_end - s.inner_start);
}

void extract_unit(std::string_view unit, std::vector<ExtractedSegment>& out) {
  auto source = seg_source_content(unit);
  if (!source) return;
  auto defs = definition_table(unit);

  std::unordered_map<std::string_view, std::string_view> targets;  // keys refer to target_marks
  std::vector<SegMrkSpan> target_marks;
  if (auto target = first_target_element(unit, /*bare_start_tag_only=*/true, Utf8::trusted)) {
    std::string_view content = content_of(unit, *target);
    target_marks = scan_seg_mrks(content, Utf8::trusted);
    for (const SegMrkSpan& s : target_marks) {
      targets[s.mid] = marker_content(content, s);  // a later marker of the same mid wins
    }
  }

  for (const SegMrkSpan& s : scan_seg_mrks(*source, Utf8::trusted)) {
    ExtractedSegment seg;
    seg.mid = s.mid;
    std::string_view src = marker_content(*source, s);
    seg.src = std::string(src);
    seg.tag = has_tag(src);
    seg.plain = strip_tags(src);
    if (auto t = targets.find(seg.mid); t != targets.end()) {
      seg.tgt = std::string(t->second);
      seg.tgt_plain = strip_tags(t->second);
    }
    if (auto d = defs.find(seg.mid); d != defs.end()) {
      const DefValues& v = d->second;
      seg.locked = v.locked;
      seg.conf = to_opt_string(v.conf);
      seg.origin = to_opt_string(v.origin);
      seg.origin_system = to_opt_string(v.origin_system);
      seg.percent = v.percent;
      seg.struct_match = v.struct_match;
      seg.text_match = to_opt_string(v.text_match);
    }
    out.push_back(std::move(seg));
  }
}

bool usable(std::string_view text, Utf8 check) {
  return check == Utf8::trusted || base::utf8_valid(text);
}

template <class ContentOf>
TextByMid texts_by_mid(std::string_view text, Utf8 check, ContentOf&& content_of_unit) {
  TextByMid out;
  if (!usable(text, check)) return out;
  for (const ElementSpan& u : find_trans_units(text, Utf8::trusted)) {
    std::string_view unit = text.substr(u.start, u.end - u.start);
    std::optional<std::string_view> content = content_of_unit(unit);
    if (!content) continue;
    for (const SegMrkSpan& s : scan_seg_mrks(*content, Utf8::trusted)) {
      out.push_back(MidText{s.mid, std::string(marker_content(*content, s))});
    }
  }
  return out;
}

}  // namespace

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

std::vector<ExtractedSegment> extract_segments_text(std::string_view text, Utf8 check) {
  std::vector<ExtractedSegment> out;
  if (!usable(text, check)) return out;
  for (const ElementSpan& u : find_trans_units(text, Utf8::trusted)) {
    extract_unit(text.substr(u.start, u.end - u.start), out);
  }
  return out;
}

LanguagePair extract_file_languages(std::string_view text, Utf8 check) {
  LanguagePair out;
  if (!usable(text, check)) return out;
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
  return texts_by_mid(text, check, [](std::string_view unit) { return seg_source_content(unit); });
}

TextByMid extract_target_texts_by_mid(std::string_view text, Utf8 check) {
  return texts_by_mid(text, check, [](std::string_view unit) -> std::optional<std::string_view> {
    auto t = first_target_element(unit, /*bare_start_tag_only=*/false, Utf8::trusted);
    if (!t) return std::nullopt;
    return content_of(unit, *t);
  });
}

std::vector<std::string> extract_locked_mids(std::string_view text, Utf8 check) {
  std::vector<std::string> out;
  if (!usable(text, check)) return out;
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
  std::size_t i = 0;
  for (;;) {
    std::size_t lt = text.find('<', i);
    if (lt == std::string_view::npos) break;
    std::size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    if (gt == lt + 1) {  // "<>" is not a tag
      out.append(text.substr(i, gt - i));
      i = gt;
      continue;
    }
    out.append(text.substr(i, lt - i));
    i = gt + 1;
  }
  out.append(text.substr(i));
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
