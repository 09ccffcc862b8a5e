#pragma once
// The conversation commands of the page: list, create, rename, full access, archive, clear, busy,
// messages, the open clarification request and the timeline. Replies are compact JSON texts with
// the records' own key order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::app::shell {
class App;
struct PetAgentState;
}  // namespace linvo::app::shell
namespace linvo::app::runlog {
class RunLogStore;
}  // namespace linvo::app::runlog

namespace linvo::app::agent::store {
struct ConversationRecord;
}

namespace linvo::app::agent::commands {

inline constexpr const char* kDefaultConversationTitle = "新会话";
inline constexpr std::size_t kTitleMaxChars = 32;
inline constexpr std::uint64_t kMessagePageDefault = 50;
inline constexpr std::uint64_t kMessagePageMax = 200;

// The conversation JSON as the page reads it.
std::string conversation_json_text(const store::ConversationRecord& r);
// Emits "pet-conversation-updated" with the conversation; a failure is dropped.
void emit_conversation_updated(shell::App& app, const store::ConversationRecord& r);

base::Result<std::string> pet_list_conversations(shell::App& app, shell::PetAgentState& state);
base::Result<std::string> pet_create_conversation(shell::App& app, shell::PetAgentState& state, const std::optional<std::string>& title);
base::Result<std::string> pet_rename_conversation(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                                  std::string_view new_title);
base::Result<std::string> pet_set_conversation_full_access(shell::App& app, shell::PetAgentState& state,
                                                           std::string_view conversation_id, bool enabled);
base::Result<void> pet_archive_conversation(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id);
base::Result<std::uint64_t> pet_clear_conversation(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id);
base::Result<bool> pet_conversation_busy(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id);
base::Result<std::string> pet_list_messages(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                            std::optional<std::int64_t> before_seq, std::optional<std::uint64_t> limit);
base::Result<std::string> pet_open_clarification(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id);
// Mirrors each item into the run log under the store's current generation (an item revision is
// logged once). Blocks on the run-log store's answer: never call it on an async worker.
base::Result<std::string> pet_list_timeline(shell::App& app, const runlog::RunLogStore& runlog, std::string_view conversation_id);

}  // namespace linvo::app::agent::commands
