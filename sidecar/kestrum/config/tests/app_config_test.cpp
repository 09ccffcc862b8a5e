/*
 * Checks the path from a config.yaml on disk to the AppConfig that callers receive: defaults,
 * variable substitution, the extensions document, caching, overrides and the settings each section
 * publishes. Most tests write a document through the fixture and then call either
 * AppConfig::from_file, which parses on each call here, or get_app_config, which goes through the
 * cache. The section settings are process-wide and outlive a test, so a test that changes the
 * checkpointer or its hook puts them back. The last two tests need no file and cover the
 * startup-only registry and the log level names.
 */
#include "sidecar/kestrum/config/app_config.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sidecar/kestrum/config/tests/config_fixture.hpp"

namespace kestrum::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::kSandbox;
using testing::LogCapture;

class AppConfigLoad : public testing::ConfigTest {};

// Sets access and modification time to a whole second, so that two separate writes can be given
// exactly the same time.
void set_mtime(const fs::path& p, long sec) {
  struct timeval tv[2] = {{sec, 0}, {sec, 0}};
  ::utimes(p.c_str(), tv);
}

TEST_F(AppConfigLoad, CommentedOutSectionsTakeTheirDefaults) {
  // A key with nothing but a comment below it is null in YAML, and such a section loads as if it
  // had been left out.
  write_config(std::string(kSandbox) + "models:\n  # - name: x\nmemory:\ntitle:\n");
  auto cfg = get_app_config();
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  EXPECT_TRUE((*cfg)->models.empty());
  EXPECT_TRUE((*cfg)->memory.enabled);
  EXPECT_EQ((*cfg)->title.max_chars, 60);
  EXPECT_TRUE(LogCapture::contains("No models are configured"));
  // The sandbox section has no default to fall back on, so the same empty form is reported as
  // missing.
  write_config("sandbox:\nmodels: []\n");
  auto bad = get_app_config();
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error(), HasSubstr("sandbox"));
  EXPECT_THAT(bad.error(), HasSubstr("missing"));
}

