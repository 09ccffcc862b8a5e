#include "desktop/src/mechanical/engine.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.hpp"
#include "desktop/src/mechanical/consistency.hpp"
#include "desktop/src/mechanical/fold.hpp"
#include "desktop/src/mechanical/prepared.hpp"
#include "desktop/src/mechanical/tags.hpp"
#include "base/unicode.hpp"
#include "engine/src/parallel_read.hpp"
#include "engine/src/sections.hpp"

namespace linvo::app::mechanical {

using namespace mech;

namespace {

constexpr std::string_view kNotRendered = "(未体现)";

// The identity a finding's occurrence number counts: kind, subkind, mid and expected, each
// preceded by its length, so that no two identities share a key.
std::string identity_key(std::string_view kind, std::string_view subkind, std::string_view mid,
                         std::string_view expected) {
  std::string key;
  key.reserve(kind.size() + subkind.size() + mid.size() + expected.size() + 4 * sizeof(std::uint32_t));
  for (std::string_view part : {kind, subkind, mid, expected}) {
    const auto len = static_cast<std::uint32_t>(part.size());
    key.append(reinterpret_cast<const char*>(&len), sizeof len);
    key.append(part);
  }
  return key;
}

// "kind:subkind:mid:expected:n", written once into a buffer of its size.
std::string identity_fingerprint(const MechanicalFinding& f, std::uint64_t n) {
  const std::string count = std::to_string(n);
  std::string fp;
  fp.reserve(f.kind.size() + f.subkind.size() + f.mid.size() + f.expected.size() + count.size() + 4);
  for (const std::string* part : {&f.kind, &f.subkind, &f.mid, &f.expected}) {
    fp += *part;
    fp += ':';
  }
  fp += count;
  return fp;
}

// The text a required finding's occurrence number counts, and its fingerprint's stem.
std::string required_key(std::string_view shown, std::string_view mid) {
  std::string key;
  key.reserve(shown.size() + mid.size() + 10);
  key += "required:";
  key += shown;
  key += ':';
  key += mid;
  return key;
}

void repair_in_place(std::string& s) {
  if (!base::utf8_valid(s)) s = repair_utf8(s);
}

std::optional<base::Regex> compile_if(bool wanted, std::string_view pattern) {
  if (!wanted) return std::nullopt;
  auto re = compile_rule_pattern(pattern);
  if (!re) return std::nullopt;
  return std::move(re.value());
}

PreparedRules prepare_rules(const SectionPresence& presence, const std::vector<records::Term>& terms,
                            const std::vector<records::ForbiddenTerm>& forbidden,
                            const std::vector<records::RequiredPattern>& required,
                            std::vector<MechanicalFinding>& findings,
                            OccurrenceCounters& counters) {
  PreparedRules r;
  for (const auto& t : terms) {
    if (mech_scope_in(presence, r.scoped_skipped, t.scope)) r.terms.push_back(t);
  }
  for (const auto& f : forbidden) {
    if (mech_scope_in(presence, r.scoped_skipped, f.scope)) r.forbidden.push_back(f);
  }
  for (const auto& p : required) {
    if (mech_scope_in(presence, r.scoped_skipped, p.scope)) r.required.push_back(p);
  }
  for (auto& t : r.terms) {
    repair_in_place(t.source);
    repair_in_place(t.target);
    for (auto& f : t.forms) repair_in_place(f);
    for (auto& f : t.targetForms) repair_in_place(f);
  }
  for (auto& f : r.forbidden) {
    repair_in_place(f.term);
    repair_in_place(f.note);
  }
  for (auto& p : r.required) {
    repair_in_place(p.whenSource);
    repair_in_place(p.requireTarget);
    repair_in_place(p.label);
  }

  r.termPatterns = compile_term_patterns(r.terms);
  for (std::size_t i = 0; i < r.terms.size(); ++i) {
    if (r.termPatterns[i]) r.sourceRegexByTermSource[r.terms[i].source] = &*r.termPatterns[i];
  }
  for (const auto& f : r.forbidden) {
    r.forbiddenRegexes.push_back(compile_if(f.isRegex && f.builtinId.empty(), f.term));
  }
  for (const auto& p : r.required) {
    r.whenSourceRegexes.push_back(compile_if(p.whenSourceIsRegex, p.whenSource));
    r.requireTargetRegexes.push_back(compile_if(p.requireTargetIsRegex, p.requireTarget));
  }

  for (std::size_t i = 0; i < r.terms.size(); ++i) {
    if (r.terms[i].sourceIsRegex && !r.termPatterns[i]) {
      push_regex_invalid_finding(findings, counters, "term", r.terms[i].source);
    }
  }
  for (std::size_t i = 0; i < r.forbidden.size(); ++i) {
    const auto& f = r.forbidden[i];
    if (f.isRegex && f.builtinId.empty() && !r.forbiddenRegexes[i]) {
      push_regex_invalid_finding(findings, counters, "forbidden", f.term);
    }
  }
  for (std::size_t i = 0; i < r.required.size(); ++i) {
    const auto& p = r.required[i];
    if (p.whenSourceIsRegex && !r.whenSourceRegexes[i]) {
      push_regex_invalid_finding(findings, counters, "required", p.whenSource);
    } else if (p.requireTargetIsRegex && !r.requireTargetRegexes[i]) {
      push_regex_invalid_finding(findings, counters, "required", p.requireTarget);
    }
  }

  for (const auto& t : r.terms) {
    std::vector<std::string> tv;
    tv.push_back(t.target);
    tv.insert(tv.end(), t.targetForms.begin(), t.targetForms.end());
    r.targetVariants.push_back(rule_match_collect(std::move(tv)));
    std::vector<std::string> sv;
    sv.push_back(t.source);
    sv.insert(sv.end(), t.forms.begin(), t.forms.end());
    r.sourceVariants.push_back(std::move(sv));
  }
  return r;
}

// A check's rules as prepared, with their matcher built, kept for the next check of the same
// rules: a check runs at each confirmed segment, and building the automata of some thousand terms
// costs far more than checking the segment. The entry is keyed by everything the preparation
// reads; a matcher keeps nothing from one segment to the next, so a reused one answers as a new one.
struct PreparedCheck {
  SectionPresence presence;
  std::vector<records::Term> terms;
  std::vector<records::ForbiddenTerm> forbidden;
  std::vector<records::RequiredPattern> required;
  std::string source_lang, target_lang;
  LiteralMatching matching = LiteralMatching::automaton;

