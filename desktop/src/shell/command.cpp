#include "desktop/src/shell/command.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "base/diagnostic.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "desktop/src/shell/app.hpp"

namespace linvo::app::shell {

// ---- replies ---------------------------------------------------------------------------------

base::Result<std::string> reply_json(const Json& value) {
  std::string text = base::to_json_text(value);
  // Texts are written byte for byte, so a text value that is not UTF-8 shows up here.
  std::size_t bad = base::utf8_first_invalid(text);
  if (bad != std::string::npos) {
    return base::Error{"invalid UTF-8 in a text value at byte " + std::to_string(bad) + " of the reply"};
  }
  return text;
}

std::string rejection_json(std::string_view text) {
  // Each invalid byte becomes U+FFFD so that the rejection is always one valid JSON string.
  std::string clean;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = base::utf8_first_invalid(text.substr(i));
    if (bad == std::string_view::npos) {
      clean.append(text.substr(i));
      break;
    }
    clean.append(text.substr(i, bad));
    clean += "\xEF\xBF\xBD";
    i += bad + 1;
  }
  return base::to_json_text(Json(clean));
}

struct Responder::State {
  Sink sink;
  std::atomic<bool> answered{false};
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Responder::answer(const base::Result<Json>& result) const {
  if (!state_ || state_->answered.exchange(true)) return;
  if (!result.ok()) {
    state_->sink(false, rejection_json(result.error()));
    return;
  }
  auto text = reply_json(result.value());
  if (text.ok()) {
    state_->sink(true, std::move(text.value()));
  } else {
    state_->sink(false, rejection_json(text.error()));
  }
}

void Responder::answer_text(base::Result<std::string> json) const {
  if (!state_ || state_->answered.exchange(true)) return;
  if (!json.ok()) {
    state_->sink(false, rejection_json(json.error()));
    return;
  }
  state_->sink(true, std::move(json).value());
}

void Responder::reject_text(std::string_view text) const {
  if (!state_ || state_->answered.exchange(true)) return;
  state_->sink(false, rejection_json(text));
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

// ---- the JSON reader's descriptions ----------------------------------------------------------

std::string describe_found(const Json& v) { return base::describe_found(v); }

namespace {

base::Error invalid_type(const Json& v, std::string_view expected) {
  return base::Error{"invalid type: " + describe_found(v) + ", expected " + std::string(expected)};
}

base::Error invalid_value(const Json& v, std::string_view expected) {
  return base::Error{"invalid value: " + describe_found(v) + ", expected " + std::string(expected)};
}

base::Result<Json> convert(const ArgKind& kind, const Json& v);

base::Result<Json> convert_unsigned(const Json& v, std::uint64_t max, std::string_view name) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > max) return invalid_value(v, name);
    return v;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return invalid_value(v, name);
    return Json(static_cast<std::uint64_t>(i));
  }
  return invalid_type(v, name);
}

// The kinds whose valid values are taken as they are: the check alone, or none when the kind
// converts its values.
std::optional<base::Result<void>> check_as_is(const ArgKind& kind, const Json& v) {
  using T = ArgKind::Type;
  switch (kind.type) {
    case T::text:
      if (!v.is_string()) return invalid_type(v, "a string");
      return base::Result<void>();
    case T::boolean:
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      return base::Result<void>();
    case T::any: return base::Result<void>();
    case T::map:
      if (!v.is_object()) return invalid_type(v, "a map");
      return base::Result<void>();
    case T::text_pair: {
      if (!v.is_array()) return invalid_type(v, "a tuple of size 2");
      if (v.size() < 2) return base::Error{"invalid length " + std::to_string(v.size()) + ", expected a tuple of size 2"};
      for (std::size_t i = 0; i < 2; ++i)
        if (!v[i].is_string()) return invalid_type(v[i], "a string");
      if (v.size() > 2) return base::Error{"invalid length " + std::to_string(v.size()) + ", expected fewer elements in array"};
      return base::Result<void>();
    }
    default: return std::nullopt;
  }
}

