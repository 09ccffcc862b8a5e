#pragma once
// Which terms of a termbase occur in a few texts, answered through the checks' automaton: the
// termbase is compiled once, and each query then costs time linear in the texts searched, not
// in the number of terms. The answers are those of term_matcher_hits with no compiled patterns:
// a literal term hits by its source or a form (whole words with the matcher's letter-case rule
// for a space-delimited language, plain substrings otherwise); a regular-expression term never
// hits.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/mechanical/types.hpp"

namespace linvo::app::mechanical {

struct PreparedRules;
class RuleMatcher;

class TermHitIndex {
 public:
  // `terms` must outlive the index; the hits point into it.
  TermHitIndex(const std::vector<records::Term>& terms, std::string_view lang);
  ~TermHitIndex();
  TermHitIndex(const TermHitIndex&) = delete;
  TermHitIndex& operator=(const TermHitIndex&) = delete;

  // The terms that occur in at least one text, in term order, only the first of several terms
  // with the same source. Not safe for concurrent calls on one index.
  std::vector<const records::Term*> hits(const std::vector<std::string>& texts);

 private:
  const std::vector<records::Term>& terms_;
  std::unique_ptr<PreparedRules> rules_;
  std::unique_ptr<RuleMatcher> matcher_;
};

}  // namespace linvo::app::mechanical
