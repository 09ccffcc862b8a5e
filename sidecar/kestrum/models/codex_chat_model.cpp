/*
 * Talks to the Codex responses service over HTTP and turns its event stream into one chat message.
 * Creating a model checks the base URL and loads the credential. A call then builds the request
 * body, posts it from a separate thread so the event loop stays free, picks the finished response
 * out of the buffered stream, and converts that into a message. Because the reply is read whole
 * before it is parsed, a chunk sink receives a single chunk. Binding tools gives a new model and
 * leaves the existing one unchanged.
 */
#include "sidecar/kestrum/models/codex_chat_model.hpp"

#include <exception>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio.hpp>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "platform/http_client.hpp"
#include "sidecar/kestrum/graph/message.hpp"
#include "sidecar/kestrum/models/chat_model_factory.hpp"
#include "sidecar/kestrum/models/credential_loader.hpp"
#include "sidecar/kestrum/reflection/reflection.hpp"

namespace kestrum::models {

namespace asio = boost::asio;
using linvo::base::Error;
using linvo::base::Result;

// Named, so that the helpers never meet same-named ones of a neighbour in a unity build.
namespace codex {
namespace {

// Limits one exchange as a whole, not the gap between chunks. Each retry is a new exchange with
// its own 300 seconds.
constexpr std::chrono::seconds kRequestTimeout{300};
constexpr std::size_t kErrorExcerpt = 512;
// 64 shifted left by 20 is 67,108,864 bytes, or 64 MiB. The reply is held in memory until it is
// parsed, so this bounds what one call can buffer.
constexpr std::size_t kMaxReplyBytes = 64u << 20;
// An output slot past this is the peer's mistake, not a list to grow to.
constexpr long long kMaxOutputIndex = 4096;

void codex_log(int level, const std::string& m) { config::config_log(level, m); }

// Content of a message as one text.
std::string content_text(const Json& c) {
  if (c.is_string()) return c.get<std::string>();
  if (c.is_array()) {
    std::string out;
    bool first = true;
    // Lists are flattened recursively and empty parts are skipped, so no blank lines appear: "a",
    // an empty text and {"text":"b"} give "a", a newline, then "b".
    for (const auto& item : c) {
      const std::string t = content_text(item);
      if (t.empty()) continue;
      out += (first ? "" : "\n") + t;
      first = false;
    }
    return out;
  }
  if (c.is_object()) {
    // The first match decides: a `text` string, then an `output` string, then whatever `content`
    // holds, read by the same rules.
    if (c.contains("text") && c["text"].is_string()) return c["text"].get<std::string>();
    if (c.contains("output") && c["output"].is_string()) return c["output"].get<std::string>();
    if (c.contains("content")) return content_text(c["content"]);
  }
  // Anything else is sent as its JSON text, so a block of an unfamiliar shape still reaches the
  // model in a readable form.
  return linvo::base::dump_replacing_invalid(c);
}

// Accepts both the nested form, {"type":"function","function":{"name":"f"}}, and the flat form
// with `name` at the top, and returns the flat one. Other values give null, which
// build_request_body uses as the sign to leave the entry out.
Json flat_function(const Json& item) {
  if (!item.is_object()) return Json();
  const Json* f = nullptr;
  if (item.value("type", Json()) == "function" && item.contains("function") && item["function"].is_object())
    f = &item["function"];
  else if (item.contains("name"))
    f = &item;
  if (!f) return Json();
  return Json{{"type", "function"},
              {"name", f->value("name", Json(""))},
              {"description", f->value("description", Json(""))},
              {"parameters", f->value("parameters", Json::object())}};
}

Json tool_object_form(const graph::Tool& t) {
  Json params = t.args_schema();
  // A tool without a schema is described as taking an object with no properties, so `parameters`
  // is an object schema in that case too.
  if (!params.is_object() || params.empty()) params = Json{{"type", "object"}, {"properties", Json::object()}};
  return Json{{"type", "function"}, {"name", t.name()}, {"description", t.description()}, {"parameters", params}};
}

}  // namespace

// The result of one exchange. Not in the anonymous namespace: the model call's coroutine frame
// holds it, which g++ warns of where this file is not the main one (-Wsubobject-linkage).
struct Exchange {
  bool sent = false;  // false: the transport failed (`failure`)
  std::string failure;
  // Stays 0 until the response head arrives. It is meaningful as the result only when `sent` is
  // true, because a transfer can fail after the head was received.
  int status = 0;
  std::string body;
};

namespace {

// Runs the blocking exchange on a thread of its own and resumes the caller on its executor. A
// cancelled caller aborts the exchange, which then ends at once.
asio::awaitable<Exchange> off_loop(std::function<Exchange(const linvo::platform::AbortSignal&)> fn) {
  // Shared by the cancellation handler and the worker thread, since either may be the last to use
  // it.
  auto abort = std::make_shared<linvo::platform::AbortSignal>();
  auto work = std::make_shared<std::function<Exchange(const linvo::platform::AbortSignal&)>>(std::move(fn));
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Exchange)>(
      [abort, work](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Cancelling only raises the abort signal. The coroutine resumes later, when the exchange
        // has ended and the completion below has been posted.
        if (slot.is_connected()) slot.assign([abort](asio::cancellation_type) { abort->abort(); });
        // The handler holds the suspended coroutine and can be moved but not copied, so the thread
        // and the posted completion share it through a pointer.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        // The thread counts as outstanding work until it is done with the loop: the posted
        // completion may run, and the loop's owner return from run() and destroy the context,
        // while the post is still waking the loop.
        asio::any_io_executor busy = asio::prefer(asio::get_associated_executor(*h), asio::execution::outstanding_work.tracked);
        std::thread([abort, work, h, busy]() mutable {
          std::exception_ptr failure;
          Exchange out;
          // An exception leaving a thread's function would end the process, so it is caught here
          // and handed to the waiting coroutine, where it is thrown again.
          try {
            out = (*work)(*abort);
          } catch (...) {
            failure = std::current_exception();
          }
          auto ex = asio::get_associated_executor(*h);
          // Posting brings the coroutine back on its own executor instead of on this thread. The
          // slot is cleared before the handler is called, so a later cancel no longer reaches this
          // finished exchange.
          asio::post(ex, [h, failure, out = std::move(out)]() mutable {
            asio::get_associated_cancellation_slot(*h).clear();
            (*h)(failure, std::move(out));
          });
          // The order matters: the thread gives up its share of the handler first and its hold on
          // the loop last, so the handler is not released by this thread after the context may
          // have gone.
          h.reset();
          busy = asio::any_io_executor();
        }).detach();
      },
      asio::use_awaitable);
}

// Blocks until the exchange ends, so it is run through off_loop. Every early return leaves `sent`
// false with the reason in `failure`; a bad HTTP status still counts as sent and is judged by the
// caller.
Exchange post_stream(const std::string& url, const std::vector<linvo::platform::HttpHeader>& headers,
                     const std::string& body, const linvo::platform::AbortSignal& abort) {
  linvo::platform::HttpClientOptions o;
  // The headers carry the bearer token, so it goes only to the URL that was checked. A redirect
  // answer comes back as a status outside 200 to 299 and is reported as a failure.
  o.redirects = linvo::platform::RedirectPolicy::none;
  o.total_timeout = kRequestTimeout;
  // The Codex service is outside the machine, and the sidecar's outbound guard closes the
  // process's socket layer to everything but loopback.
  o.connect_past_socket_check = true;
  Exchange ex;
  auto client = linvo::platform::HttpClient::create(o);
  if (!client.ok()) {
    ex.failure = client.error();
    return ex;
  }
  linvo::platform::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = headers;
  req.body = body;
  linvo::platform::HttpStreamHandlers h;
  h.on_head = [&](const linvo::platform::HttpResponseHead& head) {
    ex.status = head.status;
    return true;
  };
  h.on_body = [&](std::string_view piece) {
    // The status was stored by on_head, so the kind of reply is known by the time body data comes
    // in.
    const bool failed_status = ex.status < 200 || ex.status >= 300;
    const std::size_t cap = failed_status ? kErrorExcerpt : kMaxReplyBytes;
    // Takes only what still fits. With a cap of 512 and 500 bytes held, a piece of 100 bytes adds
    // its first 12; once the cap is reached nothing more is added.
    ex.body.append(piece.substr(0, cap > ex.body.size() ? cap - ex.body.size() : 0));
    return failed_status ? ex.body.size() < cap : ex.body.size() < cap;
  };
  auto r = (*client)->stream(req, h, &abort);
  if (!r.ok()) {
    ex.failure = r.failure().description;
    return ex;
  }
  ex.sent = true;
  return ex;
}

// Builds one line from the status, its reason phrase if known, the URL and up to 512 bytes of the
// reply, for example "CODEX_HTTP_STATUS:429 Too Many Requests for url" and so on. An empty body
// leaves out the colon and the excerpt.
std::string status_failure(int status, const std::string& url, const std::string& body) {
  std::string reason(linvo::platform::http_reason_phrase(status));
  return "CODEX_HTTP_STATUS:" + std::to_string(status) + (reason.empty() ? "" : " " + reason) + " for url '" + url +
         "'" + (body.empty() ? "" : ": " + body.substr(0, kErrorExcerpt));
}

// Token counts come from the peer, so a missing or non-numeric value gives the fallback instead of
// an exception. A fractional number is cut toward zero: 12.7 gives 12.
long long integer_or(const Json& obj, const char* key, long long fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return fallback;
  return it->is_number_integer() ? it->get<long long>() : static_cast<long long>(it->get<double>());
}

// Turns a function call item into a tool call, or into an invalid one that keeps the argument text
// and the error. The item must be an object, which parse_response checks first.
Json tool_call_of(const Json& item) {
  const std::string name = item.value("name", Json("")).is_string() ? item.value("name", "") : "";
  const Json call_id = item.contains("call_id") && item["call_id"].is_string() ? item["call_id"] : Json("");
  const Json raw = item.value("arguments", Json());
  if (raw.is_object()) return Json{{"name", name}, {"args", raw}, {"id", call_id}, {"type", "tool_call"}};
  // Missing, null or empty arguments count as "{}", a call without arguments. A value of another
  // type, such as a list, is written out as text so that it ends in the invalid form below with
  // its content kept.
  const std::string text = raw.is_string() && !raw.get<std::string>().empty() ? raw.get<std::string>()
                           : raw.is_null() || raw.is_string()                 ? std::string("{}")
                                                                              : linvo::base::dump_replacing_invalid(raw);
  Json parsed;
  try {
    parsed = Json::parse(text);
  } catch (const std::exception& e) {
    return Json{{"type", "invalid_tool_call"}, {"name", name}, {"args", text}, {"id", call_id},
                {"error", std::string("Failed to parse tool arguments: ") + e.what()}};
  }
  // Text such as "[1,2]" is valid JSON but cannot supply named arguments, so it is reported as
  // invalid too.
  if (!parsed.is_object())
    return Json{{"type", "invalid_tool_call"}, {"name", name}, {"args", text}, {"id", call_id},
                {"error", "Tool arguments must decode to a JSON object."}};
  return Json{{"name", name}, {"args", parsed}, {"id", call_id}, {"type", "tool_call"}};
}

}  // namespace
}  // namespace codex

