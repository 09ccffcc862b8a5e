#include "sidecar/kestrum/graph/agent.hpp"

#include <algorithm>
#include <atomic>
#include <map>

#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "base/hash.hpp"
#include "sidecar/kestrum/graph/run_trace.hpp"
#include "sidecar/kestrum/graph/thread_state.hpp"

namespace kestrum::graph {

namespace asio = boost::asio;
using linvo::base::Error;
using linvo::base::Result;

Json ToolCall::dump() const { return Json{{"name", name}, {"args", args}, {"id", id}, {"type", "tool_call"}}; }

std::vector<ToolCall> tool_calls_of(const Json& ai) {
  std::vector<ToolCall> out;
  if (!ai.is_object() || !ai.contains("tool_calls") || !ai["tool_calls"].is_array()) return out;
  for (const auto& c : ai["tool_calls"]) {
    if (!c.is_object() || !c.contains("name") || !c["name"].is_string()) continue;
    ToolCall t;
    t.name = c["name"].get<std::string>();
    t.id = c.value("id", Json()).is_string() ? c["id"].get<std::string>() : std::string();
    t.args = c.value("args", Json::object());
    out.push_back(std::move(t));
  }
  return out;
}

Json tool_message(const Json& content, const std::string& tool_call_id, const std::string& name,
                  const std::string& status) {
  Json m = make_message("tool", content);
  m["tool_call_id"] = tool_call_id;
  m["name"] = name;
  m["status"] = status;
  return m;
}

Json command_input(const Command& command) { return Json{{"__command__", command.dump()}}; }

std::optional<Command> command_from_input(const Json& input) {
  if (!input.is_object() || !input.contains("__command__") || !input["__command__"].is_object()) return std::nullopt;
  const Json& c = input["__command__"];
  Command out;
  out.resume = c.value("resume", Json());
  out.update = c.value("update", Json());
  if (c.contains("goto") && c["goto"].is_string()) out.goto_node = c["goto"].get<std::string>();
  return out;
}

void RunScope::write_custom(Json chunk) { custom_.push_back(std::move(chunk)); }

std::optional<Json> RunScope::interrupt(Json value) {
  const std::size_t index = interrupt_index_++;
  if (resuming_ && index < resume_values_.size()) return resume_values_[index];
  pending_interrupts_.push_back(std::move(value));
  return std::nullopt;
}

void RunScope::approve_tool_call(const ToolCall& call) {
  approvals_[call.id] = Json{{"name", call.name}, {"args", call.args}};
}

bool RunScope::is_approved(const ToolCall& call) const {
  auto it = approvals_.find(call.id);
  return it != approvals_.end() && (*it)["name"] == call.name && (*it)["args"] == call.args;
}

const char* hook_name(Hook hook) {
  switch (hook) {
    case kBeforeAgent: return "before_agent";
    case kBeforeModel: return "before_model";
    case kWrapModelCall: return "wrap_model_call";
    case kAfterModel: return "after_model";
    case kWrapToolCall: return "wrap_tool_call";
    case kAfterAgent: return "after_agent";
  }
  return "";
}

Result<Json> AgentMiddleware::before_agent(const Json&, RunScope&) { return Json(); }
Result<Json> AgentMiddleware::before_model(const Json&, RunScope&) { return Json(); }
Result<Json> AgentMiddleware::after_model(const Json&, RunScope&) { return Json(); }
Task<Json> AgentMiddleware::abefore_agent(const Json& state, RunScope& scope) { co_return before_agent(state, scope); }
Task<Json> AgentMiddleware::abefore_model(const Json& state, RunScope& scope) { co_return before_model(state, scope); }
Task<Json> AgentMiddleware::aafter_model(const Json& state, RunScope& scope) { co_return after_model(state, scope); }
Result<Json> AgentMiddleware::after_agent(const Json&, RunScope&) { return Json(); }
Task<ModelResponse> AgentMiddleware::wrap_model_call(ModelRequest request, ModelHandler next) {
  co_return co_await next(std::move(request));
}
Task<ToolOutput> AgentMiddleware::wrap_tool_call(ToolRequest request, ToolHandler next) {
  co_return co_await next(std::move(request));
}

// ---- compiled graph ----

CompiledAgent::CompiledAgent(AgentBlueprint blueprint) : blueprint_(std::move(blueprint)) {}

Result<std::shared_ptr<CompiledAgent>> CompiledAgent::create(AgentBlueprint blueprint) {
  if (!blueprint.model) return Error("INVALID_AGENT", "an agent needs a model");
  std::shared_ptr<CompiledAgent> agent(new CompiledAgent(std::move(blueprint)));
  std::set<std::string> names;
  auto add = [&](const std::shared_ptr<Tool>& t) -> Result<void> {
    if (!t) return linvo::base::ok_result();
    if (!names.insert(t->name()).second) return Error("INVALID_AGENT", "two tools are named '" + t->name() + "'");
    agent->tools_.push_back(t);
    return linvo::base::ok_result();
  };
  for (const auto& t : agent->blueprint_.tools) LINVO_TRY(add(t));
  for (const auto& m : agent->blueprint_.middleware) {
    if (!m) return Error("INVALID_AGENT", "a middleware slot is empty");
    for (const auto& t : m->tools()) LINVO_TRY(add(t));
  }
  return agent;
}

namespace {

constexpr const char* kInterruptChannel = "__interrupt__";
constexpr const char* kToolResultChannel = "__tool_result__";
constexpr const char* kSuspendedChannel = "__suspended_calls__";
constexpr const char* kEnd = "__end__";

}  // namespace

// Named rather than anonymous: the stream's coroutine frame, which g++ gives linkage, holds
// positions.
namespace agent_parts {

enum class Phase { before_agent, before_model, model, after_model, tools, after_agent, end };

const char* phase_name(Phase p) {
  switch (p) {
    case Phase::before_agent: return "before_agent";
    case Phase::before_model: return "before_model";
    case Phase::model: return "model";
    case Phase::after_model: return "after_model";
    case Phase::tools: return "tools";
    case Phase::after_agent: return "after_agent";
    case Phase::end: return "end";
  }
  return "end";
}

std::optional<Phase> phase_of(const std::string& s) {
  for (Phase p : {Phase::before_agent, Phase::before_model, Phase::model, Phase::after_model, Phase::tools,
                  Phase::after_agent, Phase::end})
    if (s == phase_name(p)) return p;
  return std::nullopt;
}

struct Position {
  Phase phase = Phase::end;
  std::size_t index = 0;  // into the phase's hook list
  Json dump() const { return Json{{"phase", phase_name(phase)}, {"index", index}}; }
};

std::optional<Position> position_of(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto p = phase_of(j.value("phase", std::string()));
  if (!p) return std::nullopt;
  return Position{*p, j.value("index", std::size_t{0})};
}

}  // namespace agent_parts

namespace {

using agent_parts::Phase;
using agent_parts::Position;
using agent_parts::position_of;

void throw_if_cancelled(const asio::cancellation_state& cs) {
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

bool has_mode(const std::vector<std::string>& modes, const char* m) {
  return std::find(modes.begin(), modes.end(), m) != modes.end();
}

const Json& messages_of(const Json& state) {
  static const Json empty = Json::array();
  if (!state.is_object()) return empty;
  auto it = state.find("messages");
  return it == state.end() ? empty : *it;
}

// The newest assistant message and the ids of calls already answered after it.
const Json* last_ai(const Json& messages, std::set<std::string>* answered) {
  if (!messages.is_array()) return nullptr;
  for (std::size_t i = messages.size(); i-- > 0;) {
    const Json& m = messages[i];
    if (m.is_object() && m.value("type", "") == "ai") {
      if (answered)
        for (std::size_t k = i + 1; k < messages.size(); ++k)
          if (messages[k].is_object() && messages[k].value("type", "") == "tool" &&
              messages[k].value("tool_call_id", Json()).is_string())
            answered->insert(messages[k]["tool_call_id"].get<std::string>());
      return &m;
    }
  }
  return nullptr;
}

// Builders for coroutine bodies: g++ 12 miscompiles braced JSON literals inside coroutines.
Json obj(const std::string& k, Json v) {
  Json o = Json::object();
  o[k] = std::move(v);
  return o;
}
Json obj(const std::string& k1, Json v1, const std::string& k2, Json v2) {
  Json o = obj(k1, std::move(v1));
  o[k2] = std::move(v2);
  return o;
}
Json arr(Json a) {
  Json out = Json::array();
  out.push_back(std::move(a));
  return out;
}
Json arr(Json a, Json b) {
  Json out = arr(std::move(a));
  out.push_back(std::move(b));
  return out;
}

}  // namespace

struct CompiledAgent::Pass {
  CompiledAgent& agent;
  const StateSchema& schema;
  RunScope& scope;
  Sink sink;
  std::vector<std::string> modes;
  std::string thread_id{};
  std::string ns{};
  long long recursion_limit = 100;
  long long steps = 0;
  Json state = Json::object();
  // The saver's text of `state`, while the state is as it was when the text was written: most
  // steps (hooks that change nothing) store the same values again.
  std::string stored_state_text{};
  // The size of the last state text written here, to make room for the next.
  std::size_t last_state_text_size = 0;
  // The saver's texts of the state's channels, each while its channel is as it was when the text
  // was written, and of a list channel item by item: a step adds a few messages to a long history,
  // and the text of the state is assembled from these, writing only what the step changed.
  std::map<std::string, KeptValueText> channel_texts{};
  // The state's generation (see RunScope::values_generation): a fresh one whenever a step may have
  // changed it.
  std::uint64_t generation = next_generation();
  // The generation of the state last lent as a values chunk (0: none yet), and what the steps
  // since then wrote (see RunScope::values_changed).
  std::uint64_t lent_generation = 0;
  KeptItems changed_since_lent{};
  static std::uint64_t next_generation() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
  }
  Json versions = Json::object();
  std::optional<std::string> checkpoint_id{};  // latest stored
  // The state is the one the latest checkpoint holds: it was put there and no step changed it since.
  bool state_put = false;
  long long step_counter = -1;
  bool stopped = false;  // the sink asked to stop
  // What a resumed node needs: its completed tool results and the calls it suspended.
  std::map<std::string, Json> saved_tool_results{};
  std::vector<ToolCall> suspended_before{};
  std::vector<std::size_t> ba{}, bm{}, am{}, aa{};  // hook lists (indexes into the chain)

