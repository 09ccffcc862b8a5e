#include "sidecar/kestrum/models/codex_chat_model.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/graph/scripted_model.hpp"
#include "sidecar/kestrum/models/chat_model_factory.hpp"
#include "sidecar/kestrum/net/tests/fake_http_server.hpp"

namespace kestrum::models {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using net::testing::CapturedRequest;
using net::testing::FakeHttpServer;
using net::testing::ScriptedReply;

std::string sse(const std::vector<Json>& events) {
  std::string out = ": comment\n\nevent: x\n";
  for (const auto& e : events) out += "data: " + e.dump() + "\n\n";
  return out + "data: not json\n\ndata: [1]\n\ndata: [DONE]\n\n";
}

Json completed(Json output, Json usage = Json::object()) {
  return Json{{"type", "response.completed"},
              {"response", {{"id", "resp_1"}, {"model", "gpt-5.4-2026"}, {"output", std::move(output)}, {"usage", std::move(usage)}}}};
}

Json message_item(const std::string& text) {
  return Json{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", text}}, {{"type", "refusal"}, {"text", "no"}}}}};
}

class CodexChatModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "kestrum-codex-XXXXXX").string();
    dir_ = ::mkdtemp(templ.data());
    auth_ = dir_ + "/auth.json";
    std::ofstream(auth_) << R"({"tokens": {"access_token": "codex-token", "account_id": "acct-1234567890"}})";
    ::setenv("CODEX_AUTH_PATH", auth_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("CODEX_AUTH_PATH");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::shared_ptr<CodexChatModel> model(const FakeHttpServer& server, Json settings = Json::object()) {
    settings["base_url"] = server.url("/backend-api/codex");
    auto m = CodexChatModel::create(settings);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error());
    (*m)->TEST_set_sleeper([this](std::chrono::milliseconds ms) -> asio::awaitable<void> {
      waits.push_back(ms.count());
      co_return;
    });
    return *m;
  }
  linvo::base::Result<Json> call(CodexChatModel& m, const graph::ModelRequest& request) {
    asio::io_context io;
    std::optional<linvo::base::Result<Json>> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await m.ainvoke(request, nullptr)); },
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
    io.run();
    return *out;
  }
  std::string dir_, auth_;
  std::vector<long long> waits;
};

TEST_F(CodexChatModelTest, ConstructionNeedsACredentialAndOneAttempt) {
  EXPECT_EQ(CodexChatModel::create(Json{{"retry_max_attempts", 0}}).error(), "retry_max_attempts must be >= 1");
  EXPECT_THAT(CodexChatModel::create(Json{{"base_url", "http://codex.example/backend-api/codex"}}).error(),
              StartsWith("CODEX_BASE_URL_INSECURE:"));
  EXPECT_TRUE(CodexChatModel::create(Json{{"base_url", "https://codex.example/backend-api/codex"}}).ok());
  ::setenv("CODEX_AUTH_PATH", (dir_ + "/missing.json").c_str(), 1);
  EXPECT_EQ(CodexChatModel::create(Json::object()).error(),
            "Codex CLI credential not found. Expected ~/.codex/auth.json or CODEX_AUTH_PATH.");
}

