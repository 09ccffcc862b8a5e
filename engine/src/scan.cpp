#include "engine/src/scan.hpp"

#include "base/utf8.hpp"
#include "engine/src/util.hpp"

namespace linvo::engine {

namespace {

using base::Regex;
using base::Utf8;

// Every mrk start tag (group 1: its attribute text up to the first ">") and every "</mrk>".
const Regex& scan_mrk_re() {
  static const Regex re = Regex::fixed(R"((?s)<mrk\b([^>]*)>|</mrk>)");
  return re;
}
// The mid of a marker: the first such attribute of the attribute text.
const Regex& scan_mid_re() {
  static const Regex re = Regex::fixed(R"re(\bmid="(\d+)")re");
  return re;
}
// The segment marker type, anywhere in the attribute text.
const Regex& scan_seg_mtype_re() {
  static const Regex re = Regex::fixed(R"re(\bmtype="seg")re");
  return re;
}
// The opener of a translation unit; its end is found by a plain search for "</trans-unit>".
const Regex& scan_trans_unit_open_re() {
  static const Regex re = Regex::fixed(R"(<trans-unit\b)");
  return re;
}
// The tokens that bound a target element: a target start tag (group 1: its attribute text, from
// the white space or "/" after the name; absent for a bare "<target>"), "</target>", and
// "</trans-unit>", which ends any target left open in its unit.
const Regex& scan_target_token_re() {
  static const Regex re = Regex::fixed(R"(<target([\s/][^>]*)?>|</target>|</trans-unit>)");
  return re;
}

bool valid_or_trusted(std::string_view text, Utf8 check) {
  return check == Utf8::trusted || base::utf8_valid(text);
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Calls fn(ElementSpan, bare) for each bounded target element; fn returns false to stop.
template <class F>
void for_each_target(std::string_view text, F&& fn) {
  const Regex& re = scan_target_token_re();
  ElementSpan open{kNone, kNone, 0, 0};  // the target start tag open at the moment, if any
  bool open_bare = false;
  for (const base::Match& m : re.find_all(text, Utf8::trusted)) {
    std::string_view tok = m.str(text);
    if (tok[1] == '/') {
      if (tok == "</target>" && open.start != kNone) {
        open.content_end = m.start();
        open.end = m.end();
        if (!fn(open, open_bare)) return;
      }
      open.start = kNone;  // a closed target, a stray end tag, or the end of the unit
      continue;
    }
    auto attrs = m.group(text, 1);
    if (attrs && is_self_closing_attrs(*attrs)) {
      open.start = kNone;  // no content; an earlier unclosed target ends here too
      continue;
    }
    open = ElementSpan{m.start(), m.end(), 0, 0};
    open_bare = !attrs.has_value();
  }
}

}  // namespace

bool is_self_closing_attrs(std::string_view attrs) {
  std::string_view t = trim_end_white_space(attrs);
  return !t.empty() && t.back() == '/';
}

std::vector<SegMrkSpan> scan_seg_mrks(std::string_view content, Utf8 check) {
  std::vector<SegMrkSpan> out;
  if (!valid_or_trusted(content, check)) return out;
  struct Open {
    std::optional<std::string_view> mid;
    std::size_t start;
    std::size_t tag_end;
  };
  std::vector<Open> stack;
  for (const base::Match& m : scan_mrk_re().find_all(content, Utf8::trusted)) {
    if (content[m.start() + 1] == '/') {
      if (stack.empty()) continue;  // stray end tag
      Open top = stack.back();
      stack.pop_back();
      if (stack.empty() && top.mid) {
        out.push_back(SegMrkSpan{std::string(*top.mid), top.start, m.end(), top.tag_end,
                                 m.start(), false});
      }
      continue;
    }
    std::string_view attrs = *m.group(content, 1);
    std::optional<std::string_view> mid;
    if (scan_seg_mtype_re().is_match(attrs, Utf8::trusted)) {
      if (auto mm = scan_mid_re().find(attrs, 0, Utf8::trusted)) mid = mm->group(attrs, 1);
    }
    if (is_self_closing_attrs(attrs)) {
      if (stack.empty() && mid) {
        out.push_back(SegMrkSpan{std::string(*mid), m.start(), m.end(), m.end(), m.end(), true});
      }
      continue;
    }
    stack.push_back(Open{mid, m.start(), m.end()});
  }
  return out;
}

std::vector<ElementSpan> find_trans_units(std::string_view text, Utf8 check) {
  std::vector<ElementSpan> out;
  if (!valid_or_trusted(text, check)) return out;
  static constexpr std::string_view kClose = "</trans-unit>";
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto open = scan_trans_unit_open_re().find(text, pos, Utf8::trusted);
    if (!open) break;
    std::size_t close = text.find(kClose, open->end());
    if (close == std::string_view::npos) break;  // no later opener can be closed either
    out.push_back(ElementSpan{open->start(), open->end(), close, close + kClose.size()});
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
    if (bare_start_tag_only && !bare) return true;
    found = e;
    return false;
  });
  return found;
}

}  // namespace linvo::engine
