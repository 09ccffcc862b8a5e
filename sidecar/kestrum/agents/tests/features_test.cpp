#include "sidecar/kestrum/agents/features.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/graph/scripted_model.hpp"

namespace kestrum::agents {
namespace {

using ::testing::ElementsAre;

std::shared_ptr<graph::AgentMiddleware> mw(const char* name) { return std::make_shared<PlannedMiddleware>(name, 0); }

TEST(FeatureFactory, DefaultsGiveTheStandardChain) {
  auto c = assemble_from_features(RuntimeFeatures{}, false, {});
  ASSERT_TRUE(c.ok());
  EXPECT_THAT(chain_names(*c), ElementsAre("ThreadDataMiddleware", "UploadsMiddleware", "SandboxMiddleware",
                                           "DanglingToolCallMiddleware", "ToolErrorHandlingMiddleware",
                                           "LoopDetectionMiddleware", "ClarificationMiddleware"));
}

TEST(FeatureFactory, ExtrasFollowTheirAnchors) {
  auto c = assemble_from_features(RuntimeFeatures{}, false,
                                  {ExtraMiddleware{mw("B"), std::string("A"), std::nullopt},
                                   ExtraMiddleware{mw("A"), std::string("LoopDetectionMiddleware"), std::nullopt},
                                   ExtraMiddleware{mw("Free"), std::nullopt, std::nullopt},
                                   ExtraMiddleware{mw("Before"), std::nullopt, std::string("ThreadDataMiddleware")}});
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_THAT(chain_names(*c), ElementsAre("Before", "ThreadDataMiddleware", "UploadsMiddleware", "SandboxMiddleware",
                                           "DanglingToolCallMiddleware", "ToolErrorHandlingMiddleware",
                                           "LoopDetectionMiddleware", "A", "B", "Free", "ClarificationMiddleware"));
}

TEST(FeatureFactory, RefusalsHaveTheirFixedTexts) {
  struct Case {
    const char* name;
    linvo::base::Result<MiddlewareList> got;
    std::string prefix;
  };
  RuntimeFeatures summ;
  summ.summarization = true;
  RuntimeFeatures guard;
  guard.guardrail = true;
  std::vector<Case> cases;
  cases.push_back({"summarization=True", assemble_from_features(summ, false, {}),
                   "ValueError:summarization=True requires a custom"});
  cases.push_back({"guardrail=True", assemble_from_features(guard, false, {}), "ValueError:guardrail=True requires a custom"});
  cases.push_back({"circular", assemble_from_features({}, false, {{mw("X"), std::string("Y"), std::nullopt},
                                                                  {mw("Y"), std::string("X"), std::nullopt}}),
                   "ValueError:Circular dependency among extra middlewares: X, Y"});
  cases.push_back({"missing anchor", assemble_from_features({}, false, {{mw("X"), std::string("Nowhere"), std::nullopt}}),
                   "ValueError:Cannot resolve positions for X — anchors Nowhere not found in chain"});
  cases.push_back({"both anchors", assemble_from_features({}, false, {{mw("X"), std::string("A"), std::string("B")}}),
                   "ValueError:X cannot have both @Next and @Prev"});
  cases.push_back({"two next", assemble_from_features({}, false, {{mw("X"), std::string("A"), std::nullopt},
                                                                  {mw("Y"), std::string("A"), std::nullopt}}),
                   "ValueError:Conflict: Y and X both @Next(A)"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.ok());
    EXPECT_EQ(c.got.error().substr(0, c.prefix.size()), c.prefix);
  }
  KestrumAgentArgs both;
  both.model = std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{});
  both.middleware = MiddlewareList{};
  both.features = RuntimeFeatures{};
  EXPECT_EQ(create_kestrum_agent(both).error(), "ValueError:Cannot specify both 'middleware' and 'features'.  Use one or the other.");
}

}  // namespace
}  // namespace kestrum::agents
