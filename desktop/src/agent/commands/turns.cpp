/*
 * Turns a user message or a clarification answer into an agent turn and passes it to the runtime.
 * Both entry points go through submit_turn, which renews the session, starts the runtime and
 * checks admission before it stores the message, so a failure in those steps records nothing.
 * Launch, clock, session renewal and execution are reached through a replaceable TurnWorld, held
 * in one process-wide slot behind a mutex and read by copy. On the run side, default_run_turn
 * builds the execution task from the handover.
 */
#include "desktop/src/agent/commands/turns.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <mutex>

#include "base/json.hpp"
#include "base/record.hpp"
#include "desktop/src/agent/commands/resumes.hpp"
#include "desktop/src/agent/commands/sinks.hpp"
#include "desktop/src/agent/driver/execution.hpp"
#include "desktop/src/agent/driver/reconcile.hpp"
#include "desktop/src/agent/ledger/mappings.hpp"
#include "desktop/src/agent/model_connector/launch.hpp"
#include "desktop/src/agent/permission/batch_event.hpp"
#include "desktop/src/agent/runtime_service/state.hpp"
#include "desktop/src/agent/staging/uploads.hpp"
#include "desktop/src/agent/store/intake.hpp"
#include "desktop/src/auth/account.hpp"
#include "desktop/src/auth/session.hpp"
#include "desktop/src/auth/token_claims.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/process_facts.hpp"
#include "desktop/src/shell/runtime.hpp"
#include "desktop/src/shell/states.hpp"