  PreparedRules rules;
  // What the preparation reported (patterns that do not compile), the run's first findings.
  std::vector<MechanicalFinding> findings;
  OccurrenceCounters counters;
  std::unique_ptr<RuleMatcher> matcher;  // refers to `rules`: the entry never moves

  // Matchers of these rules for the pieces of a check on several threads, one piece at a time
  // each; kept with the rules, so that a later check does not set up their segment state again.
  std::unique_ptr<RuleMatcher> take_matcher() {
    {
      std::lock_guard lock(spare_lock);
      if (!spare.empty()) {
        auto m = std::move(spare.back());
        spare.pop_back();
        return m;
      }
    }
    return matcher->fork();
  }
  void give_back(std::unique_ptr<RuleMatcher> m) {
    std::lock_guard lock(spare_lock);
    spare.push_back(std::move(m));
  }
  std::mutex spare_lock;
  std::vector<std::unique_ptr<RuleMatcher>> spare;  // behind spare_lock

  bool serves(const SectionPresence& p, const std::vector<records::Term>& t,
              const std::vector<records::ForbiddenTerm>& f, const std::vector<records::RequiredPattern>& r,
              std::string_view sl, std::string_view tl, LiteralMatching m) const {
    return presence.hasDescription == p.hasDescription && presence.hasClaims == p.hasClaims && matching == m &&
           source_lang == sl && target_lang == tl && terms == t && forbidden == f && required == r;
  }
};

// One entry: the rules of the latest check. A check running meanwhile builds its own.
std::mutex g_prepared_lock;
std::unique_ptr<PreparedCheck> g_prepared;  // behind g_prepared_lock

std::unique_ptr<PreparedCheck> take_prepared(const SectionPresence& presence, const std::vector<records::Term>& terms,
                                             const std::vector<records::ForbiddenTerm>& forbidden,
                                             const std::vector<records::RequiredPattern>& required,
                                             std::string_view sl, std::string_view tl, LiteralMatching matching) {
  {
    std::lock_guard lock(g_prepared_lock);
    if (g_prepared && g_prepared->serves(presence, terms, forbidden, required, sl, tl, matching))
      return std::move(g_prepared);
  }
  auto p = std::make_unique<PreparedCheck>();
  p->presence = presence;
  p->terms = terms;
  p->forbidden = forbidden;
  p->required = required;
  p->source_lang = std::string(sl);
  p->target_lang = std::string(tl);
  p->matching = matching;
  p->rules = prepare_rules(presence, terms, forbidden, required, p->findings, p->counters);
  p->matcher = matching == LiteralMatching::literal ? make_literal_matcher(p->rules, sl, tl)
                                                    : make_automaton_matcher(p->rules, sl, tl);
  return p;
}

void keep_prepared(std::unique_ptr<PreparedCheck> p) {
  std::lock_guard lock(g_prepared_lock);
  g_prepared = std::move(p);
}

struct VariantUse {
  std::string mid;
  CharSpan span;
};

struct TermUsage {
  std::uint32_t term = 0;  // index of the term that created the entry
  std::map<std::string, std::vector<VariantUse>> uses;
};

std::string tag_text(const TagKey& k) {
  if (k.letter == 'g') return k.id.empty() ? "<g>" : "<g id=\"" + k.id + "\">";
  return k.id.empty() ? "<x/>" : "<x id=\"" + k.id + "\"/>";
}

void check_tags(const records::MechSeg& seg, std::vector<MechanicalFinding>& findings,
                OccurrenceCounters& counters) {
  TagInventory s = tag_inventory(seg.src);
  TagInventory t = tag_inventory(seg.tgt);
  if (s.counts.empty() && t.counts.empty()) return;
  std::vector<TagKey> keys = collect_tag_keys(s, t);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const auto& k : keys) {
    auto si = s.counts.find(k);
    auto ti = t.counts.find(k);
    const std::uint64_t sc = si == s.counts.end() ? 0 : si->second;
    const std::uint64_t tc = ti == t.counts.end() ? 0 : ti->second;
    if (sc == tc) continue;
    push_finding(findings, counters, seg.mid, "tag", sc > tc ? "missing" : "extra", "error",
                 tag_text(k), std::to_string(sc), std::to_string(tc), "", "tgt", 0, 0);
  }
  if (!t.nestingOk) {
    push_finding(findings, counters, seg.mid, "tag", "nesting", "error", "<g>", "", "", "", "tgt",
                 0, 0);
  }
}

bool single_wide_char(std::string_view term) {
  std::string_view t = base::unicode_trim(term);
  if (t.empty()) return false;
  std::size_t i = 0;
  char32_t c = base::utf8_decode(t, i);
  return i == t.size() && c >= 0x3000;
}

void divergence_pass(const std::map<std::string, TermUsage>& usages, const PreparedRules& rules,
                     std::vector<MechanicalFinding>& findings) {
  for (const auto& [source, usage] : usages) {
    if (usage.uses.size() < 2) continue;
    const records::Term& term = rules.terms[usage.term];
    const std::vector<std::string>& canonical = rules.targetVariants[usage.term];
    std::map<std::string, std::uint64_t> counts;
    std::uint64_t total = 0;
    std::uint64_t max = 0;
    for (const auto& [variant, uses] : usage.uses) {
      counts[variant] = uses.size();
      total += uses.size();
      max = std::max<std::uint64_t>(max, uses.size());
    }
    std::vector<std::string> top = top_variants(canonical, counts, max);
    std::string candidate = term.target;
    if (std::find(top.begin(), top.end(), term.target) == top.end()) {
      if (!top.empty()) candidate = top.front();
    }
    const bool dominant = max >= 2 && total > 0 && 5 * max >= 3 * total;
    struct Record {
      const std::string* mid;
      const std::string* variant;
      CharSpan span;
    };
    std::vector<Record> records;
    for (const auto& [variant, uses] : usage.uses) {
      if (dominant && variant == candidate) continue;
      for (const auto& u : uses) records.push_back({&u.mid, &variant, u.span});
    }
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
      if (*a.mid != *b.mid) return *a.mid < *b.mid;
      return *a.variant < *b.variant;
    });
    for (const auto& rec : records) {
      MechanicalFinding f;
      f.mid = *rec.mid;
      f.kind = "divergence";
      f.subkind = dominant ? "dominant" : "nodominant";
      f.severity = "warning";
      f.source = term.source;
      f.expected = dominant ? candidate : std::string();
      f.actual = *rec.variant;
      f.fingerprint = "divergence:" + term.source + ":" + *rec.mid + ":" + *rec.variant;
      f.side = "src";
      f.span_start = rec.span.start;
      f.span_end = rec.span.end;
      findings.push_back(std::move(f));
    }
  }
}

