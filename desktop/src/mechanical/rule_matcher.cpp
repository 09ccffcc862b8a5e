/*
 * Answers, for one source and target pair at a time, which terms, forbidden terms and required
 * patterns occur and where. One implementation searches rule by rule; the other scans the texts
 * through automata and answers from the positions it noted. begin_segment comes first, because
 * later calls read the texts and scan results it stored, and both texts must stay alive while they
 * do. Automaton tables are built once and shared read-only between forks, while scan results
 * belong to one matcher. The prepared rules are held by reference and must outlive both.
 */
#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>

#include "base/utf8.hpp"
#include "desktop/src/mechanical/aho_corasick.hpp"
#include "desktop/src/mechanical/fold.hpp"
#include "desktop/src/mechanical/prepared.hpp"
#include "base/unicode.hpp"
#include "engine/src/parallel_read.hpp"

namespace linvo::app::mechanical {

using namespace mech;

namespace {

// Gives the first equal entry when there are duplicates, and list.size() when there is none, so
// callers pass a string known to be in the list.
std::size_t index_of(const std::vector<std::string>& list, const std::string& s) {
  return static_cast<std::size_t>(std::find(list.begin(), list.end(), s) - list.begin());
}

// A built-in id takes precedence over a regex, and a regex over the literal text. The literal
// search comes as a callback so that it runs only when neither of the others applies. A regex rule
// without a compiled pattern never hits.
std::optional<CharSpan> forbidden_with(const records::ForbiddenTerm& f, const base::Regex* re,
                                       std::string_view tgt,
                                       const std::function<std::optional<CharSpan>()>& literal) {
  if (!f.builtinId.empty()) return builtin_rule_matches(tgt, f.builtinId);
  if (f.isRegex) return re ? regex_first_match_char_span(tgt, *re) : std::nullopt;
  return literal();
}

// ---------------------------------------------------------------------------------------------
// The plain matchers, rule by rule.

class LiteralMatcher final : public RuleMatcher {
 public:
  LiteralMatcher(const PreparedRules& r, std::string_view sl, std::string_view tl)
      : r_(r), sl_(sl), tl_(tl) {}

  std::unique_ptr<RuleMatcher> fork() const override { return std::make_unique<LiteralMatcher>(r_, sl_, tl_); }

  void begin_segment(std::string_view src, std::string_view tgt) override {
    src_ = src;
    tgt_ = tgt;
  }

  void term_hits(std::vector<std::uint32_t>& out) override {
    out.clear();
    for (const records::Term* t : term_matcher_hits({std::string(src_)}, r_.terms, r_.termPatterns, sl_)) {
      // The hits point into r_.terms, so the distance from its first element is the term's index:
      // a pointer to the fourth term gives 3.
      out.push_back(static_cast<std::uint32_t>(t - r_.terms.data()));
    }
  }

  // kept is written only when exactly one form remains, so callers may read it only after a return
  // value of 1.
  std::size_t present_variants(std::uint32_t term, std::uint32_t& kept) override {
    const auto& variants = r_.targetVariants[term];
    auto present = find_present_forms(tgt_, variants, tl_);
    if (present.size() == 1) kept = static_cast<std::uint32_t>(index_of(variants, present[0]));
    return present.size();
  }

  std::optional<CharSpan> locate_term(std::uint32_t term) override {
    return text_find_term_for_language(src_, r_.sourceVariants[term], sl_);
  }

  // Without a scan nothing can be ruled out beforehand, so each rule is a candidate and
  // forbidden_hit does the deciding.
  void forbidden_candidates(std::vector<std::uint32_t>& out) override {
    out.resize(r_.forbidden.size());
    for (std::uint32_t i = 0; i < out.size(); ++i) out[i] = i;
  }

  std::optional<CharSpan> forbidden_hit(std::uint32_t i) override {
    const auto& f = r_.forbidden[i];
    return forbidden_with(f, opt_ptr(r_.forbiddenRegexes[i]), tgt_, [&] {
      return literal_rule_match(tgt_, f.term, f.wholeWord, f.caseSensitive, tl_);
    });
  }

