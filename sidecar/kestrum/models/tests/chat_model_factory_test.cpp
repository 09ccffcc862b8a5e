#include "sidecar/kestrum/models/chat_model_factory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/models/chat_client.hpp"

namespace kestrum::models {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ordered = nlohmann::ordered_json;

std::vector<std::string>& logged() {
  static std::vector<std::string> lines;
  return lines;
}
void capture(int level, std::string_view message) {
  if (level >= 30) logged().emplace_back(message);
}

// The connector profile the sidecar writes, with the given changes.
config::ModelConfig connector_profile(const std::string& name = "linvo-connector") {
  config::ModelConfig m;
  m.name = name;
  m.use = PATCHED_DEEPSEEK_PATH;
  m.model = "linvo-agent-v1";
  m.supports_thinking = true;
  m.when_thinking_enabled = config::JsonBox(ordered{{"extra_body", {{"thinking", {{"type", "enabled"}}}}}});
  m.when_thinking_disabled = config::JsonBox(ordered{{"extra_body", {{"thinking", {{"type", "disabled"}}}}}});
  m.extra = config::JsonBox(ordered{{"api_key", "tok"},
                                    {"api_base", "http://127.0.0.1:9/v1"},
                                    {"base_url", "http://127.0.0.1:9/v1"},
                                    {"max_retries", 0},
                                    {"max_tokens", 65536},
                                    {"stream_usage", true},
                                    {"default_headers", {{"X-Linvo-Call-Kind", "main"}}}});
  return m;
}

std::shared_ptr<const config::AppConfig> config_of(std::vector<config::ModelConfig> models) {
  auto c = std::make_shared<config::AppConfig>();
  c->models = std::move(models);
  c->rebuild_indexes();
  return c;
}

class ChatModelFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_model_classes();
    logged().clear();
    previous_ = config::set_config_log_sink(capture);
  }
  void TearDown() override { config::set_config_log_sink(previous_); }
  config::ConfigLogSink previous_ = nullptr;
};

TEST_F(ChatModelFactoryTest, SidecarProfilesBecomeConnectorClients) {
  auto cfg = config_of({connector_profile()});
  for (bool thinking : {true, false}) {
    SCOPED_TRACE(thinking);
    ChatModelOptions o;
    o.thinking_enabled = thinking;
    o.app_config = cfg;
    o.kwargs = {{"reasoning_effort", "high"}};
    auto p = prepare_chat_model(o);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->class_name, "PatchedChatDeepSeek");
    const Json& s = p->settings;
    EXPECT_EQ(s["extra_body"], (Json{{"thinking", {{"type", thinking ? "enabled" : "disabled"}}}}));
    EXPECT_EQ(s["api_base"], "http://127.0.0.1:9/v1");  // the class declares api_base: untouched
    EXPECT_EQ(s["stream_chunk_timeout"], 240.0);
    EXPECT_EQ(s["max_tokens"], 65536);
    EXPECT_FALSE(s.contains("reasoning_effort"));
    for (const char* gone : {"name", "use", "supports_thinking", "when_thinking_enabled", "when_thinking_disabled"})
      EXPECT_FALSE(s.contains(gone)) << gone;
  }
  EXPECT_TRUE(logged().empty()) << logged().front();
  ChatModelOptions o;
  o.app_config = cfg;
  auto model = create_chat_model(o);
  ASSERT_TRUE(model.ok()) << model.error();
  EXPECT_EQ((*model)->model_name(), "linvo-agent-v1");
  EXPECT_EQ((*(*model)->default_headers())["X-Linvo-Call-Kind"], "main");
}

