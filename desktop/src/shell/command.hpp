#pragma once
// The command surface: every call of the front end names a command and carries one JSON object
// of arguments (or raw bytes); the program answers each call exactly once, resolving its promise
// with a JSON value or rejecting it with a JSON string.
//
// One table drives everything: each entry gives the command's name, whether it is sync (its
// body runs to its end before the next sync call's, in call order) or async (runs as a task on
// the async runtime), its ordered parameters with their kinds, and its body. Parameters are taken
// in order; the first one that cannot be taken rejects the call with
//   "invalid args `<key>` for command `<name>`: <detail>"
// and the body is not called. A name with no registered entry is rejected by the shell with
// "Command <name> not found".
//
// Registering a command (do it from your module's registration function, which
// register_all_commands in registry.cpp calls once at start-up, before the window opens):
//
//   void register_tm_commands(CommandTable& t) {
//     t.add({"tm_stats", CommandKind::sync,
//            {state_param<TmState>("tm")},
//            [](Args& a) -> base::Result<Json> { return tm_stats(a.state<TmState>("tm")); }});
//     t.add(CommandDefinition::async_command("mechanical_check",
//            {state_param<RunLogStore>("store"), arg("segs", ArgKind::list(...)), ...},
//            [](Args a, Reply reply) { ...; reply(value_or_error); }));
//   }
//
// Only the 155 names of the command catalogue can be registered, each with its catalogued kind.
// A sync body returns Result<Json>: the value resolves the call (Json() is null), the error text
// rejects it unchanged. It runs on App::sync_lane(), never on the window's thread (whose loop it
// must not wait for), one body at a time, each after every sync call made before it; an async
// call made after a sync call is handed off once that call has been answered. An async body is
// called on a worker thread of the async runtime after its arguments were taken there; it answers
// through `reply`, now or later (e.g. at the end of a coroutine it co_spawns on
// App::runtime().io()).
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/shell/states.hpp"

namespace linvo::app::shell {

using Json = nlohmann::json;
class App;
struct CommandDefinition;

// ---- replies ---------------------------------------------------------------------------------

// The one JSON writer of command replies: the system's compact writer. Fails with a message when
// the value cannot be written as JSON (a text that is not UTF-8).
base::Result<std::string> reply_json(const Json& value);

// The JSON string form of a rejection text; never fails (bytes that are not UTF-8 are replaced).
std::string rejection_json(std::string_view text);

// Answers one call once. Copies share the call: the first answer wins, the rest are dropped.
class Responder {
 public:
  using Sink = std::function<void(bool ok, std::string json)>;
  Responder() = default;
  explicit Responder(Sink sink);