Result<std::shared_ptr<CodexChatModel>> CodexChatModel::create(Json settings) {
  // Settings that are not an object count as empty, and a model, effort or base URL that is
  // missing or not a string leaves the member's default in place.
  if (!settings.is_object()) settings = Json::object();
  std::shared_ptr<CodexChatModel> m(new CodexChatModel());
  if (settings.contains("model") && settings["model"].is_string()) m->model_ = settings["model"].get<std::string>();
  if (settings.contains("reasoning_effort") && settings["reasoning_effort"].is_string())
    m->reasoning_effort_ = settings["reasoning_effort"].get<std::string>();
  if (settings.contains("base_url") && settings["base_url"].is_string() && !settings["base_url"].get<std::string>().empty())
    m->base_url_ = settings["base_url"].get<std::string>();
  {
    // The bearer token travels with every request: only over TLS, or to a peer on this machine.
    auto url = linvo::platform::parse_http_url(m->base_url_);
    // Checked after the setting has been applied, so the default URL goes through the same test as
    // a configured one.
    if (!url.ok()) return Error("CODEX_BASE_URL_INVALID", url.error());
    if (url->scheme != "https" && !linvo::platform::is_loopback_host(url->host))
      return Error("CODEX_BASE_URL_INSECURE", "the Codex base URL must be https unless it is a loopback address");
  }
  if (settings.contains("retry_max_attempts")) {
    const Json& r = settings["retry_max_attempts"];
    // Unlike the settings above, a wrong type here is an error: 1.5 or "3" is refused, as is 0.
    // Large counts are lowered, so 5000 becomes 1000.
    if (!r.is_number_integer()) return Error("retry_max_attempts must be >= 1");
    const long long n = r.get<long long>();
    if (n < 1) return Error("retry_max_attempts must be >= 1");
    m->retry_max_attempts_ = static_cast<int>(std::min<long long>(n, 1000));
  }
  // Read after the settings have been checked. The token and account id are kept in the model, and
  // ainvoke sends those stored values with its requests.
  auto cred = load_codex_cli_credential();
  if (!cred) return Error("Codex CLI credential not found. Expected ~/.codex/auth.json or CODEX_AUTH_PATH.");
  m->access_token_ = cred->access_token;
  m->account_id_ = cred->account_id;
  // Only the first eight characters of the account id go to the log, and the token is not written
  // there.
  codex::codex_log(20, "Using Codex CLI credential (account: " + cred->account_id.substr(0, 8) + "...)");
  return m;
}