TEST_F(CodexChatModelTest, ARequestCarriesTheConversationInResponsesFormAndTheReplyBecomesAMessage) {
  const Json reasoning_item = {{"type", "reasoning"}, {"summary", {{{"type", "summary_text"}, {"text", "thought "}}, "more"}}};
  const Json call_item = {{"type", "function_call"}, {"name", "lookup"}, {"arguments", "{\"q\":1}"}, {"call_id", "call_9"}};
  FakeHttpServer server([&](const CapturedRequest&) {
    // The completed response lacks slot 1 and holds its own slot 0; the done events fill only gaps.
    return net::testing::streamed_reply(
        200, "text/event-stream",
        {sse({{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", message_item("ignored")}},
              {{"type", "response.output_item.done"}, {"output_index", 1}, {"item", call_item}},
              {{"type", "response.output_item.done"}, {"output_index", "2"}, {"item", message_item("bad index")}},
              completed(Json::array({message_item("Hello"), nullptr, reasoning_item}),
                        {{"input_tokens", 10}, {"output_tokens", 4},
                         {"input_tokens_details", {{"cached_tokens", 3}}}, {"output_tokens_details", {{"reasoning_tokens", 2}}}})})});
  });
  auto m = model(server, Json{{"model", "gpt-x"}, {"reasoning_effort", "high"}});
  auto bound = m->bind_tools({std::make_shared<graph::NamedTool>("ls")},
                             Json::array({{{"type", "function"}, {"function", {{"name", "grep"}, {"description", "Search"}}}}}));
  bound->TEST_set_sleeper([](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; });

  graph::ModelRequest request;
  request.system_prompt = "Be brief.";
  Json ai = graph::make_message("ai", "", "a1");
  ai["tool_calls"] = Json::array({{{"name", "lookup"}, {"args", {{"q", 1}}}, {"id", "call_1"}, {"type", "tool_call"}}});
  Json tool = graph::make_message("tool", Json::array({{{"type", "text"}, {"text", "found"}}, {{"type", "text"}, {"text", ""}}}), "t1");
  tool["tool_call_id"] = "call_1";
  request.messages = Json::array({graph::make_message("system", "Extra rules.", "s1"), graph::make_message("human", "hi", "h1"), ai,
                                  tool, graph::make_message("ai", Json{{"output", "done"}}, "a2")});
  auto r = call(*bound, request);
  ASSERT_TRUE(r.ok()) << r.error();

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/backend-api/codex/responses");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer codex-token");
  EXPECT_EQ(seen[0].header("chatgpt-account-id"), "acct-1234567890");
  EXPECT_EQ(seen[0].header("accept"), "text/event-stream");
  EXPECT_EQ(seen[0].header("originator"), "codex_cli_rs");
  const Json body = Json::parse(seen[0].body);
  EXPECT_EQ(body["model"], "gpt-x");
  EXPECT_EQ(body["instructions"], "Be brief.\n\nExtra rules.");
  EXPECT_EQ(body["store"], false);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["reasoning"], (Json{{"effort", "high"}, {"summary", "detailed"}}));
  EXPECT_EQ(body["input"], (Json::array({{{"role", "user"}, {"content", "hi"}},
                                         {{"type", "function_call"}, {"name", "lookup"}, {"arguments", "{\"q\":1}"}, {"call_id", "call_1"}},
                                         {{"type", "function_call_output"}, {"call_id", "call_1"}, {"output", "found"}},
                                         {{"role", "assistant"}, {"content", "done"}}})));
  EXPECT_EQ(body["tools"], (Json::array({{{"type", "function"}, {"name", "ls"}, {"description", ""},
                                          {"parameters", {{"type", "object"}, {"properties", Json::object()}}}},
                                         {{"type", "function"}, {"name", "grep"}, {"description", "Search"}, {"parameters", Json::object()}}})));

  const Json& msg = *r;
  EXPECT_EQ(msg["type"], "ai");
  EXPECT_EQ(msg["content"], "Hello");
  EXPECT_EQ(msg["additional_kwargs"]["reasoning_content"], "thought more");
  EXPECT_EQ(msg["tool_calls"], (Json::array({{{"name", "lookup"}, {"args", {{"q", 1}}}, {"id", "call_9"}, {"type", "tool_call"}}})));
  EXPECT_EQ(msg["usage_metadata"], (Json{{"input_tokens", 10}, {"output_tokens", 4}, {"total_tokens", 14},
                                         {"input_token_details", {{"cache_read", 3}}}, {"output_token_details", {{"reasoning", 2}}}}));
  EXPECT_EQ(msg["response_metadata"]["model"], "gpt-5.4-2026");
  EXPECT_EQ(msg["response_metadata"]["usage"]["input_tokens"], 10);
}

