#include "desktop/src/agent/commands/sinks.hpp"

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/src/agent/commands/conversations.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/runtime_service/state.hpp"
#include "desktop/src/agent/store/conversations.hpp"
#include "desktop/src/auth/account.hpp"
#include "desktop/src/auth/session.hpp"
#include "desktop/src/shell/app.hpp"
#include "base/json.hpp"

namespace linvo::app::agent::commands {

std::string stream_delta_json(const driver::StreamDelta& d) {
  nlohmann::ordered_json j;
  j["conversationId"] = d.conversation_id;
  j["executionId"] = d.execution_id;
  j["attemptNo"] = d.attempt_no;
  j["messageKey"] = d.message_key;
  j["channel"] = d.channel;
  j["delta"] = d.delta;
  j["seq"] = d.seq;
  return base::dump_replacing_invalid(j);
}

std::string shell_state_json(const driver::ShellState& s) {
  nlohmann::ordered_json j;
  j["conversationId"] = s.conversation_id;
  if (s.title) j["title"] = *s.title;
  if (s.todos) {
    nlohmann::ordered_json todos = nlohmann::ordered_json::array();
    for (const auto& t : *s.todos) {
      nlohmann::ordered_json e;
      e["content"] = t.content;
      e["status"] = t.status;
      todos.push_back(std::move(e));
    }
    j["todos"] = std::move(todos);
  }
  if (s.artifacts) j["artifacts"] = *s.artifacts;
  return base::dump_replacing_invalid(j);
}

void emit_stream_delta(shell::App& app, const driver::StreamDelta& d) {
  try {
    app.emit_text("pet-stream-delta", stream_delta_json(d));
  } catch (...) {
  }
}

void emit_shell_state(shell::App& app, const AgentStore& store, const driver::ShellState& s) {
  try {
    app.emit_text("pet-shell-state", shell_state_json(s));
  } catch (...) {
  }
  if (!s.title) return;
  // The model's proposal: the store keeps the user's own title and refuses archived or missing
  // conversations; every failure here is dropped.
  auto changed = store::conversation_retitle(store.db_path, s.conversation_id, *s.title, "model");
  if (!changed || !*changed) return;
  auto conn = agent_db_connect(store.db_path);
  if (!conn) return;
  auto record = store::conversation_load(conn->sql(), s.conversation_id);
  if (!record) return;
  emit_conversation_updated(app, *record);
}

std::shared_ptr<driver::StreamDeltaSink> make_stream_delta_sink(shell::App& app) {
  shell::App* a = &app;
  return std::make_shared<driver::StreamDeltaSink>([a](driver::StreamDelta d) { emit_stream_delta(*a, d); });
}

std::shared_ptr<driver::ShellStateSink> make_shell_state_sink(shell::App& app, AgentStorePtr store) {
  shell::App* a = &app;
  return std::make_shared<driver::ShellStateSink>(
      [a, store](driver::ShellState s) { emit_shell_state(*a, *store, s); });
}

std::shared_ptr<driver::ShellStateSink> pet_shell_state_sink_for(shell::App& app) {
  auto ctx = pet_agent_state_get(app);
  if (!ctx) return nullptr;
  return make_shell_state_sink(app, std::move(ctx));
}

model_connector::AccessRefreshHook make_access_refresh_hook_with(BlockingAccessRefresh refresh) {
  return [refresh](std::uint64_t expired) {
    return std::async(std::launch::async, [refresh, expired]() -> base::Result<model_connector::RefreshedAccess> {
      LINVO_ASSIGN_OR_RETURN(auto pair, refresh(expired));
      return model_connector::RefreshedAccess{std::move(pair.first), pair.second};
    });
  };
}

model_connector::AccessRefreshHook make_access_refresh_hook(shell::App& app) {
  shell::App* a = &app;
  return make_access_refresh_hook_with([a](std::uint64_t expired) -> base::Result<std::pair<std::string, std::uint64_t>> {
    auto session = a->states().get<auth::SessionState>();
    if (!session) std::abort();  // a start-up defect
    LINVO_ASSIGN_OR_RETURN(auto ctx, auth::account_context(*a));
    return auth::access_refresh_blocking(ctx, *session, expired);
  });
}

runtime_service::StartSinks pet_runtime_start_sinks(shell::App& app, const shell::RuntimeService& runtime) {
  runtime_service::runtime_hook_slot(runtime)->install(make_access_refresh_hook(app));
  runtime_service::StartSinks sinks;
  sinks.stream_delta = make_stream_delta_sink(app);
  sinks.shell_state = pet_shell_state_sink_for(app);
  return sinks;
}

}  // namespace linvo::app::agent::commands
