#pragma once
// GitHub webhook deliveries for custom agents bound to repositories: the signed route, the
// fan-out of one delivery into an inbound message per bound agent, and its trigger rules. The
// stock gateway mounts it only while a webhook secret is set; the sidecar never does.
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "sidecar/gateway/http/server.hpp"
#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/kestrum/config/agent_config.hpp"

namespace kestrum::channels {
class MessageBus;
struct InboundMessage;
}

namespace kestrum::gateway::routers {

// The events that are fanned out; any other is acknowledged and dropped.
bool is_known_github_event(std::string_view event);

// GITHUB_WEBHOOK_SECRET, trimmed; none when unset or blank. Read afresh at every call.
std::optional<std::string> github_webhook_secret();
// True while a webhook secret is set: the stock application mounts the route only then.
bool is_route_enabled();

// True when `header` is "sha256=" followed by the lowercase hex HMAC-SHA256 of `body` under
// `secret`, compared in constant time.
bool verify_github_signature(std::string_view body, const std::optional<std::string>& header, std::string_view secret);

// The trigger of an event with its defaults (pull requests fire when opened, comments need a
// mention), under the fields that `given` (a trigger mapping as the agent's file holds it) sets.
config::GitHubTriggerConfig resolve_github_trigger(std::string_view event, const nlohmann::json& given);

struct GitHubAgentMatch {
  std::string user_id;        // the agent's owner
  config::AgentConfig agent;  // its `github` block included
  config::GitHubTriggerConfig trigger;  // resolved for this repository and event
};

// (repository full name, event name) to its matches, in discovery order.
using GitHubAgentRegistry = std::map<std::pair<std::string, std::string>, std::vector<GitHubAgentMatch>>;

// The registry of agents given as (owner user id, agent) in discovery order.
GitHubAgentRegistry build_github_agent_registry(const std::vector<std::pair<std::string, config::AgentConfig>>& agents);
// The registry of the agents on disk under `base_dir`, rebuilt only when an agent's
// configuration file was added, removed or changed since the last call.
std::shared_ptr<const GitHubAgentRegistry> build_github_agent_registry(const std::filesystem::path& base_dir);
const std::vector<GitHubAgentMatch>& lookup_agents(const GitHubAgentRegistry& registry, const std::string& repo,
                                                   const std::string& event);

// (repository, issue or pull-request number) of a delivery, or none.
std::optional<std::pair<std::string, long long>> extract_target(std::string_view event, const nlohmann::json& payload);

// Whether a binding's trigger fires for the delivery, with the reason.
std::pair<bool, std::string> event_should_fire(std::string_view event, const nlohmann::json& payload,
                                               const config::GitHubTriggerConfig& trigger, std::string_view default_login);

// True when `text` @-mentions `login` (letter case ignored, not inside a longer login or a mail address).
bool mentions_login(std::string_view text, std::string_view login);

// The thread of one agent on one issue or pull request: the same inputs always give the same id.
linvo::base::Result<std::string> resolve_thread_id(const std::string& repo, const nlohmann::json& number,
                                                   const std::string& agent_name);

// The prompt of a delivery, built from its payload's fields.
std::string build_prompt(std::string_view event, const nlohmann::json& payload);

// Publishes one inbound message per agent that the delivery triggers; the summary
// {"matched_agents", "fired_agents", "skipped"}. Runs on the bus's loop.
linvo::base::Result<nlohmann::json> fanout_event(channels::MessageBus& bus, const GitHubAgentRegistry& registry,
                                                 const std::string& event, const std::optional<std::string>& delivery,
                                                 const nlohmann::json& payload,
                                                 const std::optional<std::string>& default_mention_login);

// The github channel's credentials hook: for a message whose "github" metadata names a positive
// installation id, the installation token under the run-context key "github_token". A failed
// mint is raised (as std::runtime_error) for the channel manager, which runs on without it.
boost::asio::awaitable<void> inject_github_credentials(const channels::InboundMessage& message, nlohmann::json& context);

struct GitHubWebhookAccess {
  ChannelsAccess channels;
  // The agents bound to repositories; none: no agent is bound.
  std::function<std::shared_ptr<const GitHubAgentRegistry>()> registry;
};

// POST /api/webhooks/github: a signed delivery, logged and fanned out to the bound agents.
void mount_github_webhook(http::App& app, const services::RuntimeAccess& rt, const GitHubWebhookAccess& access);

}  // namespace kestrum::gateway::routers