  std::vector<std::shared_ptr<AgentMiddleware>>& chain() { return agent.blueprint_.middleware; }

  // The pass's last state goes to the saver where it is the latest checkpoint's: the next read of
  // that checkpoint (the next turn's) may take it instead of parsing its text.
  ~Pass() {
    auto& cp = agent.blueprint_.checkpointer;
    if (!state_put || !cp || !checkpoint_id || thread_id.empty()) return;
    try {
      cp->offer_put_values(checkpoint_config(thread_id, ns, checkpoint_id), std::move(state));
    } catch (...) {
      // Only a spared parse is lost.
    }
  }

  asio::awaitable<void> emit(std::string mode, Json chunk) {
    if (stopped || !has_mode(modes, mode.c_str())) co_return;
    const bool go_on = co_await sink(std::move(mode), chunk);
    if (!go_on) stopped = true;
  }

  // A chunk the pass keeps, lent to the sink.
  asio::awaitable<void> emit_lent(std::string mode, const Json& chunk) {
    if (stopped || !has_mode(modes, mode.c_str())) co_return;
    const bool go_on = co_await sink(std::move(mode), chunk);
    if (!go_on) stopped = true;
  }

  // The state as it stands, lent to the sink with its generation.
  asio::awaitable<void> emit_values() {
    scope.values_generation = generation;
    scope.values_previous_generation = lent_generation;
    scope.values_changed = &changed_since_lent;
    co_await emit_lent(std::string("values"), state);
    scope.values_generation = 0;
    scope.values_previous_generation = 0;
    scope.values_changed = nullptr;
    lent_generation = generation;
    changed_since_lent.clear();
  }