void consistency_pass(std::vector<ConsistencyText> texts, const records::ConsistencyConfig& cfg,
                      const std::vector<std::string>& allowed,
                      std::vector<MechanicalFinding>& findings) {
  for (const auto& g : consistency_groups(std::move(texts), {}, cfg.minVariantsToFlag,
                                          cfg.ignoreSourceShorterThan, allowed)) {
    std::string joined;
    for (std::size_t i = 0; i < g.variants.size(); ++i) {
      if (i) joined += " / ";
      joined += g.variants[i];
    }
    for (const auto& mid : g.mids) {
      MechanicalFinding f;
      f.mid = mid;
      f.kind = "consistency";
      f.severity = "warning";
      f.source = g.source;
      f.actual = joined;
      f.fingerprint = "consistency:" + g.source + ":" + mid;
      f.side = "tgt";
      findings.push_back(std::move(f));
    }
  }
}

// What every piece of a check reads.
struct SegmentRules {
  const PreparedRules& rules;
  const std::optional<SectionMap>& sectionMap;
  const NumberCheck& numbers;
  bool consistency = false;  // the segments' texts for the consistency groups are wanted
};

// What the check of one piece of consecutive segments found, numbered as if the piece were the
// whole run (join_pieces numbers on where an earlier piece counted the same identity).
struct PieceFindings {
  std::vector<MechanicalFinding> findings;
  std::vector<std::uint32_t> required;  // which of them are required findings (counted by text)
  OccurrenceCounters counters;
  std::map<std::string, TermUsage> usages;
  std::vector<RegexFailure> regex_failures;
  std::vector<ConsistencyText> consistency;  // one per segment, when wanted
};

