/*
 * Talks JSON-RPC with a child process: each message goes out as one line, and await_response reads
 * lines until the answer with the awaited id arrives. acp_spawn starts the process and does the
 * handshake as request 1. After that, acp_session_new has to supply a session id before
 * acp_session_prompt can run, and both take their request ids from the agent's next_id. The
 * caller's AcpDeadline is shared by the sends and reads of a step, and its fired flag tells a
 * time-out from other failures. acp_call_once runs the whole sequence on a fresh process.
 */
#include "desktop/src/acp/agent.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "desktop/src/llm/call_limits.hpp"
#include "platform/http_client.hpp"

namespace linvo::app::acp {

using nlohmann::json;

namespace {

// Never shown: a fired deadline is reported by the caller with the text of its step.
constexpr const char* kStepTimedOut = "timed out";

json request(std::uint64_t id, const char* method, json params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// The result points into `v`, so it is good only while `v` lives unchanged. Null covers both a
// non-object and a missing key, which lets callers walk down nested input step by step.
const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A member of another type counts as absent: {"sessionId": 5} gives null, as {} does.
const std::string* text_member(const json& v, const char* key) {
  const json* m = member(v, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// The text of a "session/update" message or thought chunk, and which of the two it is.
struct Chunk {
  const std::string* text = nullptr;
  bool thought = false;
};

// A null `text` in the result means the line is no usable chunk; otherwise it points into `v`.
Chunk chunk_of(const json& v, const std::string& session) {
  const std::string* method = text_member(v, "method");
  if (!method || *method != "session/update") return {};
  const json* params = member(v, "params");
  if (!params) return {};
  // A chunk of another session (a late answer of an earlier turn) never joins this turn's text.
  const std::string* sid = text_member(*params, "sessionId");
  if (!sid || *sid != session) return {};
  const json* update = member(*params, "update");
  if (!update) return {};
  const std::string* kind = text_member(*update, "sessionUpdate");
  if (!kind) return {};
  bool thought = *kind == "agent_thought_chunk";
  if (!thought && *kind != "agent_message_chunk") return {};
  const json* content = member(*update, "content");
  if (!content) return {};
  return {text_member(*content, "text"), thought};
}

// Signed and unsigned integers both pass, so -1 is accepted here and sorted out by the caller.
// `id` is set even when the result is false.
bool integer_id(const json& v, const json*& id) {
  id = member(v, "id");
  return id && id->is_number_integer();
}

// A failure gives an empty string instead of an exception.
std::string working_directory() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace

// Absent and 0 fold into one case, so a launch with 0 waits 300 seconds, not zero.
AcpDeadline AcpDeadline::for_launch(const AcpLaunch& launch) {
  std::uint64_t secs = launch.timeoutSecs.value_or(0);
  if (secs == 0) secs = kAcpDefaultTimeoutSecs;
  return AcpDeadline{platform::deadline_after(secs), false};
}

// The reader's lambda holds a raw pointer to the child. That works because child_ is declared
// before reader_: it is set first and destroyed last.
AcpAgent::AcpAgent(std::unique_ptr<platform::ChildProcess> child)
    : child_(std::move(child)),
      reader_([c = child_.get()](char* buf, std::size_t size, const platform::Deadline& d) {
        return c->read_stdout(buf, size, d);
      }, static_cast<std::size_t>(llm::acp_max_line_bytes())) {}

base::Result<void> AcpAgent::send(const json& message, AcpDeadline& deadline) {
  std::string line = base::to_json_text(message);
  line.push_back('\n');
  auto r = child_->write_stdin(line, deadline.at);
  switch (r.status) {
    case platform::IoStatus::ok: return {};
    // Callers test the flag, not the error text, to recognise a time-out.
    case platform::IoStatus::timed_out: deadline.fired = true; return base::Error{kStepTimedOut};
    default: return base::Error{r.error};
  }
}

json acp_permission_outcome(const json& request) {
  const json* params = member(request, "params");
  const json* options = params ? member(*params, "options") : nullptr;
  if (options && options->is_array()) {
    for (const auto& option : *options) {
      const std::string* kind = text_member(option, "kind");
      // Matches by prefix: "reject_once" is taken, "allow_once" is passed over.
      if (!kind || kind->size() < 6 || kind->compare(0, 6, "reject") != 0) continue;
      // Only the first rejecting option counts; without a text id the answer is "cancelled".
      if (const std::string* id = text_member(option, "optionId"))
        return json{{"outcome", "selected"}, {"optionId", *id}};
      break;
    }
  }
  // Also reached when "params" or "options" is missing or "options" is not an array, so the agent
  // still gets an answer.
  return json{{"outcome", "cancelled"}};
}

// One deadline covers the whole wait, so a steady stream of chunks does not extend it. `message`
// and `thought` may be null only when `session` is null, since nothing else guards the append.
base::Result<json> AcpAgent::await_response(std::uint64_t id, const std::string* session, std::string* message,
                                            std::string* thought, AcpDeadline& deadline) {
  for (;;) {
    auto next = reader_.next(deadline.at);
    switch (next.status) {
      case LineReader::Status::timed_out: deadline.fired = true; return base::Error{kStepTimedOut};
      case LineReader::Status::eof: return base::Error{"agent stdout closed before response"};
      case LineReader::Status::failed: return base::Error{next.error};
      case LineReader::Status::line: break;
    }
    // The line is a view into the reader's buffer that the next read may overwrite; parsing copies
    // what is needed before the loop goes round.
    std::string_view line = base::unicode_trim(next.line);
    if (line.empty()) continue;
    auto parsed = base::parse_json(line);
    if (!parsed) continue;  // banners and log lines
    const json& v = *parsed;
    const json* vid = nullptr;
    const bool has_int_id = integer_id(v, vid);
    const json* method = member(v, "method");

    // An id without a method marks an answer to this side; an id with a method is a request made
    // by the agent.
    if (has_int_id && !method) {
      // While waiting for id 3, a late answer to id 2 is skipped. The unsigned check comes first
      // because a negative id would wrap when read as uint64.
      if (!vid->is_number_unsigned() || vid->get<std::uint64_t>() != id) continue;  // not ours
      if (const json* error = member(v, "error")) return base::Error{"acp error: " + base::to_json_text(*error)};
      const json* result = member(v, "result");
      return result ? *result : json();
    }
    if (has_int_id && method->is_string()) {
      if (method->get_ref<const std::string&>() != "session/request_permission") continue;
      // The agent's own id is echoed back. "outcome" nests twice, as in {"result": {"outcome":
      // {"outcome": "cancelled"}}}.
      json answer{{"jsonrpc", "2.0"}, {"id", *vid}, {"result", {{"outcome", acp_permission_outcome(v)}}}};
      LINVO_TRY(send(answer, deadline));
      continue;
    }
    if (!session) continue;
    Chunk c = chunk_of(v, *session);
    if (!c.text) continue;
    (c.thought ? thought : message)->append(*c.text);
  }
}

base::Result<std::unique_ptr<AcpAgent>> acp_spawn(const AcpLaunch& launch, const platform::AbortSignal* abort) {
  if (abort && abort->aborted()) return base::Error{kAcpAborted};
  platform::ChildOptions options{platform::StdStream::pipe, platform::StdStream::pipe, platform::StdStream::null};
  auto child = platform::ChildProcess::spawn(launch.command, launch.args, options);
  if (!child) return base::Error{"spawn " + launch.command + ": " + child.error()};
  if (!(*child)->has_stdin()) return base::Error{"no stdin"};
  if (!(*child)->has_stdout()) return base::Error{"no stdout"};
  auto agent = std::make_unique<AcpAgent>(std::move(*child));

  AcpDeadline deadline = AcpDeadline::for_launch(launch);
  json init = request(1, "initialize",
                      {{"protocolVersion", 1},
                       {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}}}});
  // Whatever the agent answers is accepted: its version, capabilities and login methods are not
  // looked at.
  base::Result<json> answered = base::Error{""};
  {
    // An agent that does not answer "initialize" would hold a cancelled job for the whole
    // time-out: the cancel ends the process, which wakes the wait.
    const platform::AbortWatch watch(abort, [p = &agent->process()] { p->kill_from_other_thread(); });
    // The outcome is stored rather than returned from inside the block, so the watch, which holds
    // a raw pointer to the process, is gone before `agent` can be destroyed or handed on.
    if (auto sent = agent->send(init, deadline); !sent)
      answered = std::move(sent).take_error();
    else
      answered = agent->await_response(1, nullptr, nullptr, nullptr, deadline);
  }
  // The order matters: a cancel kills the process, which the read would report as closed output,
  // so the abort is checked before the other failures.
  if (abort && abort->aborted()) return base::Error{kAcpAborted};
  if (deadline.fired) return base::Error{kAcpInitTimeout};
  if (!answered) return std::move(answered).take_error();
  agent->next_id = 2;
  return agent;
}

base::Result<std::string> acp_session_new(AcpAgent& agent, AcpDeadline& deadline) {
  // The id is used up even if the send fails, so no later request on this agent repeats it.
  std::uint64_t id = agent.next_id++;
  LINVO_TRY(agent.send(request(id, "session/new", {{"cwd", working_directory()}, {"mcpServers", json::array()}}),
                       deadline));
  LINVO_ASSIGN_OR_RETURN(json result, agent.await_response(id, nullptr, nullptr, nullptr, deadline));
  // An answer without a result arrives as JSON null, which ends in "no sessionId" too.
  const std::string* sid = text_member(result, "sessionId");
  if (!sid) return base::Error{"no sessionId"};
  return *sid;
}

base::Result<AcpTurn> acp_session_prompt(AcpAgent& agent, const std::string& session, const std::string& text,
                                         AcpDeadline& deadline) {
  std::uint64_t id = agent.next_id++;
  json prompt = json::array({json{{"type", "text"}, {"text", text}}});
  LINVO_TRY(agent.send(request(id, "session/prompt", {{"sessionId", session}, {"prompt", std::move(prompt)}}),
                       deadline));
  AcpTurn turn;
  // The stop reason is not looked at: any answer ends the turn with what was streamed.
  LINVO_TRY(agent.await_response(id, &session, &turn.message, &turn.thought, deadline));
  // Reached only on success; a failed wait returns earlier and drops the text streamed so far.
  return turn;
}

base::Result<llm::ProviderReply> acp_call_once(const AcpLaunch& launch, const std::string& text) {
  LINVO_ASSIGN_OR_RETURN(std::unique_ptr<AcpAgent> agent, acp_spawn(launch));
  AcpDeadline deadline = AcpDeadline::for_launch(launch);  // one time-out for the session and the prompt
  // A placeholder: both branches below overwrite it.
  base::Result<AcpTurn> turn = base::Error{""};
  auto session = acp_session_new(*agent, deadline);
  if (session)
    turn = acp_session_prompt(*agent, *session, text, deadline);
  else
    turn = std::move(session).take_error();
  agent.reset();  // terminates the process, whatever the outcome
  // Checked before `turn`, whose error would only hold the internal time-out text.
  if (deadline.fired) return base::Error{kAcpReplyTimeout};
  if (!turn) return std::move(turn).take_error();
  return llm::ProviderReply{std::move(turn->message), std::move(turn->thought), llm::MetaJson{}};
}

}  // namespace linvo::app::acp
