/*
 * Takes a run request from its parsed body to a started agent: `start_run` checks the caller and
 * the request, builds the graph input and the run config, has the run manager admit a record,
 * brings the thread's metadata row up to date and hands it all to the runtime. The config is one
 * JSON object that passes through a chain of steps whose order matters, because some steps fill
 * only gaps and others overwrite. Failures travel as `Error` values; those made by `http_error`
 * carry their HTTP status in the code, and `refusal_response` turns them back into a response.
 */
#include "sidecar/gateway/services/run_service.hpp"

#include <algorithm>
#include <cctype>

#include "base/unicode.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/kestrum/graph/run_trace.hpp"
#include "sidecar/gateway/http/tracing.hpp"
#include "sidecar/gateway/services/log_params.hpp"
#include "sidecar/kestrum/agents/graph_agent.hpp"
#include "sidecar/kestrum/agents/lead_agent.hpp"
#include "sidecar/kestrum/agents/middlewares/titles.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/graph/agent.hpp"
#include "sidecar/kestrum/graph/message.hpp"
#include "sidecar/kestrum/runtime/file_io.hpp"
#include "sidecar/kestrum/runtime/user_context.hpp"

namespace kestrum::gateway::services {

namespace asio = boost::asio;
using linvo::base::Error;
using linvo::base::make_error;
using linvo::base::Result;

namespace {

constexpr const char* kLogger = "kestrum.gateway.services";

// `normalize_input` erases these from a message's `additional_kwargs` unless the caller is
// internal.
const char* const kServerOwnedMessageKeys[] = {"original_user_content", "dynamic_context_reminder", "reminder_date"};
// `merge_run_context_overrides` copies these from the body's `context` into both `configurable`
// and `context` of the run config, each only where the key is still missing.
const char* const kMirroredContextKeys[] = {"mode",           "agent_name",         "model_name",
                                            "is_bootstrap",   "is_plan_mode",       "reasoning_effort",
                                            "subagent_enabled", "thinking_enabled", "max_total_subagents",
                                            "max_concurrent_subagents"};
// Unlike the mirrored keys, the merge copies these into the run config's `context` alone and does
// not add them to `configurable`.
const char* const kRuntimeOnlyKeys[] = {"github_token", "disable_clarification"};
// Erased from both config sections before the server writes its own values, so a client cannot
// declare itself internal through its config.
const char* const kServerOwnedAuthKeys[] = {"is_internal", "channel_user_id", "authz_attributes"};
// "title" sets the thread's title channel: a client that knows the thread's title (the one its
// user gave) sends it, and the title step, which titles only an untitled thread, then makes none.
const char* const kGraphInputKeys[] = {"messages", "todos", "title"};

void warn(const std::string& text) { http::log_line(kLogger, http::LogLevel::warning, text); }

// False for null, for a list or text and for `{}`, so callers treat an absent object and an empty
// one alike.
bool non_empty_object(const Json& v) { return v.is_object() && !v.empty(); }

// Anything under `key` that is not an object is replaced and lost. The returned reference stays
// valid while other keys are added to `parent`, because the library's default object is a
// `std::map`; `merge_run_context_overrides` relies on this when it holds two at once.
Json& ensure_object(Json& parent, const char* key) {
  Json& slot = parent[key];
  if (!slot.is_object()) slot = Json::object();
  return slot;
}

// The chat library's standard coercion of a message mapping into our message form.
Result<Json> coerce_message(const Json& m) {
  // `role` goes before `type`, which is read only when `role` is missing or not text. An empty
  // `role` is therefore an error even beside a good `type`.
  std::string kind;
  if (m.contains("role") && m["role"].is_string())
    kind = m["role"].get<std::string>();
  else if (m.contains("type") && m["type"].is_string())
    kind = m["type"].get<std::string>();
  // Only the presence of `content` is checked; its value may be any JSON and goes on unchanged.
  if (kind.empty() || !m.contains("content"))
    return Error("Message dict must contain 'role' and 'content' keys, got " + m.dump());
  // Several spellings fold into four types, for example "developer" into "system" and "assistant"
  // into "ai".
  std::string type;
  if (kind == "human" || kind == "user")
    type = "human";
  else if (kind == "ai" || kind == "assistant")
    type = "ai";
  else if (kind == "system" || kind == "developer")
    type = "system";
  else if (kind == "tool")
    type = "tool";
  else
    return Error("Unexpected message type: '" + kind +
                 "'. Use one of 'human', 'user', 'ai', 'assistant', 'system', 'developer' or 'tool'.");
  // An id that is not text is not refused; it is handed on as the empty text.
  const std::string id = m.contains("id") && m["id"].is_string() ? m["id"].get<std::string>() : std::string();
  Json additional = m.contains("additional_kwargs") && m["additional_kwargs"].is_object() ? m["additional_kwargs"]
                                                                                        : Json::object();
  // The message is built anew from chosen members, so a key of the mapping that is not picked up
  // here or below is dropped.
  Json out = graph::make_message(type, m["content"], id, additional);
  if (m.contains("name") && m["name"].is_string()) out["name"] = m["name"];
  // Tool calls count only on an "ai" message; on another type they are left out without an error.
  if (type == "ai" && m.contains("tool_calls") && m["tool_calls"].is_array()) out["tool_calls"] = m["tool_calls"];
  if (type == "tool") {
    if (!m.contains("tool_call_id") || !m["tool_call_id"].is_string())
      return Error("a tool message needs a text tool_call_id");
    out["tool_call_id"] = m["tool_call_id"];
  }
  if (m.contains("response_metadata") && m["response_metadata"].is_object())
    out["response_metadata"] = m["response_metadata"];
  return out;
}

// The statuses this layer refuses with, each with the code its refusals carry.
struct RefusalCode {
  int status;
  std::string_view code;
};
// Read in both directions: `http_error` finds the code by status and `refusal_response` finds the
// status by code. `http_error(409, ...)` thus comes back as a 409, while a status without a row,
// say 418, becomes "HTTP_418", matches nothing and ends as a 500. A new refusal status needs its
// row here.
constexpr RefusalCode kRefusalCodes[] = {{400, "HTTP_400"}, {404, "HTTP_404"}, {409, "HTTP_409"},
                                         {500, "HTTP_500"}, {501, "HTTP_501"}, {503, "HTTP_503"}};

}  // namespace

Error http_error(int status, std::string_view detail) {
  for (const auto& r : kRefusalCodes)
    if (r.status == status) return make_error(r.code, detail);
  // A status without a code of its own is no refusal of this layer: it is answered as a 500.
  return make_error("HTTP_" + std::to_string(status), detail);
}

// An error whose code is not in the table, such as the "RUNTIME_ERROR" of `start_run`, is logged
// with its text but answered with a fixed body, so internal detail stays in the log.
http::Response refusal_response(const Error& error) {
  for (const auto& r : kRefusalCodes)
    if (error.is(r.code)) return http::detail_response(r.status, error.detail());
  http::log_line(kLogger, http::LogLevel::error, "run request failed: " + sanitize_log_param(error.text()));
  http::Response r;
  r.status = 500;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = "Internal Server Error";
  return r;
}

// One text becomes a list of one, and a list keeps its text entries in order: ["updates", 3] gives
// {"updates"}. Null, `[]` and any other kind of value give the default "values".
std::vector<std::string> normalize_stream_modes(const Json& v) {
  if (v.is_string()) return {v.get<std::string>()};
  if (v.is_array() && !v.empty()) {
    std::vector<std::string> out;
    for (const auto& m : v)
      if (m.is_string()) out.push_back(m.get<std::string>());
    return out;
  }
  return {"values"};
}

// Null becomes an empty input and a value that is not an object is returned as it came. In an
// object, one unknown key or one bad message refuses the whole input with a 400, so no part of it
// is silently left out.
Result<Json> normalize_input(const Json& raw, bool trusted_internal) {
  if (raw.is_null()) return Json::object();
  if (!raw.is_object()) return raw;
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    if (std::find(std::begin(kGraphInputKeys), std::end(kGraphInputKeys), it.key()) == std::end(kGraphInputKeys))
      return http_error(400, "Unsupported input key '" + it.key() + "': graph input may only carry messages, todos and title");
  }
  if (const auto title = raw.find("title"); title != raw.end() && !title->is_string())
    return http_error(400, "Invalid input.title: a title must be a string");
  auto found = raw.find("messages");
  if (found == raw.end() || !found->is_array() || found->empty()) return raw;
  Json messages = Json::array();
  for (std::size_t i = 0; i < found->size(); ++i) {
    const Json& entry = (*found)[i];
    if (!entry.is_object()) {
      messages.push_back(entry);
      continue;
    }
    Json m;
    // An entry with a `role` is coerced even if it otherwise has our form, because coercion lets
    // `role` decide the type. An entry kept as it is also keeps members that coercion would drop.
    if (graph::is_message(entry) && !entry.contains("role")) {
      m = entry;
      // A message already in our form only gains the fields it lacks.
      if (!m.contains("additional_kwargs") || !m["additional_kwargs"].is_object()) m["additional_kwargs"] = Json::object();
    } else {
      auto c = coerce_message(entry);
      if (!c) return http_error(400, "Invalid message at input.messages[" + std::to_string(i) + "]: " + c.error());
      m = std::move(*c);
    }
    // Erasing by key throws on a value that is not an object, which is why the branch above first
    // makes `additional_kwargs` one. Erasing an absent key does nothing.
    if (!trusted_internal) {
      Json& extra = m["additional_kwargs"];
      for (const char* k : kServerOwnedMessageKeys) extra.erase(k);
    }
    messages.push_back(std::move(m));
  }
  Json out = raw;
  out["messages"] = std::move(messages);
  return out;
}

