#include "desktop/src/records/rules.hpp"

#include "desktop/src/records/record_functions.hpp"

namespace linvo::app {

using base::Emit;
using base::RecordSpec;

const RecordSpec<ForbiddenTerm>& record_spec(const ForbiddenTerm*) {
  using F = ForbiddenTerm;
  static const auto members = RecordSpec<F>("ForbiddenTerm")
                               .required("term", &F::term)
                               .defaulted("note", &F::note)
                               .defaulted("isRegex", &F::isRegex)
                               .defaulted("scope", &F::scope)
                               .optional("wholeWord", &F::wholeWord)
                               .optional("caseSensitive", &F::caseSensitive)
                               .defaulted("templateId", &F::templateId, Emit::non_empty)
                               .defaulted("templateVersion", &F::templateVersion, Emit::non_default)
                               .defaulted("builtinId", &F::builtinId, Emit::non_empty)
                               .build();
  return members;
}

const RecordSpec<RequiredPattern>& record_spec(const RequiredPattern*) {
  using P = RequiredPattern;
  static const auto members = RecordSpec<P>("RequiredPattern")
                               .required("whenSource", &P::whenSource)
                               .required("requireTarget", &P::requireTarget)
                               .defaulted("label", &P::label)
                               .defaulted("scope", &P::scope)
                               .defaulted("whenSourceIsRegex", &P::whenSourceIsRegex, Emit::non_default)
                               .defaulted("requireTargetIsRegex", &P::requireTargetIsRegex, Emit::non_default)
                               .optional("whenSourceWholeWord", &P::whenSourceWholeWord)
                               .optional("whenSourceCaseSensitive", &P::whenSourceCaseSensitive)
                               .optional("requireTargetWholeWord", &P::requireTargetWholeWord)
                               .optional("requireTargetCaseSensitive", &P::requireTargetCaseSensitive)
                               .build();
  return members;
}

const RecordSpec<ReviewOnlyRule>& record_spec(const ReviewOnlyRule*) {
  using R = ReviewOnlyRule;
  static const auto members = RecordSpec<R>("ReviewOnlyRule")
                               .required("label", &R::label)
                               .required("text", &R::text)
                               .defaulted("id", &R::id, Emit::non_empty)
                               .defaulted("scope", &R::scope, Emit::non_empty)
                               .defaulted("enabled", &R::enabled, Emit::non_default)
                               .defaulted("priority", &R::priority, Emit::non_default)
                               .build();
  return members;
}

const RecordSpec<ConsistencyConfig>& record_spec(const ConsistencyConfig*) {
  using C = ConsistencyConfig;
  static const auto members = RecordSpec<C>("ConsistencyConfig")
                               .defaulted("enabled", &C::enabled)
                               .defaulted("minVariantsToFlag", &C::minVariantsToFlag)
                               .defaulted("ignoreSourceShorterThan", &C::ignoreSourceShorterThan)
                               .build();
  return members;
}

const RecordSpec<StyleDivergence>& record_spec(const StyleDivergence*) {
  using S = StyleDivergence;
  static const auto members = RecordSpec<S>("StyleDivergence")
                               .required("termSource", &S::termSource)
                               .required("termbaseTarget", &S::termbaseTarget)
                               .required("lockedMids", &S::lockedMids)
                               .build();
  return members;
}

LINVO_RECORD_READERS(ForbiddenTerm, forbidden_term)
LINVO_RECORD_LIST_READER(ForbiddenTerm, forbidden_term)
LINVO_RECORD_WRITERS(ForbiddenTerm, serialize_forbidden_term, forbidden_term)

LINVO_RECORD_READERS(RequiredPattern, required_pattern)
LINVO_RECORD_LIST_READER(RequiredPattern, required_pattern)
LINVO_RECORD_WRITERS(RequiredPattern, serialize_required_pattern, required_pattern)

LINVO_RECORD_READERS(ReviewOnlyRule, review_only_rule)
LINVO_RECORD_LIST_READER(ReviewOnlyRule, review_only_rule)
LINVO_RECORD_WRITERS(ReviewOnlyRule, serialize_review_only_rule, review_only_rule)

LINVO_RECORD_READERS(ConsistencyConfig, consistency_config)
LINVO_RECORD_WRITERS(ConsistencyConfig, serialize_consistency_config, consistency_config)

std::string serialize_style_divergence(const StyleDivergence& v) { return base::to_compact(v); }

}  // namespace linvo::app
