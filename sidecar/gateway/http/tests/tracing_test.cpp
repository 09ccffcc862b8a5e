// The tracing hooks against a fake collector on loopback: set-up stays empty without enabled
// providers, refuses a collector it cannot reach, and records each model call with the run's
// metadata; the Langfuse metadata keeps what the caller set.
#include "sidecar/gateway/http/tracing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/kestrum/graph/scripted_model.hpp"
#include "sidecar/kestrum/net/loopback_http.hpp"
#include "sidecar/kestrum/net/tests/fake_http_server.hpp"

namespace kestrum::gateway::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using net::testing::FakeHttpServer;

// Pins the three properties callers rely on: no Langfuse keys without that provider, defaults for
// absent arguments, and precedence of the values a caller has already put into the run's metadata.
TEST(TraceMetadata, BuiltOnlyForLangfuseAndNeverOverCallerValues) {
  // The positions are thread, user, assistant, model, environment and trace id, so this has a
  // model and an environment but no user, assistant or trace id.
  const TraceMetadataArgs args{"thread-1", std::nullopt, std::nullopt, std::string("m1"), std::string("dev"), std::nullopt};
  EXPECT_EQ(build_langfuse_trace_metadata(args, {"langsmith"}), Json::object());
  Json untouched = {{"configurable", {{"thread_id", "thread-1"}}}};
  const Json before = untouched;
  inject_langfuse_metadata(untouched, args, {});
  EXPECT_EQ(untouched, before);

  // The comparison is exact, so it also shows that kestrum_trace_id is left out when no id is
  // given and no request scope is open. The environment tag comes before the model tag.
  EXPECT_EQ(build_langfuse_trace_metadata(args, {"langfuse"}),
            (Json{{"langfuse_session_id", "thread-1"}, {"langfuse_user_id", "default"},
                  {"langfuse_trace_name", "lead-agent"}, {"langfuse_tags", Json::array({"env:dev", "model:m1"})}}));
  {
    auto request = request_trace_context("req-7");
    // The trace id is a lone tab, which trims to nothing. With neither model nor environment the
    // tag list would be empty, so its key is not written.
    const TraceMetadataArgs bare{"t", std::string("u"), std::string("a"), std::nullopt, std::nullopt, std::string("\t")};
    const Json m = build_langfuse_trace_metadata(bare, {"langfuse"});
    EXPECT_EQ(m["kestrum_trace_id"], "req-7");  // an unusable id gives way to the request's
    EXPECT_FALSE(m.contains("langfuse_tags"));
    EXPECT_EQ(m["langfuse_user_id"], "u");
  }
  // Only the missing keys are filled in: the session id stays "mine" although the arguments would
  // give "thread-1", and the unrelated key survives.
  Json config = {{"metadata", {{"langfuse_session_id", "mine"}, {"other", 1}}}};
  inject_langfuse_metadata(config, args, {"langfuse"});
  EXPECT_EQ(config["metadata"]["langfuse_session_id"], "mine");
  EXPECT_EQ(config["metadata"]["other"], 1);
  EXPECT_EQ(config["metadata"]["langfuse_trace_name"], "lead-agent");
}

