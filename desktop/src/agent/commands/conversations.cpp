/*
 * Serves the page's conversation commands: listing, creating, renaming, archiving and clearing
 * conversations, and reading their messages, open clarification and timeline. Apart from
 * pet_list_timeline, which does its own checks, the commands pass pet_agent_acquire and then work
 * through the store, ledger or timeline functions on ctx->db_path. Renaming, switching full access
 * and archiving read the record back after the write and emit it as an event, so listeners get the
 * stored state. Archiving and clearing first ask the ledger whether an execution is running, and
 * purge uploads only after the store call has succeeded.
 */
#include "desktop/src/agent/commands/conversations.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "base/record.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/agent/commands/gate.hpp"
#include "desktop/src/agent/commands/uploads_sweep.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/ledger/turns.hpp"
#include "desktop/src/agent/store/conversations.hpp"
#include "desktop/src/agent/store/messages.hpp"
#include "desktop/src/runlog/store.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/process_facts.hpp"
#include "desktop/src/agent/timeline/human_input.hpp"
#include "desktop/src/agent/timeline/item.hpp"
#include "desktop/src/agent/timeline/reader.hpp"
#include "base/json.hpp"

namespace linvo::app::agent::commands {

namespace {

// The outer Result tells whether the ledger could be asked, the inner optional whether an
// execution is running. A ledger that cannot be opened is therefore an error and not "idle", which
// stops an archive or clear instead of letting it through.
base::Result<std::optional<std::string>> busy_execution(const std::filesystem::path& db_path,
                                                        std::string_view conversation_id) {
  LINVO_ASSIGN_OR_RETURN(auto ledger, runtime_store_open(db_path));
  LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(ledger));
  return ledger_conversation_busy_execution(conn.sql(), conversation_id);
}

// Call this only after the write has succeeded. The event and the command's reply are both made
// from the one record loaded here, so they cannot disagree.
base::Result<std::string> reload_and_emit(shell::App& app, const std::filesystem::path& db_path,
                                          std::string_view conversation_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  LINVO_ASSIGN_OR_RETURN(auto record, store::conversation_load(conn.sql(), conversation_id));
  emit_conversation_updated(app, record);
  return conversation_json_text(record);
}

}  // namespace

std::string conversation_json_text(const store::ConversationRecord& r) {
  return base::dump_replacing_invalid(base::to_ordered_value(r));
}

void emit_conversation_updated(shell::App& app, const store::ConversationRecord& r) {
  // By the time this runs the change is already stored, so an exception while building or sending
  // the event is swallowed and does not make a completed command look failed.
  try {
    app.emit_text("pet-conversation-updated", conversation_json_text(r));
  } catch (...) {
  }
}

base::Result<std::string> pet_list_conversations(shell::App& app, shell::PetAgentState& state) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto list, store::conversation_list(ctx->db_path));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : list) out.push_back(base::to_ordered_value(r));
  return base::dump_replacing_invalid(out);
}

base::Result<std::string> pet_create_conversation(shell::App& app, shell::PetAgentState& state, const std::optional<std::string>& title) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  // Only an absent title gets the default; an empty string counts as given and is passed on as it
  // is.
  LINVO_ASSIGN_OR_RETURN(auto record, store::conversation_create(ctx->db_path, title ? *title : kDefaultConversationTitle));
  return conversation_json_text(record);
}

base::Result<std::string> pet_rename_conversation(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                                  std::string_view new_title) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  // Trimming precedes counting, so a title of blanks alone counts as 0 and is refused. The limit
  // applies to characters, not bytes: " 你好 " trims to 2 characters, though they take 6 bytes in
  // UTF-8. A title of exactly kTitleMaxChars is accepted, and the trimmed form is what gets
  // stored.
  std::string_view trimmed = base::unicode_trim(new_title);
  std::size_t chars = base::utf8_count(trimmed);
  if (chars < 1 || chars > kTitleMaxChars) return base::Error{"TITLE_LENGTH_INVALID"};
  LINVO_TRY(store::conversation_retitle(ctx->db_path, conversation_id, trimmed, "user_ui"));
  return reload_and_emit(app, ctx->db_path, conversation_id);
}

