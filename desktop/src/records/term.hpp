#pragma once
// Termbase entry: a source term, its prescribed target and further forms of either side.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"

namespace linvo::app {

struct Term {
  std::string source;                    // literal text, or a regular expression (sourceIsRegex)
  std::string target;
  std::vector<std::string> forms;        // further forms of the source term
  std::vector<std::string> targetForms;  // further forms of the target term
  std::string note;
  bool enforce = false;
  std::string scope;                     // "", "all", "spec", "claims"; not checked here
  bool sourceIsRegex = false;
  bool operator==(const Term&) const = default;
};
const base::RecordSpec<Term>& record_spec(const Term*);

// Object: member form; array: positional form (up to 8 elements, source and target required).
base::Result<Term> term_from_value(const nlohmann::json& v);
base::Result<Term> term_from_array(const nlohmann::json& v);
base::Result<Term> term_from_json(std::string_view text);
base::Result<std::vector<Term>> term_list_from_value(const nlohmann::json& v);
// Every member is always written, defaults included.
std::string serialize_term(const Term& t);
std::string serialize_term_pretty(const Term& t);
nlohmann::json term_to_value(const Term& t);

}  // namespace linvo::app
