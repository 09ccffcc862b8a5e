// Asset import through a model: telling a term table from prose, cutting prose into items and
// chunks, merging entries by case-folded source, and the whole import against a fake provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/record.hpp"
#include "base/utf8.hpp"
#include "desktop/src/assisted/asset_import.hpp"
#include "desktop/src/assisted/import_text.hpp"
#include "desktop/tests/assisted_test_util.hpp"
#include "desktop/tests/support/fake_services.hpp"

namespace linvo::app {
namespace {

using json = nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeProvider;
using testing::FakeReply;
using testing::RecordingJournal;
using testing::api_engine;

// Each copy ends in a newline, so the text ends in one too and leaves an empty last line that the
// layout sampling and the row reading must pass over.
std::string repeat_lines(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line + "\n";
  return out;
}

// Separator and columns are judged from the text, and the language names say which column is the
// source. An expected layout reads table flag, separator, source column, target column, so the
// same "天线\tantenna" rows give 0, 1 for a Chinese source and 1, 0 for an English one.
TEST(ImportLayoutTest, TablesNeedOneCjkColumnAndOneLatinColumn) {
  // A default-built layout means prose. It is the answer as soon as one condition for a table is
  // not met.
  const assisted::ImportLayout prose{};
  struct Case {
    std::string name;
    std::string raw;
    std::string src, tgt;
    assisted::ImportLayout want;
  };
  // The ratio is CJK characters over characters that are not blank: "无线 LAN" has 2 of 5, which is
  // 0.4 and passes, while "无 LANS" has 1 of 5 and does not. In the comma case the tab stands on
  // one line of three, which is too few, but the comma on two of three is enough. Two CJK
  // languages give no script by which to tell the columns apart.
  const std::vector<Case> cases = {
      {"Chinese source, tab", repeat_lines("天线\tantenna", 3), "Chinese", "English", {true, U'\t', 0, 1}},
      {"English source, tab", repeat_lines("天线\tantenna", 3), "English", "Simplified Chinese", {true, U'\t', 1, 0}},
      {"CRLF lines and a blank line", "天线\tantenna\r\n\r\n  \n接收器\treceiver\r\n", "chinese", "english",
       {true, U'\t', 0, 1}},
      {"language codes do not count", repeat_lines("天线\tantenna", 3), "zh-CN", "en", prose},
      {"both languages CJK", repeat_lines("天线\tアンテナ", 3), "Chinese", "Japanese", prose},
      {"tab on one line of three: comma tried", "天线\tantenna\n接收器,receiver\n发射器,transmitter\n", "Chinese",
       "English", {true, U',', 0, 1}},
      {"one column only", repeat_lines("天线 antenna", 3), "Chinese", "English", prose},
      {"ratio 0.4 is CJK enough", repeat_lines("wireless LAN\t无线 LAN", 2), "English", "Chinese", {true, U'\t', 0, 1}},
      {"ratio 0.2 is not", repeat_lines("wireless LAN\t无 LANS", 2), "English", "Chinese", prose},
      {"Latin column must stay Latin", repeat_lines("天线\t天线天线 ant", 2), "Chinese", "English", prose},
      {"blank text", " \n\t\n", "Chinese", "English", prose},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole layout is compared, so a prose answer must also leave the separator and both
    // column numbers at their defaults.
    EXPECT_EQ(assisted::detect_import_table(c.raw, c.src, c.tgt), c.want);
  }
  // Case does not matter for a language name, but a two-letter code is not a name. That is why
  // "zh-CN" with "en" above ends as prose although its rows are well formed.
  EXPECT_TRUE(assisted::is_cjk_language_name("KOREAN"));
  EXPECT_FALSE(assisted::is_cjk_language_name("ja"));
}

TEST(ImportLayoutTest, StatisticsSampleFiftyLinesButRowsAreAllRead) {
  // 50 proper rows, then rows whose columns would look the other way round: only the first 50
  // decide the layout, but every row is split.
  std::string raw = repeat_lines("天线\tantenna", 50) + repeat_lines("receiver\t接收器", 60);
  // Over all 110 lines the first column holds 50 Chinese fields and 60 Latin ones, which would
  // blur the picture that the first 50 lines give.
  const auto layout = assisted::detect_import_table(raw, "Chinese", "English");
  ASSERT_TRUE(layout.table);
  EXPECT_EQ(layout.sourceColumn, 0u);
  // 50 + 60 rows. The later rows come out with "receiver" as their source, because splitting goes
  // by column number and does not look at the script.
  EXPECT_EQ(assisted::split_on_codepoint(raw, U'\t', 0, 1).size(), 110u);
}

TEST(ImportRowsTest, RowsWithoutBothFieldsAreSkipped) {
  // Row 1 is trimmed on both sides. Row 2 has an empty column 1, since two tabs in a row are not
  // merged, and row 3 has no column 1 at all, so both are skipped. The last row loses its "\r",
  // and its third column is ignored.
  const std::string raw = " 天线 \t antenna \n天线\t\tantenna\n只有一列\n\n接收器\treceiver\textra\r\n";
  const auto pairs = assisted::split_on_codepoint(raw, U'\t', 0, 1);
  EXPECT_EQ(pairs, (std::vector<assisted::TextPair>{{"天线", "antenna"}, {"接收器", "receiver"}}));
  // The source column may stand to the right of the target column; the pair is still source first.
  EXPECT_EQ(assisted::split_on_codepoint("a,b,c\n", U',', 2, 0), (std::vector<assisted::TextPair>{{"c", "a"}}));
}

TEST(ImportProseTest, ItemsAreLinesOrSentences) {
  struct Case {
    std::string name;
    std::string raw;
    std::vector<std::string> want;
  };
  // A text with one line is cut into sentences, while several lines stay as they are, one item
  // each. A Latin stop or semicolon ends a sentence only before a blank or the end, so "3.5" holds
  // together but "Fig. 1" is cut. CJK enders need no blank after them. Text without content gives
  // one empty item, not an empty list, and the import job relies on this to make its one call.
  const std::vector<Case> cases = {
      {"abbreviation, number, semicolon", "Fig. 1 shows a device; it works", {"Fig.", "1 shows a device;", "it works"}},
      {"decimal point kept", "The gain is 3.5 dB. Done", {"The gain is 3.5 dB.", "Done"}},
      {"final full stop", "One sentence.", {"One sentence."}},
      {"CJK enders and ellipsis", "天线。接收器！发射器？等等…完", {"天线。", "接收器！", "发射器？", "等等…", "完"}},
      {"two short lines", "  antenna  \r\n\n天线\n", {"antenna", "天线"}},
      {"no sentence at all", "   ", {""}},
      {"empty", "", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assisted::split_prose_items(c.raw), c.want);
  }
}

TEST(ImportProseTest, LongLinesAreCutAtWhiteSpace) {
  // The character is three bytes long in UTF-8, so a limit that counted bytes would cut far
  // earlier than the sizes expected below.
  const std::string word = "天天天天天天天天天 ";  // 10 characters, ends in a blank
  std::string line;
  for (int i = 0; i < 2000; ++i) line += word;  // 20000 characters
  const auto items = assisted::split_prose_items(line + "\nsecond line");
  ASSERT_EQ(items.size(), 4u);
  // Blanks stand at every tenth position from 9. The blank at 7999 begins the second piece, the
  // one at 15989 the third; each piece is trimmed of its leading blank.
  EXPECT_EQ(base::utf8_count(items[0]), 7999u);
  // The second window runs from 7999 to 15998 and its last blank is at 15989. That gives 7990
  // characters, less the leading blank.
  EXPECT_EQ(base::utf8_count(items[1]), 7989u);
  // 20000 - 15989 = 4011 characters, less a blank at each end: the line itself ends in one.
  EXPECT_EQ(base::utf8_count(items[2]), 4009u);
  EXPECT_EQ(items[3], "second line");

  const std::string solid(8001, 'x');  // no white space: cut at exactly 8000 characters
  const auto cut = assisted::split_prose_items(solid + "\nend");
  ASSERT_EQ(cut.size(), 3u);
  // Without a blank to cut at, the window is filled to the limit and the one character left over
  // becomes an item of its own.
  EXPECT_EQ(cut[0].size(), 8000u);
  EXPECT_EQ(cut[1], "x");
}

TEST(ImportProseTest, ChunksByCostAndItemLimit) {
  // Builds n equal items of the given length. An item costs half its characters, rounded down, and
  // the limit on items per chunk is the one the import job uses.
  auto count_chunks = [](std::size_t n, std::size_t chars, std::uint64_t budget) {
    return assisted::chunk_texts_by_budget(std::vector<std::string>(n, std::string(chars, 'a')), budget, assisted::kImportItemsPerChunk);
  };
  // 41 items cost 15 each, 615 in all, far below the budget of 8800.
  EXPECT_EQ(count_chunks(41, 30, 8800).size(), 2u);      // the item limit, not the budget
  EXPECT_EQ(count_chunks(41, 30, 8800)[0].size(), 40u);
  // 31 + 31 = 62 meets the budget exactly and still fits, so the third item opens a new chunk.
  EXPECT_EQ(count_chunks(3, 62, 62).size(), 2u);         // 62 characters cost 31: two fit in 62
  // This case fixes the rounding: 30 + 30 = 60 fits, whereas a cost rounded up to 31 would leave
  // every item alone and give three chunks.
  EXPECT_EQ(count_chunks(3, 61, 60).size(), 2u);         // 61 characters cost 30
  EXPECT_EQ(count_chunks(2, 20000, 100).size(), 2u);     // an item never split, alone over budget
  // No items give no chunk. An empty chunk would cost a call to the model.
  EXPECT_TRUE(count_chunks(0, 1, 100).empty());
}

TEST(ImportMergeTest, CaseFoldedSourcesMergeOrConflict) {
  auto term = [](std::string s, std::string t, std::vector<std::string> forms) {
    records::Term x;
    x.source = std::move(s);
    x.target = std::move(t);
    x.forms = std::move(forms);
    return x;
  };
  {
    SCOPED_TRACE("same target: missing forms join");
    std::vector<records::Term> acc;
    std::vector<std::string> conflicts;
    // The first entry keeps its spelling. Forms are compared without case too, so "ANTENNA" counts
    // as present already and only "antennas" is added.
    assisted::merge_imported_entries(acc, {term("Antenna", "天线", {"Antenna"}), term("antenna", "天线", {"ANTENNA", "antennas"})},
                           conflicts);
    ASSERT_EQ(acc.size(), 1u);
    EXPECT_EQ(acc[0].source, "Antenna");
    EXPECT_EQ(acc[0].forms, (std::vector<std::string>{"Antenna", "antennas"}));
    EXPECT_TRUE(conflicts.empty());
  }
  {
    SCOPED_TRACE("other target: conflict");
    std::vector<records::Term> acc;
    std::vector<std::string> conflicts;
    // The entry that came first keeps its target, and the later one is not added as a second term.
    // The message carries the later entry's source, then the kept target, then the refused one.
    assisted::merge_imported_entries(acc, {term("Antenna", "天线", {"Antenna"}), term("antenna", "天线阵", {"antenna"})}, conflicts);
    ASSERT_EQ(acc.size(), 1u);
    EXPECT_EQ(acc[0].target, "天线");
    EXPECT_EQ(conflicts, std::vector<std::string>{"antenna: 天线 vs 天线阵"});
  }
  {
    SCOPED_TRACE("full lower-casing of the key, exact targets");
    std::vector<records::Term> acc;
    std::vector<std::string> conflicts;
    // The key is trimmed and lower-cased beyond ASCII, so " ärger " meets "ÄRGER". Targets are
    // compared exactly: "Y" and "y" differ, which makes a conflict and leaves two terms from four
    // entries.
    assisted::merge_imported_entries(acc, {term("ÄRGER", "x", {}), term(" ärger ", "x", {"ärger"}), term("b", "Y", {}),
                                 term("B", "y", {})},
                           conflicts);
    EXPECT_EQ(acc.size(), 2u);
    EXPECT_EQ(acc[0].forms, std::vector<std::string>{"ärger"});
    EXPECT_EQ(conflicts, std::vector<std::string>{"B: Y vs y"});
  }
}

// Leaves out the "rules" member when there are no rules, so the tests also cover answers that lack
// it.
std::string import_answer(const json& terms, const std::string& rules = "") {
  json o = {{"terms", terms}};
  if (!rules.empty()) o["rules"] = rules;
  return o.dump();
}

TEST(AssetImportJob, ChunksAreSentLastFirstAndMergedInTheOrderOfTheText) {
  FakeProvider fake;
  // The handler picks its answer by the text of the request and not by a call count, so the
  // answers stay right whatever order the chunks are sent in. The second chunk's answer sits in a
  // code fence and has an entry without a target, so the reader must cope with both.
  fake.server().set_handler([](const testing::RecordedRequest& req) {
    const std::string user = testing::user_text_of(req);
    if (user.find("second") != std::string::npos)
      return FakeProvider::anthropic("```json\n" +
                                     import_answer({{{"source", "Antenna"}, {"target", "天线"}, {"forms", {"antennas"}}},
                                                    {{"source", "x"}}},
                                                   "规则二") +
                                     "\n```");
    return FakeProvider::anthropic(
        import_answer({{{"source", "antenna"}, {"target", "天线"}}, {{"source", "gain"}, {"target", "增益"}}}, "规则一"));
  });
  RecordingJournal rec;
  // Two items of 4500 characters cost 2250 each: budget 1650 (maxTokens 3000) holds one.
  const std::string first = "first " + std::string(4494, 'a'), second = "second " + std::string(4493, 'b');
  auto r = assisted::run_asset_import({"English", "Chinese", first + "\n" + second, api_engine(3000)}, testing::key_ok(), rec.journal());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->report.mode, "prose");
  EXPECT_EQ(r->report.chunks, 2u);
  EXPECT_EQ(r->report.failed_chunks, 0u);
  // This is the entry "x", which has no target. It is counted and does not fail its chunk.
  EXPECT_EQ(r->report.dropped, 1u);
  ASSERT_EQ(r->asset.terms.size(), 2u);
  // The second chunk was sent first, but the first chunk's entry comes first and is kept.
  EXPECT_EQ(r->asset.terms[0].source, "antenna");
  // "Antenna" from the second chunk has the same folded key and the same target, so it is merged
  // into "antenna" and hands over its variant.
  EXPECT_EQ(r->asset.terms[0].forms.back(), "antennas");
  EXPECT_EQ(r->asset.terms[1].source, "gain");
  // Rules are joined one per line in the order of the text, like the terms, and not in the order
  // of the calls.
  EXPECT_EQ(r->asset.rules, "规则一\n规则二");
  // Counts the terms left after merging: three usable entries came in, and two of them became one.
  EXPECT_EQ(r->report.imported, 2u);
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_THAT(rec.calls[0].run_id, StartsWith("assetImport-"));
  EXPECT_EQ(rec.calls[0].kind, "assetImport");
  EXPECT_EQ(rec.calls[0].label, "资产导入");
  EXPECT_THAT(rec.calls[0].user_prompt, StartsWith("你是术语库规范化助手。把下面的原始术语/规则文本转成一个 JSON 对象,源语言=English,目标语言=Chinese。\n"));
  EXPECT_THAT(rec.calls[0].user_prompt, EndsWith("\n\n原始文本:\n" + second));

