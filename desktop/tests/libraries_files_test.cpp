// Local mining, text files, and the rule/asset library commands through the command table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/libraries/local_mining.hpp"
#include "desktop/src/libraries/text_files.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/app/registry.hpp"
#include "desktop/tests/call_helpers.hpp"
#include "desktop/tests/docs_test_env.hpp"

namespace linvo::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::DocsEnv;
using testing::read_text;
using testing::write_text;

const fs::path kMining = fs::path(LINVO_FIXTURES_DIR) / "mining";

class LocalMining : public ::testing::Test {
 protected:
  DocsEnv env;
  fs::path orig = env.docs / "orig.sdlxliff";
  fs::path fin = env.docs / "final.sdlxliff";
  void SetUp() override {
    fs::copy_file(kMining / "orig.sdlxliff", orig);
    fs::copy_file(kMining / "final.sdlxliff", fin);
  }
};

TEST_F(LocalMining, CorrectionsAndAlignmentCounts) {
  // The final file drops mids 6 and 7, adds 8, rewords the source of 4 and only retags the source
  // of 3; targets change in 1 (one character: low value), 2, and the locked 5.
  auto r = libraries::mine_corrections(env.config, orig.string(), fin.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->report.orig_only, 2u);
  EXPECT_EQ(r->report.final_only, 1u);
  EXPECT_EQ(r->report.src_mismatch, 1u);
  EXPECT_EQ(r->report.low_value, 1u);
  std::vector<std::string> cands;
  for (const auto& c : r->cands)
    cands.push_back(c.old_text + ">" + c.new_text + " " + std::to_string(c.freq) + " " + c.sample +
                    (c.low_value ? " low" : ""));
  EXPECT_THAT(cands, ElementsAre("个>种 1 This is a device. low", "紧固件>固定装置 1 The fastener."));
}

TEST_F(LocalMining, SameFileTwiceLinesUpExactly) {
  auto r = libraries::mine_corrections(env.config, orig.string(), orig.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->report.orig_only, 0u);
  EXPECT_EQ(r->report.final_only, 0u);
  EXPECT_EQ(r->report.src_mismatch, 0u);
  EXPECT_TRUE(r->cands.empty());
}

TEST_F(LocalMining, RefusalsAndReadFailures) {
  const fs::path inside = env.app_data() / "orig.sdlxliff";
  fs::copy_file(orig, inside);
  const fs::path not_utf8 = env.docs / "latin1.sdlxliff";
  write_text(not_utf8, "<xliff>\xe9</xliff>");
  struct Case {
    const char* what;
    fs::path a, b;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{
           {"original inside a protected root, final missing", inside, env.docs / "nope", "HOST_PATH_IN_LINVO_TREE"},
           {"final inside a protected root", orig, inside, "HOST_PATH_IN_LINVO_TREE"},
           {"original not UTF-8", not_utf8, fin, "stream did not contain valid UTF-8"}}) {
    SCOPED_TRACE(c.what);
    auto r = libraries::mine_corrections(env.config, c.a.string(), c.b.string());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith(c.prefix));
  }
}

TEST_F(LocalMining, EmptyPairsGiveNoCandidates) { EXPECT_TRUE(libraries::mine_candidates({}).empty()); }

class TextFiles : public ::testing::Test {
 protected:
  DocsEnv env;
};

TEST_F(TextFiles, ReadReturnsTheBytesUnchanged) {
  const std::string text = "\xEF\xBB\xBF" "术语\tterm\r\nline two\r";
  write_text(env.docs / "terms.txt", text);
  auto r = libraries::read_text_file(env.config, (env.docs / "terms.txt").string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, text);
}

TEST_F(TextFiles, ReadRefusals) {
  write_text(env.docs / "latin1.txt", "caf\xe9");
  write_text(env.docs / "big.txt", std::string(1000, 'x'));
  write_text(env.app_data() / "settings.json", "{}");
  struct Case {
    const char* what;
    fs::path path;
    std::size_t limit;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{
           {"not UTF-8", env.docs / "latin1.txt", libraries::kTextFileMaxBytes, "读取失败: stream did not contain valid UTF-8"},
           {"missing", env.docs / "missing.txt", libraries::kTextFileMaxBytes, "读取失败: "},
           {"above the limit", env.docs / "big.txt", 999, "读取失败: 文件过大(超过 999 字节)"},
           {"inside the application data", env.app_data() / "settings.json", libraries::kTextFileMaxBytes, "HOST_PATH_IN_LINVO_TREE"}}) {
    SCOPED_TRACE(c.what);
    auto r = libraries::read_text_file(env.config, c.path.string(), c.limit);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith(c.prefix));
  }
  EXPECT_TRUE(libraries::read_text_file(env.config, (env.docs / "big.txt").string(), 1000)) << "a file of exactly the limit";
}

