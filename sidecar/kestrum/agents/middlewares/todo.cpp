#include "sidecar/kestrum/agents/middlewares/todo.hpp"

#include <algorithm>
#include <set>

#include "base/random.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"

namespace kestrum::agents::middlewares {

using linvo::base::Result;

const char* const PLAN_MODE_SYSTEM_PROMPT =
    "<todo_list_system>\n"
    "You have access to the `write_todos` tool to help you manage and plan complex objectives.\n"
    "**CRITICAL RULES:**\n"
    "- Mark todos as completed IMMEDIATELY after finishing each step - do NOT batch completions\n"
    "- Keep EXACTLY ONE task as `in_progress` at any time (unless tasks can run in parallel)\n"
    "- Update the todo list in REAL-TIME as you work - this gives users visibility into your progress\n"
    "- DO NOT use this tool for simple tasks (< 3 steps) - just complete them directly\n"
    "**When to Use:** complex multi-step tasks (3+ distinct steps), tasks that need careful planning, "
    "when the user asks for a todo list, when the user gives several tasks at once, and when new "
    "instructions arrive mid-task.\n"
    "**When NOT to Use:** single straightforward tasks, trivial tasks, purely conversational or "
    "informational requests, and simple tool calls.\n"
    "**Best Practices:** break complex tasks into specific, actionable steps; use clear, descriptive "
    "task names; remove tasks that are no longer relevant; add new tasks discovered during work.\n"
    "**Task Management:** write the todo list at the start of a complex task, update it as each step "
    "finishes, and make sure every item is completed before giving the final answer.\n"
    "</todo_list_system>";

// The three states named here must stay the ones the schema offers and `ainvoke` accepts, or the
// model is told to send a status that is then rejected.
const char* const WRITE_TODOS_DESCRIPTION =
    "Use this tool to create and manage a structured task list for your current work session. It helps "
    "you track progress, organize complex tasks and show the user how the work goes.\n\n"
    "## When to Use This Tool\n"
    "1. Complex multi-step tasks: three or more distinct steps or actions\n"
    "2. Non-trivial tasks that need careful planning or several operations\n"
    "3. The user explicitly asks for a todo list\n"
    "4. The user provides several tasks (numbered or comma-separated)\n"
    "5. The plan may need revision as intermediate results come in\n\n"
    "## When NOT to Use This Tool\n"
    "1. A single, straightforward task\n"
    "2. A trivial task that tracking would not help\n"
    "3. A task that takes fewer than 3 trivial steps\n"
    "4. A purely conversational or informational request\n\n"
    "## How to Use This Tool\n"
    "Call it with the whole list each time: the new list replaces the old one.\n\n"
    "## Task States\n"
    "- pending: not started yet\n"
    "- in_progress: being worked on now\n"
    "- completed: finished successfully\n\n"
    "## Completion Requirements\n"
    "Mark a task completed only when it is fully done; keep it in_progress when errors or blockers remain.\n\n"
    "## Best Practices\n"
    "Keep items specific and actionable, update statuses in real time, and keep exactly one item "
    "in_progress unless items run in parallel.";

namespace {

// Holds no list itself: the result is a command that updates the run's state, so each call has to
// carry the complete list.
class WriteTodosTool final : public graph::Tool {
 public:
  explicit WriteTodosTool(std::string description) : description_(std::move(description)) {}
  std::string name() const override { return "write_todos"; }
  std::string description() const override { return description_; }
  // The schema only informs the model; `ainvoke` checks the same shape again, so a new status has
  // to be added in both places.
  Json args_schema() const override {
    return Json{{"type", "object"},
                {"properties",
                 {{"todos",
                   {{"type", "array"},
                    {"items",
                     {{"type", "object"},
                      {"properties",
                       {{"content", {{"type", "string"}}},
                        {"status", {{"type", "string"}, {"enum", {"pending", "in_progress", "completed"}}}}}},
                      {"required", {"content", "status"}}}}}}}},
                {"required", {"todos"}}};
  }
  // One bad item rejects the whole list, so state never takes part of it: a list of ten items with
  // one status of "done" changes nothing and returns the error text. An empty array passes and
  // empties the list.
  graph::Task<graph::ToolOutput> ainvoke(const graph::ToolCall& call, graph::RunScope&) override {
    const Json todos = call.args.is_object() ? call.args.value("todos", Json()) : Json();
    bool ok = todos.is_array();
    if (ok)
      for (const auto& t : todos) {
        // The object test comes first because `value()` throws on anything but an object; the
        // condition below relies on the same order.
        const Json status = t.is_object() ? t.value("status", Json()) : Json();
        if (!t.is_object() || !t.value("content", Json()).is_string() ||
            !(status == "pending" || status == "in_progress" || status == "completed"))
          ok = false;
      }
    if (!ok)
      co_return graph::ToolOutput{
          graph::tool_message("Error: `todos` must be a list of items with `content` and a `status` of pending, "
                              "in_progress or completed.",
                              call.id, "write_todos", "error"),
          std::nullopt};
    // The list and the answer to the call travel in one update, so the history cannot show a call
    // as answered while the list is still the old one. The output's own message stays null because
    // the command carries it.
    graph::Command c;
    c.update = {{"todos", todos},
                {"messages", Json::array({graph::tool_message("Updated todo list to " + todos.dump(), call.id, "write_todos")})}};
    co_return graph::ToolOutput{Json(), c};
  }

