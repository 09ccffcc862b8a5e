#pragma once
// Termbase entry: a source term, its prescribed target and further forms of either side.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"

namespace linvo::app::records {

struct Term {
  std::string source;                    // literal text, or a regular expression (sourceIsRegex)
  std::string target;
  std::vector<std::string> forms;        // further forms of the source term
  std::vector<std::string> targetForms;  // further forms of the target term
  std::string note;
  bool enforce = false;
  std::string scope;                     // "", "all" or a section name; not checked here
  bool sourceIsRegex = false;
  bool operator==(const Term&) const = default;
};
// Read from an object (member form) or an array (positional form: up to 8 elements, source and
// target required); every member is always written, defaults included.
const base::RecordMembers<Term>& record_members(const Term*);

}  // namespace linvo::app::records
