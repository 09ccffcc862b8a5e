/*
 * Finds terms, rule patterns and tags in segment text and reports places as half-open spans
 * counted in characters, not bytes. Literal matching decodes text and pattern to UTF-32, folds
 * both the same way and scans for the first occurrence; the language decides whether word
 * boundaries apply when a rule does not say. Regex matching returns "no match" also when the
 * engine gives up, and records the reason in the calling thread's innermost RegexFailureScope. A
 * caller that wants to tell the two apart must open a scope before matching and name the segment
 * after it.
 */
#include "desktop/src/mechanical/matchers.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/utf8.hpp"
#include "desktop/src/mechanical/fold.hpp"
#include "base/unicode.hpp"

namespace linvo::app::mechanical {

using namespace mech;

namespace {

std::u32string chars_of(std::string_view s) { return base::utf8_to_u32(s); }

// Replaces characters one for one, so a position in the result is also a position in the original
// text.
std::u32string chars_first_lower(std::string_view s) {
  std::u32string out = base::utf8_to_u32(s);
  for (char32_t& c : out) c = first_lower_char(c);
  return out;
}

// Leaves letters beyond ASCII as they are, so Ä and ä stay different here, unlike in
// chars_first_lower.
std::u32string chars_ascii_lower(std::string_view s) {
  std::u32string out = base::utf8_to_u32(s);
  for (char32_t& c : out) {
    if (c >= 'A' && c <= 'Z') c += 32;
  }
  return out;
}

// The edges of the text count as boundaries. Ideographs are word characters, so a term inside
// running Chinese text would fail this test; the language-dependent matchers skip it for such
// languages.
bool whole_word_at(const std::u32string& t, std::size_t start, std::size_t end) {
  if (start > 0 && is_word_char(t[start - 1])) return false;
  if (end < t.size() && is_word_char(t[end])) return false;
  return true;
}

// Needs pos + w.size() <= t.size(), which the loop condition in scan guarantees.
bool equal_at(const std::u32string& t, std::size_t pos, const std::u32string& w) {
  return std::equal(w.begin(), w.end(), t.begin() + static_cast<std::ptrdiff_t>(pos));
}

// First start at or after `from` where w occurs in t (and is whole-word when asked), or npos.
std::size_t scan(const std::u32string& t, const std::u32string& w, bool whole_word) {
  if (w.empty() || w.size() > t.size()) return std::u32string::npos;
  for (std::size_t pos = 0; pos + w.size() <= t.size(); ++pos) {
    if (!equal_at(t, pos, w)) continue;
    // A hit inside a longer word does not end the search: for "art" in "part art" position 1 is
    // refused and 5 is returned.
    if (!whole_word || whole_word_at(t, pos, pos + w.size())) return pos;
  }
  return std::u32string::npos;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace

// Accepts language names as well as codes, in any ASCII case. A language that is not recognised
// counts as space-delimited.
bool lang_is_space_delimited(std::string_view lang) {
  std::string l = base::ascii_lower(lang);
  if (contains(l, "chinese") || contains(l, "japanese") || contains(l, "korean")) return false;
  if (l.size() >= 2 && l.compare(0, 2, "zh") == 0) return false;
  if (l == "ja" || l == "ko") return false;
  return true;
}

// Full lower-casing can change the number of characters, so positions in the folded text need not
// fit the original. That is why this gives only yes or no, while text_find_term folds one for one
// and can return a span.
bool text_contains_whole_word(std::string_view text, std::string_view word, bool case_sensitive) {
  if (is_blank(word)) return false;
  std::u32string t = case_sensitive ? chars_of(text) : chars_of(base::unicode_to_lower(text));
  std::u32string w = case_sensitive ? chars_of(word) : chars_of(base::unicode_to_lower(word));
  return scan(t, w, true) != std::u32string::npos;
}

std::optional<CharSpan> text_find_term(std::string_view text, std::string_view term,
                                       bool whole_word, bool case_sensitive) {
  if (is_blank(term)) return std::nullopt;
  std::u32string t = case_sensitive ? chars_of(text) : chars_first_lower(text);
  std::u32string w = case_sensitive ? chars_of(term) : chars_first_lower(term);
  std::size_t pos = scan(t, w, whole_word);
  if (pos == std::u32string::npos) return std::nullopt;
  return CharSpan{pos, pos + w.size()};
}

// The earliest hit among all forms wins, and on a tie the form listed first, because a later one
// must start strictly before it.
std::optional<CharSpan> text_find_term_for_language(std::string_view text,
                                                    const std::vector<std::string>& forms,
                                                    std::string_view lang) {
  const bool spaced = lang_is_space_delimited(lang);
  const std::u32string t = chars_of(text);
  const std::u32string t_folded = spaced ? chars_ascii_lower(text) : std::u32string();
  std::optional<CharSpan> best;
  for (const auto& form : forms) {
    std::string_view f = base::unicode_trim(form);
    if (f.empty()) continue;
    std::size_t pos;
    std::size_t len;
    if (spaced) {
      // A form in capitals is matched exactly, so that "IT" is not found in the word "it"; other
      // forms ignore ASCII case.
      if (is_all_caps(f)) {
        std::u32string w = chars_of(f);
        len = w.size();
        pos = scan(t, w, true);
      } else {
        std::u32string w = chars_ascii_lower(f);
        len = w.size();
        pos = scan(t_folded, w, true);
      }
    } else {
      std::u32string w = chars_of(f);
      len = w.size();
      pos = scan(t, w, false);
    }
    if (pos == std::u32string::npos) continue;
    if (!best || pos < best->start) best = CharSpan{pos, pos + len};
  }
  return best;
}

// With both flags unset the language picks the matching; once either is set, the other defaults to
// false and the language no longer matters.
std::optional<CharSpan> literal_rule_match(std::string_view text, std::string_view pattern,
                                           std::optional<bool> whole_word,
                                           std::optional<bool> case_sensitive,
                                           std::string_view lang) {
  if (!whole_word && !case_sensitive) {
    bool hit;
    if (is_blank(pattern)) {
      hit = false;
    } else if (lang_is_space_delimited(lang)) {
      hit = text_contains_whole_word(text, pattern, false);
    } else {
      hit = contains(text, pattern);
    }
    if (!hit) return std::nullopt;
    auto span = text_find_term_for_language(text, {std::string(pattern)}, lang);
    // The hit test and the span search fold differently, so a hit can lack a span. Pattern "LED"
    // hits "a led" after lower-casing, but the span search wants the capitals and finds nothing;
    // the span {0, 0} still reports the match.
    return span.value_or(CharSpan{0, 0});
  }
  return text_find_term(text, pattern, whole_word.value_or(false), case_sensitive.value_or(false));
}

// Returns pointers into `terms`, which must outlive the result unchanged. Of several matching
// terms with the same source only the first is returned.
std::vector<const records::Term*> term_matcher_hits(const std::vector<std::string>& texts,
                                           const std::vector<records::Term>& terms,
                                           const TermPatternList& patterns,
                                           std::string_view lang) {
  const bool spaced = lang_is_space_delimited(lang);
  std::vector<const records::Term*> out;
  std::unordered_set<std::string_view> sources;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const records::Term& term = terms[i];
    bool occurs = false;
    if (term.sourceIsRegex) {
      // `patterns` runs parallel to `terms` by index. An empty slot, as left by a pattern that did
      // not compile, never hits.
      if (i < patterns.size() && patterns[i]) {
        for (const auto& text : texts) {
          if (regex_first_match_char_span(text, *patterns[i])) { occurs = true; break; }
        }
      }
    } else {
      std::vector<std::string_view> forms;
      forms.push_back(term.source);
      for (const auto& f : term.forms) forms.push_back(f);
      for (auto form : forms) {
        if (is_blank(form)) continue;
        for (const auto& text : texts) {
          bool m = spaced ? text_contains_whole_word(text, form, is_all_caps(form))
                          : contains(text, form);
          if (m) { occurs = true; break; }
        }
        if (occurs) break;
      }
    }
    if (occurs && sources.insert(term.source).second) out.push_back(&term);
  }
  return out;
}

base::Result<base::Regex> compile_rule_pattern(std::string_view pattern) {
  return base::Regex::compile_user(pattern);
}

// Literal terms and failed patterns get an empty slot too, since callers look up a term's pattern
// by its index.
TermPatternList compile_term_patterns(const std::vector<records::Term>& terms) {
  TermPatternList out;
  out.reserve(terms.size());
  for (const auto& t : terms) {
    if (!t.sourceIsRegex) { out.emplace_back(); continue; }
    auto re = compile_rule_pattern(t.source);
    if (re) out.emplace_back(std::move(re.value()));
    else out.emplace_back();
  }
  return out;
}

// Forms are compared trimmed but returned as written: of " bolt" and "bolt" the first is kept,
// with its space.
std::vector<std::string> rule_match_collect(std::vector<std::string> forms) {
  std::vector<std::string> out;
  std::vector<std::string> kept_trimmed;
  for (auto& f : forms) {
    std::string_view t = base::unicode_trim(f);
    if (t.empty()) continue;
    if (std::find(kept_trimmed.begin(), kept_trimmed.end(), t) != kept_trimmed.end()) continue;
    // The trimmed view points into f, so it must be copied before f is moved from.
    kept_trimmed.emplace_back(t);
    out.push_back(std::move(f));
  }
  return out;
}

// Case is ignored for spaced languages, even for forms in capitals. A form contained in another
// present form is then dropped: with "steel plate" and "plate" both found, only "steel plate"
// remains, even if "plate" also occurs alone.
std::vector<std::string> find_present_forms(std::string_view text,
                                            const std::vector<std::string>& forms,
                                            std::string_view lang) {
  const bool spaced = lang_is_space_delimited(lang);
  std::vector<std::string> present;
  for (const auto& f : forms) {
    if (is_blank(f)) continue;
    bool m = spaced ? text_contains_whole_word(text, f, false) : contains(text, f);
    if (m) present.push_back(f);
  }
  return dedupe_term_forms(present);
}

std::vector<std::string> dedupe_term_forms(const std::vector<std::string>& forms) {
  std::vector<std::string> out;
  for (const auto& f : forms) {
    bool inside = false;
    for (const auto& g : forms) {
      // Equal forms do not count as containing each other; otherwise duplicates would remove one
      // another and none would be left.
      if (g != f && contains(g, f)) { inside = true; break; }
    }
    if (!inside) out.push_back(f);
  }
  return out;
}

std::size_t char_index_of(std::string_view text, std::size_t byte_offset) {
  // An offset past the end is clamped, since substr would throw only for the start but the count
  // should stop at the text.
  return base::utf8_count(text.substr(0, std::min(byte_offset, text.size())));
}

namespace {
// One pointer per thread, so pieces running in parallel record into their own scopes. With no
// scope open, failures are dropped.
thread_local RegexFailureScope* current_failure_scope = nullptr;
}  // namespace

// Scopes nest: each remembers the one it replaces and restores it on destruction. They must
// therefore end in reverse order, on the thread that opened them.
RegexFailureScope::RegexFailureScope() : outer_(current_failure_scope) {
  current_failure_scope = this;
}

RegexFailureScope::~RegexFailureScope() { current_failure_scope = outer_; }

const RegexFailure* RegexFailureScope::find(const base::Regex* re) const {
  for (const auto& f : failures_) {
    if (f.regex == re) return &f;
  }
  return nullptr;
}

void RegexFailureScope::add(const std::vector<RegexFailure>& later) {
  for (const auto& f : later) {
    // Failures that name a segment are all kept; an unnamed one is added only if its pattern has
    // no entry yet.
    if (f.mid.empty() && find(f.regex)) continue;
    failures_.push_back(f);
  }
  // Marks the merged entries as settled, so that a later name_segment does not overwrite their
  // segments.
  named_ = failures_.size();
}

void RegexFailureScope::note(const base::Regex& re, const std::string& error) {
  RegexFailureScope* scope = current_failure_scope;
  if (!scope) return;
  // Once per pattern, and once per segment where the check names them.
  for (std::size_t i = scope->named_; i < scope->failures_.size(); ++i) {
    if (scope->failures_[i].regex == &re) return;
  }
  // Strips the code in front and the pattern at the end: for pattern a+ the error "REGEX_LIMIT:too
  // long: a+" leaves "too long". The full error is stored beside it.
  std::string reason = error;
  constexpr std::string_view kCode = "REGEX_LIMIT:";
  if (std::string_view(reason).substr(0, kCode.size()) == kCode) reason.erase(0, kCode.size());
  const std::string tail = ": " + re.pattern();
  if (reason.size() >= tail.size() &&
      reason.compare(reason.size() - tail.size(), tail.size(), tail) == 0) {
    reason.erase(reason.size() - tail.size());
  }
  scope->failures_.push_back(RegexFailure{&re, error, std::move(reason), {}});
}

// Labels the failures noted since the previous call, so it belongs after each segment's matching.
// Moving named_ forward also lets the same pattern be noted again for the next segment.
void RegexFailureScope::name_segment(std::string_view mid) {
  for (; named_ < failures_.size(); ++named_) failures_[named_].mid = mid;
}

// Empty matches are passed over: x* on "abx" matches emptily at 0 and 1, then gives the span {2,
// 3}.
std::optional<CharSpan> regex_first_match_char_span(std::string_view text, const base::Regex& re) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto m = re.try_find(text, pos, base::Utf8::trusted);
    if (!m) {
      RegexFailureScope::note(re, m.error());
      return std::nullopt;
    }
    if (!m.value()) return std::nullopt;
    const auto& match = *m.value();
    if (match.end() > match.start()) {
      std::size_t s = char_index_of(text, match.start());
      return CharSpan{s, s + base::utf8_count(text.substr(match.start(), match.end() - match.start()))};
    }
    if (match.end() >= text.size()) return std::nullopt;
    // Steps over a whole UTF-8 sequence to stay on a character boundary, and by at least one byte
    // so that the loop ends.
    pos = match.end() + std::max<std::size_t>(1, base::utf8_seq_len(text, match.end()));
  }
  return std::nullopt;
}

