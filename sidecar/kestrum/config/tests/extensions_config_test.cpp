/*
 * Tests the loading of the MCP server and skill settings from a JSON document, and the
 * process-wide cache in front of it. Most tests write a document into the fixture's temporary
 * directory, load it with from_file and check either the parsed values or the error text. Routing
 * is then resolved per tool from a loaded server entry. The cache test goes through
 * get_extensions_config and reload_extensions_config instead, where the order of writes and
 * reloads decides what is seen.
 */
#include "sidecar/kestrum/config/extensions_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sidecar/kestrum/config/tests/config_fixture.hpp"

namespace kestrum::config {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;

class Extensions : public testing::ConfigTest {
 protected:
  // from_file takes no path, so the document has to lie under this name in the temporary directory
  // to be picked up.
  void write(const std::string& json) { testing::write_text(tmp_.path() / "extensions_config.json", json); }
  linvo::base::Result<ExtensionsConfig> load(const std::string& json) {
    write(json);
    return ExtensionsConfig::from_file();
  }
};

TEST_F(Extensions, NoDocumentIsEmpty) {
  auto e = ExtensionsConfig::from_file();
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_TRUE(e->mcp_servers.empty());
  // A missing document is fine only while nobody asked for one. Once the variable names a path
  // that does not exist, loading fails and the error names the variable.
  env().set("KESTRUM_EXTENSIONS_CONFIG_PATH", (tmp_.path() / "none.json").string());
  EXPECT_THAT(ExtensionsConfig::from_file().error(), HasSubstr("KESTRUM_EXTENSIONS_CONFIG_PATH"));
}

TEST_F(Extensions, TransportTypePriorityAndOrder) {
  // The entries differ in how the type is found: "z" gives only transport, "a" gives both and type
  // wins, "m" gives neither and becomes stdio.
  auto e = load(R"({"mcpServers": {
      "z": {"transport": "http", "url": "u"},
      "a": {"type": "sse", "transport": "http", "enabled": false},
      "m": {"command": "run", "routing": {"priority": 150}},
      "n": {"routing": {"priority": -5}}}})");
  ASSERT_TRUE(e.ok()) << e.error();
  ASSERT_EQ(e->mcp_servers.size(), 4u);
  EXPECT_EQ(e->mcp_servers[0].first, "z");
  EXPECT_EQ(e->mcp_servers[0].second.type, "http");
  EXPECT_EQ(e->mcp_servers[1].second.type, "sse");
  EXPECT_EQ(e->mcp_servers[2].second.type, "stdio");
  EXPECT_EQ(e->mcp_servers[2].second.routing.priority, 100);
  EXPECT_EQ(e->mcp_servers[3].second.routing.priority, 0);
  EXPECT_TRUE(LogCapture::contains("MCP routing priority 150 is above 100; clamping to 100."));
  EXPECT_TRUE(LogCapture::contains("MCP routing priority -5 is below 0; clamping to 0."));
  auto enabled = e->get_enabled_mcp_servers();
  ASSERT_EQ(enabled.size(), 3u);
  // "a" is disabled and drops out, so the remaining order is z, m, n and index 1 is "m".
  EXPECT_EQ(enabled[1].first, "m");
}

TEST_F(Extensions, BadShapesFailWithTheDocumentPath) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"mcpServers": {"s": {"routing": {"mode": "prefer", "weight": 1}}}})", "Failed to load extensions config from"},
      {R"({"mcpServers": {"s": {"oauth": {"enabled": true}}}})", "token_url"},
      {R"({"mcpServers": {"s": []}})", "Failed to load extensions config from"},
      {R"({"mcpServers": )", "is not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto e = load(c.json);
    ASSERT_FALSE(e.ok());
    EXPECT_THAT(e.error(), HasSubstr(c.error));
  }
}

TEST_F(Extensions, LenientSubstitutionAndSkillStates) {
  env().set("MCP_AUTH", "Bearer abc");
  auto e = load(R"({"mcp_servers": {"s": {"headers": {"Authorization": "$MCP_AUTH", "X": "$UNSET_VAR"}}},
                    "skills": {"off": {"enabled": false}}, "keep": 1})");
  ASSERT_TRUE(e.ok()) << e.error();
  const auto* s = e->find_server("s");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->headers.at("Authorization"), "Bearer abc");
  // An unset variable turns into an empty string here and does not fail the load.
  EXPECT_EQ(s->headers.at("X"), "");
  EXPECT_TRUE(e->is_skill_enabled("anything", "public"));
  EXPECT_FALSE(e->is_skill_enabled("off", "public"));
  // A skill without an entry is on in the "public" category but off in "other".
  EXPECT_FALSE(e->is_skill_enabled("anything", "other"));
  EXPECT_EQ(e->extra.get()["keep"], 1);
}

TEST_F(Extensions, EffectiveRoutingMergesSetFieldsOnly) {
  auto e = load(R"({"mcpServers": {"s": {
      "routing": {"mode": "prefer", "priority": 100, "keywords": ["术语"]},
      "tools": {"t1": {"routing": {"priority": 10}}, "t2": {"note": 1}}}}})");
  ASSERT_TRUE(e.ok()) << e.error();
  const auto* s = e->find_server("s");
  EXPECT_EQ(resolve_effective_mcp_routing(s, "t1"), (EffectiveRouting{"prefer", 10, {"术语"}}));
  // The entry of t2 has no routing, so it takes all of the server's values, while t1 replaces the
  // priority alone.
  EXPECT_EQ(resolve_effective_mcp_routing(s, "t2"), (EffectiveRouting{"prefer", 100, {"术语"}}));
  EXPECT_EQ(resolve_effective_mcp_routing(nullptr, "t1"), EffectiveRouting{});
}

TEST_F(Extensions, CacheLoadsOnceAndKeepsItsInstanceOnAFailedReload) {
  write(R"({"mcpServers": {"a": {}}})");
  auto first = get_extensions_config();
  EXPECT_EQ(first->mcp_servers.size(), 1u);
  write(R"({"mcpServers": {"a": {}, "b": {}}})");
  // Compares pointers, not contents: the second document is on disk but the same instance comes
  // back until a reload.
  EXPECT_EQ(get_extensions_config(), first);  // not watched
  ASSERT_TRUE(reload_extensions_config().ok());
  EXPECT_EQ(get_extensions_config()->mcp_servers.size(), 2u);
  auto kept = get_extensions_config();
  // A lone brace is broken JSON, so the reload fails and the instance with two servers must stay
  // in place.
  write("{");
  EXPECT_FALSE(reload_extensions_config().ok());
  EXPECT_EQ(get_extensions_config(), kept);
}

}  // namespace
}  // namespace kestrum::config
