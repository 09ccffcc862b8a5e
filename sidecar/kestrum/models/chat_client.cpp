/*
 * Turns a model request into an OpenAI-style chat-completions POST and turns the reply back into
 * one "ai" message. A call enters at ainvoke, which decides whether to stream, builds the body
 * through the virtual build_request_body and hands it to call_whole or call_streamed. Both paths
 * finish with the same helpers, so parsed tool calls and usage have the same shape either way.
 * Streaming also passes each parsed delta to the caller's sink while collecting it in a
 * StreamState for the final message. The DeepSeek and patched variants change the endpoint keys,
 * the message form, or the body after the base has built it.
 */
#include "sidecar/kestrum/models/chat_client.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/random.hpp"
#include "sidecar/kestrum/graph/message.hpp"
#include "sidecar/kestrum/models/payload_restore.hpp"
#include "sidecar/kestrum/net/loopback_http.hpp"
#include "sidecar/kestrum/net/sse.hpp"

namespace kestrum::models {

namespace asio = boost::asio;
using linvo::base::Error;
using linvo::base::Result;

namespace {

// Keys the client itself consumes; everything else in the settings goes into the request body.
const std::set<std::string>& client_keys() {
  // model_kwargs and extra_body are listed because build_request_body merges their entries itself;
  // without them here the wrapper objects would also appear as body fields. A new client-side
  // setting has to be added here, or it is sent to the peer.
  static const std::set<std::string> keys = {
      "api_key",        "openai_api_key", "base_url",       "openai_api_base",      "api_base",
      "max_retries",    "timeout",        "request_timeout", "streaming",           "disable_streaming",
      "stream_usage",   "stream_chunk_timeout", "default_headers", "default_query", "use_responses_api",
      "output_version", "model_kwargs",   "extra_body",     "callbacks",            "tags",
      "metadata",       "verbose",        "organization",   "openai_organization",  "http_client",
      "http_async_client"};
  return keys;
}

// Bytes of peer text that an error message may quote, so that a large error page does not end up
// whole in the error.
constexpr std::size_t kErrorExcerpt = 512;

std::string excerpt(const std::string& body) { return body.size() <= kErrorExcerpt ? body : body.substr(0, kErrorExcerpt); }

// A missing key and a non-numeric value both give nullopt, so callers can chain fallbacks with
// value_or; a string such as "30" counts as not set. `settings` must be an object, which the
// constructor ensures.
std::optional<double> seconds_of(const Json& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The 0.001 floor keeps a zero or negative setting from becoming a zero or negative duration: 0
// gives 1 ms, 2.5 gives 2500 ms. Fractions of a millisecond are cut off.
std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(std::max(0.001, seconds) * 1000.0));
}

// Joins the text parts with no separator and drops other blocks: ["a", {"type":"text","text":"b"},
// {"type":"image_url"}] gives "ab". Content that is neither a string nor an array gives an empty
// string.
std::string text_of_blocks(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& b : content) {
    if (b.is_string()) out += b.get<std::string>();
    else if (b.is_object() && b.value("type", Json()) == "text" && b.contains("text") && b["text"].is_string())
      out += b["text"].get<std::string>();
  }
  return out;
}

// Maps the provider's token counts to the message's usage record. Anything but an object gives
// null, so "no usage reported" stays distinct from a record of zeros; a missing or non-integer
// count inside an object reads as 0.
Json usage_of(const Json& usage) {
  if (!usage.is_object()) return Json();
  auto num = [&](const char* k) -> long long {
    auto it = usage.find(k);
    return it != usage.end() && it->is_number_integer() ? it->get<long long>() : 0;
  };
  const long long in = num("prompt_tokens"), out = num("completion_tokens");
  long long total = num("total_tokens");
  // Fills in a total the peer left out: 12 prompt and 5 completion tokens give 17.
  if (total == 0) total = in + out;
  Json u = {{"input_tokens", in}, {"output_tokens", out}, {"total_tokens", total}};
  // The contains test has to come first, because operator[] on a const Json requires the key to
  // exist. The cache detail is added just when the peer gave an integer, so its absence means
  // unknown rather than zero.
  if (usage.contains("prompt_tokens_details") && usage["prompt_tokens_details"].is_object()) {
    const Json cached = usage["prompt_tokens_details"].value("cached_tokens", Json());
    if (cached.is_number_integer()) u["input_token_details"] = {{"cache_read", cached}};
  }
  return u;
}