  std::optional<RequiredMatch> required_match(std::uint32_t i) override {
    return regex_rule_matches(r_.required[i], src_, tgt_, opt_ptr(r_.whenSourceRegexes[i]),
                              opt_ptr(r_.requireTargetRegexes[i]), sl_, tl_);
  }

 private:
  const PreparedRules& r_;
  std::string sl_, tl_;
  std::string_view src_, tgt_;
};

// ---------------------------------------------------------------------------------------------
// Automata: one per side and folding, over the distinct needles of the whole run.

constexpr std::size_t kNo = static_cast<std::size_t>(-1);

// The form of the text a needle is compared with: unchanged, lower-cased by unicode_to_lower, or
// folded by simple_fold. The values are array offsets as well: side * 3 + mode picks one of six
// automata, so kTgt with kSimple is 5.
enum Mode : std::uint8_t { kExact = 0, kFull = 1, kSimple = 2 };
enum Side : std::uint8_t { kSrc = 0, kTgt = 1 };

// Whole-word test on UTF-8 bytes: the characters around [start, end) are not word characters.
bool whole_word_bytes(std::string_view t, std::size_t start, std::size_t end) {
  // A match that touches an end of the text has no neighbour there, and that side passes.
  if (start > 0) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the previous
    // character. With a three-byte character before start 6, p goes from 5 to 3.
    std::size_t p = start - 1;
    while (p > 0 && (static_cast<unsigned char>(t[p]) & 0xC0) == 0x80) --p;
    std::size_t q = p;
    if (is_word_char(base::utf8_decode(t, q))) return false;
  }
  if (end < t.size()) {
    std::size_t q = end;
    if (is_word_char(base::utf8_decode(t, q))) return false;
  }
  return true;
}

// One automaton over the needles of one side and folding, shared by every matcher of the rules.
struct ModeIndex {
  AhoCorasick ac;
  // By needle id: nonzero once at least one query on the needle asks for whole words. It spares
  // the boundary test for needles where nobody does.
  std::vector<std::uint8_t> wants_ww;
};

// What one matcher's scan of the current segment found through one ModeIndex.
struct ModeScan {
  std::string folded;
  // Views either the segment itself or folded above, so offsets in Found are byte offsets into
  // this text and not always into the original.
  std::string_view text;
  // Counts scans. A record whose stamp differs is stale, which saves clearing all records for each
  // segment; 0 means never found, as the first scan runs with 1.
  std::uint32_t cur = 0;
  // What a segment's scan found of each needle, in one record per needle: a match touches one
  // cache line, not one per array.
  struct Found {
    std::uint32_t stamp = 0;  // the segment (cur) it belongs to
    std::uint32_t length = 0;
    bool wants_ww = false;
    std::size_t any = kNo, ww = kNo;
  };
  std::vector<Found> found;
  // Ids of the needles found by the current scan, each listed once, so collecting hits costs
  // nothing for needles that did not occur.
  std::vector<std::uint32_t> touched;

  explicit ModeScan(const ModeIndex& ix) : found(ix.ac.size()) {
    for (std::uint32_t id = 0; id < ix.ac.size(); ++id) {
      found[id].length = ix.ac.length(id);
      found[id].wants_ww = ix.wants_ww[id] != 0;
    }
  }

  void scan(const ModeIndex& ix, std::string_view t) {
    text = t;
    ++cur;
    touched.clear();
    ix.ac.scan(t, [&](std::uint32_t id, std::size_t end) {
      Found& f = found[id];
      if (f.stamp != cur) {
        f.stamp = cur;
        f.any = kNo;
        f.ww = kNo;
        touched.push_back(id);
      }
      // end is one past the last byte of the match: a needle of 4 bytes ending at 10 starts at 6.
      const std::size_t start = end - f.length;
      if (f.any == kNo) f.any = start;
      // Matches of one needle arrive from left to right, so the first one noted is the earliest.
      // For "cat" in "concat cat", any becomes 3 and ww becomes 7.
      if (f.ww == kNo && f.wants_ww && whole_word_bytes(text, start, end)) f.ww = start;
    });
  }

