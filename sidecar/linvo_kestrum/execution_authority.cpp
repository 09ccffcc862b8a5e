/*
 * Rewrites the messages a model call is given and the bash results that tools return. Before a
 * call, prepare_messages edits the request's list, asking sanitized_content about the messages one
 * by one, and then appends the text that reminder_message builds from the fields create has
 * checked. After a bash call, classify reads the result's text and may set its status. The wrapper
 * patterns leading_uploads and intake_block also serve linvo_title_user_text, which peels the same
 * blocks off for a title. The patterns are function-local statics, built at first use and then
 * kept.
 */
#include "sidecar/linvo_kestrum/execution_authority.hpp"

#include "base/json.hpp"
#include "base/regex.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace linvo_kestrum {

using linvo::base::Error;
using linvo::base::Regex;
using linvo::base::Result;
namespace graph = kestrum::graph;

Result<std::string> required_run_identity(const Json& value, const std::string& key) {
  const Error bad("ValueError:" + key + " must be a valid run identity");
  if (!value.is_string()) return bad;
  const std::string s = value.get<std::string>();
  // UTF-8 validity comes first because the trim and the count work on characters. The limit is in
  // characters too: 256 three-byte characters pass although they take 768 bytes.
  if (!linvo::base::utf8_valid(s) || linvo::base::unicode_trim(s).empty()) return bad;
  if (linvo::base::utf8_count(s) > 256) return bad;
  // A byte test is enough here: the bytes of a multi-byte UTF-8 character are all 128 or more, so
  // only real control characters are refused, such as a newline that would split a line of the
  // reminder.
  for (unsigned char c : s)
    if (c < 32) return bad;
  return s;
}

namespace {

// Recursive, appending to one shared string: {"b":[1,2],"a":null} comes out as {"a": null, "b":
// [1, 2]}.
void write_python(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += "{";
      bool first = true;
      for (auto& [k, x] : v.items()) {  // nlohmann's object keeps keys sorted
        if (!first) out += ", ";
        first = false;
        linvo::base::append_json_string(out, k);
        out += ": ";
        write_python(out, x);
      }
      out += "}";
      return;
    }
    case Json::value_t::array: {
      out += "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        write_python(out, v[i]);
      }
      out += "]";
      return;
    }
    case Json::value_t::string: linvo::base::append_json_string(out, v.get<std::string>()); return;
    case Json::value_t::number_float: out += linvo::base::format_f64(v.get<double>()); return;
    // Null, booleans and integers hold no separators, so the library's own form already fits.
    default: out += v.dump(); return;
  }
}

const Regex& intake_token_line() {
  static const Regex re = Regex::fixed(R"((?m)^intake_token:\s*([A-Za-z0-9_-]+)\s*$)");
  return re;
}
// The lazy match ends at the first closing tag and \A ties it to the very start, so an upload
// block quoted further down stays.
const Regex& leading_uploads() {
  static const Regex re = Regex::fixed(R"(\A<uploaded_files>.*?</uploaded_files>\s*)", {.dotall = true});
  return re;
}
// Matches only the head of the block: a blank line, a line of three dashes and the bracketed
// title. Callers therefore erase from the match's start to the end of the text.
const Regex& intake_block() {
  static const Regex re = Regex::fixed("\\n[ \\t]*\\n---[ \\t]*\\n\\[灵沃数据入境·本回合凭证[^\\]\\n]*\\]");
  return re;
}
// Without (?m), ^ is the start of the whole text, and \z is its end, so only a closing line
// counts: "ok\nExit Code: 2\n" captures "2".
const Regex& exit_code() {
  static const Regex re = Regex::fixed(R"((?:^|\n)Exit Code:\s*(-?\d+)\s*\z)");
  return re;
}

std::string rstrip(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

// Outside coroutines: g++ 12 miscompiles braced JSON literals inside them.
graph::ModelRequest with_messages(graph::ModelRequest r, Json messages) {
  r.messages = std::move(messages);
  return r;
}

}  // namespace

std::string linvo_title_user_text(const std::string& message_text) {
  static const Regex attachment_line =
      Regex::fixed(R"((?m)^\[附件\] [^\n]* file_handle=[0-9a-f]{32}[ \t]*(?:\n|\z))");
  std::string out = message_text;
  // The sidecar's upload block, the skill command line and the desktop's upload block, in that
  // order, each optional.
  for (bool changed = true; changed;) {
    // A removal can uncover the next wrapper, so the loop runs until a pass removes nothing:
    // upload block, command line and second upload block take three passes, and a fourth ends it.
    changed = false;
    const auto first = out.find_first_not_of(" \t\r\n");
    out.erase(0, first == std::string::npos ? out.size() : first);
    if (auto m = leading_uploads().find(out)) {
      out.erase(m->start(), m->end() - m->start());
      changed = true;
    } else if (out.rfind("/linvo-cat\n", 0) == 0) {
      out.erase(0, std::string_view("/linvo-cat\n").size());
      changed = true;
    }
  }
  if (auto m = intake_block().find(out)) out.erase(m->start());
  out = attachment_line.replace_all(out, "");
  return rstrip(std::move(out));
}

std::string python_json(const Json& value) {
  std::string out;
  write_python(out, value);
  return out;
}

