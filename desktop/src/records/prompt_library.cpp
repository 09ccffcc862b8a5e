#include "desktop/src/records/prompt_library.hpp"

#include "desktop/src/records/record_functions.hpp"

namespace linvo::app {

const base::RecordSpec<PromptTemplate>& record_spec(const PromptTemplate*) {
  using P = PromptTemplate;
  static const auto members = base::RecordSpec<P>("PromptTemplate")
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

const base::RecordSpec<PromptLibrarySummary>& record_spec(const PromptLibrarySummary*) {
  using S = PromptLibrarySummary;
  static const auto members = base::RecordSpec<S>("PromptLibrarySummary")
                               .required("id", &S::id)
                               .required("name", &S::name)
                               .required("description", &S::description)
                               .required("revision", &S::revision)
                               .build();
  return members;
}

LINVO_RECORD_READERS(PromptTemplate, prompt_template)
LINVO_RECORD_WRITERS(PromptTemplate, serialize_prompt_template, prompt_template)

PromptLibrarySummary prompt_library_summary_of(std::string id, const PromptTemplate& lib) {
  return PromptLibrarySummary{std::move(id), lib.name, lib.description, lib.revision};
}

std::string serialize_prompt_library_summary(const PromptLibrarySummary& v) { return base::to_compact(v); }

}  // namespace linvo::app
