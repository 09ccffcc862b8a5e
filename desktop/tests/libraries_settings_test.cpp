// The settings document and the user's own model keys: storage of the opaque text, the keys
// that never travel back, the move of legacy keys into the credential store, and the key
// resolution of the model jobs on both release channels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/src/auth/byok_keys.hpp"
#include "desktop/src/libraries/byok.hpp"
#include "desktop/src/libraries/settings.hpp"
#include "desktop/tests/libraries_test_env.hpp"

namespace linvo::app {
namespace {

namespace fs = std::filesystem;
using testing::LibrariesEnv;
using testing::read_text;
using testing::ScopedEnv;
using testing::ScriptedStore;
using testing::write_text;
using ::testing::HasSubstr;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Settings, StoresTheTextAsGivenAndLoadsNothingBeforeASave) {
  LibrariesEnv env;
  auto before = libraries::load_settings(env.config);
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_FALSE(before->has_value());

  for (std::string text : {std::string("not json {"), std::string(""), std::string("{ \"state\" : { \"x\" : 1 } }\n")}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(libraries::save_settings(env.config, text).ok());
    EXPECT_EQ(read_text(env.settings()), text);
    EXPECT_EQ(**libraries::load_settings(env.config), text);
  }
  EXPECT_EQ(names_in(env.app_data()), std::vector<std::string>{"settings.json"}) << "no temporary file is left";

}

// A file that is there but cannot be used never reads as "no settings": the page would start from
// nothing and its next save would replace the file. It reads as a text no JSON reader takes, which
// the page refuses to save over, and the file stays as it was.
TEST(Settings, AFileThatIsThereButCannotBeUsedIsNeverReadAsNoSettings) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"bytes that are not UTF-8", [](const fs::path& p) { write_text(p, std::string("{\"a\":\"\xff\xfe\"}")); }},
      {"torn while holding a key", [](const fs::path& p) { write_text(p, R"({"ui":{"engine":{"kind":"cloud"}},"anthropicKey":"sk-ant-sec)"); }},
      {"not a regular file", [](const fs::path& p) { fs::create_directories(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LibrariesEnv env;
    c.make(env.settings());
    auto loaded = libraries::load_settings(env.config);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, libraries::kUnusableSettingsText);
    EXPECT_TRUE(nlohmann::json::parse(**loaded, nullptr, false).is_discarded()) << "the page must not read it as settings";
  }
}

TEST(Settings, LegacyKeyMembersNeverTravelBack) {
  LibrariesEnv env;
  struct Case {
    std::string stored;
    std::string loaded;
  } cases[] = {
      {R"({"anthropicKey":"sk-ant-secret","state":{"petAgentEnabled":true},"deepseekKey":"ds-secret"})",
       R"({"state":{"petAgentEnabled":true}})"},
      // Only texts can be keys; other values stay, as the migration leaves them.
      {R"({"deepseekKey":5,"anthropicKey":"k"})", R"({"deepseekKey":5})"},
      // Nothing to leave out: the text comes back byte for byte, spacing included.
      {"{ \"b\": 1, \"a\": 2 }", "{ \"b\": 1, \"a\": 2 }"},
      {R"(["anthropicKey","sk"])", R"(["anthropicKey","sk"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    write_text(env.settings(), c.stored);
    EXPECT_EQ(**libraries::load_settings(env.config), c.loaded);
  }
}

TEST(Settings, ASaveFromTheFrontEndKeepsAKeyThatWasNotMovedYet) {
  LibrariesEnv env;
  write_text(env.settings(), R"({"anthropicKey":"sk-ant-secret","deepseekKey":"  ","theme":"dark"})");
  // The front end saw the document without the key and saves it back changed.
  ASSERT_TRUE(libraries::save_settings(env.config, R"({"theme":"light"})").ok());
  EXPECT_EQ(read_text(env.settings()), R"({"anthropicKey":"sk-ant-secret","theme":"light"})");
  // A text that carries the member itself wins, and a non-object text is stored as given.
  ASSERT_TRUE(libraries::save_settings(env.config, R"({"anthropicKey":"new","theme":"x"})").ok());
  EXPECT_EQ(read_text(env.settings()), R"({"anthropicKey":"new","theme":"x"})");
  ASSERT_TRUE(libraries::save_settings(env.config, "[1]").ok());
  EXPECT_EQ(read_text(env.settings()), "[1]");
}

TEST(Settings, ConcurrentSavesNeverShareATemporaryFile) {
  LibrariesEnv env;
  constexpr int kThreads = 6, kRounds = 25;
  std::vector<std::string> texts;
  for (int t = 0; t < kThreads; ++t) texts.push_back("{\"writer\":" + std::to_string(t) + ",\"pad\":\"" + std::string(4000 + t * 777, 'x') + "\"}");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i)
        if (!libraries::save_settings(env.config, texts[t]).ok()) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::string final_text = read_text(env.settings());
  EXPECT_NE(std::find(texts.begin(), texts.end(), final_text), texts.end()) << "the file is one whole text";
  EXPECT_EQ(names_in(env.app_data()), std::vector<std::string>{"settings.json"});
}

// ---- moving legacy keys into the store ----

TEST(ByokMigrate, MovesVerifiedKeysAndLeavesEverythingElse) {
  struct Case {
    const char* label;
    std::optional<std::string> file;  // none: no settings file
    bool result;
    std::optional<std::string> file_after;  // none: unchanged
    std::map<std::string, std::string> stored;
  } cases[] = {
      {"no file", std::nullopt, true, std::nullopt, {}},
      {"not json", "{oops", true, std::nullopt, {}},
      {"an array", R"(["anthropicKey"])", true, std::nullopt, {}},
      {"nothing to move", R"({"theme": "dark"})", true, std::nullopt, {}},
      {"a number is no key", R"({"deepseekKey": 7})", true, std::nullopt, {}},
      {"blank key: removed, nothing stored", R"({"anthropicKey": "", "z": 1})", true, R"({"z":1})", {}},
      {"both keys", R"({"state": {"b": 1, "a": 2}, "deepseekKey": " ds-key ", "anthropicKey": "sk-ant"})", true,
       R"({"state":{"a":2,"b":1}})", {{"byok_anthropic", "sk-ant"}, {"byok_deepseek", " ds-key "}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LibrariesEnv env;
    if (c.file) write_text(env.settings(), *c.file);
    ScriptedStore store;
    EXPECT_EQ(libraries::byok_migrate(env.config, store), c.result);
    if (c.file) {
      EXPECT_EQ(read_text(env.settings()), c.file_after.value_or(*c.file));
    }
    if (!c.file) {
      EXPECT_FALSE(fs::exists(env.settings()));
    }
    EXPECT_EQ(store.entries, c.stored);
  }
}

TEST(Settings, ATornFileHoldingAKeyIsNeverReturnedAndNotCountedAsMigrated) {
  LibrariesEnv env;
  const std::string torn = R"({"state":{"theme":"dark"},"anthropicKey":"sk-ant-sec)";
  write_text(env.settings(), torn);
  auto loaded = libraries::load_settings(env.config);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_THAT(**loaded, ::testing::Not(HasSubstr("sk-ant")));
  ScriptedStore store;
  EXPECT_FALSE(libraries::byok_migrate(env.config, store));
  EXPECT_EQ(read_text(env.settings()), torn);  // left for the user, byte for byte
  EXPECT_TRUE(store.entries.empty());
  // Torn without a key: returned as it is, as any text the front end stored.
  write_text(env.settings(), "{\"state\":{\"th");
  EXPECT_EQ(**libraries::load_settings(env.config), "{\"state\":{\"th");
  EXPECT_TRUE(libraries::byok_migrate(env.config, store));
}

TEST(ByokMigrate, AFailedOrUnverifiedMoveLeavesTheFileByteForByte) {
  const std::string original = R"({ "anthropicKey": "sk-ant", "deepseekKey": "ds" })";
  struct Case {
    const char* label;
    std::optional<std::string> fail_set;
    std::optional<std::string> read_back;
    std::optional<std::string> fail_get;
  } cases[] = {
      {"store refuses", std::string("keyring set: locked"), std::nullopt, std::nullopt},
      {"read-back differs", std::nullopt, std::string("sk-an"), std::nullopt},
      {"read-back fails", std::nullopt, std::nullopt, std::string("keyring get: gone")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LibrariesEnv env;
    write_text(env.settings(), original);
    ScriptedStore store;
    store.fail_set = c.fail_set;
    store.read_back = c.read_back;
    store.fail_get = c.fail_get;
    EXPECT_FALSE(libraries::byok_migrate(env.config, store));
    EXPECT_EQ(read_text(env.settings()), original);
    EXPECT_EQ(store.sets, 1) << "the first failure ends the move";
  }
  ScriptedStore lying;
  lying.read_back = "other";
  auto r = auth::byok_migrate_from_settings(lying, nlohmann::json::parse(original));
  EXPECT_EQ(r.error, "anthropicKey keyring 回读校验失败(不删源值)");
  EXPECT_TRUE(r.removable.empty());
}

// The first key reaches the store, the second fails: the stored one leaves the file at once, so
// that neither this start nor a later save of the page carries it in the clear.
TEST(ByokMigrate, AKeyStoredBeforeAFailureLeavesTheFile) {
  LibrariesEnv env;
  write_text(env.settings(), R"({"anthropicKey":"sk-ant","deepseekKey":"ds","theme":"dark"})");
  ScriptedStore store;
  store.fail_set_after = 1;
  store.fail_set = "keyring set: locked";
  EXPECT_FALSE(libraries::byok_migrate(env.config, store));
  EXPECT_EQ(store.entries.at("byok_anthropic"), "sk-ant");
  EXPECT_EQ(read_text(env.settings()), R"({"deepseekKey":"ds","theme":"dark"})");
  ASSERT_TRUE(libraries::save_settings(env.config, R"({"theme":"light"})").ok());
  EXPECT_EQ(read_text(env.settings()), R"({"deepseekKey":"ds","theme":"light"})") << "only the unmoved key is kept";
}

TEST(ByokMigrate, AFailedRewriteIsReportedAndASecondRunFinishesTheMove) {
  LibrariesEnv env;
  const std::string original = R"({"anthropicKey":"sk-ant","theme":"dark"})";
  write_text(env.settings(), original);
  ScriptedStore store;
  auto failing = [](const fs::path&, std::string_view) -> base::Result<void> { return base::Error{"No space left on device"}; };
  EXPECT_FALSE(libraries::byok_migrate_at(env.settings(), store, failing)) << "the key is still in the file in the clear";
  EXPECT_EQ(store.entries.at("byok_anthropic"), "sk-ant");
  EXPECT_EQ(read_text(env.settings()), original);

  EXPECT_TRUE(libraries::byok_migrate(env.config, store));
  EXPECT_EQ(read_text(env.settings()), R"({"theme":"dark"})");
  EXPECT_EQ(store.sets, 2) << "the value is stored and verified again before the member goes";
}

// ---- status, setting and resolving keys ----

TEST(ByokKeys, StatusAndResolutionOverStoreAndEnvironment) {
  // stored: none, blank, a key; environment: unset, blank, a key; for both providers. The
  // status does not depend on the channel; resolution is shown for "dev".
  const std::optional<std::string> kNone;
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> env;
    std::string provider;
    std::string source;
    std::optional<std::string> suffix;
    std::string resolved;  // the key, or the error text
    bool resolves;
  } cases[] = {
      {kNone, kNone, "anthropic", "none", kNone, std::string(libraries::kAnthropicKeyMissing), false},
      {kNone, "  ", "anthropic", "none", kNone, std::string(libraries::kAnthropicKeyMissing), false},
      {kNone, "sk-env", "anthropic", "environment", kNone, "sk-env", true},
      {"   ", kNone, "anthropic", "none", kNone, std::string(libraries::kAnthropicKeyMissing), false},
      {"   ", "  ", "anthropic", "none", kNone, std::string(libraries::kAnthropicKeyMissing), false},
      {"   ", "sk-env", "anthropic", "environment", kNone, "sk-env", true},
      {" sk-stored-1234", kNone, "anthropic", "keyring", "1234", " sk-stored-1234", true},
      {" sk-stored-1234", "  ", "anthropic", "keyring", "1234", " sk-stored-1234", true},
      {" sk-stored-1234", "sk-env", "anthropic", "keyring", "1234", " sk-stored-1234", true},
      {kNone, kNone, "deepseek", "none", kNone, std::string(libraries::kDeepseekKeyMissing), false},
      {kNone, "  ", "deepseek", "none", kNone, std::string(libraries::kDeepseekKeyMissing), false},
      {kNone, "sk-env", "deepseek", "none", kNone, std::string(libraries::kDeepseekKeyMissing), false},
      {"   ", kNone, "deepseek", "none", kNone, std::string(libraries::kDeepseekKeyMissing), false},
      {"   ", "  ", "deepseek", "none", kNone, std::string(libraries::kDeepseekKeyMissing), false},
      {"   ", "sk-env", "deepseek", "none", kNone, std::string(libraries::kDeepseekKeyMissing), false},
      {"ds-key-wxyz\n", kNone, "deepseek", "keyring", "xyz\n", "ds-key-wxyz\n", true},
      {"ds-key-wxyz\n", "  ", "deepseek", "keyring", "xyz\n", "ds-key-wxyz\n", true},
      {"ds-key-wxyz\n", "sk-env", "deepseek", "keyring", "xyz\n", "ds-key-wxyz\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " stored=" + c.stored.value_or("<none>") + " env=" + c.env.value_or("<unset>"));
    ScriptedStore store;
    if (c.stored) store.entries[std::string(*auth::byok_entry_of(c.provider))] = *c.stored;
    ScopedEnv env("ANTHROPIC_API_KEY", c.env);

    auto status = libraries::byok_status(store, c.provider);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(status->configured, c.source != "none");
    EXPECT_EQ(status->source, c.source);
    EXPECT_EQ(status->suffix, c.suffix);
    EXPECT_EQ(status->store, c.source == "keyring" ? std::optional<std::string>("files") : std::nullopt);
    if (c.source == "keyring") {
      // The desktop keyring is named only when the store really is one.
      store.kept_in = platform::CredentialBackend::secret_service;
      EXPECT_EQ(libraries::byok_status(store, c.provider)->store, "secret-service");
    }

    auto dev = libraries::byok_resolve_key_on("dev", &store, c.provider);
    EXPECT_EQ(dev.ok(), c.resolves);
    EXPECT_EQ(dev.ok() ? *dev : dev.error(), c.resolved);

    auto beta = libraries::byok_resolve_key_on("cloud-only-beta", &store, c.provider);
    ASSERT_FALSE(beta.ok());
    EXPECT_EQ(beta.error(), libraries::kCloudOnlyChannel);
  }
  EXPECT_EQ(libraries::byok_resolve_key_on("cloud-only-beta", nullptr, "openai").error(), libraries::kCloudOnlyChannel);
}

TEST(ByokKeys, SuffixCountsCharactersNotBytes) {
  struct Case {
    std::string key, suffix;
  } cases[] = {{"0123456789", "6789"}, {"ab", "ab"}, {"密钥一二三", "钥一二三"}, {"key\n", "key\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ScriptedStore store;
    store.entries["byok_anthropic"] = c.key;
    EXPECT_EQ(libraries::byok_status(store, "anthropic")->suffix, c.suffix);
  }
}

TEST(ByokKeys, RefusalsAndStoreFailures) {
  ScriptedStore store;
  for (std::string p : {"Anthropic", "openai", " deepseek", ""}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(libraries::byok_status(store, p).error(), libraries::kProviderNotEnabled);
    EXPECT_EQ(libraries::byok_set(store, p, "k").error(), libraries::kProviderNotEnabled);
    EXPECT_EQ(libraries::byok_resolve_key_on("dev", &store, p).error(), libraries::kProviderNotEnabled);
  }
  EXPECT_EQ(store.sets, 0) << "an unknown provider never touches the store";
  EXPECT_EQ(auth::byok_key_set(store, "openai", "k").error(), "未知 provider: openai");

  ASSERT_TRUE(libraries::byok_set(store, "deepseek", "  ds  ").ok());
  EXPECT_EQ(store.entries.at("byok_deepseek"), "  ds  ") << "stored untrimmed";
  ASSERT_TRUE(libraries::byok_set(store, "deepseek", " \t\n").ok());
  EXPECT_FALSE(store.entries.contains("byok_deepseek")) << "a blank key deletes the entry";

  store.fail_get = "keyring get: bus gone";
  EXPECT_EQ(libraries::byok_status(store, "anthropic").error(), "keyring get: bus gone");
  ScopedEnv env("ANTHROPIC_API_KEY", "sk-env");
  EXPECT_EQ(*libraries::byok_resolve_key_on("dev", &store, "anthropic"), "sk-env") << "an unreadable store counts as no key";
  EXPECT_EQ(*libraries::byok_resolve_key_on("dev", nullptr, "anthropic"), "sk-env");
  store.fail_set = "keyring set: denied";
  EXPECT_EQ(libraries::byok_set(store, "anthropic", "k").error(), "keyring set: denied");
}

TEST(ByokKeys, ApiKeyStatusLooksAtTheEnvironmentOnly) {
  LibrariesEnv env;
  ASSERT_TRUE(libraries::byok_set(*env.store, "anthropic", "sk-stored").ok());
  struct Case {
    std::optional<std::string> value;
    bool expected;
  } cases[] = {{std::nullopt, false}, {"", false}, {" \t", false}, {"sk-env", true}, {std::string("\xff"), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv e("ANTHROPIC_API_KEY", c.value);
    EXPECT_EQ(libraries::api_key_status(), c.expected);
  }
}

TEST(ByokKeys, TheFileStoreOfTheProgramHoldsKeysInPrivateFiles) {
  LibrariesEnv env;
  ASSERT_TRUE(libraries::byok_set(*env.store, "anthropic", "sk-ant-abcd").ok());
  EXPECT_EQ(libraries::byok_status(*env.store, "anthropic")->suffix, "abcd");
  fs::path entry = env.credentials / "linvo-login" / "byok_anthropic";
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto via_program = auth::login_credential_store(env.config);
  ASSERT_TRUE(via_program.ok());
  EXPECT_EQ(via_program->get(), env.store.get()) << "tests never reach the desktop's own store";
}

}  // namespace
}  // namespace linvo::app
