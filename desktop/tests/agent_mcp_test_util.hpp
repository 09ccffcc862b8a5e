#pragma once
// Helpers of the MCP endpoint and domain command tests: a migrated database with a running
// execution of "c1" and its intake grant (the caller), an execution-less conversation "c2",
// asset roots of their own, artifacts and term drafts.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "desktop/src/agent/domain_commands/dispatch.hpp"
#include "desktop/src/agent/draft_ops/create.hpp"
#include "desktop/tests/agent_dataset_test_util.hpp"
#include "desktop/tests/test_support.hpp"

namespace linvo::app::testing {

struct McpEnv : IngestEnv {
  TempDir config{"mcp-config"};
  agent::domain_commands::McpServerState state;

  McpEnv() {
    LedgerEnv::conversation("c2");
    state = agent::domain_commands::mcp_state_new(agent::domain_commands::asset_library_dirs(config.path()), path(),
                                                  this->state_dir());
  }
  std::filesystem::path state_dir() { return IngestEnv::state.path(); }

  agent::domain_commands::Caller caller() {
    auto g = agent::store::intake_grant_load(conn(), agent::store::IntakeGrantKey::Token, token);
    EXPECT_TRUE(g.ok() && g->has_value());
    return g.ok() && g->has_value() ? agent::domain_commands::Caller(**g) : std::nullopt;
  }

  // A candidates array of `n` distinct term pairs.
  static std::string candidates(std::size_t n) {
    nlohmann::json a = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i)
      a.push_back({{"sourceDisplay", "s" + std::to_string(i)}, {"target", "t" + std::to_string(i)}});
    return a.dump();
  }
  std::string term_draft(std::size_t n, const std::string& conv = "c1") {
    auto d = agent::draft::draft_create(path(), conv, "", "terms", artifact("candidates", candidates(n), conv));
    EXPECT_TRUE(d.ok()) << err(d);
    return d.ok() ? d->id : std::string();
  }

  agent::domain_commands::DomainOutcome<nlohmann::json> call(const std::string& tool, const nlohmann::json& args) {
    return agent::domain_commands::domain_dispatch(state, tool, args, caller());
  }
};

}  // namespace linvo::app::testing