// Splits raw calls into parsed tool calls and the ones whose arguments are not a JSON object.
void put_tool_calls(Json& msg, const Json& raw_calls) {
  Json calls = Json::array(), invalid = Json::array();
  if (raw_calls.is_array()) {
    for (const auto& c : raw_calls) {
      if (!c.is_object()) continue;
      const Json fn = c.value("function", Json::object());
      const std::string name = fn.is_object() && fn.contains("name") && fn["name"].is_string() ? fn["name"].get<std::string>() : "";
      const std::string id = c.contains("id") && c["id"].is_string() ? c["id"].get<std::string>() : "";
      std::string args_text =
          fn.is_object() && fn.contains("arguments") && fn["arguments"].is_string() ? fn["arguments"].get<std::string>() : "";
      // Parsing with exceptions off yields a discarded value for bad JSON, which the next test
      // catches. Empty text stands for a call without arguments and becomes {}; "[1]" parses but
      // is not an object, so it goes to the invalid list.
      Json args = args_text.empty() ? Json::object() : Json::parse(args_text, nullptr, false);
      if (args.is_discarded() || !args.is_object()) {
        // Keeps the argument text exactly as received, so the failed call can still be shown or
        // answered by its id.
        invalid.push_back({{"name", name}, {"args", args_text}, {"id", id}, {"error", nullptr}, {"type", "invalid_tool_call"}});
        continue;
      }
      calls.push_back({{"name", name}, {"args", args}, {"id", id}, {"type", "tool_call"}});
    }
  }
  // Both lists are set even when empty, so readers of the message can rely on the keys being
  // there.
  msg["tool_calls"] = calls;
  msg["invalid_tool_calls"] = invalid;
}

Json tool_schema(const graph::Tool& tool) {
  Json params = tool.args_schema();
  // A tool without a usable schema is described as an object with no properties, so that
  // "parameters" is still a JSON schema of an object.
  if (!params.is_object() || params.empty()) params = {{"type", "object"}, {"properties", Json::object()}};
  return {{"type", "function"},
          {"function", {{"name", tool.name()}, {"description", tool.description()}, {"parameters", params}}}};
}

}  // namespace

namespace chat_client_parts {
// The deltas of one streamed reply gathered into its final message. Not in the anonymous
// namespace: the streamed call's coroutine frame holds it, which g++ warns of where this file is
// not the main one (-Wsubobject-linkage).
struct StreamState {
  std::string id;
  std::string content;
  // Unset means no reasoning delta came at all; an empty string means one came but was empty. The
  // final message carries reasoning_content in the second case and omits it in the first.
  std::optional<std::string> reasoning;
  // The ordered map puts the finished calls in index order, whatever order their fragments arrived
  // in.
  std::map<long long, Json> calls;  // index -> {"id", "type", "function": {"name", "arguments"}}
  Json usage;
  // Stays null until a choice reports a reason; a stream that ends with this null and `done` false
  // is treated as cut off.
  Json finish_reason;
  Json model;
  // Set by the "[DONE]" event; events after it are ignored.
  bool done = false;
};
}  // namespace chat_client_parts

using chat_client_parts::StreamState;

// ---- ChatOpenAI ----

ChatOpenAI::ChatOpenAI(Json settings) : settings_(std::move(settings)) {
  // The other methods call value() and find() on settings_, and value() throws on a non-object, so
  // anything else is replaced by an empty object here.
  if (!settings_.is_object()) settings_ = Json::object();
  // headers_ is a separate copy that default_headers() lends out for changes. Requests read
  // headers_, so later edits there take effect while settings_ keeps the original entry.
  if (settings_.contains("default_headers") && settings_["default_headers"].is_object()) headers_ = settings_["default_headers"];
}