// `build_run_config` copies the client's own config sections, which may hold `non_interactive`.
// The merge holds the key back only when it comes from the body's `context`, so `start_run` also
// calls this for callers that are not internal.
void strip_internal_context_keys(Json& config) {
  for (const char* where : {"context", "configurable"}) {
    auto it = config.find(where);
    if (it != config.end() && it->is_object()) it->erase("non_interactive");
  }
}

// Fills gaps and never overwrites: what the config already holds wins over the body's `context`.
// The two sections are looked at separately, so with "a" in the config's `context.model_name`, no
// such key in `configurable` and "b" in the body, `context` keeps "a" and `configurable` gets "b".
void merge_run_context_overrides(Json& config, const Json& context, bool internal) {
  if (!non_empty_object(context)) return;
  Json& configurable = ensure_object(config, "configurable");
  Json& run_context = ensure_object(config, "context");
  auto mirror = [&](const char* key) {
    if (!context.contains(key)) return;
    if (!configurable.contains(key)) configurable[key] = context[key];
    if (!run_context.contains(key)) run_context[key] = context[key];
  };
  // For an assistant other than the default, `build_run_config` has already set `agent_name` in
  // both sections, so the body's `context` no longer changes it.
  for (const char* k : kMirroredContextKeys) mirror(k);
  if (internal) mirror("non_interactive");
  for (const char* k : kRuntimeOnlyKeys)
    if (context.contains(k) && !run_context.contains(k)) run_context[k] = context[k];
  // For a caller with a user id outside the internal role, `inject_authenticated_user_context`
  // later overwrites this value with the authenticated id.
  if (context.contains("user_id") && !run_context.contains("user_id")) run_context["user_id"] = context["user_id"];
}

