// The custom-agent, user-profile and assistants routes over a base directory of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/fs.hpp"
#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/gateway/routers/tests/stock_test_support.hpp"
#include "sidecar/kestrum/config/runtime_sections.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"

namespace kestrum::gateway::routers {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every test gets a base directory of its own through KESTRUM_HOME and an app with the agent and
// assistant routes mounted. Requests go through app_, and the tests then look at the files below
// dir_ to see what a request really stored.
class AgentRoutesTest : public ::testing::Test {
 protected:
  // The home directory and the API switch are set before the routes are mounted, and alice is
  // signed in last, so a test starts as alice with no agents.
  void SetUp() override {
    ::setenv("KESTRUM_HOME", dir_.path().c_str(), 1);
    // This switch lives outside app_. A test may change it after mounting and the routes follow,
    // as the 403 check further down shows.
    config::set_agents_api_config(config::AgentsApiConfig{true});
    mount_agents(app_.app, services::RuntimeAccess{});
    mount_assistants(app_.app, services::RuntimeAccess{});
    app_.sign_in("alice");
  }
  // The environment variable and the agents configuration outlive the fixture object. Without this
  // reset a later test in the same process would start with this test's directory and switch.
  void TearDown() override {
    config::set_agents_api_config(config::AgentsApiConfig{});
    ::unsetenv("KESTRUM_HOME");
  }
  // Builds the path of an agent that belongs to alice, the user SetUp signs in. It creates
  // nothing, so a test can also use it to check that a directory is absent.
  fs::path own(const std::string& name) { return dir_.path() / "users" / "alice" / "agents" / name; }
  // Writes an agent in the older layout, straight below the base directory with no user in the
  // path. A failed ASSERT here leaves just this helper, not the test that called it.
  void shared_agent(const std::string& name) {
    fs::create_directories(dir_.path() / "agents" / name);
    ASSERT_TRUE(linvo::base::append_file(dir_.path() / "agents" / name / "config.yaml", "name: " + name + "\n").ok());
  }
  // A file that cannot be read gives an empty text, so comparing the result with a non-empty text
  // also proves that the file is there.
  std::string read(const fs::path& p) {
    auto text = linvo::base::read_file(p);
    return text ? *text : std::string();
  }

