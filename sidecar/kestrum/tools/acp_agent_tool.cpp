/*
 * Drives an external agent as a child process over line-based JSON and turns the outcome, good or
 * bad, into answer text. A call looks up the agent, copies what it needs into a shared Invocation
 * and moves to the tool pool, where the workspace folder is made and the exchange runs. There
 * AcpConnection owns the child: its request loop waits for one response at a time and, while
 * waiting, collects streamed text and answers the agent's own requests on the same thread. The
 * requests must go out in order, since the prompt needs the session id that the second one
 * returns.
 */
#include "sidecar/kestrum/tools/acp_agent_tool.hpp"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/config/paths.hpp"
#include "sidecar/kestrum/runtime/user_context.hpp"
#include "platform/child_process.hpp"
#include "sidecar/kestrum/reflection/reflection.hpp"
#include "sidecar/kestrum/tools/builtins/tool_support.hpp"
#include "sidecar/kestrum/tools/path_rules.hpp"
#include "sidecar/kestrum/tools/tool_assembly.hpp"
#include "sidecar/kestrum/tools/tool_runtime.hpp"

namespace kestrum::tools {

namespace fs = std::filesystem;
using linvo::base::Error;
using linvo::base::Result;
using linvo::platform::ChildProcess;
using linvo::platform::IoStatus;

// Named, so that the helpers never meet same-named ones of a neighbour in a unity build.
namespace acp_tool {
namespace {

// A line the agent sends may be long (a whole reply in one chunk), not unbounded.
constexpr std::size_t kMaxLine = 64u << 20;
// Spent up to twice in shut_down, so a stubborn agent can hold the caller for about 4 s.
constexpr std::chrono::seconds kExitGrace{2};

void acp_log(int level, const std::string& m) { config::config_log(level, m); }

std::string first_chars(const std::string& s, std::size_t n) { return support::first_chars(s, n); }

// One agent process spoken to line by line. Used by one thread.
class AcpConnection {
 public:
  explicit AcpConnection(std::unique_ptr<ChildProcess> child, bool auto_approve)
      : child_(std::move(child)), auto_approve_(auto_approve) {}
  // Ends the child on early returns and exceptions too; after an explicit shut_down this call does
  // nothing.
  ~AcpConnection() { shut_down(); }

  Result<void> send(const graph::Json& message) {
    // JSON escapes line breaks inside strings, so a prompt of several lines cannot end the message
    // early; the appended newline does that.
    const std::string line = linvo::base::dump_replacing_invalid(message) + "\n";
    auto w = child_->write_stdin(line, std::nullopt);
    if (w.status != IoStatus::ok) return Error("ACP_WRITE:" + (w.error.empty() ? std::string("agent closed its input") : w.error));
    return {};
  }

  // Sends a request and reads until its response; meanwhile text updates go to `on_text` and
  // requests of the agent are answered.
  Result<graph::Json> request(const std::string& method, graph::Json params, const std::function<void(const std::string&)>& on_text) {
    // Ids count up from 1, so in run_exchange initialize is 1, session/new is 2 and session/prompt
    // is 3.
    const long long id = next_id_++;
    LINVO_TRY(send(graph::Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}));
    // Left only by the matching response or by a read, write or protocol error.
    for (;;) {
      LINVO_ASSIGN_OR_RETURN(std::string line, read_line());
      // With exceptions off, text that is no JSON gives a discarded value instead of a throw.
      graph::Json msg = graph::Json::parse(line, nullptr, false);
      if (msg.is_discarded() || !msg.is_object()) continue;  // banners and stray output
      // Tested before the id because the agent numbers its own requests: its permission request
      // may carry id 3 while our prompt, also 3, is pending. Taken as the response, it would end
      // the wait with a null result.
      if (msg.contains("method")) {
        LINVO_TRY(handle_agent_message(msg, on_text));
        continue;
      }
      // A missing id reads as null and never matches, and the string "3" does not equal the number
      // 3; such lines are skipped.
      if (msg.value("id", graph::Json()) != graph::Json(id)) continue;
      // An "error" member that is null counts as success, as some programs write both members.
      if (msg.contains("error") && !msg["error"].is_null()) {
        const graph::Json& e = msg["error"];
        const std::string text = e.is_object() && e.value("message", graph::Json()).is_string() ? e["message"].get<std::string>() : e.dump();
        return Error(method + " failed: " + text);
      }
      // A response without "result" yields null, so a caller that needs a field must check the
      // type first, as run_exchange does for the session.
      return msg.value("result", graph::Json());
    }
  }