namespace linvo::app::agent::commands {

// ---- the world ----

namespace {

std::mutex& world_mu() {
  static std::mutex mu;
  return mu;
}
// Call only with world_mu held, and do not keep the reference after the lock ends. The first
// access fills the slot with the defaults, so a read before any pet_set_turn_world still gets
// callable functions.
TurnWorld& world_slot() {
  static TurnWorld w = turn_world_default();
  return w;
}

// Adapts the staging module's result to the driver's. The staging call takes the parent of the
// uploads folder, not the folder itself.
driver::StagedCopyResult copy_staged(const std::filesystem::path& db_path, std::string_view conversation_id,
                                     const std::filesystem::path& uploads_dir, std::string_view text) {
  auto r = staging::staged_files_copy_to_uploads(db_path, conversation_id, uploads_dir.parent_path(), text);
  driver::StagedCopyResult out;
  for (auto& c : r.copied) out.copies.push_back({c.handle, c.display_name, c.file_name, c.size});
  out.failed_handles = std::move(r.rejected);
  out.leftovers = std::move(r.created_paths);
  return out;
}

// Only a KestrumRunDriver has the inner driver the task needs; with any other type the function
// returns without running anything.
void default_run_turn(shell::App& app, std::shared_ptr<runtime_service::RunDriver> run_driver, TurnHandover turn) {
  auto kd = std::dynamic_pointer_cast<KestrumRunDriver>(run_driver);
  if (!kd) return;
  driver::DriverHost host;
  // The callbacks capture this raw pointer, so the app must outlive the run.
  shell::App* a = &app;
  // The event's ids are generated ASCII (a UUID, hex): the permission module's writer gives the
  // bytes this event always had.
  host.emit_permission_batch = [a](const permission::PermissionBatchEvent& e) -> base::Result<void> {
    return permission::emit_permission_batch_event(*a, e);
  };
  // Batches the run left ready (a read-only tool that full access lets pass) resume at once,
  // not at the reconcile loop's next pass.
  host.immediate_resume = [a](const std::string& batch_id) { pet_immediate_resume(*a, batch_id); };
  host.runtime_state_dir = [] { return shell::kestrum_runtime_state_dir(); };
  host.copy_staged_files = &copy_staged;
  driver::ExecutionTask task;
  task.store = turn.store;
  // The values are positional: their order must follow OpenedTurn.
  task.ticket = OpenedTurn{turn.receipt.session_id, turn.receipt.turn_id, turn.receipt.execution_id,
                           turn.receipt.run_attempt_id, turn.receipt.attempt_no, turn.receipt.owner_epoch};
  task.turn_text = std::move(turn.text);
  task.message_attributes = std::move(turn.metadata);
  task.thinking = turn.thinking;
  task.driver = kd->driver();
  task.runtime = run_driver;
  driver::run_execution(host, std::move(task));
}

}  // namespace

TurnWorld turn_world_default() {
  TurnWorld w;
  // Until a real launch is installed, a runtime start ends with this error instead of calling an
  // empty std::function, which would throw.
  w.resolve_launch = [](const std::filesystem::path&, const std::filesystem::path&)
      -> base::Result<runtime_service::RuntimeLaunchConfig> { return base::Error{"KESTRUM_SIDECAR_LAUNCH_UNRESOLVED"}; };
  w.refresh_session = [](shell::App& app, auth::SessionState& session) -> base::Result<void> {
    LINVO_ASSIGN_OR_RETURN(auto ctx, auth::account_context(app));
    if (auto key = auth::account_install_key(ctx); !key) return std::move(key).take_error();
    auto r = auth::account_refresh(ctx, session);
    if (!r) {
      // Only a failed renewal is recoded; errors from the context or the install key pass through
      // unchanged. Status 401 with code "expired" ends in ":401:expired", and a text that does not
      // parse ends in ":0:unknown".
      auto e = auth::account_error_parse(r.error()).value_or(auth::AccountError{0, "unknown", std::nullopt});
      return base::Error{"KESTRUM_CLOUD_SESSION_REFRESH_FAILED:" + std::to_string(e.status) + ":" + e.code};
    }
    return {};
  };
  // Wall clock rather than a steady one, because the value is compared with a token's expiry in
  // Unix seconds.
  w.now_seconds = [] {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? std::int64_t{0} : static_cast<std::int64_t>(s);
  };
  w.run_turn = &default_run_turn;
  w.spawn = [](shell::App& app, std::function<void()> task) { app.runtime().spawn_blocking(std::move(task)); };
  return w;
}

void pet_set_turn_world(TurnWorld world) {
  std::lock_guard lock(world_mu());
  world_slot() = std::move(world);
}

// Returns a copy so that the lock is released before the caller runs the functions, some of which
// block. A world installed meanwhile affects only later reads.
TurnWorld pet_turn_world() {
  std::lock_guard lock(world_mu());
  return world_slot();
}

// ---- shared steps ----

std::string pet_skill_for_label(const std::optional<std::string>& label) {
  // Labels must match exactly. The internal names are not labels themselves: "distill" as input
  // gives "chat".
  if (label && *label == "挖术语") return "mine_terms";
  if (label && *label == "蒸馏规则") return "distill";
  return "chat";
}

// The error carries the state that refused the turn; with epoch 7 it ends in "@7".
base::Result<void> pet_admission_check(const RuntimeControl& control) {
  if (control.admission == RuntimeAdmission::Active) return {};
  return base::Error{"AGENT_RUNTIME_RETRY:" + std::string(runtime_admission_text(control.admission)) + ":" +
                     std::string(runtime_owner_text(control.owner)) + "@" + std::to_string(control.epoch)};
}

base::Result<void> pet_cloud_session_fresh(shell::App& app, auth::SessionState& session) {
  LINVO_ASSIGN_OR_RETURN(auto current, session.session());
  TurnWorld world = pet_turn_world();
  // A missing session, an empty token or one without a readable expiry leads to a renewal. The
  // comparison is strict: at time 1000 with the 60 second margin, a token expiring at 1061 is kept
  // and one expiring at 1060 is renewed.
  if (current && !current->access_token.empty()) {
    auto exp = auth::jwt_expiry_claim(current->access_token);
    if (exp && *exp > world.now_seconds() + kTokenFreshMarginSeconds) return {};
  }
  return world.refresh_session(app, session);
}

// Call after pet_cloud_session_fresh, so that the token read here is the renewed one. A missing
// session is an error here, not a reason to renew. The launch description is resolved on every
// call, so a failure there ends the turn even when a runtime is already up.
base::Result<RuntimeControl> pet_runtime_ensure_started(shell::App& app, const shell::RuntimeService& runtime, auth::SessionState& session) {
  LINVO_ASSIGN_OR_RETURN(auto current, session.session());
  if (!current) return base::Error{"KESTRUM_CLOUD_SESSION_REQUIRED"};
  std::string token = current->access_token;
  std::uint64_t generation = session.access_generation();
  LINVO_ASSIGN_OR_RETURN(auto data_dir, pet_app_data_dir(app));
  LINVO_ASSIGN_OR_RETURN(auto res_dir, shell::resource_dir());
  TurnWorld world = pet_turn_world();
  LINVO_ASSIGN_OR_RETURN(auto config, world.resolve_launch(data_dir, res_dir));
  auto sinks = pet_runtime_start_sinks(app, runtime);
  return runtime_service::runtime_ensure_started(world.deps, runtime, std::move(config), token, generation, sinks);
}

namespace {

// The answer's record in the turn's metadata; the run reads it by key.
struct HumanInputResponse {
  std::int64_t version = 1;
  std::string kind;
  std::string source;
  std::string request_id;
  std::string response_kind;
  std::string value;
  std::optional<std::string> option_id;
};
// The pointer argument is never read; its type only selects the overload. The quoted names are the
// record's keys, in snake case, unlike the camelCase keys of the incoming answer.
const base::RecordMembers<HumanInputResponse>& record_members(const HumanInputResponse*) {
  using R = HumanInputResponse;
  static const auto members = base::RecordMembers<R>("HumanInputResponse")
                                  .required("version", &R::version)
                                  .required("kind", &R::kind)
                                  .required("source", &R::source)
                                  .required("request_id", &R::request_id)
                                  .required("response_kind", &R::response_kind)
                                  .required("value", &R::value)
                                  .optional("option_id", &R::option_id)
                                  .build();
  return members;
}

struct ClarificationMetadata {
  bool hide_from_ui = true;
  HumanInputResponse human_input_response;
};
const base::RecordMembers<ClarificationMetadata>& record_members(const ClarificationMetadata*) {
  using R = ClarificationMetadata;
  static const auto members = base::RecordMembers<R>("ClarificationMetadata")
                                  .required("hide_from_ui", &R::hide_from_ui)
                                  .required("human_input_response", &R::human_input_response)
                                  .build();
  return members;
}

// The order of steps matters: renewal comes before the start so the runtime gets a current token,
// and admission is checked before the store call so a refused turn leaves no message behind.
base::Result<void> submit_turn(shell::App& app, shell::PetAgentState& state, const shell::RuntimeService& runtime, auth::SessionState& session,
                               std::string_view conversation_id, std::string_view text, std::string_view skill,
                               std::optional<nlohmann::json> metadata, std::optional<bool> thinking) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto ledger, runtime_store_open(ctx->db_path));
  LINVO_TRY(pet_cloud_session_fresh(app, session));
  LINVO_ASSIGN_OR_RETURN(auto control, pet_runtime_ensure_started(app, runtime, session));
  LINVO_TRY(pet_admission_check(control));
  LINVO_ASSIGN_OR_RETURN(auto running, runtime_service::runtime_state_active_runtime(runtime));
  // A running driver of the known type replaces the whole identity. Otherwise the launch info
  // fills in version and digest and the name stays; with neither, both remain empty.
  DriverIdentity identity{"kestrum2", "", ""};
  if (auto kd = std::dynamic_pointer_cast<KestrumRunDriver>(running)) {
    identity = driver::identity(*kd->driver());
  } else if (auto info = runtime_service::runtime_state_launch_info(runtime)) {
    identity.version = info->driver_version;
    identity.digest = info->kestrum_digest;
  }
  // Drops this reference before the database write; the spawned task receives its driver as an
  // argument.
  running.reset();
  // From here on the message is recorded, so an error from the spawn below reaches the caller with
  // the turn already in the store.
  LINVO_ASSIGN_OR_RETURN(auto receipt,
                         store::conversation_submit_user_message(ctx->db_path, conversation_id, text, skill, identity));
  TurnWorld world = pet_turn_world();
  shell::App* a = &app;
  // The text is copied because the caller's view may be gone by the time the task runs.
  TurnHandover turn{ledger, receipt, std::string(text), std::move(metadata), thinking};
  // Both lambdas hold their own copy of the world, so a later pet_set_turn_world does not change
  // this turn. The second one moves the turn out and must therefore run at most once.
  return runtime_service::runtime_spawn_turn(
      runtime, [a, world](std::function<void()> task) { world.spawn(*a, std::move(task)); },
      [a, world, turn = std::move(turn)](std::shared_ptr<runtime_service::RunDriver> d) mutable {
        world.run_turn(*a, std::move(d), std::move(turn));
      });
}

}  // namespace