// Has to run after the merge: it assigns outright, so its values replace those the client's config
// or context brought in. A missing or null `context` is created, while any other value that is not
// an object is an error.
Result<void> inject_authenticated_user_context(Json& config, const RunCaller& caller, const Json& request_context) {
  if (!config.contains("context") || config["context"].is_null()) config["context"] = Json::object();
  Json& ctx = config["context"];
  if (!ctx.is_object()) return make_error("TYPE_ERROR", "run context must be a mapping");
  for (const char* k : kServerOwnedAuthKeys) {
    ctx.erase(k);
    if (config.contains("configurable") && config["configurable"].is_object()) config["configurable"].erase(k);
  }
  ctx["is_internal"] = caller.internal();
  // The channel user is taken from the request's own `context`, and only for an internal caller;
  // the loop above has already removed any copy that came in through the config.
  if (caller.internal() && request_context.is_object() && request_context.contains("channel_user_id") &&
      !request_context["channel_user_id"].is_null())
    ctx["channel_user_id"] = request_context["channel_user_id"];
  if (!caller.user_id || caller.user_id->empty()) return {};
  if (caller.system_role == "internal") {
    // The sidecar keeps no user database, so an owner named by an internal caller cannot be
    // resolved to an account for attribution: the internal caller stays anonymous here.
    ctx.erase("user_role");
    ctx.erase("oauth_provider");
    ctx.erase("oauth_id");
    return {};
  }
  // All four are assigned even when the caller has no provider or provider id: null then replaces
  // whatever the client sent under those keys.
  ctx["user_id"] = *caller.user_id;
  ctx["user_role"] = caller.system_role;
  ctx["oauth_provider"] = caller.oauth_provider ? Json(*caller.oauth_provider) : Json(nullptr);
  ctx["oauth_id"] = caller.oauth_id ? Json(*caller.oauth_id) : Json(nullptr);
  return {};
}

