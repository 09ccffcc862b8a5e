#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "desktop/tests/call_helpers.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/tm/commands.hpp"
#include "desktop/src/shell/command.hpp"
#include "desktop/src/tm/state.hpp"
#include "desktop/src/tm/tokens.hpp"
#include "desktop/src/tm/records.hpp"
#include "base/record.hpp"
#include "engine/src/extract.hpp"
#include "desktop/tests/tm_test_util.hpp"
#include "base/unicode.hpp"

using namespace linvo::app;
using namespace linvo::app::testing;
namespace base = linvo::base;
// Inside the namespace, tm names the translation-memory module and never the C library's struct tm.
namespace linvo::app {
namespace {

namespace {

class TmCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app.states().manage<tm::TmState>(tm::tm_state_new(t.db()));
    tm::register_tm_commands(table);
    ASSERT_TRUE(table.failures().empty()) << table.failures().front();
  }
  shell::Json ok(const std::string& name, shell::Json payload) {
    auto a = call(app, table, name, std::move(payload));
    EXPECT_TRUE(a->ok) << name << ": " << a->json;
    return shell::Json::parse(a->json);
  }
  std::string rejected(const std::string& name, shell::Json payload) {
    auto a = call(app, table, name, std::move(payload));
    EXPECT_FALSE(a->ok) << name << ": " << a->json;
    return shell::Json::parse(a->json).get<std::string>();
  }
  shell::Json zh_en(shell::Json extra = shell::Json::object()) {
    extra["sourceLang"] = "zh";
    extra["targetLang"] = "en";
    return extra;
  }
  TmTempDir t;
  shell::App app{shell::AppConfig{}, 1, 1};
  shell::CommandTable table;
};

}  // namespace

TEST_F(TmCommands, ListingsAndArguments) {
  EXPECT_EQ(ok("tm_language_pairs", shell::Json::object()), shell::Json::array());
  {
    auto c = open_tm(t.db());
    for (int i = 0; i < 3; ++i) insert_pair(c, "zh", "en", "s" + std::to_string(i), "t", i + 1);
  }
  EXPECT_EQ(ok("tm_stats", shell::Json::object()), (shell::Json{{"count", 3}}));
  auto page = ok("tm_list_pairs", zh_en({{"query", nullptr}, {"sourceFile", nullptr}, {"limit", -5},
                                          {"offset", -5}, {"sortBy", "lastSeenSeq"}, {"sortDir", "ASC"}}));
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["srcRaw"], "s0");
  EXPECT_EQ(page["total"], 3);
  EXPECT_TRUE(page["items"][0]["sourceFile"].is_null());
  EXPECT_EQ(ok("tm_dump_pairs", zh_en())[1], (shell::Json{"s1", "t", 1}));
  EXPECT_EQ(ok("tm_language_pairs", shell::Json::object()),
            (shell::Json::parse(R"([{"sourceLang":"zh","targetLang":"en","pairCount":3,"registeredSources":0}])")));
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
  EXPECT_EQ(ok("tm_source_files", zh_en()), shell::Json::array());
}