  // Closes the agent's input, then gives it 2 s to end, then terminates it, 2 s more, then kills it.
  void shut_down() {
    if (!child_ || done_) return;
    // Set before the waits, so that whatever happens below, the destructor does not go through the
    // stages again.
    done_ = true;
    child_->close_stdin();
    if (child_->wait(std::chrono::steady_clock::now() + kExitGrace)) return;
    ::kill(child_->pid(), SIGTERM);
    if (child_->wait(std::chrono::steady_clock::now() + kExitGrace)) return;
    child_->kill();
  }

 private:
  Result<std::string> read_line() {
    for (;;) {
      // The search resumes where the last one stopped: after two full chunks without a newline
      // only bytes 8192 to 16383 are searched, not the whole buffer again. This keeps very long
      // lines from costing quadratic time.
      if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // What remains has not been searched and may already hold further whole lines; those are
        // returned by later calls without another read.
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      scanned_ = buf_.size();
      // Reached only when no newline is buffered, so it limits the unfinished line. The buffer can
      // pass the limit by at most one chunk of 8192 bytes before this stops it.
      if (buf_.size() > kMaxLine) return Error("ACP_PROTOCOL:line longer than " + std::to_string(kMaxLine) + " bytes");
      char chunk[8192];
      auto r = child_->read_stdout(chunk, sizeof chunk, std::nullopt);
      if (r.status == IoStatus::ok) {
        buf_.append(chunk, r.bytes);
        continue;
      }
      // Bytes still in buf_ without a newline are not handed out as a line.
      if (r.status == IoStatus::eof) return Error("ACP_CLOSED:the agent ended the connection");
      return Error("ACP_READ:" + r.error);
    }
  }

