/*
 * Holds the member tables of a prompt library document and of its list item, and derives the item
 * from the document. The document's members are all defaulted, whereas the item's are all
 * required.
 */
#include "desktop/src/records/prompt_library.hpp"

#include "base/record.hpp"

namespace linvo::app::records {

const base::RecordMembers<PromptTemplate>& record_members(const PromptTemplate*) {
  using P = PromptTemplate;
  // The order of this chain is the order in which the members are written, so moving a line
  // changes the output.
  static const auto members = base::RecordMembers<P>("PromptTemplate")
                               .defaulted("schemaVersion", &P::schemaVersion)
                               .defaulted("revision", &P::revision)
                               .defaulted("name", &P::name)
                               .defaulted("description", &P::description)
                               .defaulted("translateInstructions", &P::translateInstructions)
                               .defaulted("reviewInstructions", &P::reviewInstructions)
                               .defaulted("rules", &P::rules)
                               .build();
  return members;
}

const base::RecordMembers<PromptLibrarySummary>& record_members(const PromptLibrarySummary*) {
  using S = PromptLibrarySummary;
  static const auto members = base::RecordMembers<S>("PromptLibrarySummary")
                               .required("id", &S::id)
                               .required("name", &S::name)
                               .required("description", &S::description)
                               .required("revision", &S::revision)
                               .build();
  return members;
}

// The id comes from the caller because the document has no id member. The braces fill the fields
// by declaration order, and the first three are all strings, so reordering them in the struct
// would still compile and swap the texts silently.
PromptLibrarySummary prompt_library_summary_of(std::string id, const PromptTemplate& lib) {
  return PromptLibrarySummary{std::move(id), lib.name, lib.description, lib.revision};
}

std::string serialize_prompt_library_summary(const PromptLibrarySummary& v) { return base::to_compact(v); }

}  // namespace linvo::app::records
