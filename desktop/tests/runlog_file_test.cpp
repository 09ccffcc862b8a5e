/*
 * Exercises the run log's life on disk: loading a JSONL file into a state, appending to both,
 * clearing, and the compaction that rewrites the file. Most tests load a log in a temporary
 * folder, apply operations to the returned state, then compare its entries and counters with the
 * file's text or with a fresh load. The byte total follows the listed entries, one line feed each,
 * which matches the file's size only when the file holds just those lines. An append names the
 * generation it belongs to, and a Clear moves the state on to the next one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/src/runlog/file.hpp"
#include "desktop/tests/runlog_test_util.hpp"

namespace linvo::app {
namespace {

using testing::agent_entry;
using testing::llm_entry;
using testing::read_text;
using testing::records_of;
using testing::write_text;
using testing::RunLogDir;

// There are two overloads because a RunLogEntry holds its id as a field while a KeptEntry gives it
// through a call. Order and repeats are kept, so comparing the results also checks the order of
// the entries.
std::vector<std::string> ids_of(const std::vector<runlog::RunLogEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

std::vector<std::string> ids_of(const std::vector<runlog::KeptEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id());
  return ids;
}

// Both ends are included, so lines_of(1, 3) gives three lines. Each ends in a line feed, which
// lets tests join the results with further lines.
std::string lines_of(int from, int to) {
  std::vector<runlog::RunLogEntry> entries;
  for (int i = from; i <= to; ++i) entries.push_back(llm_entry(std::to_string(i)));
  return runlog::runlog_render_lines(entries);
}

TEST(RunLogFile, LoadSkipsOnlyTheLinesThatCannotBeRead) {
  const std::string good = runlog::runlog_entry_compact(llm_entry("1"));
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> ids;
    bool torn;
  };
  std::string bad_byte_line3;
  for (int i = 1; i <= 10; ++i) {
    std::string line = runlog::runlog_entry_compact(llm_entry(std::to_string(i)));
    // The byte 0xff never occurs in valid UTF-8. It goes inside the prompt string, so the line's
    // JSON structure stays whole and the bad encoding is the only reason to skip it.
    if (i == 3) line.insert(line.find("translate this"), "\xff");
    bad_byte_line3 += line + "\n";
  }
  const std::vector<Case> cases = {
      {"a bad byte in line 3 of 10 keeps the other 9", bad_byte_line3, {"1", "2", "4", "5", "6", "7", "8", "9", "10"}, false},
      {"a last line without a line feed is read", lines_of(1, 1) + good, {"1", "1"}, true},
      {"a torn last line is skipped alone", lines_of(1, 2) + good.substr(0, 40), {"1", "2"}, true},
      {"carriage return and line feed", good + "\r\n" + good + "\r\n", {"1", "1"}, false},
      {"lines of white space only", "   \n\t\n" + good + "\n\u3000\n", {"1"}, false},
      {"broken JSON between good lines", lines_of(1, 1) + "{not json}\n" + lines_of(2, 2), {"1", "2"}, false},
      {"an empty file", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunLogDir dir;
    write_text(dir.log(), c.text);
    runlog::RunLogStoreState s = runlog::runlog_load(dir.log());
    EXPECT_EQ(ids_of(s.entries), c.ids);
    // The total is that of the readable entries as they would be rendered, not the size of the
    // file: skipped lines, blank lines and carriage returns do not count.
    EXPECT_EQ(s.byte_total, runlog::runlog_render_lines(records_of(s.entries)).size());
    // The flag tells only that the file does not end in a line feed. It is set even when that last
    // line is a complete record and has been read, as in the second case.
    EXPECT_EQ(s.torn_tail, c.torn);
    EXPECT_EQ(read_text(dir.log()), c.text);  // loading never rewrites
  }
  // A log that does not exist loads as an empty state, and loading does not create the file.
  RunLogDir missing;
  runlog::RunLogStoreState none = runlog::runlog_load(missing.log());
  EXPECT_TRUE(none.entries.empty());
  EXPECT_FALSE(std::filesystem::exists(missing.log()));
}

TEST(RunLogFile, TheLoadHandsEachRecordKeptCompressedToTheLetGo) {
  // The sizes are shared by the whole process, so the destructor puts the earlier ones back even
  // if an ASSERT leaves the test early. The object has to live to the end of the test, because the
  // append at the bottom needs the changed sizes as well.
  struct EveryEntryCompressed {
    runlog::PackSizes was = runlog::TEST_set_pack_sizes({1, 0});
    ~EveryEntryCompressed() { runlog::TEST_set_pack_sizes(was); }
  } sizes;
  RunLogDir dir;
  const std::string text = lines_of(1, 3);
  write_text(dir.log(), text);
  std::vector<std::string> given;
  std::uint64_t given_bytes = 0;
  // The callback stays in the state and refers to the two variables above, which are declared
  // first so that they outlive it. line_bytes leaves out the line feed, hence the + 1 that makes
  // the sum match the file's size.
  runlog::RunLogStoreState s = runlog::runlog_load(dir.log(), [&](runlog::RunLogEntry e, std::uint64_t line_bytes) {
    given.push_back(e.id);
    given_bytes += line_bytes + 1;
  });
  EXPECT_EQ(given, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(given_bytes, text.size());
  ASSERT_TRUE(s.let_go);  // and it stays the state's
  runlog::runlog_apply_append(s, llm_entry("4"), 0);
  EXPECT_EQ(given.size(), 4u);
}

// The file ends in the middle of record 3. The first append has to end that line before writing,
// or record 4 would run on from the fragment and both would be unreadable at the next load. Record
// 5 then shows that appends carry on as usual.
TEST(RunLogFile, AnAppendAfterATornLineStartsANewLine) {
  RunLogDir dir;
  write_text(dir.log(), lines_of(1, 2) + R"({"id":"3","runId")");
  runlog::RunLogStoreState s = runlog::runlog_load(dir.log());
  runlog::runlog_apply_append(s, llm_entry("4"), 0);
  runlog::runlog_apply_append(s, llm_entry("5"), 0);
  EXPECT_EQ(ids_of(runlog::runlog_load(dir.log()).entries), (std::vector<std::string>{"1", "2", "4", "5"}));
}

// The file is written directly here, without going through an append, so the token is still in it.
// The redaction must therefore happen during the load.
TEST(RunLogFile, LoadedEntriesPassTheRedaction) {
  RunLogDir dir;
  write_text(dir.log(), runlog::runlog_entry_compact(llm_entry("1", "Authorization: Bearer abc")) + "\n");
  runlog::RunLogStoreState s = runlog::runlog_load(dir.log());
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(std::get<runlog::LlmPayload>(records_of(s.entries)[0].payload).prompt.user.text, "Authorization: Bearer [REDACTED]");
}

TEST(RunLogFile, AppendWritesOneRedactedLineAndCountsItsBytes) {
  RunLogDir dir;
  runlog::RunLogStoreState s = runlog::runlog_load(dir.log());
  runlog::runlog_apply_append(s, llm_entry("1", "apiKey=k1"), 0);
  ASSERT_EQ(s.entries.size(), 1u);
  std::string text = read_text(dir.log());
  // The line in the file must equal the held entry written out again, so the redaction has to come
  // before both the write and the listing. The byte total counts the redacted line with its line
  // feed.
  EXPECT_EQ(text, runlog::runlog_entry_compact(records_of(s.entries)[0]) + "\n");
  EXPECT_THAT(text, ::testing::HasSubstr("apiKey=[REDACTED]"));
  EXPECT_EQ(s.byte_total, text.size());
  EXPECT_EQ(s.write_failures, 0u);
}

TEST(RunLogFile, GenerationsAndRepeatedIds) {
  RunLogDir dir;
  runlog::RunLogStoreState s = runlog::runlog_load(dir.log());
  runlog::runlog_apply_append(s, agent_entry("agent:e:1"), 0);
  runlog::runlog_apply_append(s, agent_entry("agent:e:1"), 0);  // mirrored again: dropped
  runlog::runlog_apply_append(s, llm_entry("7"), 0);
  runlog::runlog_apply_append(s, llm_entry("7"), 0);            // decimal ids are not deduplicated
  EXPECT_EQ(ids_of(s.entries), (std::vector<std::string>{"agent:e:1", "7", "7"}));

  runlog::runlog_apply_clear(s);
  EXPECT_EQ(s.generation, 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.log()));
  // The generation is now 1, so an append that still carries 0 is dropped: it is neither listed
  // nor remembered as seen.
  runlog::runlog_apply_append(s, llm_entry("8"), 0);  // a job that started before the Clear
  EXPECT_TRUE(s.entries.empty());
  EXPECT_TRUE(s.ids_seen.empty());
  runlog::runlog_apply_append(s, agent_entry("agent:e:1"), 1);  // forgotten by the Clear: stored again
  EXPECT_EQ(ids_of(s.entries), (std::vector<std::string>{"agent:e:1"}));
  EXPECT_EQ(ids_of(runlog::runlog_load(dir.log()).entries), (std::vector<std::string>{"agent:e:1"}));

  // Each Clear raises the generation, even with nothing left to remove: one earlier and two here
  // make 3.
  runlog::runlog_apply_clear(s);
  runlog::runlog_apply_clear(s);  // the file is gone already: no failure
  EXPECT_EQ(s.generation, 3u);
  EXPECT_EQ(s.write_failures, 0u);
  EXPECT_EQ(s.byte_total, 0u);
}

TEST(RunLogFile, AnEntryThatCouldNotBeWrittenIsStillListed) {
  RunLogDir dir;
  // The parent folder does not exist, so the append cannot open the file. Loading from such a path
  // still gives a usable empty state.
  const std::filesystem::path log = dir.path() / "missing-folder" / "run-logs.jsonl";
  runlog::RunLogStoreState s = runlog::runlog_load(log);
  const runlog::RunLogEntry lost = agent_entry("agent:e:1");
  runlog::runlog_apply_append(s, lost, 0);
  EXPECT_EQ(ids_of(s.entries), (std::vector<std::string>{"agent:e:1"}));
  // The lost entry counts in the byte total and as an append since the last compaction, just as if
  // it had been written. The counters follow the list, and write_failures alone records the loss.
  EXPECT_EQ(s.byte_total, runlog::runlog_entry_compact(lost).size() + 1);
  EXPECT_EQ(s.write_failures, 1u);
  EXPECT_EQ(s.appends_since_compaction, 1u);
  // Seen already: the next mirror of the same event is not listed twice, and a later entry goes
  // to the file once the folder is there.
  std::filesystem::create_directories(log.parent_path());
  runlog::runlog_apply_append(s, agent_entry("agent:e:1"), 0);
  runlog::runlog_apply_append(s, llm_entry("2"), 0);
  EXPECT_EQ(ids_of(s.entries), (std::vector<std::string>{"agent:e:1", "2"}));
  // The lost entry is not written later: its second append is dropped as a repeat, so the file has
  // record 2 alone while the list has both.
  EXPECT_EQ(ids_of(runlog::runlog_load(log).entries), (std::vector<std::string>{"2"}));
  EXPECT_EQ(s.write_failures, 1u);
  runlog::runlog_apply_clear(s);
  EXPECT_EQ(s.write_failures, 1u);  // survives a Clear
}

// The entry count triggers a rewrite only when more than 500 are held and 64 appends have been
// made since the last one. 437 + 64 = 501 drops one entry, so the oldest is 2; 600 + 64 = 664
// drops 164, so the oldest is 165. With 63 appends all 663 stay, and exactly 500 is not over the
// limit even after 100 appends.
TEST(RunLogFile, CompactionKeepsTheNewest500OnceDue) {
  struct Case {
    std::string name;
    int loaded;
    int appends;
    std::size_t held;
    std::string oldest;
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {"500 entries and 100 appends: not more than 500", 400, 100, 500, "1", false},
      {"501st entry with 64 appends since the last", 437, 64, 500, "2", true},
      {"over 500 but only 63 appends", 600, 63, 663, "1", false},
      {"600 loaded, the 64th append cuts to 500", 600, 64, 500, "165", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunLogDir dir;
    write_text(dir.log(), lines_of(1, c.loaded));
    runlog::RunLogStoreState s = runlog::runlog_load(dir.log());
    for (int i = 1; i <= c.appends; ++i) runlog::runlog_apply_append(s, llm_entry(std::to_string(c.loaded + i)), 0);
    ASSERT_EQ(s.entries.size(), c.held);
    EXPECT_EQ(s.entries.front().id(), c.oldest);
    std::string on_disk = read_text(dir.log());
    // The number of lines tells whether the file was rewritten: an untouched file still has every
    // loaded and appended line.
    EXPECT_EQ(static_cast<std::size_t>(std::count(on_disk.begin(), on_disk.end(), '\n')),
              c.rewritten ? c.held : static_cast<std::size_t>(c.loaded + c.appends));
    if (c.rewritten) {
      EXPECT_EQ(on_disk, runlog::runlog_render_lines(records_of(s.entries)));
    }
    EXPECT_EQ(s.byte_total, runlog::runlog_render_lines(records_of(s.entries)).size());
    if (c.rewritten) {
      EXPECT_EQ(s.appends_since_compaction, 0u);
    }
  }
}

TEST(RunLogFile, CompactionDropsUnreadableLinesAndKeepsEveryReadableEntry) {
  RunLogDir dir;
  std::string text = lines_of(1, 450);
  // The search finds the start of record 200, so the garbage becomes a line of its own and damages
  // no neighbour. Loading leaves it in the file, and the rewrite drops it.
  text.insert(text.find(R"({"id":"200")"), "\xfe\xff garbage\n");
  write_text(dir.log(), text);
  runlog::RunLogStoreState s = runlog::runlog_load(dir.log());
  ASSERT_EQ(s.entries.size(), 450u);
  // These are 64 appends, the last of which brings the list to 514 and triggers the rewrite. The
  // 14 oldest go, which makes 15 the first.
  for (int i = 451; i <= 514; ++i) runlog::runlog_apply_append(s, llm_entry(std::to_string(i)), 0);
  std::string after = read_text(dir.log());
  EXPECT_EQ(after, runlog::runlog_render_lines(records_of(s.entries)));
  EXPECT_EQ(after.find("garbage"), std::string::npos);
  EXPECT_EQ(s.entries.front().id(), "15");
}

TEST(RunLogFile, AByteTotalOverTheLimitRewritesEvery64AppendsWithoutRemoving) {
  RunLogDir dir;
  runlog::RunLogStoreState s = runlog::runlog_load(dir.log());
  for (int i = 1; i <= 300; ++i) runlog::runlog_apply_append(s, llm_entry(std::to_string(i)), 0);
  // With about 300 entries the count limit cannot trigger anything, so the rewrite must come from
  // the byte total. Setting the counter to 63 makes the next append the 64th.
  s.byte_total += runlog::kRunLogMaxBytes;  // as if the entries were huge
  s.appends_since_compaction = 63;
  runlog::runlog_apply_append(s, llm_entry("301"), 0);
  EXPECT_EQ(s.entries.size(), 301u);
  EXPECT_EQ(s.appends_since_compaction, 0u);
  // The raised total must not survive: after the rewrite it is the size of what was really
  // written.
  EXPECT_EQ(s.byte_total, read_text(dir.log()).size());
}

TEST(RunLogFile, ACompactionKeepsWhatASecondProgramAppendedMeanwhile) {
  RunLogDir dir;
  write_text(dir.log(), lines_of(1, 450));
  runlog::RunLogStoreState mine = runlog::runlog_load(dir.log());
  runlog::RunLogStoreState theirs = runlog::runlog_load(dir.log());  // another instance on the same data folder
  // Twenty appends are too few to trigger a compaction in the second state, so they stay in the
  // file as plain lines that the first state has not seen.
  for (int i = 451; i <= 470; ++i) runlog::runlog_apply_append(theirs, llm_entry(std::to_string(i)), 0);
  // The 64th append takes this state's own list to 450 + 64 = 514 and triggers the rewrite. The
  // file then holds 450 + 20 + 64 = 534 records, of which the newest 500 stay. A rewrite from this
  // state's list alone would lose the other program's 20.
  for (int i = 1000; i < 1064; ++i) runlog::runlog_apply_append(mine, llm_entry(std::to_string(i)), 0);  // compacts
  const auto on_disk = runlog::runlog_parse_lines(read_text(dir.log()));
  ASSERT_EQ(on_disk.size(), runlog::kRunLogKeepEntries);
  const auto ids = ids_of(on_disk);
  for (int i = 451; i <= 470; ++i) EXPECT_NE(std::find(ids.begin(), ids.end(), std::to_string(i)), ids.end()) << i;
  EXPECT_EQ(ids.back(), "1063");
  EXPECT_EQ(ids_of(mine.entries), ids);  // and this program now lists them too
  EXPECT_EQ(mine.byte_total, read_text(dir.log()).size());
}

TEST(RunLogFile, ACompactionWritesLargeEntriesInTheirPlaceAmongSmallOnes) {
  // Lines of more than a megabyte, kept compressed, between lines of a few hundred bytes.
  const auto large = [](std::string id) {
    runlog::RunLogEntry e = testing::mechanical_entry(std::move(id), {});
    auto& segs = std::get<runlog::MechanicalPayload>(e.payload).finding_segs;
    for (int i = 0; i < 12000; ++i)
      segs.push_back(runlog::SegSnap{"seg" + std::to_string(i), runlog::capped_text("源文本 " + std::to_string(i)),
                                     runlog::capped_text("target text")});
    return e;
  };
  RunLogDir dir;
  write_text(dir.log(), lines_of(1, 440) + runlog::runlog_entry_compact(large("L1")) + "\n" + lines_of(441, 460));
  runlog::RunLogStoreState s = runlog::runlog_load(dir.log());
  ASSERT_EQ(s.entries.size(), 461u);
  // These two checks guard the setup: if the entry were not kept compressed, or its line were
  // smaller, the test would pass without covering the mixed case it is meant for. L1 is at index
  // 440, after the 440 small entries.
  ASSERT_TRUE(s.entries[440].packed());
  ASSERT_GT(s.entries[440].line_bytes(), 1u << 20);
  for (int i = 1; i <= 64; ++i) runlog::runlog_apply_append(s, i == 30 ? large("L2") : llm_entry("a" + std::to_string(i)), 0);
  EXPECT_EQ(s.appends_since_compaction, 0u);
  ASSERT_EQ(s.entries.size(), 500u);
  const std::string on_disk = read_text(dir.log());
  EXPECT_EQ(on_disk, runlog::runlog_render_lines(records_of(s.entries)));
  EXPECT_EQ(s.byte_total, on_disk.size());
  const auto ids = ids_of(s.entries);
  // 461 loaded and 64 appended entries make 525, so the 25 oldest are dropped. L1 moves from index
  // 440 to 415, which is 500 - 64 - 20 - 1. L2 was the 30th append and moves from 490 to 465,
  // which is 500 - 64 + 29.
  EXPECT_EQ(ids[500 - 64 - 20 - 1], "L1");
  EXPECT_EQ(ids[500 - 64 + 29], "L2");
}

TEST(RunLogFile, MaxDecimalIdIgnoresOtherIds) {
  runlog::RunLogStoreState s;
  // An id counts only if it is a number as a whole, so the 99 in "agent:e:99" does not win over
  // 12. The long run of nines does not fit in 64 bits and must be passed over, not wrapped or cut
  // to the largest value.
  for (const char* id : {"12", "agent:e:99", "7", "x1", "", "99999999999999999999999"}) {
    runlog::RunLogEntry e = llm_entry(id);
    s.entries.push_back(runlog::KeptEntry::keep(e, runlog::runlog_entry_compact(e)));
  }
  EXPECT_EQ(runlog::runlog_max_decimal_id(s), 12u);
}

}  // namespace
}  // namespace linvo::app