// The per-segment checks (numbers, tags, terms, forbidden terms, required patterns) of one piece,
// in segment order.
void check_segments(const SegmentRules& run, std::span<const records::MechSeg> segs, RuleMatcher& matcher,
                    PieceFindings& out) {
  // The failures of this piece's texts, on whichever thread runs it.
  RegexFailureScope failures;
  std::vector<std::uint32_t> hits, candidates;

  if (run.consistency) out.consistency.reserve(segs.size());
  for (const records::MechSeg& seg : segs) {
    const std::string_view section = segment_section(run.sectionMap, seg.mid);
    if (run.consistency) out.consistency.push_back(consistency_text(seg));

    for (const auto& issue : run.numbers ? run.numbers(seg.mid, seg.src, seg.tgt)
                                         : engine::numcheck_compare_segment(seg.mid, seg.src, seg.tgt)) {
      push_finding(out.findings, out.counters, issue.mid, issue.kind, issue.subkind, issue.severity,
                   issue.source, issue.expected, issue.actual, issue.unitFamily, "src",
                   issue.spanStart, issue.spanEnd);
    }

    check_tags(seg, out.findings, out.counters);

    matcher.begin_segment(seg.src, seg.tgt);
    matcher.term_hits(hits);
    for (std::uint32_t t : hits) {
      const records::Term& term = run.rules.terms[t];
      if (!scope_applies(term.scope, section)) continue;
      const std::size_t variant_count = run.rules.targetVariants[t].size();
      std::uint32_t kept = 0;
      const std::size_t present = matcher.present_variants(t, kept);
      if (variant_count < 2 && present != 0) continue;
      CharSpan span{0, 0};
      if (term.sourceIsRegex) {
        auto it = run.rules.sourceRegexByTermSource.find(term.source);
        if (it != run.rules.sourceRegexByTermSource.end()) {
          span = regex_first_match_char_span(seg.src, *it->second).value_or(CharSpan{0, 0});
        }
      } else {
        span = matcher.locate_term(t).value_or(CharSpan{0, 0});
      }
      if (variant_count >= 2) {
        auto [it, fresh] = out.usages.try_emplace(term.source);
        if (fresh) it->second.term = t;
        if (present == 1) {
          it->second.uses[run.rules.targetVariants[t][kept]].push_back(VariantUse{seg.mid, span});
        }
      }
      if (present == 0) {
        push_finding(out.findings, out.counters, seg.mid, "term", "", term.enforce ? "error" : "warning",
                     term.source, term.target, kNotRendered, "", "src", span.start, span.end);
      }
    }

    matcher.forbidden_candidates(candidates);
    for (std::uint32_t i : candidates) {
      const records::ForbiddenTerm& f = run.rules.forbidden[i];
      if (!scope_applies(f.scope, section)) continue;
      auto span = matcher.forbidden_hit(i);
      if (!span) continue;
      const bool literal = f.builtinId.empty() && !f.isRegex;
      const char* severity = literal && single_wide_char(f.term) ? "warning" : "error";
      push_finding(out.findings, out.counters, seg.mid, "forbidden", "", severity, f.term, "", f.note, "",
                   "tgt", span->start, span->end);
    }

    for (std::uint32_t i = 0; i < run.rules.required.size(); ++i) {
      const records::RequiredPattern& p = run.rules.required[i];
      if (!scope_applies(p.scope, section)) continue;
      auto m = matcher.required_match(i);
      if (!m || m->targetMet) continue;
      const std::string& shown = is_blank(p.label) ? p.whenSource : p.label;
      std::string key = required_key(shown, seg.mid);
      auto& n = out.counters.text[key];
      MechanicalFinding f;
      f.mid = seg.mid;
      f.kind = "required";
      f.severity = "error";
      f.source = shown;
      f.expected = p.requireTarget;
      key += ':';
      key += std::to_string(n);
      f.fingerprint = std::move(key);
      f.side = "src";
      f.span_start = m->sourceSpan.start;
      f.span_end = m->sourceSpan.end;
      ++n;
      out.required.push_back(static_cast<std::uint32_t>(out.findings.size()));
      out.findings.push_back(std::move(f));
    }
    failures.name_segment(seg.mid);
  }

  out.regex_failures = failures.failures();
  // No one counts on from the piece's identities (join_pieces counts those it must again): they
  // are freed here, on the piece's thread.
  std::unordered_map<std::string, std::uint64_t>().swap(out.counters.identity);
}

