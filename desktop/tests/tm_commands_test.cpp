#include <gtest/gtest.h>

#include <fstream>

#include "call_helpers.hpp"
#include "desktop/src/tm/read_guard.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/tm/commands.hpp"
#include "desktop/src/shell/command.hpp"
#include "desktop/src/tm/state.hpp"
#include "desktop/src/tm/tokens.hpp"
#include "engine/src/extract.hpp"
#include "tm_test_util.hpp"

using namespace linvo::app;
using namespace linvo::app::testing;

namespace {

class TmCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app.states().manage<TmState>(tm_state_new(t.db()));
    register_tm_commands(table);
    ASSERT_TRUE(table.failures().empty()) << table.failures().front();
  }
  Json ok(const std::string& name, Json payload) {
    auto a = call(app, table, name, std::move(payload));
    EXPECT_TRUE(a->ok) << name << ": " << a->json;
    return Json::parse(a->json);
  }
  std::string rejected(const std::string& name, Json payload) {
    auto a = call(app, table, name, std::move(payload));
    EXPECT_FALSE(a->ok) << name << ": " << a->json;
    return Json::parse(a->json).get<std::string>();
  }
  Json zh_en(Json extra = Json::object()) {
    extra["sourceLang"] = "zh";
    extra["targetLang"] = "en";
    return extra;
  }
  TempDir t;
  App app{AppConfig{}, 1, 1};
  CommandTable table;
};

}  // namespace

TEST_F(TmCommands, ListingsAndArguments) {
  EXPECT_EQ(ok("tm_language_pairs", Json::object()), Json::array());
  {
    auto c = open_tm(t.db());
    for (int i = 0; i < 3; ++i) insert_pair(c, "zh", "en", "s" + std::to_string(i), "t", i + 1);
  }
  EXPECT_EQ(ok("tm_stats", Json::object()), (Json{{"count", 3}}));
  auto page = ok("tm_list_pairs", zh_en({{"query", nullptr}, {"sourceFile", nullptr}, {"limit", -5},
                                          {"offset", -5}, {"sortBy", "lastSeenSeq"}, {"sortDir", "ASC"}}));
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["srcRaw"], "s0");
  EXPECT_EQ(page["total"], 3);
  EXPECT_TRUE(page["items"][0]["sourceFile"].is_null());
  EXPECT_EQ(ok("tm_dump_pairs", zh_en())[1], (Json{"s1", "t", 1}));
  EXPECT_EQ(ok("tm_language_pairs", Json::object()),
            (Json::parse(R"([{"sourceLang":"zh","targetLang":"en","pairCount":3,"registeredSources":0}])")));
  auto ov = ok("tm_overview", zh_en());
  EXPECT_EQ(ov["pairCount"], 3);
  EXPECT_TRUE(ov["lastRebuiltAt"].is_null());
  EXPECT_TRUE(ov["migrationError"].is_null());

  EXPECT_NE(rejected("tm_delete_pair", zh_en({{"id", 3.5}})).find("invalid args `id`"), std::string::npos);
  EXPECT_NE(rejected("tm_delete_pair", zh_en({{"id", "3"}})).find("invalid args `id`"), std::string::npos);
  EXPECT_EQ(ok("tm_delete_pair", {{"sourceLang", "en"}, {"targetLang", "zh"}, {"id", 1}}), 0);
  EXPECT_NE(rejected("tm_observe_source", zh_en({{"sourceFile", "/d/x"}})).find("invalid args `authorized`"),
            std::string::npos);
  EXPECT_TRUE(ok("tm_observe_source", zh_en({{"sourceFile", "/d/x"}, {"authorized", false}})).is_null());
  EXPECT_EQ(ok("tm_source_files", zh_en()), Json::array());
}

TEST_F(TmCommands, ConfirmationTokens) {
  {
    auto c = open_tm(t.db());
    insert_pair(c, "zh", "en", "x", "X", 1);
  }
  auto preview = ok("tm_clear_preview", zh_en());
  EXPECT_EQ(preview["count"], 1);
  EXPECT_EQ(preview["sourceLang"], "zh");
  const std::string token = preview["token"];
  EXPECT_EQ(ok("tm_clear_confirm", {{"token", token}}), 1);
  EXPECT_EQ(rejected("tm_clear_confirm", {{"token", token}}), kTmTokenExpired);

  const std::string clear_token = ok("tm_clear_preview", zh_en())["token"];
  EXPECT_EQ(rejected("tm_rebuild_confirm", {{"token", clear_token}}), kTmTokenKindMismatch);
  EXPECT_EQ(rejected("tm_clear_confirm", {{"token", clear_token}}), kTmTokenExpired);
}