 private:
  std::string description_;
};

// An absent, non-string or empty value gives "default", so runs without ids share one key in the
// maps.
std::string context_text_or_default(const graph::RunScope& scope, const char* key) {
  if (!scope.context.is_object()) return "default";
  const Json v = scope.context.value(key, Json());
  return v.is_string() && !v.get<std::string>().empty() ? v.get<std::string>() : "default";
}

const Json& messages_of(const Json& state) { return graph::messages_in(state); }
// Anything but an array counts as an empty list, so callers can iterate without a further check.
Json todos_of(const Json& state) {
  return state.is_object() && state.value("todos", Json()).is_array() ? state["todos"] : Json::array();
}

// An item with content "Run tests" and status "in_progress" gives `- [in_progress] Run tests`. A
// missing status is shown as pending, in agreement with `status_of`.
std::string item_line(const Json& t) {
  const Json s = t.is_object() ? t.value("status", Json()) : Json();
  const Json c = t.is_object() ? t.value("content", Json()) : Json();
  return "- [" + (s.is_string() ? s.get<std::string>() : std::string("pending")) + "] " +
         (c.is_string() ? c.get<std::string>() : std::string());
}

// An item without a readable status counts as pending, hence as open when `after_model` looks for
// unfinished work.
std::string status_of(const Json& t) {
  const Json s = t.is_object() ? t.value("status", Json()) : Json();
  return s.is_string() ? s.get<std::string>() : "pending";
}

// Null, false and empty strings, arrays or objects count as empty; a number counts as present,
// even zero.
bool non_empty(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_array() || v.is_object() || v.is_string()) return !v.empty();
  if (v.is_boolean()) return v.get<bool>();
  return true;
}

// False as soon as one place shows a tool request: parsed calls, invalid calls, or the raw calls
// in `additional_kwargs`. A malformed call is still an attempt to work on, not a final answer, so
// it must not set off the completion reminder.
bool is_clean_final_answer(const Json& m) {
  if (non_empty(m.value("tool_calls", Json())) || non_empty(m.value("invalid_tool_calls", Json()))) return false;
  const Json kw = m.value("additional_kwargs", Json::object());
  if (kw.is_object() && (non_empty(kw.value("tool_calls", Json())) || non_empty(kw.value("function_call", Json()))))
    return false;
  // Catches a reply that says it stopped for a tool although none of the call fields holds one.
  const Json meta = m.value("response_metadata", Json::object());
  const Json finish = meta.is_object() ? meta.value("finish_reason", Json()) : Json();
  return !(finish == "tool_calls" || finish == "function_call");
}

}  // namespace

TodoListMiddlewareBase::TodoListMiddlewareBase(std::string system_prompt, std::string tool_description)
    : system_prompt_(std::move(system_prompt)), tool_(std::make_shared<WriteTodosTool>(std::move(tool_description))) {}

// Looks at the last message alone. Null means nothing to object to, and `after_model` relies on
// that to go on with its own check. Since each call replaces the full list, two in one reply leave
// no way to tell which should stand; so each gets an error under its own id, and none is picked as
// the winner.
Result<Json> TodoListMiddlewareBase::base_after_model(const Json& state) const {
  const Json& msgs = messages_of(state);
  if (msgs.empty() || !is_type(msgs.back(), "ai")) return Json();
  std::vector<graph::ToolCall> writes;
  for (auto& c : graph::tool_calls_of(msgs.back()))
    if (c.name == "write_todos") writes.push_back(c);
  if (writes.size() < 2) return Json();
  Json out = Json::array();
  for (const auto& c : writes)
    out.push_back(graph::tool_message(
        "Error: The `write_todos` tool should never be called multiple times in parallel. Please call it only once per "
        "model invocation to update the todo list.",
        c.id, "write_todos", "error"));
  return Json{{"messages", out}};
}

