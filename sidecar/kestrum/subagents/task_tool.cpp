/*
 * Runs one delegated task from start to finish: it prepares an executor from the parent run's
 * context, starts it in the background and polls the task's shared holder, forwarding new steps as
 * custom events until the task ends, the poll limit is reached or the run is cancelled. Refusals
 * and failed tasks come back as ordinary tool results, while cancellation is thrown on to the
 * caller. Token usage goes two ways: to the run's journal, and to a process-wide cache keyed by
 * tool call id, from which the installed hook takes it.
 */
#include "sidecar/kestrum/subagents/task_tool.hpp"

#include <map>
#include <mutex>

#include <boost/asio.hpp>

#include "base/diagnostic.hpp"
#include "base/random.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/agents/lead_agent.hpp"
#include "sidecar/kestrum/agents/subagents.hpp"
#include "sidecar/kestrum/runtime/subagent_events.hpp"
#include "sidecar/kestrum/runtime/user_context.hpp"
#include "sidecar/kestrum/runtime/worker.hpp"
#include "sidecar/kestrum/sandbox/provider.hpp"
#include "sidecar/kestrum/subagents/executor.hpp"
#include "sidecar/kestrum/subagents/result_contract.hpp"

namespace kestrum::subagents {

namespace asio = boost::asio;
using linvo::base::Error;
using linvo::base::Result;

namespace {

void log_warning(const std::string& text) {
  linvo::base::diagnostic_line("WARNING kestrum.subagents.task_tool: " + text);
}

// Maps a tool call id to its usage summary. The mutex guards the map, and an entry stays until it
// is popped, so a cached summary needs a reader.
struct UsageCache {
  std::mutex mu;
  std::map<std::string, Json> entries;
};
// The local static is built on first use and shared by every tool instance in the process.
UsageCache& usage_cache() {
  static UsageCache c;
  return c;
}

// Folds a non-object map, a missing key, a non-string value and an empty string into one "absent"
// answer, so callers can chain a second lookup or a default.
std::optional<std::string> text_at(const Json& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  auto it = map.find(key);
  if (it == map.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The sums over a task's usage records, or null when there are none.
Json usage_summary(const Json& records) {
  if (!records.is_array() || records.empty()) return Json();
  std::int64_t in = 0, out = 0, total = 0;
  // A missing or non-integer count adds 0 instead of throwing. Records {100, 20, 120} and {5,
  // absent, "x"} for input, output and total therefore sum to 105, 20 and 120.
  auto add = [](const Json& r, const char* k) -> std::int64_t {
    const Json v = r.value(k, Json());
    return v.is_number_integer() ? v.get<std::int64_t>() : 0;
  };
  for (const auto& r : records) {
    // Looking up a key with value() throws on anything but an object, so other entries are passed
    // over.
    if (!r.is_object()) continue;
    in += add(r, "input_tokens");
    out += add(r, "output_tokens");
    total += add(r, "total_tokens");
  }
  // A non-empty list without usable counts still yields an object of zeros; null is kept for a
  // task that has no records.
  Json s = Json::object();
  s["input_tokens"] = in;
  s["output_tokens"] = out;
  s["total_tokens"] = total;
  return s;
}

// The run's configuration: the context's "app_config" when it parses, else none.
std::shared_ptr<const config::AppConfig> run_app_config(const Json& context) {
  if (!context.is_object() || !context.contains("app_config") || !context["app_config"].is_object()) return nullptr;
  // The context holds plain JSON and the parser is given the ordered kind, hence the trip through
  // text. Keys arrive sorted, because plain JSON objects keep them that way.
  auto parsed = config::AppConfig::from_value(nlohmann::ordered_json::parse(context["app_config"].dump()));
  if (!parsed.ok()) {
    log_warning("The run's app_config could not be read: " + parsed.error());
    return nullptr;
  }
  return std::make_shared<const config::AppConfig>(std::move(*parsed));
}

// The run's own configuration decides when there is one. Otherwise the current one does, and a
// configuration that fails to load counts as caching off.
bool usage_caching_on(const std::shared_ptr<const config::AppConfig>& app) {
  if (app) return app->token_usage.enabled;
  auto current = config::get_app_config();
  return current.ok() && (*current)->token_usage.enabled;
}

// The pointer is borrowed from the host and may be null, when the scope has no host or the host
// has no journal.
runtime::RunJournal* journal_of(const graph::RunScope& scope) {
  if (const auto* rt = &scope.host; *rt)
    return (*rt)->journal.get();
  return nullptr;
}

// Reports a holder's records to the parent run's journal. The flag is set only after the journal
// took them, so an empty list, an absent journal or an exception leaves it clear and a later call
// can try again. Exceptions from the journal are logged and do not disturb the tool's result.
void report_usage(SubagentResult* holder, const graph::RunScope& scope) {
  if (!holder || holder->usage_reported.load()) return;
  const Json records = holder->token_usage_records();
  if (!records.is_array() || records.empty()) return;
  runtime::RunJournal* journal = journal_of(scope);
  if (!journal) return;
  try {
    journal->record_external_llm_usage_records(records);
    holder->usage_reported.store(true);
  } catch (const std::exception& e) {
    log_warning("Failed to report subagent usage for task " + holder->task_id + ": " + e.what());
  }
}

// A null summary is not stored, so a later pop finds nothing rather than a null value. A second
// summary for the same call id replaces the first.
void cache_usage(const std::string& call_id, const Json& summary, bool caching) {
  if (!caching || summary.is_null()) return;
  std::lock_guard<std::mutex> l(usage_cache().mu);
  usage_cache().entries[call_id] = summary;
}

Json event(const char* type, const std::string& task_id) {
  Json e = Json::object();
  e["type"] = type;
  e["task_id"] = task_id;
  return e;
}

// Both keys are written even when unknown, as null, so readers of the events find the same shape
// each time.
Json with_usage(Json e, const Json& usage, const std::optional<std::string>& model) {
  e["usage"] = usage;
  e["model_name"] = model ? Json(*model) : Json();
  return e;
}

// The message travels as an update to the graph's "messages" state, and the plain output value
// stays null. When the contract rejects the fields, the message still goes out with its text and
// merely lacks the metadata.
graph::ToolOutput result_output(const graph::ToolCall& call, const ContractFields& o) {
  auto kwargs = make_subagent_additional_kwargs(o);
  const auto text = format_subagent_result_message(o.status, o.result, o.error ? Json(*o.error) : Json(), o.stop_reason);
  Json message = graph::tool_message(text.text, call.id, "task");
  if (kwargs.ok()) message["additional_kwargs"] = *kwargs;
  graph::Command command;
  command.update = Json::object();
  command.update["messages"] = Json::array({message});
  return graph::ToolOutput{Json(), command};
}

ContractFields failed(const std::string& error) {
  ContractFields f;
  f.status = "failed";
  f.error = error;
  return f;
}

// Everything a delegation takes from the parent run, or the refusal that answers the call.
struct Prepared {
  // When this is set the executor is null, so it must be checked before the executor is used.
  std::optional<ContractFields> refusal;
  std::unique_ptr<SubagentExecutor> executor;
  long long timeout_seconds = 900;
  bool caching = false;
};

// Has three outcomes: an error for input it cannot work with, a refusal the model can read and
// react to, or an executor ready to start. Nothing runs in the background yet, so leaving early
// needs no cleanup.
Result<Prepared> prepare(const graph::ToolCall& call, const graph::RunScope& scope) {
  Prepared p;
  const Json& ctx = scope.context;
  const Json args = call.args.is_object() ? call.args : Json::object();
  const std::string type_name = text_at(args, "subagent_type").value_or("");
  auto app = run_app_config(ctx);
  p.caching = usage_caching_on(app);

  std::optional<agents::SubagentConfig> type;
  std::vector<std::string> available;
  {
    // The braces end this object's life right after the two registry lookups, so its effect does
    // not reach the rest of the preparation. The configuration pointer may be null here.
    agents::ScopedSubagentRegistryConfig scoped({.app_config = app.get()});
    type = agents::subagent_slots().get_subagent_config(type_name);
    available = agents::subagent_slots().get_available_subagent_names();
  }
  if (!type) {
    std::string names;
    for (const auto& n : available) names += (names.empty() ? "" : ", ") + n;
    p.refusal = failed("Unknown subagent type '" + type_name + "'. Available: " + names);
    return p;
  }
  if (type_name == "bash" && !sandbox::is_host_bash_allowed(app.get())) {
    p.refusal = failed(sandbox::LOCAL_BASH_SUBAGENT_DISABLED_MESSAGE);
    return p;
  }

  SubagentExecutorOptions o;
  // The state pointer may be null or hold something other than an object; an empty object keeps
  // the lookups below from throwing.
  const Json state = scope.state && scope.state->is_object() ? *scope.state : Json::object();
  o.sandbox_state = state.value("sandbox", Json());
  o.thread_data_state = state.value("thread_data", Json());
  o.thread_id = text_at(ctx, "thread_id");
  // The context wins; the "configurable" map is only asked when the context has no usable thread
  // id.
  if (!o.thread_id) o.thread_id = text_at(scope.config.value("configurable", Json::object()), "thread_id");
  const Json metadata = scope.config.value("metadata", Json::object());
  o.parent_model = text_at(metadata, "model_name");
  // Without a trace id from the parent, a random one is made so that the subagent's work still has
  // one.
  o.trace_id = text_at(metadata, "trace_id").value_or(linvo::base::random_hex(8));
  o.user_id = text_at(ctx, "user_id").value_or(runtime::get_effective_user_id());
  o.user_role = text_at(ctx, "user_role");
  o.oauth_provider = text_at(ctx, "oauth_provider");
  o.oauth_id = text_at(ctx, "oauth_id");
  o.parent_run_id = text_at(ctx, "run_id");
  o.channel_user_id = text_at(ctx, "channel_user_id");
  // Only the JSON boolean true counts; the string "true" or the number 1 leaves the flag off.
  o.is_internal = ctx.is_object() && ctx.value("is_internal", Json()) == Json(true);
  const Json authz = ctx.is_object() ? ctx.value("authz_attributes", Json()) : Json();
  // Null or absent attributes become an empty object further down, but a list or a string fails
  // the whole call instead of being dropped silently.
  if (!authz.is_null() && !authz.is_object())
    return Error("TypeError:authz_attributes must be a Mapping, got " + std::string(authz.type_name()));
  o.authz_attributes = authz.is_object() ? authz : Json::object();
  o.kestrum_trace_id = text_at(ctx, "kestrum_trace_id");
  if (!o.kestrum_trace_id) o.kestrum_trace_id = text_at(metadata, "kestrum_trace_id");

  // The lead agent's allowed skills bound the subagent's.
  const Json allowed = metadata.value("available_skills", Json());
  if (allowed.is_array()) {
    std::vector<std::string> parent;
    for (const auto& s : allowed)
      if (s.is_string()) parent.push_back(s.get<std::string>());
    // A type without its own list takes the parent's as it is. Otherwise the intersection is kept
    // in the type's order: type [a, c] with parent [b, a] gives [a]. An empty parent list leaves
    // no skills, while a parent list that is absent or not an array changes nothing.
    if (!type->skills) {
      type->skills = parent;
    } else {
      std::vector<std::string> kept;
      for (const auto& s : *type->skills)
        if (std::find(parent.begin(), parent.end(), s) != parent.end()) kept.push_back(s);
      type->skills = kept;
    }
  }

  LINVO_ASSIGN_OR_RETURN(std::string model, agents::resolve_subagent_model_name(*type, o.parent_model, app.get()));
  std::optional<std::vector<std::string>> groups;
  if (metadata.value("tool_groups", Json()).is_array()) groups = metadata["tool_groups"].get<std::vector<std::string>>();
  agents::ToolsRequest tq{model, groups, false, app};
  LINVO_ASSIGN_OR_RETURN(o.tools, agents::lead_agent_slots().get_available_tools(tq));
  o.type = *type;
  o.app_config = app;
  // Filled in only after the model was resolved, so the resolution saw the parent's real model or
  // none, and the executor still gets a name.
  if (!o.parent_model) o.parent_model = model;
  p.timeout_seconds = type->timeout_seconds;
  p.executor = std::make_unique<SubagentExecutor>(std::move(o));
  return p;
}

// Cleans a task out of the table once it is terminal, checking every interval up to `limit` times.
asio::awaitable<void> deferred_cleanup(std::string task_id, std::chrono::milliseconds interval, long long limit) {
  auto ex = co_await asio::this_coro::executor;
  for (long long i = 0; i < limit; ++i) {
    // Looked up afresh each round, because another path may have removed the task, and then
    // nothing is left to do.
    auto holder = get_background_task_result(task_id);
    if (!holder) co_return;
    if (is_terminal(holder->status())) {
      cleanup_background_task(task_id);
      co_return;
    }
    asio::steady_timer timer(ex, interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Giving up leaves the task in the table; this loop does not remove a task that has not ended.
  log_warning("Deferred cleanup for task " + task_id + " timed out after " + std::to_string(limit) + " polls");
}

// Starts the cleanup detached, so the tool call can return at once. The coroutine and its handler
// hold their own copies of the id, since they outlive the caller's strings; the handler logs an
// exception that would otherwise go unseen.
void schedule_deferred_cleanup(const asio::any_io_executor& ex, const std::string& task_id,
                               std::chrono::milliseconds interval, long long limit) {
  asio::co_spawn(ex, deferred_cleanup(task_id, interval, limit), [task_id](std::exception_ptr e) {
    if (e) log_warning("Deferred cleanup task for " + task_id + " failed");
  });
}

Json running_event(const std::string& task_id, const Json& message, std::size_t index, std::size_t total,
                   const Json& usage, const std::optional<std::string>& model) {
  Json e = with_usage(event("task_running", task_id), usage, model);
  e["message"] = message;
  e["message_index"] = index;
  e["total_messages"] = total;
  return e;
}

// The terminal holder's end event ("task_" + its status) and the call's outcome.
std::pair<Json, ContractFields> terminal_outcome(const SubagentResult& h, const Json& usage,
                                                 const std::optional<std::string>& model) {
  ContractFields o;
  o.status = status_value(h.status());
  o.model_name = model;
  o.token_usage = usage;
  // The temporary string lives until the end of the full expression, so the pointer passed on
  // stays valid. A completed task gives "task_completed".
  Json e = with_usage(event(("task_" + o.status).c_str(), h.task_id), usage, model);
  if (h.status() == SubagentStatus::completed) {
    o.result = h.result();
    e["result"] = o.result ? Json(*o.result) : Json();
  } else {
    o.error = h.error();
    e["error"] = o.error ? Json(*o.error) : Json();
  }
  // A stop reason reaches the model only for a completed or failed task.
  if (h.status() == SubagentStatus::completed || h.status() == SubagentStatus::failed) o.stop_reason = h.stop_reason();
  return {e, o};
}

// Holds nothing but its options between calls. What belongs to one call lives in the locals of
// ainvoke, the background task table and the usage cache.
class TaskTool final : public graph::Tool {
 public:
  explicit TaskTool(TaskToolOptions options) : options_(options) {}
  std::string name() const override { return "task"; }
  std::string description() const override {
    return "Delegate a task to a specialized subagent that runs in its own context. Subagents keep exploration "
           "apart from the main conversation, let multi-step work run on its own, and isolate commands.\n\n"
           "Built-in subagent types:\n"
           "- general-purpose: complex, multi-step work that needs both exploration and action.\n"
           "- bash: command execution; available only when host bash is allowed or an isolated shell sandbox is in "
           "use.\n\n"
           "Further types may be declared in config.yaml under `subagents.custom_agents`, each with its own prompt, "
           "tools, skills, model and time cap. An unknown type returns an error listing the available types.\n\n"
           "Use it for multi-step work, verbose output, context isolation and parallel research. Do not use it for "
           "single-step operations or for tasks that need the user's interaction or clarification.";
  }
  Json args_schema() const override {
    Json props = Json::object();
    props["description"] = Json{{"type", "string"},
                                {"description", "A short (3-5 word) description of the task for logs and display. "
                                                "ALWAYS PROVIDE THIS PARAMETER FIRST."}};
    props["prompt"] = Json{{"type", "string"},
                           {"description", "The task for the subagent; be specific about what must be done. ALWAYS "
                                           "PROVIDE THIS PARAMETER SECOND."}};
    props["subagent_type"] = Json{{"type", "string"},
                                  {"description", "The subagent type to use. ALWAYS PROVIDE THIS PARAMETER THIRD."}};
    return Json{{"type", "object"}, {"properties", props}, {"required", {"description", "prompt", "subagent_type"}}};
  }

  // Leaves in one of three ways once the task has started: with the outcome of a task that ended
  // or vanished, with a polling timeout, or by throwing when the run was cancelled. The first two
  // write a closing event before they return their tool message.
  graph::Task<graph::ToolOutput> ainvoke(const graph::ToolCall& call, graph::RunScope& scope) override {
    // An error ends the call as an error, while a refusal on the next line becomes a tool result
    // with a "failed" status.
    LINVO_CO_ASSIGN_OR_RETURN(auto prepared, prepare(call, scope));
    if (prepared.refusal) co_return result_output(call, *prepared.refusal);
    SubagentExecutor& executor = *prepared.executor;
    const bool caching = prepared.caching;
    // A cap of 900 seconds gives (900 + 60) / 5 = 192 polls, or 960 seconds at the default
    // interval. That is a minute past the task's own cap, so the task's own timeout normally shows
    // up first. The limit counts polls, so a shorter interval shortens the wait.
    const long long limit = task_polling_limit(prepared.timeout_seconds);
    const std::optional<std::string> model = executor.model_name();
    const std::string description = text_at(call.args, "description").value_or("");
    // The schema marks both texts as required, yet a missing one is passed on as an empty string
    // rather than refused.
    const std::string prompt = text_at(call.args, "prompt").value_or("");
    // The tool call id is handed over as the task id, which ties the events, the task table and
    // the tool message together.
    const std::string task_id = executor.execute_async(prompt, call.id);
    auto ex = co_await asio::this_coro::executor;

    Json started = event("task_started", task_id);
    started["description"] = description;
    started["model_name"] = model ? Json(*model) : Json();
    scope.write_custom(std::move(started));

    // Lives outside the loop, so each poll sends only the steps that the previous ones have not
    // sent.
    std::size_t reported_steps = 0;
    bool cancelled = false;
    try {
      for (long long polls = 0;; ++polls) {
        auto holder = get_background_task_result(task_id);
        // Without a holder there are no records to read, so this exit reports no usage.
        if (!holder) {
          Json gone = event("task_failed", task_id);
          gone["error"] = "Task disappeared from background tasks";
          scope.write_custom(std::move(gone));
          cleanup_background_task(task_id);
          co_return result_output(call, failed("Task " + task_id + " disappeared from background tasks"));
        }
        // The status is read before the steps and the usage: the task settles its last step and its
        // usage together with its status, so a task seen ended has them all, where one that ended
        // between the reads was reported with the steps and usage read before its end.
        const bool ended = is_terminal(holder->status());
        Json usage = usage_summary(holder->token_usage_records());
        const Json steps = holder->ai_messages();
        // With two steps already sent and three now in the list, only the third goes out, numbered
        // 3 of 3. This relies on the list growing at its end and not being reordered.
        for (; reported_steps < steps.size(); ++reported_steps)
          scope.write_custom(running_event(task_id, steps[reported_steps], reported_steps + 1, steps.size(), usage, model));
        // The remaining steps were sent just above, so the end event comes after them. The usage
        // is cached before the result returns, so that the chain's counter can find it, and the
        // shared holder stays readable after the cleanup drops the table's entry.
        if (ended) {
          cache_usage(call.id, usage, caching);
          report_usage(holder.get(), scope);
          auto [end, outcome] = terminal_outcome(*holder, usage, model);
          scope.write_custom(std::move(end));
          cleanup_background_task(task_id);
          co_return result_output(call, outcome);
        }
        // Tested after the terminal check, so a task that ends by the last poll is still reported
        // normally. Counting starts at 0, which makes limit + 1 checks with limit waits between
        // them.
        if (polls >= limit) {
          report_usage(holder.get(), scope);
          // The task is still running and may have added records since the first read, so the
          // summary is taken again for the cache, the event and the result.
          usage = usage_summary(holder->token_usage_records());
          cache_usage(call.id, usage, caching);
          scope.write_custom(with_usage(event("task_timed_out", task_id), usage, model));
          // This only asks the task to stop. It may not have ended yet, so its removal from the
          // table is left to the deferred cleanup.
          request_cancel_background_task(task_id);
          schedule_deferred_cleanup(ex, task_id, options_.poll_interval, limit);
          ContractFields o;
          o.status = "polling_timed_out";
          // Whole minutes, rounded down: 900 seconds reads as 15 and 90 seconds as 1.
          o.error = "Task polling timed out after " + std::to_string(prepared.timeout_seconds / 60) +
                    " minutes. This may indicate the background task is stuck. Status: " + status_value(holder->status());
          o.model_name = model;
          o.token_usage = usage;
          co_return result_output(call, o);
        }
        asio::steady_timer timer(ex, options_.poll_interval);
        co_await timer.async_wait(asio::use_awaitable);
      }
    } catch (const boost::system::system_error& e) {
      // Only an aborted wait means cancellation; other system errors go on to the caller.
      if (e.code() != asio::error::operation_aborted) throw;
      // C++ does not allow co_await inside a handler, so the cancelled path leaves the catch block
      // and goes on below it.
      cancelled = true;
    }
    // The run was cancelled while the tool waited: stop the task, wait (shielded from this
    // cancellation, a second one ends the wait) for it to end, and report what it used.
    (void)cancelled;
    request_cancel_background_task(task_id);
    // Without this reset the coroutine would still count as cancelled, and the next co_await would
    // throw at once instead of waiting.
    co_await asio::this_coro::reset_cancellation_state();
    try {
      // Bounded by the same limit, so a task that ignores the request cannot hold up the cancelled
      // run for good.
      for (long long polls = 0; polls < limit; ++polls) {
        auto holder = get_background_task_result(task_id);
        if (!holder || is_terminal(holder->status())) break;
        asio::steady_timer timer(ex, options_.poll_interval);
        co_await timer.async_wait(asio::use_awaitable);
      }
    } catch (const boost::system::system_error&) {
    }
    auto holder = get_background_task_result(task_id);
    report_usage(holder.get(), scope);
    // A task that has ended is removed now; one still running must stay in the table until it
    // ends, so a detached cleanup takes over.
    if (holder && is_terminal(holder->status())) cleanup_background_task(task_id);
    else if (holder) schedule_deferred_cleanup(ex, task_id, options_.poll_interval, limit);
    (void)pop_cached_subagent_usage(call.id);
    // Throws the cancellation again after the tidying up, so the caller sees an aborted call and
    // not a tool result.
    throw boost::system::system_error(asio::error::operation_aborted);
  }

 private:
  TaskToolOptions options_;
};

}  // namespace

std::shared_ptr<graph::Tool> make_task_tool(TaskToolOptions options) { return std::make_shared<TaskTool>(options); }

std::optional<Json> pop_cached_subagent_usage(const std::string& call_id) {
  // Finding, moving out and erasing happen under one lock, so a cached summary is handed out at
  // most once.
  std::lock_guard<std::mutex> l(usage_cache().mu);
  auto it = usage_cache().entries.find(call_id);
  if (it == usage_cache().entries.end()) return std::nullopt;
  Json out = std::move(it->second);
  usage_cache().entries.erase(it);
  return out;
}

// Integer division rounds down: a cap of 1 second gives 61 / 5 = 12 polls.
long long task_polling_limit(long long timeout_seconds) { return (timeout_seconds + 60) / 5; }

// Fills two process-wide slots with plain function pointers; calling it again stores the same
// values.
void install_subagent_run_events() {
  runtime::subagent_run_event_mapper() = &subagent_run_event;
  // The lead chain's usage counter adds what a task's subagent spent to the task tool's turn.
  agents::lead_agent_slots().subagent_usage = &pop_cached_subagent_usage;
}

}  // namespace kestrum::subagents