// Joins the pieces in segment order after the run's first findings, as one pass over all
// segments would have found and numbered them, and returns the run's counters by text (those the
// findings after the segments' count on; the identities are spent). A piece counted
// only its own findings: an identity (kind, subkind, mid, expected) can have been counted by an
// earlier piece as well only where findings of several pieces name one mid; a required finding's
// text holds its label and mid unseparated, so those of the later pieces are counted again.
OccurrenceCounters join_pieces(std::vector<PieceFindings>& pieces, std::vector<MechanicalFinding>& findings,
                               std::map<std::string, TermUsage>& usages, RegexFailureScope& failures,
                               std::vector<ConsistencyText>& consistency) {
  OccurrenceCounters counters = std::move(pieces[0].counters);
  if (pieces.size() > 1) {
    // The findings that a piece counted by identity, in run order.
    auto each_identity = [&](auto&& fn) {
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        auto req = pieces[k].required.begin();
        for (std::uint32_t i = 0; i < pieces[k].findings.size(); ++i) {
          if (req != pieces[k].required.end() && *req == i) {
            ++req;
            continue;
          }
          fn(k, pieces[k].findings[i]);
        }
      }
    };
    std::unordered_map<std::string_view, std::size_t> piece_of_mid;
    std::unordered_set<std::string_view> shared_mids;
    // A segment's findings come together: a mid met just before in the same piece is known.
    const MechanicalFinding* last = nullptr;
    std::size_t last_piece = 0;
    each_identity([&](std::size_t k, const MechanicalFinding& f) {
      if (last && last_piece == k && last->mid == f.mid) return;
      last = &f;
      last_piece = k;
      auto [it, fresh] = piece_of_mid.try_emplace(f.mid, k);
      if (!fresh && it->second != k) shared_mids.insert(f.mid);
    });
    if (!shared_mids.empty()) {
      std::unordered_map<std::string, std::uint64_t> identity;
      each_identity([&](std::size_t, MechanicalFinding& f) {
        if (!shared_mids.count(f.mid)) return;
        f.fingerprint = identity_fingerprint(f, identity[identity_key(f.kind, f.subkind, f.mid, f.expected)]++);
      });
    }
    for (std::size_t k = 1; k < pieces.size(); ++k) {
      for (std::uint32_t i : pieces[k].required) {
        MechanicalFinding& f = pieces[k].findings[i];
        std::string key = required_key(f.source, f.mid);
        const std::uint64_t n = counters.text[key]++;
        key += ':';
        key += std::to_string(n);
        if (key != f.fingerprint) f.fingerprint = std::move(key);
      }
    }
  }
  std::size_t total = findings.size();
  for (const auto& p : pieces) total += p.findings.size();
  findings.reserve(total);
  for (auto& p : pieces) {
    std::move(p.findings.begin(), p.findings.end(), std::back_inserter(findings));
    // Sources new to the run move over whole; those met before (which keep the term of the piece
    // that met them first) stay behind and give their uses.
    usages.merge(p.usages);
    for (auto& [source, usage] : p.usages) {
      TermUsage& into = usages.find(source)->second;
      for (auto& [variant, uses] : usage.uses) {
        auto& list = into.uses[variant];
        std::move(uses.begin(), uses.end(), std::back_inserter(list));
      }
    }
    failures.add(p.regex_failures);
    std::move(p.consistency.begin(), p.consistency.end(), std::back_inserter(consistency));
  }
  return counters;
}

}  // namespace

