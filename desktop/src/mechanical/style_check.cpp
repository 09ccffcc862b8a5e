/*
 * Reports, term by term, the reference segments whose source contains the term while their target
 * contains none of its renderings. Source hits come from the shared term matcher, and targets are
 * searched directly, by whole word or by substring depending on the target language.
 */
#include "desktop/src/mechanical/style_check.hpp"


#include "desktop/src/mechanical/fold.hpp"
#include "desktop/src/mechanical/matchers.hpp"

namespace linvo::app::mechanical {

std::vector<records::StyleDivergence> batch_term_checks(const std::vector<records::StyleRef>& refs_in,
                                               const std::vector<records::Term>& terms,
                                               std::string_view sourceLang,
                                               std::string_view targetLang) {
  std::vector<records::StyleDivergence> out;
  if (refs_in.empty() || terms.empty()) return out;
  // Works on a copy because the texts are repaired to valid UTF-8 before matching, and the
  // caller's records stay as they are.
  std::vector<records::StyleRef> refs = refs_in;
  for (auto& r : refs) {
    r.srcPlain = mech::repair_utf8(r.srcPlain);
    r.tgtPlain = mech::repair_utf8(r.tgtPlain);
  }
  const bool spaced = lang_is_space_delimited(targetLang);
  // An absent pattern: regex terms never match here.
  const TermPatternList no_patterns(1);
  for (const records::Term& term : terms) {
    // A list of one term pairs with the one absent pattern and keeps other terms from influencing
    // the hit.
    const std::vector<records::Term> one{term};
    std::vector<std::string> variants{term.target};
    variants.insert(variants.end(), term.targetForms.begin(), term.targetForms.end());
    records::StyleDivergence d;
    for (const auto& ref : refs) {
      if (term_matcher_hits({ref.srcPlain}, one, no_patterns, sourceLang).empty()) continue;
      bool present = false;
      for (const auto& v : variants) {
        // An empty rendering would be found in any target and hide a divergence.
        if (mech::is_blank(v)) continue;
        present = spaced ? text_contains_whole_word(ref.tgtPlain, v, false)
                         : ref.tgtPlain.find(v) != std::string::npos;
        if (present) break;
      }
      if (!present) d.lockedMids.push_back(ref.mid);
    }
    if (!d.lockedMids.empty()) {
      d.termSource = term.source;
      d.termbaseTarget = term.target;
      out.push_back(std::move(d));
    }
  }
  return out;
}

}  // namespace linvo::app::mechanical