base::Result<void> pet_send_message(shell::App& app, shell::PetAgentState& state, const shell::RuntimeService& runtime,
                                    auth::SessionState& session, std::string_view conversation_id, std::string_view text,
                                    const std::optional<std::string>& skill, std::optional<bool> thinking) {
  return submit_turn(app, state, runtime, session, conversation_id, text, pet_skill_for_label(skill), std::nullopt,
                     thinking);
}

// The index ties everything together: 0 to 3 are required, 4 and 5 optional, and kKeys, the array
// form and the final initializer share one order. An array of four strings is accepted and leaves
// optionId and readable unset; three strings fail with "invalid length 3".
base::Result<ClarificationAnswer> clarification_answer_from_value(const nlohmann::json& v) {
  static const char* kKeys[6] = {"requestId", "source", "responseKind", "value", "optionId", "readable"};
  std::optional<std::string> f[6];
  auto read = [&](int i, const nlohmann::json* e) -> base::Result<void> {
    bool optional = i >= 4;
    // Null counts as absent: fine for an optional field, a "missing field" error for a required
    // one. An empty string is accepted as a value.
    if (!e || e->is_null()) {
      if (optional) return {};
      return base::Error{std::string("missing field `") + kKeys[i] + "`"};
    }
    if (!e->is_string()) return base::Error{"invalid type: expected a string for `" + std::string(kKeys[i]) + "`"};
    f[i] = e->get<std::string>();
    return {};
  };
  if (v.is_object()) {
    for (int i = 0; i < 6; ++i) {
      auto it = v.find(kKeys[i]);
      LINVO_TRY(read(i, it == v.end() ? nullptr : &*it));
    }
  } else if (v.is_array()) {
    if (v.size() > 6) return base::Error{"invalid length " + std::to_string(v.size()) + ", expected fewer elements in array"};
    for (int i = 0; i < 6; ++i) {
      if (i >= static_cast<int>(v.size())) {
        if (i < 4) return base::Error{"invalid length " + std::to_string(v.size()) + ", expected struct ClarificationAnswer with 6 elements"};
        continue;
      }
      LINVO_TRY(read(i, &v[static_cast<std::size_t>(i)]));
    }
  } else {
    return base::Error{"invalid type: expected struct ClarificationAnswer"};
  }
  // The first four can be dereferenced because both branches above return an error when one of
  // them is unset.
  return ClarificationAnswer{*f[0], *f[1], *f[2], *f[3], f[4], f[5]};
}

// The initializer is positional and source comes before requestId here, the reverse of
// ClarificationAnswer. Both are strings, so a swap would still compile.
nlohmann::json clarification_metadata(const ClarificationAnswer& a) {
  return base::to_value(ClarificationMetadata{
      true, HumanInputResponse{1, "human_input_response", a.source, a.requestId, a.responseKind, a.value, a.optionId}});
}

base::Result<void> pet_submit_clarification(shell::App& app, shell::PetAgentState& state, const shell::RuntimeService& runtime,
                                            auth::SessionState& session, std::string_view conversation_id,
                                            const ClarificationAnswer& answer, std::optional<bool> thinking) {
  // The readable text becomes the message when present, even if empty, while the metadata carries
  // the raw value. With readable "Yes, go on" and value "yes", the message is the former and the
  // response record holds the latter.
  const std::string& text = answer.readable ? *answer.readable : answer.value;
  return submit_turn(app, state, runtime, session, conversation_id, text, "clarification", clarification_metadata(answer),
                     thinking);
}

}  // namespace linvo::app::agent::commands
