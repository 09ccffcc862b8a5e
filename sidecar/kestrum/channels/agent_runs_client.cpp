/*
 * Turns thread and run operations into HTTP requests to the gateway and its answers into JSON or
 * errors. Plain calls go through request_json, which reads the whole answer, while stream_run
 * passes server-sent events to a sink as they arrive. wait_run is built on stream_run and keeps
 * only the last state. Both request paths start from the headers fixed at construction and then
 * lay the caller's over them.
 */
#include "sidecar/kestrum/channels/agent_runs_client.hpp"

#include "base/json.hpp"
#include "sidecar/gateway/auth/internal_auth.hpp"
#include "sidecar/kestrum/net/loopback_http.hpp"
#include "sidecar/kestrum/net/sse.hpp"

namespace kestrum::channels {

using linvo::base::Error;
using linvo::base::Result;
using nlohmann::json;

namespace {

// Prefers the "detail" member of a JSON error: {"detail":"busy"} gives busy, and a detail that is
// not a string is dumped as JSON. Parsing is told not to throw, so a body that isn't JSON falls
// through to its first 500 bytes.
std::string detail_of(const std::string& body) {
  auto j = json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("detail")) return j["detail"].is_string() ? j["detail"].get<std::string>() : j["detail"].dump();
  return body.substr(0, 500);
}

Error status_error(int status, const std::string& body) {
  if (status == 409) return Error("CONFLICT", detail_of(body));
  return Error("HTTP_" + std::to_string(status), detail_of(body));
}

// The gateway reads the run context from the config's "context" map, which takes the place of
// "configurable" there (the thread id is the gateway's own to set).
json run_body(const RunRequest& run) {
  // Settings that are not an object, such as the null of an unset field, become an empty object,
  // because erase and the key assignment below need one.
  json config = run.config.is_object() ? run.config : json::object();
  config.erase("configurable");
  config["context"] = run.context.is_object() ? run.context : json::object();
  json body{{"assistant_id", run.assistant_id},
            {"input", run.input},
            {"config", std::move(config)},
            {"multitask_strategy", "reject"}};
  // An empty list is left out of the body, so the gateway's own choice applies.
  if (!run.stream_mode.empty()) body["stream_mode"] = run.stream_mode;
  return body;
}

}  // namespace

// Each byte becomes three characters: "a/" turns into "%61%2F", so a slash in an id cannot start a
// new path segment. The loop variable is unsigned because a negative char would index outside the
// hex table.
std::string percent_encode_all(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

AgentRunsClient::AgentRunsClient(std::string base_url, std::string csrf_token) : base_url_(std::move(base_url)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  // The internal headers are created once here and reused for the client's whole life.
  for (auto& [k, v] : gateway::auth::create_internal_auth_headers()) fixed_[k] = v;
  fixed_["X-CSRF-Token"] = csrf_token;
  // The cookie repeats the header's token, and the two have to stay equal.
  fixed_["Cookie"] = "csrf_token=" + csrf_token;
}

boost::asio::awaitable<Result<json>> AgentRunsClient::request_json(const std::string& method, const std::string& url,
                                                                   const std::optional<json>& body,
                                                                   const Headers& extra) {
  net::HttpRequest req;
  req.method = method;
  req.url = url;
  Headers all = fixed_;
  // The map holds one value per name, so an extra header replaces a fixed one spelled the same
  // way. Names are compared with regard to case.
  for (const auto& [k, v] : extra) all[k] = v;
  for (const auto& [k, v] : all) req.headers.emplace_back(k, v);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body->dump();
  }
  net::HttpLimits limits;
  // Ten seconds for the whole exchange suits these short calls; stream_run sets a different limit.
  limits.total = std::chrono::seconds(10);
  LINVO_CO_ASSIGN_OR_RETURN(auto r, co_await net::exchange_whole(std::move(req), limits));
  if (r.head.status < 200 || r.head.status >= 300) co_return status_error(r.head.status, r.body);
  // A successful answer without a body is JSON null, not a parse failure.
  if (r.body.empty()) co_return json(nullptr);
  auto parsed = json::parse(r.body, nullptr, false);
  if (parsed.is_discarded()) co_return Error("HTTP_PROTOCOL", "the answer is not JSON");
  co_return parsed;
}

boost::asio::awaitable<Result<json>> AgentRunsClient::create_thread(const json& metadata,
                                                                    const std::optional<std::string>& thread_id,
                                                                    const Headers& owner) {
  json body{{"metadata", metadata.is_object() ? metadata : json::object()}};
  // The id is sent only when the caller has one; otherwise the field is absent rather than null.
  if (thread_id) body["thread_id"] = *thread_id;
  co_return co_await request_json(std::string("POST"), base_url_ + "/threads", body, owner);
}

boost::asio::awaitable<Result<json>> AgentRunsClient::get_thread(const std::string& thread_id, const Headers& owner) {
  co_return co_await request_json(std::string("GET"), base_url_ + "/threads/" + percent_encode_all(thread_id), std::nullopt, owner);
}