std::shared_ptr<CodexChatModel> CodexChatModel::bind_tools(const std::vector<std::shared_ptr<graph::Tool>>& tools,
                                                           const Json& tool_maps) const {
  // Works on a copy, so a model shared by several callers keeps its own tools.
  auto copy = std::shared_ptr<CodexChatModel>(new CodexChatModel(*this));
  // Starts from an empty list: binding again replaces the tools bound earlier instead of adding to
  // them.
  copy->bound_tools_ = Json::array();
  for (const auto& t : tools)
    if (t) copy->bound_tools_.push_back(codex::tool_object_form(*t));
  if (tool_maps.is_array())
    for (const auto& m : tool_maps) {
      if (!m.is_object()) continue;
      // Maps without a `function` entry are stored as given. build_request_body flattens every
      // bound entry again, which leaves the flat form as it is and drops what cannot be read as a
      // function.
      copy->bound_tools_.push_back(m.contains("function") ? codex::flat_function(m) : m);
    }
  return copy;
}

Json CodexChatModel::build_request_body(const graph::ModelRequest& request) const {
  // System text goes into `instructions` and not into the input list. The request's own prompt
  // comes first, followed by system messages in the order they occur, wherever they stand in the
  // conversation.
  std::vector<std::string> system;
  if (request.system_prompt && !request.system_prompt->empty()) system.push_back(*request.system_prompt);
  Json input = Json::array();
  for (const auto& m : request.messages) {
    if (!m.is_object()) continue;
    const std::string type = m.value("type", Json("")).is_string() ? m.value("type", "") : "";
    const std::string text = codex::content_text(m.value("content", Json("")));
    if (type == "system") {
      if (!text.empty()) system.push_back(text);
    } else if (type == "human") {
      input.push_back({{"role", "user"}, {"content", text}});
    } else if (type == "ai" || type == "AIMessageChunk") {
      // A turn that only calls tools has no text, so no blank assistant message is added for it.
      // Text goes before the calls of the same turn.
      if (!text.empty()) input.push_back({{"role", "assistant"}, {"content", text}});
      for (const auto& c : m.value("tool_calls", Json::array())) {
        if (!c.is_object()) continue;
        // The arguments are sent as JSON text: {"q":"x"} goes out as a string holding that object.
        // Values that are not objects are passed on as they are.
        const Json args = c.value("args", Json::object());
        input.push_back({{"type", "function_call"},
                         {"name", c.value("name", Json(""))},
                         {"arguments", args.is_object() ? Json(linvo::base::dump_replacing_invalid(args)) : args},
                         {"call_id", c.value("id", Json(""))}});
      }
    } else if (type == "tool") {
      // The call id ties this output to the function_call entry added for the assistant turn
      // before it, so both must carry the same id. Messages of other types are left out.
      input.push_back({{"type", "function_call_output"}, {"call_id", m.value("tool_call_id", Json(""))}, {"output", text}});
    }
  }
  std::string instructions;
  // Parts are joined with a blank line between them: "A" and "B" become "A", two newlines, "B". If
  // there is no system text at all, a short general instruction takes its place.
  for (std::size_t i = 0; i < system.size(); ++i) instructions += (i ? "\n\n" : "") + system[i];
  Json body = {{"model", model_},
               {"instructions", instructions.empty() ? std::string("You are a helpful assistant.") : instructions},
               {"input", input},
               {"store", false},
               {"stream", true}};
  // A reasoning summary is requested only when there is reasoning to summarise. parse_response
  // later collects it as `reasoning_content`.
  body["reasoning"] = reasoning_effort_ == "none" ? Json{{"effort", "none"}}
                                                  : Json{{"effort", reasoning_effort_}, {"summary", "detailed"}};
  // Bound tools come first, then those of this request. Names are not compared, so a tool given in
  // both places is listed twice.
  Json tools = Json::array();
  for (const auto& t : bound_tools_) {
    Json f = codex::flat_function(t);
    if (!f.is_null()) tools.push_back(std::move(f));
  }
  for (const auto& t : request.tools)
    if (t) tools.push_back(codex::tool_object_form(*t));
  // The key is left out when there are no tools, so an empty list is not sent.
  if (!tools.empty()) body["tools"] = std::move(tools);
  return body;
}

