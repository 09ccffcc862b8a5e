// Module "github_webhook": the signed delivery route and its fan-out to the bound agents.
#include "sidecar/gateway/routers/github_webhook.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <optional>
#include <cstdlib>
#include <mutex>
#include <exception>
#include <stdexcept>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/regex.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "platform/off_loop.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/routers/caller.hpp"
#include "sidecar/gateway/routers/github_app_auth.hpp"
#include "sidecar/kestrum/channels/channel_service.hpp"
#include "sidecar/kestrum/channels/message_bus.hpp"
#include "sidecar/kestrum/config/environment.hpp"

namespace kestrum::gateway::routers {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using linvo::base::Error;
using linvo::base::Result;
constexpr const char* kLogger = "kestrum.gateway.routers.github_webhook";
// Namespace of the UUIDs made by resolve_thread_id. Changing it gives each repository, number and
// agent a new thread id, so conversations already begun would not be continued.
constexpr std::string_view kThreadNamespace = "a3f4b2c1-7e8d-4f6a-b9c0-1234567890ab";

void log(http::LogLevel level, const std::string& line) { http::log_line(kLogger, level, line); }

// The string at `path` of `value`, or none when any step is missing or not of its kind.
std::optional<std::string> str_at(const Json& value, std::initializer_list<const char*> path) {
  // Walks by pointer, so nothing is copied on the way down; the leaf string alone is copied out.
  const Json* at = &value;
  for (const char* key : path) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

// Like str_at, but hands back the node itself, whatever its type. The reference points into value
// or to the static null, so value must outlive it; a temporary argument would leave it dangling.
const Json& at_or_null(const Json& value, std::initializer_list<const char*> path) {
  static const Json null_value;
  const Json* at = &value;
  for (const char* key : path) {
    if (!at->is_object()) return null_value;
    auto it = at->find(key);
    if (it == at->end()) return null_value;
    at = &*it;
  }
  return *at;
}

// Renders a value for a log line: a missing field, which at_or_null gives as null, prints as None,
// and strings appear without quotes.
std::string shown(const Json& value) {
  if (value.is_null()) return "None";
  if (value.is_string()) return value.get<std::string>();
  return linvo::base::dump_replacing_invalid(value);
}

// Strings are JSON-escaped here, so a title containing a line break stays on one log line; shown
// would print it raw.
std::string quoted(const Json& value) {
  return value.is_string() ? linvo::base::dump_replacing_invalid(Json(value)) : shown(value);
}

// Builds the text for the log line alone; nothing is decided from it. Missing fields print as None
// because the lookups go through at_or_null.
std::string summarize(const std::string& event, const Json& p) {
  const std::string repo = shown(at_or_null(p, {"repository", "full_name"}));
  const std::string action = shown(at_or_null(p, {"action"}));
  const std::string head = event + " action=" + action + " repo=" + repo;
  if (event == "ping")
    return "ping zen=" + quoted(at_or_null(p, {"zen"})) + " hook_id=" + shown(at_or_null(p, {"hook", "id"})) +
           " repo=" + repo;
  if (event == "pull_request") {
    // The number inside pull_request wins over the top-level one. extract_target and build_prompt
    // choose in the same order, so log, thread and prompt name the same pull request.
    const Json& number = at_or_null(p, {"pull_request", "number"}).is_null() ? at_or_null(p, {"number"})
                                                                             : at_or_null(p, {"pull_request", "number"});
    return head + " #" + shown(number) + " title=" + quoted(at_or_null(p, {"pull_request", "title"})) +
           " url=" + shown(at_or_null(p, {"pull_request", "html_url"}));
  }
  if (event == "pull_request_review")
    return head + " #" + shown(at_or_null(p, {"pull_request", "number"})) + " state=" +
           shown(at_or_null(p, {"review", "state"})) + " author=" + shown(at_or_null(p, {"review", "user", "login"}));
  if (event == "issues")
    return head + " #" + shown(at_or_null(p, {"issue", "number"})) + " title=" +
           quoted(at_or_null(p, {"issue", "title"})) + " url=" + shown(at_or_null(p, {"issue", "html_url"}));
  if (event == "issue_comment") {
    const Json& issue = at_or_null(p, {"issue"});
    // GitHub reports comments on a pull request's conversation as issue_comment too; a
    // pull_request member inside the issue tells them apart.
    const bool is_pr = issue.is_object() && issue.contains("pull_request");
    return head + " #" + shown(at_or_null(p, {"issue", "number"})) + " is_pr=" + (is_pr ? "True" : "False") +
           " author=" + shown(at_or_null(p, {"comment", "user", "login"}));
  }
  if (event == "pull_request_review_comment")
    return head + " #" + shown(at_or_null(p, {"pull_request", "number"})) + " path=" +
           shown(at_or_null(p, {"comment", "path"})) + " author=" + shown(at_or_null(p, {"comment", "user", "login"}));
  return head;
}

// Takes a delivery through secret, signature, event header, JSON, event type and fan-out, in that
// order. The signature comes first so that the body is parsed only once it is known to be signed.
// Missing configuration and a failed fan-out give 503, while ignored events and a stopped channel
// service are acknowledged with 200.
asio::awaitable<http::Response> receive_github_webhook(http::Request& req, const GitHubWebhookAccess& access) {
  const std::string& body = req.body;
  const auto event = req.headers.get("X-GitHub-Event");
  const auto delivery = req.headers.get("X-GitHub-Delivery");
  const std::string delivery_text = delivery.value_or("None");
  const auto secret = github_webhook_secret();
  if (!secret) {
    log(http::LogLevel::error, "github_webhook: GITHUB_WEBHOOK_SECRET is not set; refusing the delivery");
    co_return http::detail_response(
        503, "GitHub webhook signature verification is not configured: set GITHUB_WEBHOOK_SECRET on the gateway.");
  }
  // The HMAC covers the bytes as received. JSON that was parsed and written again could differ in
  // spacing or escapes and would no longer match.
  if (!verify_github_signature(body, req.headers.get("X-Hub-Signature-256"), *secret)) {
    log(http::LogLevel::warning, "github_webhook signature check failed event=" + event.value_or("None") +
                                     " delivery=" + delivery_text);
    co_return http::detail_response(401, "Invalid or missing X-Hub-Signature-256");
  }
  if (!event || event->empty()) co_return http::detail_response(400, "Missing X-GitHub-Event header");
  Json payload = Json::object();
  // An empty body stands for {} and goes on to the event steps. For other bodies the false
  // argument turns a parse error into a discarded value in place of an exception.
  if (!body.empty()) {
    payload = Json::parse(body, nullptr, false);
    if (payload.is_discarded()) {
      log(http::LogLevel::warning, "github_webhook delivery=" + delivery_text + " | body is not JSON");
      co_return http::detail_response(400, "Invalid JSON body");
    }
  }
  Json reply{{"ok", true}, {"event", *event}, {"delivery", delivery ? Json(*delivery) : Json()}};
  // An event type outside the known set is not an error: the sender gets 200 with handled set to
  // false and a null dispatch.
  if (!is_known_github_event(*event)) {
    log(http::LogLevel::info, "github_webhook delivery=" + delivery_text + " | unhandled event=" + *event +
                                  " action=" + shown(at_or_null(payload, {"action"})) +
                                  " repo=" + shown(at_or_null(payload, {"repository", "full_name"})));
    reply["handled"] = false;
    reply["dispatch"] = nullptr;
    co_return json_answer(200, reply);
  }
  std::string summary;
  // The summary serves the log alone, so an exception while building it is caught and the delivery
  // goes on.
  try {
    summary = summarize(*event, payload);
  } catch (const std::exception& e) {
    summary = *event + " (summary failed: " + e.what() + ")";
  }
  log(http::LogLevel::info, "github_webhook delivery=" + delivery_text + " | " + summary);
  reply["handled"] = true;

  // The accessors are callables that may be unset, so each is tested before it is called. Without
  // a service or an executor the answer is still 200, with the reason under dispatch.
  channels::ChannelService* service = access.channels.service ? access.channels.service() : nullptr;
  auto ex = access.channels.executor ? access.channels.executor() : std::nullopt;
  if (!service || !ex) {
    log(http::LogLevel::warning, "github_webhook delivery=" + delivery_text + " | no channel service is running");
    reply["dispatch"] = {{"error", "channel_service_not_available"},
                         {"hint", "add channels.github.enabled: true to config.yaml"}};
    co_return json_answer(200, reply);
  }
  auto registry = access.registry ? access.registry() : nullptr;
  // An empty registry stands in for a missing one: fan-out then finds no agents and returns empty
  // lists, and the lambda can dereference the pointer.
  if (!registry) registry = std::make_shared<const GitHubAgentRegistry>();
  // The service's state and its bus belong to its loop.
  auto fan_out = [](channels::ChannelService* service, std::shared_ptr<const GitHubAgentRegistry> registry, std::string event,
      std::optional<std::string> delivery, const Json& payload) -> boost::asio::awaitable<Result<Json>> {
    if (!service->is_channel_enabled("github")) co_return Json{{"skipped", "channel_disabled"}};
    std::optional<std::string> login;
    // The configured login is passed on trimmed and may turn out empty; fanout_event then falls
    // back to the agent's name.
    if (auto settings = service->get_channel_config("github"); settings && settings->is_object()) {
      auto it = settings->find("default_mention_login");
      if (it != settings->end() && it->is_string())
        login = std::string(linvo::base::unicode_trim(it->get<std::string>()));
    }
    co_return fanout_event(service->bus(), *registry, event, delivery, payload, login);
  };
  // The lambda captures nothing, because captures would live in the closure and not in the
  // coroutine's frame. Its arguments are stored in that frame; payload is a reference, and this
  // function keeps it alive until the task has been awaited.
  auto task = fan_out(service, registry, *event, delivery, payload);
  Result<Json> dispatch = co_await services::on_runtime(*ex, std::move(task));
  // A 503 marks the delivery as failed on the sender's side, in contrast to the 200 for deliveries
  // that were merely skipped.
  if (!dispatch) {
    log(http::LogLevel::error, "github_webhook delivery=" + delivery_text + " | fan-out failed: " + dispatch.error());
    co_return http::detail_response(503, "fan-out failed for delivery '" + delivery_text + "': " + dispatch.error());
  }
  // In a fan-out summary "skipped" is an array, which never equals a string, so this matches just
  // the disabled-channel answer.
  if (dispatch->contains("skipped") && (*dispatch)["skipped"] == "channel_disabled")
    log(http::LogLevel::info, "github_webhook delivery=" + delivery_text + " | channel github is disabled");
  reply["dispatch"] = std::move(*dispatch);
  co_return json_answer(200, reply);
}

}  // namespace

bool is_known_github_event(std::string_view event) {
  // The transparent comparator lets count take the string_view without building a string.
  static const std::set<std::string, std::less<>> known = {"ping", "issues", "pull_request", "issue_comment",
                                                           "pull_request_review", "pull_request_review_comment"};
  return known.count(event) > 0;
}

// Trimming keeps a trailing newline in the variable from becoming part of the HMAC key. A blank
// value counts as unset.
std::optional<std::string> github_webhook_secret() {
  const auto raw = config::current_environment().get("GITHUB_WEBHOOK_SECRET");
  if (!raw) return std::nullopt;
  const std::string_view trimmed = linvo::base::unicode_trim(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Tells whether a secret is configured. The handler makes the same test for each delivery, and
// mount_github_webhook adds the route either way.
bool is_route_enabled() { return github_webhook_secret().has_value(); }

// Expects "sha256=" followed by the hex digest. A missing header or another prefix is refused
// before an HMAC is computed.
bool verify_github_signature(std::string_view body, const std::optional<std::string>& header, std::string_view secret) {
  constexpr std::string_view kPrefix = "sha256=";
  if (!header || header->size() < kPrefix.size() || header->compare(0, kPrefix.size(), kPrefix) != 0) return false;
  const std::string_view given = linvo::base::ascii_trim(std::string_view(*header).substr(kPrefix.size()));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &mac_size))
    return false;
  const std::string expected = linvo::base::to_hex(std::string_view(reinterpret_cast<const char*>(mac), mac_size));
  // The lengths are compared first because CRYPTO_memcmp reads expected.size() bytes from both
  // sides. Its running time does not depend on where the first difference lies, which an ordinary
  // string comparison would reveal.
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

namespace {

// Anything but a string, and a string of blanks, gives none; other strings come back trimmed.
std::optional<std::string> non_blank(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view t = linvo::base::unicode_trim(value.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Entries that are not strings are dropped, so a list holding only numbers becomes an empty list.
std::vector<std::string> strings_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& a : list)
    if (a.is_string()) out.push_back(a.get<std::string>());
  return out;
}

}  // namespace

// Starts from the event's defaults and lays the file's own fields over them. For pull_request an
// absent mapping fires on "opened" alone, {"actions": null} removes the action filter, and
// {"actions": []} leaves a filter that no action passes.
config::GitHubTriggerConfig resolve_github_trigger(std::string_view event, const Json& given) {
  config::GitHubTriggerConfig t;
  if (event == "pull_request") t.actions = std::vector<std::string>{"opened"};
  if (event == "issue_comment" || event == "pull_request_review_comment") t.require_mention = true;
  if (!given.is_object()) return t;
  if (auto it = given.find("actions"); it != given.end()) {
    if (it->is_array()) t.actions = strings_of(*it);
    if (it->is_null()) t.actions.reset();
  }
  // A value of the wrong type is ignored, so the default for the event stays in force.
  if (auto it = given.find("require_mention"); it != given.end() && it->is_boolean()) t.require_mention = it->get<bool>();
  if (auto it = given.find("allow_authors"); it != given.end() && it->is_array()) t.allow_authors = strings_of(*it);
  // A blank or non-string login becomes none, and event_should_fire then uses the default login it
  // is given.
  if (auto it = given.find("mention_login"); it != given.end()) t.mention_login = non_blank(*it);
  return t;
}

// Files each trigger under its repository and event, so that one lookup finds the agents for a
// delivery. Agents keep the order of the input list, and those without a github section are left
// out, which fanout_event relies on when it dereferences that section.
GitHubAgentRegistry build_github_agent_registry(const std::vector<std::pair<std::string, config::AgentConfig>>& agents) {
  GitHubAgentRegistry registry;
  for (const auto& [user_id, agent] : agents) {
    if (!agent.github) continue;
    // The parsed triggers cannot tell an absent field from its zero value: the defaults are
    // resolved from the file's own mapping.
    const Json source = Json::parse(agent.source.get().dump(), nullptr, false);
    // Raw and parsed bindings are paired by index, so this relies on the parsed list keeping the
    // order of the file.
    const Json& raw_bindings = at_or_null(source, {"github", "bindings"});
    for (std::size_t i = 0; i < agent.github->bindings.size(); ++i) {
      const auto& binding = agent.github->bindings[i];
      // When the file's mapping has no entry at this index, a null takes its place and each of the
      // binding's triggers gets the defaults for its event.
      const Json& raw = raw_bindings.is_array() && i < raw_bindings.size() ? raw_bindings[i] : Json();
      for (const auto& [event, parsed] : binding.triggers)
        registry[{binding.repo, event}].push_back(
            GitHubAgentMatch{user_id, agent, resolve_github_trigger(event, at_or_null(raw, {"triggers", event.c_str()}))});
    }
  }
  return registry;
}

namespace {

namespace fs = std::filesystem;

// The list of these entries is the cache key of the registry: adding or removing an agent, or
// changing the modification time of its config.yaml, makes the lists unequal and forces a rebuild.
struct AgentEntry {
  std::string user_id;
  std::string name;
  fs::file_time_type modified;
  bool operator==(const AgentEntry&) const = default;
};

// Directory iteration has no set order, so the paths are sorted to make two scans comparable. A
// missing directory gives an empty list, and an error midway ends the scan with what was found so
// far.
std::vector<fs::path> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// Every agent directory holding a configuration file, per user in name order, then the shared
// ones under "default".
std::vector<AgentEntry> discover_agents(const fs::path& base) {
  std::error_code ec;
  std::vector<std::string> users;
  // Without a users directory "default" is the one user considered, and its agents then come from
  // the shared directory below.
  if (!fs::exists(base / "users", ec)) {
    users.push_back("default");
  } else {
    for (const auto& dir : sorted_entries(base / "users"))
      if (fs::is_directory(dir, ec) && fs::exists(dir / "agents", ec)) users.push_back(dir.filename().string());
    if (std::find(users.begin(), users.end(), "default") == users.end()) users.push_back("default");
  }
  std::vector<AgentEntry> found;
  auto record = [&](const std::string& user, const fs::path& dir) {
    std::error_code e;
    if (!fs::is_directory(dir, e)) return;
    // Reading the time also tests for the file: without a config.yaml the call sets e and the
    // directory is passed over.
    const auto modified = fs::last_write_time(dir / "config.yaml", e);
    if (!e) found.push_back({user, dir.filename().string(), modified});
  };
  for (const auto& user : users)
    for (const auto& dir : sorted_entries(base / "users" / user / "agents")) record(user, dir);
  // A shared agent gives way to one of the same name found for "default":
  // users/default/agents/helper hides agents/helper. Agents of other users do not hide it.
  for (const auto& dir : sorted_entries(base / "agents")) {
    const std::string name = dir.filename().string();
    const bool known = std::any_of(found.begin(), found.end(),
                                   [&](const AgentEntry& e) { return e.user_id == "default" && e.name == name; });
    if (!known) record("default", dir);
  }
  return found;
}

}  // namespace

// The directories are scanned on each call, but the configurations are loaded only when the scan
// differs from the cached one. The lock is held throughout, so concurrent callers do not build
// twice. The shared_ptr keeps a registry alive for a running fan-out after the cache has moved on.
std::shared_ptr<const GitHubAgentRegistry> build_github_agent_registry(const std::filesystem::path& base_dir) {
  static std::mutex mu;
  static std::optional<std::pair<std::vector<AgentEntry>, std::shared_ptr<const GitHubAgentRegistry>>> cache;
  std::lock_guard lock(mu);
  std::vector<AgentEntry> signature = discover_agents(base_dir);
  if (cache && cache->first == signature) return cache->second;
  std::vector<std::pair<std::string, config::AgentConfig>> agents;
  for (const auto& entry : signature) {
    auto loaded = config::load_agent_config(entry.name, entry.user_id);
    // One unreadable configuration does not cost the other agents their registration. The result
    // is cached without it, and loading is tried again at the next rebuild.
    if (!loaded) {
      log(http::LogLevel::warning, "github agent registry: skipping agent " + entry.name + " of user " +
                                       entry.user_id + ": " + loaded.error());
      continue;
    }
    if (*loaded && (*loaded)->github) agents.emplace_back(entry.user_id, std::move(**loaded));
  }
  auto registry = std::make_shared<const GitHubAgentRegistry>(build_github_agent_registry(agents));
  cache.emplace(std::move(signature), registry);
  return registry;
}

// Returns a reference into the registry or to a static empty list, so callers can loop without a
// null test but must keep the registry alive meanwhile.
const std::vector<GitHubAgentMatch>& lookup_agents(const GitHubAgentRegistry& registry, const std::string& repo,
                                                   const std::string& event) {
  static const std::vector<GitHubAgentMatch> none;
  auto it = registry.find({repo, event});
  return it == registry.end() ? none : it->second;
}

// Gives the repository and the issue or pull request number that a thread is built from. Events
// outside the branches below, such as ping, leave number null and have no target.
std::optional<std::pair<std::string, long long>> extract_target(std::string_view event, const Json& payload) {
  auto repo = str_at(payload, {"repository", "full_name"});
  if (!repo) return std::nullopt;
  const Json* number = nullptr;
  if (event == "pull_request") {
    number = &at_or_null(payload, {"pull_request", "number"});
    if (number->is_null()) number = &at_or_null(payload, {"number"});
  } else if (event == "pull_request_review" || event == "pull_request_review_comment") {
    number = &at_or_null(payload, {"pull_request", "number"});
  } else if (event == "issue_comment" || event == "issues") {
    number = &at_or_null(payload, {"issue", "number"});
  }
  // Only a JSON integer is accepted: 7 passes, while "7" and 7.0 do not.
  if (!number || !number->is_number_integer()) return std::nullopt;
  return std::make_pair(*repo, number->get<long long>());
}

// The login must stand alone. For "bot", the text "hi @bot, look" matches, while "@bot-2" and
// "me@bot" do not, because letters, digits and hyphens may not touch the mention. Escaping makes
// the login literal, and a pattern that fails to compile counts as no mention.
bool mentions_login(std::string_view text, std::string_view login) {
  linvo::base::RegexOptions options;
  options.caseless = true;
  auto re = linvo::base::Regex::compile("(?:^|[^A-Za-z0-9-])@" + linvo::base::Regex::escape(login) + "(?![A-Za-z0-9-])",
                                        options);
  return re && re->find(text).has_value();
}

namespace {

// Names the author of the comment, review, issue or pull request itself, who may differ from the
// sender. When someone edits another user's issue, the sender is the editor but this gives the
// issue's author.
std::optional<std::string> event_author(std::string_view event, const Json& p) {
  if (event == "issue_comment" || event == "pull_request_review_comment") return str_at(p, {"comment", "user", "login"});
  if (event == "pull_request") return str_at(p, {"pull_request", "user", "login"});
  if (event == "pull_request_review") return str_at(p, {"review", "user", "login"});
  if (event == "issues") return str_at(p, {"issue", "user", "login"});
  return str_at(p, {"sender", "login"});
}

// The text searched for a mention is the body alone, not the title. A missing or null body becomes
// "".
std::string event_text(std::string_view event, const Json& p) {
  std::optional<std::string> text;
  if (event == "issue_comment" || event == "pull_request_review_comment") text = str_at(p, {"comment", "body"});
  if (event == "issues") text = str_at(p, {"issue", "body"});
  if (event == "pull_request") text = str_at(p, {"pull_request", "body"});
  if (event == "pull_request_review") text = str_at(p, {"review", "body"});
  return text.value_or("");
}

std::string list_text(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& i : items) list.push_back(i);
  return list.dump();
}

}  // namespace

// Applies the action filter, then allow_authors, then the mention rule, and returns the decision
// with a reason for the log. Order matters: a listed author fires without a mention, but cannot
// get past the action filter.
std::pair<bool, std::string> event_should_fire(std::string_view event, const Json& payload,
                                               const config::GitHubTriggerConfig& trigger, std::string_view default_login) {
  const auto action = str_at(payload, {"action"});
  if (trigger.actions) {
    bool listed = false;
    // A payload without an action cannot satisfy a list, so such an event is refused whenever a
    // filter is set.
    for (const auto& a : *trigger.actions) listed = listed || (action && a == *action);
    if (!listed)
      return {false, "action=" + (action ? Json(*action).dump() : std::string("None")) + " not in " +
                         list_text(*trigger.actions)};
  }
  if (!trigger.allow_authors.empty()) {
    // An author who is not listed is not refused here; the event goes on to the mention rule. With
    // allow_authors ["dev1"] and require_mention set, dev1 needs no mention and others do. Case is
    // ignored.
    if (auto author = event_author(event, payload)) {
      for (const auto& allowed : trigger.allow_authors)
        if (linvo::base::ascii_lower(allowed) == linvo::base::ascii_lower(*author)) return {true, "allow_authors:" + *author};
    }
  }
  if (trigger.require_mention) {
    // The trigger's own login takes precedence over the default that the caller worked out for the
    // agent.
    const std::string login = trigger.mention_login.value_or(std::string(default_login));
    if (!mentions_login(event_text(event, payload), login)) return {false, "mention required for @" + login};
  }
  if (action) return {true, "action=" + *action};
  return {true, "ok"};
}

// Derives the thread id from its inputs alone, so later events on the same issue or pull request
// reach the same thread without a stored mapping. Repository "o/r", number 7 and agent "bot" hash
// the name "o/r#7:bot". Input that could not form such a name is an error.
Result<std::string> resolve_thread_id(const std::string& repo, const Json& number, const std::string& agent_name) {
  if (repo.find('/') == std::string::npos) return Error("ValueError", "Expected repo as 'owner/name', got " + repo);
  if (!number.is_number_integer())
    return Error("ValueError", "Expected issue_or_pr_number as int, got " + std::string(number.type_name()));
  if (linvo::base::unicode_blank(agent_name))
    return Error("ValueError", "Expected agent_name as non-empty str, got " + Json(agent_name).dump());
  return linvo::base::uuid_v5(kThreadNamespace,
                              repo + "#" + std::to_string(number.get<long long>()) + ":" + agent_name);
}

namespace {

// Keeps an agent from answering its own comments and reviews, which would otherwise come back as
// new events and could loop.
bool is_self_event(const config::AgentConfig& agent, const Json& payload) {
  auto login = str_at(payload, {"sender", "login"});
  if (!login) return false;
  std::string sender = *login;
  // GitHub shows App accounts with this suffix, so sender "helper[bot]" is compared as "helper".
  // The suffix is cut from the sender alone; configured names are compared as written.
  constexpr std::string_view kBot = "[bot]";
  if (sender.size() >= kBot.size() && sender.compare(sender.size() - kBot.size(), kBot.size(), kBot) == 0)
    sender.resize(sender.size() - kBot.size());
  std::vector<std::string> own;
  if (agent.github && agent.github->bot_login) own.push_back(*agent.github->bot_login);
  if (agent.github)
    for (const auto& binding : agent.github->bindings)
      for (const auto& [event, trigger] : binding.triggers)
        if (trigger.mention_login) own.push_back(*trigger.mention_login);
  // Empty names are removed before the fallback is chosen, so a blank bot_login counts as unset
  // and the agent's own name is compared.
  std::erase_if(own, [](const std::string& s) { return s.empty(); });
  if (own.empty()) own.push_back(agent.name);
  for (const auto& o : own)
    if (linvo::base::ascii_lower(o) == linvo::base::ascii_lower(sender)) return true;
  return false;
}

}  // namespace

// Takes each matching agent through the self-event test, the trigger rules and the echo rule, then
// publishes one message for it. The summary lists the matched, fired and skipped agents, the last
// with a reason. A payload without a target returns early with "no_target".
Result<Json> fanout_event(channels::MessageBus& bus, const GitHubAgentRegistry& registry, const std::string& event,
                          const std::optional<std::string>& delivery, const Json& payload,
                          const std::optional<std::string>& default_mention_login) {
  Json summary{{"matched_agents", Json::array()}, {"fired_agents", Json::array()}, {"skipped", Json::array()}};
  const auto target = extract_target(event, payload);
  if (!target) {
    summary["skipped"].push_back({{"reason", "no_target"}});
    return summary;
  }
  const auto& [repo, number] = *target;
  const auto& matches = lookup_agents(registry, repo, event);
  for (const auto& m : matches) summary["matched_agents"].push_back(m.agent.name);
  const auto sender = str_at(payload, {"sender", "login"});

  const Json& comment = at_or_null(payload, {"comment"});
  // Submitting a review also raises one event for each of its inline comments. Such a comment
  // carries a review id and answers no earlier comment; a reply has in_reply_to_id set and is not
  // treated as an echo.
  const bool echo = event == "pull_request_review_comment" && comment.is_object() &&
                    !at_or_null(comment, {"pull_request_review_id"}).is_null() &&
                    at_or_null(comment, {"in_reply_to_id"}).is_null();
  // Keyed by user and agent name, since two users may have agents of the same name. The pointers
  // refer into registry, which outlives this call.
  std::map<std::pair<std::string, std::string>, const GitHubAgentMatch*> review_matches;
  if (echo)
    for (const auto& m : lookup_agents(registry, repo, "pull_request_review"))
      review_matches[{m.user_id, m.agent.name}] = &m;

  auto skip = [&](const std::string& agent, const std::string& reason) {
    log(http::LogLevel::info, "github fan-out skipped agent=" + agent + " reason=" + reason);
    summary["skipped"].push_back({{"agent", agent}, {"reason", reason}});
  };
  for (const auto& m : matches) {
    const std::string& name = m.agent.name;
    if (is_self_event(m.agent, payload)) {
      skip(name, "self_event");
      continue;
    }
    const config::GitHubAgentConfig& github = *m.agent.github;
    // The login to look for is bot_login, then the trimmed channel default, then the agent's name,
    // whichever is first not empty. A trigger's mention_login still takes precedence in
    // event_should_fire.
    std::string login = github.bot_login.value_or("");
    if (login.empty() && default_mention_login)
      login = std::string(linvo::base::unicode_trim(*default_mention_login));
    if (login.empty()) login = name;
    auto [fire, reason] = event_should_fire(event, payload, m.trigger, login);
    // If the same agent also handles reviews without needing a mention, the review event covers
    // this comment and a second run would be redundant. If its review trigger does need a mention,
    // the comment is judged by its own trigger. The decision is made beforehand so that a refusal
    // keeps its real reason.
    if (echo) {
      auto it = review_matches.find({m.user_id, name});
      if (it != review_matches.end() && !it->second->trigger.require_mention) {
        skip(name, fire ? "redundant_review_comment" : reason);
        continue;
      }
    }
    if (!fire) {
      skip(name, reason);
      continue;
    }
    LINVO_ASSIGN_OR_RETURN(const std::string thread_id, resolve_thread_id(repo, Json(number), name));
    // The number and the agent form the topic, so two agents on the same pull request keep
    // separate conversations.
    const std::string topic = std::to_string(number) + ":" + name;
    // Delivery "d1" for agent "helper" of user "default" gives "d1:default:helper". A repeat of
    // the delivery yields the same id, while other agents on it get their own. Without a delivery
    // header the id is null.
    const Json dedup = delivery && !delivery->empty() ? Json(*delivery + ":" + m.user_id + ":" + name) : Json();
    channels::InboundMessage msg;
    msg.channel_name = "github";
    msg.chat_id = repo;
    // user_id is the GitHub login that caused the event, whereas owner_user_id below is the user
    // the agent belongs to.
    msg.user_id = sender.value_or("github");
    msg.text = build_prompt(event, payload);
    msg.msg_type = channels::InboundMessageType::chat;
    msg.topic_id = topic;
    msg.owner_user_id = m.user_id;
    msg.workspace_id = repo;
    // Unset settings are written as null. inject_github_credentials reads installation_id back
    // from this metadata and leaves the run without a token when it is no integer.
    const auto opt = [](const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(); };
    msg.metadata = {{"message_id", dedup},
                    {"agent_name", name},
                    {"github",
                     {{"repo", repo},
                      {"number", number},
                      {"event", event},
                      {"delivery_id", delivery ? Json(*delivery) : Json()},
                      {"installation_id", opt(github.installation_id)},
                      {"recursion_limit", opt(github.recursion_limit)},
                      {"thread_id", thread_id}}},
                    {"preferred_thread_id", thread_id}};
    bus.publish_inbound(std::move(msg));
    log(http::LogLevel::info, "github fan-out fired agent=" + name + " reason=" + reason);
    summary["fired_agents"].push_back(name);
  }
  return summary;
}

namespace {

// A text longer than `limit` keeps its first limit - 20 characters and a truncation mark.
std::string clip(const std::optional<std::string>& text, std::size_t limit) {
  if (!text) return "";
  // The length is measured in code points and not bytes, so a multi-byte character is never split.
  // A limit of 4000 keeps 3980 of them before the mark. The limit must be at least 20, or the
  // unsigned subtraction below wraps around.
  const std::u32string wide = linvo::base::utf8_to_u32(*text);
  if (wide.size() <= limit) return *text;
  return linvo::base::u32_to_utf8(wide.substr(0, limit - 20)) + "\n\n[…truncated…]";
}

std::string or_text(const std::optional<std::string>& value, const char* fallback) {
  return value ? *value : fallback;
}

// A missing number shows as "?", so the prompt can still be built.
std::string number_text(const Json& value) { return value.is_number_integer() ? value.dump() : "?"; }

// The closing paragraph: what to decide, that the final message stays in the run log, and how to reply.
std::string closing(const std::string& decide, const std::string& reply) {
  return "Decide what action (if any) to take " + decide +
         "\nYour final assistant message is for the run log only — it will NOT be posted to GitHub.\n" + reply + "\n";
}

// Describes the issue or pull request that a comment or review belongs to. An absent, empty or
// non-string body gives "(no description)", and a long one is clipped.
std::string parent_block(const char* kind, const Json& item) {
  return std::string("Parent ") + kind + ":\n" + "  Title: " + or_text(str_at(item, {"title"}), "(no title)") + "\n" +
         "  Author: " + or_text(str_at(item, {"user", "login"}), "(unknown)") + "\n" + "  URL: " +
         or_text(str_at(item, {"html_url"}), "(no url)") + "\n\n" + "  Description:\n" +
         (item.is_object() && item.contains("body") && item["body"].is_string() && !item["body"].get<std::string>().empty()
              ? clip(item["body"].get<std::string>(), 4000)
              : std::string("(no description)")) +
         "\n";
}

}  // namespace

// Turns the payload into the text an agent's run starts with, one layout per event. Each field has
// a fallback, so an incomplete payload still gives a readable prompt. The closing paragraph
// carries ready-made commands because the agent itself has to post any reply.
std::string build_prompt(std::string_view event, const Json& p) {
  const std::string repo = or_text(str_at(p, {"repository", "full_name"}), "(unknown repo)");
  const std::string action = or_text(str_at(p, {"action"}), "opened");
  auto description = [](const std::optional<std::string>& body) {
    return body && !body->empty() ? clip(body, 4000) : std::string("(no description)");
  };
  if (event == "pull_request" || event == "issues") {
    const bool pr = event == "pull_request";
    const Json& item = at_or_null(p, {pr ? "pull_request" : "issue"});
    const Json& number = pr && at_or_null(item, {"number"}).is_null() ? at_or_null(p, {"number"}) : at_or_null(item, {"number"});
    const std::string n = number_text(number);
    std::string out = std::string(pr ? "A pull request was " : "An issue was ") + action + " on " + repo + ":\n\n" +
                      "  #" + n + " " + or_text(str_at(item, {"title"}), "(no title)") + "\n" + "  Author: " +
                      or_text(str_at(item, {"user", "login"}), "(unknown)") + "\n" + "  URL: " +
                      or_text(str_at(item, {"html_url"}), "(no url)") + "\n\n" + "Description:\n" +
                      description(str_at(item, {"body"})) + "\n\n";
    if (pr)
      return out + closing("for this pull request and carry it out.",
                           "If you want to reply on the PR, call `gh pr comment` (or `gh pr review`) yourself during the run.");
    return out + closing("for this issue and carry it out.", "If you want to reply on the issue (or open a PR), call `gh issue comment " + n +
                                               " --repo " + repo + " --body-file -` / `gh pr create` yourself during the run.");
  }
  if (event == "issue_comment") {
    const Json& issue = at_or_null(p, {"issue"});
    // The same test as in summarize; it decides whether the prompt speaks of an issue or a pull
    // request.
    const bool is_pr = issue.is_object() && issue.contains("pull_request");
    const char* target = is_pr ? "pull request" : "issue";
    const std::string n = number_text(at_or_null(issue, {"number"}));
    const auto body = str_at(p, {"comment", "body"});
    return std::string("A new comment was posted on ") + target + " #" + n + " in " + repo + ".\n\n" +
           parent_block(target, issue) + "\n" + "New comment:\n" + "  Author: " +
           or_text(str_at(p, {"comment", "user", "login"}), "(unknown)") + "\n" + "  URL: " +
           or_text(str_at(p, {"comment", "html_url"}), "(no url)") + "\n\n" + "  Body:\n" +
           (body && !body->empty() ? clip(body, 4000) : std::string("(empty comment)")) + "\n\n" +
           closing(std::string("in response to this comment, in the context of the parent ") + target + " above.",
                   "If you want to reply, call `gh issue comment " + n + " --repo " + repo +
                       " --body-file -` yourself during the run.");
  }
  // Shared by the two review branches below. If the payload has no pull_request this is null, and
  // the fields read from it take their fallbacks.
  const Json& pr = at_or_null(p, {"pull_request"});
  const std::string n = number_text(at_or_null(pr, {"number"}));
  if (event == "pull_request_review_comment") {
    const Json& c = at_or_null(p, {"comment"});
    std::string line = "?";
    // GitHub leaves line null once the commented code is outdated; original_line then gives the
    // position at the time of the comment. With neither, the prompt shows "?".
    if (at_or_null(c, {"line"}).is_number_integer()) line = at_or_null(c, {"line"}).dump();
    else if (at_or_null(c, {"original_line"}).is_number_integer()) line = at_or_null(c, {"original_line"}).dump();
    const auto body = str_at(c, {"body"});
    return "A new review comment was posted on pull request #" + n + " in " + repo + ".\n\n" +
           parent_block("pull request", pr) + "\n" + "Review comment:\n" + "  Author: " +
           or_text(str_at(c, {"user", "login"}), "(unknown)") + "\n" + "  File: " +
           or_text(str_at(c, {"path"}), "(unknown file)") + ":" + line + "\n\n" + "  Diff context:\n```\n" +
           clip(str_at(c, {"diff_hunk"}), 2000) + "\n```\n\n" + "  Body:\n" +
           (body && !body->empty() ? clip(body, 4000) : std::string("(empty comment)")) + "\n\n" +
           closing("in response to this review comment, in the context of the parent pull request above.",
                   "If you want to reply, call `gh pr comment " + n + " --repo " + repo +
                       " --body-file -` yourself during the run.");
  }
  if (event == "pull_request_review") {
    const Json& r = at_or_null(p, {"review"});
    const auto body = str_at(r, {"body"});
    std::string hint;
    const Json& review_id = at_or_null(r, {"id"});
    // The hint contains a command built from both ids, so it is added only when the review has an
    // id and the pull request number is an integer; otherwise the command would not work.
    if (!review_id.is_null() && at_or_null(pr, {"number"}).is_number_integer())
      hint = "This review's inline comments are not included in this message. Before deciding what to do, fetch them "
             "with `gh api repos/" + repo + "/pulls/" + n + "/reviews/" + shown(review_id) + "/comments`.\n\n";
    return "A pull request review was submitted on #" + n + " in " + repo + ".\n\n" + parent_block("pull request", pr) +
           "\n" + "Review:\n" + "  Reviewer: " + or_text(str_at(r, {"user", "login"}), "(unknown)") + "\n" +
           "  State: " + or_text(str_at(r, {"state"}), "(unknown state)") + "\n\n" + "  Body:\n" +
           (body && !body->empty() ? clip(body, 4000) : std::string("(no review body)")) + "\n\n" + hint +
           closing("in response to this review, in the context of the parent pull request above.",
                   "If you want to reply (or push a fix), call `gh pr comment " + n + " --repo " + repo +
                       " --body-file -` (and the usual `git clone` / `gh pr checkout` / `git push` flow for code "
                       "changes) yourself during the run.");
  }
  // Reached by event names without a layout of their own; it states the event, repository and
  // action, with "opened" standing in for a missing action.
  return std::string(event) + " event on " + repo + " (action " + action + ").\n\n" +
         closing("for this event.", "Reply through the `gh` command line yourself during the run if needed.");
}

// Adds an installation token to the run's context for messages that fanout_event published.
// Messages from other channels, or without a positive installation id, leave the context
// untouched.
boost::asio::awaitable<void> inject_github_credentials(const channels::InboundMessage& message, Json& context) {
  if (message.channel_name != "github") co_return;
  const Json& id = at_or_null(message.metadata, {"github", "installation_id"});
  if (!id.is_number_integer() || id.get<std::int64_t>() <= 0) co_return;
  const std::int64_t installation = id.get<std::int64_t>();
  // A mint is a blocking request of up to 15 s: it runs on a pool of its own, never on the
  // channel loop that awaits it.
  static linvo::platform::OffLoopPool mint_pool("github-mint", 2);
  // The callable is a temporary of its own statement, not a local: a lambda kept in the frame of
  // a coroutine with linkage is a field without linkage to g++ (-Wsubobject-linkage).
  auto minted = linvo::platform::run_off_loop(mint_pool, [installation] { return mint_installation_token(installation); });
  auto token = co_await std::move(minted);
  // A failed mint ends the call with an exception and leaves the context unchanged, so the caller
  // learns of it before a run starts without its credentials.
  if (!token) throw std::runtime_error(token.error());
  context["github_token"] = *token;
  log(http::LogLevel::info, "[github-run-policy] installed installation token for installation_id=" +
                                std::to_string(installation) + " (TTL ~1h)");
}

void mount_github_webhook(http::App& app, const services::RuntimeAccess&, const GitHubWebhookAccess& access) {
  // The handler holds its own copy of access, since it runs long after this function has returned.
  // No permission wrapper is applied as on the feedback routes: the sender has no user session,
  // and the signature check does the authentication.
  app.add_route({"POST"}, "/api/webhooks/github", [access](http::Request& r) { return receive_github_webhook(r, access); });
}

}  // namespace kestrum::gateway::routers