// Builds the base config from the client's one. Whichever branch is taken,
// `configurable.thread_id` ends up as `thread_id`, whatever thread the client's config named.
// `ceiling` bounds the recursion limit a client may ask for.
Result<Json> build_run_config(const std::string& thread_id, const Json& request_config, const Json& metadata,
                              const std::optional<std::string>& assistant_id, std::int64_t ceiling) {
  Json config = Json::object();
  config["recursion_limit"] = kDefaultRecursionLimit;
  if (non_empty_object(request_config)) {
    // The presence of `context` decides, even when it is null: the client's `configurable` is then
    // dropped and replaced by one that holds only the thread id. The warning lists the keys of the
    // dropped section, not their values.
    if (request_config.contains("context")) {
      if (request_config.contains("configurable")) {
        std::string keys;
        if (request_config["configurable"].is_object())
          for (auto it = request_config["configurable"].begin(); it != request_config["configurable"].end(); ++it)
            keys += (keys.empty() ? "" : ", ") + it.key();
        warn("Thread " + sanitize_log_param(thread_id) + ": request config has both context and configurable (" +
             sanitize_log_param(keys) + "); using context");
      }
      const Json& given = request_config["context"];
      Json context = Json::object();
      if (given.is_object()) {
        // `rfind` with position 0 is a prefix test: "__x" is left out, "_x" is kept.
        for (auto it = given.begin(); it != given.end(); ++it)
          if (it.key().rfind("__", 0) != 0) context[it.key()] = it.value();
      } else if (!given.is_null()) {
        return make_error("VALUE_ERROR", "request config 'context' must be a mapping or null.");
      }
      // Set after the copy so that a `thread_id` in the client's context loses.
      context["thread_id"] = thread_id;
      config["context"] = std::move(context);
      config["configurable"] = Json{{"thread_id", thread_id}};
    } else {
      Json configurable = request_config.contains("configurable") && request_config["configurable"].is_object()
                              ? request_config["configurable"]
                              : Json::object();
      configurable["thread_id"] = thread_id;
      config["configurable"] = std::move(configurable);
    }
    // This also copies the client's raw `recursion_limit` and `metadata`. The block below must
    // therefore follow, to replace the limit with the checked one, and the body's metadata is
    // merged into the copied object at the end.
    for (auto it = request_config.begin(); it != request_config.end(); ++it)
      if (it.key() != "context" && it.key() != "configurable") config[it.key()] = it.value();
    if (request_config.contains("recursion_limit")) {
      const Json& given = request_config["recursion_limit"];
      std::int64_t limit = kDefaultRecursionLimit;
      // With a ceiling of 1000, 50 stays 50 without a warning and 5000 becomes 1000 with one.
      // Zero, a negative number, a fraction or a text such as "50" falls back to the default
      // limit, also with a warning.
      if (given.is_number_integer() && given.get<std::int64_t>() > 0) limit = std::min(given.get<std::int64_t>(), ceiling);
      if (!(given.is_number_integer() && given.get<std::int64_t>() == limit))
        warn("recursion_limit " + sanitize_log_param(given.dump()) + " clamped to " + std::to_string(limit) +
             " (ceiling " + std::to_string(ceiling) + ")");
      config["recursion_limit"] = limit;
    }
  } else {
    config["configurable"] = Json{{"thread_id", thread_id}};
  }

  // " My_Agent " becomes "my-agent", while "my agent" is refused for its inner space. The default
  // assistant skips this block, so no `agent_name` or `run_name` is set for it here.
  if (assistant_id && *assistant_id != kDefaultAssistantId) {
    std::string name(linvo::base::unicode_trim(*assistant_id));
    for (char& c : name) {
      c = linvo::base::ascii_lower(c);
      if (c == '_') c = '-';
    }
    const bool valid = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!valid)
      return make_error("VALUE_ERROR", "Invalid assistant_id '" + *assistant_id +
                                           "': must contain only letters, digits, and hyphens after normalization.");
    Json& configurable = ensure_object(config, "configurable");
    Json& context = ensure_object(config, "context");
    auto text_of = [](const Json& obj, const char* k) -> std::optional<std::string> {
      if (obj.contains(k) && obj[k].is_string()) return obj[k].get<std::string>();
      return std::nullopt;
    };
    // A name given in the config wins over the assistant id, first from `configurable`, then from
    // `context`. An empty text in `configurable` selects the id at once and does not go on to look
    // in `context`.
    std::string effective = name;
    if (auto a = text_of(configurable, "agent_name"))
      effective = a->empty() ? name : *a;
    else if (auto b = text_of(context, "agent_name"))
      effective = b->empty() ? name : *b;
    configurable["agent_name"] = effective;
    context["agent_name"] = effective;
    // A `run_name` from the client's config was copied above and is kept. Both sections hold the
    // same name by now, so the fallback to `name` matters only when that name is blank, such as
    // two spaces.
    if (!config.contains("run_name")) {
      std::string run_name = name;
      for (const Json* src : {&context, &configurable}) {
        auto t = text_of(*src, "agent_name");
        if (t && !linvo::base::unicode_trim(*t).empty()) {
          run_name = *t;
          break;
        }
      }
      config["run_name"] = run_name;
    }
  }
  // The body's metadata is laid over the config's key by key: on the same key the body wins, and
  // the config's other keys stay.
  if (non_empty_object(metadata)) {
    Json& m = ensure_object(config, "metadata");
    for (auto it = metadata.begin(); it != metadata.end(); ++it) m[it.key()] = it.value();
  }
  return config;
}