  // What a step that wrote `channels` (and left `kept_items` of their lists) changed since the
  // state last lent: the fewest leading items left of each list over the steps.
  void note_changed(const std::vector<std::string>& channels, const KeptItems& kept_items) {
    for (const auto& c : channels) {
      auto kept = kept_items.find(c);
      const std::size_t k = kept == kept_items.end() ? 0 : kept->second;
      auto [at, first] = changed_since_lent.emplace(c, k);
      if (!first) at->second = std::min(at->second, k);
    }
  }

  asio::awaitable<void> emit_model_chunk(Json chunk, bool quiet, Json tags) {
    if (quiet) co_return;
    Json meta = obj("langgraph_node", "model", "tags", std::move(tags));
    co_await emit(std::string("messages"), arr(std::move(chunk), std::move(meta)));
  }

  asio::awaitable<void> flush_custom() {
    auto items = std::move(scope.custom_);
    scope.custom_.clear();
    for (auto& c : items) co_await emit(std::string("custom"), std::move(c));
  }

  // `writes_md` is lent to the metadata for the write and given back, as the state is.
  Result<void> save(Json& writes_md, const std::string& source, const Position& next,
                    const std::set<std::string>& written) {
    ++step_counter;
    auto& cp = agent.blueprint_.checkpointer;
    if (!cp || thread_id.empty()) return linvo::base::ok_result();
    Json new_versions = Json::object();
    for (const auto& ch : written) {
      versions[ch] = cp->get_next_version(versions.contains(ch) ? versions[ch] : Json());
      new_versions[ch] = versions[ch];
    }
    Json checkpoint = empty_checkpoint();
    checkpoint["channel_versions"] = versions;
    checkpoint["next"] = next.phase == Phase::end ? Json(nullptr) : next.dump();
    checkpoint["approved_tool_calls"] = scope.approvals_;
    Json metadata = {{"source", source}, {"step", step_counter}, {"writes", nullptr}, {"parents", Json::object()}};
    // The state is lent to the checkpoint for the write and taken back (whatever way the write
    // ends), not copied into it; so are the writes, to the metadata.
    struct Lent {
      Json& owner;
      Json& holder;
      ~Lent() { owner = std::move(holder); }
    };
    write_state_text(*cp);
    const std::string metadata_text = metadata_text_of(metadata, writes_md);
    checkpoint["channel_values"] = std::move(state);
    metadata["writes"] = std::move(writes_md);
    Result<Json> stored = Json();
    {
      Lent lent{state, checkpoint["channel_values"]};
      Lent lent_writes{writes_md, metadata["writes"]};
      stored = cp->put_keeping_values_text(checkpoint_config(thread_id, ns, checkpoint_id), checkpoint, metadata,
                                           new_versions, stored_state_text, metadata_text);
    }
    if (!stored.ok()) {
      state_put = false;
      return Error(stored.error());
    }
    checkpoint_id = checkpoint["id"].get<std::string>();
    state_put = true;
    return linvo::base::ok_result();
  }

  // The state's text in the saver's form into `stored_state_text` (when it is empty and the saver
  // takes a text), from the kept texts of the channels and items the state still holds as they
  // were; the rest is written anew and kept.
  void write_state_text(const Checkpointer& cp) {
    if (!stored_state_text.empty() || !state.is_object() || !cp.stores_values_text()) return;
    std::string out;
    // Room for the text the state had before this step and a few items more: a long conversation's
    // text would otherwise be copied at each growth of the string.
    out.reserve(last_state_text_size + 4096);
    out += '{';
    for (auto it = state.begin(); it != state.end(); ++it) {
      if (it != state.begin()) out += ',';
      out += stored_value_text(Json(it.key()));
      out += ':';
      append_kept_value_text(it.value(), channel_texts[it.key()], out, stored_value_text, ",");
    }
    out += '}';
    last_state_text_size = out.size();
    stored_state_text = std::move(out);
  }