TEST(TracingCallbacks, SetUpIsEmptyUnlessEnabledAndRefusesAnUnreachableCollector) {
  config::TracingConfig tracing;
  auto none = build_tracing_callbacks(tracing, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // The defaults name the providers' cloud services: this client does not send there.
  auto smith = build_tracing_callbacks(tracing, {"langsmith"});
  // The address is rejected while the callbacks are being built, before a connection is tried, so
  // the whole set-up fails instead of leaving the provider out.
  ASSERT_FALSE(smith.ok());
  EXPECT_THAT(smith.error(), StartsWith("RuntimeError: LangSmith tracing initialization failed: HTTP_URL_INVALID"));
  auto fuse = build_tracing_callbacks(tracing, {"langfuse"});
  ASSERT_FALSE(fuse.ok());
  EXPECT_THAT(fuse.error(), StartsWith("RuntimeError: Langfuse tracing initialization failed: HTTP_URL_INVALID"));
}

TEST(TracingCallbacks, EveryModelCallReachesTheCollectorWithTheRunsMetadata) {
  // Only the two expected paths get a 2xx answer; a wrongly joined address would run into the 500.
  FakeHttpServer collector([](const net::testing::CapturedRequest& r) {
    if (r.target == "/fuse/api/public/ingestion") return net::testing::http_reply(207, "application/json", "{}");
    if (r.target == "/smith/runs") return net::testing::http_reply(202, "application/json", "{}");
    return net::testing::http_reply(500, "text/plain", "no");
  });
  config::TracingConfig tracing;
  // One base ends in a slash and the other does not; both must join with their path through
  // exactly one slash, as "/smith/runs" and "/fuse/api/public/ingestion".
  tracing.langsmith.endpoint = collector.url("/smith/");
  tracing.langsmith.api_key = "ls-key";
  tracing.langsmith.project = "patents";
  tracing.langfuse.host = collector.url("/fuse");
  tracing.langfuse.public_key = "pk";
  tracing.langfuse.secret_key = "sk";
  auto callbacks = build_tracing_callbacks(tracing, {"langsmith", "langfuse"});
  ASSERT_TRUE(callbacks.ok()) << callbacks.error();
  ASSERT_EQ(callbacks->size(), 2u);

  const Json metadata = {{"langfuse_session_id", "thread-1"}, {"langfuse_user_id", "default"}};
  TracingMiddleware tracer(*callbacks, metadata);
  // The scripted model has no turns because it is never invoked: it only supplies the name, and
  // the handler below gives the answer.
  auto model = std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{}, "m-zh-en");
  graph::ModelRequest request;
  request.model = model;
  request.messages = Json::array({{{"type", "human"}, {"content", "权利要求1"}}});
  graph::ModelHandler answer = [](graph::ModelRequest) -> graph::Task<graph::ModelResponse> {
    graph::ModelResponse r;
    r.messages.push_back({{"type", "ai"}, {"content", "Claim 1"}});
    co_return r;
  };
  std::optional<linvo::base::Result<graph::ModelResponse>> out;
  // The awaited call ends only after the records have been sent, so the collector's list is
  // complete once this returns.
  ASSERT_TRUE(net::run_to_end([&]() -> boost::asio::awaitable<void> {
                out.emplace(co_await tracer.wrap_model_call(request, answer));
              }).ok());
  ASSERT_TRUE(out && out->ok());
  EXPECT_EQ((**out).messages[0]["content"], "Claim 1");

  const auto seen = collector.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Records go out one after the other in the order of the enabled list, so LangSmith's comes
  // first.
  const auto& smith = seen[0];
  EXPECT_EQ(smith.target, "/smith/runs");
  EXPECT_EQ(smith.header("x-api-key"), "ls-key");
  const Json run = Json::parse(smith.body);
  EXPECT_EQ(run["name"], "m-zh-en");
  EXPECT_EQ(run["run_type"], "llm");
  EXPECT_EQ(run["session_name"], "patents");
  EXPECT_EQ(run["inputs"]["messages"][0]["content"], "权利要求1");
  EXPECT_EQ(run["outputs"]["messages"][0]["content"], "Claim 1");
  EXPECT_EQ(run["extra"]["metadata"], metadata);
  const auto& fuse = seen[1];
  EXPECT_EQ(fuse.header("authorization"), "Basic " + linvo::base::base64_encode("pk:sk"));
  const Json batch = Json::parse(fuse.body)["batch"];
  // A single post carries two events, and the generation points at the trace created beside it
  // through the trace's id.
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0]["type"], "trace-create");
  EXPECT_EQ(batch[0]["body"]["sessionId"], "thread-1");
  EXPECT_EQ(batch[1]["type"], "generation-create");
  EXPECT_EQ(batch[1]["body"]["traceId"], batch[0]["body"]["id"]);
  EXPECT_EQ(batch[1]["body"]["model"], "m-zh-en");
}

// A collector that refuses, or a model call that fails, never changes what the agent gets.
TEST(TracingCallbacks, FailuresOnEitherSideLeaveTheCallsResult) {
  FakeHttpServer collector([](const net::testing::CapturedRequest&) {
    return net::testing::http_reply(503, "text/plain", "busy");
  });
  // The handler fails and the collector answers 503, so both failure paths run in one call. The
  // caller must still see the model's own error, not the collector's.
  config::TracingConfig tracing;
  tracing.langsmith.endpoint = collector.url("");
  tracing.langsmith.api_key = "k";
  auto callbacks = build_tracing_callbacks(tracing, {"langsmith"});
  ASSERT_TRUE(callbacks.ok()) << callbacks.error();
  TracingMiddleware tracer(*callbacks, Json::object());
  graph::ModelHandler failing = [](graph::ModelRequest) -> graph::Task<graph::ModelResponse> {
    co_return linvo::base::Error{"ModelError: provider down"};
  };
  // The request has no model, which the middleware has to tolerate; the record then has an empty
  // name.
  const graph::ModelRequest request;
  std::optional<linvo::base::Result<graph::ModelResponse>> out;
  ASSERT_TRUE(net::run_to_end([&]() -> boost::asio::awaitable<void> {
                out.emplace(co_await tracer.wrap_model_call(request, failing));
              }).ok());
  ASSERT_TRUE(out && !out->ok());
  EXPECT_EQ(out->error(), "ModelError: provider down");
  const auto seen = collector.requests();
  // The refused record is not sent again, and the failed call is still reported with its error
  // text.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(Json::parse(seen[0].body)["error"], "ModelError: provider down");
}

}  // namespace
}  // namespace kestrum::gateway::http
