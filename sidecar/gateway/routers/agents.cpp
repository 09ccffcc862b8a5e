// Modules "agents" and "assistants": a user's custom agents (a directory with config.yaml and
// SOUL.md each), the global USER.md profile, and the minimal assistants calls the agent client
// makes at start-up. Writes go only to the per-user layout; the shared older layout is read.
#include <filesystem>
#include <system_error>

#include "base/error_message.hpp"
#include "base/fs.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"
#include "sidecar/gateway/http/body.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/routers/caller.hpp"
#include "sidecar/gateway/routers/stock_request.hpp"
#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/kestrum/config/agent_config.hpp"
#include "sidecar/kestrum/config/paths.hpp"
#include "sidecar/kestrum/config/runtime_sections.hpp"
#include "sidecar/kestrum/config/yaml_document.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::gateway::routers {

namespace agent_routes {

namespace fs = std::filesystem;
using linvo::base::Result;
using linvo::base::error_message;
using linvo::base::VJson;
using OJson = nlohmann::ordered_json;

constexpr const char* kLogger = "kestrum.gateway.routers.agents";

// Accepts ASCII letters, digits and hyphens only and returns the lowercase form, so "My-Agent"
// becomes "my-agent" while "a_b", "a.b" and the empty string give none. Handlers build directories
// from the returned value, not from the raw name, so that spellings differing in case mean the
// same agent and no dot or slash gets into a path.
std::optional<std::string> valid_name(const std::string& name) {
  const bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!ok) return std::nullopt;
  std::string lower = linvo::base::ascii_lower(name);
  return lower;
}
http::Response bad_name(const std::string& name) {
  return http::detail_response(422, "Invalid agent name '" + name +
                                        "'. Must match ^[A-Za-z0-9-]+$ (letters, digits, and hyphens only).");
}

// Keeps "not set" apart from "set to nothing": no value becomes null, while an empty list stays an
// empty list.
OJson optional_list(const std::optional<std::vector<std::string>>& v) { return v ? OJson(*v) : OJson(); }

// The soul is read from its own file on each call. The load has two levels, failure and absence,
// and both are shown as an empty string, so a missing SOUL.md does not make the agent unreadable.
OJson agent_json(const config::AgentConfig& a, const std::string& user) {
  auto soul = config::load_agent_soul(a.name, user);
  return OJson{{"name", a.name},
               {"description", a.description},
               {"model", a.model ? OJson(*a.model) : OJson()},
               {"tool_groups", optional_list(a.tool_groups)},
               {"skills", optional_list(a.skills)},
               {"soul", soul && *soul ? OJson(**soul) : OJson("")}};
}

Result<void> write_text(const fs::path& path, const std::string& text) {
  linvo::base::DurableWrite how;
  // The temporary file sits beside its target under a random suffix, so two writers of one file
  // are not working on a shared temporary name.
  how.temp_path = [&](int) { return fs::path(path.string() + "." + linvo::base::random_hex(4) + ".tmp"); };
  return linvo::base::durable_write(path, text, how);
}

// Uses the overload that reports through an error code instead of throwing; a check that fails,
// for example for lack of permission, therefore reads as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The two places an agent can live in. `own` belongs to the user and is the one the handlers write
// to; `shared` is only looked at.
struct Dirs {
  fs::path own, shared;
};
// Only computes the paths; neither directory needs to exist. The failure that can come back is
// that of the per-user path.
Result<Dirs> dirs_of(const std::string& user, const std::string& name) {
  config::Paths paths;
  LINVO_ASSIGN_OR_RETURN(std::string own, paths.user_agent_dir(user, name));
  return Dirs{own, paths.agent_dir(name)};
}

// The agent's configuration, per-user layout first; none when neither layout holds one.
Result<std::optional<config::AgentConfig>> load_existing(const std::string& name, const std::string& user) {
  LINVO_ASSIGN_OR_RETURN(Dirs dirs, dirs_of(user, name));
  // An agent exists for reading only if a config.yaml does; a bare directory counts as none.
  // Callers have to check two levels: a failed result means the files could not be used, a
  // successful one holding nothing means not found.
  if (!path_exists(dirs.own / "config.yaml") && !path_exists(dirs.shared / "config.yaml"))
    return std::optional<config::AgentConfig>();
  return config::load_agent_config(name, user);
}