  // A whole-word answer exists only for needles registered with wants_ww; for others ww stays kNo
  // even when the needle occurs.
  std::size_t first(std::uint32_t id, bool whole_word) const {
    const Found& f = found[id];
    if (f.stamp != cur) return kNo;
    return whole_word ? f.ww : f.any;
  }
};

struct Query {
  std::uint8_t index = 0;  // side * 3 + mode
  std::uint32_t pat = AhoCorasick::kNone;  // kNone: never matches
  bool ww = false;
};

// A form of text_find_term_for_language, prepared once.
struct LocForm {
  std::string exact;   // trimmed
  std::string folded;  // trimmed, ASCII-folded
  // An all-caps form is searched for in the text as written, never in the lower-cased copy.
  bool caps = false;
  std::size_t chars = 0;
};

// A rule that sets neither option is automatic: q tells whether it hits and loc where. With an
// option set, q gives both and chars the length of the span.
struct LiteralRule {
  bool automatic = false;
  Query q;
  LocForm loc;            // automatic mode: the span search
  std::size_t chars = 0;  // options mode: the pattern's character count
};

// The automata and rule tables of one set of prepared rules, built once and read by every
// matcher of those rules at once (each thread of a check has its own matcher).
struct AutomatonTables {
  AutomatonTables(const PreparedRules& r, std::string_view sl, std::string_view tl)
      : rules(r), sl_spaced(lang_is_space_delimited(sl)), tl_spaced(lang_is_space_delimited(tl)) {
    const std::size_t nt = r.terms.size();
    // The references are collected as pairs first, because the tables by needle can be sized only
    // when the automata hold all their needles.
    std::vector<std::pair<Query, std::uint32_t>> term_refs, forbidden_refs;
    variant_q.resize(nt);
    loc_forms.resize(nt);
    // The two sides share no automaton and no table: each side's needles are added in the order
    // of the rules and its automata built on a thread of its own (a few thousand terms take tens
    // of milliseconds a side). A few rules are not worth the handing over.
    const auto side = [&](std::size_t s) {
      if (s == kSrc) {
        add_source_needles(term_refs);
      } else {
        add_target_needles(forbidden_refs);
      }
      // Building comes after the last add of the side, since the automaton's links depend on the
      // complete set of needles.
      for (std::size_t m = 0; m < 3; ++m) idx[s * 3 + m].ac.build();
    };
    // The rules of all three kinds are added up: 300 terms, 200 forbidden terms and 12 required
    // patterns make 512 and use two threads.
    if (nt + r.forbidden.size() + r.required.size() < kRulesForTwoThreads) {
      side(kSrc);
      side(kTgt);
    } else {
      // The piece numbers 0 and 1 serve as kSrc and kTgt. The code after this call reads the
      // results of both sides, so both pieces must have finished when it returns.
      engine::run_pieces(2, side);
    }
    // Which terms each source needle belongs to, for collecting hits from touched needles only.
    for (std::size_t m = 0; m < 3; ++m) refs_by_pat[m].assign(idx[m].ac.size(), {});
    for (const auto& [q, t] : term_refs) refs_by_pat[q.index][q.pat].push_back({t, q.ww});
    // Which literal forbidden terms each target needle belongs to: a term none of whose needle
    // occurs in the target cannot hit it.
    for (std::size_t m = 0; m < 3; ++m) forbidden_by_pat[m].assign(idx[kTgt * 3 + m].ac.size(), {});
    // Target indexes start at 3, so the offset is removed to get the mode: index 4 (kFull) goes to
    // table 1. Source indexes need no such step.
    for (const auto& [q, i] : forbidden_refs) forbidden_by_pat[q.index - kTgt * 3][q.pat].push_back(i);
    std::unordered_map<std::string_view, std::uint32_t> groups;
    source_group.resize(nt);
    for (std::uint32_t t = 0; t < nt; ++t) {
      // Terms with the same source text share a number: sources a, b, a get 0, 1, 0. term_hits
      // uses it to keep one term per source.
      source_group[t] = groups.try_emplace(r.terms[t].source, groups.size()).first->second;
    }
    group_count = groups.size();
  }

