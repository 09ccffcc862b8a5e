// Module "memory": the caller's long-term memory document through the configured back end, and
// the memory settings. The routes choose the owner, call the back end and pass its document
// through one reply shape, so a back end that stores little still answers the full document.
#include <exception>

#include "base/unicode.hpp"
#include "sidecar/gateway/http/body.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/routers/stock_request.hpp"
#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/kestrum/agents/memory.hpp"

namespace kestrum::gateway::routers {

namespace memory_routes {

using linvo::base::FieldPath;
using linvo::base::ObjectReader;
using linvo::base::ValidationIssues;
using linvo::base::VJson;
using OJson = nlohmann::ordered_json;
namespace mem = agents::memory;

constexpr const char* kLogger = "kestrum.gateway.routers.memory";

// Starts from two empty strings and replaces them only when the reader enters the section, so a
// section that is not entered still appears with both keys.
OJson read_section(ObjectReader& parent, const char* key) {
  OJson out{{"summary", ""}, {"updatedAt", ""}};
  parent.object(key, [&](ObjectReader& r) {
    std::string summary, updated;
    r.string("summary", summary);
    r.string("updatedAt", updated);
    out = OJson{{"summary", summary}, {"updatedAt", updated}};
  });
  return out;
}

// Reads just the listed names, so another key in the stored object does not reach the result.
OJson read_sections(ObjectReader& parent, const char* key, std::initializer_list<const char*> names) {
  OJson out = OJson::object();
  // Seeding every name first keeps the sections present, and in the listed order, even when the
  // callback never runs. The later assignment to an existing key keeps its position in an ordered
  // object.
  for (const char* n : names) out[n] = OJson{{"summary", ""}, {"updatedAt", ""}};
  parent.object(key, [&](ObjectReader& r) {
    for (const char* n : names) out[n] = read_section(r, n);
  });
  return out;
}

// Builds one fact from its mapping. A fact with only id and content comes out with category
// "context", confidence 0.5, an empty createdAt and source "unknown".
OJson read_fact(ObjectReader& r) {
  std::string id, content, category = "context", created, source = "unknown";
  double confidence = 0.5;
  // Optional rather than an empty string, so that a fact without an error can be told from one
  // that has some text here.
  std::optional<std::string> source_error;
  r.string("id", id, true);
  r.string("content", content, true);
  r.string("category", category);
  r.number("confidence", confidence, {.min = 0.0, .max = 1.0});
  r.string("createdAt", created);
  r.string("source", source);
  r.string("sourceError", source_error);
  OJson fact{{"id", id},          {"content", content}, {"category", category},
             {"confidence", confidence}, {"createdAt", created}, {"source", source}};
  // A null field is left out of the reply.
  if (source_error) fact["sourceError"] = *source_error;
  return fact;
}

// The memory document with every default filled in; problems go to `issues` under `loc`.
OJson shape_memory(const VJson& doc, ValidationIssues& issues, FieldPath loc) {
  // Copies known keys one by one instead of passing the document through, so the reply and an
  // import share the same set and order of keys. Problems are only collected here; the caller
  // decides whether they are the client's or the back end's.
  ObjectReader r(issues, doc, std::move(loc));
  std::string version = "1.0", updated;
  r.string("version", version);
  r.string("lastUpdated", updated);
  OJson out{{"version", version}, {"lastUpdated", updated}};
  out["user"] = read_sections(r, "user", {"workContext", "personalContext", "topOfMind"});
  out["history"] = read_sections(r, "history", {"recentMonths", "earlierContext", "longTermBackground"});
  OJson facts = OJson::array();
  r.list("facts", [&](const VJson& f, const FieldPath& at) {
    ObjectReader fr(issues, f, at);
    // An entry that is not a mapping is not added, so the facts array can be shorter than the one
    // in the input.
    if (fr.is_mapping()) facts.push_back(read_fact(fr));
  });
  out["facts"] = std::move(facts);
  return out;
}

// The back end's document as the reply model; a document the model refuses is the back end's
// fault, a server error.
http::Response memory_answer(const mem::Json& document) {
  // The back end and the reader use different JSON types, and the text form bridges them. The
  // problem details go to the log, while the client gets just the general 500 reply.
  ValidationIssues issues;
  OJson shaped = shape_memory(VJson::parse(document.dump()), issues, {});
  if (!issues.empty()) {
    http::log_line(kLogger, http::LogLevel::error, "Memory backend returned an invalid document: " + issues.text());
    return http::detail_response(500, "Internal Server Error");
  }
  return ordered_answer(200, shaped);
}

std::optional<std::string> owner_of(const http::Request& r) { return effective_user_id(r); }

// The configured back end, or a server error when it cannot be resolved.
linvo::base::Result<std::shared_ptr<mem::MemoryManager>> backend() {
  // The settings are read on each call, and with_backend calls this once per request, so no route
  // holds on to a manager between requests.
  return mem::get_memory_manager(*config::get_memory_config());
}

http::Response backend_unavailable(const linvo::base::Error& e) {
  http::log_line(kLogger, http::LogLevel::error, "Memory backend not available: " + e.text());
  return http::detail_response(500, "Internal Server Error");
}

// The label and the back end's class name both become part of the reply text, as in "Operation
// 'delete fact' not supported by memory backend 'X'."
http::Response not_supported(const char* label, const mem::MemoryManager& m) {
  return http::detail_response(501, std::string("Operation '") + label + "' not supported by memory backend '" +
                                        m.class_name() + "'.");
}

// Runs a back-end call that reports storage failures by throwing; such a failure is `what`.
template <class F>
http::Response guarded(const char* what, F&& call) {
  // Catches std::system_error and the types derived from it, such as
  // std::filesystem::filesystem_error; any other exception passes on to the caller. The text in
  // `what` serves both as the start of the log line and as the detail the client sees, so it
  // should carry no internal data.
  try {
    return call();
  } catch (const std::system_error& e) {
    http::log_line(kLogger, http::LogLevel::error, std::string(what) + " " + e.what());
    return http::detail_response(500, what);
  }
}

// Maps a fact operation's error: the value errors and a missing fact are the caller's.
http::Response fact_error(const linvo::base::Error& e, const std::string& fact_id, const char* storage_detail,
                          bool value_errors, bool key_errors) {
  // A back end refuses a confidence by its own code, or by a value error about "confidence".
  if (value_errors && (e.is(mem::kInvalidConfidence) || (e.is("VALUE_ERROR") && e.detail() == "confidence")))
    return http::detail_response(400, "Invalid confidence value; must be between 0 and 1.");
  // Must stay below the confidence test. A VALUE_ERROR whose detail is "confidence" would
  // otherwise be answered as empty content.
  if (value_errors && e.is("VALUE_ERROR")) return http::detail_response(400, "Memory fact content cannot be empty.");
  // The flags say which errors the operation can blame on the caller: create passes value errors
  // only, delete key errors only, and update both. An error whose flag is off falls through to the
  // general 500 at the end.
  if (key_errors && e.is("KEY_ERROR")) return http::detail_response(404, "Memory fact '" + fact_id + "' not found.");
  // The returned counterpart of the exception that guarded() catches. Both give the client the
  // same storage detail, whichever way the back end reports the failure.
  if (e.is("OS_ERROR")) {
    http::log_line(kLogger, http::LogLevel::error, std::string(storage_detail) + " " + e.text());
    return http::detail_response(500, storage_detail);
  }
  http::log_line(kLogger, http::LogLevel::error, "Memory backend failed: " + e.text());
  return http::detail_response(500, "Internal Server Error");
}

// Refuses a value that is present but empty. An absent one passes, because in an update it means
// the field was not given. A single space has length 1 and passes too.
void check_min_length(const std::optional<std::string>& value, const char* key, ValidationIssues& issues) {
  if (value && value->empty())
    issues.add({std::string("body"), std::string(key)}, "String should have at least 1 character", "string_too_short");
}

// An empty optional means the caller did not give the field. After a create, category and
// confidence are always set.
struct FactFields {
  std::optional<std::string> content, category;
  std::optional<double> confidence;
};

// A fact body; `create` makes content required and fills the defaults.
std::optional<FactFields> read_fact_body(const http::Request& req, bool create, http::Response& refusal) {
  // On failure the result is empty and `refusal` holds the reply to send; on success `refusal` is
  // left untouched. Problems are gathered over the whole body first, so one reply can name several
  // fields.
  ValidationIssues issues;
  FactFields f;
  if (auto v = http::read_json_body(req, issues)) {
    ObjectReader r(issues, *v, {std::string("body")});
    if (r.is_mapping()) {
      if (create) {
        std::string content, category = "context";
        double confidence = 0.5;
        r.string("content", content, true);
        r.string("category", category);
        r.number("confidence", confidence, {.min = 0.0, .max = 1.0});
        // Set only when the key is there. A missing content is then reported as missing, without
        // check_min_length adding a second problem for the empty local string.
        if (r.has("content")) f.content = content;
        f.category = category;
        f.confidence = confidence;
      } else {
        // No defaults here: filling in "context" or 0.5 would overwrite stored values the caller
        // did not mention.
        r.string("content", f.content);
        r.string("category", f.category);
        r.number("confidence", f.confidence, {.min = 0.0, .max = 1.0});
      }
      check_min_length(f.content, "content", issues);
    }
  }
  if (!issues.empty()) {
    refusal = http::validation_response(issues);
    return std::nullopt;
  }
  return f;
}

// Shared by the config and status routes, so both show the settings with the same keys in the same
// order.
OJson config_json(const config::MemoryConfig& c) {
  return OJson{{"enabled", c.enabled},
               {"mode", c.mode},
               {"injection_enabled", c.injection_enabled},
               {"shutdown_flush_timeout_seconds", c.shutdown_flush_timeout_seconds},
               {"manager_class", c.manager_class},
               {"backend_config", c.backend_config.get()}};
}

using MemoryRoute = std::function<http::Response(http::Request&, mem::MemoryManager&)>;

// Wraps a route so that it runs only with a resolved manager. The result `m` stays in the
// handler's frame until the route returns, which keeps the manager alive during the call; a route
// must not store the reference for later.
http::SyncHandler with_backend(MemoryRoute route) {
  return [route = std::move(route)](http::Request& req) {
    auto m = backend();
    if (!m) return backend_unavailable(m.error());
    return route(req, **m);
  };
}

}  // namespace memory_routes

// The position of the owner differs between calls: it comes before the trailing nullopt in
// get_memory, clear_memory and import_memory, but is the last argument of the three fact
// operations.
void mount_memory(http::App& app, const services::RuntimeAccess&) {
  using namespace memory_routes;
  app.add_route({"GET"}, "/api/memory", with_backend([](http::Request& req, mem::MemoryManager& m) {
    return memory_answer(m.get_memory(owner_of(req), std::nullopt));
  }));
  app.add_route({"POST"}, "/api/memory/reload", with_backend([](http::Request& req, mem::MemoryManager& m) {
    // No back end of ours caches the document, so a reload is a plain read.
    return memory_answer(m.get_memory(owner_of(req), std::nullopt));
  }));
  app.add_route({"DELETE"}, "/api/memory", with_backend([](http::Request& req, mem::MemoryManager& m) {
    return guarded("Failed to clear memory data.",
                   [&] { return memory_answer(m.clear_memory(owner_of(req), std::nullopt)); });
  }));
  app.add_route({"POST"}, "/api/memory/facts", with_backend([](http::Request& req, mem::MemoryManager& m) {
    http::Response refusal;
    // The body is checked before the back end's support for the operation, so a malformed body
    // gets the validation reply even where the answer would otherwise be 501.
    auto body = read_fact_body(req, true, refusal);
    if (!body) return refusal;
    if (!m.supports_create_fact()) return not_supported("create fact", m);
    const char* failed = "Failed to create memory fact.";
    return guarded(failed, [&] {
      // Content can be dereferenced because create mode makes it required and a refused body has
      // already returned; the other two fields carry defaults.
      auto made = m.create_fact(*body->content, *body->category, *body->confidence, std::nullopt, owner_of(req));
      if (!made) return fact_error(std::move(made).take_error(), "", failed, true, false);
      // The call succeeded but stored nothing, which the back end shows by leaving out the id.
      // That is a conflict with the fact limit, not a failure of storage.
      if (!made->fact_id)
        return http::detail_response(409, "Fact was not stored because memory.max_facts kept higher-confidence facts");
      return memory_answer(made->document);
    });
  }));
  app.add_route({"DELETE"}, "/api/memory/facts/{fact_id}", with_backend([](http::Request& req, mem::MemoryManager& m) {
    const std::string id = req.path_params["fact_id"];
    if (!m.supports_delete_fact()) return not_supported("delete fact", m);
    const char* failed = "Failed to delete memory fact.";
    return guarded(failed, [&] {
      auto doc = m.delete_fact(id, std::nullopt, owner_of(req));
      if (!doc) return fact_error(std::move(doc).take_error(), id, failed, false, true);
      return memory_answer(*doc);
    });
  }));
  app.add_route({"PATCH"}, "/api/memory/facts/{fact_id}", with_backend([](http::Request& req, mem::MemoryManager& m) {
    const std::string id = req.path_params["fact_id"];
    http::Response refusal;
    auto body = read_fact_body(req, false, refusal);
    if (!body) return refusal;
    if (!m.supports_update_fact()) return not_supported("update fact", m);
    const char* failed = "Failed to update memory fact.";
    return guarded(failed, [&] {
      // The optionals are handed over as they are, so the back end can see which fields the caller
      // left out.
      auto doc = m.update_fact(id, body->content, body->category, body->confidence, std::nullopt, owner_of(req));
      if (!doc) return fact_error(std::move(doc).take_error(), id, failed, true, true);
      return memory_answer(*doc);
    });
  }));
  app.add_route({"GET"}, "/api/memory/export", with_backend([](http::Request& req, mem::MemoryManager& m) {
    return memory_answer(m.get_memory(owner_of(req), std::nullopt));
  }));
  app.add_route({"POST"}, "/api/memory/import", with_backend([](http::Request& req, mem::MemoryManager& m) {
    ValidationIssues issues;
    OJson document;
    // The import goes through the same shaping as replies, so the back end receives a document
    // with defaults filled in and unknown keys dropped. The "body" prefix makes the reported
    // locations point into the request.
    if (auto v = http::read_json_body(req, issues)) document = shape_memory(*v, issues, {std::string("body")});
    if (!issues.empty()) return http::validation_response(issues);
    return guarded("Failed to import memory data.", [&] {
      return memory_answer(m.import_memory(mem::Json::parse(document.dump()), owner_of(req), std::nullopt));
    });
  }));
  // Not wrapped in with_backend, so the settings can still be read when the configured back end
  // cannot be resolved.
  app.add_route({"GET"}, "/api/memory/config",
                [](http::Request&) { return ordered_answer(200, config_json(*config::get_memory_config())); });
  app.add_route({"GET"}, "/api/memory/status", with_backend([](http::Request& req, mem::MemoryManager& m) {
    http::Response data = memory_answer(m.get_memory(owner_of(req), std::nullopt));
    // An error reply from memory_answer is passed on unchanged; just a 200 body holds a memory
    // document that can be placed under "data".
    if (data.status != 200) return data;
    OJson status{{"config", config_json(*config::get_memory_config())}, {"data", OJson::parse(data.body)}};
    return ordered_answer(200, status);
  }));
}

}  // namespace kestrum::gateway::routers
