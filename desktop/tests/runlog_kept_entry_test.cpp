/*
 * Checks that an entry handed to KeptEntry::keep comes back unchanged, whether it is held as
 * compressed pieces or as the record itself. Each test sets the process-wide pack sizes through a
 * test hook, keeps an entry together with its compact line, and compares the kept object's answers
 * with that line. The hooks return the former setting, which has to be put back because other
 * tests share it. Entries that could not be read back from their line must stay records, and
 * damaged pieces must surface as failed results.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "desktop/src/runlog/kept_entry.hpp"
#include "desktop/tests/runlog_test_util.hpp"

namespace linvo::app {
namespace {

using testing::agent_entry;
using testing::llm_entry;
using testing::mechanical_entry;

// Sizes that keep every entry compressed, in pieces of a few hundred bytes, restored after.
struct SmallPieces {
  // The first number is the least line size that gets compressed, so 1 takes in every non-empty
  // line; the second is the piece size. The initialiser applies the pair and saves the former one
  // for the destructor.
  runlog::PackSizes was = runlog::TEST_set_pack_sizes({1, 256});
  ~SmallPieces() { runlog::TEST_set_pack_sizes(was); }
};

TEST(RunLogKeptEntry, AKeptEntryGivesBackItsRecordAndLine) {
  SmallPieces sizes;
  runlog::RunLogEntry chinese = mechanical_entry("m1");
  auto& segs = std::get<runlog::MechanicalPayload>(chinese.payload).finding_segs;
  // Texts of three-byte characters and one four-byte one, so that piece ends fall inside them.
  for (int i = 0; i < 200; ++i)
    segs.push_back(runlog::SegSnap{"s" + std::to_string(i), runlog::capped_text("源文本𝄞" + std::to_string(i)),
                                   runlog::capped_text("目标")});
  runlog::RunLogEntry bad_key = mechanical_entry("m2");
  // 0x80 is a UTF-8 continuation byte, and without a lead byte before it the key is ill-formed.
  std::get<runlog::MechanicalPayload>(bad_key.payload).report = nlohmann::json{{std::string(600, '\x80'), 1}};
  runlog::RunLogEntry bad_handle = agent_entry("agent:e:2");
  std::get<runlog::AgentPayload>(bad_handle.payload).provenance.mcpToolResultHandles["h\xfe"] = "v";
  runlog::RunLogEntry deep = mechanical_entry("m3");
  nlohmann::json nested = nlohmann::json::object();
  // Wrapping the empty object 126 times gives 127 levels in the report alone, with the entry's own
  // objects around them.
  for (int i = 0; i < 126; ++i) nested = nlohmann::json{{"k", nested}};
  std::get<runlog::MechanicalPayload>(deep.payload).report = nested;
  runlog::RunLogEntry shallow = mechanical_entry("m4");
  nested = 0;
  for (int i = 0; i < 100; ++i) nested = nlohmann::json::array({nested});
  std::get<runlog::MechanicalPayload>(shallow.payload).report = nested;

  struct Case {
    std::string name;
    runlog::RunLogEntry entry;
    bool packed;
  };
  const std::vector<Case> cases = {
      {"a model call", llm_entry("1", "translate 这个"), true},
      {"an agent event", agent_entry("agent:e:1", "tool"), true},
      {"a check with many segment copies, cut inside characters", chinese, true},
      {"a report nested 100 levels", shallow, true},
      {"a report key that is not UTF-8 stays a record", bad_key, false},
      {"a handle key that is not UTF-8 stays a record", bad_handle, false},
      {"a report nested beyond the reader's depth stays a record", deep, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The line is made before keep, which may move the record out of its argument.
    const std::string line = runlog::runlog_entry_compact(c.entry);
    runlog::RunLogEntry given = c.entry;
    const runlog::KeptEntry kept = runlog::KeptEntry::keep(given, line);
    // A record kept compressed is left with the caller; one kept as it is was moved in.
    if (c.packed) {
      EXPECT_EQ(given, c.entry);
    }
    EXPECT_EQ(kept.packed(), c.packed);
    EXPECT_EQ(kept.id(), c.entry.id);
    EXPECT_EQ(kept.run_id(), c.entry.runId);
    EXPECT_EQ(kept.line_bytes(), line.size());
    EXPECT_EQ(kept.line().value(), line);
    EXPECT_EQ(runlog::runlog_summary_compact(kept.summary()), runlog::runlog_summary_compact(runlog::runlog_summarize(c.entry)));
    auto back = kept.entry();
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(runlog::runlog_entry_compact(*back), line);
    EXPECT_EQ(runlog::runlog_entry_pretty(*back), runlog::runlog_entry_pretty(c.entry));
    // A copy shares the compressed text and gives the same.
    const runlog::KeptEntry copy = kept;
    EXPECT_EQ(copy.line().value(), line);
  }
}

TEST(RunLogKeptEntry, APieceThatDoesNotDecodeFailsTheLineAndTheRecord) {
  SmallPieces sizes;
  // Spoiling has to be on while keep makes the pieces. It is turned off before the reads, which
  // still fail because the damage stays in the stored pieces.
  const bool was = runlog::TEST_spoil_kept_pieces(true);
  runlog::RunLogEntry e = llm_entry("1", std::string(2000, 'x'));
  const std::string line = runlog::runlog_entry_compact(e);
  const runlog::KeptEntry kept = runlog::KeptEntry::keep(e, line);
  runlog::TEST_spoil_kept_pieces(was);
  ASSERT_TRUE(kept.packed());
  EXPECT_EQ(kept.id(), "1");
  EXPECT_EQ(kept.line_bytes(), line.size());
  EXPECT_FALSE(kept.line().ok());
  EXPECT_FALSE(kept.entry().ok());
}

TEST(RunLogKeptEntry, OnlyLinesFromTheLeastSizeOnAreCompressed) {
  const runlog::RunLogEntry e = llm_entry("1");
  const std::string line = runlog::runlog_entry_compact(e);
  struct Case {
    std::size_t least;
    bool packed;
  };
  // The bound is inclusive: a line of exactly the least size is packed, a line one byte shorter
  // than the bound is not, and the largest size_t turns packing off.
  for (const Case& c : {Case{line.size() + 1, false}, Case{line.size(), true}, Case{std::numeric_limits<std::size_t>::max(), false}}) {
    SCOPED_TRACE(c.least);
    const runlog::PackSizes was = runlog::TEST_set_pack_sizes({c.least, 0});
    runlog::RunLogEntry given = e;
    EXPECT_EQ(runlog::KeptEntry::keep(given, line).packed(), c.packed);
    runlog::TEST_set_pack_sizes(was);
  }
}

}  // namespace
}  // namespace linvo::app
