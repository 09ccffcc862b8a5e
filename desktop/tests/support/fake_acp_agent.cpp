// A local agent for the tests: speaks the Agent Client Protocol on its standard streams, one
// JSON object per line, and is scripted by its arguments and by directives inside each prompt.
//
// Arguments (any order):
//   --log=PATH         appends every line it reads, as {"pid":N,"in":<message>}, to PATH
//   --banner           prints non-JSON lines and blank lines before and between its answers
//   --init-sleep=MS    waits before answering "initialize"
//   --init-hold=PATH   waits until PATH exists before answering "initialize" (at most two
//                      minutes), so that a test ends a start exactly when it is ready for it
//   --init-error       answers "initialize" with an error
//   --no-session-id    answers "session/new" without a session id
//   --spawn-child      starts a sleeping grandchild in its process group; logs {"grandchild":PID}
//   --replies=PATH     answers the prompts with the lines of PATH in turn (each a JSON string),
//                      counted across processes in PATH.next; past the last line: as below
// Directives in a prompt text, [[name]] or [[name:arg]]:
//   sleep:MS           waits before answering
//   hold:PATH          waits until PATH exists before answering (at most two minutes), so that
//                      a test lets the answer go once it has done what it must while it waits
//   exit               ends at once without answering
//   exit-once:PATH     ends at once unless PATH exists (creating it first)
//   permission:KINDS   asks "session/request_permission" with options of these comma-separated
//                      kinds ("none": no options member; "#kind": a numeric optionId), and answers
//                      with the outcome it got as its message text
//   error / error-null answers with "error" {code,message} / with "error": null and a result
//   other-session      also streams a chunk naming another session
//   decoys             streams lines that must not count: a wrong id, an id with a method, a tool
//                      call, a non-text chunk
//   huge:N             the message text is N bytes of 'x'
//   invalid-utf8       prints a line that is not UTF-8
// Otherwise the answer streams the thought "thinking" and the message "echo:" + prompt text in
// two chunks.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

using nlohmann::json;

