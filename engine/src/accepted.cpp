/*
 * Reduces segment markup to text in regex passes and turns finished tally maps into record lists.
 * Both text functions check the UTF-8 once up front, which is what lets their pattern calls pass
 * Utf8::trusted. They do not call each other: accepted_plain_text strips the tags of a deletion
 * mark but keeps its content, so pending deletions vanish only if accepted_view runs first.
 */
#include "engine/src/accepted.hpp"

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace linvo::engine {

using base::Regex;
using base::Utf8;

const Regex& accepted_deleted_re() {
  static const Regex& re = Regex::fixed("(?s)<mrk mtype=\"x-sdl-deleted\"[^>]*>.*?</mrk>");
  return re;
}
const Regex& accepted_added_re() {
  static const Regex& re = Regex::fixed("(?s)<mrk mtype=\"x-sdl-added\"[^>]*>(.*?)</mrk>");
  return re;
}
const Regex& accepted_tag_re() {
  static const Regex& re = Regex::fixed("<[^>]+>");
  return re;
}
const Regex& accepted_space_re() {
  static const Regex& re = Regex::fixed("\\s+");
  return re;
}

std::string accepted_view(std::string_view text) {
  if (!base::utf8_valid(text)) return std::string(text);
  // Deletions must go first: in an insertion holding "a", a deleted "b" and "c", the lazy
  // insertion pattern would otherwise stop at the inner </mrk>. This way it sees "ac".
  const std::string kept = accepted_deleted_re().replace_all(text, "", Utf8::trusted);
  std::string out;
  out.reserve(kept.size());
  std::size_t last = 0;
  for (const auto& m : accepted_added_re().find_all(kept, Utf8::trusted)) {
    out.append(kept, last, m.start() - last);
    if (auto g = m.group(kept, 1)) out.append(*g);
    last = m.end();
  }
  out.append(kept, last, std::string::npos);
  return out;
}

std::string accepted_plain_text(std::string_view text) {
  if (!base::utf8_valid(text)) return std::string(base::unicode_trim(text));
  const std::string no_tags = accepted_tag_re().replace_all(text, "", Utf8::trusted);
  // Folding after tag removal also merges spaces that stood on both sides of a tag: "a <b> c"
  // becomes "a c".
  const std::string folded = accepted_space_re().replace_all(no_tags, " ", Utf8::trusted);
  return std::string(base::unicode_trim(folded));
}

std::vector<MinedCorrection> mined_correction_records(CorrectionMap&& map) {
  std::vector<MinedCorrection> out;
  out.reserve(map.size());
  for (auto& [key, tally] : map) out.push_back(correction_from_entry(key, std::move(tally)));
  // The tallies were moved from, so the spent entries are dropped.
  map.clear();
  return out;
}

std::vector<MinedTermCandidate> finish_term_candidates(TermCandidateMap&& map) {
  std::vector<MinedTermCandidate> out;
  out.reserve(map.size());
  for (auto& [key, tally] : map) out.push_back(term_candidate_from_entry(key, std::move(tally)));
  map.clear();
  return out;
}

std::vector<SectionVerdict> unavailable_section_verdicts(const std::vector<SectionSeg>& segments) {
  std::vector<SectionVerdict> out;
  out.reserve(segments.size());
  for (const auto& s : segments) out.push_back(SectionVerdict{s.mid, "unavailable", true, true});
  return out;
}

}  // namespace linvo::engine
