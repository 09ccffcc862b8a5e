/*
 * Turns finished model calls into records and posts them to the collectors of the enabled
 * providers. The set-up function checks each collector address and builds one callback per
 * provider; a middleware or a wrapping model then times a call, fills a record with its messages
 * or its error, and awaits each callback in turn before handing the result back. The metadata
 * functions prepare the Langfuse keys, which travel with the record and are read again when the
 * Langfuse body is built. A failed send ends in a log line, so tracing does not alter what the
 * caller receives.
 */
#include "sidecar/gateway/http/tracing.hpp"

#include <algorithm>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/kestrum/net/loopback_http.hpp"

namespace kestrum::gateway::http {

namespace {

bool enabled_has(const std::vector<std::string>& enabled, std::string_view provider) {
  return std::find(enabled.begin(), enabled.end(), provider) != enabled.end();
}

std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A collector address this client can reach: plain HTTP on a loopback address.
linvo::base::Result<std::string> collector_url(const std::string& base, const std::string& path) {
  std::string url = without_trailing_slash(base) + path;
  // The parsed parts are not needed here: the parse is run for its error, which is returned to the
  // caller in place of the address.
  LINVO_TRY(net::parse_loopback_url(url));
  return url;
}

Json langsmith_body(const TracedCall& call, const std::string& project) {
  // Each record gets its own random id. After a failure the outputs are null and are sent as an
  // empty object, with the reason added under "error" below.
  Json body = {{"id", linvo::base::uuid_v4()},
               {"name", call.name},
               {"run_type", "llm"},
               {"inputs", call.inputs},
               {"outputs", call.outputs.is_null() ? Json::object() : call.outputs},
               {"start_time", call.start_time},
               {"end_time", call.end_time},
               {"session_name", project},
               {"extra", {{"metadata", call.metadata}}}};
  if (call.error) body["error"] = *call.error;
  return body;
}

Json langfuse_body(const TracedCall& call) {
  // The trace id is drawn once and used twice, as the trace's own id and as the generation's
  // "traceId"; two separate draws would break the link between the events.
  const std::string trace = linvo::base::uuid_v4();
  Json trace_body = {{"id", trace}, {"name", call.metadata.value("langfuse_trace_name", call.name)},
                     {"input", call.inputs}, {"output", call.outputs}, {"metadata", call.metadata},
                     {"timestamp", call.start_time}};
  // The session, user and tags are lifted out of the metadata into fields of the trace, and only
  // when present, so a run without these keys sends no nulls for them.
  if (call.metadata.contains("langfuse_session_id")) trace_body["sessionId"] = call.metadata["langfuse_session_id"];
  if (call.metadata.contains("langfuse_user_id")) trace_body["userId"] = call.metadata["langfuse_user_id"];
  if (call.metadata.contains("langfuse_tags")) trace_body["tags"] = call.metadata["langfuse_tags"];
  Json generation = {{"id", linvo::base::uuid_v4()}, {"traceId", trace}, {"name", call.name},
                     {"model", call.name}, {"input", call.inputs}, {"output", call.outputs},
                     {"startTime", call.start_time}, {"endTime", call.end_time}};
  if (call.error) {
    generation["level"] = "ERROR";
    generation["statusMessage"] = *call.error;
  }
  // Both events go in one batch. The trace is stamped with the start of the call and the
  // generation with its end, and each event has an id apart from that of the object it carries.
  return {{"batch",
           Json::array({{{"id", linvo::base::uuid_v4()}, {"type", "trace-create"}, {"timestamp", call.start_time},
                         {"body", trace_body}},
                        {{"id", linvo::base::uuid_v4()}, {"type", "generation-create"}, {"timestamp", call.end_time},
                         {"body", generation}}})}};
}

// Sends one finished call to every callback; a callback that fails is logged and nothing else.
boost::asio::awaitable<void> record_everywhere(const TracingCallbacks& callbacks, const TracedCall& call) {
  // Callbacks are awaited one at a time, so a slow collector delays the next record and also the
  // model's answer. Both arguments are references: the caller must keep them alive until this has
  // finished, as the callers here do by awaiting it directly.
  for (const auto& cb : callbacks) {
    auto sent = co_await cb->record(call);
    if (!sent.ok()) log_line("kestrum.tracing", LogLevel::warning, cb->provider() + " trace not recorded: " + sent.error());
  }
}

// Wraps a model so that it reports its own calls. Name, default headers and bound model are those
// of the inner model; the pointers handed out belong to the inner model, which this object keeps
// alive.
class TracedChatModel final : public graph::ChatModel {
 public:
  TracedChatModel(std::shared_ptr<graph::ChatModel> inner, TracingCallbacks callbacks, Json metadata)
      : inner_(std::move(inner)), callbacks_(std::move(callbacks)), metadata_(std::move(metadata)) {}
  std::string model_name() const override { return inner_->model_name(); }
  Json* default_headers() override { return inner_->default_headers(); }
  graph::ChatModel* bound() override { return inner_.get(); }
  graph::Task<Json> ainvoke(const graph::ModelRequest& request, ChunkSink on_chunk) override {
    TracedCall call;
    call.name = inner_->model_name();
    call.inputs = {{"messages", request.messages}};
    call.metadata = metadata_;
    call.start_time = utc_iso_timestamp();
    // Chunks go straight to the caller's sink while the model runs; only the final reply or the
    // error is recorded. The end time is taken before the sending starts, so it does not include
    // the collector's delay.
    auto reply = co_await inner_->ainvoke(request, std::move(on_chunk));
    call.end_time = utc_iso_timestamp();
    if (reply.ok())
      call.outputs = {{"messages", Json::array({*reply})}};
    else
      call.error = reply.error();
    co_await record_everywhere(callbacks_, call);
    co_return reply;
  }