  // The text of `metadata` with `writes` as its "writes", in the saver's form, where the writes
  // hold a list of the state's with kept item texts (a hook that writes the whole history back):
  // an item the state holds in the same bytes at its place, or at its place from the list's end,
  // takes the state's kept text, and the rest is written anew. Empty where no such list is written
  // (the saver then writes the metadata itself).
  std::string metadata_text_of(const Json& metadata, const Json& writes) {
    if (!metadata.is_object() || !writes.is_object() || !state.is_object() || stored_state_text.empty()) return {};
    bool listed = false;
    for (const auto& update : writes)
      if (update.is_object())
        for (auto u = update.begin(); u != update.end() && !listed; ++u)
          listed = kept_items_of(u.key(), u.value()) != nullptr;
    if (!listed) return {};
    std::string out = "{";
    for (auto it = metadata.begin(); it != metadata.end(); ++it) {
      if (it != metadata.begin()) out += ',';
      out += stored_value_text(Json(it.key()));
      out += ':';
      if (it.key() != "writes") {
        out += stored_value_text(it.value());
        continue;
      }
      out += '{';
      for (auto w = writes.begin(); w != writes.end(); ++w) {
        if (w != writes.begin()) out += ',';
        out += stored_value_text(Json(w.key()));
        out += ':';
        if (!w.value().is_object()) {
          out += stored_value_text(w.value());
          continue;
        }
        out += '{';
        for (auto u = w.value().begin(); u != w.value().end(); ++u) {
          if (u != w.value().begin()) out += ',';
          out += stored_value_text(Json(u.key()));
          out += ':';
          append_written_text(u.key(), u.value(), out);
        }
        out += '}';
      }
      out += '}';
    }
    out += '}';
    return out;
  }

  // The kept item texts of the state's list `channel`, where `value` is a list written to it and
  // every item of the state's list has its text.
  const std::vector<std::string>* kept_items_of(const std::string& channel, const Json& value) const {
    if (!value.is_array()) return nullptr;
    auto kept = channel_texts.find(channel);
    auto held = state.find(channel);
    if (kept == channel_texts.end() || !kept->second.listed || held == state.end() || !held->is_array() ||
        kept->second.items.size() != held->size())
      return nullptr;
    return &kept->second.items;
  }

  void append_written_text(const std::string& channel, const Json& value, std::string& out) const {
    const std::vector<std::string>* items = kept_items_of(channel, value);
    if (!items) {
      out += stored_value_text(value);
      return;
    }
    const Json& list = state[channel];
    const std::size_t from_end = value.size() < list.size() ? list.size() - value.size() : 0;
    auto same_at = [&](const Json& item, std::size_t at) {
      return at < list.size() && !(*items)[at].empty() && same_json_text(item, list[at]);
    };
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out += ',';
      const Json& item = value[i];
      if (same_at(item, i)) out += (*items)[i];
      else if (from_end && same_at(item, from_end + i)) out += (*items)[from_end + i];
      else out += stored_value_text(item);
    }
    out += ']';
  }

  // After a step wrote `channels`: their kept texts go, but for the items of a list it left as
  // they were.
  void forget_texts(const std::vector<std::string>& channels, const KeptItems& kept_items) {
    for (const auto& c : channels) {
      auto text = channel_texts.find(c);
      if (text == channel_texts.end()) continue;
      auto kept = kept_items.find(c);
      if (kept == kept_items.end() || !text->second.listed) {
        channel_texts.erase(text);
        continue;
      }
      if (text->second.items.size() > kept->second) text->second.items.resize(kept->second);
    }
  }

  // Applies an update (a mapping of channels, "jump_to" aside) and returns the channels written.
  Result<std::set<std::string>> apply(const Json& update) {
    stored_state_text.clear();
    state_put = false;
    generation = next_generation();
    KeptItems kept;
    LINVO_ASSIGN_OR_RETURN(auto channels, apply_update(schema, state, update, &kept));
    forget_texts(channels, kept);
    note_changed(channels, kept);
    return std::set<std::string>(channels.begin(), channels.end());
  }

  Result<void> apply_step_writes(const Writes& writes) {
    stored_state_text.clear();
    state_put = false;
    generation = next_generation();
    KeptItems kept;
    LINVO_TRY(apply_writes(schema, state, writes, &kept));
    std::vector<std::string> channels;
    for (const auto& [c, _] : writes) channels.push_back(c);
    forget_texts(channels, kept);
    note_changed(channels, kept);
    return linvo::base::ok_result();
  }

  Position first_of_loop() const {
    if (!bm.empty()) return {Phase::before_model, 0};
    return {Phase::model, 0};
  }
  Position first_of_exit() const {
    if (!aa.empty()) return {Phase::after_agent, 0};
    return {Phase::end, 0};
  }
  Position start() const {
    if (!ba.empty()) return {Phase::before_agent, 0};
    return first_of_loop();
  }
  Position after_model_route() const {
    std::set<std::string> answered;
    const Json* ai = last_ai(messages_of(state), &answered);
    if (!ai) return first_of_exit();
    auto calls = tool_calls_of(*ai);
    if (calls.empty()) return first_of_exit();
    return {Phase::tools, 0};
  }

