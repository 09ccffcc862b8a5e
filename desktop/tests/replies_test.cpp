// Reading model replies: the translation reply and its ledger, the tolerant
// review reply, findings finalisation and the asset import reply; one table of tricky replies
// runs through every reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/records/model_replies.hpp"
#include "desktop/src/replies/import_reply.hpp"
#include "desktop/src/replies/review_findings.hpp"
#include "desktop/src/replies/review_reply.hpp"
#include "desktop/src/replies/translation_reply.hpp"

namespace linvo::app {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// ---- translation reply ---------------------------------------------------------------------

TEST(TranslationReply, Parse) {
  // A row gives either a map or the start of an error. The errors agree with taking the text from
  // the first opening brace to the last closing one: in the row with {x} that span starts in the
  // prose and does not parse, and in "} then {" the closing brace comes first. Of two equal keys
  // the later value wins, and a value that is not a string refuses the whole reply.
  struct Case {
    const char* reply;
    std::map<std::string, std::string> map;
    const char* error;  // prefix; nullptr: success
  } cases[] = {
      {"```json\n{\"a\":\"甲\",\"b\":\"\"}\n```", {{"a", "甲"}, {"b", ""}}, nullptr},
      {"```\n{\"a\":\"x\"}\n```", {{"a", "x"}}, nullptr},
      {"{\"a\":\"1\",\"a\":\"2\"}", {{"a", "2"}}, nullptr},
      {"{}", {}, nullptr},
      {"note {x}: {\"a\":\"b\"}", {}, "json parse: "},
      {"} then {", {}, "malformed braces"},
      {"{\"a\":\"b\"", {}, "no JSON object"},
      {"plain text", {}, "no JSON object"},
      {"{\"a\":\"x\",\"b\":5}", {}, "json parse: invalid type: integer `5`, expected a string"},
      {"{\"a\":null}", {}, "json parse: "},
      {"{\"a\":{\"b\":\"c\"}}", {}, "json parse: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto got = replies::parse_translation_reply(c.reply);
    if (c.error) {
      ASSERT_FALSE(got.ok());
      // The start of the message is compared because the rest may come from the JSON parser.
      EXPECT_THAT(got.error(), StartsWith(c.error));
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got.value(), c.map);
    }
  }
}

TEST(TranslationReply, MapOntoUnits) {
  // A unit has a mid under which the reply is looked up and the member mids it stands for. The
  // first covers m1 and m4, and both must come through in its entry.
  const std::vector<replies::ReplyUnit> units{{"m1", {"m1", "m4"}}, {"m2", {"m2"}}, {"m3", {"m3"}}};
  // Keys are matched without trimming, so "m2 " with its trailing space does not answer m2. An
  // empty string for m3 counts as an answer, and a key that belongs to no unit adds no entry.
  const replies::ReplyMap map{{"m1", "甲"}, {"m2 ", "trailing space"}, {"m3", ""}, {"other", "ignored"}};
  const auto ok = replies::map_reply_to_segments(units, std::nullopt, map, 7, "batch 9");
  ASSERT_EQ(ok.size(), 3u);
  EXPECT_EQ(ok[0].outcome, records::LedgerOutcome::Success);
  EXPECT_EQ(ok[0].translation, "甲");
  EXPECT_EQ(ok[0].member_mids, (std::vector<std::string>{"m1", "m4"}));
  EXPECT_FALSE(ok[0].reason);
  EXPECT_EQ(ok[1].outcome, records::LedgerOutcome::Failed);
  EXPECT_EQ(ok[1].reason, records::kLedgerMissingTranslation);
  EXPECT_FALSE(ok[1].translation);
  EXPECT_EQ(ok[2].translation, "");  // an empty translation is a success
  for (const auto& e : ok) {
    EXPECT_EQ(e.batch_seq, 7u);
    EXPECT_EQ(e.request_id, "batch 9");
    EXPECT_TRUE(e.terminal);
  }

  // A failure reason overrides the map, which holds a good translation for m1 here. It is the
  // presence of the reason that counts, not its text: the empty string still fails the units.
  for (const std::optional<std::string>& failure : {std::optional<std::string>("no JSON object"),
                                                   std::optional<std::string>("")}) {
    const auto failed = replies::map_reply_to_segments(units, failure, map, 1, "b");
    for (const auto& e : failed) {
      EXPECT_EQ(e.outcome, records::LedgerOutcome::Failed);
      EXPECT_EQ(e.reason, *failure);
    }
  }
  // With no failure given and an empty map, the units fail for the missing translation, the same
  // reason as for m2 above.
  for (const auto& e : replies::map_reply_to_segments(units, std::nullopt, {}, 1, "b")) {
    EXPECT_EQ(e.reason, records::kLedgerMissingTranslation);
  }
}

// ---- review reply ----------------------------------------------------------------------------

const std::vector<records::ReviewSeg> kBatch{{"m1", "src one", "tgt <b>one</b>", "tgt one"},
                                    {"m2", "src two", "tgt two", "plain two"}};

TEST(ReviewReply, Shapes) {
  const char* finding1 = R"({"mid":"m1","severity":"error","rule":"术语","issue":"i","suggestion":"s1"})";
  // Lacks rule and issue, yet counts as a finding in the rows below. mid, severity and suggestion
  // are enough.
  const char* finding2 = R"({"mid":"m2","severity":"Warning","suggestion":"s2"})";
  // The reader keeps what it can use and turns the rest into warnings. After a brace that is not
  // closed it still finds the objects inside. A whole-number summary is compared with the number
  // of findings, and the last one counts: 5 and then 1 with one finding gives no warning. The
  // summary 2.0 is not a whole number and is handled as a finding without its fields. A reply of
  // white space gives no warning, but prose without an object does.
  struct Case {
    std::string name;
    std::string reply;
    std::vector<std::string> mids;
    std::vector<std::string> warnings;
  } cases[] = {
      {"array with summary", std::string("[") + finding1 + "," + finding2 + ",{\"summary\":2}]", {"m1", "m2"}, {}},
      {"json lines", std::string(finding1) + "\n" + finding2 + "\n{\"summary\": 2}\n", {"m1", "m2"}, {}},
      {"fence and prose", std::string("以下是结果:\n```json\n") + finding1 + "\n```\n完毕", {"m1"}, {}},
      {"single object", finding1, {"m1"}, {}},
      {"unclosed start", std::string("{\"mid\":\"m1\", ") + finding1 + "\n" + finding2, {"m1", "m2"}, {}},
      {"trailing comma fragment", std::string("{\"mid\":\"m1\",}\n") + finding2, {"m2"},
       {"JSON 片段解析失败,已忽略:{\"mid\":\"m1\",}"}},
      {"blank suggestion", R"({"mid":"m1","severity":"error","suggestion":"   "})", {},
       {"发现缺字段或建议为空,已忽略:{\"mid\":\"m1\",\"severity\":\"error\",\"suggestion\":\"   \"}"}},
      {"other batch", R"({"mid":"m9","severity":"error","suggestion":"x"})", {}, {"发现的 mid=m9 不在送审段中,已忽略"}},
      {"summary mismatch", std::string(finding1) + "\n" + finding2 + "\n{\"summary\":3}", {"m1", "m2"},
       {"汇总计数 3 与解析到的 2 条不符"}},
      {"negative summary", std::string(finding1) + "{\"summary\":-1}", {"m1"}, {"汇总计数 -1 与解析到的 1 条不符"}},
      {"fraction summary is a finding", std::string(finding1) + "{\"summary\":2.0}", {"m1"},
       {"发现缺字段或建议为空,已忽略:{\"summary\":2.0}"}},
      {"last summary counts", std::string(finding1) + "{\"summary\":5}{\"summary\":1}", {"m1"}, {}},
      {"array with a number", "[1]", {}, {"发现缺字段或建议为空,已忽略:1"}},
      {"prose only", "没有发现问题。", {}, {"二审输出中未找到任何 JSON 对象,已忽略"}},
      {"empty", "", {}, {}},
      {"line breaks", "\n\r\n\u3000", {}, {}},
      {"empty array", "[]", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = replies::review_reply_parse(c.reply, kBatch);
    // Comparing the mids checks number and order of the findings at once.
    std::vector<std::string> mids;
    for (const auto& f : out.findings) mids.push_back(f.mid);
    EXPECT_EQ(mids, c.mids);
    EXPECT_EQ(out.warnings, c.warnings);
  }
}

TEST(ReviewReply, FindingFields) {
  const auto out = replies::review_reply_parse(
      R"({"mid":"m1","severity":"error","rule":"RO-7：语气","issue":"","suggestion":" 改后 "}
{"mid":"m2","severity":"Warning","suggestion":"x","rule":5,"issue":["no"]})",
      kBatch);
  ASSERT_EQ(out.findings.size(), 2u);
  const auto& a = out.findings[0];
  // The id joins the mid and the position among the findings of this reply, counted from 0. The
  // second finding is therefore m2#1 although it is the first for m2.
  EXPECT_EQ(a.id, "m1#0");
  EXPECT_EQ(a.severity, records::FindingSeverity::Error);
  // The spaces around the suggestion are kept. Trimming matters just for the test whether it is
  // blank.
  EXPECT_EQ(a.suggestion, " 改后 ");
  // The base is the plain target, the fourth value of the segment, and not the third with its
  // tags.
  EXPECT_EQ(a.base_target, "tgt one");
  EXPECT_EQ(a.src, "src one");
  // The rule id is taken from the start of the rule text; the full-width colon ends it.
  EXPECT_EQ(a.rule_id, "7");
  EXPECT_EQ(a.rule_kind, "review_only");
  const auto& b = out.findings[1];
  EXPECT_EQ(b.id, "m2#1");
  // Severity names are matched by exact case, so Warning falls back to the mildest level instead
  // of dropping the finding.
  EXPECT_EQ(b.severity, records::FindingSeverity::Suggestion);
  // A rule or issue of the wrong type is read as empty text, and the finding is kept.
  EXPECT_EQ(b.rule, "");
  EXPECT_EQ(b.issue, "");
  // ruleId and ruleKind are left out when the rule text names no such rule. The finding below has
  // both.
  EXPECT_EQ(replies::serialize_review_finding(b),
            R"({"id":"m2#1","mid":"m2","severity":"suggestion","rule":"","issue":"","suggestion":"x","baseTarget":"plain two","src":"src two"})");
  EXPECT_EQ(replies::serialize_review_finding(a),
            R"({"id":"m1#0","mid":"m1","severity":"error","rule":"RO-7：语气","issue":"","suggestion":" 改后 ","baseTarget":"tgt one","src":"src one","ruleId":"7","ruleKind":"review_only"})");
}

TEST(ReviewReply, SeverityAndLaterBatchRecordWins) {
  // Two segments share one mid. The differing source and plain texts show which of them the
  // finding takes, and it is the later one.
  const std::vector<records::ReviewSeg> dup{{"m", "first", "t", "first plain"}, {"m", "second", "t", "second plain"}};
  struct Case {
    const char* severity;
    records::FindingSeverity expected;
  } cases[] = {{"error", records::FindingSeverity::Error},     {"warning", records::FindingSeverity::Warning},
               {"suggestion", records::FindingSeverity::Suggestion}, {"Error", records::FindingSeverity::Suggestion},
               {"", records::FindingSeverity::Suggestion}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.severity);
    const auto out = replies::review_reply_parse(
        std::string(R"({"mid":"m","suggestion":"s","severity":")") + c.severity + "\"}", dup);
    ASSERT_EQ(out.findings.size(), 1u);
    EXPECT_EQ(out.findings[0].severity, c.expected);
    EXPECT_EQ(out.findings[0].base_target, "second plain");
    EXPECT_EQ(out.findings[0].src, "second");
  }
}

TEST(ReviewRuleRef, Cases) {
  // The prefix is accepted as RO-, ro- or Ro-, but not as rO-. Outer white space is ignored, and
  // the id runs up to a colon, a full-width colon or white space, including the ideographic space
  // U+3000. When nothing is left, as in "RO-：x", there is no reference at all.
  struct Case {
    const char* rule;
    const char* id;  // nullptr: absent
  } cases[] = {
      {"RO-12: 语气", "12"},   {"ro-A3 描述", "A3"},     {"Ro-x", "x"},          {"  RO-5\t", "5"},
      {"RO-7：全角冒号", "7"}, {"RO-", nullptr},         {"RO-：x", nullptr},    {"rO-1", nullptr},
      {"RO1", nullptr},        {"R", nullptr},           {"", nullptr},          {"术语", nullptr},
      {"RO-甲乙\u3000丙", "甲乙"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    const auto ref = replies::review_rule_ref_parse(c.rule);
    // Id and kind are set together or not at all, which the two branches check.
    if (c.id) {
      EXPECT_EQ(ref.ruleId, c.id);
      EXPECT_EQ(ref.ruleKind, "review_only");
    } else {
      EXPECT_FALSE(ref.ruleId);
      EXPECT_FALSE(ref.ruleKind);
    }
  }
}

// ---- findings finalisation --------------------------------------------------------------------

records::ReviewFinding finding(std::string mid, std::string issue, bool review_only = false) {
  records::ReviewFinding f;
  // A marker value: finalising has to replace it by a new id. The texts set for base_target and
  // src below likewise show whether the segment's own values have replaced them.
  f.id = "stale";
  f.mid = std::move(mid);
  f.issue = std::move(issue);
  f.suggestion = "s";
  f.base_target = "bt";
  f.src = "own src";
  if (review_only) {
    f.rule_id = "1";
    f.rule_kind = "review_only";
  }
  return f;
}

std::vector<std::string> ids_issues(const std::vector<records::ReviewFinding>& fs) {
  std::vector<std::string> out;
  // Packs id, issue, source and base into one line, so that a difference in order or in copied
  // text shows up in a single comparison.
  for (const auto& f : fs) out.push_back(f.id + " " + f.issue + " " + f.src + "|" + f.base_target);
  return out;
}

TEST(FinalizeFindings, Cases) {
  // a, b and c count as equal because source and plain target match once outer white space is
  // ignored, even though the tagged targets T, x and t differ. d has the same source but another
  // plain target, and e shares neither.
  const std::vector<records::ReviewSeg> segs{{"a", "S", "T", "T"},     {"b", " S ", "x", "T\n"}, {"c", "S", "t", "T"},
                                    {"d", "S", "T2", "T2"},   {"e", "Q", "R", "R"}};
  // A finding is copied to the segments of its group, and each copy takes the source and plain
  // target of its own segment, spaces and line break included. With two findings on one group the
  // first is copied to a, b and c before the second, so the ids run from 0 to 5. Review-only
  // findings and those with an unknown mid keep their own texts but still get a new number.
  struct Case {
    const char* name;
    std::vector<records::ReviewFinding> in;
    std::vector<std::string> out;
  } cases[] = {
      {"copied to every equal segment, in job order", {finding("b", "i")},
       {"a#0 i S|T", "b#1 i  S |T\n", "c#2 i S|T"}},
      {"different target not grouped", {finding("d", "i")}, {"d#0 i S|T2"}},
      {"review-only not copied and placed last", {finding("a", "ro", true), finding("e", "i")},
       {"e#0 i Q|R", "a#1 ro own src|bt"}},
      {"two findings on one group", {finding("a", "1"), finding("c", "2")},
       {"a#0 1 S|T", "b#1 1  S |T\n", "c#2 1 S|T", "a#3 2 S|T", "b#4 2  S |T\n", "c#5 2 S|T"}},
      {"unknown mid kept unchanged", {finding("zz", "i"), finding("e", "j")}, {"zz#0 i own src|bt", "e#1 j Q|R"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_issues(replies::finalize_review_findings(segs, c.in)), c.out);
  }
}

// ---- import reply ----------------------------------------------------------------------------

TEST(ImportReply, Entries) {
  // The closing brace in the remark after the fence must not be drawn into the object, so the
  // reader has to stop at the brace that balances the first one.
  auto r = replies::parse_import_reply(
      "```json\n{\"rules\":\"规则\",\"terms\":["
      "{\"source\":\" Antenna \",\"target\":\" 天线 \",\"forms\":[\" antennas \",\"\",3],\"targetForms\":[\"天线组\"],"
      "\"note\":\" n \"},"
      "{\"source\":\"LAN\",\"target\":\"局域网\",\"forms\":[\"lan\"]},"
      "{\"source\":\"x\"},\"text\",{\"source\":\"  \",\"target\":\"y\"}]}\n``` remark }");
  ASSERT_TRUE(r.ok()) << r.error();
  const replies::ImportReply& got = r.value();
  EXPECT_EQ(got.rules, "规则");
  // The dropped entries are the one without a target, the bare text and the one with a blank
  // source. The empty form and the number 3 inside the first term are skipped without being
  // counted.
  EXPECT_EQ(got.dropped, 3u);
  ASSERT_EQ(got.terms.size(), 2u);
  EXPECT_EQ(got.terms[0].source, "Antenna");
  EXPECT_EQ(got.terms[0].target, "天线");
  // The source itself is put in front of the forms, as none of them equals it: antennas differs
  // from Antenna by more than case. The forms are trimmed, while the note below keeps its spaces.
  EXPECT_THAT(got.terms[0].forms, ElementsAre("Antenna", "antennas"));
  EXPECT_THAT(got.terms[0].targetForms, ElementsAre("天线组"));
  EXPECT_EQ(got.terms[0].note, " n ");
  EXPECT_THAT(got.terms[1].forms, ElementsAre("lan"));  // equal but for ASCII case: no insertion
  EXPECT_FALSE(got.terms[1].enforce);
  EXPECT_FALSE(got.terms[1].sourceIsRegex);
  EXPECT_EQ(got.terms[1].scope, "");

  // Members of the wrong type are read as missing and do not make the reply fail. The text under
  // terms is not an entry, so dropped stays 0.
  auto text_terms = replies::parse_import_reply("{\"terms\":\"none\",\"rules\":5}");
  ASSERT_TRUE(text_terms.ok());
  EXPECT_EQ(text_terms.value().dropped, 0u);
  EXPECT_TRUE(text_terms.value().terms.empty());
  EXPECT_EQ(text_terms.value().rules, "");
}

// ---- one table of tricky replies through every reader ---------------------------------------

std::string translation_summary(std::string_view reply) {
  auto r = replies::parse_translation_reply(reply);
  if (!r.ok()) {
    const std::string& e = r.error();
    // rfind with position 0 tests for a leading match. Parse errors are cut to a fixed label, so
    // the table does not depend on the parser's wording.
    return e.rfind(replies::kReplyJsonParse, 0) == 0 ? "err:json parse" : "err:" + e;
  }
  return "ok:" + std::to_string(r.value().size());
}

std::string review_summary(std::string_view reply) {
  const auto out = replies::review_reply_parse(reply, kBatch);
  std::string s = "findings=" + std::to_string(out.findings.size());
  // A warning is cut at its first colon, which removes the quoted fragment; one without a colon is
  // taken whole.
  for (const auto& w : out.warnings) s += " [" + w.substr(0, w.find(':') == std::string::npos ? w.size() : w.find(':')) + "]";
  return s;
}

std::string import_summary(std::string_view reply) {
  auto r = replies::parse_import_reply(reply);
  // Needs no test for a missing colon: find then gives npos, and substr with that length returns
  // the whole message.
  if (!r.ok()) return "err:" + r.error().substr(0, r.error().find(':'));
  return "terms=" + std::to_string(r.value().terms.size()) + " dropped=" + std::to_string(r.value().dropped);
}

std::string merge_summary(std::string_view reply) {
  const records::MergeResult r = records::merge_reply_to_result(reply);
  std::string s = "groups=" + std::to_string(r.groups.size());
  // Report lines are cut in the same way, whether they are errors or, as in the merge row, text
  // from the reply itself.
  for (const auto& line : r.report) s += " [" + line.substr(0, line.find(':')) + "]";
  return s;
}

TEST(TrickyReplies, EveryReader) {
  // An object with three string members. The translation reader takes any such object as a map,
  // which is why the rows built on it expect ok:3.
  const std::string f1 = R"({"mid":"m1","severity":"error","suggestion":"a"})";
  const std::string f2 = R"({"mid":"m2","severity":"error","suggestion":"b"})";
  // The readers differ in how they find their JSON. With two objects, translation spans both and
  // fails, review takes both, and import stops after the first. With {x} in the prose, import and
  // merge give up on that first pair, while review warns and goes on to the real finding. A
  // well-formed object without terms or groups is an empty result for import and merge, not an
  // error.
  struct Case {
    std::string name;
    std::string reply;
    const char* translation;
    const char* review;
    const char* import;
    const char* merge;
  } cases[] = {
      {"code fence", "```json\n" + f1 + "\n```", "ok:3", "findings=1", "terms=0 dropped=0", "groups=0"},
      {"braces in prose", "Note {x}: " + f1, "err:json parse", "findings=1 [JSON 片段解析失败,已忽略]",
       "err:JSON 解析失败", "groups=0 [合并 JSON 解析失败]"},
      {"braces and quotes in strings", R"({"mid":"m1","severity":"warning","suggestion":"用 {a} 与 \"}\""})", "ok:3",
       "findings=1", "terms=0 dropped=0", "groups=0"},
      {"two objects", f1 + "\n" + f2, "err:json parse", "findings=2", "terms=0 dropped=0", "groups=0"},
      {"array", "[" + f1 + ",{\"summary\":1}]", "err:json parse", "findings=1", "terms=0 dropped=0", "groups=0"},
      {"unclosed object", R"({"mid":"m1","severity":"error","suggestion":"a")", "err:no JSON object",
       "findings=0 [二审输出中未找到任何 JSON 对象,已忽略]", "err:未找到 JSON 对象闭合",
       "groups=0 [未从模型输出中找到 JSON 对象]"},
      {"close before open", "} then {", "err:malformed braces", "findings=0 [二审输出中未找到任何 JSON 对象,已忽略]",
       "err:未找到 JSON 对象闭合", "groups=0 [未从模型输出中找到 JSON 对象]"},
      {"byte order mark", "\xEF\xBB\xBF" + f1, "ok:3", "findings=1", "terms=0 dropped=0", "groups=0"},
      {"Chinese quotes", "{“mid”:“m1”}", "err:json parse", "findings=0 [JSON 片段解析失败,已忽略]",
       "err:JSON 解析失败", "groups=0 [合并 JSON 解析失败]"},
      {"import answer with a remark",
       "好的:\n{\"terms\":[{\"source\":\"天线\",\"target\":\"antenna\"},{\"source\":\"x\"}]}\n以上 }", "err:json parse",
       "findings=0 [发现缺字段或建议为空,已忽略]", "terms=1 dropped=1", "groups=0"},
      {"merge answer", "{\"groups\":[{\"name\":\"g\",\"memberIds\":[1]}],\"report\":[\"r\"]}", "err:json parse",
       "findings=0 [发现缺字段或建议为空,已忽略]", "terms=0 dropped=0", "groups=1 [r]"},
      {"empty", "", "err:no JSON object", "findings=0", "err:未找到 JSON 对象", "groups=0 [未从模型输出中找到 JSON 对象]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One reply goes through four readers, and a mismatch in one does not stop the others, so a
    // failing row shows how far a change reaches.
    EXPECT_EQ(translation_summary(c.reply), c.translation);
    EXPECT_EQ(review_summary(c.reply), c.review);
    EXPECT_EQ(import_summary(c.reply), c.import);
    EXPECT_EQ(merge_summary(c.reply), c.merge);
  }
}

}  // namespace
}  // namespace linvo::app