  // An id separates requests, which must be answered, from notifications, which must not. The only
  // error returned is a failed send, and that ends the pending request as well.
  Result<void> handle_agent_message(const graph::Json& msg, const std::function<void(const std::string&)>& on_text) {
    // A method that is no string becomes "", which matches neither name below; with an id it is
    // answered as not found.
    const std::string method = msg["method"].is_string() ? msg["method"].get<std::string>() : "";
    const graph::Json params = msg.value("params", graph::Json::object());
    if (!msg.contains("id")) {
      // A failure while reading an update only drops that update.
      if (method == "session/update" && params.is_object()) {
        // value() throws on anything but an object, so each level is checked before the next is
        // read, and an odd update simply yields no text.
        const graph::Json update = params.value("update", graph::Json());
        const graph::Json content = update.is_object() ? update.value("content", graph::Json()) : graph::Json();
        if (content.is_object() && content.value("type", graph::Json()) == "text" && content.value("text", graph::Json()).is_string())
          on_text(content["text"].get<std::string>());
      }
      return {};
    }
    // The id is echoed as it came, string or number, so that the agent can match the answer to its
    // request.
    if (method == "session/request_permission")
      return send(graph::Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", acp_permission_answer(params, auto_approve_)}});
    // Neither file access nor a terminal was offered.
    return send(graph::Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
  }

  std::unique_ptr<ChildProcess> child_;
  bool auto_approve_;
  long long next_id_ = 1;
  std::string buf_;
  // Bytes of buf_ before this index are known to hold no newline; it must go back to 0 whenever
  // the front of buf_ is erased.
  std::size_t scanned_ = 0;
  bool done_ = false;
};

// Holds copies, not references, so the pool thread depends on nothing of the caller. The workspace
// stays empty until the pool work fills it in.
struct Invocation {
  std::string agent;
  config::ACPAgentConfig settings;
  std::string prompt;
  std::string workspace;
  graph::Json mcp_servers;
};

std::string missing_command_text(const Invocation& q) {
  std::string text = "Error invoking ACP agent '" + q.agent + "': Command '" + q.settings.command + "' was not found on PATH.";
  // This hint is given only when the adapter is missing but `codex` itself resolves, the case
  // where a user would think everything is installed.
  if (q.settings.command == "codex-acp" && linvo::platform::resolve_program("codex").ok())
    return text + " The installed `codex` command-line program does not speak ACP directly; install an ACP adapter "
                  "for it (such as codex-acp) or change `acp_agents.codex.command` and `args` in config.yaml.";
  return text + " Install the agent binary or update `acp_agents." + q.agent + ".command` in config.yaml.";
}

std::string run_exchange(const Invocation& q) {
  // Looked up before the spawn so that a missing program gets advice on how to configure it
  // instead of a bare spawn error.
  if (!linvo::platform::resolve_program(q.settings.command).ok()) return missing_command_text(q);
  linvo::platform::ChildOptions o;
  o.in = linvo::platform::StdStream::pipe;
  o.out = linvo::platform::StdStream::pipe;
  // Nothing here reads the agent's error stream; a pipe for it could fill up and block the agent.
  o.err = linvo::platform::StdStream::null;
  o.environment = acp_child_environment(q.settings.env);
  o.working_directory = q.workspace;
  o.new_session = true;
  auto child = ChildProcess::spawn(q.settings.command, q.settings.args, o);
  if (!child.ok()) return "Error invoking ACP agent '" + q.agent + "': " + child.error();
  AcpConnection conn(std::move(*child), q.settings.auto_approve_permissions);
  std::string reply;
  // Passed to all three requests, so text that arrives before the prompt is part of the reply too.
  auto collect = [&](const std::string& t) { reply += t; };
  // A lambda, so that the macros can return early from any step and control still reaches the
  // shut_down and the error text below.
  auto exchange = [&]() -> Result<void> {
    const graph::Json init = {{"protocolVersion", 1},
                              {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
                              {"clientInfo", {{"name", "kestrum"}, {"title", "Kestrum"}, {"version", "0.1.0"}}}};
    LINVO_TRY(conn.request("initialize", init, collect));
    graph::Json session_params = {{"cwd", q.workspace}, {"mcpServers", q.mcp_servers}};
    if (q.settings.model) session_params["model"] = *q.settings.model;
    LINVO_ASSIGN_OR_RETURN(graph::Json session, conn.request("session/new", session_params, collect));
    const graph::Json id = session.is_object() ? session.value("sessionId", graph::Json()) : graph::Json();
    if (!id.is_string()) return Error("ACP_PROTOCOL:session/new answered without a sessionId");
    // The extra pair of braces makes "prompt" a list that holds one text block, not a single
    // object.
    const graph::Json prompt = {{"sessionId", id}, {"prompt", {{{"type", "text"}, {"text", q.prompt}}}}};
    // The result itself is not used: the reply consists of the text updates gathered while this
    // call waits.
    LINVO_TRY(conn.request("session/prompt", prompt, collect));
    return {};
  };
  auto r = exchange();
  conn.shut_down();
  // Text gathered before a failure is dropped; the answer is then the error alone.
  if (!r.ok()) return "Error invoking ACP agent '" + q.agent + "': " + r.error();
  if (reply.empty()) reply = "(no response)";
  // The size is that of the whole reply, while the logged text is cut to 1000 characters.
  acp_log(20, "ACP agent '" + q.agent + "' returned " + std::to_string(reply.size()) + " bytes: " + first_chars(reply, 1000));
  return reply;
}

// The thread's workspace, else the shared one (a thread id the path rules refuse is logged).
std::string workspace_of(const ToolRuntime& rt) {
  auto paths = config::get_paths();
  const std::string shared = (fs::path(paths->base_dir()) / "acp-workspace").string();
  std::string dir = shared;
  const graph::Json configurable = rt.config.is_object() ? rt.config.value("configurable", graph::Json()) : graph::Json();
  const graph::Json thread = configurable.is_object() ? configurable.value("thread_id", graph::Json()) : graph::Json();
  // A missing, empty or non-string thread id leaves the shared folder in place without a log
  // entry.
  if (thread.is_string() && !thread.get<std::string>().empty()) {
    auto d = paths->acp_workspace_dir(thread.get<std::string>(), runtime::get_effective_user_id());
    if (d.ok()) dir = *d;
    else acp_log(30, "Invalid thread_id for the ACP workspace, using the shared one: " + d.error());
  }
  std::error_code ec;
  // The error_code form does not throw on a file system failure, and the folder's name is returned
  // either way.
  fs::create_directories(dir, ec);
  return dir;
}

std::string description_of(const config::AcpAgentMap& agents) {
  std::string d = "Invoke an external ACP-compatible agent and return its final response.\n\nAvailable agents:\n";
  for (const auto& [name, a] : agents) d += "- " + name + ": " + a.description + "\n";
  d += "\nIMPORTANT: ACP agents run in their own independent workspace. Do not put /mnt/user-data paths in the prompt; "
       "give a self-contained task description. Files the agent writes can be read afterwards under "
       "/mnt/acp-workspace/ (read-only).";
  return d;
}

// The map arrives as a shared_ptr by value, so it stays alive in the coroutine frame across the
// suspension.
boost::asio::awaitable<ToolAnswer> invoke(std::shared_ptr<const config::AcpAgentMap> agents, ToolRuntime& rt, graph::Json args) {
  const std::string agent = support::arg_text(args, "agent");
  const std::string prompt = support::arg_text(args, "prompt");
  acp_log(20, "invoke_acp_agent: agent='" + agent + "', prompt length " + std::to_string(prompt.size()));
  acp_log(10, "invoke_acp_agent prompt: " + first_chars(prompt, 200));
  auto it = agents->find(agent);
  // The answer lists the configured names, which lets the model correct itself in its next call.
  if (it == agents->end()) {
    std::string available;
    for (const auto& [n, a] : *agents) available += (available.empty() ? "" : ", ") + n;
    co_return support::text_answer("Error: Unknown agent '" + agent + "'. Available: " + available);
  }
  auto q = std::make_shared<Invocation>();
  q->agent = agent;
  q->settings = it->second;
  q->prompt = prompt;
  q->mcp_servers = acp_mcp_servers(*config::get_extensions_config());
  // The pool work gets its own copy and does not rely on the caller's reference.
  ToolRuntime copy = rt;
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
  std::function<ToolAnswer()> work = [q, copy] {
    // Done on the pool because it creates directories, which is blocking work like the exchange
    // after it.
    q->workspace = workspace_of(copy);
    return support::text_answer(run_exchange(*q));
  };
  ToolAnswer answer = co_await run_on_tool_pool(std::move(work));
  co_return answer;
}

std::string text_of_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace
}  // namespace acp_tool

// Built in a map, so each name occurs once and a configured value replaces an inherited one of the
// same name.
std::vector<std::string> acp_child_environment(const std::map<std::string, std::string>& env) {
  static const char* const kInherited[] = {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER"};
  std::map<std::string, std::string> out;
  for (const char* name : kInherited) {
    // Bash has used values that begin with "()" to pass exported functions; those are not handed
    // down.
    const char* v = std::getenv(name);
    if (v && std::string_view(v).rfind("()", 0) != 0) out[name] = v;
  }
  // Only a leading dollar counts and all that follows is the name: "$KEY" reads KEY, while "x$KEY"
  // stays as written.
  for (const auto& [k, v] : env) out[k] = !v.empty() && v[0] == '$' ? acp_tool::text_of_env(v.c_str() + 1) : v;
  std::vector<std::string> entries;
  for (const auto& [k, v] : out) entries.push_back(k + "=" + v);
  return entries;
}

graph::Json acp_mcp_servers(const config::ExtensionsConfig& extensions) {
  graph::Json out = graph::Json::array();
  // Turns a map into the list form of the protocol: {"A": "1"} becomes [{"name": "A", "value":
  // "1"}].
  auto pairs = [](const std::map<std::string, std::string>& m) {
    graph::Json list = graph::Json::array();
    for (const auto& [k, v] : m) list.push_back({{"name", k}, {"value", v}});
    return list;
  };
  for (const auto& [name, server] : extensions.get_enabled_mcp_servers()) {
    // A server without a type is treated as stdio and so needs a command.
    const std::string transport = server->type.empty() ? "stdio" : server->type;
    graph::Json entry = {{"name", name}, {"type", transport}};
    std::string problem;
    if (transport == "stdio") {
      if (!server->command || server->command->empty()) problem = "MCP server '" + name + "' with stdio transport requires 'command' field";
      else entry.update({{"command", *server->command}, {"args", server->args}, {"env", pairs(server->env)}});
    } else if (transport == "http" || transport == "sse") {
      if (!server->url || server->url->empty())
        problem = "MCP server '" + name + "' with " + transport + " transport requires 'url' field";
      else entry.update({{"url", *server->url}, {"headers", pairs(server->headers)}});
    } else {
      problem = "MCP server '" + name + "' has unsupported transport type: " + transport;
    }
    // Entries gathered for earlier servers are dropped with the bad one, but the session still
    // opens and the prompt still runs.
    if (!problem.empty()) {
      acp_tool::acp_log(30, problem + "; the ACP session opens without MCP servers");
      return graph::Json::array();
    }
    out.push_back(std::move(entry));
  }
  return out;
}

graph::Json acp_permission_answer(const graph::Json& params, bool auto_approve) {
  const graph::Json call = params.is_object() ? params.value("toolCall", graph::Json()) : graph::Json();
  // Both ids serve the log only, so a malformed request gets "?" there and still receives an
  // answer.
  const std::string call_id = call.is_object() && call.value("toolCallId", graph::Json()).is_string() ? call["toolCallId"].get<std::string>() : "?";
  const std::string session = params.is_object() && params.value("sessionId", graph::Json()).is_string() ? params["sessionId"].get<std::string>() : "?";
  if (!auto_approve) {
    acp_tool::acp_log(30, "ACP permission request for tool call " + call_id + " in session " + session +
                              " was refused; set auto_approve_permissions for this agent to allow it");
    // A refusal is a normal result, so the agent is not left waiting and can carry on with its
    // turn.
    return graph::Json{{"outcome", {{"outcome", "cancelled"}}}};
  }
  const graph::Json options = params.is_object() ? params.value("options", graph::Json::array()) : graph::Json::array();
  // The kind is the outer loop so that preference beats list order: with allow_always listed first
  // and allow_once second, the single grant is chosen.
  for (const char* kind : {"allow_once", "allow_always"}) {
    if (!options.is_array()) break;
    for (const auto& o : options) {
      if (!o.is_object() || o.value("kind", graph::Json()) != kind) continue;
      const graph::Json id = o.value("optionId", graph::Json());
      // An allow option without a usable id cannot be selected, so the search moves on. An id that
      // is a number is accepted and echoed as it is.
      if (id.is_null() || (id.is_string() && id.get<std::string>().empty())) continue;
      acp_tool::acp_log(20, "ACP permission for tool call " + call_id + " granted with option " + (id.is_string() ? id.get<std::string>() : id.dump()));
      return graph::Json{{"outcome", {{"outcome", "selected"}, {"optionId", id}}}};
    }
  }
  // Reached with approval on when no usable allow option was offered.
  return graph::Json{{"outcome", {{"outcome", "cancelled"}}}};
}

std::shared_ptr<graph::Tool> build_invoke_acp_agent_tool(const config::AcpAgentMap& agents) {
  // Shared by the tool's body for as long as the tool lives; later changes to the caller's map
  // show neither in the calls nor in the description.
  auto copy = std::make_shared<const config::AcpAgentMap>(agents);
  ToolDefinition d;
  d.name = "invoke_acp_agent";
  d.description = acp_tool::description_of(agents);
  d.args_schema = support::schema({
      support::Param{"agent", "string", "The name of the ACP agent to invoke."},
      support::Param{"prompt", "string", "The concise, self-contained task prompt to send to the agent."},
  });
  d.async_body = [copy](ToolRuntime& rt, graph::Json args) { return acp_tool::invoke(copy, rt, std::move(args)); };
  return make_tool(std::move(d));
}

void register_acp_agent_tool_builder() {
  using Builder = std::function<Result<std::shared_ptr<graph::Tool>>(const config::AcpAgentMap&)>;
  // Typed as Builder so that the registered value has that std::function type and not the lambda's
  // own unnamed one.
  Builder build = [](const config::AcpAgentMap& agents) -> Result<std::shared_ptr<graph::Tool>> {
    return build_invoke_acp_agent_tool(agents);
  };
  const std::string path(ACP_TOOL_BUILDER_PATH);
  // Splits at the last colon: "a.b:c" registers attribute "c" of module "a.b".
  reflection::register_attribute(path.substr(0, path.rfind(':')), path.substr(path.rfind(':') + 1),
                                 reflection::value_attribute("function", std::move(build)));
}

}  // namespace kestrum::tools