// The fields of an agent body; `sent` records the keys present, null included.
struct AgentBody {
  // `soul` is the text with an empty default, as creation needs it, while `soul_sent` stays empty
  // when no text was given, which lets an update leave SOUL.md alone.
  std::string name, description, soul;
  std::optional<std::string> model, soul_sent;
  std::optional<std::vector<std::string>> tool_groups, skills;
  // An update needs this set because the optional fields alone cannot tell a key that was left out
  // from one sent as null: the first keeps the stored value, the second clears it.
  std::set<std::string> sent;
};

// Returns the fields, or none with `refusal` filled in; callers must return the refusal then.
// Issues are collected over all fields first, so that one answer lists every problem. The name is
// read only on creation, since an update takes it from the path.
std::optional<AgentBody> read_agent_body(const http::Request& req, bool create, http::Response& refusal) {
  linvo::base::ValidationIssues issues;
  AgentBody b;
  if (auto v = http::read_json_body(req, issues)) {
    linvo::base::ObjectReader r(issues, *v, {std::string("body")});
    if (r.is_mapping()) {
      for (const char* k : {"name", "description", "model", "tool_groups", "skills", "soul"})
        if (r.has(k)) b.sent.insert(k);
      if (create) r.string("name", b.name, true);
      std::optional<std::string> description, soul;
      r.string("description", description);
      r.string("model", b.model);
      r.string_list("tool_groups", b.tool_groups);
      r.string_list("skills", b.skills);
      r.string("soul", soul);
      b.description = description.value_or("");
      b.soul = soul.value_or("");
      b.soul_sent = soul;
    }
  }
  if (!issues.empty()) {
    refusal = http::validation_response(issues);
    return std::nullopt;
  }
  return b;
}

// Builds the keys this module manages. A field without a value is left out of the file, while an
// empty list is written as such. The flag decides about an empty description: creation drops it,
// an update writes it.
OJson managed_yaml(const std::string& name, const std::string& description, bool keep_empty_description,
                   const std::optional<std::string>& model, const std::optional<std::vector<std::string>>& tool_groups,
                   const std::optional<std::vector<std::string>>& skills) {
  OJson doc{{"name", name}};
  if (keep_empty_description || !description.empty()) doc["description"] = description;
  if (model) doc["model"] = *model;
  if (tool_groups) doc["tool_groups"] = *tool_groups;
  if (skills) doc["skills"] = *skills;
  return doc;
}

http::Response list_agents(http::Request& req) {
  const std::string user = effective_user_id(req);
  OJson agents = OJson::array();
  for (const auto& a : config::list_custom_agents(user)) agents.push_back(agent_json(a, user));
  return ordered_answer(200, OJson{{"agents", agents}});
}

http::Response check_name(http::Request& req) {
  linvo::base::ValidationIssues issues;
  http::QueryReader q(req, issues);
  auto name = q.text("name");
  // Reported in the same form as a body problem, so a missing parameter gives a 422 with a
  // location, unlike a present but malformed name, which gets the message of bad_name.
  if (!name) issues.add({std::string("query"), std::string("name")}, "Field required", "missing");
  if (!issues.empty()) return http::validation_response(issues);
  auto lower = valid_name(*name);
  if (!lower) return bad_name(*name);
  auto dirs = dirs_of(effective_user_id(req), *lower);
  // A directory in either layout makes the name unavailable even without a config.yaml, in step
  // with create_agent, which also refuses on the directory. If the paths cannot be worked out the
  // answer is "not available" rather than an error.
  const bool available = dirs && !path_exists(dirs->own) && !path_exists(dirs->shared);
  return ordered_answer(200, OJson{{"available", available}, {"name", *lower}});
}

http::Response get_agent(http::Request& req) {
  const std::string raw = req.path_params["name"];
  auto name = valid_name(raw);
  if (!name) return bad_name(raw);
  const std::string user = effective_user_id(req);
  auto cfg = load_existing(*name, user);
  // The outer check is a configuration that could not be loaded (500), the inner one an agent that
  // is not there (404).
  if (!cfg) return http::detail_response(500, "Failed to get agent: " + error_message(cfg));
  if (!*cfg) return http::detail_response(404, "Agent '" + *name + "' not found");
  return ordered_answer(200, agent_json(**cfg, user));
}