// Reads the stream line by line and needs a `response.completed` event to succeed. Items announced
// earlier are kept by index, so that they can fill slots the final response leaves empty.
Result<Json> CodexChatModel::read_stream(std::string_view body) {
  std::optional<Json> completed;
  std::map<long long, Json> items;
  std::size_t at = 0;
  while (at <= body.size()) {
    const std::size_t nl = body.find('\n', at);
    std::string_view line = body.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // Without a further newline the position moves past the end, which stops the loop after a last
    // line that is not terminated. For a body of 2 bytes with no newline it becomes 3.
    at = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
    // Other stream lines, such as event names, comments and blank separators, are skipped, because
    // the type is read from the JSON itself.
    if (line.rfind("data:", 0) != 0) continue;
    // Trimming removes the optional space after the colon and the carriage return left by CRLF
    // line ends.
    const std::string data(linvo::base::unicode_trim(line.substr(5)));
    if (data.empty() || data == "[DONE]") continue;
    // Parsing without exceptions gives a discarded value for bad text, so one broken frame is
    // logged and skipped and the rest of the stream is still read.
    Json event = Json::parse(data, nullptr, false);
    if (event.is_discarded()) {
      codex::codex_log(10, "Skipping non-JSON Codex SSE frame: " + data.substr(0, 200));
      continue;
    }
    if (!event.is_object()) continue;
    const Json type = event.value("type", Json());
    if (type == "response.output_item.done") {
      const Json idx = event.value("output_index", Json());
      if (!idx.is_number_integer() || !event.value("item", Json()).is_object()) continue;
      const long long i = idx.get<long long>();
      // The index sets how far the output list is padded below, so it is limited before it is
      // stored.
      if (i < 0 || i > codex::kMaxOutputIndex) {
        codex::codex_log(10, "Skipping Codex output item at index " + std::to_string(i));
        continue;
      }
      // If an index is announced twice, the later item replaces the earlier one.
      items[i] = event["item"];
    } else if (type == "response.completed") {
      completed = event.value("response", Json());
    }
  }
  if (!completed) return Error("Codex API stream ended without response.completed event");
  // A completed event whose response is not an object still counts as an end of the stream. The
  // streamed items then supply the output.
  Json response = completed->is_object() ? *completed : Json::object();
  if (!items.empty()) {
    Json output = response.value("output", Json()).is_array() ? response["output"] : Json::array();
    // The map is sorted, so its last key is the highest index. With a final output of [A] and
    // streamed items X at 0 and C at 2, three slots are made, A stays, C fills the last one, and
    // the empty middle is removed, giving [A, C].
    const std::size_t slots = static_cast<std::size_t>(items.rbegin()->first) + 1;
    while (output.size() < slots) output.push_back(nullptr);
    for (const auto& [i, item] : items)
      if (!output[static_cast<std::size_t>(i)].is_object()) output[static_cast<std::size_t>(i)] = item;
    Json kept = Json::array();
    for (const auto& o : output)
      if (o.is_object()) kept.push_back(o);
    response["output"] = std::move(kept);
  }
  return response;
}

