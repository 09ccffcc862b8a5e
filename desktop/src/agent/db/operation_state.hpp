#pragma once
// The state of a commit operation row (`operation`.`state`).
#include <optional>
#include <string_view>

namespace linvo::app::agent {

enum class OperationState { Prepared, Executing, Unknown, Committed, Failed, Aborted };

// The exact text of each state, "PREPARED" ... "ABORTED".
std::string_view operation_state_text(OperationState s);
bool operation_state_is_terminal(OperationState s);
// The state whose text equals `text` exactly (case and white space matter), else nullopt.
std::optional<OperationState> operation_state_parse(std::string_view text);

}  // namespace linvo::app::agent
