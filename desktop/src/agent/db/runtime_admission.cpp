/*
 * Maps the admission state to its stored text and back. The parser compares against the writer's
 * own output, so the two directions agree; a new enumerator needs adding to both the switch and
 * the loop's list.
 */
#include "desktop/src/agent/db/runtime_admission.hpp"

namespace linvo::app::agent {

std::string_view runtime_admission_text(RuntimeAdmission a) {
  switch (a) {
    case RuntimeAdmission::Active: return "ACTIVE";
    case RuntimeAdmission::Draining: return "DRAINING";
    case RuntimeAdmission::Closed: return "CLOSED";
  }
  // Reached only for a value that is no enumerator, such as a bad cast; it then reads as a state
  // that refuses new turns.
  return "CLOSED";
}

std::optional<RuntimeAdmission> runtime_admission_parse(std::string_view text) {
  // The comparison is exact and case-sensitive: "DRAINING" gives Draining, while "draining" or a
  // padded text gives none.
  for (auto a : {RuntimeAdmission::Active, RuntimeAdmission::Draining, RuntimeAdmission::Closed})
    if (runtime_admission_text(a) == text) return a;
  return std::nullopt;
}

}  // namespace linvo::app::agent