namespace {

// Whether the checkpoint `read` names is stored, or the saver's error.
using CheckpointLookup = Result<bool> (*)(graph::Checkpointer&, const Json& read, const std::string& id);

// The run needs only to know that the checkpoint exists, and the one a caller names is nearly
// always the thread's latest: the latest read is the saver's cheap one (it shares the text and the
// parse it already holds, and keeps the parse for the run's own read of the latest just after),
// where a read by id parses the whole stored state again. Any other checkpoint, and any failure
// of the latest read, takes the read by id, whose answer and error are the ones given before.
Result<bool> checkpoint_stored(graph::Checkpointer& checkpointer, const Json& read, const std::string& id) {
  auto latest = checkpointer.latest_tuple(read);
  if (latest.ok() && *latest) {
    // The latest checkpoint settles the question only if its own id equals the named one. A
    // different, missing or non-text id proves nothing and falls through to the read by id.
    const Json& named = (*latest)->config;
    const auto configurable = named.find("configurable");
    if (configurable != named.end() && configurable->is_object()) {
      const auto latest_id = configurable->find("checkpoint_id");
      if (latest_id != configurable->end() && latest_id->is_string() && latest_id->get_ref<const std::string&>() == id)
        return true;
    }
  }
  LINVO_ASSIGN_OR_RETURN(auto found, checkpointer.get_tuple(read));
  return found.has_value();
}

// The former lookup: the named checkpoint read whole.
Result<bool> checkpoint_read_whole(graph::Checkpointer& checkpointer, const Json& read, const std::string&) {
  LINVO_ASSIGN_OR_RETURN(auto found, checkpointer.get_tuple(read));
  return found.has_value();
}

// Leaves `config` untouched until every check has passed, so a refused request never holds half a
// checkpoint. `stored` is the only thing in which the two public entry points differ.
Result<void> apply_checkpoint(Json& config, const RunCreateRequest& body, const std::string& thread_id,
                              graph::Checkpointer* checkpointer, CheckpointLookup stored) {
  std::optional<std::string> checkpoint_id = body.checkpoint_id;
  std::string ns;
  Json checkpoint_map;
  const Json& cp = body.checkpoint;
  // Null and `{}` both count as no checkpoint object; `body.checkpoint_id` alone can still name
  // one.
  if (!cp.is_null() && !(cp.is_object() && cp.empty())) {
    if (!cp.is_object()) return http_error(400, "checkpoint must be an object");
    if (cp.contains("thread_id") && !cp["thread_id"].is_null()) {
      const Json& t = cp["thread_id"];
      // A value that is not text is compared by its JSON form, so the number 42 matches the thread
      // "42".
      const std::string text = t.is_string() ? t.get<std::string>() : t.dump();
      if (text != thread_id) return http_error(400, "checkpoint thread_id does not match request thread_id");
    }
    if (cp.contains("checkpoint_id") && !cp["checkpoint_id"].is_null()) {
      const Json& c = cp["checkpoint_id"];
      std::string text = c.is_string() ? c.get<std::string>() : c.dump();
      // The id inside the object overrides `body.checkpoint_id`, but an empty one leaves that in
      // force.
      if (!text.empty()) checkpoint_id = text;
    }
    if (cp.contains("checkpoint_ns") && !cp["checkpoint_ns"].is_null())
      ns = cp["checkpoint_ns"].is_string() ? cp["checkpoint_ns"].get<std::string>() : cp["checkpoint_ns"].dump();
    if (cp.contains("checkpoint_map")) checkpoint_map = cp["checkpoint_map"];
  }
  // Without an id the namespace and the map read above have no effect. The test for a checkpointer
  // comes after this, so a run that names no checkpoint is not refused for lack of one.
  if (!checkpoint_id || checkpoint_id->empty()) return {};
  if (!checkpointer) return http_error(503, "Checkpointer not available");
  Json read = graph::checkpoint_config(thread_id, ns, *checkpoint_id);
  if (!checkpoint_map.is_null()) read["configurable"]["checkpoint_map"] = checkpoint_map;
  // Three outcomes are kept apart: a failed lookup is logged with its cause and answered with a
  // general 500, a checkpoint that is not stored is a 404, and only a stored one goes on.
  auto found = stored(*checkpointer, read, *checkpoint_id);
  if (!found) {
    http::log_line(kLogger, http::LogLevel::error,
                   "Failed to validate checkpoint " + sanitize_log_param(*checkpoint_id) + ": " + found.error());
    return http_error(500, "Failed to validate checkpoint");
  }
  if (!*found) return http_error(404, "Checkpoint " + *checkpoint_id + " not found");
  // `ensure_object` would silently replace a bad value here, so it is refused first.
  if (config.contains("configurable") && !config["configurable"].is_object())
    return http_error(400, "request config configurable must be an object");
  Json& configurable = ensure_object(config, "configurable");
  // These overwrite the client's own entries, so the run gets exactly the thread, namespace and id
  // that were just looked up.
  configurable["thread_id"] = thread_id;
  configurable["checkpoint_ns"] = ns;
  configurable["checkpoint_id"] = *checkpoint_id;
  if (!checkpoint_map.is_null()) configurable["checkpoint_map"] = checkpoint_map;
  return {};
}

}  // namespace

Result<void> apply_checkpoint_to_run_config(Json& config, const RunCreateRequest& body, const std::string& thread_id,
                                            graph::Checkpointer* checkpointer) {
  return apply_checkpoint(config, body, thread_id, checkpointer, checkpoint_stored);
}

Result<void> TEST_former_apply_checkpoint_to_run_config(Json& config, const RunCreateRequest& body,
                                                        const std::string& thread_id,
                                                        graph::Checkpointer* checkpointer) {
  return apply_checkpoint(config, body, thread_id, checkpointer, checkpoint_read_whole);
}