void push_finding(std::vector<MechanicalFinding>& findings, OccurrenceCounters& counters,
                  std::string_view mid, std::string_view kind, std::string_view subkind,
                  std::string_view severity, std::string_view source, std::string_view expected,
                  std::string_view actual, std::string_view unitFamily, std::string_view side,
                  std::uint64_t spanStart, std::uint64_t spanEnd) {
  auto& n = counters.identity[identity_key(kind, subkind, mid, expected)];
  MechanicalFinding f;
  f.mid = mid;
  f.kind = kind;
  f.subkind = subkind;
  f.severity = severity;
  f.source = source;
  f.expected = expected;
  f.actual = actual;
  f.unit_family = unitFamily;
  f.fingerprint = identity_fingerprint(f, n);
  f.side = side;
  f.span_start = spanStart;
  f.span_end = spanEnd;
  ++n;
  findings.push_back(std::move(f));
}

void push_regex_invalid_finding(std::vector<MechanicalFinding>& findings,
                                OccurrenceCounters& counters, std::string_view kind,
                                std::string_view pattern, std::string_view reason,
                                std::string_view mid) {
  std::string key = std::string(kind) + ":regex_invalid:" + std::string(pattern);
  // A failure on a segment is that segment's own, as a required finding is: its fingerprint names
  // the segment, so that a segment checked again alone gets the fingerprint of the whole check's
  // finding, and one ignored stays with its segment.
  if (!mid.empty()) key.append(":").append(mid);
  auto& n = counters.text[key];
  MechanicalFinding f;
  f.mid = mid;
  f.kind = kind;
  f.subkind = "regex_invalid";
  f.severity = "error";
  f.source = pattern;
  f.expected = reason;
  f.actual = pattern;
  f.fingerprint = key + ":" + std::to_string(n);
  f.side = "src";
  ++n;
  findings.push_back(std::move(f));
}

