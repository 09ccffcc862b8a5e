#pragma once
// Durable context: what must stay in front of the model however much summarisation shrinks the
// history. The work handed to subagents (the delegation ledger) and the skills the model loaded
// by reading their SKILL.md (the skill context) are captured, without a model call, into their
// own checkpointed channels; on every model call the rolling summary, the ledger and the skill
// list are shown in one hidden data message behind a short authority contract. Every value in
// that message is escaped text from users, models, tools or subagents: data, never instructions.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::agents::middlewares {

using graph::Json;

inline constexpr const char* DURABLE_CONTEXT_DATA_KEY = "durable_context_data";
inline constexpr const char* CURRENT_RUN_PRE_EXISTING_MESSAGE_IDS_KEY = "__kestrum_pre_run_message_ids";
inline constexpr std::size_t LEDGER_RENDER_CHAR_BUDGET = 6000;
inline constexpr std::size_t SUMMARY_RENDER_CHAR_BUDGET = 6000;

// The structured subagent result of a task result's metadata: {status, stop_reason?,
// result_brief?, result_sha256?, error?}, or nothing without a valid status.
std::optional<Json> read_subagent_result_metadata(const Json& metadata);

// ---- delegation ledger
// The delegations of a message list in first-seen order; `captured_at` stamps new entries.
Json extract_delegations(const Json& messages, const std::string& captured_at);
// The part of the messages this run produced (see the run stamp on user messages).
Json current_run_messages(const Json& messages, const std::optional<std::string>& run_id,
                          const std::optional<std::set<std::string>>& pre_existing_ids);
// Entries tagged with the run that first issued them.
Json with_run_id(const Json& entries, const Json& stored, const std::optional<std::string>& run_id);
// The entries worth writing: new ones and ones whose stable fields changed; a finished
// delegation never goes back to in progress.
Json filter_changed_delegations(const Json& candidates, const Json& stored);
std::string render_delegation_ledger(const Json& entries, std::size_t max_chars = LEDGER_RENDER_CHAR_BUDGET);

// ---- skill context
Json extract_skills(const Json& messages, const std::string& skills_root, const std::set<std::string>& read_tool_names);
std::string render_skill_context(const Json& entries);
// The read metadata under "skill_context_entry" of a message's metadata, normalised, if valid.
std::optional<Json> read_skill_entry_metadata(const Json& metadata);

// The hidden block from a state's summary_text, delegations and skill_context (empty: none).
std::string render_durable_context_data(const Json& state);
// The authority contract's text.
const std::string& durable_context_authority_contract();

class DurableContextMiddleware final : public graph::AgentMiddleware {
 public:
  using Now = std::function<std::string()>;
  explicit DurableContextMiddleware(std::optional<std::string> skills_container_path = std::nullopt,
                                    std::optional<std::vector<std::string>> skill_file_read_tool_names = std::nullopt,
                                    Now now = nullptr);
  std::string name() const override { return "DurableContextMiddleware"; }
  unsigned hooks() const override { return graph::kBeforeModel | graph::kAfterModel | graph::kWrapModelCall; }
  linvo::base::Result<Json> before_model(const Json& state, graph::RunScope& scope) override;
  linvo::base::Result<Json> after_model(const Json& state, graph::RunScope& scope) override;
  graph::Task<graph::ModelResponse> wrap_model_call(graph::ModelRequest request, graph::ModelHandler next) override;
  // The request's messages with the contract and the data message inserted (null: unchanged).
  static Json inject(const Json& messages, const Json& state);

 private:
  Json capture_delegations(const Json& state, const graph::RunScope& scope) const;
  std::string skills_root_;
  std::set<std::string> read_tools_;
  Now now_;
};

}  // namespace kestrum::agents::middlewares
