#pragma once
// The agent loop of our graph runtime: the model, tool and middleware interfaces, and the fixed
// graph made from a middleware chain.
//
// The graph, in node order:
//   before_agent hooks (chain order) -> [ before_model hooks (chain order) -> model ->
//   after_model hooks (reverse chain order) -> tools ]* -> after_agent hooks -> end
// The model node calls the model through the wrap_model_call layers (first middleware outermost);
// the tools node runs every unanswered call of the newest assistant message at once, each through
// the wrap_tool_call layers, and merges the results in call order. After the model the loop goes
// to the tools when the assistant message calls tools, else to the after_agent hooks. A
// before_model or after_model update may carry "jump_to" "end" (to the after_agent hooks) or
// "model" (straight to the model), each only when the hook declares that target; a tool result
// that is a command going to "__end__" ends the loop after the tools step.
//
// One recursion step is one model call or one tools step; hooks are not steps. A pass that would
// take more steps than the configuration's "recursion_limit" (default 100, so about fifty model
// rounds) fails with "GraphRecursionError:...".
//
// Every node that runs is followed by a checkpoint of the whole state that names the next node, so
// a run that paused can be resumed from the thread's latest checkpoint. A hook pauses with
// `RunScope::interrupt`: the node's update is dropped, the interrupt is stored as an "__interrupt__"
// pending write on the latest checkpoint (the one before the node), the "updates" stream gets
// {"__interrupt__": [...]} and the pass ends normally. A pass whose input is a resume command
// (`command_input`) re-runs that node, and the same `interrupt` call then returns the resume value.
//
// Streams: "values" (the state after the input and after every node), "updates" ({node: update}
// per node), "messages" ([chunk, metadata] for model output, unless the request is tagged
// "nostream", and for tool results) and "custom" (what `RunScope::write_custom` writes).
//
// Cancellation: the pass runs under the caller's Asio cancellation slot; a cancelled pass stops the
// node in flight (its writes are lost, no checkpoint is written for it) and throws
// operation_aborted, as every Asio wait does.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/graph/checkpoint.hpp"
#include "sidecar/kestrum/graph/message.hpp"
#include "sidecar/kestrum/graph/state.hpp"

namespace kestrum::runtime {
struct RunRuntime;  // the run worker's (runtime/worker.hpp)
}  // namespace kestrum::runtime

namespace kestrum::graph {

template <class T>
using Task = boost::asio::awaitable<linvo::base::Result<T>>;

struct ToolCall {
  std::string id;
  std::string name;
  Json args = Json::object();
  Json dump() const;  // {"name", "args", "id", "type": "tool_call"}
  bool same_form(const ToolCall& other) const { return id == other.id && name == other.name && args == other.args; }
};

// The tool calls of an assistant message (entries without a name are skipped).
std::vector<ToolCall> tool_calls_of(const Json& ai_message);

// A tool-result message in dump form; status "success" or "error".
Json tool_message(const Json& content, const std::string& tool_call_id, const std::string& name,
                  const std::string& status = "success");

// The graph input that resumes a paused thread or updates it: {"__command__": Command.dump()}.
Json command_input(const Command& command);
std::optional<Command> command_from_input(const Json& input);

class CompiledAgent;

// What hooks, tools and the model of one pass see: the run context, whatever the host program
// attached, the custom stream and the interrupt call. Used on the pass's own strand only.
class RunScope {
 public:
  Json context = Json::object();
  Json config = Json::object();  // the pass's run configuration (set by the pass)
  // What the run worker gives its middlewares and tools (context and journal); null when no
  // worker runs the pass. Declared only: the graph itself never looks inside.
  std::shared_ptr<runtime::RunRuntime> host;
  // The thread state that the running tools step reads (tools see it through their runtime);
  // null outside a tools step.
  const Json* state = nullptr;
  // While the pass lends its state to the sink as a "values" chunk: a number that state carries as
  // long as it stands unchanged and that no other state of any pass ever carries, so that a sink
  // that wrote the text of a state may know it again without comparing; 0 at any other time.
  std::uint64_t values_generation = 0;
  // With it: the generation of the state lent as a values chunk before this one in the pass (0
  // for none), and what the steps between the two wrote: each channel written, with the leading
  // items of its list they left as they were (0: the channel may have changed whole). A channel
  // not named is as it was then. A sink that kept the texts of that state's channels and items
  // writes only the rest anew. Null while no values chunk is lent.
  std::uint64_t values_previous_generation = 0;
  const KeptItems* values_changed = nullptr;