  // The source side: the literal terms' source forms, then the required patterns' conditions.
  void add_source_needles(std::vector<std::pair<Query, std::uint32_t>>& term_refs) {
    const PreparedRules& r = rules;
    for (std::uint32_t t = 0; t < r.terms.size(); ++t) {
      // A regex term gets no needle and its loc_forms entry stays empty, so locate_term returns
      // nothing for it.
      if (r.terms[t].sourceIsRegex) {
        regex_terms.push_back(t);
        continue;
      }
      for (const auto& form : r.sourceVariants[t]) {
        if (is_blank(form)) continue;
        // In a space-delimited language an all-caps form must match in letter case, so "US" does
        // not hit "us", while other forms are compared in lower case. Elsewhere the form is a
        // plain substring, as there are no spaces to mark words.
        Query q = sl_spaced ? (is_all_caps(form) ? add(kSrc, kExact, form, true)
                                                  : add(kSrc, kFull, base::unicode_to_lower(form), true))
                             : add(kSrc, kExact, form, false);
        if (q.pat != AhoCorasick::kNone) term_refs.push_back({q, t});
      }
      for (const auto& form : r.sourceVariants[t]) loc_forms[t].push_back(loc_form(form));
    }
    for (const auto& p : r.required) {
      // Regex conditions get an entry too, which keeps when[i] in step with r.required[i].
      when.push_back(literal_rule(kSrc, p.whenSource, p.whenSourceWholeWord, p.whenSourceCaseSensitive, sl_spaced));
    }
  }

  // The target side: the terms' target variants, the forbidden terms, the required targets.
  void add_target_needles(std::vector<std::pair<Query, std::uint32_t>>& forbidden_refs) {
    const PreparedRules& r = rules;
    for (std::uint32_t t = 0; t < r.terms.size(); ++t) {
      for (const auto& v : r.targetVariants[t]) {
        // Each variant gets a query, even an empty one, because present_variants uses the position
        // k in both variant_q and targetVariants. All-caps variants have no exception here.
        variant_q[t].push_back(tl_spaced ? add(kTgt, kFull, base::unicode_to_lower(v), true)
                                           : add(kTgt, kExact, v, false));
      }
    }
    for (std::uint32_t i = 0; i < r.forbidden.size(); ++i) {
      const auto& f = r.forbidden[i];
      forbidden.push_back(literal_rule(kTgt, f.term, f.wholeWord, f.caseSensitive, tl_spaced));
      // A needle scan says nothing about built-in and regex rules, so they are candidates in each
      // segment. A blank literal term enters neither list and is never a candidate.
      if (!f.builtinId.empty() || f.isRegex) {
        forbidden_always.push_back(i);
      } else if (forbidden.back().q.pat != AhoCorasick::kNone) {
        forbidden_refs.push_back({forbidden.back().q, i});
      }
    }
    for (const auto& p : r.required) {
      target.push_back(literal_rule(kTgt, p.requireTarget, p.requireTargetWholeWord, p.requireTargetCaseSensitive,
                                     tl_spaced));
    }
  }

  Query add(Side side, Mode mode, std::string_view needle, bool ww) {
    Query q;
    q.index = static_cast<std::uint8_t>(side * 3 + mode);
    q.ww = ww;
    // An empty needle would occur everywhere; leaving pat at kNone makes the query never match.
    if (needle.empty()) return q;
    ModeIndex& ix = idx[q.index];
    q.pat = ix.ac.add(needle);
    if (ix.wants_ww.size() <= q.pat) ix.wants_ww.resize(q.pat + 1, 0);
    // Queries can share a needle and differ in ww. The flag on the needle is only ever switched
    // on, and each query keeps its own wish for the lookup.
    if (ww) ix.wants_ww[q.pat] = 1;
    return q;
  }

  static LocForm loc_form(std::string_view form) {
    LocForm f;
    std::string_view t = base::unicode_trim(form);
    f.exact = std::string(t);
    f.folded = base::ascii_lower(t);
    f.caps = is_all_caps(t);
    f.chars = base::utf8_count(t);
    return f;
  }

