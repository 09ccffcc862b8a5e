#pragma once
// Round-trip check of the write path, shared by the tests and the engine-roundtrip tool.
//
// Given an original document (engine text), a translation for each mid and the text that
// patch_write_targets produced, it checks on its own terms -- by scanning the patched text again,
// not by replaying the writer:
//   1. extraction of the patched text gives the same segments (mids and sources) as the
//      original, and every segment's target is exactly its translation;
//   2. the written markers of the patched text line up one to one with those of the original,
//      and every byte between them (everything outside the rewritten spans) is unchanged.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/extract.hpp"
#include "engine/src/patch.hpp"
#include "engine/src/scan.hpp"

namespace linvo::engine::roundtrip {

struct Report {
  std::size_t segments = 0;     // segments extracted from the original
  bool held = false;
  std::string first_difference;  // empty when held
};

// A target that differs for every mid and carries markup, an entity and non-ASCII text.
inline std::string distinct_target(std::string_view mid) {
  return "\u8bd1\u6587 " + std::string(mid) + " \u2013 a &amp; b <x id=\"rt" + std::string(mid) +
         "\"/>";
}

// A translation for every mid of the document's segments.
inline TargetMap distinct_targets(const std::vector<ExtractedSegment>& segments) {
  TargetMap out;
  for (const auto& s : segments) out.emplace(s.mid, distinct_target(s.mid));
  return out;
}
inline TargetMap distinct_targets(const std::vector<SegmentView>& segments) {
  TargetMap out;
  for (const auto& s : segments) out.emplace(std::string(s.mid), distinct_target(s.mid));
  return out;
}

namespace detail {

struct Written {
  std::size_t start;  // rewritten span in its text
  std::size_t end;
  std::string mid;
  bool self_closing;  // (original side) the marker was self-closing
};

// The markers of every target element whose mid has a translation, in document order.
inline std::vector<Written> written_spans(std::string_view text, const TargetMap& targets) {
  std::vector<Written> out;
  for (const ElementSpan& e : find_target_elements(text, base::Utf8::trusted)) {
    std::string_view content = text.substr(e.content_start, e.content_end - e.content_start);
    for (const SegMrkSpan& m : scan_seg_mrks(content, base::Utf8::trusted)) {
      if (!targets.count(m.mid)) continue;
      std::size_t b = e.content_start;
      if (m.self_closing) {
        out.push_back({b + m.start, b + m.end, m.mid, true});
      } else {
        out.push_back({b + m.inner_start, b + m.inner_end, m.mid, false});
      }
    }
  }
  return out;
}

inline std::string excerpt(std::string_view text, std::size_t at) {
  auto cont = [&](std::size_t i) {
    return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  std::size_t start = std::min(at, text.size());
  while (start > 0 && cont(start)) --start;  // whole characters only, so the excerpt stays UTF-8
  std::size_t end = std::min(start + 40, text.size());
  while (end > start && cont(end)) --end;
  return std::string(text.substr(start, end - start));
}

// Compares two gaps; on a difference describes its first byte.
inline bool same_gap(std::string_view o, std::size_t o_at, std::string_view p, std::size_t p_at,
                     std::size_t o_len, std::size_t p_len, std::string& why) {
  std::size_t n = std::min(o_len, p_len);
  std::size_t i = 0;
  while (i < n && o[o_at + i] == p[p_at + i]) ++i;
  if (i == n && o_len == p_len) return true;
  why = "outside the rewritten spans at original byte " + std::to_string(o_at + i) +
        ": expected \"" + excerpt(o, o_at + i) + "\", got \"" + excerpt(p, p_at + i) + "\"";
  return false;
}

}  // namespace detail

inline Report check(std::string_view original, const TargetMap& targets,
                    std::string_view patched) {
  Report r;
  // Views into both texts: the check holds the two documents once each, not copies of them.
  auto before = extract_segment_views(original, base::Utf8::trusted);
  auto after = extract_segment_views(patched);  // validates: the writer must keep it UTF-8
  r.segments = before.size();
  auto fail = [&](std::string why) {
    r.first_difference = std::move(why);
    return r;
  };
  if (after.size() != before.size()) {
    return fail("segment count " + std::to_string(before.size()) + " became " +
                std::to_string(after.size()));
  }
  for (std::size_t i = 0; i < before.size(); ++i) {
    const auto& b = before[i];
    const auto& a = after[i];
    const std::string mid(b.mid);
    if (a.mid != b.mid || a.src != b.src) return fail("segment " + std::to_string(i) + " (mid " + mid + ") changed its mid or source");
    auto t = targets.find(mid);
    if (t == targets.end()) continue;
    if (a.tgt != t->second) {
      return fail("mid " + mid + ": target \"" + detail::excerpt(a.tgt, 0) +
                  "\" is not the written \"" + detail::excerpt(t->second, 0) + "\"");
    }
  }
  auto o = detail::written_spans(original, targets);
  auto p = detail::written_spans(patched, targets);
  if (o.size() != p.size()) {
    return fail(std::to_string(o.size()) + " written markers became " + std::to_string(p.size()));
  }
  std::size_t o_pos = 0, p_pos = 0;
  std::string why;
  for (std::size_t k = 0; k < o.size(); ++k) {
    if (o[k].mid != p[k].mid) return fail("written marker " + std::to_string(k) + " has mid " + p[k].mid + ", expected " + o[k].mid);
    const std::string& s = targets.at(o[k].mid);
    std::size_t p_start = p[k].start, p_end = p[k].end;
    if (o[k].self_closing) {
      // The self-closing marker became a paired one: the whole marker is the rewritten span.
      std::string want = "<mrk mtype=\"seg\" mid=\"" + o[k].mid + "\">" + s + "</mrk>";
      std::string_view tail = "</mrk>";
      std::size_t open_len = want.size() - s.size() - tail.size();
      if (p_start < open_len) return fail("self-closing marker of mid " + o[k].mid + " not rewritten");
      p_start -= open_len;
      p_end += tail.size();
      if (patched.substr(p_start, p_end - p_start) != want) {
        return fail("self-closing marker of mid " + o[k].mid + " not rewritten as a paired one");
      }
    } else if (patched.substr(p_start, p_end - p_start) != s) {
      return fail("marker of mid " + o[k].mid + " does not hold the written target");
    }
    if (!detail::same_gap(original, o_pos, patched, p_pos, o[k].start - o_pos, p_start - p_pos, why)) {
      return fail(why);
    }
    o_pos = o[k].end;
    p_pos = p_end;
  }
  if (!detail::same_gap(original, o_pos, patched, p_pos, original.size() - o_pos,
                        patched.size() - p_pos, why)) {
    return fail(why);
  }
  r.held = true;
  return r;
}

}  // namespace linvo::engine::roundtrip