  // Queues a chunk for the "custom" stream; dropped when the pass did not ask for that mode.
  void write_custom(Json chunk);

  // Pauses the running node for a human decision. On a re-run of the node after a resume, returns
  // the resume value of this interrupt (the n-th call of the node gets the n-th value when the
  // resume value is a list of as many values as there were interrupts, else the value itself).
  // Otherwise records the interrupt and returns nothing; the hook should return at once.
  std::optional<Json> interrupt(Json value);
  bool interrupted() const { return !pending_interrupts_.empty(); }

  // Calls the user approved in the form they were approved in; the tools step runs a call that
  // needs approval only in such a form. Kept until the next input turn.
  void approve_tool_call(const ToolCall& call);
  bool is_approved(const ToolCall& call) const;

 private:
  friend class CompiledAgent;
  std::vector<Json> custom_;
  std::vector<Json> pending_interrupts_;  // values
  std::vector<Json> resume_values_;
  bool resuming_ = false;
  std::size_t interrupt_index_ = 0;
  Json approvals_ = Json::object();  // id -> {"name", "args"}
};

class Tool;

struct ModelRequest {
  std::shared_ptr<class ChatModel> model;
  Json messages = Json::array();  // what the model sees, the system prompt not among them
  std::optional<std::string> system_prompt;
  std::vector<std::shared_ptr<Tool>> tools;
  // Fields of the request body. A call's run name and tracing metadata are no body fields (a strict
  // endpoint refuses a field it does not know), and nothing in the sidecar traces them.
  Json model_settings = Json::object();
  std::vector<std::string> tags;  // "nostream" keeps the call's output off the messages stream
  const Json* state = nullptr;
  RunScope* runtime = nullptr;
};

struct ModelResponse {
  Json messages = Json::array();  // the assistant message last
};

class ChatModel {
 public:
  virtual ~ChatModel() = default;
  virtual std::string model_name() const = 0;
  // The headers sent with every request, when the model has such a mapping (else nullptr).
  virtual Json* default_headers() { return nullptr; }
  // The model this one wraps (a model bound to tools or settings), if any.
  virtual ChatModel* bound() { return nullptr; }
  using ChunkSink = std::function<boost::asio::awaitable<void>(Json chunk)>;
  // One call: streams chunks of the reply to `on_chunk` and returns the whole assistant message.
  virtual Task<Json> ainvoke(const ModelRequest& request, ChunkSink on_chunk) = 0;
};

// A tool returns its result message, or a command whose update carries the result message and
// other channel values (and whose goto "__end__" ends the loop after the tools step).
struct ToolOutput {
  Json message;
  std::optional<Command> command;
};

class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string name() const = 0;
  virtual std::string description() const { return {}; }
  virtual Json args_schema() const { return Json::object(); }
  virtual Task<ToolOutput> ainvoke(const ToolCall& call, RunScope& scope) = 0;

  // Marks other parts put on a tool (where it came from, routing hints); a mapping.
  Json metadata = Json::object();
};

struct ToolRequest {
  ToolCall call;
  std::shared_ptr<Tool> tool;  // null when no tool has the call's name
  const Json* state = nullptr;
  RunScope* runtime = nullptr;
};

enum Hook : unsigned {
  kBeforeAgent = 1,
  kBeforeModel = 2,
  kWrapModelCall = 4,
  kAfterModel = 8,
  kWrapToolCall = 16,
  kAfterAgent = 32,
};
const char* hook_name(Hook hook);

