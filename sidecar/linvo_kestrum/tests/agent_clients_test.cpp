/*
 * Asks the lead agent's model slot for a chat client by profile name and checks the JSON request
 * body that client builds from a short conversation. install_agent_clients has to run before the
 * slot is used, and the configuration travels inside the slot request, so no process-wide
 * configuration is set.
 */
#include "sidecar/linvo_kestrum/agent_clients.hpp"

#include <gtest/gtest.h>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/linvo_kestrum/models_guard.hpp"
#include "sidecar/kestrum/agents/lead_agent.hpp"
#include "sidecar/kestrum/graph/message.hpp"
#include "sidecar/kestrum/models/chat_client.hpp"

namespace linvo_kestrum {
namespace {

using ordered = nlohmann::ordered_json;

TEST(AgentClients, TheProfilesClassReplaysReasoningThenDropsEmptyAssistantTurns) {
  install_agent_clients();
  auto cfg = std::make_shared<kestrum::config::AppConfig>();
  kestrum::config::ModelConfig m;
  m.name = "linvo-connector";
  m.use = GUARDED_CHAT_MODEL_CLASS_PATH;
  m.model = "linvo-agent-v1";
  m.supports_thinking = true;
  // The profile nests the thinking switch under extra_body; the finished body is expected to carry
  // it at its top level.
  m.when_thinking_enabled = kestrum::config::JsonBox(ordered{{"extra_body", {{"thinking", {{"type", "enabled"}}}}}});
  m.extra = kestrum::config::JsonBox(ordered{{"api_key", "t"}, {"api_base", "http://127.0.0.1:9/v1"},
                                             {"base_url", "http://127.0.0.1:9/v1"}, {"max_tokens", 65536}});
  cfg->models.push_back(m);
  cfg->rebuild_indexes();
  auto model = kestrum::agents::lead_agent_slots().create_chat_model(
      kestrum::agents::ChatModelRequest{"linvo-connector", true, std::string("high"), cfg});
  ASSERT_TRUE(model.ok()) << model.error();
  auto* client = dynamic_cast<kestrum::models::ChatOpenAI*>(model->get());
  ASSERT_NE(client, nullptr);

  kestrum::graph::ModelRequest req;
  // The second of the five messages is an assistant turn with reasoning but no content. Dropping
  // it leaves human, human, assistant, human, so index 2 below is the "spoke" turn with reasoning
  // "r".
  req.messages = Json::array({kestrum::graph::make_message("human", "q"),
                              kestrum::graph::make_message("ai", "", "silent", Json{{"reasoning_content", "only thoughts"}}),
                              kestrum::graph::make_message("human", "q2"),
                              kestrum::graph::make_message("ai", "a", "spoke", Json{{"reasoning_content", "r"}}),
                              kestrum::graph::make_message("human", "q3")});
  const Json body = client->build_request_body(req, true);
  ASSERT_EQ(body["messages"].size(), 4u);  // the silent turn is gone
  EXPECT_EQ(body["messages"][2]["reasoning_content"], "r");
  EXPECT_EQ(body["thinking"], (Json{{"type", "enabled"}}));
  // The slot request asked for effort "high", yet the body must not pass an effort on.
  EXPECT_FALSE(body.contains("reasoning_effort"));
}

}  // namespace
}  // namespace linvo_kestrum