base::Result<Json> convert(const ArgKind& kind, const Json& v) {
  using T = ArgKind::Type;
  if (auto checked = check_as_is(kind, v)) {
    if (!*checked) return std::move(*checked).take_error();
    return v;
  }
  switch (kind.type) {
    case T::i64:
      if (v.is_number_integer() && !v.is_number_unsigned()) return v;
      if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return invalid_value(v, "i64");
        return Json(static_cast<std::int64_t>(v.get<std::uint64_t>()));
      }
      return invalid_type(v, "i64");
    case T::u32: return convert_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    case T::u64: return convert_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
    case T::text:
    case T::boolean:
    case T::any:
    case T::map:
    case T::text_pair: break;  // checked above
    case T::list: {
      if (!v.is_array()) return invalid_type(v, "a sequence");
      Json out = Json::array();
      for (const auto& e : v) {
        auto c = convert(*kind.element, e);
        if (!c) return std::move(c).take_error();
        out.push_back(std::move(c.value()));
      }
      return out;
    }
    case T::record:
      if (!kind.reader) return v;
      return kind.reader(v);
    case T::parsed: {
      // Inside a list or a record only checked; the record itself is kept for parameters.
      if (!kind.parsed) return v;
      LINVO_TRY(kind.parsed(v));
      return v;
    }
  }
  return v;
}

}  // namespace

base::Error invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return base::Error{"invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                     "`: " + std::string(detail)};
}

RecordReader record_reader(std::string expected, std::vector<RecordField> fields) {
  return [expected = std::move(expected), fields = std::move(fields)](const Json& v) -> base::Result<Json> {
    Json out = Json::object();
    if (v.is_object()) {
      for (const auto& f : fields) {
        auto it = v.find(f.key);
        if (it == v.end() || (f.optional && it->is_null())) {
          if (!f.optional) return base::Error{"missing field `" + f.key + "`"};
          out[f.key] = nullptr;
          continue;
        }
        auto c = convert(f.kind, *it);
        if (!c) return std::move(c).take_error();
        out[f.key] = std::move(c.value());
      }
      return out;
    }
    if (v.is_array()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& f = fields[i];
        if (i >= v.size()) {
          return base::Error{"invalid length " + std::to_string(v.size()) + ", expected " + expected + " with " +
                             std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements")};
        }
        if (f.optional && v[i].is_null()) {
          out[f.key] = nullptr;
          continue;
        }
        auto c = convert(f.kind, v[i]);
        if (!c) return std::move(c).take_error();
        out[f.key] = std::move(c.value());
      }
      if (v.size() > fields.size())
        return base::Error{"invalid length " + std::to_string(v.size()) + ", expected fewer elements in array"};
      return out;
    }
    return invalid_type(v, expected);
  };
}

// ---- args ------------------------------------------------------------------------------------

const Args::Slot* Args::slot(std::string_view name) const {
  for (const auto& s : slots_)
    if (s.name == name) return &s;
  return nullptr;
}

const std::any& Args::state_held(std::string_view name) const {
  static const std::any kNone;
  const Slot* s = slot(name);
  return s ? s->state : kNone;
}

void Args::state_type_mismatch(std::string_view name) {
  base::diagnostic_line("argument `" + std::string(name) + "` was not taken as the type asked for");
  std::abort();
}

const Json* Args::get(std::string_view key) const {
  const Slot* s = slot(key);
  return s && s->value ? &*s->value : nullptr;
}

const Json& Args::json(std::string_view key) const {
  static const Json kNull;
  const Json* j = get(key);
  return j ? *j : kNull;
}

const std::string& Args::text(std::string_view key) const {
  static const std::string kEmpty;
  const Json* j = get(key);
  return j && j->is_string() ? j->get_ref<const std::string&>() : kEmpty;
}

std::optional<std::string> Args::opt_text(std::string_view key) const {
  const Json* j = get(key);
  if (!j || !j->is_string()) return std::nullopt;
  return j->get<std::string>();
}

bool Args::boolean(std::string_view key) const {
  const Json* j = get(key);
  return j && j->is_boolean() && j->get<bool>();
}

std::int64_t Args::i64(std::string_view key) const {
  const Json* j = get(key);
  return j && j->is_number_integer() ? j->get<std::int64_t>() : 0;
}

std::uint64_t Args::u64(std::string_view key) const {
  const Json* j = get(key);
  return j && j->is_number_integer() ? j->get<std::uint64_t>() : 0;
}

base::Result<Args> take_args(App& app, const CommandDefinition& command, const Payload& payload) {
  Payload copy = payload;
  return take_args(app, command, std::move(copy));
}

base::Result<Args> take_args(App& app, const CommandDefinition& command, Payload&& payload) {
  Args args;
  args.app_ = &app;
  args.slots_.reserve(command.params.size());
  for (const auto& p : command.params) {
    Args::Slot slot;
    slot.name = p.name;
    switch (p.sort) {
      case Param::Sort::app: break;
      case Param::Sort::state:
        slot.state = app.states().find(*p.state_type);
        if (!slot.state.has_value()) {
          return base::Error{"state not managed for field `" + p.name + "` on command `" + command.name +
                             "`. You must call `.manage()` before using this command"};
        }
        break;
      case Param::Sort::payload: {
        auto fail = [&](const std::string& detail) { return invalid_args(p.name, command.name, detail); };
        if (payload.is_bytes) {
          return fail("command " + command.name + " expected a value for key " + p.name +
                      " but the IPC call used a bytes payload");
        }
        Json* found = nullptr;
        if (payload.value.is_object()) {
          auto it = payload.value.find(p.name);
          if (it != payload.value.end()) found = &*it;
        }
        if (!found) {
          if (!p.optional) return fail("command " + command.name + " missing required key " + p.name);
          break;
        }
        if (p.optional && found->is_null()) break;
        if (p.kind.type == ArgKind::Type::parsed && p.kind.parsed) {
          auto r = p.kind.parsed(*found);
          if (!r) return fail(r.error());
          slot.record = std::move(r).value();
          // Moved, not copied: a document's segments are a large tree, and the call holds the
          // payload only to hand it to its arguments.
          slot.value = std::move(*found);
          break;
        }
        // A value taken as it is moves to its argument: a save's translations are a map of every
        // segment, whose copy (and the freeing of both) would cost a large document's save dearly.
        if (auto checked = check_as_is(p.kind, *found)) {
          if (!*checked) return fail(checked->error());
          slot.value = std::move(*found);
          break;
        }
        auto c = convert(p.kind, *found);
        if (!c) return fail(c.error());
        slot.value = std::move(c.value());
        break;
      }
    }
    args.slots_.push_back(std::move(slot));
  }
  return args;
}