  Position following(const Position& at, const std::optional<std::string>& jump, bool tools_end) const {
    if (jump == "end") return first_of_exit();
    if (jump == "model") return {Phase::model, 0};
    switch (at.phase) {
      case Phase::before_agent:
        return at.index + 1 < ba.size() ? Position{Phase::before_agent, at.index + 1} : first_of_loop();
      case Phase::before_model:
        return at.index + 1 < bm.size() ? Position{Phase::before_model, at.index + 1} : Position{Phase::model, 0};
      case Phase::model:
        return !am.empty() ? Position{Phase::after_model, 0} : after_model_route();
      case Phase::after_model:
        return at.index + 1 < am.size() ? Position{Phase::after_model, at.index + 1} : after_model_route();
      case Phase::tools:
        return tools_end ? first_of_exit() : first_of_loop();
      case Phase::after_agent:
        return at.index + 1 < aa.size() ? Position{Phase::after_agent, at.index + 1} : Position{Phase::end, 0};
      case Phase::end:
        return at;
    }
    return at;
  }

  std::string node_name(const Position& p) const {
    auto& c = agent.blueprint_.middleware;
    switch (p.phase) {
      case Phase::before_agent: return c[ba[p.index]]->name() + ".before_agent";
      case Phase::before_model: return c[bm[p.index]]->name() + ".before_model";
      case Phase::after_model: return c[am[p.index]]->name() + ".after_model";
      case Phase::after_agent: return c[aa[p.index]]->name() + ".after_agent";
      case Phase::model: return "model";
      case Phase::tools: return "tools";
      case Phase::end: return kEnd;
    }
    return kEnd;
  }

  Result<void> count_step() {
    if (++steps > recursion_limit)
      return Error("GraphRecursionError", "Recursion limit of " + std::to_string(recursion_limit) +
                                              " reached without hitting a stop condition. You can increase the limit "
                                              "by setting the `recursion_limit` config key.");
    return linvo::base::ok_result();
  }

  struct NodeOutcome {
    Json update;  // null: nothing
    std::optional<std::string> jump;
    bool tools_end = false;
    Writes writes;  // the tools step's writes, in call order (update stays the merged view)
    bool has_writes = false;
  };

  // after_agent, the one hook without an asynchronous form.
  Result<NodeOutcome> run_after_agent(std::size_t mw_index) {
    auto& mw = *chain()[mw_index];
    return hook_outcome(Phase::after_agent, mw, kAfterAgent, mw.after_agent(state, scope));
  }

  // before_agent, before_model and after_model through the hooks' asynchronous forms (which
  // default to the synchronous ones).
  Task<NodeOutcome> run_before_agent(std::size_t mw_index) {
    auto& mw = *chain()[mw_index];
    Result<Json> r = co_await mw.abefore_agent(state, scope);
    co_return hook_outcome(Phase::before_agent, mw, kBeforeAgent, std::move(r));
  }
  Task<NodeOutcome> run_before_model(std::size_t mw_index) {
    auto& mw = *chain()[mw_index];
    Result<Json> r = co_await mw.abefore_model(state, scope);
    co_return hook_outcome(Phase::before_model, mw, kBeforeModel, std::move(r));
  }
  Task<NodeOutcome> run_after_model(std::size_t mw_index) {
    auto& mw = *chain()[mw_index];
    Result<Json> r = co_await mw.aafter_model(state, scope);
    co_return hook_outcome(Phase::after_model, mw, kAfterModel, std::move(r));
  }

  Result<NodeOutcome> hook_outcome(Phase phase, AgentMiddleware& mw, Hook h, Result<Json> r) {
    if (!r.ok()) return Error(r.error());
    NodeOutcome out;
    Json update = std::move(*r);
    if (update.is_object() && update.contains("jump_to")) {
      const Json j = update["jump_to"];
      update.erase("jump_to");
      if (j.is_string()) {
        const std::string target = j.get<std::string>();
        if (phase == Phase::after_agent || !mw.jump_targets(h).count(target))
          return Error("INVALID_JUMP", mw.name() + "." + hook_name(h) + " jumped to '" + target +
                                           "', which the hook does not declare");
        out.jump = target;
      }
      if (update.empty()) update = Json();
    }
    out.update = std::move(update);
    return out;
  }

  Task<NodeOutcome> run_model() {
    LINVO_CO_TRY(count_step());
    ModelRequest req;
    req.model = agent.blueprint_.model;
    req.messages = state.value("messages", Json::array());
    req.system_prompt = agent.blueprint_.system_prompt;
    req.tools = agent.tools_;
    req.state = &state;
    req.runtime = &scope;
    // Innermost first: the model itself, then each wrapper from the last to the first.
    ModelHandler handler = [this](ModelRequest r) -> Task<ModelResponse> {
      const bool quiet = std::find(r.tags.begin(), r.tags.end(), "nostream") != r.tags.end();
      Json tags = r.tags;
      ChatModel::ChunkSink on_chunk = [this, quiet, tags](Json chunk) { return emit_model_chunk(std::move(chunk), quiet, tags); };
      if (run_trace_on()) run_trace(thread_id, "model_call begin");
      auto called = co_await r.model->ainvoke(r, on_chunk);
      if (run_trace_on()) run_trace(thread_id, "model_call end");
      LINVO_CO_ASSIGN_OR_RETURN(auto msg, std::move(called));
      ModelResponse resp;
      resp.messages.push_back(std::move(msg));
      co_return resp;
    };
    for (std::size_t i = chain().size(); i-- > 0;) {
      auto mw = chain()[i];
      if (!(mw->hooks() & kWrapModelCall)) continue;
      handler = [mw, next = std::move(handler)](ModelRequest r) -> Task<ModelResponse> {
        co_return co_await mw->wrap_model_call(std::move(r), next);
      };
    }
    LINVO_CO_ASSIGN_OR_RETURN(auto resp, co_await handler(std::move(req)));
    NodeOutcome out;
    out.update = obj("messages", resp.messages);
    co_return out;
  }