namespace {

// Step 8: the thread row follows the run. Never fails the request.
void upsert_thread_meta(runtime::ThreadMetaStore& store, const std::string& thread_id, const RunCreateRequest& body,
                        const RunCaller& caller) {
  // The owner a caller acts for goes before the caller itself; with neither, the store is read and
  // written without a user filter.
  const runtime::UserArg scope = caller.owner_user_id ? runtime::UserArg(*caller.owner_user_id)
                                 : caller.user_id     ? runtime::UserArg(*caller.user_id)
                                                      : runtime::UserArg(runtime::NO_USER_FILTER);
  // Logs and returns nothing, so `return fail(...)` ends the upsert while the request goes on.
  auto fail = [&](const std::string& why) {
    warn("Failed to upsert thread_meta for " + sanitize_log_param(thread_id) + " (non-fatal): " + why);
  };
  // Two levels: a false `row` is a store failure, a false `*row` means no row is visible in this
  // scope.
  auto row = store.get(thread_id, scope);
  if (!row) return fail(row.error());
  // A row hidden from the owner's scope may still exist. The read without a filter tells that case
  // from a truly absent row; without it the code below would try to create a row for a thread that
  // already has one.
  if (!*row && caller.owner_user_id) {
    auto any = store.get(thread_id, runtime::NO_USER_FILTER);
    if (!any) return fail(any.error());
    if (*any) {
      // A row is claimed only while it has no owner; another owner's row is never taken over.
      if (!(**any)["user_id"].is_null()) return fail("the thread belongs to another owner");
      auto moved = store.update_owner(thread_id, *caller.owner_user_id, runtime::NO_USER_FILTER);
      if (!moved) return fail(moved.error());
      // Read again in the owner's scope so that the claimed row takes the status update below
      // instead of the create.
      row = store.get(thread_id, scope);
      if (!row) return fail(row.error());
    }
  }
  if (!*row) {
    auto made = store.create(thread_id, body.assistant_id, scope, std::nullopt,
                             body.metadata.is_object() ? body.metadata : Json::object());
    if (!made) fail(made.error());
    return;
  }
  auto st = store.update_status(thread_id, "running", scope);
  if (!st) fail(st.error());
}

// If the app config cannot be loaded, 1000 still bounds what a request may ask for.
std::int64_t recursion_ceiling() {
  auto config = config::get_app_config();
  return config.ok() ? (*config)->max_recursion_limit : 1000;
}

// A missing, null or empty name passes as no choice of model. Any other value is turned into text
// the same way as in `start_run`, so the name compared here is the one put on the record. If the
// list of models cannot be loaded, the answer is a 503 rather than an unchecked name.
Result<void> check_model(const RunCreateRequest& body) {
  if (!body.context.is_object() || !body.context.contains("model_name")) return {};
  const Json& v = body.context["model_name"];
  if (v.is_null()) return {};
  const std::string name = v.is_string() ? v.get<std::string>() : v.dump();
  if (name.empty()) return {};
  auto config = config::get_app_config();
  if (!config) return http_error(503, "Configuration not available");
  for (const auto& m : (*config)->models)
    if (m.name == name) return {};
  return http_error(400, "Model '" + name + "' is not in the configured model allowlist");
}

// What a Langfuse collector groups this run's traces by; the environment is the deployment's own.
http::TraceMetadataArgs run_trace_metadata_args(const std::string& thread_id, const std::optional<std::string>& user_id,
                                                const RunCreateRequest& body,
                                                const std::optional<std::string>& model_name) {
  http::TraceMetadataArgs args;
  args.thread_id = thread_id;
  args.user_id = user_id;
  args.assistant_id = body.assistant_id;
  args.model_name = model_name;
  // `KESTRUM_ENV` goes before `ENVIRONMENT`, and a variable set to an empty text counts as unset.
  for (const char* name : {"KESTRUM_ENV", "ENVIRONMENT"})
    if (const char* v = std::getenv(name); v && *v) {
      args.environment = v;
      break;
    }
  if (body.metadata.is_object() && body.metadata.contains("kestrum_trace_id") && body.metadata["kestrum_trace_id"].is_string())
    args.trace_id = body.metadata["kestrum_trace_id"].get<std::string>();
  return args;
}

// The factory with the starting thread's configuration override set around each build. The
// worker may build on another thread, where that thread-bound scope would not be seen; a scope
// never spans a suspension on the runtime loop, so the one in force now is the one its build
// there would have seen.
runtime::AgentFactory with_callers_app_config(runtime::AgentFactory factory) {
  auto scoped = config::peek_current_app_config();
  if (!scoped || !factory) return factory;
  return [factory = std::move(factory), scoped = std::move(scoped)](const Json& run_config) {
    struct Pop {
      ~Pop() { config::pop_current_app_config(); }
    };
    // Pushed before `pop` is constructed, so the destructor undoes a push that did happen, also
    // when the factory throws.
    config::push_current_app_config(scoped);
    const Pop pop;
    return factory(run_config);
  };
}

}  // namespace