// The endpoint check happens here and not in the constructor, so building the object directly
// skips it. It tests the same string the calls post to; with no endpoint key set that string is
// just "/chat/completions".
Result<std::shared_ptr<graph::ChatModel>> ChatOpenAI::create(Json settings) {
  auto model = std::make_shared<ChatOpenAI>(std::move(settings));
  LINVO_TRY(net::parse_loopback_url(model->endpoint_base() + "/chat/completions"));
  return std::shared_ptr<graph::ChatModel>(model);
}

// Describes the accepted keywords but filters nothing: a setting missing from this list is still
// stored, and reaches the body unless client_keys() holds it.
const std::vector<std::string>& ChatOpenAI::declared_fields() {
  static const std::vector<std::string> fields = {
      "model",        "model_name",        "api_key",         "openai_api_key",  "base_url",
      "openai_api_base", "organization",   "openai_organization", "max_tokens", "max_completion_tokens",
      "max_retries",  "timeout",           "request_timeout", "temperature",     "top_p",
      "n",            "stop",              "stop_sequences",  "seed",            "frequency_penalty",
      "presence_penalty", "logprobs",      "top_logprobs",    "logit_bias",      "streaming",
      "disable_streaming", "stream_usage", "default_headers", "default_query",   "model_kwargs",
      "extra_body",   "reasoning_effort",  "reasoning",       "use_responses_api", "output_version",
      "include_response_headers", "service_tier", "verbose",  "callbacks",       "tags",
      "metadata"};
  return fields;
}

// "model" wins over "model_name", and a value that is not a string is passed over.
// build_request_body sends this name, and replies that do not state a model are labelled with it.
std::string ChatOpenAI::model_name() const {
  const Json m = settings_.value("model", Json());
  if (m.is_string()) return m.get<std::string>();
  const Json n = settings_.value("model_name", Json());
  return n.is_string() ? n.get<std::string>() : std::string("gpt-3.5-turbo");
}

// The first non-empty string wins, so an empty base_url falls through to the alias. The value is
// used as written; callers append "/chat/completions".
std::string ChatOpenAI::endpoint_base() const {
  for (const char* k : {"base_url", "openai_api_base"}) {
    const Json v = settings_.value(k, Json());
    if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  }
  return "";
}

// messages_ holds pointers: the first to this object's own system_, the rest into the request.
// That is why the class cannot be copied, since a copy would point at the other object's system_.
ChatOpenAI::Conversation::Conversation(const graph::ModelRequest& request) {
  if (request.system_prompt) system_ = graph::make_message("system", *request.system_prompt);
  messages_.reserve((request.system_prompt ? 1 : 0) + (request.messages.is_array() ? request.messages.size() : 0));
  if (request.system_prompt) messages_.push_back(&system_);
  if (request.messages.is_array())
    for (const auto& m : request.messages) messages_.push_back(&m);
}

// Maps message types to chat roles. Types other than the human, system and tool forms fall through
// to "assistant", including a message with no type at all.
Json ChatOpenAI::serialize_message(const Json& m) const {
  const std::string type = m.value("type", std::string());
  const Json content = m.contains("content") ? m["content"] : Json("");
  if (type == "human" || type == "HumanMessageChunk") return {{"role", "user"}, {"content", content}};
  if (type == "system" || type == "SystemMessageChunk") return {{"role", "system"}, {"content", content}};
  if (type == "tool" || type == "ToolMessageChunk")
    return {{"role", "tool"}, {"content", content}, {"tool_call_id", m.value("tool_call_id", std::string())}};
  Json out = {{"role", "assistant"}, {"content", content}};
  Json calls = Json::array();
  // The wire format carries arguments as JSON text inside a string, hence dump(): {"a":1} is sent
  // as "{\"a\":1}".
  for (const auto& c : graph::tool_calls_of(m))
    calls.push_back({{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.args.dump()}}}});
  if (!calls.empty()) {
    out["tool_calls"] = calls;
    // An assistant turn that merely calls tools gets null content instead of an empty string or
    // list. Without calls, empty content is left as it is.
    if (content.is_null() || (content.is_string() && content.get<std::string>().empty()) ||
        (content.is_array() && content.empty()))
      out["content"] = nullptr;
  }
  return out;
}