// No value means that the rule does not apply or could not be evaluated. Otherwise the span marks
// the trigger in the source, and the flag tells whether the target meets the requirement.
std::optional<RequiredMatch> regex_rule_matches(const records::RequiredPattern& p, std::string_view src,
                                                std::string_view tgt,
                                                const base::Regex* when_regex,
                                                const base::Regex* target_regex,
                                                std::string_view source_lang,
                                                std::string_view target_lang) {
  std::optional<CharSpan> span;
  if (p.whenSourceIsRegex) {
    if (!when_regex) return std::nullopt;
    span = regex_first_match_char_span(src, *when_regex);
  } else {
    span = literal_rule_match(src, p.whenSource, p.whenSourceWholeWord, p.whenSourceCaseSensitive,
                              source_lang);
  }
  if (!span) return std::nullopt;
  bool met;
  if (!p.requireTargetIsRegex) {
    met = literal_rule_match(tgt, p.requireTarget, p.requireTargetWholeWord,
                             p.requireTargetCaseSensitive, target_lang)
              .has_value();
  } else if (target_regex) {
    auto r = target_regex->try_is_match(tgt, base::Utf8::trusted);
    if (!r) {
      RegexFailureScope::note(*target_regex, r.error());
      return std::nullopt;
    }
    met = r.value();
  } else {
    // Without a compiled target pattern the requirement counts as met, so the segment is not
    // reported for a rule that cannot be tested.
    met = true;
  }
  return RequiredMatch{*span, met};
}

