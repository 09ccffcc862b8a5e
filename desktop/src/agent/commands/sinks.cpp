/*
 * Turns runtime callbacks into page events and store updates, and lets the model connector renew
 * its access. A driver delta or shell state enters through a sink, is copied into an event record,
 * written as JSON and emitted under a fixed event name; a shell state with a title goes on to the
 * conversation store. The sinks and the access hook hold a raw pointer to the application, so it
 * must outlive them. pet_runtime_start_sinks ties the pieces together for a start.
 */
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
#include "base/record.hpp"

namespace linvo::app::agent::commands {

namespace {

// The page's events carry the sidecar's texts, which may hold any bytes: nlohmann's writer
// finishes them (ill-formed UTF-8 replaced), the members in their declared order.
using base::RecordMembers;

struct StreamDeltaEvent {
  std::string conversationId;
  std::string executionId;
  std::int64_t attemptNo = 0;
  std::string messageKey;
  std::string channel;
  std::string delta;
  std::uint64_t seq = 0;
};
// The unnamed pointer parameter only selects the overload for the record type. The table is a
// function static, so it is built on the first call and shared afterwards, and its order is the
// key order the page receives.
const RecordMembers<StreamDeltaEvent>& record_members(const StreamDeltaEvent*) {
  using R = StreamDeltaEvent;
  static const auto members = RecordMembers<R>("StreamDeltaEvent")
                                  .required("conversationId", &R::conversationId)
                                  .required("executionId", &R::executionId)
                                  .required("attemptNo", &R::attemptNo)
                                  .required("messageKey", &R::messageKey)
                                  .required("channel", &R::channel)
                                  .required("delta", &R::delta)
                                  .required("seq", &R::seq)
                                  .build();
  return members;
}

struct TodoEvent {
  std::string content;
  std::string status;
};
const RecordMembers<TodoEvent>& record_members(const TodoEvent*) {
  static const auto members = RecordMembers<TodoEvent>("TodoEvent")
                                  .required("content", &TodoEvent::content)
                                  .required("status", &TodoEvent::status)
                                  .build();
  return members;
}

// The parts the run did not report are left out; a reported empty list is written [].
struct ShellStateEvent {
  std::string conversationId;
  std::optional<std::string> title;
  std::optional<std::vector<TodoEvent>> todos;
  std::optional<std::vector<std::string>> artifacts;
};
const RecordMembers<ShellStateEvent>& record_members(const ShellStateEvent*) {
  using R = ShellStateEvent;
  static const auto members = RecordMembers<R>("ShellStateEvent")
                                  .required("conversationId", &R::conversationId)
                                  .optional("title", &R::title)
                                  .optional("todos", &R::todos)
                                  .optional("artifacts", &R::artifacts)
                                  .build();
  return members;
}

}  // namespace

std::string stream_delta_json(const driver::StreamDelta& d) {
  // The event is filled by position, so the values must follow the order of its fields. Several
  // neighbours are strings, and swapping two of them would still compile.
  return base::dump_replacing_invalid(base::to_ordered_value(
      StreamDeltaEvent{d.conversation_id, d.execution_id, d.attempt_no, d.message_key, d.channel, d.delta, d.seq}));
}

std::string shell_state_json(const driver::ShellState& s) {
  ShellStateEvent e{s.conversation_id, s.title, std::nullopt, s.artifacts};
  if (s.todos) {
    e.todos.emplace();
    for (const auto& t : *s.todos) e.todos->push_back(TodoEvent{t.content, t.status});
  }
  return base::dump_replacing_invalid(base::to_ordered_value(e));
}

void emit_stream_delta(shell::App& app, const driver::StreamDelta& d) {
  try {
    app.emit_text("pet-stream-delta", stream_delta_json(d));
  } catch (...) {
  }
}

void emit_shell_state(shell::App& app, const AgentStore& store, const driver::ShellState& s) {
  // Emitting has its own try block, so a failure there does not keep the title below from being
  // stored.
  try {
    app.emit_text("pet-shell-state", shell_state_json(s));
  } catch (...) {
  }
  if (!s.title) return;
  // The model's proposal: the store keeps the user's own title and refuses archived or missing
  // conversations; every failure here is dropped.
  auto changed = store::conversation_retitle(store.db_path, s.conversation_id, *s.title, "model");
  // The outer check covers a failed store call, the inner one a title that was not changed; in
  // both cases no update is announced.
  if (!changed || !*changed) return;
  auto conn = agent_db_connect(store.db_path);
  if (!conn) return;
  // Reading the record back makes the announcement carry what the store now holds, not the
  // proposed text.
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
  // The closure shares ownership of the store context, which therefore lives at least as long as
  // the sink; the application is only borrowed.
  return std::make_shared<driver::ShellStateSink>(
      [a, store](driver::ShellState s) { emit_shell_state(*a, *store, s); });
}

std::shared_ptr<driver::ShellStateSink> pet_shell_state_sink_for(shell::App& app) {
  auto ctx = pet_agent_state_get(app);
  if (!ctx) return nullptr;
  return make_shell_state_sink(app, std::move(ctx));
}

// Adapts a blocking renewal to the connector's asynchronous hook. launch::async runs the renewal
// on another thread, so the hook does not wait for it, and refresh is copied into both closures
// because the task may outlast the hook. An error returned by refresh becomes the task's result.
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
    // Session and account are looked up at renewal time, not when the hook is installed, so a hook
    // that stays in its slot works with the state of that moment.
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