// The memory page refuses a search text of more than 49998 bytes before it asks, in words that
// name that limit: it is the memory's own (the text between two '%' of a LIKE pattern held to
// 50000 bytes), counted without the white space at the text's ends, and a longer text is refused
// by the command, never answered as no hit.
TEST_F(TmCommands, ASearchTextIsTakenUpTo49998BytesAndALongerOneIsRefused) {
  std::string han;
  for (int i = 0; i < 16666; ++i) han += "玄";
  {
    auto c = open_tm(t.db());
    insert_pair(c, "zh", "en", std::string(49998, 'a'), "x", 1);
    insert_pair(c, "zh", "en", han, "Xuanzang", 2);
  }
  const auto search = [&](std::string q) {
    return zh_en({{"query", std::move(q)}, {"limit", 10}, {"offset", 0}, {"sortBy", ""}, {"sortDir", ""}});
  };
  for (const auto& [name, q] : std::vector<std::pair<std::string, std::string>>{
           {"49998 letters", std::string(49998, 'a')},
           {"16666 Chinese characters", han},
           {"49998 letters among white space", " \t" + std::string(49998, 'a') + "\n\u3000"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ok("tm_list_pairs", search(q))["total"], 1);
  }
  for (const auto& [name, q] : std::vector<std::pair<std::string, std::string>>{
           {"49999 letters", std::string(49999, 'a')}, {"16667 Chinese characters", han + "玄"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(rejected("tm_list_pairs", search(q)), "LIKE or GLOB pattern too complex");
  }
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
  EXPECT_EQ(rejected("tm_clear_confirm", {{"token", token}}), tm::kTmTokenExpired);

  const std::string clear_token = ok("tm_clear_preview", zh_en())["token"];
  EXPECT_EQ(rejected("tm_rebuild_confirm", {{"token", clear_token}}), tm::kTmTokenKindMismatch);
  EXPECT_EQ(rejected("tm_clear_confirm", {{"token", clear_token}}), tm::kTmTokenExpired);
}

// A registered document is read by the rebuild preview and written by the confirm; the estimate
// equals what the confirm leaves.
TEST_F(TmCommands, RebuildFromARegisteredDocument) {
  const std::string doc = (std::filesystem::path(LINVO_SOURCE_DIR) / "engine/tests/fixtures/small.sdlxliff").string();
  const std::string canonical = std::filesystem::canonical(doc).string();
  const std::string missing = (t.path() / "moved-away.sdlxliff").string();
  ok("tm_observe_source", zh_en({{"sourceFile", canonical}, {"authorized", true}}));
  ok("tm_observe_source", zh_en({{"sourceFile", missing}, {"authorized", true}}));
  ok("tm_observe_source", zh_en({{"sourceFile", (t.path() / "ignored").string()}, {"authorized", false}}));

  std::uint64_t pairs = 0, filtered = 0;
  auto segments = linvo::engine::extract_segments(canonical);
  ASSERT_TRUE(segments.ok());
  for (const auto& seg : *segments) {
    const bool target = !linvo::base::unicode_trim(seg.tgt_plain).empty();
    if (seg.locked && !linvo::base::unicode_trim(seg.plain).empty()) pairs += target ? 1 : 0;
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

// A file in the memory's place that is no memory (bytes of something else, a database cut short,
// another program's database) is said in the translator's words by every command, reads and
// writes alike, and is left byte for byte as it was: no journal beside it, no table added.
TEST_F(TmCommands, AFileThatIsNoMemoryIsRefusedInWordsAndLeftAsItWas) {
  std::string other_program;
  {
    const std::string made = (t.path() / "other.sqlite").string();
    auto c = base::SqliteConnection::open(made);
    ASSERT_TRUE(c.ok()) << c.error();
    exec_ok(*c, "CREATE TABLE invoices(id INTEGER PRIMARY KEY, total REAL); INSERT INTO invoices VALUES(1, 9.5);");
    c->close();
    other_program = testing::read_text(made);
  }
  std::string memory;
  {
    auto c = open_tm((t.path() / "full.sqlite").string());
    exec_ok(c, "PRAGMA journal_mode=DELETE");
    for (int i = 0; i < 200; ++i) insert_pair(c, "zh", "en", "源文" + std::to_string(i) + std::string(300, 'x'), "T", i + 1);
    c.close();
    memory = testing::read_text(t.path() / "full.sqlite");
  }
  struct Case {
    const char* name;
    std::string bytes;
    const char* said;
  };
  const Case cases[] = {
      {"bytes of something else", std::string(4096, 'z'), " 无法读取:它已损坏,或不是记忆库文件;文件未改动。"},
      {"a memory cut short", memory.substr(0, memory.size() / 3), " 无法读取:它已损坏,或不是记忆库文件;文件未改动。"},
      {"another program's database", other_program, " 是另一个程序的数据库,不是记忆库;文件未改动。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(t.db());
    { std::ofstream(t.db(), std::ios::binary) << c.bytes; }
    for (const auto& [name, payload] : std::vector<std::pair<std::string, shell::Json>>{
             {"tm_stats", shell::Json::object()},
             {"tm_language_pairs", shell::Json::object()},
             {"tm_list_pairs", zh_en({{"query", "源文"}, {"limit", 10}, {"offset", 0}, {"sortBy", ""}, {"sortDir", ""}})},
             {"tm_observe_source", zh_en({{"sourceFile", "/d/a.sdlxliff"}, {"authorized", true}})},
             {"tm_clear_preview", zh_en()}}) {
      const std::string said = rejected(name, payload);
      EXPECT_EQ(said.rfind("记忆库文件 " + t.db() + c.said, 0), 0u) << name << ": " << said;
      EXPECT_NE(said.find("再打开程序,会新建一个空的记忆库"), std::string::npos) << name << ": " << said;
    }
    EXPECT_EQ(testing::read_text(t.db()), c.bytes);
    EXPECT_FALSE(std::filesystem::exists(t.db() + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(t.db() + "-journal"));
  }
}

// Overwrites the first pages of every table and index of `tables` with bytes no page holds: the
// file still opens (its first page and schema are whole), and the first read of those tables
// finds the damage.
void damage_pages_of(const std::string& db, const std::string& tables) {
  std::vector<std::int64_t> roots;
  std::int64_t page_size = 0;
  {
    auto c = base::SqliteConnection::open(db);
    ASSERT_TRUE(c.ok()) << c.error();
    page_size = q64(*c, "PRAGMA page_size");
    auto st = c->prepare("SELECT rootpage FROM sqlite_master WHERE tbl_name IN(" + tables + ") AND rootpage > 1");
    ASSERT_TRUE(st.ok()) << st.error();
    while (*st->step()) roots.push_back(st->column_int64(0));
  }
  ASSERT_FALSE(roots.empty());
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  const std::string junk(static_cast<std::size_t>(page_size), '\x7f');
  for (std::int64_t root : roots) {
    f.seekp((root - 1) * page_size);
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
}

// A memory whose pairs' pages are damaged, or that another program cut short, opens, and every
// command then fails on a later call than the open (the count before the page, the generation before the counts, the sources
// before the rebuild's reads). Each says it in the translator's words with SQLite's own text
// beside them, and so does the batch lookup's reference block.
TEST_F(TmCommands, DamageMetAfterTheOpenIsToldInWordsWithSqlitesCause) {
  const std::vector<std::pair<std::string, std::function<void()>>> damages = {
      {"pages overwritten", [&] { damage_pages_of(t.db(), "'tm_pair', 'tm_pair_source', 'tm_source', 'tm_language_state', 'tm'"); }},
      // Cut short by another program: the schema, written first, is whole; most pairs are gone.
      {"cut short", [&] { std::filesystem::resize_file(t.db(), std::filesystem::file_size(t.db()) / 2); }},
  };
  for (const auto& [damage, apply] : damages) {
    SCOPED_TRACE(damage);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(t.db() + suffix);
    {
      auto c = open_tm(t.db());
      exec_ok(c, "PRAGMA journal_mode=DELETE");
      for (int i = 0; i < 400; ++i) link_pair(c, insert_pair(c, "zh", "en", "源文" + std::to_string(i) + std::string(200, 'x'), "T", i + 1), "/d/a.sdlxliff");
    }
    apply();
    const std::string said_damaged = "记忆库文件 " + t.db() + " 无法读取:它已损坏,或不是记忆库文件;文件未改动。";
    for (const auto& [name, payload] : std::vector<std::pair<std::string, shell::Json>>{
             {"tm_stats", shell::Json::object()},
             {"tm_overview", zh_en()},
             {"tm_list_pairs", zh_en({{"limit", 10}, {"offset", 0}, {"sortBy", ""}, {"sortDir", ""}})},
             {"tm_source_files", zh_en()},
             {"tm_clear_preview", zh_en()},
             {"tm_rebuild_preview", zh_en()},
             {"tm_delete_by_source", zh_en({{"sourceFile", "/d/a.sdlxliff"}})},
             {"tm_delete_pair", zh_en({{"id", 1}})}}) {
      const std::string said = rejected(name, payload);
      EXPECT_EQ(said.rfind(said_damaged, 0), 0u) << name << ": " << said;
      EXPECT_NE(said.find("(SQLite:database disk image is malformed)"), std::string::npos) << name << ": " << said;
    }
    records::TmQuery query;
    query.enabled = true;
    query.threshold = 0.5;
    query.top_k = 3;
    auto block = tm::tm_reference_block(t.db(), "zh", "en", {{"m1", "源文1" + std::string(200, 'x')}}, query);
    ASSERT_FALSE(block.ok());
    EXPECT_EQ(block.error().rfind(said_damaged, 0), 0u) << block.error();
    EXPECT_NE(block.error().find("(SQLite:"), std::string::npos) << block.error();
  }
}

// A damaged text index is no damaged memory: the command that meets it says so, the index is made
// again from the pairs, and the same command then finds what it should.
TEST_F(TmCommands, ADamagedTextIndexIsSaidAsSuchAndMadeAgainFromThePairs) {
  {
    auto c = open_tm(t.db());
    for (int i = 0; i < 50; ++i) insert_pair(c, "zh", "en", "弹簧座" + std::to_string(i), "spring seat", i + 1);
    insert_pair(c, "zh", "en", "螺栓", "bolt", 60);
    // The leaves of each FTS5 index (the rows of its data table after its structure record, row 10)
    // made unreadable.
    for (const char* index : {"tm_pair_trigrams", "tm_pair_chars", "tm_pair_words"})
      exec_ok(c, std::string("UPDATE ") + index + "_data SET block=X'FFFFFFFFFFFF' WHERE id>10");
  }
  const shell::Json search = zh_en({{"query", "弹簧座"}, {"limit", 100}, {"offset", 0}, {"sortBy", ""}, {"sortDir", ""}});
  const std::string said = rejected("tm_list_pairs", search);
  EXPECT_EQ(said.rfind("记忆库文件 " + t.db() + " 中供搜索用的索引已损坏;记忆的条目本身完好,没有丢失。程序已按条目重新建立了索引,请再试一次。", 0), 0u) << said;
  EXPECT_NE(said.find("(SQLite:"), std::string::npos) << said;
  EXPECT_EQ(ok("tm_list_pairs", search)["total"], 50);
  EXPECT_EQ(ok("tm_overview", zh_en())["pairCount"], 51);
  {
    auto c = open_tm(t.db());
    for (const char* index : {"tm_pair_trigrams", "tm_pair_chars", "tm_pair_words"})
      exec_ok(c, std::string("INSERT INTO ") + index + "(" + index + ") VALUES('integrity-check')");
    // Damaged again in the same process: the scan under the write lock is not run for every
    // failing call; the translator is told how the next start makes it again.
    exec_ok(c, "UPDATE tm_pair_trigrams_data SET block=X'FFFFFFFFFFFF' WHERE id>10");
  }
  const std::string again = rejected("tm_list_pairs", search);
  EXPECT_EQ(again.rfind("记忆库文件 " + t.db() + " 中供搜索用的索引已损坏;记忆的条目本身完好,没有丢失。请关闭程序后重新打开", 0), 0u) << again;
}

TEST(TmRecords, Forms) {
  EXPECT_EQ(linvo::base::to_compact(tm::TmOverview{3, 1, 1, 0, -1, std::nullopt, std::nullopt}),
            R"({"pairCount":3,"registeredSources":1,"linkedSources":1,"missingSources":0,)"
            R"("generation":-1,"lastRebuiltAt":null,"migrationError":null})");
  EXPECT_EQ(linvo::base::to_compact(tm::TmOverview{0, 0, 0, 0, 2, 1765800000, std::string("e")}),
            R"({"pairCount":0,"registeredSources":0,"linkedSources":0,"missingSources":0,)"
            R"("generation":2,"lastRebuiltAt":1765800000,"migrationError":"e"})");
  tm::TmPairListPage page{{{1, "s", "t", std::nullopt, 1, 0, 5, 6}}, 9};
  EXPECT_EQ(linvo::base::to_compact(page),
            R"({"items":[{"id":1,"srcRaw":"s","tgt":"t","sourceFile":null,"len":1,"useCount":0,)"
            R"("createdSeq":5,"lastSeenSeq":6}],"total":9})");
  EXPECT_EQ(linvo::base::to_compact(tm::TmStats{4}), R"({"count":4})");
  EXPECT_EQ(linvo::base::to_compact(tm::TmClearPreview{"tok", 2, "zh", "en"}),
            R"({"token":"tok","count":2,"sourceLang":"zh","targetLang":"en"})");
  EXPECT_EQ(linvo::base::to_compact(tm::TmRebuildPreview{"tok", 0, {}, 0, 0, 0}),
            R"({"token":"tok","readableFiles":0,"missing":[],"candidatePairs":0,"filteredSegs":0,)"
            R"("estimatedAfterDedup":0})");
  EXPECT_EQ(linvo::base::to_compact(tm::TmRebuildResult{2, {{"a.sdlxliff", "gone"}}, 1}),
            R"({"written":2,"skippedFiles":[{"path":"a.sdlxliff","reason":"gone"}],"filteredSegs":1})");
}
}  // namespace
}  // namespace linvo::app