std::optional<CharSpan> builtin_rule_matches(std::string_view text, std::string_view builtin_id) {
  if (builtin_id == "mixed_quotes") {
    std::optional<std::size_t> first_straight;
    bool curly = false;
    std::size_t i = 0;
    std::size_t pos = 0;
    while (i < text.size()) {
      char32_t c = base::utf8_decode(text, i);
      // The straight apostrophe counts as a quote as well, and the span marks the first straight
      // character once a curly one occurs anywhere in the text.
      if ((c == U'"' || c == U'\'') && !first_straight) first_straight = pos;
      if (c == 0x2018 || c == 0x2019 || c == 0x201C || c == 0x201D) curly = true;
      ++pos;
    }
    if (first_straight && curly) return CharSpan{*first_straight, *first_straight + 1};
    return std::nullopt;
  }
  if (builtin_id == "paired_brackets") {
    auto closing_of = [](char32_t c) -> char32_t {
      switch (c) {
        case U'(': return U')';
        case U'[': return U']';
        case U'{': return U'}';
        case 0x3010: return 0x3011;
        case 0x300C: return 0x300D;
        default: return 0;
      }
    };
    auto is_closing = [](char32_t c) {
      return c == U')' || c == U']' || c == U'}' || c == 0x3011 || c == 0x300D;
    };
    // Holds the closing character each open bracket waits for, with the position of the opening
    // one. "(a]" reports the wrong closer at {2, 3}; "((a)" closes the inner pair and reports the
    // outer bracket at {0, 1}.
    std::vector<std::pair<char32_t, std::size_t>> stack;
    std::size_t i = 0;
    std::size_t pos = 0;
    while (i < text.size()) {
      char32_t c = base::utf8_decode(text, i);
      if (char32_t close = closing_of(c)) {
        stack.emplace_back(close, pos);
      } else if (is_closing(c)) {
        if (stack.empty()) return CharSpan{pos, pos + 1};
        char32_t expected = stack.back().first;
        stack.pop_back();
        if (expected != c) return CharSpan{pos, pos + 1};
      }
      ++pos;
    }
    if (!stack.empty()) return CharSpan{stack.front().second, stack.front().second + 1};
    return std::nullopt;
  }
  return std::nullopt;
}

const base::Regex& tag_regex() {
  // Group 1 captures the letter g or x, and the word boundary after it keeps longer names such as
  // <group> out. Opening, closing and self-closing tags all match.
  static const base::Regex re = base::Regex::fixed(R"re((?s)</?\s*([gx])\b[^>]*>)re");
  return re;
}

const base::Regex& tag_id_regex() {
  // The value lands in group 1 when double-quoted and in group 2 when single-quoted, so a reader
  // has to check both.
  static const base::Regex re = base::Regex::fixed(R"re(id\s*=\s*(?:"([^"]*)"|'([^']*)'))re");
  return re;
}

}  // namespace linvo::app::mechanical
