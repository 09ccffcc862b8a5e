#pragma once
// The text and term matchers of the mechanical checks, written as plainly as their rules read.
//
// Every check, the rule preview and the style-reference check rest on these. The check engine
// answers the same questions for a whole run with automata (literal_index.hpp); these plain
// versions stay the reference it is tested against.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.hpp"
#include "desktop/src/mechanical/types.hpp"

namespace linvo::app::mechanical {

// Start and end in Unicode scalar values of the searched text, end exclusive.
struct CharSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const CharSpan&) const = default;
};

// One optional compiled pattern per term (absent: not a regex, or it did not compile).
using TermPatternList = std::vector<std::optional<base::Regex>>;

bool lang_is_space_delimited(std::string_view lang);
bool text_contains_whole_word(std::string_view text, std::string_view word, bool case_sensitive);
std::optional<CharSpan> text_find_term(std::string_view text, std::string_view term,
                                       bool whole_word, bool case_sensitive);
std::optional<CharSpan> text_find_term_for_language(std::string_view text,
                                                    const std::vector<std::string>& forms,
                                                    std::string_view lang);
std::optional<CharSpan> literal_rule_match(std::string_view text, std::string_view pattern,
                                           std::optional<bool> whole_word,
                                           std::optional<bool> case_sensitive,
                                           std::string_view lang);
// The terms whose source, a form or the source pattern occurs in one of the texts, in term
// order, at most one per source text.
std::vector<const records::Term*> term_matcher_hits(const std::vector<std::string>& texts,
                                           const std::vector<records::Term>& terms,
                                           const TermPatternList& patterns,
                                           std::string_view lang);
// A user's pattern, through the syntax gate and under match limits.
base::Result<base::Regex> compile_rule_pattern(std::string_view pattern);
TermPatternList compile_term_patterns(const std::vector<records::Term>& terms);
std::vector<std::string> rule_match_collect(std::vector<std::string> forms);
std::vector<std::string> find_present_forms(std::string_view text,
                                            const std::vector<std::string>& forms,
                                            std::string_view lang);
std::vector<std::string> dedupe_term_forms(const std::vector<std::string>& forms);
// First non-empty match, as a character span. The text must be valid UTF-8. A pattern that
// cannot be evaluated on the text (a match, depth or heap limit, the JIT stack) gives none here
// and is noted in the thread's RegexFailureScope, so that the caller reports it.
std::optional<CharSpan> regex_first_match_char_span(std::string_view text, const base::Regex& re);

// ---- Patterns that could not be evaluated ----
//
// A user's pattern that fails on some text is never taken as "no match": the matchers answer
// "no match" for that text and note the failure here, and the check run or preview that installed
// the scope reports it (a regex_invalid finding, an error text). One scope per run, on the thread
// that runs the matchers; scopes nest (the inner one collects while it lives).
struct RegexFailure {
  const base::Regex* regex = nullptr;
  std::string error;   // the wrapper's error text, "REGEX_LIMIT:<reason>: <pattern>"
  std::string reason;  // "<reason>" alone
  std::string mid;     // the segment it failed on, once the check names it (name_segment)
};

class RegexFailureScope {
 public:
  RegexFailureScope();
  ~RegexFailureScope();
  RegexFailureScope(const RegexFailureScope&) = delete;
  RegexFailureScope& operator=(const RegexFailureScope&) = delete;

  // Failures in the order first seen: one per pattern object, or, where the check names the
  // segments, one per pattern and segment.
  const std::vector<RegexFailure>& failures() const { return failures_; }
  // The first failure noted for `re`, or nullptr.
  const RegexFailure* find(const base::Regex* re) const;

  // Takes in the failures another scope collected on texts after this one's (on another thread):
  // those of named segments all follow; of the others, a pattern already noted keeps its first.
  void add(const std::vector<RegexFailure>& later);

  // Notes that `re` failed with the wrapper's error text (a later failure of the same pattern is
  // dropped, until the segment is named). Does nothing when no scope is installed.
  static void note(const base::Regex& re, const std::string& error);

  // Gives the failures noted since the last call the segment they failed on. Every segment a
  // pattern could not be evaluated on is then a failure of its own: the translator is told each
  // segment that went unchecked, not only the rule.
  void name_segment(std::string_view mid);

 private:
  std::vector<RegexFailure> failures_;
  std::size_t named_ = 0;
  RegexFailureScope* outer_ = nullptr;
};

// Number of scalar values in text[0, byte_offset).
std::size_t char_index_of(std::string_view text, std::size_t byte_offset);

// ---- Required-pattern and built-in rule matchers ----

struct RequiredMatch {
  CharSpan sourceSpan;
  bool targetMet = false;
};

// A target pattern that fails is noted (RegexFailureScope) and the match is none.
std::optional<RequiredMatch> regex_rule_matches(const records::RequiredPattern& pattern,
                                                std::string_view src, std::string_view tgt,
                                                const base::Regex* when_regex,
                                                const base::Regex* target_regex,
                                                std::string_view source_lang,
                                                std::string_view target_lang);
std::optional<CharSpan> builtin_rule_matches(std::string_view text, std::string_view builtin_id);

const base::Regex& tag_regex();
const base::Regex& tag_id_regex();

}  // namespace linvo::app::mechanical
