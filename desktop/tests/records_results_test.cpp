// Goldens of the replies, event payloads and side-file forms the front end receives.
#include <gtest/gtest.h>

#include "base/record.hpp"
#include "desktop/src/records/id_tables.hpp"
#include "desktop/src/records/results_files.hpp"
#include "desktop/src/records/results_jobs.hpp"

namespace linvo::app {
namespace {

// The strings are compared exactly, so key names, key order and the treatment of absent values are
// all fixed here. Members with snake_case names in C++ appear as camelCase keys.
TEST(DocumentResults, SmallReplies) {
  // Empty optionals are written as null in this record; `store` is not even given and still
  // appears. The termbase item below does the opposite and drops the key. Which rule applies
  // belongs to each record, so check the golden before changing a member.
  EXPECT_EQ(base::to_compact(records::ByokStatus{false, "none", std::nullopt}),
            R"({"configured":false,"source":"none","suffix":null,"store":null})");
  // The C++ value holds a real tab, while the raw string expects a backslash and a t: control
  // characters are escaped on output.
  EXPECT_EQ(base::to_compact(records::SheetText{"a\tb", 1}), R"({"text":"a\tb","rows":1})");
  EXPECT_EQ(base::to_compact(records::PromptContract{"t", "r", "tb", "rb", 3}),
            R"({"translate":"t","review":"r","translateBase":"tb","reviewBase":"rb","contractVersion":3})");
  EXPECT_EQ(base::to_compact(records::PromptLibMigrationResult{"promptlib-m-0000abcd", false}),
            R"({"id":"promptlib-m-0000abcd","created":false})");
  EXPECT_EQ(base::write_as(std::vector<records::TermbaseListItem>{{"tb1", "名", 2, std::nullopt}}),
            R"([{"id":"tb1","name":"名","count":2}])");
  EXPECT_EQ(base::write_as(std::vector<records::MigratedCategory>{{"机械", "tb-x"}}),
            R"([{"name":"机械","id":"tb-x"}])");
  // RawJson is inserted as it stands. It becomes a nested object, not a quoted string, so its
  // content must already be valid JSON.
  EXPECT_EQ(base::to_compact(records::LoadedLibrary{records::RawJson{R"({"schemaVersion":1,"revision":2})"}, "0badc0de"}),
            R"({"lib":{"schemaVersion":1,"revision":2},"digest":"0badc0de"})");

  records::MineCorrectionsResult m;
  // Only `low_value` is set in the report, yet all four counters are written, since zero is not
  // treated as absent.
  m.cands.push_back({"旧", "新", 2, "样例", true});
  m.report.low_value = 1;
  EXPECT_EQ(base::to_compact(m),
            R"({"cands":[{"old":"旧","new":"新","freq":2,"sample":"样例","lowValue":true}],)"
            R"("report":{"origOnly":0,"finalOnly":0,"srcMismatch":0,"lowValue":1}})");

  records::MinedTermCandidate c{"Gear", "gear", "齿轮", "gloss", 200, 3, {"pair:1"}, "s", "t"};
  EXPECT_EQ(base::to_compact(c),
            R"({"sourceDisplay":"Gear","sourceKey":"gear","target":"齿轮","kind":"gloss",)"
            R"("confidence":200,"freq":3,"provenance":["pair:1"],"sampleSrc":"s","sampleTgt":"t"})");
}

TEST(DocumentResults, EagerMigration) {
  records::EagerMigrationResult r;
  // While `applied` is unset the key is written as null, so a result that only plans can be told
  // from one that was carried out.
  r.plan.libs.push_back({"rulelib-base", "global", true, false, 2, records::RawJson{R"({"name":"g"})"}});
  r.plan.skipped_empty = {"空类"};
  EXPECT_EQ(base::to_compact(r),
            R"({"plan":{"libs":[{"id":"rulelib-base","source":"global","suggestSelect":true,)"
            R"("alreadyExists":false,"count":2,"lib":{"name":"g"}}],"revivedDupes":0,)"
            R"("skippedEmpty":["空类"]},"applied":null})");
  // Clearing the plan leaves its three keys in place with empty values. Once `applied` is set, its
  // empty `skippedExisting` is written too.
  r.plan = {};
  r.applied = records::EagerMigrationApplied{{"a"}, {}};
  EXPECT_EQ(base::to_compact(r),
            R"({"plan":{"libs":[],"revivedDupes":0,"skippedEmpty":[]},)"
            R"("applied":{"created":["a"],"skippedExisting":[]}})");
}

TEST(JobEvents, TranslationBatchPayloads) {
  // `kind` is not among the values given here; the writer adds the constant "translate". The
  // ledger event gets it as well, but its entries and the batch result do not.
  records::TranslationProgressEvent p{records::TranslationPhase::Parsing, "j", 0, 2, {"1"}, {"1", "5"}, "local:j:0"};
  EXPECT_EQ(base::to_compact(p),
            R"({"kind":"translate","phase":"parsing","jobId":"j","batchSeq":0,"totalBatches":2,)"
            R"("representativeMids":["1"],"memberMids":["1","5"],"requestId":"local:j:0"})");

  // An entry carries either a translation or a reason, and the key of the unset one is left out
  // instead of written as null. The successful entry thus has no `reason`, and the failed one no
  // `translation`.
  records::BatchLedgerEntry ok{0, "r", "1", {"1", "5"}, records::LedgerOutcome::Success, "译文", std::nullopt, true};
  records::BatchLedgerEntry bad{0, "r", "2", {"2"}, records::LedgerOutcome::Failed, std::nullopt,
                       records::kLedgerMissingTranslation, true};
  records::BatchLedgerEvent le{"j", 0, "r", {ok, bad}};
  EXPECT_EQ(base::to_compact(le),
            R"({"kind":"translate","jobId":"j","batchSeq":0,"requestId":"r","entries":[)"
            R"({"batchSeq":0,"requestId":"r","representativeMid":"1","memberMids":["1","5"],)"
            R"("outcome":"success","translation":"译文","terminal":true},)"
            R"({"batchSeq":0,"requestId":"r","representativeMid":"2","memberMids":["2"],)"
            R"("outcome":"failed","reason":"模型响应缺少该段译文","terminal":true}]})");

  // Results are written as an object keyed by segment id, not as a list of pairs. A default
  // RawJson has no text and is written as null, which keeps the payload valid JSON.
  records::BatchResultEvent br{"j", 1, "h", {{"1", "x"}}, "r", records::RawJson{}};
  EXPECT_EQ(base::to_compact(br),
            R"({"jobId":"j","batchSeq":1,"sourceHash":"h","results":{"1":"x"},"requestId":"r","usage":null})");

  // One event type serves two shapes. With the last four members unset their keys vanish and only
  // the counts remain.
  records::JobProgressEvent tj{"j", 1, 3, 0, {}, {}, {}, {}};
  EXPECT_EQ(base::to_compact(tj), R"({"jobId":"j","done":1,"total":3,"failed":0})");
  // The same members set to 0 are written, because presence decides and not the value:
  // `currentBatch` 0 is a real batch number, unlike the unset one above.
  records::JobProgressEvent rj{"j", 0, 3, 0, "starting", 0, 1, 0};
  EXPECT_EQ(base::to_compact(rj),
            R"({"jobId":"j","done":0,"total":3,"failed":0,"phase":"starting","currentBatch":0,)"
            R"("totalBatches":1,"findings":0})");
}

TEST(JobResults, TranslateAndReview) {
  records::TranslateBatchResult r;
  r.status = "error";
  // Without a reason the message falls back to a fixed explanation; a given reason replaces that
  // part, as the next check with one segment shows. `result` is written even though it is empty.
  r.error_message = records::translate_all_failed_message(2, std::nullopt);
  EXPECT_EQ(base::to_compact(r), R"({"status":"error","errorMessage":"全部 2 段翻译失败:模型未返回可用译文","result":{}})");
  EXPECT_EQ(records::translate_all_failed_message(1, std::string("超时")), "全部 1 段翻译失败:超时");

  // The reset matters: without it the error message set above would stay in the object and add an
  // `errorMessage` key to the next golden.
  r = {};
  r.status = "cancelled";
  r.unprocessed_representative_mids = {"7"};
  r.style_trace = std::vector<records::StyleTrace>{{{"1"}, {"0"}, "sum"}};
  r.style_divergences = std::vector<records::StyleDivergence>{{"齿轮", "gear", {"3"}}};
  r.style_ref_meta = records::StyleRefMeta{true, 10, 4, false, std::nullopt};
  // An empty list is still a value, so `styleWarnings` is written as [], whereas the first golden,
  // where it was never set, lacks the key. Inside `styleRefMeta` the unset `punctConflict` follows
  // the other rule and becomes null.
  r.style_warnings = std::vector<std::string>{};
  EXPECT_EQ(base::to_compact(r),
            R"({"status":"cancelled","unprocessedRepresentativeMids":["7"],"result":{},)"
            R"("styleTrace":[{"memberMids":["1"],"fewshotMids":["0"],"summaryText":"sum"}],)"
            R"("styleDivergences":[{"termSource":"齿轮","termbaseTarget":"gear","lockedMids":["3"]}],)"
            R"("styleRefMeta":{"truncated":true,"totalRefs":10,"usedRefs":4,"taggedSkipped":false,)"
            R"("punctConflict":null},"styleWarnings":[]})");

  // The initializers are positional, so inserting a member in the middle of these structs would
  // silently shift the strings. The trailing empty optionals, one in the finding and two in the
  // result, leave no key behind.
  records::ReviewFinding f{"f1", "2", records::FindingSeverity::Suggestion, "r", "i", "s", "b", "src", "rl-1", std::nullopt};
  records::ReviewResult rr{"done", {f}, {"w"}, 1, 2, std::nullopt, std::nullopt};
  EXPECT_EQ(base::to_compact(rr),
            R"({"status":"done","findings":[{"id":"f1","mid":"2","severity":"suggestion","rule":"r",)"
            R"("issue":"i","suggestion":"s","baseTarget":"b","src":"src","ruleId":"rl-1"}],)"
            R"("warnings":["w"],"reviewOnlyInjected":1,"reviewOnlyTotal":2})");
  EXPECT_EQ(base::to_compact(records::ReviewFindingsEvent{"j", {}}), R"({"jobId":"j","findings":[]})");
}

TEST(JobResults, PreviewAndParseAsset) {
  records::PromptPreview p;
  // The parts and the joined texts are independent members. `fullText` stays empty although a
  // system part exists, so whoever fills the preview must set the texts too; the writer does not
  // join them.
  p.system = {{"scaffold", "S"}};
  p.skipped = {{"terms", "no_hit"}};
  p.system_text = "S";
  EXPECT_EQ(base::to_compact(p),
            R"({"system":[{"source":"scaffold","text":"S"}],"user":[],"full":[],"followup":[],)"
            R"("systemText":"S","userText":"","fullText":"","followupText":"",)"
            R"("skipped":[{"source":"terms","reason":"no_hit"}],"effectiveInstructionsNote":null})");
  // The three zeros are different counters in a row: failed chunks, dropped and truncations. As
  // they are all 0 here, this golden would not notice two of them being swapped.
  records::ParseAssetResult a{records::RawJson{R"({"name":"x"})"}, {"llm", 1, 2, 0, 0, 0, {"c"}}};
  EXPECT_EQ(base::to_compact(a),
            R"({"asset":{"name":"x"},"report":{"mode":"llm","imported":1,"chunks":2,)"
            R"("failedChunks":0,"dropped":0,"truncations":0,"conflicts":["c"]}})");
}

// These helpers write a bare key and value without braces, for placing inside an object built
// elsewhere. An empty timestamp becomes null and is not dropped, and a negative one keeps its
// sign.
TEST(SharedTables, NamesAndSingleMembers) {
  EXPECT_EQ(records::write_slot_member(255), R"("slot":255)");
  EXPECT_EQ(records::write_archived_at_member(-1), R"("archivedAt":-1)");
  EXPECT_EQ(records::write_archived_at_member(std::nullopt), R"("archivedAt":null)");
  EXPECT_EQ(records::write_passed_member(false), R"("passed":false)");
  // The largest unsigned 64-bit value must be printed digit for digit; going through a signed type
  // or a double would change it.
  EXPECT_EQ(records::write_raw_byte_offset_member(18446744073709551615ull),
            R"("rawByteOffset":18446744073709551615)");
  // The lookup returns the position of the key in its table, so the order of the table matters to
  // callers. Matching is case-sensitive, and an unknown key gives an empty optional, which cannot
  // be confused with index 0.
  EXPECT_EQ(records::match_key(records::kEngineAcpKeys, "timeoutSecs"), 2u);
  EXPECT_EQ(records::match_key(records::kEngineAcpKeys, "timeoutsecs"), std::nullopt);
}

}  // namespace
}  // namespace linvo::app