  // The innermost tool layer: the approval gate, then the tool.
  Task<ToolOutput> run_tool_innermost(ToolRequest r, std::vector<ToolCall>& suspended,
                                      std::vector<const ToolCallGate*>& gates) {
    for (const auto* g : gates) {
      if (g->check(r.call, scope) == ToolCallGate::Verdict::run) continue;
      // Asked about before in this very form? Then the resume value holds the answer.
      std::optional<std::size_t> asked;
      for (std::size_t k = 0; k < suspended_before.size(); ++k)
        if (suspended_before[k].same_form(r.call)) asked = k;
      if (asked && scope.resuming_) {
        const Json& resume = scope.resume_values_.empty() ? Json() : scope.resume_values_[0];
        const Json decisions = resume.is_object() ? resume.value("decisions", Json()) : Json();
        if (!decisions.is_array() || decisions.size() != suspended_before.size())
          co_return Error("INVALID_RESUME", "Number of human decisions (" +
                                                std::to_string(decisions.is_array() ? decisions.size() : 0) +
                                                ") does not match number of hanging tool calls (" +
                                                std::to_string(suspended_before.size()) + ").");
        LINVO_CO_ASSIGN_OR_RETURN(auto d, g->decide(r.call, decisions[*asked]));
        if (d) co_return ToolOutput{*d, std::nullopt};
        scope.approve_tool_call(r.call);
        continue;
      }
      const bool asked_by_id = std::any_of(suspended_before.begin(), suspended_before.end(),
                                           [&](const ToolCall& c) { return c.id == r.call.id; });
      if (asked_by_id && scope.resuming_) {
        // A layer changed the call again after the user answered: never run a form nobody approved.
        co_return ToolOutput{tool_message("Error: the tool call '" + r.call.name +
                                              "' changed after approval and was not run.",
                                          r.call.id, r.call.name, "error"),
                             std::nullopt};
      }
      suspended.push_back(r.call);
      co_return ToolOutput{Json(), std::nullopt};  // a null message marks a suspended call
    }
    if (!r.tool)
      co_return ToolOutput{tool_message("Error: " + r.call.name + " is not a valid tool, try one of [" +
                                            [&] {
                                              std::string s;
                                              for (const auto& t : agent.tools_) s += (s.empty() ? "" : ", ") + t->name();
                                              return s;
                                            }() + "].",
                                        r.call.id, r.call.name, "error"),
                           std::nullopt};
    co_return co_await r.tool->ainvoke(r.call, scope);
  }