// A registered document is read by the rebuild preview and written by the confirm; the estimate
// equals what the confirm leaves.
TEST_F(TmCommands, RebuildFromARegisteredDocument) {
  const std::string doc = (std::filesystem::path(LINVO_SOURCE_DIR) / "engine/tests/fixtures/small.sdlxliff").string();
  const std::string canonical = std::filesystem::canonical(doc).string();
  const std::string missing = (t.dir / "moved-away.sdlxliff").string();
  ok("tm_observe_source", zh_en({{"sourceFile", canonical}, {"authorized", true}}));
  ok("tm_observe_source", zh_en({{"sourceFile", missing}, {"authorized", true}}));
  ok("tm_observe_source", zh_en({{"sourceFile", (t.dir / "ignored").string()}, {"authorized", false}}));

  std::uint64_t pairs = 0, filtered = 0;
  auto segments = linvo::engine::extract_segments(canonical);
  ASSERT_TRUE(segments.ok());
  for (const auto& seg : *segments) {
    const bool target = !tm_trim(seg.tgt_plain).empty();
    if (seg.locked && !tm_trim(seg.plain).empty()) pairs += target ? 1 : 0;
    else filtered += target ? 1 : 0;
  }
  ASSERT_GT(pairs, 0u);

  auto preview = ok("tm_rebuild_preview", zh_en());
  EXPECT_EQ(preview["readableFiles"], 1);
  ASSERT_EQ(preview["missing"].size(), 1u);
  EXPECT_EQ(preview["missing"][0]["path"], missing);
  EXPECT_EQ(preview["missing"][0]["reason"].get<std::string>().rfind("读取失败: ", 0), 0u);
  EXPECT_EQ(preview["candidatePairs"], pairs);
  EXPECT_EQ(preview["filteredSegs"], filtered);

  auto result = ok("tm_rebuild_confirm", {{"token", preview["token"]}});
  EXPECT_EQ(result["written"], pairs);
  EXPECT_EQ(result["filteredSegs"], filtered);
  ASSERT_EQ(result["skippedFiles"].size(), 1u);
  EXPECT_EQ(ok("tm_overview", zh_en())["pairCount"], preview["estimatedAfterDedup"]);
  EXPECT_FALSE(ok("tm_overview", zh_en())["lastRebuiltAt"].is_null());
  EXPECT_EQ(ok("tm_source_files", zh_en())[0]["sourceFile"], canonical);
}

TEST(TmReadGuard, RefusesProtectedRootsAndSensitiveSurfaces) {
  TempDir t;
  const auto root = t.dir / "appdata";
  std::filesystem::create_directories(root / "sub");
  std::filesystem::create_directories(t.dir / "docs" / ".ssh");
  std::filesystem::create_directories(t.dir / "docs" / ".config" / "autostart");
  for (auto p : {root / "sub" / "a.tmx", t.dir / "docs" / ".ssh" / "k", t.dir / "docs" / ".config" / "autostart" / "x",
                 t.dir / "docs" / ".bashrc", t.dir / "docs" / "ok.tmx"})
    std::ofstream(p) << "x";
  std::filesystem::create_symlink(root / "sub" / "a.tmx", t.dir / "docs" / "link.tmx");
  const std::vector<std::filesystem::path> roots = {root};
  auto code = [&](const std::filesystem::path& p) {
    auto r = tm_guard_read_path(roots, p.string());
    return r.ok() ? std::string("ok") : r.error().substr(0, r.error().find(':'));
  };
  EXPECT_EQ(code(t.dir / "docs" / "ok.tmx"), "ok");
  EXPECT_EQ(code(root / "sub" / "a.tmx"), "HOST_PATH_IN_LINVO_TREE");
  EXPECT_EQ(code(t.dir / "docs" / "link.tmx"), "HOST_PATH_IN_LINVO_TREE");  // the link's target counts
  EXPECT_EQ(code(t.dir / "docs" / ".ssh" / "k"), "HOST_PATH_SENSITIVE_SURFACE");
  EXPECT_EQ(code(t.dir / "docs" / ".config" / "autostart" / "x"), "HOST_PATH_SENSITIVE_SURFACE");
  EXPECT_EQ(code(t.dir / "docs" / ".bashrc"), "HOST_PATH_SENSITIVE_SURFACE");
  EXPECT_EQ(code(t.dir / "docs" / "none.tmx"), "读取失败");
  EXPECT_EQ(tm_guard_read_path({}, (t.dir / "docs" / "ok.tmx").string()).error(),
            "HOST_PATH_ROOTS_UNRESOLVED: 灵沃自管面根集合为空,拒绝读写");
}
