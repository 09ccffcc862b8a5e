/*
 * Tries one rule on a list of segments and answers how many it hits and violates, with a few
 * example mids, or an error text in place of figures. The command entry wraps the JSON value in a
 * reader; the preview then checks the kind, reads the rule, settles its section scope and repairs
 * the texts. After that, one of three branches compiles the patterns and judges each segment in
 * scope. The branches share one segment loop and one closing step, which are tied together by the
 * thread's regex failure scope: the loop names and stops at a failure, and the closing step turns
 * it into the error.
 */
#include "desktop/src/mechanical/preview.hpp"

#include "base/record.hpp"
#include "base/utf8.hpp"
#include "engine/src/sections.hpp"
#include "desktop/src/mechanical/fold.hpp"
#include "desktop/src/mechanical/matchers.hpp"

namespace linvo::app::mechanical {

namespace {

constexpr std::string_view kScopeError = "范围识别不可用,该范围规则未生效";
// Caps the examples, not the count: 8 violations give a count of 8 and the first 5 mids.
constexpr std::size_t kSamples = 5;
constexpr std::string_view kSegmentLead = "\n句段: ";

// The counts stay at 0, so an error never comes with partial figures.
RulePreviewResult failed(std::string message) {
  RulePreviewResult r;
  r.error = std::move(message);
  return r;
}

bool in_scope(const std::optional<std::string>& restriction,
              const std::optional<SectionMap>& sectionMap, const std::string& mid) {
  if (!restriction) return true;
  if (!sectionMap || sectionMap->empty()) return true;  // only the description can get here
  auto it = sectionMap->find(mid);
  // A segment the map does not list belongs to the description, the same reading
  // resolve_rule_scope uses; the two must agree, or a scope could be accepted and then select
  // nothing.
  if (it == sectionMap->end()) return *restriction == engine::kDescriptionSection;
  return it->second == *restriction;
}

// Called at most once per segment, so violations counts segments, not occurrences within them.
void count_violation(RulePreviewResult& r, const std::string& mid) {
  ++r.violations;
  if (r.sample_mids.size() < kSamples) r.sample_mids.push_back(mid);
}

// Every alternative of the variant needs a scope member for this to compile. The result is a view,
// so the rule must outlive it.
std::string_view scope_of(const PreviewRule& rule) {
  return std::visit([](const auto& r) -> std::string_view { return r.scope; }, rule);
}

}  // namespace

const base::RecordMembers<RulePreviewResult>& record_members(const RulePreviewResult*) {
  static const auto members = base::RecordMembers<RulePreviewResult>("RulePreviewResult")
                                  .required("sourceHits", &RulePreviewResult::source_hits)
                                  .required("violations", &RulePreviewResult::violations)
                                  .required("sampleMids", &RulePreviewResult::sample_mids)
                                  .required("error", &RulePreviewResult::error)
                                  .build();
  return members;
}

// Accepts a restricted scope only if at least one segment falls in it. With segments a and b and a
// map that lists only a, as claims, both scopes are accepted: claims through a, description
// through the unlisted b.
base::Result<std::optional<std::string>> resolve_rule_scope(
    std::string_view scope, const std::vector<records::MechSeg>& segs,
    const std::optional<SectionMap>& sectionMap) {
  using R = base::Result<std::optional<std::string>>;
  // Any other scope text, the empty one included, means no restriction and needs no section map.
  if (scope != engine::kDescriptionSection && scope != engine::kClaimsSection) return R(std::optional<std::string>());
  if (!sectionMap || segs.empty()) return base::Error{std::string(kScopeError)};
  // An empty map puts every segment in the description, so only that scope can be met.
  if (sectionMap->empty()) {
    if (scope == engine::kDescriptionSection) return R(std::optional<std::string>(std::string(engine::kDescriptionSection)));
    return base::Error{std::string(kScopeError)};
  }
  for (const auto& s : segs) {
    auto it = sectionMap->find(s.mid);
    std::string_view section = it == sectionMap->end() ? engine::kDescriptionSection : std::string_view(it->second);
    if (section == scope) return R(std::optional<std::string>(std::string(scope)));
  }
  // An error, because a count of 0 would look like a rule that passed.
  return base::Error{std::string(kScopeError)};
}

RulePreviewResult preview_rule(std::string_view kind, const PreviewRuleReader& read_rule,
                               const std::vector<records::MechSeg>& segs_in, std::string_view sourceLang,
                               std::string_view targetLang,
                               const std::optional<SectionMap>& sectionMap) {
  // This has to come before the read: the reader of preview_rule_command takes every kind it does
  // not know as a term.
  if (kind != "forbidden" && kind != "required" && kind != "term") {
    return failed("未知规则类型: " + std::string(kind));
  }
  auto read = read_rule(kind);
  if (!read) return failed("规则解析失败: " + read.error());
  const PreviewRule& rule = read.value();

  auto scope = resolve_rule_scope(scope_of(rule), segs_in, sectionMap);
  if (!scope) return failed(scope.error());
  const std::optional<std::string>& restriction = scope.value();

  // The matchers hand texts to the regex engine unchecked: ill-formed bytes become U+FFFD.
  std::vector<records::MechSeg> segs = segs_in;
  for (auto& s : segs) {
    s.src = mech::repair_utf8(s.src);
    s.tgt = mech::repair_utf8(s.tgt);
  }

  // A pattern that cannot be evaluated on some segment makes the preview answer its error text,
  // never a count that took it as "no match".
  // The error names the segment it failed on after a line break ("\n句段: <mid>"), as the check's
  // finding does, so that the translator can find the text that made the pattern too costly.
  RegexFailureScope regex_failures;
  // Has the last word in each branch: if a failure was noted, the counts gathered so far are
  // dropped and only the first failure is told.
  auto evaluated = [&](RulePreviewResult r) {
    const auto& failures = regex_failures.failures();
    if (failures.empty()) return r;
    std::string said = "正则无效: " + failures.front().error;
    if (!failures.front().mid.empty()) said += std::string(kSegmentLead) + failures.front().mid;
    return failed(std::move(said));
  };
  // Each segment in the rule's scope, in order, until a pattern fails on one (the preview answers
  // that failure alone).
  auto each_segment = [&](auto&& visit) {
    for (const auto& s : segs) {
      if (!in_scope(restriction, sectionMap, s.mid)) continue;
      visit(s);
      // The order matters: the visit notes the failure, this gives it the mid, and only then does
      // the loop stop. Stopping first would leave the error without its segment.
      regex_failures.name_segment(s.mid);
      if (!regex_failures.failures().empty()) return;
    }
  };
  RulePreviewResult out;
  if (const auto* f = std::get_if<records::ForbiddenTerm>(&rule)) {
    std::optional<base::Regex> re;
    if (f->isRegex) {
      auto c = compile_rule_pattern(f->term);
      if (!c) return failed("正则无效: " + c.error());
      re = std::move(c.value());
    }
    each_segment([&](const records::MechSeg& s) {
      std::optional<CharSpan> hit;
      // A built-in rule goes before a pattern, and a pattern before literal text. The pattern is
      // always set when it is used here, since a failed compile has already returned.
      if (!f->builtinId.empty()) hit = builtin_rule_matches(s.tgt, f->builtinId);
      else if (f->isRegex) hit = regex_first_match_char_span(s.tgt, *re);
      else hit = literal_rule_match(s.tgt, f->term, f->wholeWord, f->caseSensitive, targetLang);
      if (hit) count_violation(out, s.mid);
    });
    return evaluated(std::move(out));
  }
  if (const auto* p = std::get_if<records::RequiredPattern>(&rule)) {
    std::optional<base::Regex> when, target;
    if (p->whenSourceIsRegex) {
      auto c = compile_rule_pattern(p->whenSource);
      if (!c) return failed("源文正则无效: " + c.error());
      when = std::move(c.value());
    }
    if (p->requireTargetIsRegex) {
      auto c = compile_rule_pattern(p->requireTarget);
      if (!c) return failed("译文正则无效: " + c.error());
      target = std::move(c.value());
    }
    each_segment([&](const records::MechSeg& s) {
      // A null pointer stands for a side that is not a pattern.
      auto m = regex_rule_matches(*p, s.src, s.tgt, when ? &*when : nullptr,
                                  target ? &*target : nullptr, sourceLang, targetLang);
      // Without a match the segment counts neither as a hit nor as a violation. A target pattern
      // that failed also ends here, and evaluated reports it.
      if (!m) return;
      ++out.source_hits;
      if (!m->targetMet) count_violation(out, s.mid);
    });
    return evaluated(std::move(out));
  }
  const records::Term& t = std::get<records::Term>(rule);
  // Compiled here only for its error text: compile_term_patterns leaves a pattern that does not
  // compile absent and says nothing.
  if (t.sourceIsRegex) {
    auto c = compile_rule_pattern(t.source);
    if (!c) return failed("源文正则无效: " + c.error());
  }
  const std::vector<records::Term> one{t};
  const TermPatternList patterns = compile_term_patterns(one);
  std::vector<std::string> variants{t.target};
  variants.insert(variants.end(), t.targetForms.begin(), t.targetForms.end());
  variants = rule_match_collect(std::move(variants));
  each_segment([&](const records::MechSeg& s) {
    if (term_matcher_hits({s.src}, one, patterns, sourceLang).empty()) return;
    ++out.source_hits;
    // One variant found in the target is enough. With 10 source hits of which 3 lack every
    // variant, the result is 10 hits and 3 violations.
    if (find_present_forms(s.tgt, variants, targetLang).empty()) count_violation(out, s.mid);
  });
  return evaluated(std::move(out));
}

namespace {

// Lifts a record of one kind into the variant; a read error passes through unchanged.
template <class T>
base::Result<PreviewRule> as_rule(base::Result<T> r) {
  if (!r) return std::move(r).take_error();
  return PreviewRule(std::move(r).value());
}

}  // namespace

RulePreviewResult preview_rule_command(std::string_view kind, const nlohmann::json& rule,
                                       const std::vector<records::MechSeg>& segs,
                                       std::string_view sourceLang, std::string_view targetLang,
                                       const std::optional<SectionMap>& sectionMap) {
  // Holds the JSON value by reference, which is sound because preview_rule calls the reader only
  // before it returns.
  auto reader = [&rule](std::string_view k) -> base::Result<PreviewRule> {
    if (k == "forbidden") return as_rule(base::read_record<records::ForbiddenTerm>(rule));
    if (k == "required") return as_rule(base::read_record<records::RequiredPattern>(rule));
    return as_rule(base::read_record<records::Term>(rule));
  };
  return preview_rule(kind, reader, segs, sourceLang, targetLang, sectionMap);
}

}  // namespace linvo::app::mechanical
