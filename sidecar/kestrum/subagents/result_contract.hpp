#pragma once
// How a delegated task went, in two stateless shapes:
// - the result contract: the metadata ("additional_kwargs") that the task tool stamps on its
//   tool-result message and the text the model reads; the delegation ledger and any subagent
//   card read the metadata back;
// - step events: compact payloads of the messages a subagent produced, streamed live inside the
//   task tool's "task_running" events and stored as run events of category "subagent".
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kestrum::subagents {

using Json = nlohmann::json;

inline constexpr std::size_t CONTRACT_TEXT_CAP = 2000;
inline constexpr long long STEP_TEXT_MAX = 8192;

// "completed", "failed", "cancelled", "timed_out", "polling_timed_out".
bool is_contract_status(const std::string& status);
// "token_capped", "turn_capped", "loop_capped".
bool is_stop_reason(const std::string& reason);
// "token budget", "turn budget", "repeated tool-call loop"; empty for anything else.
std::string stop_reason_label(const std::string& reason);

// Trimmed; a longer text keeps its first cap*2/3 characters, "\n...\n" and its last characters,
// `cap` characters in all (the first `cap` when the tail would be empty).
std::string bounded_contract_text(const std::string& text, std::size_t cap = CONTRACT_TEXT_CAP);

// The usage map {"input_tokens", "output_tokens", "total_tokens"} when each is a non-negative
// integer (booleans are not), else nothing; other keys are dropped.
std::optional<Json> normalize_token_usage(const Json& value);

struct ContractFields {
  std::string status;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::optional<std::string> stop_reason;
  std::optional<std::string> model_name;
  Json token_usage;  // validated; anything invalid is left out
};

// Fails with "ValueError:..." naming the rejected status or stop reason and the allowed ones.
linvo::base::Result<Json> make_subagent_additional_kwargs(const ContractFields& fields);

struct ResultMessage {
  std::string text;
  std::optional<std::string> error;  // the normalised error; none for "completed"
};
ResultMessage format_subagent_result_message(const std::string& status, const std::optional<std::string>& result,
                                             const Json& error, const std::optional<std::string>& stop_reason);

// The structured result read back from a task result's metadata: {status, stop_reason?,
// result_brief?, result_sha256?, error?}, or nothing (the delegation ledger's reader).
std::optional<Json> read_subagent_result_metadata(const Json& metadata);

// ---- step capture, run on every full-history snapshot of a subagent's graph
// Appends an assistant or tool-result message that is new (by id; by equal map without one).
bool capture_step_message(const Json& message, Json& captured, std::set<std::string>& seen);
// Offers what is new since `cursor` (only the last message when the history did not grow) and
// returns the new cursor; a shorter history (a summarisation rewrote it) drops the cursor.
std::size_t capture_new_step_messages(const Json& messages, Json& captured, std::set<std::string>& seen,
                                      std::size_t cursor);

// The text cut to `max` characters and whether it was cut; a negative maximum keeps it whole.
std::pair<std::string, bool> truncate_step_text(const std::string& text, long long max);
// The step payload of one captured message.
Json build_subagent_step(const Json& message, const std::string& task_id, long long message_index,
                         long long max = STEP_TEXT_MAX);

// The run-event fields {event_type, category, content, metadata} of a task_* custom chunk, or
// nothing for any other chunk; the caller adds the thread and run ids.
std::optional<Json> subagent_run_event(const Json& chunk);

}  // namespace kestrum::subagents