void push_regex_failure_findings(const PreparedRules& rules, const RegexFailureScope& failures,
                                 std::vector<MechanicalFinding>& findings,
                                 OccurrenceCounters& counters) {
  if (failures.failures().empty()) return;
  // Grouped once by pattern, in the order they came: a pattern may fail on every segment, and a
  // termbase may hold many patterns.
  std::unordered_map<const base::Regex*, std::vector<const RegexFailure*>> by_pattern;
  for (const RegexFailure& f : failures.failures()) by_pattern[f.regex].push_back(&f);
  auto report = [&](std::string_view kind, const std::optional<base::Regex>& re) {
    if (!re) return;
    const auto it = by_pattern.find(&*re);
    if (it == by_pattern.end()) return;
    for (const RegexFailure* f : it->second) push_regex_invalid_finding(findings, counters, kind, re->pattern(), f->reason, f->mid);
  };
  for (const auto& re : rules.termPatterns) report("term", re);
  for (const auto& re : rules.forbiddenRegexes) report("forbidden", re);
  for (std::size_t i = 0; i < rules.required.size(); ++i) {
    report("required", rules.whenSourceRegexes[i]);
    report("required", rules.requireTargetRegexes[i]);
  }
}

SectionPresence section_presence(const std::vector<records::MechSeg>& segs,
                                 const std::optional<SectionMap>& sectionMap) {
  SectionPresence p;
  if (!sectionMap || segs.empty()) return p;
  for (const auto& s : segs) {
    std::string_view sec = segment_section(sectionMap, s.mid);
    if (sec == engine::kClaimsSection) p.hasClaims = true;
    if (sec == engine::kDescriptionSection) p.hasDescription = true;
  }
  return p;
}

bool mech_scope_in(const SectionPresence& presence, std::uint64_t& skipped, std::string_view scope) {
  // Unscoped rules and "all" always take part; a section name only where that section is
  // present; any other text (the comparison is exact) never.
  const bool in = scope.empty() || scope == "all" || (scope == engine::kDescriptionSection && presence.hasDescription) ||
                  (scope == engine::kClaimsSection && presence.hasClaims);
  if (!in) ++skipped;
  return in;
}

std::string_view segment_section(const std::optional<SectionMap>& sectionMap, std::string_view mid) {
  if (!sectionMap) return engine::kDescriptionSection;
  auto it = sectionMap->find(std::string(mid));
  return it == sectionMap->end() ? engine::kDescriptionSection : std::string_view(it->second);
}

bool scope_applies(std::string_view scope, std::string_view section) {
  if (scope == engine::kDescriptionSection || scope == engine::kClaimsSection) return scope == section;
  return true;
}

bool mech_set_contains(std::uint64_t max, const std::map<std::string, std::uint64_t>& counts,
                       const std::string& text) {
  if (max == 0 || counts.empty()) return false;
  auto it = counts.find(text);
  return it != counts.end() && it->second == max;
}

std::vector<std::string> top_variants(const std::vector<std::string>& canonical,
                                      const std::map<std::string, std::uint64_t>& counts,
                                      std::uint64_t max) {
  std::vector<std::string> out;
  for (const auto& v : canonical) {
    if (mech_set_contains(max, counts, v)) out.push_back(v);
  }
  return out;
}