// Layers the body so that later writes win: plain settings, model_kwargs, the request's
// model_settings, tools and stream flags, then extra_body. With temperature 0.2 in the settings,
// 0.7 in model_settings and 1.0 in extra_body, 1.0 is sent. Subclass overrides call this first and
// then edit the result.
Json ChatOpenAI::build_request_body(const graph::ModelRequest& request, bool stream) const {
  Json body = Json::object();
  body["model"] = model_name();
  Json messages = Json::array();
  const Conversation conversation(request);
  // serialize_message is virtual, so a subclass's message form applies here. Messages go out one
  // for one in conversation order, which the patched clients depend on when they pair the two
  // lists.
  for (const Json* m : conversation.messages()) messages.push_back(serialize_message(*m));
  body["messages"] = std::move(messages);
  // Null settings count as not set and are left out. The later layers copy nulls as given, so an
  // explicit null there overwrites an earlier value.
  for (const auto& [k, v] : settings_.items())
    if (!client_keys().count(k) && k != "model" && k != "model_name" && !v.is_null()) body[k] = v;
  if (settings_.contains("model_kwargs") && settings_["model_kwargs"].is_object())
    for (const auto& [k, v] : settings_["model_kwargs"].items()) body[k] = v;
  if (request.model_settings.is_object())
    for (const auto& [k, v] : request.model_settings.items()) body[k] = v;
  // "tools" is written just when the request has some, which leaves a value from the earlier
  // layers in place otherwise.
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : request.tools)
      if (t) tools.push_back(tool_schema(*t));
    body["tools"] = std::move(tools);
  }
  if (stream) {
    body["stream"] = true;
    // A real JSON true is needed; 1 or "true" does not ask for usage. Without this option the
    // stream may carry no usage record, and usage_metadata then stays null.
    if (settings_.value("stream_usage", Json(false)) == Json(true)) body["stream_options"] = {{"include_usage", true}};
  }
  // The provider-specific entries are top-level fields of the body.
  if (settings_.contains("extra_body") && settings_["extra_body"].is_object())
    for (const auto& [k, v] : settings_["extra_body"].items()) body[k] = v;
  return body;
}

std::vector<std::pair<std::string, std::string>> ChatOpenAI::request_headers(bool stream) const {
  std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", "application/json"},
                                                        {"Accept", stream ? "text/event-stream" : "application/json"}};
  Json key = settings_.value("api_key", Json());
  // The alias is read when api_key is absent or not a string. An empty api_key still counts as
  // found, and then no Authorization header is added.
  if (!key.is_string()) key = settings_.value("openai_api_key", Json());
  if (key.is_string() && !key.get<std::string>().empty()) h.emplace_back("Authorization", "Bearer " + key.get<std::string>());
  // Default headers are appended, not merged: one named like an entry above is listed a second
  // time. Non-string values are sent as their JSON text, so 3 becomes "3".
  if (headers_.is_object())
    for (const auto& [k, v] : headers_.items()) h.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
  return h;
}

graph::Task<Json> ChatOpenAI::ainvoke(const graph::ModelRequest& request, ChunkSink on_chunk) {
  const Json streaming = settings_.value("streaming", Json(false));
  const bool disabled = settings_.value("disable_streaming", Json(false)) == Json(true);
  // `streaming` set to true streams even without a sink and even with disable_streaming;
  // disable_streaming just stops a sink alone from turning streaming on. With neither setting, the
  // presence of on_chunk decides.
  const bool stream = streaming == Json(true) || (on_chunk && !disabled);
  Json body = build_request_body(request, stream);
  if (stream) co_return co_await call_streamed(std::move(body), request, std::move(on_chunk));
  co_return co_await call_whole(std::move(body), request);
}

