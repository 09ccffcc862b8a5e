/*
 * Mines term and correction candidates from bilingual text by rule. Scanning runs two passes over
 * each pair into one caller-owned map keyed by normalized source and target, so evidence from both
 * passes, and from repeated calls, adds up in one tally. Collecting then empties that map into
 * records sorted best first. Corrections take a separate path: earlier and final targets are
 * matched by mid, reduced to one changed span each and tallied by (old, new).
 */
#include "engine/src/termmine.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/regex.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "engine/src/accepted.hpp"
#include "engine/src/numcheck.hpp"

namespace linvo::engine {

using base::Regex;

namespace {

constexpr std::size_t kTermSampleChars = 60;
constexpr std::size_t kCorrectionSampleChars = 70;
constexpr std::size_t kShortTargetMaxChars = 20;
constexpr std::size_t kShortSourceMaxChars = 40;
constexpr std::size_t kShortSourceMaxWords = 5;
// The passes compare tallies against these two levels, so a gloss must stay above a short segment
// for the stronger evidence to win.
constexpr std::uint8_t kGlossConfidence = 3;
constexpr std::uint8_t kShortSegConfidence = 2;

// Group 1 is the run of ideographs touching the parenthesis; of a run longer than ten, the last
// ten are taken. Group 2 must begin with a Latin letter, so "(2)" is no gloss.
const Regex& gloss_re() {
  static const Regex& re =
      Regex::fixed("([一-鿿]{2,10})[(（]([A-Za-z][A-Za-z0-9 .\\-/]{1,30})[)）]");
  return re;
}

// The mark counts only with white space after it, so "v2.0" and a final full stop do not make a
// source a clause.
const Regex& latin_clause_re() {
  static const Regex& re = Regex::fixed("[.;:]\\s");
  return re;
}

const Regex& cjk_clause_re() {
  static const Regex& re = Regex::fixed("[。，；]");
  return re;
}

bool is_cjk_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

bool is_chinese_mark(char32_t c) {
  return c == 0xFF0C || c == 0x3002 || c == 0xFF1B || c == 0x3A || c == 0x3001 || c == 0xFF08 ||
         c == 0xFF09 || c == 0x300C || c == 0x300D;
}

// The room left is compared before adding, because the sum itself would wrap; a tally at the
// maximum stays there.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

void add_provenance(CandidateTally& t, const std::string& provenance) {
  if (std::find(t.provenance.begin(), t.provenance.end(), provenance) == t.provenance.end())
    t.provenance.push_back(provenance);
}

// Each side keeps the first non-empty text it meets, so the two samples can come from different
// pairs.
void fill_samples(CandidateTally& t, const Pair& pair) {
  if (t.sampleSrc.empty()) t.sampleSrc = take_chars(pair.src, kTermSampleChars);
  if (t.sampleTgt.empty()) t.sampleTgt = take_chars(pair.tgt, kTermSampleChars);
}

// Every match in a target adds the full weight, so a term glossed twice in one target counts
// twice.
void gloss_pass(const Pair& pair, std::uint64_t w, TermCandidateMap& map) {
  for (const auto& m : gloss_re().find_all(pair.tgt)) {
    const std::string term(*m.group(pair.tgt, 1));
    const std::string gloss(base::unicode_trim(*m.group(pair.tgt, 2)));
    CandidateTally& t = map[{normalize_term_key(gloss), term}];
    if (t.sourceDisplay.empty()) t.sourceDisplay = gloss;
    t.kind = "gloss";
    // A tally already at 4 or more keeps its confidence; a short segment's 2 is raised to 3.
    if (t.confidence < 4) t.confidence = kGlossConfidence;
    t.freq = saturating_add(t.freq, w);
    add_provenance(t, pair.provenance);
    fill_samples(t, pair);
  }
}

// The whole pair becomes one candidate. With "Start  Button" / "启动按钮" at weight 3, the key is
// ("start button", "启动按钮"); a gloss "启动按钮(Start Button)" at weight 0 lands on the same key, giving
// freq 3 + 1 = 4, kind "gloss" and confidence 3.
void short_segment_pass(const Pair& pair, std::uint64_t w, TermCandidateMap& map) {
  const std::size_t tgt_chars = base::utf8_count(pair.tgt);
  if (tgt_chars < 1 || tgt_chars > kShortTargetMaxChars) return;
  if (!is_short_term_source(pair.src)) return;
  if (cjk_clause_re().is_match(pair.tgt)) return;
  const std::string source(base::unicode_trim(pair.src));
  const std::string target(base::unicode_trim(pair.tgt));
  CandidateTally& t = map[{normalize_term_key(source), target}];
  if (t.sourceDisplay.empty()) t.sourceDisplay = source;
  // Kind and confidence change only while no gloss has claimed the entry, so the order of the
  // passes does not affect either.
  if (t.confidence <= kShortSegConfidence) t.kind = "short_seg";
  if (t.confidence < kGlossConfidence) t.confidence = kShortSegConfidence;
  t.freq = saturating_add(t.freq, w);
  add_provenance(t, pair.provenance);
  fill_samples(t, pair);
}

}  // namespace

std::string normalize_term_key(std::string_view text) {
  const std::string_view trimmed = base::unicode_trim(text);
  std::string folded;
  folded.reserve(trimmed.size());
  bool in_space = false;
  // Decoding moves `i` past the character, so the bytes from `at` to `i` are copied unchanged.
  for (std::size_t i = 0; i < trimmed.size();) {
    const std::size_t at = i;
    const char32_t c = base::utf8_decode(trimmed, i);
    if (base::is_unicode_white_space(c)) {
      if (!in_space) folded.push_back(' ');
      in_space = true;
    } else {
      folded.append(trimmed.substr(at, i - at));
      in_space = false;
    }
  }
  return base::unicode_to_lower(folded);
}

void termmine_scan_gloss_candidates(const std::vector<Pair>& pairs, TermCandidateMap& map) {
  for (const Pair& pair : pairs) {
    const std::uint64_t w = pair.weight == 0 ? 1 : pair.weight;
    gloss_pass(pair, w, map);
    short_segment_pass(pair, w, map);
  }
}

MinedTermCandidate term_candidate_from_entry(const std::pair<std::string, std::string>& key,
                                             CandidateTally tally) {
  MinedTermCandidate c;
  c.sourceDisplay = tally.sourceDisplay.empty() ? key.first : std::move(tally.sourceDisplay);
  c.sourceKey = key.first;
  c.target = key.second;
  c.kind = tally.kind.empty() ? std::string("short_seg") : std::move(tally.kind);
  c.confidence = tally.confidence;
  c.freq = tally.freq;
  c.provenance = std::move(tally.provenance);
  // Sorting must come first, since `unique` drops only adjacent repeats.
  std::sort(c.provenance.begin(), c.provenance.end());
  c.provenance.erase(std::unique(c.provenance.begin(), c.provenance.end()), c.provenance.end());
  c.sampleSrc = std::move(tally.sampleSrc);
  c.sampleTgt = std::move(tally.sampleTgt);
  return c;
}

std::vector<MinedTermCandidate> termmine_collect_sorted_candidates(TermCandidateMap&& map) {
  std::vector<MinedTermCandidate> out;
  out.reserve(map.size());
  for (auto& [key, tally] : map) out.push_back(term_candidate_from_entry(key, std::move(tally)));
  // The tallies have been moved from, so the caller gets an empty map instead of hollowed entries.
  map.clear();
  // Source key and target together are unique in the map, so the last two comparisons settle every
  // tie and the order is repeatable.
  std::stable_sort(out.begin(), out.end(),
                   [](const MinedTermCandidate& a, const MinedTermCandidate& b) {
                     if (a.confidence != b.confidence) return a.confidence > b.confidence;
                     if (a.freq != b.freq) return a.freq > b.freq;
                     if (a.sourceKey != b.sourceKey) return a.sourceKey < b.sourceKey;
                     return a.target < b.target;
                   });
  return out;
}

MinedCorrection correction_from_entry(const std::pair<std::string, std::string>& key,
                                      CorrectionTally tally) {
  MinedCorrection c;
  c.old = key.first;
  c.new_ = key.second;
  c.freq = tally.freq;
  c.sample = std::move(tally.sample);
  c.lowValue = correction_is_low_value(c.old, c.new_);
  return c;
}

std::vector<MinedCorrection> termmine_mine_corrections(const MidTexts& earlier_targets,
                                                       const MidTexts& final_targets,
                                                       const MidTexts& earlier_sources,
                                                       const std::vector<std::string>& locked_mids) {
  // The pointers refer to the caller's strings, which outlive the call. If a mid repeats, its last
  // text is used.
  std::unordered_map<std::string, const std::string*> final_by_mid;
  for (const auto& [mid, text] : final_targets) final_by_mid[mid] = &text;
  std::unordered_map<std::string, const std::string*> source_by_mid;
  for (const auto& [mid, text] : earlier_sources) source_by_mid[mid] = &text;
  const std::unordered_set<std::string> locked(locked_mids.begin(), locked_mids.end());

  CorrectionMap map;
  for (const auto& [mid, earlier] : earlier_targets) {
    if (locked.count(mid)) continue;
    auto fin = final_by_mid.find(mid);
    if (fin == final_by_mid.end()) continue;
    // Comparing code points instead of bytes keeps a span from starting or ending inside a
    // character.
    const std::u32string a =
        base::utf8_to_u32(accepted_plain_text(accepted_view(earlier)));
    const std::u32string b =
        base::utf8_to_u32(accepted_plain_text(accepted_view(*fin->second)));
    if (a == b) continue;
    // Stripping the common prefix and suffix leaves one span per segment: "打开主菜单" to "打开子菜单" has p
    // = 2 and s = 2, giving "主" to "子". Two separate edits become one span that includes the
    // unchanged text between them.
    std::size_t p = 0;
    while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
    // The suffix stops where the prefix ended, or repeated characters would be counted twice: "人人"
    // to "人人人" has p = 2 and s = 0, an insertion of "人".
    std::size_t s = 0;
    while (s < a.size() - p && s < b.size() - p && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
    const std::u32string_view old_span = std::u32string_view(a).substr(p, a.size() - s - p);
    const std::u32string_view new_span = std::u32string_view(b).substr(p, b.size() - s - p);
    const bool has_ideograph =
        std::any_of(old_span.begin(), old_span.end(), is_cjk_ideograph) ||
        std::any_of(new_span.begin(), new_span.end(), is_cjk_ideograph);
    // Edits with no ideograph on either side are not tallied.
    if (!has_ideograph) continue;
    CorrectionTally& t = map[{base::u32_to_utf8(old_span), base::u32_to_utf8(new_span)}];
    t.freq += 1;
    if (t.sample.empty()) {
      auto src = source_by_mid.find(mid);
      if (src != source_by_mid.end())
        t.sample = take_chars(accepted_plain_text(*src->second), kCorrectionSampleChars);
    }
  }

  return mined_correction_records(std::move(map));
}

// Low value means both sides are shorter than two characters, both are only numerals and
// punctuation, or they differ only in white space. "主" to "子" is low by the first test; "主" to
// "子项" passes all three.
bool correction_is_low_value(std::string_view old_text, std::string_view new_text) {
  if (base::utf8_count(old_text) < 2 && base::utf8_count(new_text) < 2) return true;
  if (is_numeric_or_punctuation_only(old_text) && is_numeric_or_punctuation_only(new_text))
    return true;
  return compact_without_white_space(old_text) == compact_without_white_space(new_text);
}

bool is_numeric_or_punctuation_only(std::string_view text) {
  // Empty text does not qualify, so inserting or deleting a run of two or more marks is not low
  // value by this test.
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = base::utf8_decode(text, i);
    if (!is_ascii_punctuation(c) && !base::unicode_is_numeral(c) && !is_chinese_mark(c))
      return false;
  }
  return true;
}

std::string compact_without_white_space(std::string_view text) { return base::strip_white_space(text); }

// The length limit counts surrounding white space too, as the text is not trimmed here. Words are
// runs without white space: five pass, six do not, and "Step 1: Open" fails for its colon and
// space.
bool is_short_term_source(std::string_view text) {
  const std::size_t chars = base::utf8_count(text);
  if (chars < 1 || chars > kShortSourceMaxChars) return false;
  if (latin_clause_re().is_match(text)) return false;
  std::size_t pieces = 0;
  bool in_piece = false;
  for (std::size_t i = 0; i < text.size();) {
    const bool ws = base::is_unicode_white_space(base::utf8_decode(text, i));
    if (!ws && !in_piece) ++pieces;
    in_piece = !ws;
  }
  if (pieces > kShortSourceMaxWords) return false;
  return pieces > 0;  // non-empty after trimming
}

}  // namespace linvo::engine
