#include "sidecar/kestrum/models/chat_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/graph/message.hpp"
#include "sidecar/kestrum/net/loopback_http.hpp"
#include "sidecar/kestrum/net/tests/fake_http_server.hpp"

namespace kestrum::models {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using net::testing::CapturedRequest;
using net::testing::FakeHttpServer;
using net::testing::ScriptedReply;

class EchoTool : public graph::Tool {
 public:
  std::string name() const override { return "lookup"; }
  std::string description() const override { return "Looks a term up."; }
  Json args_schema() const override {
    return {{"type", "object"}, {"properties", {{"term", {{"type", "string"}}}}}, {"required", {"term"}}};
  }
  graph::Task<graph::ToolOutput> ainvoke(const graph::ToolCall&, graph::RunScope&) override {
    co_return graph::ToolOutput{};
  }
};

Json connector_settings(const std::string& base) {
  return {{"model", "linvo-agent-v1"},
          {"api_key", "conn-token"},
          {"api_base", base},
          {"base_url", base},
          {"max_retries", 0},
          {"max_tokens", 512},
          {"stream_usage", true},
          {"stream_chunk_timeout", 240.0},
          {"extra_body", {{"thinking", {{"type", "enabled"}}}}},
          {"default_headers",
           {{"X-Linvo-Call-Kind", "main"}, {"X-Linvo-Execution-Id", "exec-1"}, {"X-Linvo-Run-Attempt-Id", "att-1"}}}};
}

graph::ModelRequest conversation() {
  graph::ModelRequest r;
  r.system_prompt = "be brief";
  Json earlier = graph::make_message("ai", "first answer", "m1", Json{{"reasoning_content", "thought one"}});
  r.messages = Json::array({graph::make_message("human", "hi"), earlier, graph::make_message("human", "again")});
  r.tools.push_back(std::make_shared<EchoTool>());
  return r;
}

struct Outcome {
  linvo::base::Result<Json> message = linvo::base::Error("not run");
  std::vector<Json> chunks;
};

Outcome invoke(graph::ChatModel& model, const graph::ModelRequest& request, bool stream) {
  Outcome out;
  auto run = net::run_to_end([&]() -> asio::awaitable<void> {
    graph::ChatModel::ChunkSink sink;
    if (stream) sink = [&](Json c) -> asio::awaitable<void> {
      out.chunks.push_back(std::move(c));
      co_return;
    };
    out.message = co_await model.ainvoke(request, sink);
  });
  EXPECT_TRUE(run.ok()) << run.error();
  return out;
}

const std::string kStream =
    "data: {\"id\":\"r1\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"reasoning_content\":\"think\"}}]}\n\n"
    "data: {\"id\":\"r1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"He\"}}]}\n\n"
    "data: {\"id\":\"r1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"llo 术语\"}}]}\n\n"
    "data: {\"id\":\"r1\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\",\"type\":\"function\",\"function\":{\"name\":\"lookup\",\"arguments\":\"{\\\"te\"}}]}}]}\n\n"
    "data: {\"id\":\"r1\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"rm\\\":\\\"x\\\"}\"}}]},\"finish_reason\":\"tool_calls\"}]}\n\n"
    "data: {\"id\":\"r1\",\"choices\":[],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":7,\"total_tokens\":18}}\n\n"
    "data: [DONE]\n\n";

TEST(ChatClient, SendsTheConnectorRequest) {
  FakeHttpServer server([](const CapturedRequest&) {
    return net::testing::http_reply(200, "application/json",
                                    R"({"id":"w1","model":"m","choices":[{"message":{"role":"assistant","content":"ok",)"
                                    R"("reasoning_content":"why"},"finish_reason":"stop"}],)"
                                    R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})");
  });
  auto model = PatchedChatDeepSeek::create(connector_settings(server.url("/v1")));
  ASSERT_TRUE(model.ok()) << model.error();
  auto whole = invoke(**model, conversation(), false);
  ASSERT_TRUE(whole.message.ok()) << whole.message.error();
  EXPECT_EQ((*whole.message)["content"], "ok");
  EXPECT_EQ((*whole.message)["additional_kwargs"]["reasoning_content"], "why");
  EXPECT_EQ((*whole.message)["usage_metadata"]["total_tokens"], 4);

