/*
 * Lets a test run a subagent without a real model or outside configuration. The fixture sets a
 * process-wide configuration and replaces two process-wide factory slots before each test, then
 * puts the slots back and resets the configuration afterwards. The replaced slots log each request
 * and read sub_model and offered_tools when called, so a test assigns those members before it
 * starts a run.
 */
#pragma once
// Shared pieces of the subagent tests: a scripted model whose replies carry token usage, a tool
// that echoes its call, and a fixture that installs a configuration and the two agent slots.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/agents/lead_agent.hpp"
#include "sidecar/kestrum/graph/scripted_model.hpp"

namespace kestrum::subagents::testing {

using graph::Json;

// The scripted turns, each reply stamped with usage (input 100, output 20, total 0) and a model name.
class UsageModel final : public graph::ChatModel {
 public:
  explicit UsageModel(std::vector<graph::ScriptedTurn> turns) : inner_(std::move(turns), "sub-model") {}
  std::string model_name() const override { return "sub-model"; }
  // Waits for the scripted reply and stamps a successful one; a failed result passes through
  // untouched.
  graph::Task<Json> ainvoke(const graph::ModelRequest& request, ChunkSink on_chunk) override {
    auto msg = co_await inner_.ainvoke(request, std::move(on_chunk));
    if (msg.ok()) {
      Json usage = Json::object();
      usage["input_tokens"] = 100;
      usage["output_tokens"] = 20;
      // The zero disagrees with 100 + 20, so a total of 120 per call in a test must have been
      // worked out from the two parts by the code under test.
      usage["total_tokens"] = 0;
      (*msg)["usage_metadata"] = usage;
      (*msg)["response_metadata"] = Json::object();
      (*msg)["response_metadata"]["model_name"] = "sub-model";
    }
    co_return msg;
  }
  graph::ScriptedChatModel& script() { return inner_; }

 private:
  graph::ScriptedChatModel inner_;
};

class EchoTool final : public graph::Tool {
 public:
  explicit EchoTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  graph::Task<graph::ToolOutput> ainvoke(const graph::ToolCall& call, graph::RunScope&) override {
    co_return graph::ToolOutput{graph::tool_message("echo:" + call.args.dump(), call.id, name_), std::nullopt};
  }

 private:
  std::string name_;
};

// Waits for a condition another thread makes true (a holder reaching a status).
inline bool eventually(const std::function<bool()>& holds) {
  // At most 60000 pauses of 5 ms, about five minutes, before giving up; the long bound costs
  // nothing when the condition comes true early.
  for (int i = 0; i < 60000; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class SubagentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = std::make_shared<config::AppConfig>();
    config::ModelConfig m;
    m.name = "m1";
    cfg->models = {m};
    cfg->memory.enabled = false;
    cfg->rebuild_indexes();
    app = cfg;
    config::set_app_config(cfg);
    auto& slots = agents::lead_agent_slots();
    // Copied before the assignments below change the slots through the reference; TearDown needs
    // the originals.
    saved = slots;
    slots.create_chat_model = [this](const agents::ChatModelRequest& q) -> linvo::base::Result<std::shared_ptr<graph::ChatModel>> {
      model_requests.push_back(q.name);
      return std::shared_ptr<graph::ChatModel>(sub_model);
    };
    slots.get_available_tools = [this](const agents::ToolsRequest& q) -> linvo::base::Result<std::vector<std::shared_ptr<graph::Tool>>> {
      tools_requests.push_back(q);
      return offered_tools;
    };
  }
  void TearDown() override {
    // The installed lambdas capture this fixture, so they must leave the process-wide slots before
    // it is destroyed.
    agents::lead_agent_slots() = saved;
    config::reset_app_config();
  }

  std::shared_ptr<const config::AppConfig> app;
  agents::LeadAgentSlots saved;
  // One plain answer by default; a test whose subagent calls tools replaces it.
  std::shared_ptr<UsageModel> sub_model =
      std::make_shared<UsageModel>(std::vector<graph::ScriptedTurn>{graph::answer("sub result")});
  std::vector<std::shared_ptr<graph::Tool>> offered_tools;
  std::vector<std::string> model_requests;
  std::vector<agents::ToolsRequest> tools_requests;
};

}  // namespace kestrum::subagents::testing