boost::asio::awaitable<Result<void>> AgentRunsClient::update_thread_metadata(const std::string& thread_id,
                                                                             const json& metadata,
                                                                             const Headers& owner) {
  const json body{{"metadata", metadata}};
  // The answer's content is dropped, but a failed status or a non-empty body that is not JSON
  // still ends the call with an error.
  LINVO_CO_TRY(co_await request_json(std::string("PATCH"), base_url_ + "/threads/" + percent_encode_all(thread_id),
                                     body, owner));
  co_return Result<void>();
}

boost::asio::awaitable<Result<json>> AgentRunsClient::create_run(const std::string& thread_id, const RunRequest& run,
                                                                 const Headers& owner) {
  co_return co_await request_json(std::string("POST"), base_url_ + "/threads/" + percent_encode_all(thread_id) + "/runs",
                                  run_body(run), owner);
}

// Sends the run and feeds the answer to the event reader piece by piece. The sink is awaited for
// one event before the next is handed over, so a slow sink holds back reading.
boost::asio::awaitable<Result<void>> AgentRunsClient::stream_run(const std::string& thread_id, const RunRequest& run,
                                                                 const Headers& owner, ChunkSink on_chunk) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = base_url_ + "/threads/" + percent_encode_all(thread_id) + "/runs/stream";
  Headers all = fixed_;
  for (const auto& [k, v] : owner) all[k] = v;
  for (const auto& [k, v] : all) req.headers.emplace_back(k, v);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "text/event-stream");
  req.body = run_body(run).dump();

  int status = 0;
  std::string error_body;
  std::vector<net::SseEvent> ready;
  // The reader's callback is an ordinary function and cannot await the sink, so it only queues
  // events for on_body to deliver after the feed.
  net::SseReader reader([&](const net::SseEvent& e) -> Result<void> {
    ready.push_back(e);
    return {};
  });
  net::HttpHandlers handlers;
  handlers.on_head = [&](const net::HttpResponseHead& h) -> Result<void> {
    // The status is kept because on_body needs it to tell an event stream from an error text.
    status = h.status;
    return {};
  };
  handlers.on_body = [&](std::string_view piece) -> boost::asio::awaitable<Result<void>> {
    if (status < 200 || status >= 300) {
      // An error answer is not an event stream; its pieces are gathered for the message built at
      // the end.
      error_body.append(piece);
      co_return Result<void>();
    }
    // One piece may complete no event, one or several; the reader holds an unfinished event until
    // more bytes come.
    if (auto fed = reader.feed(piece); !fed) co_return fed;
    // The batch is moved out before any sink runs. The clear is needed because a moved-from vector
    // has no guaranteed content.
    auto events = std::move(ready);
    ready.clear();
    for (const auto& e : events) {
      auto data = json::parse(e.data, nullptr, false);
      // Data that is not JSON reaches the sink as a JSON string with the raw text.
      if (data.is_discarded()) data = e.data;
      co_await on_chunk(e.event, data);
    }
    co_return Result<void>();
  };
  net::HttpLimits limits;
  // A run may take long, so the limit set here is on the silence between reads, ten minutes, not
  // on the total.
  limits.read_gap = std::chrono::minutes(10);
  LINVO_CO_TRY(co_await net::exchange(std::move(req), limits, std::move(handlers)));
  // An HTTP error status does not make the exchange itself fail, so it is turned into an error
  // here.
  if (status < 200 || status >= 300) co_return status_error(status, error_body);
  co_return Result<void>();
}

boost::asio::awaitable<Result<json>> AgentRunsClient::wait_run(const std::string& thread_id, RunRequest run,
                                                               const Headers& owner) {
  // The request is taken by value so that its stream mode can be replaced without touching the
  // caller's copy.
  run.stream_mode = {"values"};
  // If the run ends without a "values" event, the answer is this empty object.
  json last = json::object();
  std::optional<std::string> failure;
  // Held as the sink's own type, not as a lambda: a lambda's type has no linkage, which g++ warns
  // of in this coroutine's frame (-Wsubobject-linkage).
  ChunkSink keep_last = [&](const std::string& event, const json& data) -> boost::asio::awaitable<void> {
    if (event == "values") last = data;
    // An error event does not stop the stream; its text is kept until the end. {"message":"boom"}
    // gives boom, and an object without a message is dumped whole.
    if (event == "error") failure = data.is_object() ? data.value("message", data.dump()) : data.dump();
    co_return;
  };
  // Named before it is awaited: g++ 12 destroys temporaries of a co_await expression twice.
  auto streaming = stream_run(thread_id, run, owner, std::move(keep_last));
  LINVO_CO_TRY(co_await std::move(streaming));
  // A reported failure wins over any state received before it.
  if (failure) co_return Error("RUN_FAILED", *failure);
  co_return last;
}

}  // namespace kestrum::channels