namespace {

std::string g_log;
bool g_banner = false;
bool g_no_session = false;
std::string g_replies;

// The next scripted answer, when one is left.
bool next_scripted_reply(std::string& text) {
  if (g_replies.empty()) return false;
  const std::string counter = g_replies + ".next";
  std::size_t n = 0;
  {
    std::ifstream c(counter);
    c >> n;
  }
  std::ifstream f(g_replies);
  std::string line;
  for (std::size_t i = 0; i <= n; ++i)
    if (!std::getline(f, line)) return false;
  std::ofstream(counter, std::ios::trunc) << (n + 1);
  text = json::parse(line).get<std::string>();
  return true;
}
int g_sessions = 0;

void out(const json& v) {
  std::cout << v.dump() << '\n' << std::flush;
}

void out_raw(const std::string& s) { std::cout << s << '\n' << std::flush; }

void log_line(const json& v) {
  if (g_log.empty()) return;
  std::ofstream f(g_log, std::ios::app);
  f << v.dump() << '\n';
}

bool read_message(json& v) {
  std::string line;
  while (std::getline(std::cin, line)) {
    v = json::parse(line, nullptr, false);
    if (v.is_discarded()) continue;
    log_line(json{{"pid", getpid()}, {"in", v}});
    return true;
  }
  return false;
}

// The argument of directive `name` in `text`, or nothing.
bool directive(const std::string& text, const std::string& name, std::string* arg = nullptr) {
  for (std::size_t at = text.find("[[" + name); at != std::string::npos; at = text.find("[[" + name, at + 1)) {
    std::size_t after = at + 2 + name.size();
    std::size_t end = text.find("]]", after);
    if (end == std::string::npos) return false;
    if (after == end) {
      if (arg) arg->clear();
      return true;
    }
    if (text[after] == ':') {
      if (arg) *arg = text.substr(after + 1, end - after - 1);
      return true;
    }
  }
  return false;
}

void chunk(const std::string& session, const char* kind, const std::string& text) {
  out({{"jsonrpc", "2.0"},
       {"method", "session/update"},
       {"params", {{"sessionId", session}, {"update", {{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}}}}}});
}

void answer(const json& id, json result) { out({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}); }

json ask_permission(const std::string& session, const std::string& kinds) {
  static int next = 900;
  int id = next++;
  json params = {{"sessionId", session}, {"toolCall", {{"toolCallId", "t1"}}}};
  if (kinds != "none") {
    json options = json::array();
    std::size_t start = 0;
    while (start <= kinds.size() && !kinds.empty()) {
      std::size_t comma = kinds.find(',', start);
      std::string kind = kinds.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!kind.empty() && kind[0] == '#') {
        kind = kind.substr(1);
        options.push_back({{"optionId", 7}, {"kind", kind}, {"name", kind}});
      } else if (!kind.empty()) {
        options.push_back({{"optionId", "opt-" + kind}, {"kind", kind}, {"name", kind}});
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    params["options"] = options;
  }
  out({{"jsonrpc", "2.0"}, {"id", id}, {"method", "session/request_permission"}, {"params", params}});
  json reply;
  while (read_message(reply))
    if (reply.value("id", json()) == json(id) && !reply.contains("method")) return reply;
  std::exit(4);
}

// Waits until `path` exists, for at most two minutes; a gate never opened ends the agent with an
// error, so that the test that held it fails instead of going on as if it had let it go.
void wait_for_file(const std::string& path) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() >= give_up) {
      std::cerr << "fake agent: " << path << " never appeared\n";
      std::exit(4);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void prompt(const json& msg) {
  const json& id = msg["id"];
  const json& params = msg["params"];
  std::string session = params.value("sessionId", "");
  std::string text = params["prompt"][0].value("text", "");
  std::string arg;
  if (directive(text, "sleep", &arg)) std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
  if (directive(text, "hold", &arg)) wait_for_file(arg);
  if (directive(text, "exit")) std::exit(3);
  if (directive(text, "exit-once", &arg)) {
    if (access(arg.c_str(), F_OK) != 0) {
      std::ofstream(arg) << "x";
      std::exit(3);
    }
  }
  if (directive(text, "invalid-utf8")) out_raw("{\"bad\":\"\xff\xfe\"}");
  if (directive(text, "error")) {
    out({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32603}, {"message", "boom"}}}});
    return;
  }
  if (directive(text, "error-null")) {
    out({{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"stopReason", "end_turn"}}}, {"error", nullptr}});
    return;
  }
  if (g_banner) out_raw("agent: thinking about it...");
  if (directive(text, "decoys")) {
    out({{"jsonrpc", "2.0"}, {"id", 99999}, {"result", {{"stopReason", "end_turn"}}}});
    out({{"jsonrpc", "2.0"}, {"id", id}, {"method", "fs/read_text_file"}, {"params", {{"path", "/x"}}}});
    out({{"jsonrpc", "2.0"},
         {"method", "session/update"},
         {"params", {{"sessionId", session}, {"update", {{"sessionUpdate", "tool_call"}, {"content", {{"text", "tool"}}}}}}}});
    out({{"jsonrpc", "2.0"},
         {"method", "session/update"},
         {"params", {{"sessionId", session}, {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "image"}}}}}}}});
  }
  if (directive(text, "other-session")) chunk("stale-session", "agent_message_chunk", "STALE");
  if (directive(text, "permission", &arg)) {
    json got = ask_permission(session, arg);
    chunk(session, "agent_message_chunk", got.value("result", json()).dump());
    answer(id, {{"stopReason", "end_turn"}});
    return;
  }
  if (directive(text, "huge", &arg)) {
    chunk(session, "agent_message_chunk", std::string(std::stoul(arg), 'x'));
    answer(id, {{"stopReason", "end_turn"}});
    return;
  }
  if (std::string scripted; next_scripted_reply(scripted)) {
    chunk(session, "agent_message_chunk", scripted);
    answer(id, {{"stopReason", "end_turn"}});
    return;
  }
  chunk(session, "agent_thought_chunk", "thinking");
  chunk(session, "agent_message_chunk", "echo:");
  if (g_banner) out_raw("");
  chunk(session, "agent_message_chunk", text);
  answer(id, {{"stopReason", "end_turn"}});
}

}  // namespace

int main(int argc, char** argv) {
  int init_sleep = 0;
  std::string init_hold;
  bool init_error = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--log=", 0) == 0) g_log = a.substr(6);
    else if (a == "--banner") g_banner = true;
    else if (a.rfind("--init-sleep=", 0) == 0) init_sleep = std::stoi(a.substr(13));
    else if (a.rfind("--init-hold=", 0) == 0) init_hold = a.substr(12);
    else if (a == "--init-error") init_error = true;
    else if (a == "--no-session-id") g_no_session = true;
    else if (a.rfind("--replies=", 0) == 0) g_replies = a.substr(10);
    else if (a == "--spawn-child") {
      pid_t p = fork();
      if (p == 0) {
        for (int fd = 0; fd < 3; ++fd) close(fd);
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
      }
      log_line(json{{"pid", getpid()}, {"grandchild", p}});
    }
  }
  if (g_banner) out_raw("Fake agent 1.0 starting");
  json msg;
  while (read_message(msg)) {
    std::string method = msg.value("method", "");
    const json id = msg.value("id", json());
    if (method == "initialize") {
      if (init_sleep > 0) std::this_thread::sleep_for(std::chrono::milliseconds(init_sleep));
      if (!init_hold.empty()) wait_for_file(init_hold);
      if (init_error)
        out({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32000}, {"message", "auth required"}}}});
      else
        answer(id, {{"protocolVersion", 1}, {"agentCapabilities", json::object()}});
    } else if (method == "session/new") {
      if (g_no_session)
        answer(id, json::object());
      else
        answer(id, {{"sessionId", "s" + std::to_string(getpid()) + "-" + std::to_string(++g_sessions)}});
    } else if (method == "session/prompt") {
      prompt(msg);
    }
  }
  return 0;
}