 private:
  std::shared_ptr<graph::ChatModel> inner_;
  TracingCallbacks callbacks_;
  Json metadata_;
};

}  // namespace

std::shared_ptr<graph::ChatModel> attach_tracing(std::shared_ptr<graph::ChatModel> model, TracingCallbacks callbacks,
                                                 Json metadata) {
  if (!model || callbacks.empty()) return model;
  return std::make_shared<TracedChatModel>(std::move(model), std::move(callbacks), std::move(metadata));
}

Json build_langfuse_trace_metadata(const TraceMetadataArgs& args, const std::vector<std::string>& enabled) {
  if (!enabled_has(enabled, "langfuse")) return Json::object();
  Json out = {{"langfuse_session_id", args.thread_id},
              {"langfuse_user_id", args.user_id.value_or("default")},
              {"langfuse_trace_name", args.assistant_id.value_or("lead-agent")}};
  // A given id that normalises wins; otherwise the id bound to the current thread is used, and if
  // there is none the key is left out.
  std::optional<std::string> trace = args.trace_id ? normalize_trace_id(*args.trace_id) : std::nullopt;
  if (!trace) trace = get_current_trace_id();
  if (trace) out["kestrum_trace_id"] = *trace;
  Json tags = Json::array();
  if (args.environment) tags.push_back("env:" + *args.environment);
  if (args.model_name) tags.push_back("model:" + *args.model_name);
  if (!tags.empty()) out["langfuse_tags"] = std::move(tags);
  return out;
}

void inject_langfuse_metadata(Json& run_config, const TraceMetadataArgs& args, const std::vector<std::string>& enabled) {
  const Json built = build_langfuse_trace_metadata(args, enabled);
  // Returning here keeps the configuration untouched when Langfuse is off. Past this point a
  // configuration that is not an object is replaced by one.
  if (built.empty()) return;
  if (!run_config.is_object()) run_config = Json::object();
  // Works on a copy that is put back at the end. A "metadata" value that is not an object cannot
  // take keys and is replaced, whereas an object keeps its own values in the loop below.
  Json metadata = run_config.contains("metadata") && run_config["metadata"].is_object() ? run_config["metadata"]
                                                                                        : Json::object();
  for (auto& [key, value] : built.items())
    if (!metadata.contains(key)) metadata[key] = value;
  run_config["metadata"] = std::move(metadata);
}

boost::asio::awaitable<linvo::base::Result<void>> TracingCallback::record(const TracedCall& call) const {
  net::HttpRequest request;
  request.url = url_;
  request.headers = headers_;
  request.headers.emplace_back("Content-Type", "application/json");
  const Json body = provider_ == "langsmith" ? langsmith_body(call, project_) : langfuse_body(call);
  // The replacing error handler matters: by default the JSON library throws on invalid UTF-8, so
  // one broken byte in a prompt or an answer would raise an exception instead of sending the
  // record.
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  net::HttpLimits limits;
  // These bounds limit how long a collector can hold up the model's answer, since the caller waits
  // for the record to be sent.
  limits.connect_timeout = std::chrono::seconds(5);
  limits.read_gap = std::chrono::seconds(10);
  limits.max_body_bytes = 64 * 1024;
  LINVO_CO_ASSIGN_OR_RETURN(auto response, co_await net::exchange_whole(std::move(request), limits));
  if (response.head.status < 200 || response.head.status > 299)
    co_return linvo::base::Error{"TRACING_SEND_FAILED:" + provider_ + ":" + std::to_string(response.head.status)};
  co_return linvo::base::Result<void>{};
}

// One provider with a bad address fails the whole set-up, and the callbacks built before it are
// dropped with the local list. The fields are filled here while the object is still mutable; the
// list holds it as const.
linvo::base::Result<TracingCallbacks> build_tracing_callbacks(const config::TracingConfig& tracing,
                                                              const std::vector<std::string>& enabled) {
  TracingCallbacks out;
  for (const auto& provider : enabled) {
    auto callback = std::make_shared<TracingCallback>();
    callback->provider_ = provider;
    if (provider == "langsmith") {
      auto url = collector_url(tracing.langsmith.endpoint, "/runs");
      if (!url.ok())
        return linvo::base::Error{"RuntimeError: LangSmith tracing initialization failed: " + url.error()};
      callback->url_ = *url;
      callback->headers_.emplace_back("x-api-key", tracing.langsmith.api_key.value_or(""));
      callback->project_ = tracing.langsmith.project;
    } else if (provider == "langfuse") {
      auto url = collector_url(tracing.langfuse.host, "/api/public/ingestion");
      if (!url.ok())
        return linvo::base::Error{"RuntimeError: Langfuse tracing initialization failed: " + url.error()};
      callback->url_ = *url;
      callback->headers_.emplace_back(
          "Authorization", "Basic " + linvo::base::base64_encode(tracing.langfuse.public_key.value_or("") + ":" +
                                                                 tracing.langfuse.secret_key.value_or("")));
    } else {
      // A name other than the two above is skipped without an error and adds no callback.
      continue;
    }
    out.push_back(std::move(callback));
  }
  return out;
}

linvo::base::Result<TracingCallbacks> build_tracing_callbacks() {
  LINVO_TRY(config::validate_enabled_tracing_providers());
  return build_tracing_callbacks(*config::get_tracing_config(), config::get_explicitly_enabled_tracing_providers());
}

graph::Task<graph::ModelResponse> TracingMiddleware::wrap_model_call(graph::ModelRequest request,
                                                                     graph::ModelHandler next) {
  TracedCall call;
  // Name and messages are copied before the request is moved into the next handler; read
  // afterwards they would come from a moved-from object. A request without a model is recorded
  // under an empty name.
  call.name = request.model ? request.model->model_name() : std::string();
  call.inputs = {{"messages", request.messages}};
  call.metadata = metadata_;
  call.start_time = utc_iso_timestamp();
  auto response = co_await next(std::move(request));
  call.end_time = utc_iso_timestamp();
  if (response.ok())
    call.outputs = {{"messages", response->messages}};
  else
    call.error = response.error();
  co_await record_everywhere(callbacks_, call);
  co_return response;
}

}  // namespace kestrum::gateway::http
