/*
 * Splits the segments of a patent text into claims and description, by a user's pattern or by
 * built-in evidence. The built-in path tracks the last heading while it records pattern hits,
 * joins the hits into runs, then turns both into verdicts, counts and anomaly codes. Headings
 * outrank runs, and runs outrank a lone claim reference. A custom pattern that cannot be used ends
 * in the unavailable report, with no fallback to the built-in path.
 */
#include "engine/src/sections.hpp"

#include <array>

#include "base/regex.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "engine/src/accepted.hpp"

namespace linvo::engine {

using base::Regex;

namespace {

// Entries must be lower case, since a line is lower-cased before it is compared with them.
constexpr std::array<std::string_view, 14> kClaimsHeadings = {
    "权利要求书", "权利要求", "申请专利范围", "申請專利範圍", "请求项", "請求項",
    "what is claimed is", "the invention claimed is", "i claim", "we claim", "what is claimed",
    "the following is claimed", "claims", "patent claims"};

constexpr std::array<std::string_view, 23> kDescriptionHeadings = {
    "说明书", "說明書", "技术领域", "技術領域", "背景技术", "背景技術", "发明内容", "發明內容",
    "具体实施方式", "具體實施方式", "实施例", "實施例", "摘要", "附图说明", "附圖說明",
    "description", "detailed description", "technical field", "background", "summary",
    "brief description of the drawings", "abstract", "field of the invention"};

// A heading line may carry a short tail of punctuation or blanks (e.g. "CLAIMS -"), but no more
// words: longer lines must equal a heading exactly.
constexpr std::size_t kHeadingPrefixMaxChars = 16;

// An upper bound of the longest heading in characters (bytes never undercount characters).
constexpr std::size_t kLongestHeadingChars = [] {
  // Sizes are bytes, so the result is 33, from "brief description of the drawings"; Chinese
  // headings count three per character, which only loosens the bound.
  std::size_t m = 0;
  for (auto h : kClaimsHeadings) m = h.size() > m ? h.size() : m;
  for (auto h : kDescriptionHeadings) m = h.size() > m ? h.size() : m;
  return m;
}();

// Strong evidence: wording that points to another claim, such as "of claim 1" or "any preceding
// claim", and some fixed Chinese claim phrases. A hit can make a run count as claims or mark a
// lone segment as suspect.
const Regex& claim_ref_re() {
  static const Regex& re = Regex::fixed(
      "(?i)\\bof claims?\\s+\\d|\\baccording to claims?\\s+\\d|\\bany (one of )?(the )?"
      "(preceding|foregoing) claims?|\\bany one of claims?\\s+\\d+\\s*[-–to]+\\s*\\d+|"
      "如权利要求\\s*\\d+\\s*所述|根据权利要求\\s*\\d+|权利要求\\s*\\d+\\s*[-–至到~]\\s*\\d+|"
      "前述任一(项)?权利要求|如請求項\\s*\\d+\\s*所述|依據請求項\\s*\\d+|"
      "申請專利範圍第\\s*\\d+\\s*項|請求項\\s*\\d+|^一种.{0,60}其特征在于|^一種.{0,60}其特徵在於");
  return re;
}

// Weak evidence: descriptions use these words too, so a hit can extend a run but cannot make it
// count as claims without a reference in it.
const Regex& claim_marker_re() {
  static const Regex& re =
      Regex::fixed("(?i)\\bwherein\\b|\\bcomprising\\b|\\bsaid\\b|其特征在于|其特徵在於|所述");
  return re;
}

// Matches "1. A device" but also "1.5 mm thick", so it serves as weak evidence as well.
const Regex& numbered_line_re() {
  static const Regex& re = Regex::fixed("^\\s*\\d+\\s*[\\.、]");
  return re;
}

bool is_trailing_heading_mark(char32_t c) {
  return c == U'\t' || c == U' ' || c == U'.' || c == U':' || c == U'\u3001' ||
         c == U'\u3002' || c == U'\uFF1A';
}

// Strips trailing marks one whole character at a time, then lower-cases: "Claims: ." becomes
// "claims". An empty result means that the line is no heading.
std::string normalize_heading_line(std::string_view text) {
  std::string_view s = base::unicode_trim(text);
  while (!s.empty()) {
    // Steps back from the last byte to the start of its character, so that the cut at p does not
    // split a multi-byte mark such as U+3002.
    std::size_t p = s.size() - 1;
    while (p > 0 && !base::utf8_is_boundary(s, p)) --p;
    std::size_t i = p;
    char32_t c = base::utf8_decode(s, i);
    if (i != s.size() || !is_trailing_heading_mark(c)) break;
    s = s.substr(0, p);
  }
  s = base::unicode_trim(s);
  // Lower-casing never shortens a text, so a line longer than every heading cannot become one;
  // body segments skip the case mapping.
  if (base::utf8_count(s) > kLongestHeadingChars) return std::string();
  return base::unicode_to_lower(s);
}

bool has_alnum(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (base::unicode_is_alnum(base::utf8_decode(s, i))) return true;
  return false;
}

template <std::size_t N>
bool matches_heading_list(const std::string& line, std::size_t line_chars,
                          const std::array<std::string_view, N>& list) {
  for (std::string_view h : list) {
    if (line == h) return true;
    // A short line may add only text without letters or digits: "summary (" passes, while "claims
    // 2" fails on the digit.
    if (line_chars <= kHeadingPrefixMaxChars && line.size() > h.size() &&
        std::string_view(line).substr(0, h.size()) == h &&
        !has_alnum(std::string_view(line).substr(h.size())))
      return true;
  }
  return false;
}


// Strictly more than 80 percent, in whole numbers: 4 of 5 gives 20 > 20 and is not high, 5 of 6
// gives 25 > 24 and is.
bool ratio_high(std::uint64_t claims, std::uint64_t n) { return n > 0 && 5 * claims > 4 * n; }

// The pattern decides alone: headings are not consulted, so hasTitleEvidence stays false.
SectionReport classify_custom(const std::vector<SectionSeg>& segments, const Regex& re) {
  SectionReport report;
  report.mode = "custom";
  report.verdicts.reserve(segments.size());
  std::uint64_t hits = 0;
  for (const auto& seg : segments) {
    auto m = re.try_is_match(seg.src);
    if (!m.ok()) {
      // Text that is not UTF-8 cannot match; a pattern that runs into the match limits cannot be
      // trusted on any segment, so the whole custom classification is unusable.
      if (m.is("INVALID_UTF8")) {
        report.verdicts.push_back({seg.mid, "custom-regex", true, false});
        continue;
      }
      return section_unavailable_report(segments, "customInvalid");
    }
    bool claims = *m;
    if (claims) ++hits;
    report.verdicts.push_back({seg.mid, "custom-regex", !claims, false});
  }
  // Also taken for an empty segment list. Without this, a pattern that misses everything would
  // pass for a finding that the text has no claims.
  if (hits == 0) return section_unavailable_report(segments, "customZeroHit");
  report.claimsCount = hits;
  report.specCount = segments.size() - hits;
  if (ratio_high(hits, segments.size())) report.anomalyCodes.push_back("claimsRatioHighNoTitle");
  return report;
}

enum : std::uint8_t { kRegionNone, kRegionClaims, kRegionDescription };

SectionReport classify_builtin(const std::vector<SectionSeg>& segments) {
  const std::size_t n = segments.size();
  const Regex& ref_re = claim_ref_re();
  const Regex& lang_re = claim_marker_re();
  const Regex& num_re = numbered_line_re();

  // Parallel arrays indexed by segment. They start at zero, so a segment skipped as ill-formed
  // carries no evidence.
  std::vector<std::uint8_t> region(n), reference(n), language(n), signal(n), chain(n);
  bool has_title = false;
  std::uint8_t current = kRegionNone;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& src = segments[i].src;
    switch (section_heading_kind(src)) {
      case SectionHeadingKind::claims: current = kRegionClaims; has_title = true; break;
      case SectionHeadingKind::description: current = kRegionDescription; has_title = true; break;
      case SectionHeadingKind::none: break;
    }
    // Set before the UTF-8 check, so ill-formed text still takes the region it lies in. A heading
    // belongs to the region it opens.
    region[i] = current;
    // Validated once here instead of once per pattern; ill-formed text matches nothing.
    if (!base::utf8_valid(src)) continue;
    constexpr auto trusted = base::Utf8::trusted;
    reference[i] = ref_re.is_match(src, trusted);
    language[i] = lang_re.is_match(src, trusted);
    signal[i] = reference[i] || language[i] || num_re.is_match(src, trusted);
  }