  LiteralRule literal_rule(Side side, std::string_view pattern, std::optional<bool> whole_word,
                           std::optional<bool> case_sensitive, bool spaced) {
    LiteralRule lr;
    if (is_blank(pattern)) return lr;  // never hits, in either mode
    // Setting either option leaves automatic mode, and the other then counts as false: whole_word
    // alone gives a whole-word search that ignores case.
    if (!whole_word && !case_sensitive) {
      lr.automatic = true;
      lr.q = spaced ? add(side, kFull, base::unicode_to_lower(pattern), true) : add(side, kExact, pattern, false);
      lr.loc = loc_form(pattern);
    } else {
      const bool cs = case_sensitive.value_or(false);
      const bool ww = whole_word.value_or(false);
      lr.q = cs ? add(side, kExact, pattern, ww) : add(side, kSimple, simple_fold(pattern), ww);
      lr.chars = base::utf8_count(pattern);
    }
    return lr;
  }

  // Below this many rules both sides are prepared on the calling thread.
  static constexpr std::size_t kRulesForTwoThreads = 512;

  const PreparedRules& rules;
  const bool sl_spaced, tl_spaced;
  // Slots 0 to 2 belong to the source and 3 to 5 to the target, each in the order of Mode.
  ModeIndex idx[6];

  // Which terms each source needle belongs to, and which literal forbidden terms each target one.
  std::vector<std::vector<std::pair<std::uint32_t, bool>>> refs_by_pat[3];
  std::vector<std::vector<std::uint32_t>> forbidden_by_pat[3];
  std::vector<std::uint32_t> forbidden_always;
  std::vector<std::uint32_t> regex_terms;
  std::vector<std::vector<Query>> variant_q;
  std::vector<std::vector<LocForm>> loc_forms;
  std::vector<LiteralRule> forbidden, when, target;
  std::vector<std::uint32_t> source_group;
  std::size_t group_count = 0;
};

// Holds the mutable state of one thread: scan records, stamps and lower-cased copies. t_ is
// declared first because the members after it are initialised from the tables.
class AutomatonMatcher final : public RuleMatcher {
 public:
  explicit AutomatonMatcher(std::shared_ptr<const AutomatonTables> tables)
      : t_(std::move(tables)),
        r_(t_->rules),
        sl_spaced_(t_->sl_spaced),
        tl_spaced_(t_->tl_spaced),
        scans_{ModeScan(t_->idx[0]), ModeScan(t_->idx[1]), ModeScan(t_->idx[2]),
               ModeScan(t_->idx[3]), ModeScan(t_->idx[4]), ModeScan(t_->idx[5])},
        group_stamp_(t_->group_count, 0),
        term_stamp_(r_.terms.size(), 0) {}

  // The fork shares the tables and starts with empty scan state, so it needs its own begin_segment
  // before any question.
  std::unique_ptr<RuleMatcher> fork() const override { return std::make_unique<AutomatonMatcher>(t_); }

  void begin_segment(std::string_view src, std::string_view tgt) override {
    src_ = src;
    tgt_ = tgt;
    // The lower-cased copies belong to the previous segment and would give wrong positions if
    // kept.
    src_ascii_.reset();
    tgt_ascii_.reset();
    scan_side(kSrc, src);
    scan_side(kTgt, tgt);
  }

  void term_hits(std::vector<std::uint32_t>& out) override {
    out.clear();
    // Makes the stamps of earlier calls stale without clearing them. Doing it here and not in
    // begin_segment lets a second call on the same segment give the full answer again.
    ++seg_;
    for (std::size_t m = 0; m < 3; ++m) {
      const ModeScan& ix = scans_[m];
      for (std::uint32_t pat : ix.touched) {
        for (const auto& [t, ww] : t_->refs_by_pat[m][pat]) {
          if (term_stamp_[t] == seg_) continue;
          // A touched needle may have occurred only inside a longer word, so whole-word references
          // check again.
          if (ix.first(pat, ww) != kNo) {
            term_stamp_[t] = seg_;
            out.push_back(t);
          }
        }
      }
    }
    for (std::uint32_t t : t_->regex_terms) {
      const auto& re = r_.termPatterns[t];
      if (re && regex_first_match_char_span(src_, *re)) out.push_back(t);
    }
    // The pass below keeps the first term of each source group, so sorting makes the lowest index
    // win: if terms 2 and 5 share a source and both hit, 2 stays.
    std::sort(out.begin(), out.end());
    std::size_t w = 0;
    for (std::uint32_t t : out) {
      std::uint32_t g = t_->source_group[t];
      if (group_stamp_[g] == seg_) continue;
      group_stamp_[g] = seg_;
      out[w++] = t;
    }
    out.resize(w);
  }