  // Declared before app_ and so destroyed after it: the directory object outlives the app that
  // works in it.
  runtime::testing::TempDir dir_;
  stock_testing::StockApp app_;
};

TEST_F(AgentRoutesTest, CreateStoresALowerCaseAgentWithItsSoul) {
  auto a = app_.call("POST", "/api/agents",
                     Json{{"name", "Claims-Reviewer"}, {"model", "m1"}, {"skills", Json::array()}, {"soul", "Be exact."}});
  ASSERT_EQ(a.status, 201) << a.body;
  // Fields left out of the request come back with defaults, an empty description and null
  // tool_groups. The empty skills list that was sent stays a list and is not turned into null.
  EXPECT_EQ(a.json(), (Json{{"name", "claims-reviewer"}, {"description", ""}, {"model", "m1"}, {"tool_groups", nullptr},
                            {"skills", Json::array()}, {"soul", "Be exact."}}));
  EXPECT_EQ(read(own("claims-reviewer") / "SOUL.md"), "Be exact.");
  // The default description appears in the answer but is not written to the file.
  EXPECT_THAT(read(own("claims-reviewer") / "config.yaml"), ::testing::Not(::testing::HasSubstr("description")));
  // Names are compared in lower case: "Claims-Reviewer" was stored as "claims-reviewer", so this
  // request collides with it, and the check below finds "CLAIMS-reviewer" taken.
  EXPECT_EQ(app_.call("POST", "/api/agents", Json{{"name", "claims-reviewer"}}).detail(),
            "Agent 'claims-reviewer' already exists");
  EXPECT_EQ(app_.call("GET", "/api/agents/check?name=CLAIMS-reviewer").json(),
            (Json{{"available", false}, {"name", "claims-reviewer"}}));
  EXPECT_EQ(app_.call("GET", "/api/agents").json()["agents"].size(), 1u);
  // Another user has agents of their own.
  app_.sign_in("bob");
  EXPECT_EQ(app_.call("GET", "/api/agents").json()["agents"], Json::array());
  EXPECT_EQ(app_.call("GET", "/api/agents/claims-reviewer").status, 404);
}

TEST_F(AgentRoutesTest, NamesAndTheOlderLayoutAreRefused) {
  shared_agent("legacy");
  struct Case {
    const char* name;
    std::string method, target;
    // Null means that the request is sent without a body.
    Json body;
    int status;
    // An empty detail means that just the status is compared.
    std::string detail;
  };
  const std::string bad = "Invalid agent name 'a_b'. Must match ^[A-Za-z0-9-]+$ (letters, digits, and hyphens only).";
  // "Legacy" is lower-cased before the lookup and so meets the shared "legacy" directory. The name
  // "ab\n" is there because "$" in some regex engines also matches before a final line break.
  const std::vector<Case> cases = {
      {"underscore", "POST", "/api/agents", Json{{"name", "a_b"}}, 422, bad},
      {"trailing line break", "POST", "/api/agents", Json{{"name", "ab\n"}}, 422, ""},
      {"create over the older layout", "POST", "/api/agents", Json{{"name", "Legacy"}}, 409, "Agent 'legacy' already exists"},
      {"update of the older layout", "PUT", "/api/agents/legacy", Json{{"model", "x"}}, 409, ""},
      {"delete of the older layout", "DELETE", "/api/agents/legacy", nullptr, 409, ""},
      {"delete of a missing agent", "DELETE", "/api/agents/ghost", nullptr, 404, "Agent 'ghost' not found"},
      {"update of a missing agent", "PUT", "/api/agents/ghost", Json{{"model", "x"}}, 404, "Agent 'ghost' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = c.body.is_null() ? app_.call(c.method, c.target) : app_.call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(a.detail(), c.detail);
    }
  }
  // The refused create and update must not leave a copy in alice's own directory.
  EXPECT_FALSE(fs::exists(own("legacy")));
  EXPECT_EQ(app_.call("GET", "/api/agents/legacy").json()["name"], "legacy");  // still readable

  config::set_agents_api_config(config::AgentsApiConfig{false});
  auto off = app_.call("GET", "/api/agents");
  EXPECT_EQ(off.status, 403);
  EXPECT_THAT(off.detail(), ::testing::StartsWith("Custom-agent management API is disabled."));
}

// A failure of the configuration layer is told in its own words, colons and all: its text has
// no kind to drop in front of its first colon.
TEST_F(AgentRoutesTest, AnUnreadableConfigurationIsToldWhole) {
  fs::create_directories(own("broken"));
  // The text is valid YAML, but its top level is a sequence, so it parses and then fails as "not a
  // mapping". It is written by hand to put a broken file where the routes expect a sound one.
  ASSERT_TRUE(linvo::base::append_file(own("broken") / "config.yaml", "- a list\n").ok());
  const std::string why = "Failed to parse agent config " + (own("broken") / "config.yaml").string() + ": not a mapping";
  auto got = app_.call("GET", "/api/agents/broken");
  EXPECT_EQ(got.status, 500) << got.body;
  EXPECT_EQ(got.detail(), "Failed to get agent: " + why);
  // An update needs the existing configuration first, so it fails for the same reason as the read,
  // with a prefix of its own.
  auto put = app_.call("PUT", "/api/agents/broken", Json{{"model", "x"}});
  EXPECT_EQ(put.status, 500) << put.body;
  EXPECT_EQ(put.detail(), "Failed to update agent: " + why);
}

TEST_F(AgentRoutesTest, UpdatesKeepWhatTheyDoNotManage) {
  ASSERT_EQ(app_.call("POST", "/api/agents", Json{{"name", "drafter"}, {"model", "m1"}, {"soul", "v1"}}).status, 201);
  // Adds a block that no request in this test sends, to stand for settings kept in the file by
  // other means.
  ASSERT_TRUE(linvo::base::append_file(own("drafter") / "config.yaml", "github:\n  bot_login: helper\n").ok());
  // Taken after the append, so the comparison below covers the added block too.
  const std::string yaml = read(own("drafter") / "config.yaml");

  auto soul = app_.call("PUT", "/api/agents/drafter", Json{{"soul", "v2"}});
  ASSERT_EQ(soul.status, 200) << soul.body;
  EXPECT_EQ(soul.json()["soul"], "v2");
  EXPECT_EQ(read(own("drafter") / "config.yaml"), yaml);  // byte for byte

  // An explicit null clears the model, and its key leaves the file. A field that is left out is
  // kept, as the soul-only update above shows.
  auto model = app_.call("PUT", "/api/agents/drafter", Json{{"model", nullptr}, {"description", "Drafts claims"}});
  ASSERT_EQ(model.status, 200) << model.body;
  EXPECT_TRUE(model.json()["model"].is_null());
  EXPECT_EQ(model.json()["description"], "Drafts claims");
  EXPECT_THAT(read(own("drafter") / "config.yaml"), ::testing::HasSubstr("bot_login: helper"));
  EXPECT_THAT(read(own("drafter") / "config.yaml"), ::testing::Not(::testing::HasSubstr("model")));

  EXPECT_EQ(app_.call("DELETE", "/api/agents/drafter").status, 204);
  EXPECT_FALSE(fs::exists(own("drafter")));
}

TEST_F(AgentRoutesTest, TheProfileIsNullWhenBlank) {
  EXPECT_TRUE(app_.call("GET", "/api/user-profile").json()["content"].is_null());
  // The answer to the PUT repeats the content as sent, line break included, while the GET after it
  // returns the text without the trailing line break.
  EXPECT_EQ(app_.call("PUT", "/api/user-profile", Json{{"content", "Patent attorney\n"}}).json()["content"],
            "Patent attorney\n");
  EXPECT_EQ(app_.call("GET", "/api/user-profile").json()["content"], "Patent attorney");
  ASSERT_EQ(app_.call("PUT", "/api/user-profile", Json{{"content", "  \n"}}).status, 200);
  EXPECT_TRUE(app_.call("GET", "/api/user-profile").json()["content"].is_null());
}

TEST_F(AgentRoutesTest, AssistantsListTheLeadAgentThenTheCallersAgents) {
  ASSERT_EQ(app_.call("POST", "/api/agents", Json{{"name", "drafter"}, {"description", "Drafts"}}).status, 201);
  // An empty body is accepted and filters nothing: the result is the lead agent and the one agent
  // just created.
  Json all = app_.call("POST", "/api/assistants/search", std::string()).json();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["assistant_id"], "lead_agent");
  EXPECT_EQ(all[0]["metadata"], (Json{{"created_by", "system"}}));
  EXPECT_EQ(all[1]["description"], "Drafts");
  EXPECT_EQ(app_.call("POST", "/api/assistants/search", Json{{"name", "LEAD"}}).json().size(), 1u);
  // The offset counts the lead agent as entry 0, so offset 1 makes the caller's agent the first
  // result.
  EXPECT_EQ(app_.call("POST", "/api/assistants/search", Json{{"offset", 1}, {"limit", 10}}).json()[0]["name"], "drafter");
  // A custom agent has no graph of its own here; it names the lead agent's.
  EXPECT_EQ(app_.call("GET", "/api/assistants/drafter/graph").json()["graph_id"], "lead_agent");
  EXPECT_EQ(app_.call("GET", "/api/assistants/lead_agent/schemas").json()["config_schema"], Json::object());
  EXPECT_EQ(app_.call("GET", "/api/assistants/ghost").detail(), "Assistant ghost not found");
}

}  // namespace
}  // namespace kestrum::gateway::routers