TEST_F(TextFiles, WriteReplacesTheTargetWhole) {
  const fs::path target = env.docs / "out.txt";
  write_text(target, "a much longer old content that must not survive");
  ASSERT_TRUE(libraries::write_text_file(env.config, target.string(), "新\r\n"));
  EXPECT_EQ(read_text(target), "新\r\n");
  for (const auto& e : fs::directory_iterator(env.docs)) EXPECT_EQ(e.path(), target) << "left behind";

  auto side = libraries::write_text_file(env.config, (env.docs / "a.sdlxliff.draft.json").string(), "x");
  ASSERT_FALSE(side);
  EXPECT_THAT(side.error(), StartsWith("HOST_PATH_"));
  EXPECT_FALSE(fs::exists(env.docs / "a.sdlxliff.draft.json"));
}

TEST_F(TextFiles, WriteKeepsTheTargetsModeAndRefusesAReadOnlyTarget) {
  const fs::path target = env.docs / "shared.txt";
  write_text(target, "old");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(libraries::write_text_file(env.config, target.string(), "new"));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  fs::permissions(target, fs::perms::owner_read);
  auto r = libraries::write_text_file(env.config, target.string(), "overwritten");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Permission denied");
  EXPECT_EQ(read_text(target), "new");
}

// ---- through the command table ----

class RuleAssetCommands : public ::testing::Test {
 protected:
  DocsEnv env;
  shell::App app{env.config, 1, 1};
  const shell::CommandTable& table = command_table();

  shell::Json ok(const std::string& name, shell::Json payload) {
    auto a = testing::call(app, table, name, std::move(payload));
    EXPECT_TRUE(a->ok) << name << ": " << a->json;
    return a->ok ? shell::Json::parse(a->json) : shell::Json();
  }
  std::string rejected(const std::string& name, shell::Json payload) {
    auto a = testing::call(app, table, name, std::move(payload));
    EXPECT_FALSE(a->ok) << name << ": " << a->json;
    return a->ok ? std::string() : shell::Json::parse(a->json).get<std::string>();
  }
};

TEST_F(RuleAssetCommands, EveryCommandIsRegistered) {
  for (const char* name : {"list_rulelibs", "load_rulelib", "save_rulelib", "delete_rulelib", "migrate_rulelibs_eager",
                           "migrate_rulelib_for_file", "load_asset", "save_asset", "list_termbases", "delete_termbase",
                           "list_categories", "migrate_category_termbases", "mine_candidates", "mine_corrections",
                           "read_text_file", "write_text_file"})
    EXPECT_NE(table.find(name), nullptr) << name;
  EXPECT_TRUE(table.failures().empty()) << table.failures().front();
}

TEST_F(RuleAssetCommands, ExpectedRevisionMustBeAnUnsignedInteger) {
  const shell::Json lib = {{"name", "L"}};
  for (const shell::Json& bad : {shell::Json(-1), shell::Json(1.5), shell::Json("3"), shell::Json(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THAT(rejected("save_rulelib", {{"id", "lib"}, {"lib", lib}, {"expectedRevision", bad}}),
                StartsWith("invalid args `expectedRevision` for command `save_rulelib`"));
  }
  EXPECT_THAT(rejected("save_rulelib", {{"id", "lib"}, {"lib", lib}}),
              ::testing::HasSubstr("missing required key expectedRevision"));
  EXPECT_FALSE(fs::exists(env.app_data() / "rulelibs"));
}

TEST_F(RuleAssetCommands, RuleLibraryRoundTrip) {
  EXPECT_EQ(ok("list_rulelibs", shell::Json::object()), shell::Json::array());
  EXPECT_EQ(ok("load_rulelib", {{"id", "lib"}}), shell::Json());
  EXPECT_EQ(ok("save_rulelib", {{"id", "lib"}, {"lib", {{"name", "L"}}}, {"expectedRevision", 0}}), shell::Json(1));
  shell::Json loaded = ok("load_rulelib", {{"id", "lib"}});
  EXPECT_EQ(loaded["lib"]["revision"], 1);
  EXPECT_EQ(loaded["lib"]["name"], "L");
  EXPECT_EQ(loaded["digest"].get<std::string>().size(), 8u);
  shell::Json listed = ok("list_rulelibs", shell::Json::object());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], shell::Json({{"id", "lib"}, {"name", "L"}, {"description", ""}, {"count", 0}, {"revision", 1}}));
  EXPECT_EQ(rejected("save_rulelib", {{"id", "lib"}, {"lib", {{"name", "L"}}}, {"expectedRevision", 0}}),
            "修订冲突:盘上 revision=1,期望 0;未覆盖,请重新加载后再改");
  EXPECT_EQ(ok("delete_rulelib", {{"id", "lib"}}), shell::Json());
  EXPECT_EQ(rejected("load_rulelib", {{"id", "a/b"}}), "库 id 非法(仅 [A-Za-z0-9_-]{1,64})");
}