  // Counts the variants found in the target, leaving out those contained in a longer variant also
  // found: with "disk" and "hard disk" both present the result is 1 and kept names "hard disk".
  // The comparison is between variant texts, not positions, so a separate "disk" elsewhere is left
  // out as well. kept is meaningful only for a result of 1.
  std::size_t present_variants(std::uint32_t term, std::uint32_t& kept) override {
    const auto& variants = r_.targetVariants[term];
    const auto& qs = t_->variant_q[term];
    present_.clear();
    for (std::uint32_t k = 0; k < qs.size(); ++k) {
      if (hit(qs[k]) != kNo) present_.push_back(k);
    }
    std::size_t count = 0;
    for (std::uint32_t a : present_) {
      bool inside = false;
      for (std::uint32_t b : present_) {
        if (variants[b] != variants[a] && variants[b].find(variants[a]) != std::string::npos) {
          inside = true;
          break;
        }
      }
      if (!inside) {
        ++count;
        kept = a;
      }
    }
    return count;
  }

  std::optional<CharSpan> locate_term(std::uint32_t term) override {
    return locate(kSrc, t_->loc_forms[term], sl_spaced_);
  }

  // These are possible hits only: touched ignores word boundaries, and forbidden_hit makes the
  // final test. A literal rule has a single needle and is not in forbidden_always, so no index
  // comes twice.
  void forbidden_candidates(std::vector<std::uint32_t>& out) override {
    out = t_->forbidden_always;
    for (std::size_t m = 0; m < 3; ++m) {
      for (std::uint32_t pat : scans_[kTgt * 3 + m].touched) {
        const auto& refs = t_->forbidden_by_pat[m][pat];
        out.insert(out.end(), refs.begin(), refs.end());
      }
    }
    std::sort(out.begin(), out.end());
  }

  std::optional<CharSpan> forbidden_hit(std::uint32_t i) override {
    const auto& f = r_.forbidden[i];
    return forbidden_with(f, opt_ptr(r_.forbiddenRegexes[i]), tgt_,
                          [&] { return literal(kTgt, t_->forbidden[i], tl_spaced_); });
  }

  // Returns nothing when the source condition does not hold; otherwise the span of the condition
  // and whether the target meets the requirement.
  std::optional<RequiredMatch> required_match(std::uint32_t i) override {
    const records::RequiredPattern& p = r_.required[i];
    std::optional<CharSpan> span;
    if (p.whenSourceIsRegex) {
      const auto* re = opt_ptr(r_.whenSourceRegexes[i]);
      if (!re) return std::nullopt;
      span = regex_first_match_char_span(src_, *re);
    } else {
      span = literal(kSrc, t_->when[i], sl_spaced_);
    }
    if (!span) return std::nullopt;
    bool met;
    if (!p.requireTargetIsRegex) {
      met = literal(kTgt, t_->target[i], tl_spaced_).has_value();
    } else if (const auto* re = opt_ptr(r_.requireTargetRegexes[i])) {
      auto m = re->try_is_match(tgt_, base::Utf8::trusted);
      if (!m) {
        // A match that fails to run is noted and yields no result, so the rule is reported neither
        // as met nor as unmet.
        RegexFailureScope::note(*re, m.error());
        return std::nullopt;
      }
      met = m.value();
    } else {
      // Without a compiled target pattern the requirement counts as met.
      met = true;
    }
    return RequiredMatch{*span, met};
  }

 private:
  std::size_t hit(const Query& q) const {
    if (q.pat == AhoCorasick::kNone) return kNo;
    return scans_[q.index].first(q.pat, q.ww);
  }