// ---- table and dispatch ----------------------------------------------------------------------

base::Result<void> CommandTable::add(CommandDefinition command) {
  auto r = insert(std::move(command));
  if (!r) failures_.push_back(r.error());
  return r;
}

base::Result<void> CommandTable::insert(CommandDefinition command) {
  auto kind = catalog_kind(command.name);
  if (!kind) return base::make_error("COMMAND_UNKNOWN", command.name);
  if (*kind != command.kind) return base::make_error("COMMAND_KIND_MISMATCH", command.name);
  const bool has_sync_body = command.sync_body || command.sync_text_body;
  const bool has_async_body = command.async_body || command.async_text_body;
  const bool ordered = command.files.has_value();
  if ((command.kind == CommandKind::sync && (!has_sync_body || ordered)) ||
      (command.kind == CommandKind::async && !(ordered ? has_sync_body : has_async_body)))
    return base::make_error("COMMAND_BODY_MISSING", command.name);
  if (by_name_.count(command.name)) return base::make_error("COMMAND_DUPLICATE", command.name);
  // take_args moves each payload value out to its parameter: a key declared twice would leave
  // the second declaration a null, so the command is refused here rather than failing its calls.
  for (std::size_t i = 0; i < command.params.size(); ++i) {
    const Param& p = command.params[i];
    if (p.sort != Param::Sort::payload) continue;
    for (std::size_t j = 0; j < i; ++j)
      if (command.params[j].sort == Param::Sort::payload && command.params[j].name == p.name)
        return base::make_error("COMMAND_KEY_REPEATED", command.name + ":" + p.name);
  }
  std::string name = command.name;
  by_name_.emplace(std::move(name), std::make_unique<CommandDefinition>(std::move(command)));
  return {};
}

const CommandDefinition* CommandTable::find(std::string_view name) const {
  // Catalogue names are 7 to 32 bytes long; anything else is unknown without a lookup.
  if (name.size() < 7 || name.size() > 32) return nullptr;
  auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? nullptr : it->second.get();
}

