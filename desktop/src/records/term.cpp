#include "desktop/src/records/term.hpp"

#include "desktop/src/records/record_functions.hpp"

namespace linvo::app {

using base::Emit;

const base::RecordSpec<Term>& record_spec(const Term*) {
  static const auto members = base::RecordSpec<Term>("Term")
                               .required("source", &Term::source)
                               .required("target", &Term::target)
                               .defaulted("forms", &Term::forms)
                               .defaulted("targetForms", &Term::targetForms)
                               .defaulted("note", &Term::note)
                               .defaulted("enforce", &Term::enforce)
                               .defaulted("scope", &Term::scope)
                               .defaulted("sourceIsRegex", &Term::sourceIsRegex)
                               .build();
  return members;
}

LINVO_RECORD_READERS(Term, term)
LINVO_RECORD_LIST_READER(Term, term)
LINVO_RECORD_WRITERS(Term, serialize_term, term)

}  // namespace linvo::app
