/*
 * Maps a termbase entry to and from JSON through a member table that is built on first use and
 * shared afterwards.
 */
#include "desktop/src/records/term.hpp"

#include "base/record.hpp"

namespace linvo::app::records {

using base::Emit;

// The eight members correspond to the up to eight elements of the positional form, with the two
// required ones first. Reordering or inserting a line can therefore change how stored arrays are
// read.
const base::RecordMembers<Term>& record_members(const Term*) {
  static const auto members = base::RecordMembers<Term>("Term")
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


}  // namespace linvo::app::records