// The order matters: everything that can be refused without touching the disk comes first, then
// the directory is claimed, and only then are the files written. After the claim, every failure
// goes through `fail`.
http::Response create_agent(http::Request& req) {
  http::Response refusal;
  auto body = read_agent_body(req, true, refusal);
  if (!body) return refusal;
  auto name = valid_name(body->name);
  if (!name) return bad_name(body->name);
  const std::string user = effective_user_id(req);
  auto dirs = dirs_of(user, *name);
  if (!dirs) return http::detail_response(500, "Failed to create agent: " + error_message(dirs));
  const std::string taken = "Agent '" + *name + "' already exists";
  if (path_exists(dirs->shared)) return http::detail_response(409, taken);
  std::error_code ec;
  // Only the parents are created here. An error is not checked, because the creation of the
  // directory itself then fails and reports it. Creating the agent's directory in this call too
  // would lose the test for who came first.
  fs::create_directories(dirs->own.parent_path(), ec);
  // The exclusive creation decides between two concurrent creations of one name.
  if (!fs::create_directory(dirs->own, ec)) {
    // An existing directory makes the call return false with the error code clear, so both that
    // case and an explicit file_exists mean the name is taken. Other codes are real failures.
    if (!ec || ec == std::errc::file_exists) return http::detail_response(409, taken);
    return http::detail_response(500, "Failed to create agent: " + ec.message());
  }
  // Removes the whole directory so that a half-written agent does not block the name. This may be
  // used only after the exclusive creation above has succeeded; earlier, the directory could
  // belong to another request.
  auto fail = [&](const std::string& why) {
    std::error_code rm;
    fs::remove_all(dirs->own, rm);
    return http::detail_response(500, "Failed to create agent: " + why);
  };
  const OJson yaml = managed_yaml(*name, body->description, false, body->model, body->tool_groups, body->skills);
  if (auto w = write_text(dirs->own / "config.yaml", config::write_yaml_sorted(yaml)); !w) return fail(w.error());
  if (auto w = write_text(dirs->own / config::SOUL_FILENAME, body->soul); !w) return fail(w.error());
  // Reads the agent back from disk, so the answer shows what later requests will see, and a file
  // that cannot be loaded undoes the creation.
  auto cfg = load_existing(*name, user);
  if (!cfg || !*cfg) return fail(cfg ? "agent not readable after creation" : error_message(cfg));
  return ordered_answer(201, agent_json(**cfg, user));
}

std::string legacy_only(const std::string& name, const char* what) {
  return "Agent '" + name +
         "' only exists in the legacy shared layout and is not scoped to a user. Run scripts/migrate_user_isolation "
         "to move legacy agents into the per-user layout before " + what + ".";
}

http::Response update_agent(http::Request& req) {
  const std::string raw = req.path_params["name"];
  auto name = valid_name(raw);
  if (!name) return bad_name(raw);
  http::Response refusal;
  auto body = read_agent_body(req, false, refusal);
  if (!body) return refusal;
  const std::string user = effective_user_id(req);
  auto cfg = load_existing(*name, user);
  if (!cfg) return http::detail_response(500, "Failed to update agent: " + error_message(cfg));
  if (!*cfg) return http::detail_response(404, "Agent '" + *name + "' not found");
  auto dirs = dirs_of(user, *name);
  if (!dirs) return http::detail_response(500, "Failed to update agent: " + error_message(dirs));
  // load_existing also finds agents of the shared layout. Such an agent is refused here, because
  // the writes below go to the per-user directory and the shared one is not to be changed.
  if (!path_exists(dirs->own / "config.yaml") && path_exists(dirs->shared / "config.yaml"))
    return http::detail_response(409, legacy_only(*name, "updating"));
  const config::AgentConfig& old = **cfg;
  // config.yaml is rewritten only when one of its fields was sent, so an update with just a soul
  // leaves that file as it is.
  const bool managed = body->sent.count("description") || body->sent.count("model") || body->sent.count("tool_groups") ||
                       body->sent.count("skills");
  if (managed) {
    // Chosen by presence of the key, not by value. With a stored model "m1", a body without
    // "model" keeps "m1", whereas one that sends the key without a value selects the empty field,
    // and managed_yaml then leaves the model out.
    auto pick = [&](const char* key, const auto& sent, const auto& stored) { return body->sent.count(key) ? sent : stored; };
    OJson yaml = managed_yaml(old.name, body->sent.count("description") ? body->description : old.description, true,
                              pick("model", body->model, old.model), pick("tool_groups", body->tool_groups, old.tool_groups),
                              pick("skills", body->skills, old.skills));
    // Carries over settings that this route does not manage, which the rewrite would otherwise
    // drop. Keys already set above win over the stored ones.
    const OJson kept = config::preserve_non_managed_fields(old);
    for (auto it = kept.begin(); it != kept.end(); ++it)
      if (!yaml.contains(it.key())) yaml[it.key()] = it.value();
    if (auto w = write_text(dirs->own / "config.yaml", config::write_yaml_sorted(yaml)); !w)
      return http::detail_response(500, "Failed to update agent: " + w.error());
  }
  // Without a soul text the file stays as it is; an empty string is a text and empties the file.
  if (body->soul_sent)
    if (auto w = write_text(dirs->own / config::SOUL_FILENAME, *body->soul_sent); !w)
      return http::detail_response(500, "Failed to update agent: " + w.error());
  auto again = load_existing(*name, user);
  if (!again || !*again) return http::detail_response(500, "Failed to update agent: agent not readable after update");
  return ordered_answer(200, agent_json(**again, user));
}

