#pragma once
// GitHub webhook deliveries for custom agents bound to repositories: the signed route, the
// fan-out of one delivery into an inbound message per bound agent, and its trigger rules. The
// stock gateway mounts it only while a webhook secret is set; the sidecar never does.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "gateway/http/server.hpp"
#include "gateway/routers/stock_routers.hpp"

namespace kestrum::channels {
class MessageBus;
}

namespace kestrum::routers {

// The events that are fanned out; any other is acknowledged and dropped.
bool is_known_github_event(std::string_view event);

// GITHUB_WEBHOOK_SECRET, trimmed; none when unset or blank. Read afresh at every call.
std::optional<std::string> github_webhook_secret();
// True while a webhook secret is set: the stock application mounts the route only then.
bool is_route_enabled();

// True when `header` is "sha256=" followed by the lowercase hex HMAC-SHA256 of `body` under
// `secret`, compared in constant time.
bool verify_github_signature(std::string_view body, const std::optional<std::string>& header, std::string_view secret);

struct GitHubTriggerConfig {
  std::optional<std::vector<std::string>> actions;  // none: any action
  bool require_mention = false;
  std::vector<std::string> allow_authors;
  std::optional<std::string> mention_login;
};

// The default trigger of an event (pull requests fire when opened, comments need a mention).
GitHubTriggerConfig default_github_trigger(std::string_view event);

struct GitHubBinding {
  std::string repo;  // "owner/name"
  // Event name to trigger; an absent field of a trigger takes the event's default.
  std::map<std::string, nlohmann::json> triggers;
};

struct GitHubAgentConfig {
  std::optional<long long> installation_id;
  std::optional<std::string> bot_login;
  std::optional<long long> recursion_limit;
  std::vector<GitHubBinding> bindings;
};

struct GitHubAgent {
  std::string name;
  GitHubAgentConfig github;
};

struct GitHubAgentMatch {
  std::string user_id;
  GitHubAgent agent;
  GitHubTriggerConfig trigger;  // resolved for this repository and event
};

// (repository full name, event name) to its matches, in discovery order.
using GitHubAgentRegistry = std::map<std::pair<std::string, std::string>, std::vector<GitHubAgentMatch>>;

// The registry of agents given as (owner user id, agent) in discovery order.
GitHubAgentRegistry build_github_agent_registry(const std::vector<std::pair<std::string, GitHubAgent>>& agents);
const std::vector<GitHubAgentMatch>& lookup_agents(const GitHubAgentRegistry& registry, const std::string& repo,
                                                   const std::string& event);

// (repository, issue or pull-request number) of a delivery, or none.
std::optional<std::pair<std::string, long long>> extract_target(std::string_view event, const nlohmann::json& payload);

// Whether a binding's trigger fires for the delivery, with the reason.
std::pair<bool, std::string> event_should_fire(std::string_view event, const nlohmann::json& payload,
                                               const GitHubTriggerConfig& trigger, std::string_view default_login);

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

struct GitHubWebhookAccess {
  ChannelsAccess channels;
  // The agents bound to repositories; none: no agent is bound.
  std::function<GitHubAgentRegistry()> registry;
};

// POST /api/webhooks/github: a signed delivery, logged and fanned out to the bound agents.
void mount_github_webhook(http::App& app, const services::RuntimeAccess& rt, const GitHubWebhookAccess& access);

}  // namespace kestrum::routers
