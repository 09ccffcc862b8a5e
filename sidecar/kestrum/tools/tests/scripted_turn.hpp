#pragma once
// One conversation turn of a scripted model over the given tools and middlewares, through the
// real agent loop on thread "t1": what the model was shown and the thread state afterwards.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sidecar/kestrum/graph/scripted_model.hpp"
#include "sidecar/kestrum/graph/tests/graph_test_support.hpp"
#include "sidecar/kestrum/graph/thread_state.hpp"

namespace kestrum::tools::testing {

struct ScriptedTurnResult {
  std::vector<graph::ScriptedChatModel::Seen> requests;  // one per model call
  graph::Json state;                                     // the thread's channels after the turn
};

inline ScriptedTurnResult run_scripted_turn(std::vector<graph::ScriptedTurn> turns, std::vector<std::shared_ptr<graph::Tool>> tools,
                                            graph::Json context = graph::Json{{"thread_id", "t1"}},
                                            std::vector<std::shared_ptr<graph::AgentMiddleware>> middleware = {},
                                            const std::string& user_text = "go") {
  auto model = std::make_shared<graph::ScriptedChatModel>(std::move(turns));
  graph::AgentBlueprint bp;
  bp.model = model;
  bp.tools = std::move(tools);
  bp.middleware = std::move(middleware);
  bp.state_schema = &graph::thread_state_schema();
  bp.checkpointer = std::make_shared<graph::MemorySaver>();
  ScriptedTurnResult out;
  auto agent = graph::CompiledAgent::create(bp);
  EXPECT_TRUE(agent.ok()) << (agent.ok() ? "" : agent.error());
  if (!agent.ok()) return out;
  boost::asio::io_context io;
  graph::RunScope scope;
  scope.context = std::move(context);
  auto pass = graph::testing::run_pass(io, **agent, graph::Json{{"messages", {graph::testing::human(user_text)}}},
                                       graph::testing::thread_config(), {"values"}, scope);
  EXPECT_TRUE(pass.ok()) << (pass.ok() ? "" : pass.error());
  out.requests = model->requests();
  if (auto t = bp.checkpointer->get_tuple(graph::checkpoint_config("t1")); t.ok() && *t)
    out.state = (*t)->checkpoint["channel_values"];
  return out;
}

}  // namespace kestrum::tools::testing