// Reads the full reply before looking at it. The request parameter is unnamed because the body
// already holds everything taken from it.
graph::Task<Json> ChatOpenAI::call_whole(Json body, const graph::ModelRequest&) {
  net::HttpLimits limits;
  limits.max_body_bytes = reply_cap_;
  // "timeout" is tried first, then "request_timeout", then 600 seconds.
  limits.read_gap = millis(seconds_of(settings_, "timeout").value_or(seconds_of(settings_, "request_timeout").value_or(600.0)));
  net::HttpRequest req{"POST", endpoint_base() + "/chat/completions", request_headers(false), body.dump()};
  auto reply = co_await net::exchange_whole(std::move(req), limits);
  if (!reply.ok()) co_return Error("MODEL_CALL_FAILED", reply.error());
  // The status is checked before parsing, because an error reply need not be JSON; its text is
  // quoted instead.
  if (reply->head.status < 200 || reply->head.status >= 300)
    co_return Error("MODEL_HTTP_ERROR", "Error code: " + std::to_string(reply->head.status) + " - " + excerpt(reply->body));
  const Json doc = Json::parse(reply->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) co_return Error("MODEL_REPLY_INVALID", "the reply is not a JSON object");
  // A peer can answer with a success status and still report an error in the document, so this is
  // checked before the choices.
  if (doc.contains("error") && !doc["error"].is_null()) co_return Error("MODEL_REPLY_ERROR", excerpt(doc["error"].dump()));
  const Json choices = doc.value("choices", Json::array());
  // Settles the shape before the indexing below. Just the first choice is used, even if the
  // settings asked for several.
  if (!choices.is_array() || choices.empty() || !choices[0].is_object() || !choices[0].contains("message"))
    co_return Error("MODEL_REPLY_INVALID", "the reply has no choice");
  const Json& message = choices[0]["message"];
  Json extra = Json::object();
  if (keeps_reasoning()) {
    Json reasoning = message.value("reasoning_content", Json());
    // Falls back to "reasoning" when "reasoning_content" is missing or null; a result that is not
    // a string is dropped.
    if (reasoning.is_null()) reasoning = message.value("reasoning", Json());
    if (reasoning.is_string()) extra["reasoning_content"] = reasoning;
  }
  // The calls are kept as the peer sent them, with any provider-specific fields, next to the
  // parsed form that put_tool_calls makes.
  if (message.contains("tool_calls") && message["tool_calls"].is_array() && !message["tool_calls"].empty())
    extra["tool_calls"] = message["tool_calls"];
  const Json content = message.value("content", Json(""));
  const std::string id = doc.value("id", Json()).is_string() ? doc["id"].get<std::string>() : "run-" + linvo::base::random_hex(16);
  // Null content, usual in a reply that just calls tools, becomes an empty string.
  Json msg = graph::make_message("ai", content.is_null() ? Json("") : content, id, extra);
  put_tool_calls(msg, message.value("tool_calls", Json::array()));
  msg["usage_metadata"] = usage_of(doc.value("usage", Json()));
  msg["response_metadata"] = {{"finish_reason", choices[0].value("finish_reason", Json())},
                              {"model_name", doc.value("model", Json(model_name()))}};
  co_return msg;
}

