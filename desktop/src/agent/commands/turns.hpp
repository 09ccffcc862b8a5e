#pragma once
// A user turn of the companion agent: a message sent from the page, or the answer to the agent's
// question (a new turn with the skill "clarification" and the response record for the agent).
// Both renew the cloud session when its token is about to expire, start or reuse the agent
// runtime with fresh front-end sinks and refresh hook, record the message and the ledger turn in
// one transaction, and hand the turn to the runtime without waiting for the run.
//
// These calls block (session renewal, runtime start, database): run them on the blocking pool.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/src/agent/commands/gate.hpp"
#include "desktop/src/agent/driver/client.hpp"
#include "desktop/src/agent/ledger/runtime_control.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/runtime_service/assembly.hpp"
#include "desktop/src/agent/runtime_service/launch.hpp"
#include "desktop/src/agent/runtime_service/seams.hpp"
#include "desktop/src/agent/runtime_service/start.hpp"
#include "desktop/src/agent/store/messages.hpp"

namespace linvo::app::auth {
class SessionState;
}  // namespace linvo::app::auth
namespace linvo::app::shell {
struct RuntimeService;
}  // namespace linvo::app::shell

namespace linvo::app::agent::commands {

inline constexpr std::int64_t kTokenFreshMarginSeconds = 60;

using runtime_service::KestrumRunDriver;

// One turn handed to the runtime.
struct TurnHandover {
  RuntimeStore store;
  store::SubmitReceipt receipt;
  std::string text;
  std::optional<nlohmann::json> metadata;  // the input message's "additional_kwargs"
  std::optional<bool> thinking;
};

// What the turn commands use of the world. The assembly installs the real launch (its seams and
// launch description); tests give stand-ins.
struct TurnWorld {
  runtime_service::RuntimeDeps deps;
  // The launch description from the data and resource directories.
  std::function<base::Result<runtime_service::RuntimeLaunchConfig>(const std::filesystem::path& data_dir,
                                                                    const std::filesystem::path& resource_dir)>
      resolve_launch;
  // Renews the cloud session (install key, cloud address, renewal); the account error as
  // "KESTRUM_CLOUD_SESSION_REFRESH_FAILED:<status>:<code>", or the key's or address's text.
  std::function<base::Result<void>(shell::App& app, auth::SessionState& session)> refresh_session;
  // Whole Unix seconds; 0 before 1970.
  std::function<std::int64_t()> now_seconds;
  // Runs a handed-over turn on the running driver (the run driver's execution task by default).
  std::function<void(shell::App& app, std::shared_ptr<runtime_service::RunDriver> driver, TurnHandover turn)> run_turn;
  // Where the handed-over task runs (the blocking pool by default).
  std::function<void(shell::App& app, std::function<void()> task)> spawn;
};
TurnWorld turn_world_default();
void pet_set_turn_world(TurnWorld world);
TurnWorld pet_turn_world();

// "挖术语" -> "mine_terms", "蒸馏规则" -> "distill", anything else -> "chat".
std::string pet_skill_for_label(const std::optional<std::string>& label);
// "AGENT_RUNTIME_RETRY:<admission>:<owner>@<epoch>" unless the admission is ACTIVE.
base::Result<void> pet_admission_check(const RuntimeControl& control);

base::Result<void> pet_cloud_session_fresh(shell::App& app, auth::SessionState& session);
base::Result<RuntimeControl> pet_runtime_ensure_started(shell::App& app, const shell::RuntimeService& runtime, auth::SessionState& session);

struct ClarificationAnswer {
  std::string requestId;
  std::string source;
  std::string responseKind;
  std::string value;
  std::optional<std::string> optionId;
  std::optional<std::string> readable;
};
// The object form (camelCase keys, others ignored) or the array of the six values in order.
base::Result<ClarificationAnswer> clarification_answer_from_value(const nlohmann::json& v);
// {"hide_from_ui": true, "human_input_response": {...}} with sorted keys.
nlohmann::json clarification_metadata(const ClarificationAnswer& a);

base::Result<void> pet_send_message(shell::App& app, shell::PetAgentState& state, const shell::RuntimeService& runtime,
                                    auth::SessionState& session, std::string_view conversation_id, std::string_view text,
                                    const std::optional<std::string>& skill, std::optional<bool> thinking);
base::Result<void> pet_submit_clarification(shell::App& app, shell::PetAgentState& state, const shell::RuntimeService& runtime,
                                            auth::SessionState& session, std::string_view conversation_id,
                                            const ClarificationAnswer& answer, std::optional<bool> thinking);

}  // namespace linvo::app::agent::commands