  // Dependency chains: runs of signalled segments that may bridge one unsignalled gap.
  for (std::size_t i = 0; i < n;) {
    if (!signal[i]) {
      ++i;
      continue;
    }
    std::size_t end = i;
    // end stays on a signalled segment. With signals at 3, 4 and 6 the run grows to 4, then jumps
    // the gap at 5; two unsignalled segments in a row end it.
    while (true) {
      if (end + 1 < n && signal[end + 1]) {
        end += 1;
      } else if (end + 2 < n && !signal[end + 1] && signal[end + 2]) {
        end += 2;
      } else {
        break;
      }
    }
    bool any_ref = false;
    for (std::size_t k = i; k <= end; ++k) any_ref = any_ref || reference[k];
    // A run needs at least two segments and one reference among them; bridged gaps are marked
    // along with the rest.
    if (i < end && any_ref)
      for (std::size_t k = i; k <= end; ++k) chain[k] = 1;
    i = end + 1;
  }

  SectionReport report;
  report.mode = "builtin";
  report.hasTitleEvidence = has_title;
  report.verdicts.reserve(n);
  std::uint64_t claims = 0;
  bool any_language = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& mid = segments[i].mid;
    any_language = any_language || language[i];
    // The order of these tests is the precedence. Under a description heading even "according to
    // claim 1" stays description with high confidence; with no heading and no run it goes there
    // with low confidence and is not counted as a claim.
    if (region[i] == kRegionClaims) {
      report.verdicts.push_back({mid, "title-region", false, false});
      ++claims;
    } else if (region[i] == kRegionDescription) {
      report.verdicts.push_back({mid, "spec-title-region", true, false});
    } else if (chain[i]) {
      report.verdicts.push_back({mid, "dependency-chain", false, false});
      ++claims;
    } else if (reference[i]) {
      report.verdicts.push_back({mid, "isolated-high-suspect", true, true});
    } else {
      report.verdicts.push_back({mid, "default-spec", true, false});
    }
  }
  report.claimsCount = claims;
  report.specCount = n - claims;
  if (claims == 0) report.anomalyCodes.push_back("claimsZero");
  // A high share is expected when a heading was found, so it raises nothing then. Zero claims are
  // not a high share, so weakOnly can be reached and comes on top of claimsZero.
  if (ratio_high(claims, n)) {
    if (!has_title) report.anomalyCodes.push_back("claimsRatioHighNoTitle");
  } else if (claims == 0 && !has_title && any_language) {
    report.anomalyCodes.push_back("weakOnly");
  }
  return report;
}

}  // namespace