// The user's own directory decides first and is removed with everything in it, config.yaml or not.
// Only when there is none does a shared agent of that name lead to a 409, and with neither the
// answer is 404.
http::Response delete_agent(http::Request& req) {
  const std::string raw = req.path_params["name"];
  auto name = valid_name(raw);
  if (!name) return bad_name(raw);
  auto dirs = dirs_of(effective_user_id(req), *name);
  if (!dirs) return http::detail_response(500, "Failed to delete agent: " + error_message(dirs));
  if (path_exists(dirs->own)) {
    std::error_code ec;
    fs::remove_all(dirs->own, ec);
    if (ec) return http::detail_response(500, "Failed to delete agent: " + ec.message());
    http::Response gone;
    gone.status = 204;
    return gone;
  }
  if (path_exists(dirs->shared)) return http::detail_response(409, legacy_only(*name, "deleting"));
  return http::detail_response(404, "Agent '" + *name + "' not found");
}

OJson profile_json(const std::string& text) {
  // A profile of nothing but white space is reported as null, the same answer as for a missing
  // file, so a client has one case for "no profile".
  const std::string trimmed(linvo::base::unicode_trim(text));
  return OJson{{"content", trimmed.empty() ? OJson() : OJson(trimmed)}};
}

http::Response get_profile(http::Request&) {
  const fs::path file = config::Paths().user_md_file();
  if (!path_exists(file)) return ordered_answer(200, OJson{{"content", nullptr}});
  auto text = linvo::base::read_file(file);
  if (!text) return http::detail_response(500, "Failed to read user profile: " + text.error());
  return ordered_answer(200, profile_json(*text));
}

http::Response put_profile(http::Request& req) {
  linvo::base::ValidationIssues issues;
  std::string content;
  if (auto v = http::read_json_body(req, issues)) {
    linvo::base::ObjectReader r(issues, *v, {std::string("body")});
    if (r.is_mapping()) r.string("content", content);
  }
  if (!issues.empty()) return http::validation_response(issues);
  const fs::path file = config::Paths().user_md_file();
  std::error_code ec;
  // The error is not checked here; if the directory is missing afterwards, the write below fails
  // and supplies the message.
  fs::create_directories(file.parent_path(), ec);
  if (auto w = write_text(file, content); !w) return http::detail_response(500, "Failed to update user profile: " + w.error());
  // The text is returned as it was sent, and only an empty one becomes null. Reading it later
  // trims it: "  x " comes back from here unchanged but from get_profile as "x".
  return ordered_answer(200, OJson{{"content", content.empty() ? OJson() : OJson(content)}});
}

// Wraps a handler with the feature check. The setting is looked up on each request rather than
// when the routes are mounted, and the 403 comes before the handler reads anything of the request.
http::SyncHandler when_enabled(http::SyncHandler h) {
  return [h = std::move(h)](http::Request& r) {
    if (!config::get_agents_api_config()->enabled)
      return http::detail_response(403,
                                   "Custom-agent management API is disabled. Set agents_api.enabled=true to expose agent "
                                   "and user-profile routes over HTTP.");
    return h(r);
  };
}

// ---- assistants ----

OJson assistants_of(const http::Request& req) {
  // Taken once so that all entries of one answer carry the same time. It is the time of the
  // request, not of the agent's creation; nothing is stored for these entries.
  const std::string now = runtime::now_iso();
  auto entry = [&](const std::string& id, const std::string& creator, const std::string& description) {
    return OJson{{"assistant_id", id},  {"graph_id", "lead_agent"},        {"name", id},
                 {"config", OJson::object()}, {"metadata", {{"created_by", creator}}}, {"description", description},
                 {"created_at", now},   {"updated_at", now},               {"version", 1}};
  };
  // The built-in agent always comes first, followed by the user's custom ones, so the list is
  // never empty. All of them name the same graph.
  OJson list = OJson::array({entry("lead_agent", "system", "Kestrum lead agent")});
  for (const auto& a : config::list_custom_agents(effective_user_id(req))) list.push_back(entry(a.name, "user", a.description));
  return list;
}