  // Parsing shows that the written form is valid JSON, but a parsed object sorts its keys. The
  // order of the members is therefore checked on the raw text below.
  const json written = json::parse(base::to_compact(assisted::parse_asset_result(*r)));
  EXPECT_EQ(written["asset"]["sourceLang"], "English");
  EXPECT_EQ(written["report"].size(), 7u);
  const std::string text = base::to_compact(assisted::parse_asset_result(*r));
  EXPECT_THAT(text, HasSubstr(R"("report":{"mode":"prose","imported":2,"chunks":2,"failedChunks":0,"dropped":1,"truncations":0,"conflicts":[]})"));
}

// Empty text becomes one empty item, hence one chunk and one call, and the prompt ends right after
// its heading. Term mining differs here: an empty list of pairs makes no call.
TEST(AssetImportJob, EmptyTextStillMakesOneCall) {
  FakeProvider fake;
  fake.script({FakeProvider::anthropic(import_answer(json::array()))});
  RecordingJournal rec;
  auto r = assisted::run_asset_import({"English", "Chinese", "", api_engine()}, testing::key_ok(), rec.journal());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_THAT(rec.calls[0].user_prompt, EndsWith("\n原始文本:\n"));
  EXPECT_TRUE(r->asset.terms.empty());
}

// In a table the terms come from the rows themselves and the model only adds to them. An
// unreadable answer therefore costs the additions but no row, and is not counted as a failed
// chunk.
TEST(AssetImportJob, TabularRowsStandWithOrWithoutTheModelsVariants) {
  const std::string raw = "天线\tantenna\n接收器\treceiver\n";
  struct Case {
    std::string name;
    std::string answer;
    std::vector<std::vector<std::string>> forms;  // per row
    std::vector<std::string> notes;
  };
  // An entry is matched to its row by the pair. The unrelated entry adds no term, the note is
  // taken over with its blanks, and the target variant "antennas" does not get into the forms,
  // which hold the row's source.
  const std::vector<Case> cases = {
      {"answer without a brace", "sorry", {{"天线"}, {"接收器"}}, {"", ""}},
      {"variants of a matching entry",
       import_answer({{{"source", "天线"}, {"target", "antenna"}, {"forms", json::array()}, {"targetForms", {"antennas"}},
                       {"note", " n "}},
                      {{"source", "不相干"}, {"target", "x"}}}),
       {{"天线"}, {"接收器"}},
       {" n ", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider fake;
    fake.script({FakeProvider::anthropic(c.answer)});
    RecordingJournal rec;
    auto r = assisted::run_asset_import({"Chinese", "English", raw, api_engine()}, testing::key_ok(), rec.journal());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->report.mode, "tabular");
    EXPECT_EQ(r->report.failed_chunks, 0u);
    ASSERT_EQ(r->asset.terms.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(r->asset.terms[i].forms, c.forms[i]);
      EXPECT_EQ(r->asset.terms[i].note, c.notes[i]);
    }
    EXPECT_EQ(r->asset.terms[0].target, "antenna");
    EXPECT_TRUE(r->asset.rules.empty());
    // The prompt explains the format with a backslash and a "t" as two characters, while the rows
    // at its end carry real tabs.
    EXPECT_THAT(rec.calls[0].user_prompt, StartsWith("下面是已确定的 Chinese->English 术语对(每行:源\\t目标)。"));
    EXPECT_THAT(rec.calls[0].user_prompt, EndsWith("仅输出该 JSON。\n\n天线\tantenna\n接收器\treceiver\n"));
  }
}

// The 300 rows make one chunk of rows 0 to 249 and one of 250 to 299. The second is sent first, so
// the job has to put the results back by position.
TEST(AssetImportJob, ASheetOfSeveralChunksKeepsItsRowOrder) {
  FakeProvider fake;
  // The answers hold no terms, so all 300 terms come from the rows.
  fake.server().set_handler([](const testing::RecordedRequest&) { return FakeProvider::anthropic(import_answer(json::array())); });
  std::string raw;
  for (int i = 0; i < 300; ++i) raw += "术语" + std::to_string(i) + "\tterm" + std::to_string(i) + "\n";
  RecordingJournal rec;
  auto r = assisted::run_asset_import({"Chinese", "English", raw, api_engine()}, testing::key_ok(), rec.journal());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(rec.calls.size(), 2u);  // 250 rows a chunk
  EXPECT_THAT(rec.calls[0].user_prompt, HasSubstr("术语299\tterm299"));  // the last chunk is sent first
  ASSERT_EQ(r->asset.terms.size(), 300u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(r->asset.terms[i].source, "术语" + std::to_string(i)) << i;
}

TEST(AssetImportJob, CutAnswersHalveTheChunk) {
  FakeProvider fake;
  std::vector<std::size_t> items_sent;
  fake.server().set_handler([&](const testing::RecordedRequest& req) {
    const std::string user = testing::user_text_of(req);
    // Looks only at what follows the heading, since the prompt has line breaks of its own. The
    // last item has no newline after it, hence the 1 added to the count.
    const std::string body = user.substr(user.find("原始文本:\n") + std::string("原始文本:\n").size());
    const std::size_t n = std::count(body.begin(), body.end(), '\n') + 1;
    items_sent.push_back(n);
    if (n == 5 || body == "item5") return FakeProvider::anthropic("cut", "max_tokens");
    return FakeProvider::anthropic(import_answer(json::array()));
  });
  RecordingJournal rec;
  auto r = assisted::run_asset_import({"English", "Chinese", "item1\nitem2\nitem3\nitem4\nitem5", api_engine()}, testing::key_ok(),
                            rec.journal());
  ASSERT_TRUE(r.ok()) << r.error();
  // 5 cut -> 2 + 3, the 3 first; a cut answer for "item5" alone is not split again.
  EXPECT_EQ(items_sent, (std::vector<std::size_t>{5, 3, 2}));
  EXPECT_EQ(r->report.truncations, 1u);
  // The call that was cut is not counted as a chunk, only the two halves that replaced it.
  EXPECT_EQ(r->report.chunks, 2u);

  items_sent.clear();
  // The handler also cuts "item5" when it comes alone. One item cannot be halved, so its chunk
  // fails, and as it is the only chunk the whole import fails.
  auto lone = assisted::run_asset_import({"English", "Chinese", "item5", api_engine()}, testing::key_ok(), rec.journal());
  ASSERT_FALSE(lone.ok());
  EXPECT_EQ(lone.error(), assisted::kImportAllChunksFailed);
  EXPECT_EQ(items_sent.size(), 1u);
}

// Prose has no rows to fall back on, so an unreadable answer loses its chunk, unlike in a table.
// The import still succeeds as long as one chunk can be read.
TEST(AssetImportJob, UnreadableProseAnswersCountAsFailedChunks) {
  FakeProvider fake;
  fake.server().set_handler([](const testing::RecordedRequest& req) {
    if (testing::user_text_of(req).find("bad") != std::string::npos) return FakeProvider::anthropic("no object here");
    return FakeProvider::anthropic(import_answer({{{"source", "gain"}, {"target", "增益"}}}));
  });
  // Both items have 4500 characters and cost 2250, more than the budget of 1650, so each is a
  // chunk of its own. The bad one stands last and is sent first, which shows that a failure does
  // not stop the rest.
  const std::string bad = "bad " + std::string(4496, 'b'), good = "good " + std::string(4495, 'g');
  RecordingJournal rec;
  auto some = assisted::run_asset_import({"English", "Chinese", good + "\n" + bad, api_engine(3000)}, testing::key_ok(), rec.journal());
  ASSERT_TRUE(some.ok()) << some.error();
  EXPECT_EQ(some->report.chunks, 2u);
  EXPECT_EQ(some->report.failed_chunks, 1u);
  EXPECT_EQ(some->report.imported, 1u);

  auto none = assisted::run_asset_import({"English", "Chinese", bad, api_engine()}, testing::key_ok(), rec.journal());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), assisted::kImportAllChunksFailed);
}

TEST(AssetImportJob, CloudAndKeyFailures) {
  {
    SCOPED_TRACE("cloud: three chunks, three refused calls");
    RecordingJournal rec;
    // Six items of 8000 characters, two to a chunk of the default budget.
    std::string raw;
    // An item costs 4000: two make 8000 and fit into 8800, a third would make 12000.
    for (int i = 0; i < 6; ++i) raw += std::string(8000, 'x') + "\n";
    // The key lookup is set to fail, yet its message does not come back: the cloud engine is
    // refused call by call and the import ends with its general error.
    auto r = assisted::run_asset_import({"English", "Chinese", raw, llm::Engine{llm::Engine::Cloud{}}},
                              testing::key_fails("unused"), rec.journal());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), assisted::kImportAllChunksFailed);
    ASSERT_EQ(rec.calls.size(), 3u);
    // Each refused call is recorded with the specific reason, which the general error returned to
    // the caller does not give.
    for (const auto& c : rec.calls) EXPECT_EQ(c.outcome.error(), assisted::kImportCloudRefusal);
  }
  {
    SCOPED_TRACE("key not resolved");
    FakeProvider fake;
    RecordingJournal rec;
    // The key is resolved before the first chunk is sent. Its message is passed on unchanged, and
    // neither a request nor a journal entry is made.
    auto r = assisted::run_asset_import({"English", "Chinese", "x", llm::Engine{llm::Engine::Api{"deepseek", std::nullopt, std::nullopt}}},
                              testing::key_fails("请在“模型与服务”中填写 DeepSeek API Key"), rec.journal());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "请在“模型与服务”中填写 DeepSeek API Key");
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(fake.server().request_count(), 0u);
  }
}

}  // namespace
}  // namespace linvo::app