TEST_F(CodexChatModelTest, OverloadRepliesAreRetriedWithDoublingWaitsUpToTheAttempts) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // 200 answers with a completed stream
    std::vector<long long> waits;
    std::size_t requests;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"two overloads then success", {429, 529, 200}, {2000, 4000}, 3, true},
      {"overloaded on every attempt", {500, 500, 500, 500}, {2000, 4000}, 3, false},
      {"another status fails at once", {400, 200}, {}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    waits.clear();
    std::atomic<std::size_t> n{0};
    FakeHttpServer server([&](const CapturedRequest&) -> ScriptedReply {
      const int status = c.statuses.at(n++);
      if (status != 200) return net::testing::http_reply(status, "application/json", R"({"error":"busy"})");
      return net::testing::streamed_reply(200, "text/event-stream", {sse({completed(Json::array({message_item("ok")}))})});
    });
    auto m = model(server);
    auto r = call(*m, graph::ModelRequest{});
    EXPECT_EQ(r.ok(), c.ok);
    if (r.ok()) EXPECT_EQ((*r)["content"], "ok");
    else EXPECT_THAT(r.error(), StartsWith("CODEX_HTTP_STATUS:" + std::to_string(c.statuses[c.requests - 1])));
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

TEST_F(CodexChatModelTest, AStreamWithoutCompletionFails) {
  FakeHttpServer server([](const CapturedRequest&) {
    return net::testing::streamed_reply(200, "text/event-stream", {"data: {\"type\": \"response.created\"}\n\n"});
  });
  auto m = model(server, Json{{"reasoning_effort", "none"}});
  EXPECT_EQ(call(*m, graph::ModelRequest{}).error(), "Codex API stream ended without response.completed event");
  EXPECT_EQ(Json::parse(server.requests().at(0).body)["reasoning"], (Json{{"effort", "none"}}));
  EXPECT_EQ(Json::parse(server.requests().at(0).body)["instructions"], "You are a helpful assistant.");
}

TEST(CodexResponse, MalformedToolArgumentsBecomeInvalidCalls) {
  auto item = [](Json args) {
    Json i = {{"type", "function_call"}, {"name", "f"}, {"call_id", "c"}};
    if (!args.is_null()) i["arguments"] = args;
    return i;
  };
  const Json msg = CodexChatModel::parse_response(
      Json{{"output", {item("{bad"), item("[1]"), item(nullptr), item(""), item(Json{{"a", 1}})}}}, "gpt-5.4");
  ASSERT_EQ(msg["invalid_tool_calls"].size(), 2u);
  EXPECT_EQ(msg["invalid_tool_calls"][0]["args"], "{bad");
  EXPECT_THAT(msg["invalid_tool_calls"][0]["error"].get<std::string>(), StartsWith("Failed to parse tool arguments: "));
  EXPECT_EQ(msg["invalid_tool_calls"][1]["error"], "Tool arguments must decode to a JSON object.");
  ASSERT_EQ(msg["tool_calls"].size(), 3u);
  EXPECT_EQ(msg["tool_calls"][0]["args"], Json::object());
  EXPECT_EQ(msg["tool_calls"][1]["args"], Json::object());
  EXPECT_EQ(msg["tool_calls"][2]["args"], (Json{{"a", 1}}));
  EXPECT_EQ(msg["response_metadata"]["model"], "gpt-5.4");
  EXPECT_FALSE(msg.contains("usage_metadata") && !msg["usage_metadata"].is_null() && !msg["usage_metadata"].empty());
}

TEST_F(CodexChatModelTest, AProfileNamingTheClassGetsTheCodexSettings) {
  register_model_classes();
  config::ModelConfig p;
  p.name = "codex";
  p.use = CODEX_CHAT_MODEL_PATH;
  p.model = "gpt-5.4";
  p.supports_reasoning_effort = true;
  p.extra = config::JsonBox(nlohmann::ordered_json{{"max_tokens", 1000}});
  auto cfg = std::make_shared<config::AppConfig>();
  cfg->models = {p};
  cfg->rebuild_indexes();
  struct Case {
    bool thinking;
    Json kwargs;
    const char* effort;
  };
  for (const auto& c : {Case{false, Json{{"reasoning_effort", "high"}}, "none"}, Case{true, Json{{"reasoning_effort", "high"}}, "high"},
                        Case{true, Json{{"reasoning_effort", "extreme"}}, "medium"}}) {
    SCOPED_TRACE(c.effort);
    ChatModelOptions o;
    o.app_config = cfg;
    o.thinking_enabled = c.thinking;
    o.kwargs = c.kwargs;
    auto prepared = prepare_chat_model(o);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    EXPECT_EQ(prepared->class_name, "CodexChatModel");
    EXPECT_EQ(prepared->settings["reasoning_effort"], c.effort);
    EXPECT_FALSE(prepared->settings.contains("max_tokens"));
    EXPECT_TRUE(create_chat_model(o).ok());
  }
}

}  // namespace
}  // namespace kestrum::models
