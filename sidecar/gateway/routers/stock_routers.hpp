#pragma once
// The routers that only the stock gateway application mounts, for a multi-user deployment: the
// sidecar never mounts them (its allowlist would remove them anyway). Each mount adds its routes
// under the application's authentication middleware, which leaves the caller in the request
// state where the route guards read it.
#include <functional>

#include "sidecar/gateway/http/server.hpp"
#include "sidecar/gateway/services/runtime_access.hpp"
#include "sidecar/kestrum/runtime/scheduled_task_repository.hpp"
#include "sidecar/kestrum/scheduler/scheduled_task_service.hpp"
#include "sidecar/kestrum/skillinstall/screening.hpp"

namespace kestrum::channels {
class ChannelService;
class ChannelConnectionRepository;
class ChannelRuntimeConfigStore;
}  // namespace kestrum::channels
namespace kestrum::config {
struct ChannelConnectionsConfig;
}

namespace kestrum::gateway::routers {

// /api/memory...: the caller's long-term memory document and the memory settings.
void mount_memory(http::App& app, const services::RuntimeAccess& rt);

// /api/threads/{thread_id}/uploads...: files of the thread's uploads folder.
void mount_uploads(http::App& app, const services::RuntimeAccess& rt);

// /api/mcp/config and /api/mcp/cache/reset: an administrator's view and replacement of the MCP
// servers of the extensions document, credentials masked.
void mount_mcp_config(http::App& app, const services::RuntimeAccess& rt);

// /api/agents..., /api/user-profile: the caller's custom agents and the global profile, when the
// agents API is enabled.
void mount_agents(http::App& app, const services::RuntimeAccess& rt);
// /api/assistants...: the lead agent and the caller's custom agents, as the agent client asks.
void mount_assistants(http::App& app, const services::RuntimeAccess& rt);

// The screening model of skill edits; none: the configured moderation model.
struct SkillsAccess {
  skillinstall::ModerationCall moderation;
};

// /api/skills...: the caller's skills, their enabled states, and an administrator's management of
// custom skills (edit, delete, history and rollback, each screened before it is written).
void mount_skills(http::App& app, const services::RuntimeAccess& rt, const SkillsAccess& access = {});

// One model call outside any run: a system instruction and a user message in, the reply's plain
// text out (thinking off).
struct OneShotRequest {
  std::string run_name;
  std::optional<std::string> model_name;  // none: the default model
  std::string system;
  std::string user;
  std::optional<std::string> thread_id;  // tags the call for tracing
};
struct CompletionAccess {
  std::function<linvo::base::Result<std::string>(const OneShotRequest&)> call;  // none: the configured model
};

// POST /api/input-polish: the composer's draft rewritten into a clearer instruction.
void mount_input_polish(http::App& app, const services::RuntimeAccess& rt, const CompletionAccess& access = {});
// GET /api/suggestions/config and POST /api/threads/{thread_id}/suggestions: follow-up questions.
void mount_suggestions(http::App& app, const services::RuntimeAccess& rt, const CompletionAccess& access = {});

// The SQL database the console reads; none without one (the routes answer 503).
struct ConsoleAccess {
  std::function<std::shared_ptr<const runtime::Database>()> database;
};
// /api/console/stats, /runs and /usage: read-only reporting over the runs of the caller's scope.
void mount_console(http::App& app, const services::RuntimeAccess& rt, const ConsoleAccess& access);

// The channel service of the application and the loop it lives on; none while it is not built.
struct ChannelsAccess {
  std::function<channels::ChannelService*()> service;
  std::function<std::optional<boost::asio::any_io_executor>()> executor;
};
// GET /api/channels/ and POST /api/channels/{name}/restart: the channel workers' status and an
// administrator's restart of one of them.
void mount_channel_status(http::App& app, const services::RuntimeAccess& rt, const ChannelsAccess& access);

// What the scheduled-task routes reach beside the runtime; each accessor fails with the 503
// detail the route answers with.
struct SchedulerAccess {
  services::Accessor<runtime::ScheduledTaskRepository> tasks;
  services::Accessor<runtime::ScheduledTaskRunRepository> task_runs;
  services::Accessor<scheduler::ScheduledTaskService> service;
};

// /api/scheduled-tasks... and /api/threads/{thread_id}/scheduled-tasks. The thread checks use
// the runtime's thread store.
void mount_scheduled_tasks(http::App& app, const services::RuntimeAccess& rt, const SchedulerAccess& sched);

// What the channel-connection routes reach. Unset accessors read the active configuration; a
// repository accessor that is unset or fails makes the routes that need it answer 503.
struct ChannelConnectionsAccess {
  std::function<linvo::base::Result<config::ChannelConnectionsConfig>()> settings;
  std::function<nlohmann::json()> configured_channels;  // the configuration's `channels` mapping
  services::Accessor<channels::ChannelConnectionRepository> repository;
  // The browser-entered settings that survive restarts; none: entries live in memory only.
  services::Accessor<channels::ChannelRuntimeConfigStore> runtime_store;
  ChannelsAccess channels;
  std::function<bool()> auth_disabled;  // the sign-in-less mode is on
};
// /api/channels/providers, /connections..., /{provider}/connect and /{provider}/runtime-config:
// the connectable providers, the caller's own connections and connect codes, and an
// administrator's entry and removal of a provider's bot credentials.
void mount_channel_connections(http::App& app, const services::RuntimeAccess& rt, const ChannelConnectionsAccess& access);

}  // namespace kestrum::gateway::routers
