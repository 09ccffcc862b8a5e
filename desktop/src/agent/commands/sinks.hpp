#pragma once
// What the agent runtime reaches of the window: the streamed text and reasoning
// ("pet-stream-delta"), the agent's shell state ("pet-shell-state", with the model's title
// proposal applied to the conversation), and the renewal of the cloud token when the model
// connector reports it expired. Each is a shared, thread-safe callable holding the application
// handle; none ever fails its caller.
#include <cstdint>
#include <memory>
#include <string>

#include "desktop/src/agent/commands/gate.hpp"
#include "desktop/src/agent/driver/client.hpp"
#include "desktop/src/agent/model_connector/launch.hpp"
#include "desktop/src/agent/runtime_service/start.hpp"

namespace linvo::app::agent::commands {

// The payload of "pet-stream-delta": keys conversationId, executionId, attemptNo, messageKey,
// channel, delta, seq, in this order.
std::string stream_delta_json(const driver::StreamDelta& d);
// The payload of "pet-shell-state": conversationId, then title, todos and artifacts when present.
std::string shell_state_json(const driver::ShellState& s);

void emit_stream_delta(shell::App& app, const driver::StreamDelta& d);
void emit_shell_state(shell::App& app, const AgentStore& store, const driver::ShellState& s);

std::shared_ptr<driver::StreamDeltaSink> make_stream_delta_sink(shell::App& app);
std::shared_ptr<driver::ShellStateSink> make_shell_state_sink(shell::App& app, AgentStorePtr store);
// Over the context of pet_agent_state_get; none before the first gate pass.
std::shared_ptr<driver::ShellStateSink> pet_shell_state_sink_for(shell::App& app);

// The hook for the model connector: a session already renewed past the reported generation
// answers at once; otherwise the session is renewed. `refresh` is the blocking renewal
// (access_refresh_blocking of the running program by default).
using BlockingAccessRefresh = std::function<base::Result<std::pair<std::string, std::uint64_t>>(std::uint64_t expired)>;
model_connector::AccessRefreshHook make_access_refresh_hook(shell::App& app);
model_connector::AccessRefreshHook make_access_refresh_hook_with(BlockingAccessRefresh refresh);

// What every start of the runtime hands it, the one on demand and the start-up recovery alike:
// installs the access refresh hook in `runtime`'s slot (it stays, even when the start then
// fails) and returns the stream-delta sink and, once the agent context exists, the shell-state
// sink. Without them a recovered run would stream nothing and could not renew its token.
runtime_service::StartSinks pet_runtime_start_sinks(shell::App& app, const shell::RuntimeService& runtime);

}  // namespace linvo::app::agent::commands