// The reader's callback parses events and queues chunks in `ready`, on_body hands them to the
// sink, and the code after the exchange builds the final message from `st`. The lambdas capture
// locals by reference, which holds because the exchange is awaited within this same coroutine
// frame.
graph::Task<Json> ChatOpenAI::call_streamed(Json body, const graph::ModelRequest&, ChunkSink on_chunk) {
  net::HttpLimits limits;
  limits.max_body_bytes = reply_cap_;
  limits.read_gap = millis(seconds_of(settings_, "stream_chunk_timeout").value_or(240.0));
  net::HttpRequest req{"POST", endpoint_base() + "/chat/completions", request_headers(true), body.dump()};

  StreamState st;
  int status = 0;
  bool event_stream = true;
  std::string plain;  // an error reply, or a whole JSON reply where a stream was asked for
  std::vector<Json> ready;  // chunks parsed from the piece at hand, handed on before the next read
  std::optional<Error> failure;
  const bool reasoning = keeps_reasoning();
  // This callback is a plain function and cannot await the sink, so it updates `st` and leaves the
  // chunk in `ready`. Each event before "[DONE]" that parses and reports no error yields one
  // chunk, even with empty content.
  net::SseReader reader([&](const net::SseEvent& ev) -> Result<void> {
    if (st.done) return {};
    if (ev.data == "[DONE]") {
      st.done = true;
      return {};
    }
    Json doc = Json::parse(ev.data, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Error("MODEL_STREAM_INVALID", "a chunk is not a JSON object");
    if (doc.contains("error") && !doc["error"].is_null()) return Error("MODEL_STREAM_ERROR", excerpt(doc["error"].dump()));
    // The first id seen is kept for the whole message, whereas the model name follows the latest
    // chunk that has one.
    if (st.id.empty() && doc.contains("id") && doc["id"].is_string()) st.id = doc["id"].get<std::string>();
    if (doc.contains("model")) st.model = doc["model"];
    Json chunk_extra = Json::object();
    std::string piece;
    Json call_chunks = Json::array();
    Json finish;
    const Json choices = doc.value("choices", Json::array());
    // A usage record usually arrives in a chunk whose choices list is empty, so an empty list is
    // no error; the chunk is still built below.
    if (choices.is_array() && !choices.empty() && choices[0].is_object()) {
      const Json delta = choices[0].value("delta", Json::object());
      if (delta.is_object()) {
        if (delta.contains("content") && delta["content"].is_string()) piece = delta["content"].get<std::string>();
        if (reasoning) {
          Json r = delta.value("reasoning_content", Json());
          // Here any non-string reasoning_content, not just null, leads to the "reasoning" key.
          if (!r.is_string()) r = delta.value("reasoning", Json());
          if (r.is_string()) {
            st.reasoning = st.reasoning.value_or("") + r.get<std::string>();
            chunk_extra["reasoning_content"] = r;
          }
        }
        if (delta.contains("tool_calls") && delta["tool_calls"].is_array()) {
          for (const auto& tc : delta["tool_calls"]) {
            if (!tc.is_object()) continue;
            const long long index = tc.value("index", Json(0)).is_number_integer() ? tc["index"].get<long long>() : 0;
            // The first fragment of an index creates a null entry, which the next line turns into
            // an empty call for later fragments to extend.
            Json& acc = st.calls[index];
            if (acc.is_null()) acc = {{"id", ""}, {"type", "function"}, {"function", {{"name", ""}, {"arguments", ""}}}};
            const Json fn = tc.value("function", Json::object());
            // The chunk carries what this one fragment brought, with null for absent parts, while
            // `acc` holds the call so far. Arguments arriving as {"a" and then :1} give two
            // chunks, but `acc` ends with {"a":1}.
            Json cc = {{"index", index}, {"id", nullptr}, {"name", nullptr}, {"args", nullptr}, {"type", "tool_call_chunk"}};
            // The id replaces, unlike name and arguments, which append. Skipping empty ids keeps
            // later fragments from erasing the real one.
            if (tc.contains("id") && tc["id"].is_string() && !tc["id"].get<std::string>().empty()) {
              acc["id"] = tc["id"];
              cc["id"] = tc["id"];
            }
            if (fn.is_object() && fn.contains("name") && fn["name"].is_string() && !fn["name"].get<std::string>().empty()) {
              acc["function"]["name"] = acc["function"]["name"].get<std::string>() + fn["name"].get<std::string>();
              cc["name"] = fn["name"];
            }
            if (fn.is_object() && fn.contains("arguments") && fn["arguments"].is_string()) {
              acc["function"]["arguments"] = acc["function"]["arguments"].get<std::string>() + fn["arguments"].get<std::string>();
              cc["args"] = fn["arguments"];
            }
            call_chunks.push_back(std::move(cc));
          }
        }
      }
      finish = choices[0].value("finish_reason", Json());
      // Later chunks often carry a null reason, which must not overwrite one already recorded.
      if (!finish.is_null()) st.finish_reason = finish;
    }
    st.content += piece;
    Json chunk = graph::make_message("ai", piece, st.id, chunk_extra);
    chunk["type"] = "AIMessageChunk";
    chunk["tool_call_chunks"] = std::move(call_chunks);
    if (!finish.is_null()) chunk["response_metadata"] = {{"finish_reason", finish}};
    if (doc.contains("usage") && doc["usage"].is_object()) {
      st.usage = usage_of(doc["usage"]);
      chunk["usage_metadata"] = st.usage;
    }
    ready.push_back(std::move(chunk));
    return {};
  });

  net::HttpHandlers handlers;
  // Returns success even for an error status, so that the body is still read and can be quoted.
  // The type is searched as a substring, so "text/event-stream; charset=utf-8" matches.
  handlers.on_head = [&](const net::HttpResponseHead& head) -> Result<void> {
    status = head.status;
    const std::string type = head.header("content-type").value_or("");
    event_stream = status >= 200 && status < 300 && type.find("text/event-stream") != std::string::npos;
    return {};
  };
  handlers.on_body = [&](std::string_view piece) -> asio::awaitable<Result<void>> {
    if (!event_stream) {
      plain.append(piece);
      co_return Result<void>{};
    }
    // The feed result is held until the queued chunks are delivered, so deltas parsed ahead of a
    // bad event in the same piece still reach the sink. Swapping empties `ready` before the first
    // await.
    auto fed = reader.feed(piece);
    std::vector<Json> out;
    out.swap(ready);
    if (on_chunk)
      for (auto& c : out) co_await on_chunk(std::move(c));
    co_return fed;
  };
  auto head = co_await net::exchange(std::move(req), limits, std::move(handlers));
  if (!head.ok()) co_return Error("MODEL_CALL_FAILED", head.error());
  // Has to come before the event_stream test, since an error status also clears that flag and
  // would otherwise be reported as a wrong content type.
  if (status < 200 || status >= 300) co_return Error("MODEL_HTTP_ERROR", "Error code: " + std::to_string(status) + " - " + excerpt(plain));
  if (!event_stream) co_return Error("MODEL_STREAM_INVALID", "the reply is not an event stream");
  auto fin = reader.finish();
  if (!fin.ok()) co_return Error("MODEL_CALL_FAILED", fin.error());
  // Chunks still queued once the reader has finished would otherwise be missing from the sink,
  // though already counted in `st`.
  if (on_chunk)
    for (auto& c : ready) co_await on_chunk(std::move(c));
  // Either "[DONE]" or a finish reason proves the reply complete, so a peer that omits "[DONE]" is
  // accepted. With neither, the text may be cut short and the call fails, though the sink has
  // already received its chunks.
  if (!st.done && st.finish_reason.is_null())
    co_return Error("MODEL_STREAM_INCOMPLETE", "the stream ended before its last chunk");

  Json extra = Json::object();
  if (st.reasoning) extra["reasoning_content"] = *st.reasoning;
  Json raw = Json::array();
  for (auto& [i, c] : st.calls) raw.push_back(c);
  if (!raw.empty()) extra["tool_calls"] = raw;
  Json msg = graph::make_message("ai", st.content, st.id.empty() ? "run-" + linvo::base::random_hex(16) : st.id, extra);
  // Arguments are parsed just now because single fragments are usually not valid JSON on their
  // own.
  put_tool_calls(msg, raw);
  msg["usage_metadata"] = st.usage;
  msg["response_metadata"] = {{"finish_reason", st.finish_reason}, {"model_name", st.model.is_null() ? Json(model_name()) : st.model}};
  co_return msg;
}

// ---- ChatDeepSeek ----

Result<std::shared_ptr<graph::ChatModel>> ChatDeepSeek::create(Json settings) {
  auto model = std::make_shared<ChatDeepSeek>(std::move(settings));
  // endpoint_base() here is the DeepSeek override, so the check covers the address that calls will
  // really use.
  LINVO_TRY(net::parse_loopback_url(model->endpoint_base() + "/chat/completions"));
  return std::shared_ptr<graph::ChatModel>(model);
}

const std::vector<std::string>& ChatDeepSeek::declared_fields() {
  // Built once from the base list, so a field added to ChatOpenAI is declared here as well.
  static const std::vector<std::string> fields = [] {
    std::vector<std::string> f = ChatOpenAI::declared_fields();
    f.push_back("api_base");
    return f;
  }();
  return fields;
}

// api_base wins over base_url when both are non-empty. Both are in client_keys(), so neither leaks
// into the body.
std::string ChatDeepSeek::endpoint_base() const {
  for (const char* k : {"api_base", "base_url"}) {
    const Json v = settings().value(k, Json());
    if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  }
  return "";
}

// Flattens block lists to strings after the base has done the mapping. An assistant turn keeps
// just its text, while a tool result is dumped as JSON so that no block is lost. Null content set
// by the base for a tool-calling turn stays null.
Json ChatDeepSeek::serialize_message(const Json& m) const {
  Json out = ChatOpenAI::serialize_message(m);
  const std::string role = out.value("role", std::string());
  if (role == "assistant" && out["content"].is_array()) out["content"] = text_of_blocks(out["content"]);
  if (role == "tool" && out["content"].is_array()) out["content"] = out["content"].dump();
  return out;
}

// ---- the adapters ----

Result<std::shared_ptr<graph::ChatModel>> PatchedChatDeepSeek::create(Json settings) {
  auto model = std::make_shared<PatchedChatDeepSeek>(std::move(settings));
  LINVO_TRY(net::parse_loopback_url(model->endpoint_base() + "/chat/completions"));
  return std::shared_ptr<graph::ChatModel>(model);
}

Json PatchedChatDeepSeek::build_request_body(const graph::ModelRequest& request, bool stream) const {
  Json body = ChatDeepSeek::build_request_body(request, stream);
  // The base has to run first, as it creates body["messages"]. The temporary Conversation lists
  // the source messages in the same order, system prompt included, and lives until the end of this
  // statement, so the pointers it lends stay valid during the call.
  restore_assistant_payloads(body["messages"], Conversation(request).messages(), restore_reasoning_content);
  return body;
}

Result<std::shared_ptr<graph::ChatModel>> PatchedChatOpenAI::create(Json settings) {
  auto model = std::make_shared<PatchedChatOpenAI>(std::move(settings));
  LINVO_TRY(net::parse_loopback_url(model->endpoint_base() + "/chat/completions"));
  return std::shared_ptr<graph::ChatModel>(model);
}

// Works like the DeepSeek variant but starts from the plain OpenAI body and passes
// restore_thought_signatures as the per-message step.
Json PatchedChatOpenAI::build_request_body(const graph::ModelRequest& request, bool stream) const {
  Json body = ChatOpenAI::build_request_body(request, stream);
  restore_assistant_payloads(body["messages"], Conversation(request).messages(), restore_thought_signatures);
  return body;
}

// Each pair is the settings field first, then the name of its secret.
const std::vector<std::pair<std::string, std::string>>& patched_deepseek_secrets() {
  static const std::vector<std::pair<std::string, std::string>> s = {{"api_key", "DEEPSEEK_API_KEY"},
                                                                     {"openai_api_key", "DEEPSEEK_API_KEY"}};
  return s;
}

}  // namespace kestrum::models