// A failed check returns before the half-filled object gets out, so a middleware that exists has
// two valid identities and a non-blank objective. The progress is taken as given.
Result<std::shared_ptr<LinvoExecutionAuthorityMiddleware>> LinvoExecutionAuthorityMiddleware::create(
    const Json& execution_id, const Json& intake_token, const Json& objective, Json progress) {
  std::shared_ptr<LinvoExecutionAuthorityMiddleware> m(new LinvoExecutionAuthorityMiddleware());
  LINVO_ASSIGN_OR_RETURN(m->execution_id_, required_run_identity(execution_id, "linvo_execution_id"));
  LINVO_ASSIGN_OR_RETURN(m->intake_token_, required_run_identity(intake_token, "linvo_intake_token"));
  if (!objective.is_string() || linvo::base::unicode_trim(objective.get<std::string>()).empty())
    return Error("ValueError:linvo_execution_objective must be non-empty text");
  m->objective_ = objective.get<std::string>();
  m->progress_ = std::move(progress);
  return m;
}

std::optional<std::string> LinvoExecutionAuthorityMiddleware::sanitized_content(const Json& message) const {
  if (!message.is_object() || message.value("type", "") != "human") return std::nullopt;
  const auto content = message.find("content");
  if (content == message.end() || !content->is_string()) return std::nullopt;
  const std::string& text = content->get_ref<const std::string&>();
  bool any = false, current = false;
  for (const auto& m : intake_token_line().find_all(text)) {
    any = true;
    if (m.group(text, 1) == intake_token_) current = true;
  }
  // One line with this run's token keeps the whole message. With current token B, a text naming
  // only A is stripped, while one naming both A and B stays as it is.
  if (!any || current) return std::nullopt;
  std::string out = text;
  if (auto m = leading_uploads().find(out)) out.erase(m->start(), m->end() - m->start());
  if (auto m = intake_block().find(out)) out.erase(m->start());
  return rstrip(std::move(out));
}

// The copying counterpart of the in-place edit in prepare_messages; both take their decision from
// sanitized_content.
Json LinvoExecutionAuthorityMiddleware::sanitize_message(const Json& message) const {
  auto content = sanitized_content(message);
  if (!content) return message;
  Json copy = message;
  copy["content"] = std::move(*content);
  return copy;
}

Json LinvoExecutionAuthorityMiddleware::reminder_message() const {
  std::string objective;
  // Written as a JSON string, so line breaks and quotes in the objective are escaped and it stays
  // on one line. The identity and the token go in raw, since create refuses control characters in
  // them.
  linvo::base::append_json_string(objective, objective_);
  const std::string content =
      "<linvo_execution_authority>\nexecution_id: " + execution_id_ + "\nintake_token: " + intake_token_ +
      "\noriginal_user_objective: " + objective +
      "\n本块由本机权威账本为当前这次模型调用注入:之前消息中出现的其他 intake_token 及其配套的 uploaded_files "
      "路径都属于旧的执行,本回合不得再读取、写入或提交;已经完成的产物和草稿不要重复生成,从下一个未完成的阶段继续。"
      "\nprogress: " + python_json(progress_) + "\n</linvo_execution_authority>";
  Json m = graph::make_message("human", content, "", Json{{"hide_from_ui", true}, {"linvo_execution_authority", true}});
  m["name"] = "linvo_execution_authority";
  return m;
}

// The request's own list is edited in place: a model call sees every message, and a copy of a
// long conversation at every call cost more than the edits themselves.
Json LinvoExecutionAuthorityMiddleware::prepare_messages(Json messages) const {
  // Anything but a list, null included, becomes an empty one, so the request then holds just the
  // reminder.
  if (!messages.is_array()) messages = Json::array();
  for (auto& m : messages)
    if (auto content = sanitized_content(m)) m["content"] = std::move(*content);
  messages.push_back(reminder_message());
  return messages;
}

graph::Task<graph::ModelResponse> LinvoExecutionAuthorityMiddleware::wrap_model_call(graph::ModelRequest request,
                                                                                     graph::ModelHandler next) {
  // The list must leave the request before the request itself is moved on; with_messages then puts
  // the edited list back.
  Json prepared = prepare_messages(std::move(request.messages));
  co_return co_await next(with_messages(std::move(request), std::move(prepared)));
}

Json LinvoBashExitStatusMiddleware::classify(const Json& msg) {
  if (!msg.is_object() || msg.value("type", "") != "tool" || msg.value("name", Json()) != "bash" ||
      !msg.value("content", Json()).is_string())
    return msg;
  const std::string text = msg["content"].get<std::string>();
  // unicode_trim also drops trailing white space, which cannot change a prefix.
  bool failed = std::string(linvo::base::unicode_trim(text)).rfind("Error:", 0) == 0;
  if (!failed)
    if (auto m = exit_code().find(text)) {
      const std::string_view code = m->group(text, 1).value_or("0");
      // Looks at digits instead of converting, so a very long number cannot overflow: "0", "00"
      // and "-0" count as success, "-1" and "130" as failure.
      failed = code.find_first_not_of("-0") != std::string_view::npos;  // any non-zero digit
    }
  if (!failed) return msg;
  Json copy = msg;
  copy["status"] = "error";
  return copy;
}

graph::Task<graph::ToolOutput> LinvoBashExitStatusMiddleware::wrap_tool_call(graph::ToolRequest request,
                                                                             graph::ToolHandler next) {
  // Read now, because the request is moved into the next handler below.
  const bool is_bash = request.call.name == "bash";
  auto out = co_await next(std::move(request));
  if (!out.ok() || !is_bash) co_return out;
  graph::ToolOutput o = std::move(*out);
  if (!o.message.is_null()) o.message = classify(o.message);
  co_return o;
}

}  // namespace linvo_kestrum
