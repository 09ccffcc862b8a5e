/*
 * Connects agents to a long-term memory backend chosen by configuration. A registry maps backend
 * names and class paths to factories, and the first successful lookup builds one manager that the
 * whole process then shares. Conversations reach it through the hook that runs before
 * summarization and the middleware that runs after the agent, while the memory tools let the model
 * search and edit single facts. A backend must be registered before that first lookup, because
 * later configurations are ignored until the manager is reset. The manager's lock is taken before
 * the registry's, and that order must hold.
 */
#include "sidecar/kestrum/agents/memory.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/unicode.hpp"
#include "sidecar/kestrum/config/runtime_paths.hpp"
#include "sidecar/kestrum/sandbox/middleware.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"
#include "sidecar/kestrum/runtime/user_context.hpp"

namespace kestrum::agents::memory {

namespace fs = std::filesystem;
using linvo::base::Error;
using linvo::base::Result;
using middlewares::LogLevel;
using middlewares::mw_log;

// A backend that does not override the fact operations inherits these versions, so a caller gets
// an UNSUPPORTED error naming the backend. The memory tools ask the matching `supports_` method
// first and word the refusal themselves.
Result<MemoryManager::CreatedFact> MemoryManager::create_fact(const std::string&, const std::string&, double, const Opt&,
                                                              const Opt&) {
  return Error("UNSUPPORTED", "memory backend " + class_name() + " does not support create_fact");
}
Result<Json> MemoryManager::update_fact(const std::string&, const Opt&, const Opt&, std::optional<double>, const Opt&,
                                        const Opt&) {
  return Error("UNSUPPORTED", "memory backend " + class_name() + " does not support update_fact");
}
Result<Json> MemoryManager::delete_fact(const std::string&, const Opt&, const Opt&) {
  return Error("UNSUPPORTED", "memory backend " + class_name() + " does not support delete_fact");
}

namespace {

// Two indexes over the factories: the short name, and the class path written as module, colon,
// class. The constructor enters the no-op backend in both, so it resolves before anything else has
// registered.
struct Registry {
  std::mutex mu;
  std::map<std::string, ManagerFactory> by_name;
  std::map<std::string, ManagerFactory> by_path;
  Registry() {
    ManagerFactory noop = [](Json c) -> std::shared_ptr<MemoryManager> {
      return std::make_shared<NoopMemoryManager>(std::move(c));
    };
    by_name["noop"] = noop;
    by_path["kestrum.agents.memory.backends.noop:NoopMemoryManager"] = noop;
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

// Guards `manager` alone. It is separate from the registry's mutex because a backend is resolved,
// under the registry's lock, while this one is held.
std::mutex manager_mu;
std::shared_ptr<MemoryManager> manager;

std::string single_quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

// Sorted, since the map is ordered. It takes the registry lock itself, so a caller must not
// already hold it: the mutex is not recursive.
std::vector<std::string> known_backends() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  for (const auto& [name, _] : r.by_name) out.push_back(name);
  return out;
}

// A second registration under the same name or path replaces the first, but a manager already
// built stays in use until the reset. With an empty class path the backend is reachable by name
// only. The factory is copied into the first map before it is moved into the second.
void register_backend(const std::string& name, const std::string& class_path, ManagerFactory factory) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.by_name[name] = factory;
  if (!class_path.empty()) r.by_path[class_path] = std::move(factory);
}

// An exact backend name wins; otherwise the value is read as a class path. Both pkg.mod:Cls and
// pkg.mod.Cls are looked up as pkg.mod:Cls, the first split at its first colon, the second at its
// last dot.
Result<ManagerFactory> resolve_manager_class(const std::string& value) {
  auto& r = registry();
  std::string detail;
  {
    // The lock must end with this block: the error text below calls known_backends, which takes
    // the same mutex and would otherwise block forever.
    std::lock_guard lock(r.mu);
    if (auto it = r.by_name.find(value); it != r.by_name.end()) return it->second;
    std::string module, cls;
    if (auto colon = value.find(':'); colon != std::string::npos) {
      module = value.substr(0, colon);
      cls = value.substr(colon + 1);
    } else if (auto dot = value.rfind('.'); dot != std::string::npos) {
      module = value.substr(0, dot);
      cls = value.substr(dot + 1);
    }
    // A value such as ":Cls" or a bare unknown word leaves a part empty; it gets the general
    // message without a detail.
    if (!module.empty() && !cls.empty()) {
      if (auto it = r.by_path.find(module + ":" + cls); it != r.by_path.end()) return it->second;
      // The colon is part of the prefix, so module a.b does not match an entry of a.bc.
      const bool module_known = std::any_of(r.by_path.begin(), r.by_path.end(), [&](const auto& e) {
        return e.first.rfind(module + ":", 0) == 0;
      });
      // Nothing is imported here; the two wordings only tell whether some registered path has the
      // same module.
      detail = module_known ? "attribute " + single_quoted(cls) + " not found in " + single_quoted(module)
                            : "cannot import module " + single_quoted(module) + ": No module named " + single_quoted(module);
    }
  }
  std::string known;
  for (const auto& n : known_backends()) known += (known.empty() ? "" : ", ") + single_quoted(n);
  std::string text = "memory.manager_class=" + single_quoted(value) + " is not a registered backend name (known: [" + known +
                     "]) nor a resolvable 'pkg.mod:Cls' path";
  if (!detail.empty()) text += ": " + detail;
  text += ". Fix memory.manager_class in config; refusing to silently fall back to a different storage backend "
          "(memory is persistent state -- a wrong store is a silent data-integrity footgun).";
  return Error("MEMORY_CONFIG", text);
}

// Fills in where the backend stores its data and passes the other settings through. A missing,
// empty or non-string path becomes the state directory, a relative one is joined to it: with
// /srv/state, "mem/../store" gives /srv/state/store. An absolute path stays as written.
Result<Json> complete_backend_config(const Json& configured, const std::string& state_dir) {
  Json out = configured.is_object() ? configured : Json::object();
  const Json sp = out.value("storage_path", Json());
  std::string path = sp.is_string() ? sp.get<std::string>() : "";
  if (path.empty()) path = state_dir;
  else if (!fs::path(path).is_absolute()) path = (fs::path(state_dir) / path).lexically_normal().string();
  std::error_code ec;
  // A path that does not exist yet is accepted; only an existing non-directory is refused. The
  // `error_code` overloads report a failed check through `ec` instead of throwing.
  if (fs::exists(path, ec) && !fs::is_directory(path, ec))
    return Error("MEMORY_CONFIG", "memory.backend_config.storage_path=" + single_quoted(path) +
                                      " is a file; the storage path must be a root directory under which each "
                                      "user's memory lives at users/<uid>/memory.json");
  out["storage_path"] = path;
  return out;
}

Result<std::shared_ptr<MemoryManager>> get_memory_manager(const config::MemoryConfig& cfg,
                                                          std::optional<std::string> state_dir) {
  // Held for the whole build, so two first callers cannot create two managers. A factory must
  // therefore not call back into this function or the reset.
  std::lock_guard lock(manager_mu);
  // Once a manager exists, both arguments are ignored. A failed attempt stores nothing, so the
  // next call tries again.
  if (manager) return manager;
  LINVO_ASSIGN_OR_RETURN(ManagerFactory factory, resolve_manager_class(cfg.manager_class));
  if (!state_dir) {
    auto home = config::runtime_paths::runtime_home();
    if (!home.ok()) return Error(home.error());
    state_dir = *home;
  }
  // The round trip through text gives the factory a `Json` of its own that shares nothing with
  // `cfg`.
  Json configured = Json::parse(cfg.backend_config.get().dump());
  LINVO_ASSIGN_OR_RETURN(Json completed, complete_backend_config(configured, *state_dir));
  // The factory has to return a manager, not null, because the log line asks it for its class name
  // at once.
  manager = factory(std::move(completed));
  mw_log(LogLevel::info, "Memory manager resolved: " + manager->class_name() + " (manager_class='" + cfg.manager_class + "')");
  return manager;
}

void reset_memory_manager() {
  std::lock_guard lock(manager_mu);
  // Drops only the shared reference. Tools that were built with the old manager keep it alive and
  // go on using it, while the next lookup builds a new one.
  manager.reset();
}

namespace {

// The lookup happens at each call, not when the function is made, so callers pick up a new manager
// after a reset and a failed lookup is retried. Failure becomes a warning and null.
std::function<std::shared_ptr<MemoryManager>()> default_manager(config::MemoryConfig cfg) {
  return [cfg]() -> std::shared_ptr<MemoryManager> {
    auto m = get_memory_manager(cfg);
    if (!m.ok()) {
      mw_log(LogLevel::warning, "memory manager unavailable: " + m.error());
      return nullptr;
    }
    return *m;
  };
}

// Accepts 1 to 512 bytes of printable ASCII after trimming: " ab-1 " gives "ab-1", while a tab or
// an accented letter inside rejects the whole id instead of being cut out.
std::optional<std::string> trace_id_of(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string t(linvo::base::unicode_trim(v.get<std::string>()));
  if (t.empty() || t.size() > 512) return std::nullopt;
  for (unsigned char c : t)
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  return t;
}

}  // namespace

middlewares::BeforeSummarizationHook memory_flush_hook(config::MemoryConfig cfg,
                                                       std::function<std::shared_ptr<MemoryManager>()> get) {
  if (!get) get = default_manager(cfg);
  return [cfg, get](const middlewares::SummarizationEvent& e) -> Result<void> {
    // Memory being off, or an event without a thread, is a success with nothing to do. A missing
    // manager is an error here, whereas the middleware below passes over it.
    if (!cfg.enabled || !e.thread_id) return linvo::base::ok_result();
    auto m = get();
    if (!m) return Error("MEMORY_UNAVAILABLE", "no memory manager");
    // Only the messages about to be summarized are handed over. The user comes from the event's
    // own runtime.
    m->add_nowait(*e.thread_id, e.messages_to_summarize, e.agent_name, sandbox::resolve_runtime_user_id(e.runtime));
    return linvo::base::ok_result();
  };
}

// Returns a null `Json` on every path, so it has no state update to offer, and a missing thread
// id, empty conversation or unavailable manager merely skips the memory step.
Result<Json> MemoryMiddleware::after_agent(const Json& state, graph::RunScope& scope) {
  if (!config_.enabled) return Json();
  const Json tid = scope.context.value("thread_id", Json());
  if (!tid.is_string() || tid.get<std::string>().empty()) {
    mw_log(LogLevel::debug, "MemoryMiddleware: no thread_id; skipping memory update");
    return Json();
  }
  const Json& messages = graph::messages_in(state);
  if (!messages.is_array() || messages.empty()) return Json();
  auto m = manager_ ? manager_() : default_manager(config_)();
  if (!m) return Json();
  // The run context is asked first, then its metadata. An id that fails the check counts as
  // missing, so a malformed one in the context still lets the metadata's id be used.
  std::optional<std::string> trace = trace_id_of(scope.context.value("kestrum_trace_id", Json()));
  if (!trace) {
    const Json md = scope.context.value("metadata", Json::object());
    if (md.is_object()) trace = trace_id_of(md.value("kestrum_trace_id", Json()));
  }
  // Passes the full message list of the state, not just the latest turn.
  m->add(tid.get<std::string>(), messages, agent_name_, runtime::get_effective_user_id(), trace);
  return Json();
}

// ---------------------------------------------------------------- tools

namespace {

std::string json_text(const Json& v, bool ascii) { return v.dump(-1, ' ', ascii, Json::error_handler_t::replace); }
Json error_obj(const std::string& text) { return Json{{"error", text}}; }

// The form in which two facts are compared: " Likes Tea" and "likes tea" are equal, but case is
// folded for ASCII letters only, so É and é stay different.
std::string content_key(const std::string& s) {
  std::string t = linvo::base::ascii_lower(linvo::base::unicode_trim(s));
  return t;
}

// One class serves all the memory tools; they differ in schema and `Body`. Agent and user are
// taken from the run, not from the model's arguments, so a call cannot name someone else's memory.
// Bodies report failures as an object with an "error" key, which reaches the model as an ordinary
// tool message.
class MemoryTool final : public graph::Tool {
 public:
  using Body = std::function<Json(MemoryManager&, const Json& args, const Opt& agent, const Opt& user)>;
  MemoryTool(std::string name, std::string description, Json schema, bool ascii, std::shared_ptr<MemoryManager> m, Body body)
      : name_(std::move(name)), description_(std::move(description)), schema_(std::move(schema)), ascii_(ascii),
        manager_(std::move(m)), body_(std::move(body)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  Json args_schema() const override { return schema_; }
  graph::Task<graph::ToolOutput> ainvoke(const graph::ToolCall& call, graph::RunScope& scope) override {
    const Json a = scope.context.value("agent_name", Json());
    const Opt agent = a.is_string() && !a.get<std::string>().empty() ? Opt(a.get<std::string>()) : Opt();
    const Opt user = sandbox::resolve_runtime_user_id(&scope);
    // Arguments that are not an object become an empty one, because the bodies read them with
    // `value`, which throws on other types.
    const Json out = manager_ ? body_(*manager_, call.args.is_object() ? call.args : Json::object(), agent, user)
                              : error_obj("memory manager unavailable");
    co_return graph::ToolOutput{graph::tool_message(json_text(out, ascii_), call.id, name_), std::nullopt};
  }

 private:
  std::string name_, description_;
  Json schema_;
  bool ascii_;
  std::shared_ptr<MemoryManager> manager_;
  Body body_;
};

// A value of another type counts as not given, like a missing key.
Opt opt_text(const Json& args, const char* key) {
  const Json v = args.value(key, Json());
  return v.is_string() ? Opt(v.get<std::string>()) : Opt();
}

// Keeps the error code out of what the model reads: a text that carries one is cut to its detail,
// others pass whole.
std::string status_of_error(const std::string& e) {
  linvo::base::Error err(e);
  return err.code().empty() ? e : std::string(err.detail());
}

}  // namespace

std::vector<std::shared_ptr<graph::Tool>> get_memory_tools(std::shared_ptr<MemoryManager> m) {
  std::vector<std::shared_ptr<graph::Tool>> out;
  auto schema = [](Json props, Json required) {
    return Json{{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
  };
  // The only one of these tools with `ascii` off, so facts in other scripts come back as written
  // instead of as escapes.
  out.push_back(std::make_shared<MemoryTool>(
      "memory_search", "Search the user's long-term memory for facts relevant to a query.",
      schema({{"query", {{"type", "string"}}}, {"category", {{"type", "string"}}}, {"limit", {{"type", "integer"}, {"default", 10}}}},
             {"query"}),
      false, m, [](MemoryManager& mm, const Json& a, const Opt& agent, const Opt& user) {
        const Json l = a.value("limit", Json(10));
        const long long limit = l.is_number_integer() ? l.get<long long>() : 10;
        Json results = mm.search(a.value("query", std::string()), limit, user, agent, opt_text(a, "category"));
        // Anything but an array counts as no result, so "count" is the number of facts listed.
        if (!results.is_array()) results = Json::array();
        return Json{{"results", results}, {"count", results.size()}};
      }));
  out.push_back(std::make_shared<MemoryTool>(
      "memory_add", "Store one new fact in the user's long-term memory (facts have id, content, category, confidence, createdAt and source).",
      schema({{"content", {{"type", "string"}}}, {"category", {{"type", "string"}, {"default", "context"}}},
              {"confidence", {{"type", "number"}, {"default", 0.7}}}},
             {"content"}),
      true, m, [](MemoryManager& mm, const Json& a, const Opt& agent, const Opt& user) -> Json {
        const std::string content(linvo::base::unicode_trim(a.value("content", std::string())));
        if (content.empty()) return error_obj("empty content");
        // `get_memory` and `search` take the user before the agent, while the create, update and
        // delete calls take the agent first. Both are optional strings, so a swapped pair there
        // would still compile.
        const Json doc = mm.get_memory(user, agent);
        // Compares against the facts of this user and agent before anything is stored; entries
        // without text content are passed over. As this precedes the support check, a duplicate is
        // reported even by a backend that cannot add facts.
        if (doc.is_object() && doc.value("facts", Json()).is_array())
          for (const auto& f : doc["facts"])
            if (f.is_object() && f.value("content", Json()).is_string() &&
                content_key(f["content"].get<std::string>()) == content_key(content))
              return error_obj("Duplicate fact");
        if (!mm.supports_create_fact()) return error_obj("memory backend " + mm.class_name() + " does not support create_fact");
        const Json c = a.value("confidence", Json(0.7));
        const double confidence = c.is_number() ? c.get<double>() : 0.7;
        auto r = mm.create_fact(content, a.value("category", std::string("context")), confidence, agent, user);
        if (!r.ok()) return error_obj(status_of_error(r.error()));
        // The call can succeed without an id, which means the new fact was not kept; it must not
        // be reported as added.
        if (!r->fact_id) return error_obj("Fact was not stored because memory.max_facts kept higher-confidence facts");
        return Json{{"fact_id", *r->fact_id}, {"status", "added"}};
      }));
  out.push_back(std::make_shared<MemoryTool>(
      "memory_update", "Change the content, category or confidence of a stored fact.",
      schema({{"fact_id", {{"type", "string"}}}, {"content", {{"type", "string"}}}, {"category", {{"type", "string"}}},
              {"confidence", {{"type", "number"}}}},
             {"fact_id"}),
      true, m, [](MemoryManager& mm, const Json& a, const Opt& agent, const Opt& user) -> Json {
        if (!mm.supports_update_fact()) return error_obj("memory backend " + mm.class_name() + " does not support update_fact");
        const std::string id = a.value("fact_id", std::string());
        // Left empty when not given, with no default as in `memory_add`: a 0.7 here would send a
        // confidence the model never stated when it only wants to change the text.
        std::optional<double> conf;
        if (a.value("confidence", Json()).is_number()) conf = a["confidence"].get<double>();
        auto r = mm.update_fact(id, opt_text(a, "content"), opt_text(a, "category"), conf, agent, user);
        // KEY_ERROR is how a backend says the id is unknown; the model gets the id back so that it
        // can correct it. Deletion below treats it the same way.
        if (!r.ok()) return error_obj(r.is("KEY_ERROR") ? "Fact not found: " + id : status_of_error(r.error()));
        return Json{{"fact_id", id}, {"status", "updated"}};
      }));
  out.push_back(std::make_shared<MemoryTool>(
      "memory_delete", "Delete a stored fact.", schema({{"fact_id", {{"type", "string"}}}}, {"fact_id"}), true, m,
      [](MemoryManager& mm, const Json& a, const Opt& agent, const Opt& user) -> Json {
        if (!mm.supports_delete_fact()) return error_obj("memory backend " + mm.class_name() + " does not support delete_fact");
        const std::string id = a.value("fact_id", std::string());
        auto r = mm.delete_fact(id, agent, user);
        if (!r.ok()) return error_obj(r.is("KEY_ERROR") ? "Fact not found: " + id : status_of_error(r.error()));
        return Json{{"fact_id", id}, {"status", "deleted"}};
      }));
  return out;
}

}  // namespace kestrum::agents::memory