std::vector<const CommandDefinition*> CommandTable::all() const {
  std::vector<const CommandDefinition*> out;
  for (const auto& [n, s] : by_name_) out.push_back(s.get());
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->name < b->name; });
  return out;
}

namespace {

// A body or a record reader that throws must not take the event loop or a worker thread down;
// the call is rejected with the exception's text instead.
base::Error thrown(const CommandDefinition& command, const char* what) {
  return base::make_error("COMMAND_FAILED", command.name + ": " + what);
}

void run_sync(App& app, const CommandDefinition& command, Invocation& call) {
  try {
    auto args = take_args(app, command, std::move(call.payload));
    if (!args) {
      call.responder.answer(std::move(args).take_error());
      return;
    }
    if (command.sync_text_body) {
      call.responder.answer_text(command.sync_text_body(args.value()));
    } else {
      call.responder.answer(command.sync_body(args.value()));
    }
  } catch (const std::exception& e) {
    call.responder.answer(thrown(command, e.what()));
  } catch (...) {
    call.responder.answer(thrown(command, "unknown exception"));
  }
}

void run_async(App& app, const CommandDefinition& command, Invocation& call) {
  Responder responder = call.responder;
  try {
    auto args = take_args(app, command, std::move(call.payload));
    if (!args) {
      responder.answer(std::move(args).take_error());
      return;
    }
    if (command.async_text_body) {
      command.async_text_body(std::move(args.value()),
                              [responder](base::Result<std::string> r) { responder.answer_text(std::move(r)); });
    } else {
      command.async_body(std::move(args.value()), [responder](base::Result<Json> r) { responder.answer(r); });
    }
  } catch (const std::exception& e) {
    responder.answer(thrown(command, e.what()));
  } catch (...) {
    responder.answer(thrown(command, "unknown exception"));
  }
}

// The paths a file command's call names; a key that is absent or not a text names none (the
// call is then rejected by its arguments, wherever it runs).
std::vector<std::string> named_paths(const FileAccess& files, const Payload& payload) {
  std::vector<std::string> out;
  if (payload.is_bytes || !payload.value.is_object()) return out;
  for (const auto& key : files.path_keys)
    if (auto it = payload.value.find(key); it != payload.value.end() && it->is_string())
      out.push_back(it->get<std::string>());
  return out;
}

// The hand-off of an async call: a file command into the order of document writes, any other
// onto the runtime.
void hand_off_async(App& app, const CommandDefinition& command, Invocation call) {
  if (command.files) {
    auto paths = named_paths(*command.files, call.payload);
    auto task = [&app, &command, call = std::move(call)]() mutable { run_sync(app, command, call); };
    if (command.files->writes) {
      app.file_order().write(paths, std::move(task));
    } else {
      app.file_order().read(paths, std::move(task));
    }
    return;
  }
  app.runtime().spawn([&app, &command, call = std::move(call)]() mutable { run_async(app, command, call); });
}

}  // namespace

bool invoke_dispatch(App& app, const CommandTable& table, Invocation& inv) {
  const CommandDefinition* command = table.find(inv.name);
  if (!command) return false;
  Invocation call = std::move(inv);
  if (command->kind == CommandKind::sync) {
    // Off the window's thread, yet one at a time and in call order, as if the window ran them.
    app.sync_lane().post([&app, command, call = std::move(call)]() mutable { run_sync(app, *command, call); });
    return true;
  }
  // A call made after a sync call still queued is handed off once that one has taken effect, as
  // when the window ran sync bodies itself; the file order is then the window's order of calls.
  app.sync_lane().after_queued(
      [&app, command, call = std::move(call)]() mutable { hand_off_async(app, *command, std::move(call)); });
  return true;
}

void handle_invocation(App& app, const CommandTable& table, Invocation inv) {
  if (invoke_dispatch(app, table, inv)) return;
  // Behind the sync calls made before it, as the page has always seen its answers come.
  app.sync_lane().after_queued([responder = inv.responder, text = "Command " + inv.name + " not found"] {
    responder.reject_text(text);
  });
}

}  // namespace linvo::app::shell