TEST_F(AppConfigLoad, DatabaseDefaultsDependOnTheDocument) {
  struct Case {
    std::string doc;
    std::string backend;
    std::string dir;
    bool ok;
  } cases[] = {
      {"", "sqlite", ".kestrum/data", true},
      {"database:\n", "sqlite", ".kestrum/data", true},
      {"database:\n  backend: postgres\n", "postgres", ".kestrum/data", true},
      {"database:\n  sqlite_dir: /x\n", "sqlite", "/x", true},
      {"database: 5\n", "", "", false},
      {"database:\n  backend: oracle\n", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    // Each case is appended to the required sandbox section, so a failure can only come from the
    // database part.
    write_config(kSandbox + c.doc);
    auto cfg = AppConfig::from_file();
    ASSERT_EQ(cfg.ok(), c.ok) << (cfg.ok() ? "" : cfg.error());
    if (!c.ok) continue;
    EXPECT_EQ(cfg->database.backend, c.backend);
    EXPECT_EQ(cfg->database.sqlite_dir, c.dir);
  }
  // A record built in code says memory, while each loaded document that names no backend says
  // sqlite; the sqlite default belongs to loading, not to the type.
  EXPECT_EQ(AppConfig().database.backend, "memory");
}

TEST_F(AppConfigLoad, StrictSubstitutionOfWholeDollarValues) {
  env().set("MODEL_KEY", "sk-123");
  env().set("EMPTY", "");
  // Covers the edges of the rule: a value that starts with the dollar sign is replaced, one with
  // it in the middle (pre$MODEL_KEY) is kept, mapping keys are left alone, and a variable set to
  // the empty string counts as found.
  write_config(std::string(kSandbox) +
               "models:\n  - name: m\n    use: a:b\n    model: x\n    api_key: $MODEL_KEY\n    note: pre$MODEL_KEY\n"
               "    blank: $EMPTY\n    headers:\n      $literal_key: v\n");
  auto cfg = AppConfig::from_file();
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  const auto& extra = cfg->models[0].extra.get();
  EXPECT_EQ(extra["api_key"], "sk-123");
  EXPECT_EQ(extra["note"], "pre$MODEL_KEY");
  EXPECT_EQ(extra["blank"], "");
  EXPECT_TRUE(extra["headers"].contains("$literal_key"));
  // An unset variable fails the whole load instead of leaving the text or an empty value behind.
  write_config(std::string(kSandbox) + "log_level: $NOT_SET_ANYWHERE\n");
  EXPECT_EQ(AppConfig::from_file().error(),
            "Environment variable NOT_SET_ANYWHERE not found for config value $NOT_SET_ANYWHERE");
  // Substituted text still fills numeric fields.
  env().set("LIMIT", "77");
  write_config(std::string(kSandbox) + "max_recursion_limit: $LIMIT\n");
  EXPECT_EQ(AppConfig::from_file()->max_recursion_limit, 77);
}

TEST_F(AppConfigLoad, ExtensionsDocumentReplacesTheSection) {
  write_config(std::string(kSandbox) + "extensions:\n  mcpServers:\n    inline: {url: http://x}\n");
  auto cfg = AppConfig::from_file();
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  // The inline server is gone even though no extensions document exists yet, so the section in
  // config.yaml is not a fallback.
  EXPECT_TRUE(cfg->extensions.mcp_servers.empty());
  testing::write_text(tmp_.path() / "extensions_config.json",
                      R"({"mcpServers": {"doc": {"type": "http", "url": "http://127.0.0.1:1/mcp"}}})");
  cfg = AppConfig::from_file();
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  ASSERT_EQ(cfg->extensions.mcp_servers.size(), 1u);
  EXPECT_EQ(cfg->extensions.mcp_servers[0].first, "doc");
  testing::write_text(tmp_.path() / "extensions_config.json", "{broken");
  // A present but broken document is an error; only an absent one gives an empty server list.
  EXPECT_THAT(AppConfig::from_file().error(), HasSubstr("is not valid JSON"));
}

TEST_F(AppConfigLoad, KeepsUnknownTopLevelKeysAndIndexesFirstNames) {
  // config_version and channels have no field of their own and must survive in extra. The two
  // models share the name m to show which one a lookup returns.
  write_config(std::string(kSandbox) +
               "config_version: 3\nchannels: {a: 1}\nmodels:\n  - {name: m, use: a:b, model: first}\n"
               "  - {name: m, use: a:b, model: second}\ntools:\n  - {name: t, group: g, use: a:t, max_results: 5}\n");
  auto cfg = AppConfig::from_file();
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  EXPECT_EQ(cfg->extra.get()["config_version"], 3);
  EXPECT_TRUE(cfg->extra.get().contains("channels"));
  EXPECT_EQ(cfg->get_model_config("m")->model, "first");
  EXPECT_EQ(cfg->get_tool_config("t")->extra.get()["max_results"], 5);
  // A tool that names group g does not declare that group, so the lookup gives null.
  EXPECT_EQ(cfg->get_tool_group_config("g"), nullptr);
  // A copy answers from its own entries.
  AppConfig copy = *cfg;
  copy.models[0].model = "changed";
  // A lookup index that still pointed into the source object would answer first here.
  EXPECT_EQ(copy.get_model_config("m")->model, "changed");
  EXPECT_EQ(cfg->get_model_config("m")->model, "first");
}

// The cached instance is tied to the path, the modification time and the content. Each step below
// changes one of them and checks both the reload and the log line that goes with it.
TEST_F(AppConfigLoad, CacheReloadsOnAnySignatureChange) {
  write_config(std::string(kSandbox) + "max_recursion_limit: 10\n");
  set_mtime(config_path(), 1000);
  auto first = get_app_config();
  ASSERT_TRUE(first.ok()) << first.error();
  // Counting loads catches a reload that the pointer comparison alone would not explain.
  auto loads = TEST_app_config_load_count();
  EXPECT_EQ(*get_app_config(), *first);  // unchanged file: the same instance
  EXPECT_EQ(TEST_app_config_load_count(), loads);

  // Same content, new mtime: reload with the mtime line.
  set_mtime(config_path(), 2000);
  LogCapture::clear();
  auto second = get_app_config();
  // Compares pointers, not contents: the document is the same but a new instance was built.
  EXPECT_NE(*second, *first);
  EXPECT_TRUE(LogCapture::contains("Config file has been modified (mtime:"));

  // Different content of the same size, same mtime: the digest notices.
  write_config(std::string(kSandbox) + "max_recursion_limit: 20\n");
  // Puts back the time of the previous load. 10 and 20 have the same number of digits, so nothing
  // but the bytes tells the two documents apart.
  set_mtime(config_path(), 2000);
  LogCapture::clear();
  auto third = get_app_config();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ((*third)->max_recursion_limit, 20);
  EXPECT_TRUE(LogCapture::contains("Config file content signature changed"));
  EXPECT_EQ((*first)->max_recursion_limit, 10);  // handed-out instances never change

  // Another path: reload without a line.
  testing::write_text(tmp_.path() / "other.yaml", std::string(kSandbox) + "max_recursion_limit: 30\n");
  // Only the variable changes here; the loader reads it on each call, so the new path takes effect
  // without a reset.
  env().set("KESTRUM_CONFIG_PATH", (tmp_.path() / "other.yaml").string());
  LogCapture::clear();
  EXPECT_EQ((*get_app_config())->max_recursion_limit, 30);
  EXPECT_FALSE(LogCapture::contains("reloading"));

  // An invalid edit fails every call and keeps the old instance out of service.
  testing::write_text(tmp_.path() / "other.yaml", "sandbox: [\n");
  EXPECT_FALSE(get_app_config().ok());
  EXPECT_FALSE(get_app_config().ok());
  fs::remove(tmp_.path() / "other.yaml");
  // The path came from the variable, so the error for the deleted file names that variable.
  EXPECT_THAT(get_app_config().error(), HasSubstr("KESTRUM_CONFIG_PATH"));
}

TEST_F(AppConfigLoad, PinnedInstanceIgnoresTheFileUntilReset) {
  write_config(std::string(kSandbox) + "max_recursion_limit: 10\n");
  auto pinned = std::make_shared<AppConfig>();
  pinned->max_recursion_limit = 99;
  // From here the given instance is served and edits to the file are not looked at.
  set_app_config(pinned);
  write_config(std::string(kSandbox) + "max_recursion_limit: 11\n");
  EXPECT_EQ((*get_app_config())->max_recursion_limit, 99);
  // Drops the pin, so the next call reads the document as it is now and returns 11.
  reset_app_config();
  EXPECT_EQ((*get_app_config())->max_recursion_limit, 11);
  set_app_config(pinned);
  // A forced reload ends the pin too. The write that follows shows the cache tracking the file
  // again, as 12 is picked up without another reset.
  EXPECT_EQ((*reload_app_config())->max_recursion_limit, 11);
  write_config(std::string(kSandbox) + "max_recursion_limit: 12\n");
  EXPECT_EQ((*get_app_config())->max_recursion_limit, 12);
}

TEST_F(AppConfigLoad, OverridesStackPerThread) {
  write_config(kSandbox);
  auto a = std::make_shared<AppConfig>();
  auto b = std::make_shared<AppConfig>();
  push_current_app_config(a);
  push_current_app_config(b);
  EXPECT_EQ(peek_current_app_config(), b);
  EXPECT_EQ(*get_app_config(), b);
  // Starts as a non-null pointer, so the null found after the join proves that the other thread
  // ran and saw no override.
  std::shared_ptr<const AppConfig> seen_elsewhere = a;
  std::thread([&] { seen_elsewhere = peek_current_app_config(); }).join();
  EXPECT_EQ(seen_elsewhere, nullptr);
  pop_current_app_config();
  EXPECT_EQ(peek_current_app_config(), a);
  pop_current_app_config();
  EXPECT_EQ(peek_current_app_config(), nullptr);
  // One pop more than there were pushes: an empty stack must stay empty and not fail.
  pop_current_app_config();
  EXPECT_EQ(peek_current_app_config(), nullptr);
}

TEST_F(AppConfigLoad, LoadsFanOutToTheSectionSettings) {
  int resets = 0;
  // The hook lambda captures nothing, so it reaches the local count through this static pointer.
  static int* counter = nullptr;
  counter = &resets;
  set_checkpointer_reset_hook([] { ++*counter; });
  // Clears what an earlier test may have left, so a first document without a checkpointer is no
  // change and the count stays 0.
  set_checkpointer_config(std::nullopt);
  write_config(std::string(kSandbox) +
               "title: {max_words: 3}\nacp_agents:\n  coder: {command: c, description: d}\n"
               "stream_bridge: {type: memory, queue_maxsize: 8}\n");
  ASSERT_TRUE(AppConfig::from_file().ok());
  EXPECT_EQ(get_title_config()->max_words, 3);
  EXPECT_EQ(get_stream_bridge_config()->queue_maxsize, 8);
  EXPECT_EQ(get_acp_agents()->count("coder"), 1u);
  EXPECT_EQ(resets, 0);
  write_config(std::string(kSandbox) + "checkpointer: {type: sqlite}\n");
  ASSERT_TRUE(AppConfig::from_file().ok());
  // Going from no checkpointer to sqlite fires the hook once; loading the same section again must
  // not fire it.
  EXPECT_EQ(resets, 1);
  ASSERT_TRUE(AppConfig::from_file().ok());
  EXPECT_EQ(resets, 1);
  // Sections missing from the newer document are cleared, not left at the values of the load
  // before.
  EXPECT_EQ(get_stream_bridge_config(), nullptr);
  EXPECT_TRUE(get_acp_agents()->empty());
  write_config(std::string(kSandbox) + "checkpointer: {connection_string: x}\n");
  EXPECT_THAT(AppConfig::from_file().error(), HasSubstr("checkpointer.type"));
  // The hook writes to a local of this test, so it must be removed before the test returns. The
  // other two calls undo process-wide settings for later tests.
  set_checkpointer_reset_hook(nullptr);
  set_checkpointer_config(std::nullopt);
  reset_title_config();
}

// The same missing document is acceptable to ensure_config_loaded and an error for get_app_config.
TEST_F(AppConfigLoad, EnsureLoadedIgnoresAMissingDocument) {
  env().unset("KESTRUM_CONFIG_PATH");
  set_checkpointer_config(std::nullopt);
  EXPECT_TRUE(ensure_config_loaded().ok());
  EXPECT_EQ(get_checkpointer_config(), nullptr);
  EXPECT_THAT(get_app_config().error(), HasSubstr("`config.yaml` file not found"));
}

TEST_F(AppConfigLoad, NoDotEnvIsRead) {
  // The supervisor's environment is the whole input: a .env beside the document changes nothing.
  testing::write_text(tmp_.path() / ".env", "FROM_DOTENV=1\n");
  write_config(std::string(kSandbox) + "log_level: $FROM_DOTENV\n");
  EXPECT_THAT(AppConfig::from_file().error(), HasSubstr("FROM_DOTENV not found"));
}

TEST(ReloadBoundary, RegistryAndDescriptions) {
  std::vector<std::string> keys;
  for (const auto& f : iter_startup_only_field_paths()) keys.emplace_back(f.key);
  // Compares order as well as content, so adding, removing or moving a registry entry means
  // updating this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"database", "checkpointer", "run_events", "stream_bridge", "sandbox",
                                            "log_level", "logging", "channels", "channel_connections", "scheduler",
                                            "run_ownership"}));
  EXPECT_TRUE(is_startup_only_field("database"));
  // Keys are matched whole: a path inside a startup-only section is not itself in the registry.
  EXPECT_FALSE(is_startup_only_field("database.url"));
  EXPECT_FALSE(is_startup_only_field("models"));
  auto d = format_field_description("log_level", "  Level of the loggers.\n");
  ASSERT_TRUE(d.ok());
  EXPECT_THAT(*d, ::testing::StartsWith("startup-only: "));
  // The given text is trimmed and follows the generated part after a blank line.
  EXPECT_THAT(*d, ::testing::EndsWith("\n\nLevel of the loggers."));
  // A field outside the registry has no startup-only description, so the call fails.
  EXPECT_FALSE(format_field_description("models").ok());
}

TEST(LoggingLevels, NamesMapToNumbers) {
  // Spaces and letter case are ignored. An unknown name and a missing one both fall back to 20.
  EXPECT_EQ(logging_level_from_config(" warn "), 30);
  EXPECT_EQ(logging_level_from_config("Critical"), 50);
  EXPECT_EQ(logging_level_from_config("debug"), 10);
  EXPECT_EQ(logging_level_from_config("verbose"), 20);
  EXPECT_EQ(logging_level_from_config(std::nullopt), 20);
  AppConfig cfg;
  EXPECT_FALSE(is_trace_correlation_enabled(&cfg));
  cfg.logging.enhance.enabled = true;
  EXPECT_TRUE(is_trace_correlation_enabled(&cfg));
  // A null config is allowed and counts as switched off.
  EXPECT_FALSE(is_trace_correlation_enabled(nullptr));
}

}  // namespace
}  // namespace kestrum::config
