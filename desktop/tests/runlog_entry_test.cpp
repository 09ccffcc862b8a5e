/*
 * Pins down the stored text form of a run log entry: the bytes written for llm, mechanical and
 * agent payloads, what the reader takes or refuses, how long text is capped and what a summary
 * holds. Entries come from the shared test helpers and their compact text is compared with
 * literals. One table of edited compact lines feeds two reader tests, one reading the text
 * directly and one going through a parsed JSON value, so both paths must agree on the cases they
 * share. The edits are plain text replacements, so they depend on the exact compact form that the
 * first test fixes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/utf8.hpp"
#include "desktop/src/runlog/entry.hpp"
#include "desktop/tests/runlog_test_util.hpp"

namespace linvo::app {
namespace {

using testing::agent_entry;
using testing::llm_entry;
using testing::mechanical_entry;

// Replaces the first match alone, so a pattern must be long enough to hit the intended key. A
// pattern that is not found fails the running test and prints itself, but the unchanged text is
// still returned. This way a case whose edit no longer applies shows up instead of quietly testing
// the unedited line.
std::string replace_once(std::string s, std::string_view from, std::string_view to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Keys without a value are written too: absent optionals as null, empty strings as "", empty lists
// as [] and empty maps as {}. A new, moved or renamed field changes these literals, and also the
// patterns that the read cases search for.
TEST(RunLogEntryFormat, CompactTextKeepsDeclarationOrderAndWritesEveryKey) {
  EXPECT_EQ(runlog::runlog_entry_compact(llm_entry("7")),
            R"({"id":"7","runId":"batch-1","kind":"translate","label":"batch 1","ts":1700000000123,"durationMs":42,)"
            R"("ok":true,"error":null,"payload":{"type":"llm","engine":{"provider":"anthropic","model":"m1",)"
            R"("maxTokens":16000},"prompt":{"system":{"text":"system text","truncated":false},"user":{"text":)"
            R"("translate this","truncated":false}},"response":{"text":{"text":"reply","truncated":false},)"
            R"("thinking":{"text":"reasoning","truncated":false},"meta":{"stopReason":"end_turn","finishReason":"",)"
            R"("status":200}}}})");
  EXPECT_EQ(runlog::runlog_entry_compact(agent_entry("agent:x:1")),
            R"({"id":"agent:x:1","runId":"exec-1","kind":"agent","label":"terminal #1","ts":0,"durationMs":0,)"
            R"("ok":true,"error":null,"payload":{"type":"agent","provenance":{"eventId":"ev","chainId":"",)"
            R"("executionId":"","attemptNo":1,"driverVersion":"","driverDigest":"","logicalModelCallIds":[],)"
            R"("permissionDecisions":[],"toolCallId":null,"operationId":null,"mcpToolResultHandles":{},)"
            R"("recoverySource":null},"event":{"eventType":"terminal","revision":3,"state":null,"toolName":null}}})");
}

TEST(RunLogEntryFormat, MechanicalReportObjectsComeOutWithSortedKeysAndRawUnicode) {
  runlog::RunLogEntry e = mechanical_entry("3", {"m1"});
  auto& p = std::get<runlog::MechanicalPayload>(e.payload);
  p.report = base::parse_json(R"({"z":{"b":1,"a":2},"a":[{"y":1,"x":"中"}]})").value();
  std::string text = runlog::runlog_entry_compact(e);
  EXPECT_THAT(text, ::testing::HasSubstr(R"("report":{"a":[{"x":"中","y":1}],"z":{"a":2,"b":1}})"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("label":"机械校验 2 段")"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("payload":{"type":"mechanical","seg_count":2,"enabled_rules":["术语 1"])"));
}

// A whole document's check keeps thousands of segment copies, whose list a compact text writes
// in pieces: the same bytes as each copy written in turn, for lists that make one piece, a few
// and many, with escapes, other scripts and cut texts among them.
TEST(RunLogEntryFormat, ManySegmentCopiesAreWrittenAsTheListOfEachInTurn) {
  for (std::size_t count : {0u, 1u, 511u, 1024u, 1537u, 6000u}) {
    SCOPED_TRACE(count);
    std::vector<std::string> mids;
    for (std::size_t i = 0; i < count; ++i) mids.push_back(std::to_string(i));
    runlog::RunLogEntry e = mechanical_entry("4", mids);
    auto& segs = std::get<runlog::MechanicalPayload>(e.payload).finding_segs;
    std::string list = "[";
    for (std::size_t i = 0; i < segs.size(); ++i) {
      // The two conditions overlap now and then, so some copies have both an escaped source and a
      // cut target: for i = 16, 16 % 3 is 1 and 16 % 7 is 2. The space after \x01 ends the hex
      // escape, which would otherwise go on through any hex digits that follow.
      if (i % 3 == 1) segs[i].src = runlog::capped_text("源 \"q\" \\ \n\x01 " + std::to_string(i));
      if (i % 7 == 2) segs[i].tgt = runlog::capped_text(std::string(40, 'x'), 10);
      if (i) list += ',';
      list += base::to_compact(segs[i]);
    }
    list += ']';
    // The expected text is the same entry written with no copies, with the separately built list
    // put in place of its empty one. This checks the list and also that nothing around it changes.
    // For a count of 0 the list is "[]" and the replacement leaves the text as it was.
    runlog::RunLogEntry none = e;
    std::get<runlog::MechanicalPayload>(none.payload).finding_segs.clear();
    EXPECT_EQ(runlog::runlog_entry_compact(e),
              replace_once(runlog::runlog_entry_compact(none), R"("finding_segs":[])", "\"finding_segs\":" + list));
  }
}

// The entry and its expected text both come from the shared helpers, so a change to one calls for
// a change to the other.
TEST(RunLogEntryFormat, PrettyFormIndentsByTwoAndWritesEmptyContainersShort) {
  EXPECT_EQ(runlog::runlog_entry_pretty(testing::bare_mechanical_entry()), testing::kBareMechanicalPretty);
}

// Each case edits the compact text of a valid entry; `readable` says whether the reader takes it.
struct ReadCase {
  std::string name;
  std::string line;
  bool readable;
  bool text_only = false;  // a repeated key cannot exist in a parsed value
};

// Each edit starts from one of three valid lines, so a refusal can be put down to that edit. The
// unedited lines are cases as well: if one of them stopped being readable, the refusals below
// would prove nothing.
std::vector<ReadCase> read_cases() {
  const std::string llm = runlog::runlog_entry_compact(llm_entry("1"));
  const std::string mech = runlog::runlog_entry_compact(mechanical_entry("2"));
  const std::string agent = runlog::runlog_entry_compact(agent_entry("agent:e:1", "shell"));
  // Number cases sit on the edge of the field's range: maxTokens takes 4294967295 and refuses
  // 4294967296, and status refuses 65536. ts may be negative but not 1.0, although that is a whole
  // number. Absent and null differ by field: error, toolCallId and state may be left out, report
  // may be null but must be present, and label may be neither null nor another type. Records may
  // also be arrays with the values in declaration order, where a missing last value is refused.
  return {
      {"valid llm", llm, true},
      {"valid mechanical", mech, true},
      {"valid agent", agent, true},
      {"missing runId", replace_once(llm, R"("runId":"batch-1",)", ""), false},
      {"missing payload", replace_once(llm, R"(,"payload":)", R"(,"payloadX":)"), false},
      {"missing nested required", replace_once(llm, R"("model":"m1",)", ""), false},
      {"duplicate top-level key", replace_once(llm, R"("id":"1",)", R"("id":"1","id":"2",)"), false, true},
      {"duplicate payload key", replace_once(llm, R"("type":"llm",)", R"("type":"llm","type":"llm",)"), false, true},
      {"duplicate nested key", replace_once(llm, R"("model":"m1",)", R"("model":"m1","model":"m2",)"), false, true},
      {"maxTokens at u32 max", replace_once(llm, "16000", "4294967295"), true},
      {"maxTokens beyond u32", replace_once(llm, "16000", "4294967296"), false},
      {"status beyond u16", replace_once(llm, R"("status":200)", R"("status":65536)"), false},
      {"negative durationMs", replace_once(llm, R"("durationMs":42)", R"("durationMs":-1)"), false},
      {"negative ts", replace_once(llm, "1700000000123", "-5"), true},
      {"fractional ts", replace_once(llm, "1700000000123", "1.0"), false},
      {"seg_count beyond u32", replace_once(mech, R"("seg_count":2)", R"("seg_count":4294967296)"), false},
      {"attemptNo negative", replace_once(agent, R"("attemptNo":1)", R"("attemptNo":-1)"), true},
      {"type in capitals", replace_once(llm, R"("type":"llm")", R"("type":"LLM")"), false},
      {"unknown type", replace_once(llm, R"("type":"llm")", R"("type":"chat")"), false},
      {"type missing", replace_once(llm, R"("type":"llm",)", ""), false},
      {"type not a string", replace_once(llm, R"("type":"llm")", R"("type":1)"), false},
      {"type last", replace_once(replace_once(llm, R"("type":"llm",)", ""), "}}}}", R"(}},"type":"llm"}})"), true},
      {"keys of another variant ignored", replace_once(llm, R"("type":"llm",)", R"("type":"llm","seg_count":"x",)"), true},
      {"extra top-level key", replace_once(llm, R"("id":"1",)", R"("id":"1","extra":{"deep":[1,2]},)"), true},
      {"extra nested key", replace_once(llm, R"("model":"m1",)", R"("model":"m1","temperature":0.5,)"), true},
      {"error absent", replace_once(llm, R"("error":null,)", ""), true},
      {"error a string", replace_once(llm, R"("error":null)", R"("error":"boom")"), true},
      {"error a number", replace_once(llm, R"("error":null)", R"("error":5)"), false},
      {"null for a required string", replace_once(llm, R"("label":"batch 1")", R"("label":null)"), false},
      {"null report", replace_once(mech, R"("report":{"errors":1,"passed":false})", R"("report":null)"), true},
      {"report missing", replace_once(mech, R"("report":{"errors":1,"passed":false},)", ""), false},
      {"toolCallId absent", replace_once(agent, R"("toolCallId":null,)", ""), true},
      {"state absent", replace_once(agent, R"("state":null,)", ""), true},
      {"toolName a number", replace_once(agent, R"("toolName":"shell")", R"("toolName":7)"), false},
      {"entry as array",
       R"(["1","r","translate","l",1,2,true,null,{"type":"mechanical","seg_count":0,"enabled_rules":[],)"
       R"("report":null,"finding_segs":[]}])",
       true},
      {"entry array too short", R"(["1","r","translate","l",1,2,true,null])", false},
      {"payload as array",
       replace_once(llm, llm.substr(llm.find(R"("payload":)")),
                    R"("payload":["llm",["anthropic","m1",16000],[["s",false],["u",false]],)"
                    R"([["t",false],["",false],["","",0]]]})"),
       true},
      {"payload as empty array", replace_once(llm, llm.substr(llm.find(R"("payload":)")), R"("payload":[]})"), false},
      {"white space after the record", llm + " \t\r\n", true},
      {"text after the record", llm + " x", false, true},
      {"two records on one line", llm + llm, false, true},
      {"not an object", R"("just a string")", false},
  };
}

TEST(RunLogEntryFormat, ReadingRulesFromText) {
  for (const auto& c : read_cases()) {
    // The checks in this loop do not stop the test, so one run reports every case that differs,
    // each under its name.
    SCOPED_TRACE(c.name);
    auto r = runlog::runlog_entry_from_text(c.line);
    EXPECT_EQ(r.ok(), c.readable) << (r.ok() ? "" : r.error());
  }
}

TEST(RunLogEntryFormat, ReadingRulesFromAGenericValue) {
  for (const auto& c : read_cases()) {
    // Besides repeated keys, this leaves out the cases with more text after the record, since that
    // text belongs to the line and not to a single parsed value.
    if (c.text_only) continue;
    SCOPED_TRACE(c.name);
    auto v = base::parse_json(c.line);
    // This has to stop the test, because the value is dereferenced on the next line. A failure
    // here means the case is not valid JSON, and so says nothing about the entry reader.
    ASSERT_TRUE(v.ok()) << v.error();
    auto r = runlog::runlog_entry_from_value(*v);
    EXPECT_EQ(r.ok(), c.readable) << (r.ok() ? "" : r.error());
  }
}

// Compares whole entries with ==, one for each payload type, after a trip through compact text,
// pretty text and a generic value. A field that a writer or reader forgets shows up here if the
// helper gives it a value other than its default.
TEST(RunLogEntryFormat, ReadBackGivesTheSameEntryInEveryForm) {
  for (const auto& e : {llm_entry("1"), mechanical_entry("2"), agent_entry("agent:x:2", "grep")}) {
    SCOPED_TRACE(e.id);
    auto from_text = runlog::runlog_entry_from_text(runlog::runlog_entry_compact(e));
    ASSERT_TRUE(from_text.ok()) << from_text.error();
    EXPECT_EQ(*from_text, e);
    auto from_pretty = runlog::runlog_entry_from_text(runlog::runlog_entry_pretty(e));
    ASSERT_TRUE(from_pretty.ok()) << from_pretty.error();
    EXPECT_EQ(*from_pretty, e);
    auto from_value = runlog::runlog_entry_from_value(runlog::runlog_entry_to_value(e));
    ASSERT_TRUE(from_value.ok()) << from_value.error();
    EXPECT_EQ(*from_value, e);
  }
}

TEST(RunLogEntryFormat, TypeLastReadsAsTypeFirstAndUnknownKeysAreGoneWhenWritten) {
  const std::string llm = runlog::runlog_entry_compact(llm_entry("1"));
  // An unknown "note" key takes the place where the type stood, and the type moves to the end of
  // the payload. Of the four closing braces, the first two end meta and response, so the type goes
  // in before the two that end the payload and the entry. The reader therefore meets all the
  // payload's fields before it knows their variant.
  std::string moved = replace_once(replace_once(llm, R"("type":"llm",)", R"("note":"x",)"), "}}}}", R"(}},"type":"llm"}})");
  moved = replace_once(moved, R"("id":"1",)", R"("id":"1","extra":true,)");
  auto r = runlog::runlog_entry_from_text(moved);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(runlog::runlog_entry_compact(*r), llm);
  // An absent error reads as no error and is written back as null, so the text again equals the
  // original line.
  auto absent_error = runlog::runlog_entry_from_text(replace_once(llm, R"("error":null,)", ""));
  ASSERT_TRUE(absent_error.ok());
  EXPECT_EQ(runlog::runlog_entry_compact(*absent_error), llm);
}

// The limit counts code points. 32000 copies of "中" take 96000 bytes and are kept whole, while one
// more copy is cut off and sets the flag. Five four-byte emoji with a limit of 3 leave 12 bytes.
TEST(RunLogEntryFormat, CappedTextCountsCharactersNotBytes) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t limit;
    std::size_t kept_chars;
    bool truncated;
  };
  auto repeat = [](std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", repeat("a", 32000), 32000, 32000, false},
      {"one over the limit", repeat("a", 32001), 32000, 32000, true},
      {"32000 Chinese characters are not cut", repeat("中", 32000), 32000, 32000, false},
      {"32001 Chinese characters", repeat("中", 32001), 32000, 32000, true},
      {"four-byte characters are never split", repeat("😀", 5), 3, 3, true},
      {"empty", "", 32000, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runlog::Capped cap = runlog::capped_text(c.text, c.limit);
    EXPECT_EQ(base::utf8_count(cap.text), c.kept_chars);
    EXPECT_TRUE(base::utf8_valid(cap.text));
    EXPECT_EQ(cap.truncated, c.truncated);
    // The kept text must be a prefix of the input: nothing is put in front, replaced or added as a
    // mark for the cut, which only the flag records.
    EXPECT_EQ(c.text.compare(0, cap.text.size(), cap.text), 0);
  }
  // Without a second argument the limit is kRunLogTextLimit. Each "a" is one byte, so the size in
  // bytes can be compared with a limit in characters.
  EXPECT_EQ(runlog::capped_text(repeat("a", 32001)).text.size(), runlog::kRunLogTextLimit);
}

TEST(RunLogEntryFormat, SummaryCopiesTheEntryAndDerivesSearchText) {
  std::string long_prompt;
  // One-byte and three-byte characters alternate, so a cut that counted bytes would give a
  // different result: the first 120 characters take 60 * 1 + 60 * 3 = 240 bytes.
  for (int i = 0; i < 200; ++i) long_prompt += (i % 2 ? "中" : "a");
  struct Case {
    std::string name;
    runlog::RunLogEntry entry;
    std::string type;
    std::string search;
  };
  // The tool name is a single ideographic space (U+3000), which trimming by ASCII white space
  // would leave in the search text. Trimming belongs to the agent case: the mechanical case with
  // an empty last mid keeps its trailing space, "a b ".
  runlog::RunLogEntry spaced = agent_entry("agent:s:1", "　");
  const std::vector<Case> cases = {
      {"llm prompt of 200 characters keeps 120", llm_entry("1", long_prompt), "llm",
       std::string(base::utf8_first_chars(long_prompt, 120))},
      {"llm short prompt", llm_entry("1", "short"), "llm", "short"},
      {"mechanical mids joined", mechanical_entry("2", {"a", "b", ""}), "mechanical", "a b "},
      {"mechanical without findings", mechanical_entry("2", {}), "mechanical", ""},
      {"agent without tool", agent_entry("agent:a:1"), "agent", "terminal"},
      {"agent with tool", agent_entry("agent:a:1", "shell"), "agent", "terminal shell"},
      {"agent tool of ideographic space is trimmed", spaced, "agent", "terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runlog::RunLogSummary s = runlog::runlog_summarize(c.entry);
    EXPECT_EQ(s.type, c.type);
    EXPECT_EQ(s.searchText, c.search);
    EXPECT_EQ(s.id, c.entry.id);
    EXPECT_EQ(s.label, c.entry.label);
  }
  runlog::RunLogEntry failed = llm_entry("9");
  // ok stays true on purpose of the comparison: the summary copies ok and error as they are and
  // does not work out one from the other.
  failed.error = "boom";
  EXPECT_EQ(runlog::runlog_summary_compact(runlog::runlog_summarize(failed)),
            R"({"id":"9","runId":"batch-1","kind":"translate","label":"batch 1","ts":1700000000123,)"
            R"("durationMs":42,"ok":true,"error":"boom","type":"llm","searchText":"translate this"})");
}

}  // namespace
}  // namespace linvo::app