// Gathers text, reasoning and tool calls from the output items into one message. Items and parts
// of other types are ignored, and text pieces are joined without a separator because they continue
// each other.
Json CodexChatModel::parse_response(const Json& response, const std::string& configured_model) {
  std::string content, reasoning;
  Json calls = Json::array(), invalid = Json::array();
  const Json output = response.value("output", Json());
  if (output.is_array())
    for (const auto& item : output) {
      if (!item.is_object()) continue;
      const Json type = item.value("type", Json());
      if (type == "reasoning") {
        // Summary entries may be plain strings or objects of type summary_text; both add to the
        // same reasoning text.
        for (const auto& s : item.value("summary", Json::array())) {
          if (s.is_string()) reasoning += s.get<std::string>();
          else if (s.is_object() && s.value("type", Json()) == "summary_text" && s.value("text", Json()).is_string())
            reasoning += s["text"].get<std::string>();
        }
      } else if (type == "message") {
        for (const auto& part : item.value("content", Json::array()))
          if (part.is_object() && part.value("type", Json()) == "output_text" && part.value("text", Json()).is_string())
            content += part["text"].get<std::string>();
      } else if (type == "function_call") {
        // Calls with unusable arguments go into a list of their own, so code that runs
        // `tool_calls` does not meet them.
        Json call = codex::tool_call_of(item);
        (call["type"] == "invalid_tool_call" ? invalid : calls).push_back(std::move(call));
      }
    }
  const Json id = response.value("id", Json());
  Json msg = graph::make_message("ai", content, id.is_string() ? id.get<std::string>() : "");
  msg["tool_calls"] = calls;
  msg["invalid_tool_calls"] = invalid;
  if (!reasoning.empty()) msg["additional_kwargs"]["reasoning_content"] = reasoning;
  const Json usage = response.value("usage", Json());
  if (usage.is_object() && !usage.empty()) {
    const long long in = codex::integer_or(usage, "input_tokens", 0), out = codex::integer_or(usage, "output_tokens", 0);
    // The total falls back to the sum when the service does not give one: 120 in and 30 out make
    // 150.
    Json u = {{"input_tokens", in}, {"output_tokens", out}, {"total_tokens", codex::integer_or(usage, "total_tokens", in + out)}};
    // Cached and reasoning counts are added only when reported, so a missing detail is not shown
    // as zero.
    if (usage.value("input_tokens_details", Json()).is_object() && usage["input_tokens_details"].contains("cached_tokens"))
      u["input_token_details"] = {{"cache_read", usage["input_tokens_details"]["cached_tokens"]}};
    if (usage.value("output_tokens_details", Json()).is_object() && usage["output_tokens_details"].contains("reasoning_tokens"))
      u["output_token_details"] = {{"reasoning", usage["output_tokens_details"]["reasoning_tokens"]}};
    msg["usage_metadata"] = u;
  }
  const Json model = response.value("model", Json());
  // The model named in the response is preferred, since it says what actually answered; the
  // configured name is used when that is missing or empty.
  msg["response_metadata"] = {{"model", model.is_string() && !model.get<std::string>().empty() ? model : Json(configured_model)},
                              {"usage", usage.is_null() ? Json::object() : usage}};
  return msg;
}

