// The settings, key, preset, prompt-library and template commands through the command table:
// argument handling, reply forms, and the built-in templates byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "desktop/src/libraries/templates.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/app/registry.hpp"
#include "desktop/tests/call_helpers.hpp"
#include "desktop/tests/libraries_test_env.hpp"

namespace linvo::app {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::LibrariesEnv;
using testing::read_text;
using testing::write_text;
using ::testing::StartsWith;

class LibraryCommands : public ::testing::Test {
 protected:
  LibrariesEnv env;
  shell::App app{env.config, 1, 1};
  const shell::CommandTable& table = command_table();

  shell::Json ok(const std::string& name, shell::Json payload = shell::Json::object()) {
    auto a = call(app, table, name, std::move(payload));
    EXPECT_TRUE(a->ok) << name << ": " << a->json;
    return a->ok ? shell::Json::parse(a->json) : shell::Json();
  }
  std::string rejected(const std::string& name, shell::Json payload = shell::Json::object()) {
    auto a = call(app, table, name, std::move(payload));
    EXPECT_FALSE(a->ok) << name << ": " << a->json;
    return a->ok ? std::string() : shell::Json::parse(a->json).get<std::string>();
  }
};

TEST_F(LibraryCommands, EveryCommandIsRegistered) {
  for (const char* name : {"load_settings", "save_settings", "byok_status", "byok_set", "byok_get", "byok_migrate",
                           "api_key_status", "default_templates", "list_presets", "save_preset", "rename_preset",
                           "delete_preset", "read_preset_file", "export_preset", "list_promptlibs", "load_promptlib",
                           "save_promptlib", "delete_promptlib", "migrate_promptlib_save"})
    EXPECT_NE(table.find(name), nullptr) << name;
  EXPECT_TRUE(table.failures().empty()) << table.failures().front();
}

TEST_F(LibraryCommands, SettingsRoundTripAndCommandsWithoutKeysIgnoreThePayload) {
  EXPECT_EQ(ok("load_settings", {{"unrelated", 1}}), shell::Json());
  EXPECT_EQ(ok("save_settings", {{"json", "not json"}}), shell::Json());
  EXPECT_EQ(ok("load_settings"), shell::Json("not json"));
  EXPECT_EQ(ok("byok_migrate", {{"x", true}}), shell::Json(true));
  EXPECT_EQ(ok("list_presets", {{"x", 1}}), shell::Json::parse(R"({"presets":[],"warnings":[]})"));
  EXPECT_EQ(ok("list_promptlibs", {{"x", 1}}), shell::Json::array());
  EXPECT_THAT(rejected("save_settings"), StartsWith("invalid args `json` for command `save_settings`"));
}

// A library folder that exists but cannot be listed (here a file in its place; out of descriptors
// in the field) is an error: an empty list would tell the page that the user's libraries are gone.
TEST_F(LibraryCommands, ListingsOfAnUnreadableFolderFail) {
  struct Case {
    const char* command;
    const char* folder;
  } cases[] = {{"list_rulelibs", "rulelibs"}, {"list_termbases", "assets/termbases"},
               {"list_categories", "assets/categories"}, {"list_promptlibs", "promptlibs"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const fs::path folder = env.app_data() / c.folder;
    fs::remove_all(folder);
    EXPECT_EQ(ok(c.command), shell::Json::array()) << "a missing folder lists nothing";
    fs::create_directories(folder.parent_path());
    write_text(folder, "not a folder");
    EXPECT_THAT(rejected(c.command), StartsWith("LIBRARY_FOLDER_UNREADABLE:"));
  }
}

TEST_F(LibraryCommands, KeysOnlyEverComeBackMasked) {
  write_text(env.settings(), R"({"anthropicKey":"sk-ant-0000-wxyz","ui":{"lang":"zh"}})");
  EXPECT_EQ(ok("load_settings"), shell::Json(R"({"ui":{"lang":"zh"}})"));
  EXPECT_EQ(ok("byok_migrate"), shell::Json(true));
  EXPECT_EQ(read_text(env.settings()), R"({"ui":{"lang":"zh"}})");
  EXPECT_EQ(ok("byok_status", {{"provider", "anthropic"}}),
            shell::Json::parse(R"({"configured":true,"source":"keyring","suffix":"wxyz","store":"files"})"));
  EXPECT_EQ(ok("byok_set", {{"provider", "anthropic"}, {"key", " "}}), shell::Json());
  EXPECT_EQ(ok("byok_status", {{"provider", "anthropic"}}),
            shell::Json::parse(R"({"configured":false,"source":"none","suffix":null,"store":null})"));
  EXPECT_EQ(rejected("byok_status", {{"provider", "Anthropic"}}), "该模型服务尚未启用，请先在“模型与服务”中完成配置");
  EXPECT_EQ(rejected("byok_set", {{"provider", "openai"}, {"key", "k"}}),
            "该模型服务尚未启用，请先在“模型与服务”中完成配置");

  EXPECT_THAT(rejected("byok_get", {{"provider", "anthropic"}}), StartsWith("byok_get 已退役"));
  EXPECT_THAT(rejected("byok_get"), StartsWith("invalid args `provider` for command `byok_get`"));
  EXPECT_EQ(ok("api_key_status"), shell::Json(false));
}

TEST_F(LibraryCommands, ExpectedRevisionMustBeANonNegativeInteger) {
  fs::create_directories(env.app_data() / "promptlibs");
  write_text(env.app_data() / "promptlibs" / "lib.json", "corrupt");
  const shell::Json lib = {{"name", "n"}};
  for (const shell::Json& bad : {shell::Json(-1), shell::Json(1.5), shell::Json("3"), shell::Json(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THAT(rejected("save_promptlib", {{"id", "lib"}, {"lib", lib}, {"expectedRevision", bad}}),
                StartsWith("invalid args `expectedRevision` for command `save_promptlib`"));
    EXPECT_THAT(rejected("delete_promptlib", {{"id", "lib"}, {"expectedRevision", bad}}),
                StartsWith("invalid args `expectedRevision` for command `delete_promptlib`"));
  }
  EXPECT_THAT(rejected("save_promptlib", {{"id", "lib"}, {"lib", lib}}),
              StartsWith("invalid args `expectedRevision` for command `save_promptlib`"));
  EXPECT_EQ(read_text(env.app_data() / "promptlibs" / "lib.json"), "corrupt") << "nothing was read or written";

  EXPECT_EQ(ok("save_promptlib", {{"id", "fresh"}, {"lib", lib}, {"expectedRevision", 0}}), shell::Json(1));
  // The positional form of the record is accepted too.
  EXPECT_EQ(ok("save_promptlib", {{"id", "fresh"}, {"lib", shell::Json::array({2, 0, "n2"})}, {"expectedRevision", 1}}),
            shell::Json(2));
  shell::Json loaded = ok("load_promptlib", {{"id", "fresh"}});
  EXPECT_EQ(loaded["lib"]["name"], "n2");
  EXPECT_EQ(loaded["lib"]["schemaVersion"], 2);
  EXPECT_EQ(loaded["lib"]["revision"], 2);
  EXPECT_EQ(loaded["digest"].get<std::string>().size(), 8u);
  EXPECT_EQ(ok("load_promptlib", {{"id", "absent"}}), shell::Json());
  EXPECT_EQ(rejected("load_promptlib", {{"id", "a/b"}}), "库 id 非法(仅 [A-Za-z0-9_-]{1,64})");
  EXPECT_EQ(ok("migrate_promptlib_save", {{"sourceKey", "preset:x"}, {"lib", lib}})["created"], true);
}

TEST_F(LibraryCommands, PresetRecordsAndTheirReplies) {
  EXPECT_EQ(ok("save_preset", {{"preset", {{"name", " p "}, {"translateInstructions", "t"}}}}),
            shell::Json::parse(R"({"name":"p","translateInstructions":"t","reviewInstructions":""})"));
  EXPECT_THAT(rejected("save_preset", {{"preset", {{"translateInstructions", "t"}}}}),
              StartsWith("invalid args `preset` for command `save_preset`"));
  EXPECT_THAT(rejected("save_preset", {{"preset", shell::Json::array()}}), ::testing::HasSubstr("struct Preset with 3 elements"));
  EXPECT_EQ(ok("rename_preset", {{"oldName", "p"}, {"newName", "q"}})["name"], "q");
  EXPECT_EQ(ok("list_presets")["presets"].size(), 1u);
  EXPECT_EQ(ok("delete_preset", {{"name", "q"}}), shell::Json());
  EXPECT_EQ(rejected("read_preset_file", {{"path", (env.docs / "x.txt").string()}}).empty(), false);
  // Without a window the export cannot ask where to write.
  EXPECT_EQ(ok("save_preset", {{"preset", {{"name", "e"}, {"reviewInstructions", "r"}}}})["name"], "e");
  EXPECT_FALSE(rejected("export_preset", {{"name", "e"}}).empty());
}

TEST_F(LibraryCommands, DefaultTemplatesAreTheBuiltInTextsByteForByte) {
  shell::Json t = ok("default_templates");
  EXPECT_EQ(t["review"], shell::Json("")) << "an empty text, not null";
  EXPECT_TRUE(t["contractVersion"].is_number_unsigned());
  EXPECT_EQ(t["contractVersion"], 1);
  struct Case {
    const char* key;
    std::string_view constant;
    std::size_t bytes, line_feeds;
    bool ends_with_line_feed;
    const char* sha256;
  } cases[] = {
      {"translate", libraries::kDefaultTranslateInstructions, 895, 4, false,
       "16e1295d3415a693c29b69ceea30fb8b8121b9a2d2413f174bf2d08c786ad529"},
      {"translateBase", libraries::kTranslateBase, 807, 6, true, "1353c6d32601961d1495af72f7718f15e7335dc0ac50196f85fbe4f91ea9837a"},
      {"reviewBase", libraries::kReviewBase, 850, 5, true, "9f4acc851f1689fbcefd66125ab52828a0f522f81915d16006c8f285a7fb29a8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string text = t[c.key].get<std::string>();
    EXPECT_EQ(text, c.constant) << "the front end and the prompts share one text";
    EXPECT_EQ(text.size(), c.bytes);
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), c.line_feeds);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.back() == '\n', c.ends_with_line_feed);
    EXPECT_EQ(base::sha256_hex(text), c.sha256);
  }
  EXPECT_THAT(t["translate"].get<std::string>(), StartsWith("- 术语:命中术语库的词严格按库中译法;"));
  EXPECT_THAT(t["translateBase"].get<std::string>(), ::testing::HasSubstr("不\"修复\"源文"));
  EXPECT_THAT(t["reviewBase"].get<std::string>(), ::testing::HasSubstr("不为'更优雅'重写"));
}

}  // namespace
}  // namespace linvo::app
