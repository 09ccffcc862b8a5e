#pragma once
// What the agent may take in and what it sent out for one conversation: staging a host file the
// user chose, the intake cards of ingested artifacts, the model egress log, and the extension of
// the conversation's egress quota.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::app::shell {
class App;
struct PetAgentState;
}  // namespace linvo::app::shell

namespace linvo::app::agent::commands {

// The staged file as its StagedFileHandle JSON text.
base::Result<std::string> pet_stage_file(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                         std::string_view path);
base::Result<std::string> pet_list_intake_cards(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id);
base::Result<std::string> pet_egress_log(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id);
// Negative amounts add nothing; the totals saturate at the 64-bit maximum.
base::Result<void> pet_extend_quota(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                    std::int64_t add_calls, std::int64_t add_chars);

}  // namespace linvo::app::agent::commands