// Returns a closure and builds nothing yet: the app config, the model factory slot and the tracing
// callbacks are looked up at each call.
runtime::EvaluatorModelFactory goal_evaluator_model_factory(std::optional<std::string> model_name,
                                                            http::TraceMetadataArgs trace) {
  return [model_name = std::move(model_name),
          trace = std::move(trace)]() -> linvo::base::Result<std::shared_ptr<graph::ChatModel>> {
    LINVO_ASSIGN_OR_RETURN(auto app, config::get_app_config());
    const auto& create = agents::lead_agent_slots().create_chat_model;
    if (!create) return linvo::base::Error("NO_MODEL_CLIENT", "no chat-model factory is installed");
    agents::ChatModelRequest r;
    // Without a chosen model the first configured one is used; with no models configured the name
    // is empty.
    r.name = model_name.value_or(app->models.empty() ? std::string() : app->models.front().name);
    r.thinking_enabled = false;
    r.app_config = app;
    LINVO_ASSIGN_OR_RETURN(auto model, create(r));
    LINVO_ASSIGN_OR_RETURN(auto tracing, http::build_tracing_callbacks());
    if (tracing.empty()) return model;
    // A copy, because the captured `trace` is const inside the closure and serves later calls too.
    // Replacing the assistant and the model marks the evaluator's traces as its own, while thread
    // and user stay those of the run.
    http::TraceMetadataArgs args = trace;
    args.assistant_id = "goal_evaluator";
    args.model_name = r.name;
    Json config = Json::object();
    http::inject_langfuse_metadata(config, args, config::get_explicitly_enabled_tracing_providers());
    return http::attach_tracing(std::move(model), std::move(tracing), config.value("metadata", Json::object()));
  };
}