// Appends on every call, so it must run once per request; a second pass would repeat the block.
graph::ModelRequest TodoListMiddlewareBase::with_plan_block(graph::ModelRequest request) const {
  if (system_prompt_.empty()) return request;
  request.system_prompt = request.system_prompt && !request.system_prompt->empty()
                              ? *request.system_prompt + "\n\n" + system_prompt_
                              : system_prompt_;
  return request;
}

TodoMiddleware::TodoMiddleware(std::string system_prompt, std::string tool_description)
    : TodoListMiddlewareBase(std::move(system_prompt), std::move(tool_description)) {}

// The union is needed because the maps differ: after a delivery a key leaves `pending_` but keeps
// its count.
std::size_t TodoMiddleware::tracked_keys() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::set<Key> all;
  for (auto& [k, v] : pending_) all.insert(k);
  for (auto& [k, v] : counts_) all.insert(k);
  for (auto& [k, v] : touched_) all.insert(k);
  return all.size();
}

// The caller must hold `mu_`. A counter instead of a clock gives each touch a distinct value, so
// the eviction order has no ties between touched keys.
void TodoMiddleware::touch(const Key& key) { touched_[key] = ++counter_; }

// Removes entries of the same thread under another run id, such as those of a run that never
// reached `after_agent`. When (t1, r2) starts, (t1, r1) goes and (t2, r1) stays.
Result<Json> TodoMiddleware::before_agent(const Json&, graph::RunScope& scope) {
  const Key current{context_text_or_default(scope, "thread_id"), context_text_or_default(scope, "run_id")};
  std::lock_guard<std::mutex> lock(mu_);
  auto stale = [&](const Key& k) { return k.first == current.first && k.second != current.second; };
  std::erase_if(pending_, [&](const auto& kv) { return stale(kv.first); });
  std::erase_if(counts_, [&](const auto& kv) { return stale(kv.first); });
  std::erase_if(touched_, [&](const auto& kv) { return stale(kv.first); });
  return Json();
}

// The count goes too, so a later run under the same ids starts again with its full allowance of
// reminders.
Result<Json> TodoMiddleware::after_agent(const Json&, graph::RunScope& scope) {
  const Key current{context_text_or_default(scope, "thread_id"), context_text_or_default(scope, "run_id")};
  std::lock_guard<std::mutex> lock(mu_);
  pending_.erase(current);
  counts_.erase(current);
  touched_.erase(current);
  return Json();
}

// Adds the list to the history only while nothing there shows it. The scan stops at any
// `write_todos` call or earlier reminder still present, so the model does not get a new copy each
// turn; once that message is cut as well, the next call adds another.
Result<Json> TodoMiddleware::before_model(const Json& state, graph::RunScope&) {
  const Json todos = todos_of(state);
  if (todos.empty()) return Json();
  const Json& msgs = messages_of(state);
  for (const auto& m : msgs) {
    if (is_type(m, "ai"))
      for (const auto& c : graph::tool_calls_of(m))
        if (c.name == "write_todos") return Json();
    if (is_type(m, "human") && m.value("name", Json()) == "todo_reminder") return Json();
  }
  std::string lines;
  for (const auto& t : todos) lines += (lines.empty() ? "" : "\n") + item_line(t);
  Json reminder = graph::make_message(
      "human",
      "<system_reminder>\nYour todo list from earlier is no longer visible in the current context window, but it is still "
      "active. Here is the current state:\n\n" +
          lines +
          "\n\nContinue tracking and updating this todo list as you work. Call `write_todos` whenever the status of any "
          "item changes.\n</system_reminder>",
      "todo-reminder-" + linvo::base::uuid_v4(), Json{{"hide_from_ui", true}});
  reminder["name"] = "todo_reminder";
  // This goes out as a state update, whereas the completion reminder is put into a single request
  // only.
  return Json{{"messages", Json::array({reminder})}};
}