  std::optional<CharSpan> literal(Side side, const LiteralRule& lr, bool spaced) {
    const std::size_t at = hit(lr.q);
    if (at == kNo) return std::nullopt;
    if (lr.automatic) {
      // The scan lower-cases by Unicode, locate by ASCII only, so a hit may have no span: "Éclair"
      // is found in "éclair" by the first and not by the second. The empty span at 0 keeps it a
      // hit.
      return locate(side, std::span<const LocForm>(&lr.loc, 1), spaced).value_or(CharSpan{0, 0});
    }
    // The position is counted in the scanned text, so it fits the original only while folding
    // turns one character into one character.
    const std::size_t start = char_index_of(scans_[lr.q.index].text, at);
    return CharSpan{start, start + lr.chars};
  }

  // Made on first use and kept for the segment; the reference is valid until the next
  // begin_segment.
  const std::string& ascii_of(Side side) {
    auto& slot = side == kSrc ? src_ascii_ : tgt_ascii_;
    if (!slot) slot = base::ascii_lower(side == kSrc ? src_ : tgt_);
    return *slot;
  }

  // text_find_term_for_language over prepared forms: earliest start, ties to the earlier form.
  std::optional<CharSpan> locate(Side side, std::span<const LocForm> forms, bool spaced) {
    const std::string_view text = side == kSrc ? src_ : tgt_;
    std::size_t best = kNo;
    std::size_t best_chars = 0;
    for (const auto& f : forms) {
      if (f.exact.empty()) continue;
      std::string_view hay = text;
      std::string_view needle = f.exact;
      if (spaced && !f.caps) {
        hay = ascii_of(side);
        needle = f.folded;
      }
      std::size_t pos = hay.find(needle);
      // Only a strictly earlier position can replace best, so the search for a form ends once it
      // reaches best.
      while (pos != std::string_view::npos && pos < best) {
        if (!spaced || whole_word_bytes(hay, pos, pos + needle.size())) break;
        // Moves on by one byte, not by the needle's length, so that overlapping occurrences are
        // tried too.
        pos = hay.find(needle, pos + 1);
      }
      if (pos != std::string_view::npos && pos < best) {
        best = pos;
        best_chars = f.chars;
      }
    }
    if (best == kNo) return std::nullopt;
    // ASCII lower-casing keeps byte lengths, so an offset found in the lower-cased copy is also
    // valid in the original text.
    const std::size_t start = char_index_of(text, best);
    return CharSpan{start, start + best_chars};
  }

  void scan_side(Side side, std::string_view text) {
    const ModeIndex* ix = t_->idx + side * 3;
    ModeScan* sc = scans_ + side * 3;
    if (!ix[kExact].ac.empty()) sc[kExact].scan(ix[kExact], text);
    if (!ix[kFull].ac.empty()) {
      // Stored in the scan record before scanning, because the scan keeps a view of it for later
      // lookups. Folding is skipped when no needle needs it.
      sc[kFull].folded = base::unicode_to_lower(text);
      sc[kFull].scan(ix[kFull], sc[kFull].folded);
    }
    if (!ix[kSimple].ac.empty()) {
      sc[kSimple].folded = simple_fold(text);
      sc[kSimple].scan(ix[kSimple], sc[kSimple].folded);
    }
  }

  std::shared_ptr<const AutomatonTables> t_;
  const PreparedRules& r_;
  const bool sl_spaced_, tl_spaced_;
  ModeScan scans_[6];

  // Compared with seg_, which is at least 1 during term_hits, so the initial 0 never counts as
  // seen.
  std::vector<std::uint32_t> group_stamp_, term_stamp_;
  std::uint32_t seg_ = 0;
  std::vector<std::uint32_t> present_;

  std::string_view src_, tgt_;
  std::optional<std::string> src_ascii_, tgt_ascii_;
};

}  // namespace

std::unique_ptr<RuleMatcher> make_literal_matcher(const PreparedRules& rules,
                                                  std::string_view source_lang,
                                                  std::string_view target_lang) {
  return std::make_unique<LiteralMatcher>(rules, source_lang, target_lang);
}

// Building the tables is the expensive part; further matchers for the same rules should come from
// fork, which reuses them.
std::unique_ptr<RuleMatcher> make_automaton_matcher(const PreparedRules& rules,
                                                    std::string_view source_lang,
                                                    std::string_view target_lang) {
  return std::make_unique<AutomatonMatcher>(std::make_shared<const AutomatonTables>(rules, source_lang, target_lang));
}

}  // namespace linvo::app::mechanical