graph::Task<Json> CodexChatModel::ainvoke(const graph::ModelRequest& request, ChunkSink on_chunk) {
  const std::string url = base_url_ + "/responses";
  // Built once before the loop, so each attempt sends the same bytes.
  const std::string body = linvo::base::dump_replacing_invalid(build_request_body(request));
  const std::vector<linvo::platform::HttpHeader> headers = {{"Authorization", "Bearer " + access_token_},
                                                            {"ChatGPT-Account-ID", account_id_},
                                                            {"Content-Type", "application/json"},
                                                            {"Accept", "text/event-stream"},
                                                            {"originator", "codex_cli_rs"}};
  std::optional<Json> response;
  for (int attempt = 1; attempt <= retry_max_attempts_; ++attempt) {
    // The values are captured by copy because the work runs on another thread and must not depend
    // on this coroutine's locals.
    std::function<codex::Exchange(const linvo::platform::AbortSignal&)> work =
        [url, headers, body](const linvo::platform::AbortSignal& abort) { return codex::post_stream(url, headers, body, abort); };
    codex::Exchange ex = co_await codex::off_loop(std::move(work));
    // Only HTTP statuses are retried. A transport failure ends the call at once, and so does a
    // stream that read_stream cannot complete.
    if (!ex.sent) co_return Error("CODEX_HTTP_FAILED", ex.failure);
    if (ex.status >= 200 && ex.status < 300) {
      LINVO_CO_ASSIGN_OR_RETURN(response, read_stream(ex.body));
      break;
    }
    const bool overloaded = ex.status == 429 || ex.status == 500 || ex.status == 529;
    // The last attempt returns the error without waiting first, so with a maximum of 1 there is no
    // retry at all.
    if (!overloaded || attempt == retry_max_attempts_) co_return Error(codex::status_failure(ex.status, url, ex.body));
    // The wait doubles with each attempt: 2000 ms after the first, 4000 ms after the second, 8000
    // ms after the third.
    const std::chrono::milliseconds wait(2000LL << (attempt - 1));
    codex::codex_log(30, "Codex API error " + std::to_string(ex.status) + ", retrying " + std::to_string(attempt) + "/" +
                             std::to_string(retry_max_attempts_) + " after " + std::to_string(wait.count()) + "ms");
    // If a sleeper is set it replaces the real timer. The timer suspends only this coroutine, so
    // the event loop keeps serving others meanwhile.
    if (sleeper_) {
      co_await sleeper_(wait);
    } else {
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  if (!response) co_return Error("Codex API stream ended without response.completed event");
  Json msg = parse_response(*response, model_);
  if (on_chunk) {
    // The sink gets a copy marked as a chunk, while the returned message keeps its "ai" type.
    // build_request_body accepts both types when the conversation is sent back.
    Json chunk = msg;
    chunk["type"] = "AIMessageChunk";
    co_await on_chunk(std::move(chunk));
  }
  co_return msg;
}

void register_codex_chat_model() {
  ChatModelClass cls;
  cls.construct = [](Json settings) -> Result<std::shared_ptr<graph::ChatModel>> {
    // A failed creation is passed on as an error. Otherwise the pointer is converted to the
    // general chat-model type that the registry's constructor function has to return.
    LINVO_ASSIGN_OR_RETURN(auto m, CodexChatModel::create(std::move(settings)));
    return std::shared_ptr<graph::ChatModel>(std::move(m));
  };
  // The two declares flags stay false, so prepare_chat_model does not add `stream_usage`. The
  // class is also outside the OpenAI-compatible family, so its settings are not compared with this
  // list for the unknown-key warning.
  cls.fields = {"model", "reasoning_effort", "retry_max_attempts", "base_url"};
  reflection::ClassInfo info;
  info.name = CODEX_CHAT_MODEL;
  info.bases = {BASE_CHAT_MODEL};
  info.factory = std::move(cls);
  const std::string path(CODEX_CHAT_MODEL_PATH);
  reflection::register_class(path.substr(0, path.rfind(':')), std::move(info));
}

}  // namespace kestrum::models