  Task<NodeOutcome> run_tools() {
    LINVO_CO_TRY(count_step());
    std::set<std::string> answered;
    const Json* ai = last_ai(messages_of(state), &answered);
    std::vector<ToolCall> calls;
    if (ai)
      for (auto& c : tool_calls_of(*ai))
        if (!answered.count(c.id)) calls.push_back(std::move(c));
    std::vector<const ToolCallGate*> gates;
    for (auto& m : chain())
      if (const auto* g = m->tool_gate()) gates.push_back(g);

    std::vector<std::optional<Result<ToolOutput>>> results(calls.size());
    std::vector<ToolCall> suspended;
    // The state stays as it is until every call of the step has answered.
    scope.state = &state;
    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    auto task = [&](std::size_t i) -> asio::awaitable<void> {
      if (auto saved = saved_tool_results.find(calls[i].id); saved != saved_tool_results.end()) {
        ToolOutput o;
        o.message = saved->second.value("message", Json());
        if (saved->second.contains("command") && saved->second["command"].is_object()) {
          Command c;
          c.update = saved->second["command"].value("update", Json());
          if (saved->second["command"].value("goto", Json()).is_string())
            c.goto_node = saved->second["command"]["goto"].get<std::string>();
          o.command = c;
        }
        results[i] = std::move(o);
        co_return;
      }
      ToolRequest req;
      req.call = calls[i];
      for (auto& t : agent.tools_)
        if (t->name() == calls[i].name) req.tool = t;
      req.state = &state;
      req.runtime = &scope;
      ToolHandler handler = [this, &suspended, &gates](ToolRequest r) -> Task<ToolOutput> {
        co_return co_await run_tool_innermost(std::move(r), suspended, gates);
      };
      for (std::size_t k = chain().size(); k-- > 0;) {
        auto mw = chain()[k];
        if (!(mw->hooks() & kWrapToolCall)) continue;
        handler = [mw, next = std::move(handler)](ToolRequest r) -> Task<ToolOutput> {
          co_return co_await mw->wrap_tool_call(std::move(r), next);
        };
      }
      results[i] = co_await handler(std::move(req));
    };
    if (!calls.empty()) {
      using Op = decltype(asio::co_spawn(strand, task(0), asio::deferred));
      std::vector<Op> ops;
      ops.reserve(calls.size());
      for (std::size_t i = 0; i < calls.size(); ++i) ops.push_back(asio::co_spawn(strand, task(i), asio::deferred));
      auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                 .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      (void)order;
      for (auto& e : errors)
        if (e) std::rethrow_exception(e);
    }

    scope.state = nullptr;
    NodeOutcome out;
    out.has_writes = true;
    Json merged_messages = Json::array();
    // Results merge in call order, whatever order the calls finished in.
    for (std::size_t i = 0; i < calls.size(); ++i) {
      auto& r = *results[i];
      if (!r.ok()) co_return Error(r.error());
      ToolOutput& o = *r;
      if (o.command) {
        for (auto& w : writes_of(schema, o.command->update)) {
          if (w.first == "messages")
            for (const auto& m : (w.second.is_array() ? w.second : arr(w.second))) merged_messages.push_back(m);
          out.writes.push_back(std::move(w));
        }
        if (o.command->goto_node == kEnd) out.tools_end = true;
      } else if (!o.message.is_null()) {
        merged_messages.push_back(o.message);
        out.writes.emplace_back(std::string("messages"), arr(o.message));
      }
    }
    if (!suspended.empty()) {
      // Keep what finished, ask about the rest; the step re-runs on resume without re-running these.
      Json done = Json::object();
      for (std::size_t i = 0; i < calls.size(); ++i) {
        ToolOutput& o = **results[i];
        if (o.message.is_null() && !o.command) continue;
        Json saved = obj("message", o.message);
        if (o.command) saved["command"] = obj("update", o.command->update, "goto", o.command->goto_node ? Json(*o.command->goto_node) : Json());
        done[calls[i].id] = saved;
      }
      std::sort(suspended.begin(), suspended.end(), [&](const ToolCall& a, const ToolCall& b) {
        auto pos = [&](const ToolCall& c) {
          return std::find_if(calls.begin(), calls.end(), [&](const ToolCall& x) { return x.id == c.id; }) - calls.begin();
        };
        return pos(a) < pos(b);
      });
      scope.resuming_ = false;
      scope.pending_interrupts_.push_back(gates.front()->approval_request(suspended));
      out.update = obj("__done__", done, "__suspended__", Json::array());
      for (auto& c : suspended) out.update["__suspended__"].push_back(c.dump());
      co_return out;
    }
    out.update = obj("messages", merged_messages);
    for (auto& w : out.writes)
      if (w.first != "messages") out.update[w.first] = w.second;
    co_return out;
  }
};