// Characters are counted after the trailing marks are gone, so those do not use up the short-line
// limit.
SectionHeadingKind section_heading_kind(std::string_view text) {
  const std::string line = normalize_heading_line(text);
  if (line.empty()) return SectionHeadingKind::none;
  const std::size_t chars = base::utf8_count(line);
  if (matches_heading_list(line, chars, kClaimsHeadings)) return SectionHeadingKind::claims;
  if (matches_heading_list(line, chars, kDescriptionHeadings))
    return SectionHeadingKind::description;
  return SectionHeadingKind::none;
}

SectionReport section_unavailable_report(const std::vector<SectionSeg>& segments,
                                         std::string_view anomaly_code) {
  SectionReport report;
  report.verdicts = unavailable_section_verdicts(segments);
  report.mode = "unavailable";
  report.anomalyCodes.emplace_back(anomaly_code);
  report.claimsCount = 0;
  report.specCount = segments.size();
  report.available = false;
  report.hasTitleEvidence = false;
  return report;
}

SectionReport sections_classify(const std::vector<SectionSeg>& segments,
                                const std::optional<std::string>& custom_pattern) {
  // A refused pattern gets the same anomaly code as one that runs into the match limits later.
  if (custom_pattern && !base::unicode_trim(*custom_pattern).empty()) {
    // The user's pattern goes through the syntax gate and runs under match limits, so neither a
    // construct we refuse nor catastrophic backtracking can stall detection.
    auto re = Regex::compile_user(*custom_pattern);
    if (!re.ok()) return section_unavailable_report(segments, "customInvalid");
    return classify_custom(segments, *re);
  }
  return classify_builtin(segments);
}

}  // namespace linvo::engine
