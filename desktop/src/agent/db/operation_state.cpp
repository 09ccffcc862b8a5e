/*
 * Converts operation states to and from their exact text through one array indexed by the enum's
 * value, and tells which states are final.
 */
#include "desktop/src/agent/db/operation_state.hpp"

#include <array>

namespace linvo::app::agent {

namespace {
// Order must match the enumerators: index 2 is both Unknown and "UNKNOWN", and a mismatch would
// mislabel states in both directions.
constexpr std::array<std::string_view, 6> kTexts = {"PREPARED", "EXECUTING", "UNKNOWN",
                                                    "COMMITTED", "FAILED", "ABORTED"};
}

std::string_view operation_state_text(OperationState s) { return kTexts[static_cast<std::size_t>(s)]; }

bool operation_state_is_terminal(OperationState s) {
  return s == OperationState::Committed || s == OperationState::Failed || s == OperationState::Aborted;
}

std::optional<OperationState> operation_state_parse(std::string_view text) {
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    if (kTexts[i] == text) return static_cast<OperationState>(i);
  }
  return std::nullopt;
}

}  // namespace linvo::app::agent