http::Response search_assistants(http::Request& req) {
  linvo::base::ValidationIssues issues;
  std::optional<std::string> graph_id, name;
  std::int64_t limit = 10, offset = 0;
  // A missing body is allowed and means the defaults, the first ten entries without a filter. The
  // check is needed because read_json_body reports an empty body as an issue.
  if (!linvo::base::unicode_trim(req.body).empty()) {
    if (auto v = http::read_json_body(req, issues)) {
      linvo::base::ObjectReader r(issues, *v, {std::string("body")});
      if (r.is_mapping()) {
        r.string("graph_id", graph_id);
        r.string("name", name);
        r.integer("limit", limit);
        r.integer("offset", offset);
      }
    }
  }
  if (!issues.empty()) return http::validation_response(issues);
  OJson out = OJson::array();
  std::int64_t skipped = 0;
  // Filters run before paging, so offset and limit count matching entries only. With five matches,
  // offset 1 and limit 2, the first is skipped, the second and third are taken, and the loop stops
  // at the fourth.
  for (const auto& a : assistants_of(req)) {
    if (graph_id && a["graph_id"] != *graph_id) continue;
    // Matches part of the name without regard to ASCII case, so "LEAD" finds "lead_agent"; an
    // empty name matches every entry.
    if (name && linvo::base::ascii_lower(a["name"].get<std::string>()).find(linvo::base::ascii_lower(*name)) ==
                    std::string::npos)
      continue;
    // A negative offset skips nothing and a negative limit returns nothing.
    if (skipped++ < offset) continue;
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
    out.push_back(a);
  }
  return ordered_answer(200, out);
}

// Builds the list anew and compares ids exactly, including case. Custom agents are looked up among
// those of the calling user only.
std::optional<OJson> find_assistant(const http::Request& req) {
  const std::string id = req.path_params.at("assistant_id");
  for (const auto& a : assistants_of(req))
    if (a["assistant_id"] == id) return a;
  return std::nullopt;
}

// Puts the lookup in front of an answer function, so the routes for one assistant share the same
// 404 and the function can count on an existing entry.
http::SyncHandler with_assistant(std::function<OJson(const OJson&)> answer) {
  return [answer = std::move(answer)](http::Request& req) {
    auto a = find_assistant(req);
    if (!a) return http::detail_response(404, "Assistant " + req.path_params["assistant_id"] + " not found");
    return ordered_answer(200, answer(*a));
  };
}

}  // namespace agent_routes

// Every route here goes through when_enabled, the user profile included; a new one has to be
// wrapped as well to obey the setting.
void mount_agents(http::App& app, const services::RuntimeAccess&) {
  using namespace agent_routes;
  // The check route precedes the by-name route.
  app.add_route({"GET"}, "/api/agents", when_enabled(list_agents));
  app.add_route({"GET"}, "/api/agents/check", when_enabled(check_name));
  app.add_route({"GET"}, "/api/agents/{name}", when_enabled(get_agent));
  app.add_route({"POST"}, "/api/agents", when_enabled(create_agent));
  app.add_route({"PUT"}, "/api/agents/{name}", when_enabled(update_agent));
  app.add_route({"DELETE"}, "/api/agents/{name}", when_enabled(delete_agent));
  app.add_route({"GET"}, "/api/user-profile", when_enabled(get_profile));
  app.add_route({"PUT"}, "/api/user-profile", when_enabled(put_profile));
}

// These routes are not wrapped in when_enabled, so they answer even while the management API is
// off, and custom agents still appear in the list.
void mount_assistants(http::App& app, const services::RuntimeAccess&) {
  using namespace agent_routes;
  app.add_route({"POST"}, "/api/assistants/search", search_assistants);
  app.add_route({"GET"}, "/api/assistants/{assistant_id}", with_assistant([](const OJson& a) { return a; }));
  // The graph and the schemas are fixed, empty shapes that ignore the entry they are given; the
  // lookup still matters, as an unknown id gets a 404 instead of them.
  app.add_route({"GET"}, "/api/assistants/{assistant_id}/graph", with_assistant([](const OJson&) {
    return OJson{{"graph_id", "lead_agent"}, {"nodes", OJson::array()}, {"edges", OJson::array()}};
  }));
  app.add_route({"GET"}, "/api/assistants/{assistant_id}/schemas", with_assistant([](const OJson&) {
    return OJson{{"graph_id", "lead_agent"}, {"input_schema", OJson::object()}, {"output_schema", OJson::object()},
                 {"state_schema", OJson::object()}, {"config_schema", OJson::object()}};
  }));
}

}  // namespace kestrum::gateway::routers