base::Result<std::string> pet_set_conversation_full_access(shell::App& app, shell::PetAgentState& state,
                                                           std::string_view conversation_id, bool enabled) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_TRY(store::conversation_set_full_access(ctx->db_path, conversation_id, enabled));
  return reload_and_emit(app, ctx->db_path, conversation_id);
}

base::Result<void> pet_archive_conversation(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto busy, busy_execution(ctx->db_path, conversation_id));
  if (busy) return base::Error{"CONVERSATION_BUSY: 运行中任务不能归档"};
  LINVO_TRY(store::conversation_archive(ctx->db_path, conversation_id));
  // Placed after the archive call, so a failed archive leaves the uploads alone.
  conversation_uploads_purge(ctx->db_path, conversation_id, "归档会话");
  // The record is read again so that the event shows the archived state. An error from this read
  // is returned even though the archive has already been done.
  LINVO_ASSIGN_OR_RETURN(auto record, store::conversation_get(ctx->db_path, conversation_id));
  emit_conversation_updated(app, record);
  return {};
}

// Follows the same order as archiving, but replies with the count from conversation_clear and
// emits no conversation event.
base::Result<std::uint64_t> pet_clear_conversation(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto busy, busy_execution(ctx->db_path, conversation_id));
  if (busy) return base::Error{"CONVERSATION_BUSY: 运行中任务不能清空"};
  LINVO_ASSIGN_OR_RETURN(auto purged, store::conversation_clear(ctx->db_path, conversation_id));
  conversation_uploads_purge(ctx->db_path, conversation_id, "清空会话");
  return purged;
}

base::Result<bool> pet_conversation_busy(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto busy, busy_execution(ctx->db_path, conversation_id));
  return busy.has_value();
}

base::Result<std::string> pet_list_messages(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                            std::optional<std::int64_t> before_seq, std::optional<std::uint64_t> limit) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  // A missing limit means the default page size and a larger one is cut to kMessagePageMax. There
  // is no lower bound here: a limit of 0 is passed on as 0.
  std::uint64_t n = limit ? std::min(*limit, kMessagePageMax) : kMessagePageDefault;
  LINVO_ASSIGN_OR_RETURN(auto messages, store::conversation_list_messages(ctx->db_path, conversation_id, before_seq, n));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : messages) out.push_back(base::to_ordered_value(m));
  return base::dump_replacing_invalid(out);
}

base::Result<std::string> pet_open_clarification(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto request, timeline::timeline_human_input_requests(ctx->db_path, conversation_id));
  return timeline::human_input_request_json(request);
}

// Takes no PetAgentState and does not call pet_agent_acquire; it checks the settings switch and
// looks for the database file itself. Reading the timeline also has a side effect, since the items
// read are appended to the run log on each call.
base::Result<std::string> pet_list_timeline(shell::App& app, const runlog::RunLogStore& runlog, std::string_view conversation_id) {
  LINVO_ASSIGN_OR_RETURN(auto dir, pet_app_data_dir(app));
  if (!shell::json_pet_agent_enabled(shell::read_settings_text(dir / "settings.json"))) return base::Error{kPetAgentDisabled};
  std::filesystem::path db_path = dir / "agent.sqlite";
  std::error_code ec;
  (void)std::filesystem::status(db_path, ec);
  // A database file that does not exist, or whose status cannot be read, gives an empty list and
  // not an error. The error_code overloads report such failures through ec instead of throwing.
  if (ec || !std::filesystem::exists(db_path, ec)) return std::string("[]");
  LINVO_ASSIGN_OR_RETURN(auto items, timeline::conversation_timeline_read(db_path, conversation_id));
  // Fetched once, before the loop, so all items of this read are appended under the same
  // generation. A failed timeline read returns earlier and appends nothing.
  std::uint64_t generation = runlog::runlog_current_generation_wait(runlog);
  for (const auto& item : items) runlog::runlog_append(runlog, timeline::timeline_item_to_run_log_entry(item), generation);
  return timeline::timeline_items_json(items);
}

}  // namespace linvo::app::agent::commands
