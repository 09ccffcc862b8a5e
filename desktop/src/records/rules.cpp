/*
 * Maps the rule records to and from JSON through one member table per record type. A required
 * member must be in the input, a defaulted one may be missing, and an optional one keeps "unset"
 * as a state of its own. An Emit argument leaves a member out of the output at its empty or
 * default value, so it is used here only on defaulted members: what the writer may drop, the
 * reader must accept as missing. The tables are built on first use and then shared.
 */
#include "desktop/src/records/rules.hpp"

#include "base/record.hpp"

namespace linvo::app::records {

using base::Emit;
using base::RecordMembers;

// Only the term must be present, so {"term":"foo"} is a complete input. wholeWord and
// caseSensitive are optional rather than defaulted because unset differs from false: registering
// them as defaulted would lose the consumer's choice.
const RecordMembers<ForbiddenTerm>& record_members(const ForbiddenTerm*) {
  using F = ForbiddenTerm;
  static const auto members = RecordMembers<F>("ForbiddenTerm")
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

// The two regex flags start as true and are dropped from the output at that value, so a missing
// key stands for true. Changing the initial value would change the meaning of patterns already
// stored without the key.
const RecordMembers<RequiredPattern>& record_members(const RequiredPattern*) {
  using P = RequiredPattern;
  static const auto members = RecordMembers<P>("RequiredPattern")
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

// An enabled rule with priority 0 and no id or scope is written with its label and text alone.
// Setting the priority to 5 adds just that key, and disabling the rule adds "enabled":false.
const RecordMembers<ReviewOnlyRule>& record_members(const ReviewOnlyRule*) {
  using R = ReviewOnlyRule;
  static const auto members = RecordMembers<R>("ReviewOnlyRule")
                               .required("label", &R::label)
                               .required("text", &R::text)
                               .defaulted("id", &R::id, Emit::non_empty)
                               .defaulted("scope", &R::scope, Emit::non_empty)
                               .defaulted("enabled", &R::enabled, Emit::non_default)
                               .defaulted("priority", &R::priority, Emit::non_default)
                               .build();
  return members;
}

// No member is required, so an empty object is accepted. There is no range check on the two
// numbers; a minVariantsToFlag of 0 passes through here unchanged.
const RecordMembers<ConsistencyConfig>& record_members(const ConsistencyConfig*) {
  using C = ConsistencyConfig;
  static const auto members = RecordMembers<C>("ConsistencyConfig")
                               .defaulted("enabled", &C::enabled)
                               .defaulted("minVariantsToFlag", &C::minVariantsToFlag)
                               .defaulted("ignoreSourceShorterThan", &C::ignoreSourceShorterThan)
                               .build();
  return members;
}

const RecordMembers<StyleDivergence>& record_members(const StyleDivergence*) {
  using S = StyleDivergence;
  static const auto members = RecordMembers<S>("StyleDivergence")
                               .required("termSource", &S::termSource)
                               .required("termbaseTarget", &S::termbaseTarget)
                               .required("lockedMids", &S::lockedMids)
                               .build();
  return members;
}

std::string serialize_style_divergence(const StyleDivergence& v) { return base::to_compact(v); }

}  // namespace linvo::app::records