TEST_F(ChatModelFactoryTest, SettingsTable) {
  struct Case {
    const char* name;
    std::function<void(config::ModelConfig&)> edit;
    bool thinking;
    Json expect;                      // entries the settings must hold
    std::vector<std::string> absent;  // keys they must not hold
    std::string warning;              // a log line that must appear ("" none)
  };
  auto extra = [](config::ModelConfig& m, ordered add, std::vector<std::string> drop = {}) {
    ordered e = m.extra.get();
    for (auto& [k, v] : add.items()) e[k] = v;
    for (auto& k : drop) e.erase(k);
    m.extra = config::JsonBox(e);
  };
  const std::vector<Case> cases = {
      {"disabled merges into other extra_body entries, effort only when supported",
       [&](config::ModelConfig& m) {
         m.when_thinking_disabled.reset();
         m.supports_reasoning_effort = true;
         extra(m, ordered{{"extra_body", {{"keep", 1}}}});
       },
       false, Json{{"extra_body", {{"keep", 1}, {"thinking", {{"type", "disabled"}}}}}, {"reasoning_effort", "minimal"}},
       {}, ""},
      {"no effort without support",
       [](config::ModelConfig& m) { m.when_thinking_disabled.reset(); }, false,
       Json{{"extra_body", {{"thinking", {{"type", "disabled"}}}}}}, {"reasoning_effort"}, ""},
      {"thinking shortcut merges its further key",
       [](config::ModelConfig& m) {
         m.when_thinking_enabled = config::JsonBox(ordered{{"thinking", {{"type", "enabled"}}}});
         m.when_thinking_disabled.reset();
         m.thinking = config::JsonBox(ordered{{"budget_tokens", 1024}});
       },
       true, Json{{"thinking", {{"type", "enabled"}, {"budget_tokens", 1024}}}}, {}, "config key(s) ['thinking']"},
      {"direct thinking type off",
       [](config::ModelConfig& m) {
         m.when_thinking_enabled = config::JsonBox(ordered{{"thinking", {{"type", "enabled"}}}});
         m.when_thinking_disabled.reset();
       },
       false, Json{{"thinking", {{"type", "disabled"}}}}, {}, "config key(s) ['thinking']"},
      {"chat template kwargs off",
       [](config::ModelConfig& m) {
         m.when_thinking_enabled = config::JsonBox(ordered{{"extra_body", {{"chat_template_kwargs", {{"enable_thinking", true}}}}}});
         m.when_thinking_disabled.reset();
       },
       false, Json{{"extra_body", {{"chat_template_kwargs", {{"enable_thinking", false}}}}}}, {}, ""},
      {"no thinking settings ignore the flag",
       [](config::ModelConfig& m) {
         m.when_thinking_enabled.reset();
         m.when_thinking_disabled.reset();
         m.supports_thinking = false;
       },
       true, Json::object(), {"extra_body", "thinking"}, ""},
      {"openai client gets api_base as base_url",
       [&](config::ModelConfig& m) {
         m.use = CHAT_OPENAI_PATH;
         extra(m, ordered::object(), {"base_url"});
       },
       false, Json{{"base_url", "http://127.0.0.1:9/v1"}}, {"api_base"}, ""},
      {"openai client with both endpoint keys keeps base_url",
       [](config::ModelConfig& m) { m.use = CHAT_OPENAI_PATH; }, false, Json{{"base_url", "http://127.0.0.1:9/v1"}},
       {"api_base"}, "using the former and ignoring 'api_base'"},
      {"explicit chunk gap passes unchanged",
       [](config::ModelConfig& m) { m.stream_chunk_timeout = 600.0; }, false, Json{{"stream_chunk_timeout", 600.0}}, {}, ""},
      {"unknown key is reported and forwarded",
       [&](config::ModelConfig& m) { extra(m, ordered{{"maxx_tokens", 5}}); }, false, Json{{"maxx_tokens", 5}}, {},
       "Model 'p' (PatchedChatDeepSeek): config key(s) ['maxx_tokens'] are not recognized parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logged().clear();
    auto m = connector_profile("p");
    c.edit(m);
    ChatModelOptions o;
    o.name = "p";
    o.thinking_enabled = c.thinking;
    o.app_config = config_of({m});
    auto p = prepare_chat_model(o);
    ASSERT_TRUE(p.ok()) << p.error();
    for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(p->settings.value(k, Json()), v) << k;
    for (const auto& k : c.absent) EXPECT_FALSE(p->settings.contains(k)) << k;
    if (c.warning.empty()) {
      EXPECT_TRUE(logged().empty()) << logged().front();
    } else {
      ASSERT_EQ(logged().size(), 1u);
      EXPECT_THAT(logged()[0], HasSubstr(c.warning));
    }
  }
}

TEST_F(ChatModelFactoryTest, FailuresCarryTheResolverAndFactoryTexts) {
  struct Case {
    const char* name;
    std::function<void(config::ModelConfig&)> edit;
    std::optional<std::string> profile;
    bool thinking;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"unknown profile", [](config::ModelConfig&) {}, "nope", false, "Model nope not found in config"},
      {"thinking not supported", [](config::ModelConfig& m) { m.supports_thinking = false; }, std::nullopt, true,
       "Model linvo-connector does not support thinking. Set `supports_thinking` to true in the `config.yaml` to enable thinking."},
      {"missing module", [](config::ModelConfig& m) { m.use = "langchain_google_genai.chat:ChatGoogle"; }, std::nullopt,
       false, "Could not import module langchain_google_genai.chat. Missing dependency"},
      {"missing attribute", [](config::ModelConfig& m) { m.use = "kestrum.models.openai_compatible:Nope"; }, std::nullopt,
       false, "Module kestrum.models.openai_compatible does not define a Nope attribute/class"},
      {"no colon", [](config::ModelConfig& m) { m.use = "kestrum.models"; }, std::nullopt, false,
       "kestrum.models doesn't look like a variable path."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = connector_profile();
    c.edit(m);
    ChatModelOptions o;
    o.name = c.profile;
    o.thinking_enabled = c.thinking;
    o.app_config = config_of({m});
    auto r = create_chat_model(o);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith(c.text));
  }
  ChatModelOptions none;
  none.app_config = config_of({});
  EXPECT_FALSE(create_chat_model(none).ok());
}

}  // namespace
}  // namespace kestrum::models