// Decides, at the innermost tool layer, whether a call runs in the form it reached: the approval
// middleware's guard against calls that a layer changed after the user approved them.
class ToolCallGate {
 public:
  virtual ~ToolCallGate() = default;
  enum class Verdict { run, needs_approval };
  virtual Verdict check(const ToolCall& call, const RunScope& scope) const = 0;
  // The interrupt value asking about these calls.
  virtual Json approval_request(const std::vector<ToolCall>& calls) const = 0;
  // The answer to request k: nullopt to run the call, else the error result that stands in for it.
  // A malformed decision is an error of the pass.
  virtual linvo::base::Result<std::optional<Json>> decide(const ToolCall& call, const Json& decision) const = 0;
};

using ModelHandler = std::function<Task<ModelResponse>(ModelRequest)>;
using ToolHandler = std::function<Task<ToolOutput>(ToolRequest)>;

// A middleware implements the hooks its `hooks()` mask names; the loop calls no other. Before and
// after hooks return a partial state update (null: nothing), which may carry "jump_to".
class AgentMiddleware {
 public:
  virtual ~AgentMiddleware() = default;
  virtual std::string name() const = 0;  // the type's name; the chain's order checks read it
  virtual unsigned hooks() const = 0;
  virtual std::set<std::string> jump_targets(Hook) const { return {}; }
  virtual std::vector<std::shared_ptr<Tool>> tools() const { return {}; }
  // Models the middleware calls itself (title, summary), so their headers can be bound.
  virtual std::vector<ChatModel*> own_models() { return {}; }
  virtual const ToolCallGate* tool_gate() const { return nullptr; }

  virtual linvo::base::Result<Json> before_agent(const Json& state, RunScope& scope);
  virtual linvo::base::Result<Json> before_model(const Json& state, RunScope& scope);
  virtual linvo::base::Result<Json> after_model(const Json& state, RunScope& scope);
  // The asynchronous forms the loop calls (a hook that awaits, such as a summary or title model
  // call, or one that reads files off the graph's loop); by default the synchronous ones.
  virtual Task<Json> abefore_agent(const Json& state, RunScope& scope);
  virtual Task<Json> abefore_model(const Json& state, RunScope& scope);
  virtual Task<Json> aafter_model(const Json& state, RunScope& scope);
  virtual linvo::base::Result<Json> after_agent(const Json& state, RunScope& scope);
  virtual Task<ModelResponse> wrap_model_call(ModelRequest request, ModelHandler next);
  virtual Task<ToolOutput> wrap_tool_call(ToolRequest request, ToolHandler next);
};

struct AgentBlueprint {
  std::shared_ptr<ChatModel> model;
  std::vector<std::shared_ptr<Tool>> tools;
  std::optional<std::string> system_prompt;
  std::vector<std::shared_ptr<AgentMiddleware>> middleware;
  const StateSchema* state_schema = nullptr;  // null: ThreadState
  std::shared_ptr<Checkpointer> checkpointer;
  std::string name = "agent";
};

class CompiledAgent {
 public:
  // Fails with "INVALID_AGENT:..." on two tools of one name.
  static linvo::base::Result<std::shared_ptr<CompiledAgent>> create(AgentBlueprint blueprint);

  const AgentBlueprint& blueprint() const { return blueprint_; }
  // The tools bound to the model: the given ones, then the middlewares' own.
  const std::vector<std::shared_ptr<Tool>>& bound_tools() const { return tools_; }
  void set_checkpointer(std::shared_ptr<Checkpointer> checkpointer) { blueprint_.checkpointer = std::move(checkpointer); }

  // The chunk is valid until the sink's call completes: a "values" chunk is the pass's own state,
  // lent rather than copied at every step.
  using Sink = std::function<boost::asio::awaitable<bool>(std::string mode, const Json& chunk)>;
  // One pass over the thread named by config.configurable.thread_id (or context.thread_id); the
  // input is a state update or a `command_input`. Returning false from the sink stops the pass.
  boost::asio::awaitable<linvo::base::Result<void>> astream(Json input, Json config, std::vector<std::string> modes,
                                                            RunScope& scope, Sink sink);

 private:
  explicit CompiledAgent(AgentBlueprint blueprint);
  struct Pass;
  AgentBlueprint blueprint_;
  std::vector<std::shared_ptr<Tool>> tools_;
};

}  // namespace kestrum::graph