  const CapturedRequest req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.header("authorization"), "Bearer conn-token");
  EXPECT_EQ(req.header("x-linvo-call-kind"), "main");
  EXPECT_EQ(req.header("x-linvo-execution-id"), "exec-1");
  EXPECT_EQ(req.header("x-linvo-run-attempt-id"), "att-1");
  const Json body = Json::parse(req.body);
  EXPECT_EQ(body["model"], "linvo-agent-v1");
  EXPECT_EQ(body["max_tokens"], 512);
  EXPECT_EQ(body["thinking"], (Json{{"type", "enabled"}}));
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_FALSE(body.contains("max_retries"));
  EXPECT_FALSE(body.contains("api_key"));
  EXPECT_FALSE(body.contains("run_name"));  // the call's configuration stays out of the body
  EXPECT_FALSE(body.contains("metadata"));
  EXPECT_EQ(body["tools"][0]["function"]["name"], "lookup");
  EXPECT_EQ(body["tools"][0]["function"]["parameters"]["required"][0], "term");
  ASSERT_EQ(body["messages"].size(), 4u);
  EXPECT_EQ(body["messages"][0], (Json{{"role", "system"}, {"content", "be brief"}}));
  EXPECT_EQ(body["messages"][2]["reasoning_content"], "thought one");  // replayed for the earlier turn

  auto streamed = invoke(**model, conversation(), true);
  const Json sbody = Json::parse(server.requests().at(1).body);
  EXPECT_EQ(sbody["stream"], true);
  EXPECT_EQ(sbody["stream_options"], (Json{{"include_usage", true}}));
  EXPECT_EQ(server.requests().at(1).header("accept"), "text/event-stream");
}

TEST(ChatClient, AStreamCutAnywhereGivesTheSameMessage) {
  std::size_t cut = 0;
  FakeHttpServer server([&](const CapturedRequest&) {
    return net::testing::streamed_reply(200, "text/event-stream", {kStream.substr(0, cut), kStream.substr(cut)});
  });
  auto model = PatchedChatDeepSeek::create(connector_settings(server.url("/v1")));
  ASSERT_TRUE(model.ok());
  for (cut = 0; cut <= kStream.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto out = invoke(**model, conversation(), true);
    ASSERT_TRUE(out.message.ok()) << out.message.error();
    const Json& m = *out.message;
    EXPECT_EQ(m["content"], "Hello 术语");
    EXPECT_EQ(m["id"], "r1");
    EXPECT_EQ(m["additional_kwargs"]["reasoning_content"], "think");
    ASSERT_EQ(m["tool_calls"].size(), 1u);
    EXPECT_EQ(m["tool_calls"][0]["name"], "lookup");
    EXPECT_EQ(m["tool_calls"][0]["id"], "call_1");
    EXPECT_EQ(m["tool_calls"][0]["args"], (Json{{"term", "x"}}));
    EXPECT_EQ(m["usage_metadata"], (Json{{"input_tokens", 11}, {"output_tokens", 7}, {"total_tokens", 18}}));
    EXPECT_EQ(m["response_metadata"]["finish_reason"], "tool_calls");
    ASSERT_EQ(out.chunks.size(), 6u);
    EXPECT_EQ(out.chunks[1]["content"], "He");
    EXPECT_EQ(out.chunks[0]["type"], "AIMessageChunk");
  }
}

TEST(ChatClient, FailuresOfThePeerAreErrors) {
  std::string mode;
  FakeHttpServer server([&](const CapturedRequest&) -> ScriptedReply {
    if (mode == "gap") return net::testing::streamed_reply(200, "text/event-stream", {kStream.substr(0, 120)}, true);
    if (mode == "cut") return net::testing::streamed_reply(200, "text/event-stream", {kStream.substr(0, 300)});
    if (mode == "big") return net::testing::streamed_reply(200, "text/event-stream", {kStream, kStream});
    return net::testing::http_reply(401, "application/json", R"({"error":"connector_unauthorized"})");
  });
  struct Case {
    const char* mode;
    double gap;
    std::string text;
  } cases[] = {{"gap", 0.2, "MODEL_CALL_FAILED:HTTP_TIMEOUT:"},
               {"cut", 240, "MODEL_STREAM_INCOMPLETE:"},
               {"big", 240, "MODEL_CALL_FAILED:HTTP_BODY_TOO_LARGE:"},
               {"status", 240, "MODEL_HTTP_ERROR:Error code: 401 - {\"error\":\"connector_unauthorized\"}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    mode = c.mode;
    Json settings = connector_settings(server.url("/v1"));
    settings["stream_chunk_timeout"] = c.gap;
    auto created = PatchedChatDeepSeek::create(settings);
    ASSERT_TRUE(created.ok());
    static_cast<ChatOpenAI&>(**created).TEST_set_reply_cap(kStream.size() + 10);
    auto out = invoke(**created, conversation(), true);
    server.release();
    ASSERT_FALSE(out.message.ok());
    EXPECT_THAT(out.message.error(), StartsWith(c.text));
  }
  EXPECT_EQ(server.requests().size(), 4u);  // nothing was retried
}

TEST(ChatClient, RefusesAnEndpointOffThisMachine) {
  auto r = ChatDeepSeek::create(connector_settings("http://example.com:80/v1"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("HTTP_URL_INVALID:"));
}

}  // namespace
}  // namespace kestrum::models