// The parameters are taken by value so that they live in the coroutine frame: references to a
// caller's temporaries could dangle after the first suspension.
asio::awaitable<Result<runtime::RunRecordPtr>> start_run(RunCreateRequest body, std::string thread_id, RunCaller caller,
                                                         RuntimeAccess rt) {
  auto bridge = rt.stream_bridge();
  if (!bridge) co_return http_error(503, bridge.detail());
  auto manager = rt.run_manager();
  if (!manager) co_return http_error(503, manager.detail());
  auto ctx = rt.run_context();
  if (!ctx) co_return http_error(503, ctx.detail());

  // Any text other than "cancel" counts as "continue".
  const std::string disconnect = body.on_disconnect == "cancel" ? "cancel" : "continue";
  LINVO_CO_TRY(check_model(body));
  std::optional<std::string> model_name;
  if (body.context.is_object() && body.context.contains("model_name") && !body.context["model_name"].is_null()) {
    const Json& v = body.context["model_name"];
    model_name = v.is_string() ? v.get<std::string>() : v.dump();
    // An empty name becomes no name, in line with `check_model`, so that the evaluator falls back
    // to the first configured model.
    if (model_name->empty()) model_name.reset();
  }

  const auto& owner = caller.owner_user_id;
  if (caller.user_id) {
    if (!ctx->thread_store) co_return http_error(503, "Thread metadata store not available");
    LINVO_CO_ASSIGN_OR_RETURN(bool ok, ctx->thread_store->check_access(thread_id, *caller.user_id));
    // An internal caller acting for an owner gets a second check under the owner's id. If that
    // fails too, the answer is a 404 that does not tell the caller whether the thread exists.
    if (!ok && owner && caller.system_role == "internal") {
      LINVO_CO_ASSIGN_OR_RETURN(ok, ctx->thread_store->check_access(thread_id, *owner));
    }
    if (!ok) co_return http_error(404, "Thread " + thread_id + " not found");
  }

  // What the request could get wrong is settled before the record exists.
  const bool internal = caller.internal();
  Json graph_input;
  // A resume value takes the place of the input, and `body.input` is then not checked or passed to
  // the graph. A null `resume` counts as none.
  if (body.command.is_object() && body.command.contains("resume") && !body.command["resume"].is_null()) {
    graph::Command resume;
    resume.resume = body.command["resume"];
    graph_input = graph::command_input(resume);
  } else {
    LINVO_CO_ASSIGN_OR_RETURN(graph_input, normalize_input(body.input, internal));
  }
  // The order of the next steps matters: the checkpoint overwrites entries of the base config, the
  // merge fills only what is still missing, and the identity step comes after both so that its
  // values stand.
  LINVO_CO_ASSIGN_OR_RETURN(Json config,
                            build_run_config(thread_id, body.config, body.metadata, body.assistant_id, recursion_ceiling()));
  LINVO_CO_TRY(apply_checkpoint_to_run_config(config, body, thread_id, ctx->checkpointer.get()));
  merge_run_context_overrides(config, body.context, internal);
  if (!internal) strip_internal_context_keys(config);
  LINVO_CO_TRY(inject_authenticated_user_context(config, caller, body.context));
  http::inject_langfuse_metadata(config, run_trace_metadata_args(thread_id, owner ? owner : caller.user_id, body, model_name),
                           config::get_explicitly_enabled_tracing_providers());

  runtime::AdmissionRequest admission;
  admission.thread_id = thread_id;
  admission.assistant_id = body.assistant_id;
  admission.on_disconnect = disconnect;
  admission.metadata = body.metadata.is_object() ? body.metadata : Json::object();
  // The record keeps the input as the client sent it and the client's own config with its secrets
  // redacted, not the config built above.
  admission.kwargs = Json{{"input", body.input}, {"config", runtime::redact_config_secrets(body.config)}};
  admission.multitask_strategy = body.multitask_strategy;
  admission.model_name = model_name;
  // The record's user is the bound current user: the owner override, else the caller. It is
  // passed explicitly because the loop's coroutines share one thread and no binding survives a
  // suspension there.
  admission.user_id = owner ? owner : caller.user_id;

  runtime::RunRecordPtr record;
  {
    // Held only for the admission and released at the end of this block, so the thread row and the
    // start of the agent do not wait under it. Admissions for the same thread take turns here.
    auto guard = co_await runtime::lock_async(runtime::goal_thread_lock((*manager)->executor(), thread_id));
    auto created = co_await (*manager)->create_or_reject(admission);
    if (!created) {
      // Only these two manager errors get a status of their own; another one goes on with its code
      // unchanged.
      if (created.is("CONFLICT")) co_return http_error(409, created.detail());
      if (created.is("UNSUPPORTED_STRATEGY")) co_return http_error(501, created.detail());
      co_return std::move(created).take_error();
    }
    record = *created;
  }

  if (ctx->thread_store) {
    // In the conversation's lane where graphs have loops of their own and the store allows it:
    // after the rows of the thread's earlier run, with the owner bound there as here (taken now:
    // no binding survives the wait).
    std::optional<runtime::CurrentUserScope> bound;
    if (owner) bound.emplace(*owner);
    auto* store = ctx->thread_store.get();
    // The lambda refers to locals of this frame, so the call has to be awaited below before the
    // frame goes on or ends.
    std::function<bool()> upsert = runtime::with_current_user([&] {
      const graph::RunTraceSpan span(thread_id, "thread_upsert");
      upsert_thread_meta(*store, thread_id, body, caller);
      return true;
    });
    auto call = runtime::run_in_thread_lane_when(ctx->graph_executor && store->takes_calls_from_any_thread(), thread_id,
                                                 std::move(upsert));
    // The binding ends before the wait, since other coroutines on this thread would otherwise run
    // as this owner. `with_current_user` was applied while it was in force.
    bound.reset();
    co_await std::move(call);
  }

  runtime::AgentFactory factory = agents::agent_factory_resolver()(body.assistant_id);
  if (!factory) {
    // No agent to run: the record is finished at once rather than left pending.
    co_await (*manager)->set_status(record->run_id, runtime::RunStatus::error, std::string("no agent factory for this assistant"));
    (*bridge)->publish_end(record->run_id);
    // The record stays behind, marked as failed, and this code has no row in the refusal table, so
    // `refusal_response` answers it with a 500.
    co_return make_error("RUNTIME_ERROR", "no agent factory");
  }
  runtime::RunAgentRequest run;
  run.bridge = *bridge;
  run.manager = *manager;
  run.record = record;
  // `ctx` is moved from here on; the checkpointer, the thread store and the executor have to be
  // used before this line.
  run.ctx = std::move(*ctx);
  run.agent_factory = with_callers_app_config(std::move(factory));
  run.graph_input = std::move(graph_input);
  run.config = std::move(config);
  run.stream_modes = normalize_stream_modes(body.stream_mode);
  run.stream_subgraphs = body.stream_subgraphs;
  run.interrupt_before = body.interrupt_before;
  run.interrupt_after = body.interrupt_after;
  // The goal evaluator: the run's model profile (else the default one) with thinking off, built
  // only when a goal is pursued.
  run.goal_evaluator_model =
      goal_evaluator_model_factory(model_name, run_trace_metadata_args(thread_id, admission.user_id, body, model_name));
  // An interrupted first turn gets the title middleware's local title; no model is asked.
  run.local_title = [](const Json& state) -> std::optional<std::string> {
    // Read when the title is needed, not when the run starts; if the app config cannot be loaded,
    // the separate title config is used.
    auto app = config::get_app_config();
    config::TitleConfig settings = app.ok() && *app ? (*app)->title : *config::get_title_config();
    return agents::middlewares::TitleMiddleware(std::move(settings)).generate_title_result(state, true);
  };
  // Not awaited: the caller gets the record back without waiting for the agent's result.
  runtime::start_run_agent(std::move(run));
  co_return record;
}

}  // namespace kestrum::gateway::services