MechanicalReport run_mechanical_checks(const std::vector<records::MechSeg>& segs_in,
                                       std::string_view sourceLang, std::string_view targetLang,
                                       const std::vector<records::Term>& terms,
                                       const std::vector<records::ForbiddenTerm>& forbidden,
                                       const std::vector<records::RequiredPattern>& requiredPatterns,
                                       const std::optional<records::ConsistencyConfig>& consistency,
                                       const std::vector<std::string>& variantAllowed,
                                       const std::optional<SectionMap>& sectionMap,
                                       const MechanicalOptions& options) {
  // The matchers count characters and hand texts to the regex engine unchecked, so ill-formed
  // UTF-8 is repaired once here (each bad byte becomes U+FFFD).
  std::vector<records::MechSeg> repaired;
  const std::vector<records::MechSeg>* segs_ptr = &segs_in;
  for (const auto& s : segs_in) {
    if (!base::utf8_valid(s.src) || !base::utf8_valid(s.tgt) || !base::utf8_valid(s.mid)) {
      repaired = segs_in;
      for (auto& r : repaired) {
        repair_in_place(r.mid);
        repair_in_place(r.src);
        repair_in_place(r.tgt);
      }
      segs_ptr = &repaired;
      break;
    }
  }
  const std::vector<records::MechSeg>& segs = *segs_ptr;

  MechanicalReport report;
  std::vector<MechanicalFinding>& findings = report.findings;
  OccurrenceCounters counters;

  const SectionPresence presence = section_presence(segs, sectionMap);
  std::unique_ptr<PreparedCheck> prepared =
      take_prepared(presence, terms, forbidden, requiredPatterns, sourceLang, targetLang, options.matching);
  findings = prepared->findings;
  counters = prepared->counters;
  const PreparedRules& rules = prepared->rules;
  // Collects the user patterns that could not be evaluated on some segment.
  RegexFailureScope regex_failures;

  std::map<std::string, TermUsage> usages;
  const bool wants_consistency = consistency && consistency->enabled;
  const SegmentRules run{rules, sectionMap, options.numbers, wants_consistency};
  const std::size_t pieces = engine::pieces_of_at_least(segs.size(), options.piece_segments);
  std::vector<PieceFindings> found(pieces);
  // The first piece counts on from the preparation's findings.
  found[0].counters = std::move(counters);
  if (pieces == 1) {
    check_segments(run, segs, *prepared->matcher, found[0]);
  } else {
    engine::run_pieces(pieces, [&](std::size_t k) {
      const std::size_t begin = segs.size() * k / pieces, end = segs.size() * (k + 1) / pieces;
      std::unique_ptr<RuleMatcher> own = prepared->take_matcher();
      check_segments(run, std::span(segs).subspan(begin, end - begin), *own, found[k]);
      prepared->give_back(std::move(own));
    });
  }
  std::vector<ConsistencyText> consistency_texts;
  counters = join_pieces(found, findings, usages, regex_failures, consistency_texts);

  // The two passes across segments read nothing of each other: on a check in pieces they run at
  // once, and their findings follow in the one pass's order.
  if (pieces > 1 && wants_consistency) {
    std::vector<MechanicalFinding> consistent;
    engine::run_pieces(2, [&](std::size_t k) {
      if (k == 0) {
        divergence_pass(usages, rules, findings);
      } else {
        consistency_pass(std::move(consistency_texts), *consistency, variantAllowed, consistent);
      }
    });
    findings.reserve(findings.size() + consistent.size());
    std::move(consistent.begin(), consistent.end(), std::back_inserter(findings));
  } else {
    divergence_pass(usages, rules, findings);
    if (wants_consistency) consistency_pass(std::move(consistency_texts), *consistency, variantAllowed, findings);
  }
  push_regex_failure_findings(rules, regex_failures, findings, counters);

  for (const auto& f : findings) {
    if (f.severity == "error") ++report.errors;
  }
  report.warnings = findings.size() - report.errors;
  report.passed = report.errors == 0;
  report.divergence_terms = usages.size();
  report.scoped_skipped = rules.scoped_skipped;
  keep_prepared(std::move(prepared));
  return report;
}

void mechanical_forget_prepared_rules() { keep_prepared(nullptr); }

}  // namespace linvo::app::mechanical
