/*
 * Tests the mechanical check from two sides. Some tests call the command through the command table
 * of an app that manages a run log store, then read the answer and the logged entry back as JSON.
 * The others call run_mechanical_check_logged or mechanical_enabled_rules directly and look into
 * the entry's payload. Small inputs are paired with ones of thousands of segments, since long
 * reports and copies are handled in pieces and must give the same result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/json.hpp"
#include "base/record.hpp"
#include "desktop/src/mechanical/check_command.hpp"
#include "desktop/src/runlog/redaction.hpp"
#include "desktop/src/runlog/store.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/app/registry.hpp"
#include "desktop/tests/call_helpers.hpp"
#include "desktop/tests/runlog_test_util.hpp"

namespace linvo::app {
namespace {

using testing::call;
using testing::RunLogDir;

// With the pattern flag set, the tests pass "(", which does not compile and so yields a finding
// with an empty mid.
records::ForbiddenTerm forbidden_entry(std::string term, bool regex = false) {
  records::ForbiddenTerm f;
  f.term = std::move(term);
  f.isRegex = regex;
  return f;
}

// Sets no terms, forbidden terms, patterns or consistency; a test adds the rules it is about.
mechanical::MechanicalCheckArgs zh_args(std::vector<records::MechSeg> segs) {
  mechanical::MechanicalCheckArgs a;
  a.segs = std::move(segs);
  a.sourceLang = "en";
  a.targetLang = "zh";
  return a;
}

// The answer is written straight from the report: its bytes are those the reply writer gives the
// report's value, also for a report whose findings are written in pieces.
TEST(MechanicalCheckCommand, TheAnswerIsTheTextOfTheReportsValue) {
  // Declared before the app, so that it is destroyed after the app and the store the app manages.
  RunLogDir dir;
  shell::App app{shell::AppConfig{}, 3, 2};
  app.states().manage<runlog::RunLogStore>(std::make_shared<runlog::RunLogStore>(runlog::RunLogStore::start(dir.log(), app.runtime())));
  struct Case {
    std::string name;
    int segments;
  };
  for (const Case& c : {Case{"a few findings", 3}, Case{"findings written in pieces", 2500}}) {
    SCOPED_TRACE(c.name);
    shell::Json segs = shell::Json::array();
    for (int i = 0; i < c.segments; ++i)
      segs.push_back({{"mid", "m" + std::to_string(i)}, {"src", "a \"quoted\" 1.5"}, {"tgt", i % 2 ? "坏 2" : "好"}});
    const shell::Json args = {{"segs", segs}, {"sourceLang", "en"}, {"targetLang", "zh"}, {"terms", shell::Json::array()},
                              {"forbidden", shell::Json::array({{{"term", "坏"}}})}, {"requiredPatterns", shell::Json::array()}};
    auto answer = call(app, command_table(), "mechanical_check", args);
    ASSERT_TRUE(answer->ok) << answer->json;
    auto value = base::parse_json(answer->json);
    ASSERT_TRUE(value.ok());
    // Odd segments hold the forbidden word: one of 3, and 1250 of 2500, which is segments / 2 both
    // times. It is a lower bound, so findings of other rules do no harm.
    EXPECT_GE((*value)["findings"].size(), static_cast<std::size_t>(c.segments / 2));
    // Parsing the answer and writing it again must give the same bytes, so a slip in escaping,
    // spacing or member order where pieces meet shows here. The quotes in src are there for the
    // escaping.
    EXPECT_EQ(answer->json, base::to_json_text(*value));
  }
}

TEST(MechanicalCheckCommand, ReturnsTheReportAndLogsOneEntry) {
  RunLogDir dir;
  shell::App app{shell::AppConfig{}, 3, 2};
  app.states().manage<runlog::RunLogStore>(std::make_shared<runlog::RunLogStore>(runlog::RunLogStore::start(dir.log(), app.runtime())));
  const shell::Json args = {
      {"segs", shell::Json::array({{{"mid", "1"}, {"src", "good"}, {"tgt", "好"}}, {{"mid", "2"}, {"src", "bad"}, {"tgt", "坏"}}})},
      {"sourceLang", "en"},
      {"targetLang", "zh"},
      {"terms", shell::Json::array()},
      // A plain forbidden term gives a warning; a pattern that does not compile gives an error.
      {"forbidden", shell::Json::array({{{"term", "坏"}}, {{"term", "("}, {"isRegex", true}}})},
      {"requiredPatterns", shell::Json::array()},
      {"consistency", {{"enabled", false}, {"minVariantsToFlag", 2}, {"ignoreSourceShorterThan", 3}}},
  };
  auto answer = call(app, command_table(), "mechanical_check", args);
  ASSERT_TRUE(answer->ok) << answer->json;
  auto report = base::parse_json(answer->json).value();
  EXPECT_EQ(report["passed"], false);
  std::set<std::string> mids;
  for (const auto& f : report["findings"]) mids.insert(f["mid"].get<std::string>());
  // The empty mid comes from the pattern that does not compile, which belongs to no segment; "2"
  // is the segment with the forbidden word.
  EXPECT_EQ(mids, (std::set<std::string>{"", "2"}));

  // The entry is read only after this wait, so the count below does not depend on how quickly the
  // store takes it in.
  runlog::runlog_current_generation_wait(app.state<runlog::RunLogStore>());
  auto list = base::parse_json(call(app, command_table(), "get_run_logs")->json).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["kind"], "mechanical");
  EXPECT_EQ(list[0]["label"], "机械校验 2 段");
  EXPECT_EQ(list[0]["ok"], false);
  // Of the two mids found, the empty one leaves no trace in the search text.
  EXPECT_EQ(list[0]["searchText"], "2");
  // The number in the run id is one above the entry's id: an entry with id 41 has the run id
  // mechanical-42. The id is a string in JSON, hence the parsing.
  EXPECT_EQ(list[0]["runId"], "mechanical-" + std::to_string(std::stoull(list[0]["id"].get<std::string>()) + 1));
  auto detail =
      base::parse_json(call(app, command_table(), "get_run_log_detail", {{"id", list[0]["id"]}})->json).value();
  // Both forbidden terms count, also the one that does not compile, and consistency is listed
  // though it is switched off. Terms and required patterns are empty and so are left out.
  EXPECT_EQ(detail["payload"]["enabled_rules"], shell::Json::array({"禁用词 2", "一致性"}));
  EXPECT_EQ(detail["payload"]["seg_count"], 2);
  EXPECT_EQ(detail["payload"]["report"], report);

  // An argument that cannot be taken rejects the call before anything runs or is logged.
  shell::Json wrong = args;
  // A number stands where a term record is expected, and the message has to name the argument at
  // fault.
  wrong["terms"] = shell::Json::array({5});
  auto rejected = call(app, command_table(), "mechanical_check", wrong);
  EXPECT_FALSE(rejected->ok);
  EXPECT_THAT(rejected->json, ::testing::HasSubstr("invalid args `terms` for command `mechanical_check`"));
  shell::Json bad_map = args;
  bad_map["sectionMap"] = {{"1", 3}};
  EXPECT_FALSE(call(app, command_table(), "mechanical_check", bad_map)->ok);
  // Without this wait, an entry logged by mistake could still be on its way and the count of one
  // would pass by accident.
  runlog::runlog_current_generation_wait(app.state<runlog::RunLogStore>());
  EXPECT_EQ(base::parse_json(call(app, command_table(), "get_run_logs")->json).value().size(), 1u);
}

TEST(MechanicalCheckCommand, EnabledRuleGroups) {
  struct Case {
    std::string name;
    int terms, forbidden, patterns;
    // Absent and switched off are different cases: nullopt leaves the group out of the list, while
    // false still lists it.
    std::optional<bool> consistency;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nothing given", 0, 0, 0, std::nullopt, {}},
      {"every group", 3, 1, 2, true, {"术语 3", "禁用词 1", "必含 2", "一致性"}},
      {"consistency switched off is still listed", 0, 0, 0, false, {"一致性"}},
      {"only patterns", 0, 0, 12, std::nullopt, {"必含 12"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mechanical::MechanicalCheckArgs a;
    // Default-made elements are enough, because the labels show only how many there are: three
    // empty terms give "术语 3".
    a.terms.resize(c.terms);
    a.forbidden.resize(c.forbidden);
    a.requiredPatterns.resize(c.patterns);
    if (c.consistency) {
      a.consistency.emplace();
      a.consistency->enabled = *c.consistency;
    }
    EXPECT_EQ(mechanical::mechanical_enabled_rules(a), c.want);
  }
}

// An entry keeps copies of the segments its findings name, chosen by mid and not by position, in
// the order of the input and with long texts cut.
TEST(MechanicalCheckCommand, FindingSegmentsOfTheEntry) {
  const std::string long_src(40000, 'x');
  struct Case {
    std::string name;
    mechanical::MechanicalCheckArgs args;
    std::vector<std::string> mids;
  };
  // Only the first "a" holds the forbidden word, but the finding names just the mid, so the second
  // "a" is copied as well.
  mechanical::MechanicalCheckArgs dup = zh_args({{"a", "s", "坏"}, {"b", "s", "好"}, {"a", "s", "好"}});
  dup.forbidden = {forbidden_entry("坏")};
  // The finding of the broken pattern has an empty mid, which here is also the mid of a real
  // segment, so that segment is copied though its text is fine.
  mechanical::MechanicalCheckArgs empty_mid = zh_args({{"", "s", "好"}, {"c", "s", "好"}});
  empty_mid.forbidden = {forbidden_entry("(", true)};
  mechanical::MechanicalCheckArgs none = zh_args({});
  mechanical::MechanicalCheckArgs longer = zh_args({{"L", long_src, "坏"}});
  longer.forbidden = {forbidden_entry("坏")};
  // Enough segments named by findings for their copies to be made in pieces, long ones among them.
  std::vector<records::MechSeg> many;
  std::vector<std::string> many_named;
  for (int i = 0; i < 3000; ++i) {
    const bool named = i % 2 == 0;
    // The long source falls on i = 2, 502 and so on up to 2502: six segments, all even and
    // therefore all named by findings.
    many.push_back({"m" + std::to_string(i), i % 500 == 2 ? long_src : "s", named ? "坏" : "好"});
    if (named) many_named.push_back(many.back().mid);
  }
  mechanical::MechanicalCheckArgs document = zh_args(many);
  document.forbidden = {forbidden_entry("坏")};
  const std::vector<Case> cases = {
      {"both segments sharing the mid of a finding", dup, {"a", "a"}},
      {"a whole document", document, many_named},
      {"an invalid pattern names the empty mid", empty_mid, {""}},
      {"no segments", none, {}},
      {"a long source", longer, {"L"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mechanical::MechanicalCheckRun run = mechanical::run_mechanical_check_logged(c.args);
    const auto& p = std::get<runlog::MechanicalPayload>(run.entry.payload);
    std::vector<std::string> mids;
    for (const auto& s : p.finding_segs) mids.push_back(s.mid);
    EXPECT_EQ(mids, c.mids);
    // Builds the expected copies the plain way, one pass over the input with both texts capped, to
    // compare contents and not only mids.
    std::vector<runlog::SegSnap> copies;
    for (const auto& s : c.args.segs) {
      if (std::find(c.mids.begin(), c.mids.end(), s.mid) != c.mids.end()) {
        copies.push_back(runlog::SegSnap{s.mid, runlog::capped_text(s.src), runlog::capped_text(s.tgt)});
      }
    }
    EXPECT_TRUE(p.finding_segs == copies);
    EXPECT_EQ(p.seg_count, c.args.segs.size());
    EXPECT_EQ(run.entry.label, "机械校验 " + std::to_string(c.args.segs.size()) + " 段");
    EXPECT_EQ(run.entry.ok, run.report->passed);
    // Only errors make a check fail, so an entry whose findings are all warnings is still logged
    // as ok.
    EXPECT_EQ(run.entry.ok, run.report->errors == 0);
    // A failed check is a result and not a failure of the run, so the error stays empty even when
    // ok is false.
    EXPECT_EQ(run.entry.error, std::nullopt);
  }
  mechanical::MechanicalCheckRun run = mechanical::run_mechanical_check_logged(longer);
  const auto& snap = std::get<runlog::MechanicalPayload>(run.entry.payload).finding_segs.at(0);
  // The source of 40000 one-byte characters is cut to 32000 and marked, while the short target is
  // kept whole.
  EXPECT_EQ(snap.src.text.size(), 32000u);
  EXPECT_TRUE(snap.src.truncated);
  EXPECT_FALSE(snap.tgt.truncated);
}

// The report record redacts its findings through their string members, which holds only while
// every string of a finding is such a member.
TEST(MechanicalCheckCommand, EveryStringOfAFindingIsAStringMember) {
  // Counts the strings the rewriter is shown and changes none of them, since nullopt gives no
  // replacement.
  struct Count final : base::StringRewrite {
    mutable std::size_t strings = 0;
    std::optional<std::string> string(std::string_view, const std::string&) const override {
      ++strings;
      return std::nullopt;
    }
    void value(std::string_view, nlohmann::json&) const override { ADD_FAILURE() << "a finding holds a JSON value"; }
  };
  mechanical::MechanicalFinding finding;
  Count count;
  base::rewrite_strings(finding, count);
  // A string reached in any other way than as a string member would make the two numbers differ.
  EXPECT_EQ(count.strings, base::members_of<mechanical::MechanicalFinding>().string_members().size());
  // Keeps the comparison above from passing with zero on both sides.
  EXPECT_GT(count.strings, 0u);
}

// The entry keeps the check's report record and writes it without building its value: the
// entry's line, pretty text, value and redacted forms are those of the same entry holding the
// report's value, the road before.
TEST(MechanicalCheckCommand, EntryWritesItsReportRecordAsTheReportsValue) {
  struct Case {
    std::string name;
    mechanical::MechanicalCheckArgs args;
    bool redacts = false;  // some string of the report holds a secret
  };
  // The mid holds a quote and a control character, so the entry's writer has to escape both.
  mechanical::MechanicalCheckArgs secrets =
      zh_args({{"k\"1\x01", "s", "用 password=hunter2 和 {\"apiKey\":\"v1\",\"n\":1} 坏"}, {"k2", "t", "好"}});
  // The secrets are forbidden terms themselves, so they get into the findings and not just into
  // the segments.
  secrets.forbidden = {forbidden_entry("password=hunter2"), forbidden_entry("{\"apiKey\":\"v1\",\"n\":1}"),
                       forbidden_entry("坏")};
  secrets.forbidden[2].note = "key sk-abcdefghijklmnopqrstuv";
  mechanical::MechanicalCheckArgs plain = zh_args({{"a", "s 1", "坏 2"}, {"b", "[x", "好"}});
  plain.forbidden = {forbidden_entry("坏"), forbidden_entry("(", true)};
  plain.consistency = records::ConsistencyConfig{true, 1, 0};
  // Enough findings for the check and the redaction to run in pieces, with secrets in a few of
  // them far apart.
  std::vector<records::MechSeg> many;
  for (int i = 0; i < 1600; ++i) {
    // The mids repeat after 900, so m0 to m699 each name two segments. The password is in segments
    // 5, 505, 1005 and 1505.
    many.push_back({"m" + std::to_string(i % 900), "s " + std::to_string(i), i % 500 == 5 ? "坏 password=hunter2" : "坏"});
  }
  mechanical::MechanicalCheckArgs document = zh_args(many);
  document.forbidden = {forbidden_entry("坏"), forbidden_entry("password=hunter2")};
  document.consistency = records::ConsistencyConfig{true, 1, 0};
  const std::vector<Case> cases = {
      {"secrets, a JSON text and escapes in the findings", secrets, true},
      {"a whole document's check, in pieces", document, true},
      {"findings of several kinds", plain},
      {"no findings", zh_args({{"a", "s", "好"}})},
      {"no segments", zh_args({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const mechanical::MechanicalCheckRun run = mechanical::run_mechanical_check_logged(c.args);
    // A source that is not null shows that the entry still holds the report record. Together with
    // the null one checked below, it makes sure that two different forms are compared and not one
    // form with itself.
    ASSERT_NE(std::get<runlog::MechanicalPayload>(run.entry.payload).report.source(), nullptr);
    runlog::RunLogEntry former = run.entry;
    // Replaces the record in a copy of the entry by the report's JSON value; everything else in
    // the two entries stays equal.
    std::get<runlog::MechanicalPayload>(former.payload).report = mechanical::serialize_mechanical_report(*run.report);
    ASSERT_EQ(std::get<runlog::MechanicalPayload>(former.payload).report.source(), nullptr);

    EXPECT_EQ(runlog::runlog_entry_compact(run.entry), runlog::runlog_entry_compact(former));
    EXPECT_EQ(runlog::runlog_entry_pretty(run.entry), runlog::runlog_entry_pretty(former));
    EXPECT_EQ(runlog::runlog_entry_to_value(run.entry), runlog::runlog_entry_to_value(former));
    EXPECT_EQ(run.entry, former);
    const runlog::RunLogEntry copy = run.entry;
    EXPECT_EQ(runlog::runlog_entry_compact(copy), runlog::runlog_entry_compact(former));
    // The line must also read back as an entry equal to the one that wrote it.
    auto read = runlog::runlog_entry_from_text(runlog::runlog_entry_compact(run.entry));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, run.entry);

    for (bool redacted : {false, true}) {
      auto out = runlog::runlog_prepare_for_output(run.entry, redacted);
      auto want = runlog::runlog_prepare_for_output(former, redacted);
      // A third road to the same output, so that an error shared by the two calls above would
      // still show.
      auto by_value = runlog::runlog_prepare_for_output_as_value(former, redacted);
      ASSERT_TRUE(out.ok() && want.ok() && by_value.ok());
      EXPECT_EQ(runlog::runlog_entry_compact(*out), runlog::runlog_entry_compact(*want));
      EXPECT_EQ(runlog::runlog_entry_pretty(*out), runlog::runlog_entry_pretty(*want));
      EXPECT_EQ(runlog::runlog_entry_compact(*out), runlog::runlog_entry_compact(*by_value));
      const auto report_of = [](const runlog::RunLogEntry& e) {
        return std::get<runlog::MechanicalPayload>(e.payload).report.to_value();
      };
      // Expected for both values of redacted: a report with a secret comes out changed even when
      // redacted is false, and one without a secret comes out as it went in.
      EXPECT_EQ(report_of(*out) != report_of(run.entry), c.redacts);
    }
    // The redacted copies did not write into the record the run and its entry share.
    EXPECT_EQ(runlog::runlog_entry_compact(run.entry), runlog::runlog_entry_compact(former));
    // The value in former was made before the loop, so a change to the shared record since then
    // would show here.
    EXPECT_EQ(mechanical::serialize_mechanical_report(*run.report), std::get<runlog::MechanicalPayload>(former.payload).report.value());
  }
}

}  // namespace
}  // namespace linvo::app