  // Value: resolves with reply_json(value) (or rejects with the writer's message); error: rejects
  // with the error text as a JSON string.
  void answer(const base::Result<Json>& result) const;
  // Value: resolves with `json`, finished compact JSON text, handed to the sink as it is (moved,
  // not copied: large replies such as a whole document's segments pass without a value tree).
  void answer_text(base::Result<std::string> json) const;
  void reject_text(std::string_view text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using Reply = std::function<void(base::Result<Json>)>;

// ---- invocations -----------------------------------------------------------------------------

struct Payload {
  bool is_bytes = false;
  std::string bytes;
  Json value = Json::object();

  static Payload json(Json v) { return Payload{false, {}, std::move(v)}; }
  static Payload raw(std::string b) { return Payload{true, std::move(b), Json()}; }
};

struct Invocation {
  std::string name;
  Payload payload;
  Responder responder;
};

// ---- parameters ------------------------------------------------------------------------------

// Reads a record argument: gets the JSON value found under the key (never null-checked for the
// optional form, that is done before) and returns the value the body will see, or the JSON
// reader's detail text as the error (e.g. "missing field `name`").
using RecordReader = std::function<base::Result<Json>(const Json&)>;
// Reads a record argument into the record itself (a std::shared_ptr<const T>), once; the body
// takes it with Args::record<T>.
using ParsedReader = std::function<base::Result<std::any>(const Json&)>;

struct ArgKind {
  enum class Type { text, boolean, i64, u32, u64, any, map, record, parsed, list, text_pair };
  Type type = Type::any;
  std::shared_ptr<const ArgKind> element;  // list
  RecordReader reader;                     // record
  ParsedReader parsed;                     // parsed

  static ArgKind text() { return {Type::text, nullptr, nullptr, nullptr}; }
  static ArgKind boolean() { return {Type::boolean, nullptr, nullptr, nullptr}; }
  static ArgKind i64() { return {Type::i64, nullptr, nullptr, nullptr}; }
  static ArgKind u32() { return {Type::u32, nullptr, nullptr, nullptr}; }
  static ArgKind u64() { return {Type::u64, nullptr, nullptr, nullptr}; }
  // Any JSON value, null included, passed unchanged.
  static ArgKind any() { return {Type::any, nullptr, nullptr, nullptr}; }
  // A JSON object of any members ("a map").
  static ArgKind map() { return {Type::map, nullptr, nullptr, nullptr}; }
  // A JSON array of exactly two texts.
  static ArgKind text_pair() { return {Type::text_pair, nullptr, nullptr, nullptr}; }
  static ArgKind list(ArgKind element) {
    return {Type::list, std::make_shared<const ArgKind>(std::move(element)), nullptr, nullptr};
  }
  static ArgKind record(RecordReader reader) { return {Type::record, nullptr, std::move(reader), nullptr}; }
  static ArgKind parsed_record(ParsedReader reader) { return {Type::parsed, nullptr, nullptr, std::move(reader)}; }
};

// A record argument read by its record's own reader (`Result<T> read(const Json&)`), whose errors
// become the argument's detail text; the body gets the record read, Args::record<T>(key).
template <class T>
ArgKind record_arg(base::Result<T> (*read)(const Json&)) {
  return ArgKind::parsed_record([read](const Json& v) -> base::Result<std::any> {
    auto r = read(v);
    if (!r) return std::move(r).take_error();
    return std::any(std::make_shared<const T>(std::move(r).value()));
  });
}

// The rejection of an argument that cannot be taken:
// "invalid args `<key>` for command `<name>`: <detail>".
base::Error invalid_args(std::string_view key, std::string_view command, std::string_view detail);

// One field of a record read by record_reader.
struct RecordField {
  std::string key;
  ArgKind kind;
  bool optional = false;  // absent or null becomes null
};

// A reader for a record with fixed fields: accepts a JSON object (unknown members ignored) or a
// JSON array of the fields in declared order, and gives the body a JSON object holding the
// fields under their keys (optional fields absent or null are null). `expected` names the record
// in length errors, e.g. "struct DraftEntry".
RecordReader record_reader(std::string expected, std::vector<RecordField> fields);

struct Param {
  enum class Sort { app, state, payload };
  Sort sort = Sort::payload;
  std::string name;  // the payload key, or the parameter's name for app and states
  std::optional<std::type_index> state_type;
  ArgKind kind;
  bool optional = false;
};

inline Param app_param() { return Param{Param::Sort::app, "app", std::nullopt, {}, false}; }
template <class T>
Param state_param(std::string name) {
  return Param{Param::Sort::state, std::move(name), std::type_index(typeid(T)), {}, false};
}
inline Param arg(std::string key, ArgKind kind) {
  return Param{Param::Sort::payload, std::move(key), std::nullopt, std::move(kind), false};
}
// Absent or null becomes none.
inline Param opt_arg(std::string key, ArgKind kind) {
  return Param{Param::Sort::payload, std::move(key), std::nullopt, std::move(kind), true};
}

// The parameters as taken for one call; looked up by the parameter's name.
class Args {
 public:
  App& app() const { return *app_; }
  // The state taken for a state_param<T>(name); T must be the parameter's own type.
  template <class T>
  T& state(std::string_view name) const {
    return *state_ptr<T>(name);
  }
  template <class T>
  std::shared_ptr<T> state_ptr(std::string_view name) const {
    auto held = StateRegistry::held_as<T>(state_held(name));
    if (!held) state_type_mismatch(name);
    return held;
  }

  // The value of a payload parameter; nullptr for an optional one that is none.
  const Json* get(std::string_view key) const;
  bool has(std::string_view key) const { return get(key) != nullptr; }
  const Json& json(std::string_view key) const;
  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::int64_t i64(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  // The record read by a record_arg parameter; nullptr for an optional one that is none.
  template <class T>
  const T* record_ptr(std::string_view key) const {
    const Slot* s = slot(key);
    if (!s || !s->record.has_value()) return nullptr;
    const auto* held = std::any_cast<std::shared_ptr<const T>>(&s->record);
    if (!held) state_type_mismatch(key);
    return held->get();
  }
  template <class T>
  const T& record(std::string_view key) const {
    return *record_ptr<T>(key);
  }

 private:
  friend base::Result<Args> take_args(App&, const CommandDefinition&, Payload&&);
  struct Slot {
    std::string name;
    std::any state;  // state parameters: the registered std::shared_ptr
    std::optional<Json> value;
    std::any record;  // record_arg parameters: the std::shared_ptr<const T> read
  };
  const Slot* slot(std::string_view name) const;
  const std::any& state_held(std::string_view name) const;
  // A body asked for a state or record under a name or type its parameters do not have: a
  // programming error, stopped here rather than read as the wrong object.
  [[noreturn]] static void state_type_mismatch(std::string_view name);
  App* app_ = nullptr;
  std::vector<Slot> slots_;
};

// ---- the table -------------------------------------------------------------------------------

enum class CommandKind { sync, async };

using SyncBody = std::function<base::Result<Json>(Args&)>;
// A sync body that writes its reply itself: compact JSON text, valid UTF-8, in the form the
// reply writer would give the same value.
using SyncTextBody = std::function<base::Result<std::string>(Args&)>;
using AsyncBody = std::function<void(Args, Reply)>;
// An async body that answers with reply text it wrote itself (compact JSON, valid UTF-8), for
// replies whose key order is their record's own.
using TextReply = std::function<void(base::Result<std::string>)>;
using AsyncTextBody = std::function<void(Args, TextReply)>;

// The document files a call names, by the payload keys that hold their paths, and whether it
// writes them.
struct FileAccess {
  bool writes = false;
  std::vector<std::string> path_keys;
};

struct CommandDefinition {
  std::string name;
  CommandKind kind = CommandKind::sync;
  std::vector<Param> params;
  SyncBody sync_body;
  AsyncBody async_body;
  SyncTextBody sync_text_body = {};  // instead of sync_body, for replies written by the body
  AsyncTextBody async_text_body = {};  // instead of async_body, likewise
  // An async command whose sync body (or sync text body) reads or writes document files: the
  // dispatcher queues it on App::file_order() as the call comes, so a write runs after the writes
  // called before it and a read after the writes of its files, on the blocking pool.
  std::optional<FileAccess> files = {};

  static CommandDefinition sync_text_command(std::string name, std::vector<Param> params,
                                       SyncTextBody body) {
    CommandDefinition s;
    s.name = std::move(name);
    s.kind = CommandKind::sync;
    s.params = std::move(params);
    s.sync_text_body = std::move(body);
    return s;
  }

  static CommandDefinition async_text_command(std::string name, std::vector<Param> params, AsyncTextBody body) {
    CommandDefinition s;
    s.name = std::move(name);
    s.kind = CommandKind::async;
    s.params = std::move(params);
    s.async_text_body = std::move(body);
    return s;
  }

  static CommandDefinition async_command(std::string name, std::vector<Param> params, AsyncBody body) {
    CommandDefinition s;
    s.name = std::move(name);
    s.kind = CommandKind::async;
    s.params = std::move(params);
    s.async_body = std::move(body);
    return s;
  }
};

// The 155 names the front end may call, with their kinds; fixed when the program is built.
struct CatalogEntry {
  std::string_view name;
  CommandKind kind;
};
const std::vector<CatalogEntry>& command_catalog();
std::optional<CommandKind> catalog_kind(std::string_view name);

class CommandTable {
 public:
  // Errors: "COMMAND_UNKNOWN:<name>" (not in the catalogue), "COMMAND_KIND_MISMATCH:<name>",
  // "COMMAND_DUPLICATE:<name>", "COMMAND_BODY_MISSING:<name>", "COMMAND_KEY_REPEATED:<name>:<key>"
  // (two payload parameters of one key).
  // The same errors are also kept, so registration functions need not check each add().
  base::Result<void> add(CommandDefinition command);
  const CommandDefinition* find(std::string_view name) const;
  std::vector<const CommandDefinition*> all() const;  // sorted by name
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  base::Result<void> insert(CommandDefinition command);
  std::unordered_map<std::string, std::unique_ptr<CommandDefinition>> by_name_;
  std::vector<std::string> failures_;
};

// Takes the parameters of `command` from the payload, in order (the argument rules above). The
// payload given to keep is copied from; one handed over gives its values up to the arguments.
base::Result<Args> take_args(App& app, const CommandDefinition& command, const Payload& payload);
base::Result<Args> take_args(App& app, const CommandDefinition& command, Payload&& payload);

// Routes one call and returns at once. True: the call was consumed (a sync command answers it
// from the sync lane, an async one from its task). False: the name is not in the table; the call
// is left unanswered.
bool invoke_dispatch(App& app, const CommandTable& table, Invocation& inv);

// The shell's command handler: dispatches, and rejects an unknown name with
// "Command <name> not found".
void handle_invocation(App& app, const CommandTable& table, Invocation inv);

// What the JSON reader calls a found value in its mismatch texts ("integer `5`", "null", ...).
std::string describe_found(const Json& v);

}  // namespace linvo::app::shell
