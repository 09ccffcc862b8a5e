#include "desktop/src/mechanical/term_hits.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "desktop/src/mechanical/prepared.hpp"

namespace linvo::app::mechanical {

TermHitIndex::TermHitIndex(const std::vector<records::Term>& terms, std::string_view lang)
    : terms_(terms), rules_(std::make_unique<PreparedRules>()) {
  // Only the source side is needed: no target variants, no forbidden or required rules, and no
  // compiled patterns, so regular-expression terms stay silent.
  rules_->terms = terms;
  rules_->termPatterns.resize(terms.size());
  rules_->targetVariants.resize(terms.size());
  rules_->sourceVariants.reserve(terms.size());
  for (const auto& t : terms) {
    std::vector<std::string> sv;
    sv.reserve(1 + t.forms.size());
    sv.push_back(t.source);
    sv.insert(sv.end(), t.forms.begin(), t.forms.end());
    rules_->sourceVariants.push_back(std::move(sv));
  }
  matcher_ = make_automaton_matcher(*rules_, lang, lang);
}

TermHitIndex::~TermHitIndex() = default;

std::vector<const records::Term*> TermHitIndex::hits(const std::vector<std::string>& texts) {
  std::vector<std::uint32_t> all;
  std::vector<std::uint32_t> one;
  for (const auto& text : texts) {
    matcher_->begin_segment(text, {});
    matcher_->term_hits(one);
    all.insert(all.end(), one.begin(), one.end());
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  // Each text already keeps the first term of a source; across texts the first overall wins.
  std::vector<const records::Term*> out;
  std::unordered_set<std::string_view> sources;
  for (std::uint32_t t : all) {
    if (sources.insert(terms_[t].source).second) out.push_back(&terms_[t]);
  }
  return out;
}

}  // namespace linvo::app::mechanical