asio::awaitable<Result<void>> CompiledAgent::astream(Json input, Json config, std::vector<std::string> modes,
                                                      RunScope& scope, Sink sink) {
  Pass p{*this, blueprint_.state_schema ? *blueprint_.state_schema : thread_state_schema(), scope, std::move(sink), std::move(modes)};
  scope.config = config;
  const Json configurable = config.value("configurable", Json::object());
  const Json context = config.value("context", Json::object());
  for (const Json* c : {&configurable, &context})
    if (p.thread_id.empty() && c->is_object() && c->contains("thread_id") && (*c)["thread_id"].is_string())
      p.thread_id = (*c)["thread_id"].get<std::string>();
  if (configurable.is_object() && configurable.value("checkpoint_ns", Json()).is_string())
    p.ns = configurable["checkpoint_ns"].get<std::string>();
  if (config.contains("recursion_limit") && config["recursion_limit"].is_number_integer())
    p.recursion_limit = config["recursion_limit"].get<long long>();
  for (std::size_t i = 0; i < blueprint_.middleware.size(); ++i) {
    const unsigned h = blueprint_.middleware[i]->hooks();
    if (h & kBeforeAgent) p.ba.push_back(i);
    if (h & kBeforeModel) p.bm.push_back(i);
    if (h & kAfterAgent) p.aa.push_back(i);
  }
  for (std::size_t i = blueprint_.middleware.size(); i-- > 0;)
    if (blueprint_.middleware[i]->hooks() & kAfterModel) p.am.push_back(i);

  auto cs = co_await asio::this_coro::cancellation_state;

  // Load the thread.
  std::optional<CheckpointTuple> latest;
  if (blueprint_.checkpointer && !p.thread_id.empty()) {
    LINVO_CO_ASSIGN_OR_RETURN(latest, blueprint_.checkpointer->get_tuple(checkpoint_config(p.thread_id, p.ns)));
  }
  if (latest) {
    // The loaded checkpoint's values become the pass's state; nothing reads them there again.
    if (latest->checkpoint.is_object() && latest->checkpoint.contains("channel_values"))
      p.state = std::move(latest->checkpoint["channel_values"]);
    else
      p.state = latest->checkpoint.value("channel_values", Json::object());
    p.generation = p.next_generation();
    p.lent_generation = 0;  // a state of its own, lent after none
    p.changed_since_lent.clear();
    p.versions = latest->checkpoint.value("channel_versions", Json::object());
    p.checkpoint_id = latest->checkpoint.value("id", std::string());
    const Json step = latest->metadata.value("step", Json());
    if (step.is_number_integer()) p.step_counter = step.get<long long>();
    scope.approvals_ = latest->checkpoint.value("approved_tool_calls", Json::object());
    if (!scope.approvals_.is_object()) scope.approvals_ = Json::object();
  }

  Position pos;
  auto command = command_from_input(input);
  if (command) {
    if (!latest) co_return linvo::base::ok_result();  // nothing to resume
    auto next = position_of(latest->checkpoint.value("next", Json()));
    if (!next) co_return linvo::base::ok_result();  // the thread's last pass finished
    pos = *next;
    bool had_interrupt = false;
    for (const auto& w : latest->pending_writes) {
      if (w.channel == kInterruptChannel) had_interrupt = true;
      if (w.channel == kToolResultChannel && w.value.is_object())
        for (auto& [id, saved] : w.value.items()) p.saved_tool_results[id] = saved;
      if (w.channel == kSuspendedChannel && w.value.is_array())
        for (auto c : w.value)
          p.suspended_before.push_back(ToolCall{c.value("id", std::string()), c.value("name", std::string()),
                                                c.value("args", Json::object())});
    }
    if (had_interrupt && !command->resume.is_null()) {
      scope.resuming_ = true;
      scope.resume_values_ = {command->resume};
    }
    if (!command->update.is_null()) {
      LINVO_CO_ASSIGN_OR_RETURN(auto w, p.apply(command->update));
      Json writes_md = obj("__input__", command->update);
      LINVO_CO_TRY(p.save(writes_md, std::string("update"), pos, w));
    }
  } else {
    scope.approvals_ = Json::object();  // approvals last one turn
    Json update = input.is_object() ? input : Json::object();
    LINVO_CO_ASSIGN_OR_RETURN(auto w, p.apply(update));
    pos = p.start();
    Json writes_md = obj("__input__", std::move(update));
    LINVO_CO_TRY(p.save(writes_md, std::string("input"), pos, w));
    co_await p.emit_values();
  }

  while (pos.phase != Phase::end && !p.stopped) {
    throw_if_cancelled(cs);
    if (run_trace_on()) run_trace(p.thread_id, "step " + p.node_name(pos));
    scope.interrupt_index_ = 0;
    scope.pending_interrupts_.clear();
    Result<Pass::NodeOutcome> outcome = Pass::NodeOutcome{};
    switch (pos.phase) {
      case Phase::before_agent: outcome = co_await p.run_before_agent(p.ba[pos.index]); break;
      case Phase::before_model: outcome = co_await p.run_before_model(p.bm[pos.index]); break;
      case Phase::after_model: outcome = co_await p.run_after_model(p.am[pos.index]); break;
      case Phase::after_agent: outcome = p.run_after_agent(p.aa[pos.index]); break;
      case Phase::model: outcome = co_await p.run_model(); break;
      case Phase::tools: outcome = co_await p.run_tools(); break;
      case Phase::end: break;
    }
    throw_if_cancelled(cs);
    if (!outcome.ok()) co_return Error(outcome.error());
    co_await p.flush_custom();
    const std::string node = p.node_name(pos);

    if (scope.interrupted()) {
      // The node's writes are dropped; the pause is stored against the checkpoint before it.
      Json interrupts = Json::array();
      for (std::size_t k = 0; k < scope.pending_interrupts_.size(); ++k) {
        const std::string id = linvo::base::sha256_hex(p.checkpoint_id.value_or("") + ":" + node + ":" +
                                                       std::to_string(k)).substr(0, 32);
        interrupts.push_back(Interrupt{scope.pending_interrupts_[k], id}.dump());
      }
      if (blueprint_.checkpointer && !p.thread_id.empty() && p.checkpoint_id) {
        std::vector<PendingWrite> writes;
        writes.push_back(PendingWrite{node, std::string(kInterruptChannel), interrupts});
        if (outcome->update.is_object() && outcome->update.contains("__done__")) {
          writes.push_back(PendingWrite{node, std::string(kToolResultChannel), outcome->update["__done__"]});
          writes.push_back(PendingWrite{node, std::string(kSuspendedChannel), outcome->update["__suspended__"]});
        }
        LINVO_CO_TRY(blueprint_.checkpointer->put_writes(checkpoint_config(p.thread_id, p.ns, p.checkpoint_id), writes, node));
      }
      co_await p.emit(std::string("updates"), obj(kInterruptChannel, interrupts));
      co_return linvo::base::ok_result();
    }
    scope.resuming_ = false;
    p.saved_tool_results.clear();
    p.suspended_before.clear();

    std::set<std::string> written;
    if (outcome->has_writes) {
      if (auto a = p.apply_step_writes(outcome->writes); !a.ok()) co_return Error(a.error());
      for (auto& [c, _] : outcome->writes) written.insert(c);
    } else if (!outcome->update.is_null()) {
      LINVO_CO_ASSIGN_OR_RETURN(written, p.apply(outcome->update));
    }
    const Position next = p.following(pos, outcome->jump, outcome->tools_end);
    // One {node: update} serves the checkpoint's metadata and the "updates" stream.
    Json node_update = obj(node, std::move(outcome->update));
    LINVO_CO_TRY(p.save(node_update, std::string("loop"), next, written));
    co_await p.emit_lent(std::string("updates"), node_update);
    const Json& update = node_update[node];
    if (pos.phase == Phase::tools && update.is_object())
      if (auto ms = update.find("messages"); ms != update.end())
        for (const auto& m : *ms) co_await p.emit(std::string("messages"), arr(m, obj("langgraph_node", "tools")));
    co_await p.emit_values();
    pos = next;
  }
  co_return linvo::base::ok_result();
}

}  // namespace kestrum::graph
