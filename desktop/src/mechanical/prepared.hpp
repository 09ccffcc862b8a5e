#pragma once
// The rules of one check run after scope selection, with their patterns compiled once.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.hpp"
#include "desktop/src/mechanical/matchers.hpp"
#include "desktop/src/mechanical/types.hpp"

namespace linvo::app::mechanical {

struct PreparedRules {
  std::vector<records::Term> terms;
  TermPatternList termPatterns;
  std::map<std::string, const base::Regex*> sourceRegexByTermSource;
  std::vector<records::ForbiddenTerm> forbidden;
  std::vector<std::optional<base::Regex>> forbiddenRegexes;
  std::vector<records::RequiredPattern> required;
  std::vector<std::optional<base::Regex>> whenSourceRegexes;
  std::vector<std::optional<base::Regex>> requireTargetRegexes;
  std::uint64_t scoped_skipped = 0;

  // Per term: its target variants (rule_match_collect of target and targetForms) and its source
  // variants (source and forms, untrimmed).
  std::vector<std::vector<std::string>> targetVariants;
  std::vector<std::vector<std::string>> sourceVariants;
};

// Answers the literal questions of the checks for one segment at a time. A matcher is used by
// one thread at a time; the matchers of one set of rules share the rules' tables and may run at once.
class RuleMatcher {
 public:
  virtual ~RuleMatcher() = default;
  // Another matcher of the same rules, with segment state of its own (the tables are shared).
  virtual std::unique_ptr<RuleMatcher> fork() const = 0;
  // Texts must be valid UTF-8 and outlive the calls until the next begin_segment.
  virtual void begin_segment(std::string_view src, std::string_view tgt) = 0;
  // term_matcher_hits over the source: indices into PreparedRules::terms, in term order.
  virtual void term_hits(std::vector<std::uint32_t>& out) = 0;
  // find_present_forms of the term's target variants in the target: the number kept and, when
  // it is one, that variant's index.
  virtual std::size_t present_variants(std::uint32_t term, std::uint32_t& kept) = 0;
  // text_find_term_for_language of a literal term's source variants in the source.
  virtual std::optional<CharSpan> locate_term(std::uint32_t term) = 0;
  // The forbidden terms that may hit the target, ascending: every one that forbidden_hit does
  // not answer with nothing is among them.
  virtual void forbidden_candidates(std::vector<std::uint32_t>& out) = 0;
  // The forbidden term's hit in the target (built-in, regex or literal).
  virtual std::optional<CharSpan> forbidden_hit(std::uint32_t index) = 0;
  // regex_rule_matches of the required pattern on the segment.
  virtual std::optional<RequiredMatch> required_match(std::uint32_t index) = 0;
};

std::unique_ptr<RuleMatcher> make_literal_matcher(const PreparedRules& rules,
                                                  std::string_view source_lang,
                                                  std::string_view target_lang);
std::unique_ptr<RuleMatcher> make_automaton_matcher(const PreparedRules& rules,
                                                    std::string_view source_lang,
                                                    std::string_view target_lang);

inline const base::Regex* opt_ptr(const std::optional<base::Regex>& re) {
  return re ? &*re : nullptr;
}

}  // namespace linvo::app::mechanical