// The check for parallel calls comes first, and its result ends the hook. The rest acts only on a
// final answer given while items are open.
Result<Json> TodoMiddleware::after_model(const Json& state, graph::RunScope& scope) {
  LINVO_ASSIGN_OR_RETURN(Json base, base_after_model(state));
  if (!base.is_null()) return base;
  const Json& msgs = messages_of(state);
  const Json* last = nullptr;
  // Searches backwards because other messages may stand after the model's reply.
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it)
    if (is_type(*it, "ai")) {
      last = &*it;
      break;
    }
  if (!last || !is_clean_final_answer(*last)) return Json();
  const Json todos = todos_of(state);
  std::string open;
  for (const auto& t : todos)
    if (status_of(t) != "completed") open += (open.empty() ? "" : "\n") + item_line(t);
  if (open.empty()) return Json();
  const Key key{context_text_or_default(scope, "thread_id"), context_text_or_default(scope, "run_id")};
  // The text depends on the open items alone, so an unchanged list produces an equal text, which
  // `wrap_model_call` can merge.
  const std::string text =
      "<system_reminder>\nYou have incomplete todo items that must be finished before giving your final response:\n\n" +
      open +
      "\n\nPlease continue working on these tasks. Call `write_todos` to mark items as completed as you finish them, and "
      "only respond when all items are done.\n</system_reminder>";
  std::lock_guard<std::mutex> lock(mu_);
  // Test and increment happen under one lock. With the limit of 2, the first two early answers
  // raise the count to 1 and 2 and are sent back; at the third, 2 >= 2 returns null and the answer
  // stands.
  if (counts_[key] >= max_completion_reminders) return Json();
  pending_[key].push_back(text);
  ++counts_[key];
  touch(key);
  std::set<Key> all;
  for (auto& [k, v] : pending_) all.insert(k);
  for (auto& [k, v] : counts_) all.insert(k);
  for (auto& [k, v] : touched_) all.insert(k);
  // Bounds the memory taken by runs that never clean up. At 4097 keys the excess is 1, so the
  // least recently touched key goes; the current key is left out of the candidates and cannot
  // evict itself.
  if (all.size() > max_completion_reminder_keys) {
    std::vector<Key> others;
    for (const auto& k : all)
      if (k != key) others.push_back(k);
    // A key without a touch ranks as 0, the oldest. `count` is asked first because `operator[]`
    // would insert the key during the sort.
    std::sort(others.begin(), others.end(), [&](const Key& a, const Key& b) {
      auto ta = touched_.count(a) ? touched_[a] : 0, tb = touched_.count(b) ? touched_[b] : 0;
      return ta < tb;
    });
    const std::size_t excess = all.size() - max_completion_reminder_keys;
    for (std::size_t i = 0; i < excess && i < others.size(); ++i) {
      pending_.erase(others[i]);
      counts_.erase(others[i]);
      touched_.erase(others[i]);
    }
  }
  // The update carries the jump only; the reminder itself waits in `pending_` for
  // `wrap_model_call`.
  return Json{{"jump_to", "model"}};
}

graph::Task<graph::ModelResponse> TodoMiddleware::wrap_model_call(graph::ModelRequest request, graph::ModelHandler next) {
  request = with_plan_block(std::move(request));
  // Must build the same key as `after_model`, or the queued text is never found.
  const Key key{request.runtime ? context_text_or_default(*request.runtime, "thread_id") : "default",
                request.runtime ? context_text_or_default(*request.runtime, "run_id") : "default"};
  // The texts are copied so the lock can be released before `next` is awaited: a `std::mutex` must
  // be unlocked by the thread that locked it, and a coroutine may resume on another.
  std::vector<std::string> texts;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = pending_.find(key); it != pending_.end()) texts = it->second;
    // A run with a count but nothing queued is refreshed too, so that an active run does not
    // become the first to be evicted.
    if (!texts.empty() || counts_.count(key)) touch(key);
  }
  if (texts.empty()) co_return co_await next(std::move(request));
  std::vector<std::string> distinct;
  for (const auto& t : texts)
    if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.push_back(t);
  std::string joined;
  for (const auto& t : distinct) joined += (joined.empty() ? "" : "\n\n") + t;
  Json note = graph::make_message("human", joined, "todo-completion-" + linvo::base::uuid_v4(), Json{{"hide_from_ui", true}});
  note["name"] = "todo_completion_reminder";
  // Appended to this request only, so the note does not enter the stored history.
  request.messages.push_back(note);
  auto r = co_await next(std::move(request));
  // Delivered only with a successful call: a retried call carries the reminder again.
  if (r.ok()) {
    // The entry is looked up afresh because other hooks may have changed the map during the call.
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = pending_.find(key); it != pending_.end()) {
      auto& list = it->second;
      // Removes from the front just as many texts as were sent: with one sent and two now queued,
      // the later one stays. `min` covers a list that shrank meanwhile.
      list.erase(list.begin(), list.begin() + static_cast<long>(std::min(texts.size(), list.size())));
      if (list.empty()) pending_.erase(it);
    }
  }
  co_return r;
}

}  // namespace kestrum::agents::middlewares