TEST_F(RuleAssetCommands, MigrationsThroughTheTable) {
  const shell::Json layer = {{"forbidden", {{{"term", "bad"}}}}};
  shell::Json dry = ok("migrate_rulelibs_eager",
                {{"input", {{"cats", {{{"name", "A"}, {"asset", layer}, {"enabled", true}}}}}}, {"dryRun", true}});
  EXPECT_EQ(dry["applied"], shell::Json());
  ASSERT_EQ(dry["plan"]["libs"].size(), 1u);
  EXPECT_EQ(dry["plan"]["libs"][0]["lib"]["name"], "A·规则库");
  shell::Json positional = ok("migrate_rulelibs_eager", {{"input", shell::Json::array({nullptr, false, shell::Json::array()})}, {"dryRun", false}});
  EXPECT_EQ(positional["applied"], shell::Json({{"created", shell::Json::array()}, {"skippedExisting", shell::Json::array()}}));
  EXPECT_THAT(rejected("migrate_rulelibs_eager", {{"input", "x"}, {"dryRun", true}}),
              StartsWith("invalid args `input` for command `migrate_rulelibs_eager`"));

  EXPECT_EQ(ok("migrate_rulelib_for_file", {{"path", "C:\\a.sdlxliff"}, {"input", shell::Json::object()}, {"dryRun", false}}),
            shell::Json());
  shell::Json file = ok("migrate_rulelib_for_file", {{"path", "C:\\a.sdlxliff"}, {"input", layer}, {"dryRun", false}});
  EXPECT_THAT(file["id"].get<std::string>(), StartsWith("rulelib-file-"));
  EXPECT_EQ(file["lib"]["revision"], 0);
}

TEST_F(RuleAssetCommands, AssetsAndTermbasesThroughTheTable) {
  EXPECT_EQ(rejected("load_asset", {{"layer", "Global"}}), "未知 layer: Global");
  EXPECT_EQ(rejected("load_asset", {{"layer", "lib"}, {"name", nullptr}}), "lib 层需要库 id");
  EXPECT_EQ(ok("load_asset", {{"layer", "lib"}, {"name", "none"}}), shell::Json());
  EXPECT_EQ(ok("save_asset", {{"layer", "lib"}, {"name", "tb"}, {"asset", {{"name", "T"}, {"terms", {{{"source", "s"}, {"target", "t"}}}}}}}),
            shell::Json());
  EXPECT_EQ(ok("load_asset", {{"layer", "lib"}, {"name", "tb"}})["name"], "T");
  EXPECT_EQ(ok("list_termbases", shell::Json::object()), shell::Json::parse(R"([{"id":"tb","name":"T","count":1}])"));
  EXPECT_EQ(ok("list_categories", {{"ignored", 1}}), shell::Json::array());
  EXPECT_EQ(ok("migrate_category_termbases", shell::Json::object()), shell::Json::array());
  EXPECT_EQ(ok("delete_termbase", {{"id", "tb"}}), shell::Json());
  EXPECT_EQ(ok("list_termbases", shell::Json::object()), shell::Json::array());
  EXPECT_EQ(ok("mine_candidates", {{"pairs", shell::Json::array()}}), shell::Json::array());
  EXPECT_THAT(rejected("save_asset", {{"layer", "global"}, {"asset", {{"terms", {{{"source", "s"}}}}}}}),
              StartsWith("invalid args `asset` for command `save_asset`"));
}

TEST_F(RuleAssetCommands, TextFilesThroughTheTable) {
  const fs::path target = env.docs / "out.txt";
  EXPECT_EQ(ok("write_text_file", {{"path", target.string()}, {"content", "内容"}}), shell::Json());
  EXPECT_EQ(ok("read_text_file", {{"path", target.string()}}), shell::Json("内容"));
  shell::Json mined = ok("mine_corrections", {{"origPath", target.string()}, {"finalPath", target.string()}});
  EXPECT_EQ(mined["report"], shell::Json({{"origOnly", 0}, {"finalOnly", 0}, {"srcMismatch", 0}, {"lowValue", 0}}));
}

}  // namespace
}  // namespace linvo::app
