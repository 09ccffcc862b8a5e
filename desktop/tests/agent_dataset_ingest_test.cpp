// dataset.ingest end to end: argument and intake-path checks, the intake file read beneath the
// intake folder (links refused at every level, the size limit from the open descriptor),
// idempotent answers, provenance and receipts, supersession with draft retirement, and concurrent
// identical ingests in two threads and two processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "desktop/src/agent/dataset_ingest/ingest.hpp"
#include "desktop/tests/agent_dataset_test_util.hpp"
#include "desktop/tests/peer_process.hpp"

namespace linvo::app::testing {
namespace {

namespace di = agent::dataset_ingest;
namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The line end is a literal of its own because \n inside a raw string would be two characters. It
// belongs to the source hash checked further down.
const std::string kUnit = R"({"src":"装置","tgt":"device"})" "\n";

// The cases share one environment and one intake file, but each starts from new arguments that
// `edit` then spoils in one place, so an error can be traced to that edit.
TEST(AgentDatasetIngest, ArgumentChecks) {
  IngestEnv env;
  env.put("a.ready.jsonl", kUnit);
  struct Case {
    std::string name;
    std::function<void(agent::records::DatasetIngestArgs&, di::IngestExtraParams&)> edit;
    std::string kind;
    std::string expect;  // exact error, or "ok"
  };
  // 199 spaces and one three-byte character make 200 characters but 202 bytes, so the label limit
  // counts characters. The spaces also show that a label is measured and returned untrimmed.
  const std::string label200 = std::string(199, ' ') + "装";
  // Being set is what counts for src_lang and origin_map: an empty string and an empty map are
  // refused too. A null summary is treated as none, since the last case gets past the summary
  // check, which comes before the handle check, and fails on the handles.
  const std::vector<Case> cases = {
      {"kind in another case", [](auto&, auto&) {}, "Bilingual_units", "INGEST_KIND_INVALID: 未知 kind Bilingual_units"},
      {"artifact kind", [](auto&, auto&) {}, "units", "INGEST_KIND_INVALID: 未知 kind units"},
      {"blank label", [](auto& a, auto&) { a.source_label = " \u3000"; }, "bilingual_units",
       "PARAM_INVALID: source_label 必填且 ≤200 字符"},
      {"label of 200 characters", [&](auto& a, auto&) { a.source_label = label200; }, "bilingual_units", "ok"},
      {"label of 201 characters", [&](auto& a, auto&) { a.source_label = label200 + "x"; }, "bilingual_units",
       "PARAM_INVALID: source_label 必填且 ≤200 字符"},
      {"src_lang with term candidates", [](auto&, auto& x) { x.src_lang = ""; }, "term_candidates",
       "PARAM_INVALID: src_lang/tgt_lang/domain 仅 correction_candidates/rule_candidates 接受(kind=term_candidates)"},
      {"origin map with units", [](auto&, auto& x) { x.origin_map.emplace(); }, "bilingual_units",
       "PARAM_INVALID: origin_map 仅 correction_pairs 接受(kind=bilingual_units)"},
      {"role with units", [](auto&, auto& x) { x.source_role = "style_guide"; }, "bilingual_units",
       "PARAM_INVALID: source_role 仅 rule_source_doc 接受(kind=bilingual_units)"},
      {"no role", [](auto&, auto&) {}, "rule_source_doc",
       "PARAM_INVALID: rule_source_doc 必须携带 source_role(style_guide|client_feedback)"},
      {"role in another case", [](auto&, auto& x) { x.source_role = "Style_guide"; }, "rule_source_doc",
       "PARAM_INVALID: 未知 source_role Style_guide(仅 style_guide|client_feedback)"},
      {"summary with a rule source", [](auto& a, auto& x) { x.source_role = "client_feedback"; a.verification_summary = json::object(); },
       "rule_source_doc", "PARAM_INVALID: rule_source_doc 不接受 verification_summary"},
      {"no handles", [](auto& a, auto& x) { x.source_role = "client_feedback"; a.verification_summary = json(); },
       "rule_source_doc", "PARAM_INVALID: rule_source_doc 必须携带非空 source_file_handles(D8:蒸馏输入必先封存)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = env.args(c.kind, "a.ready.jsonl");
    di::IngestExtraParams x;
    c.edit(a, x);
    auto r = env.ingest(a, x);
    if (c.expect == "ok") {
      ASSERT_OK(r);
      EXPECT_EQ((*r)["sourceLabel"], label200);
    } else {
      EXPECT_EQ(err(r), c.expect);
    }
  }
}

// No file is put into the intake folder, so a path that passes the shape checks ends in "No such
// file or directory". That answer is how the table shows a path was accepted.
TEST(AgentDatasetIngest, IntakePathTable) {
  IngestEnv env;
  const std::string t = env.token;
  const std::string two = "INGEST_PATH_INVALID: 期望 <intake_token>/<名字>.ready.jsonl 两段";
  const std::string name = "INGEST_PATH_INVALID: 文件名段非法";
  const std::string ready = "INGEST_PATH_INVALID: 只接受 *.ready.jsonl(先写临时名,完成后原子改名)";
  const std::string lost = "INGEST_FILE_LOST: No such file or directory";
  // Both length limits are met from each side. A token of 64 characters gets as far as the lookup
  // and is unknown, one of 65 is malformed. A name of 116 characters plus the 12 of ".ready.jsonl"
  // makes 128 and passes; 117 makes 129 and fails. The suffix must match in case and needs
  // something in front of it.
  const std::pair<std::string, std::string> cases[] = {
      {t + "/a.ready.jsonl", lost},
      {"a.ready.jsonl", two},
      {t + "/sub/a.ready.jsonl", two},
      {"/" + t + "/a.ready.jsonl", two},
      {t + "/a.ready.jsonl/", two},
      {t + "\\a.ready.jsonl", "INGEST_PATH_INVALID: 不接受反斜杠路径"},
      {"t!/a.ready.jsonl", "INGEST_PATH_INVALID: token 段非法"},
      {std::string(65, 'a') + "/a.ready.jsonl", "INGEST_PATH_INVALID: token 段非法"},
      {std::string(64, 'a') + "/a.ready.jsonl", "INTAKE_TOKEN_UNKNOWN: 凭证不存在"},
      {t + "/", name},
      {t + "/.ready.jsonl", name},
      {t + "/a b.ready.jsonl", name},
      {t + "/a.jsonl", ready},
      {t + "/a.READY.JSONL", ready},
      {t + "/" + std::string(116, 'n') + ".ready.jsonl", lost},
      {t + "/" + std::string(117, 'n') + ".ready.jsonl", name},
  };
  for (const auto& [path, expect] : cases) {
    SCOPED_TRACE(path);
    auto a = env.args("bilingual_units", "x");
    // Replaces the whole path, token included, since several cases spoil the token part or the
    // separator.
    a.intake_path = path;
    EXPECT_EQ(err(env.ingest(a)), expect);
  }
}

// The ingests run once through openat2 and once through the component walk, and both must give the
// same error text, so a caller cannot tell which one the system offers.
TEST(AgentDatasetIngest, IntakeFileIsOpenedWithoutFollowingLinks) {
  IngestEnv env;
  const auto outside = env.db.temp.path() / "outside.ready.jsonl";
  // The link's target holds a valid row, so following the link would succeed and the refusal can
  // come only from the link itself.
  std::ofstream(outside) << kUnit;
  // A link named like the file, a folder named like it, and a token folder swapped for a link to
  // a folder that holds a file of that name.
  fs::create_symlink(outside, env.file("link.ready.jsonl"));
  fs::create_directory(env.file("dir.ready.jsonl"));
  // This token is granted properly, so its ingest passes the token lookup and reaches the opening
  // of the folder, which is by then a link.
  const std::string other = env.grant("c9");
  const auto moved = env.db.temp.path() / "moved";
  fs::rename(env.intake_dir() / other, moved);
  std::ofstream(moved / "a.ready.jsonl") << kUnit;
  fs::create_directory_symlink(moved, env.intake_dir() / other);
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "component walk" : "openat2");
    // The switch takes no environment and outlives this one, so it is set back after the loop;
    // otherwise later tests in the process would run on the walk.
    agent::store::TEST_set_openat2_unavailable(fallback);
    EXPECT_EQ(err(env.ingest(env.args("bilingual_units", "link.ready.jsonl"))), "INGEST_FILE_LOST: 不是常规文件");
    EXPECT_EQ(err(env.ingest(env.args("bilingual_units", "dir.ready.jsonl"))), "INGEST_FILE_LOST: 不是常规文件");
    EXPECT_EQ(err(env.ingest(env.args("bilingual_units", "a.ready.jsonl", other))), "INGEST_FILE_LOST: 不是常规文件");
  }
  agent::store::TEST_set_openat2_unavailable(false);
  // A refusal must come before anything is recorded.
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM artifact"), 0);
}

// 33,554,432 bytes is 32 times 1024 times 1024. At that size the file is accepted for reading, and
// one byte more is refused by its size alone.
TEST(AgentDatasetIngest, SizeLimitOnSparseFiles) {
  IngestEnv env;
  for (std::uintmax_t size : {std::uintmax_t{33'554'432}, std::uintmax_t{33'554'433}}) {
    SCOPED_TRACE(size);
    const auto p = env.file("big.ready.jsonl");
    { std::ofstream(p, std::ios::trunc); }
    // Growing the file this way adds zeros without writing them. They hold no line break, so the
    // content is a single line of 32 MB.
    fs::resize_file(p, size);
    auto r = env.ingest(env.args("bilingual_units", "big.ready.jsonl"));
    if (size == 33'554'432)
      EXPECT_EQ(err(r), "INGEST_ROW_INVALID: line 1 field -: 单行超过 1MB 上限");  // read, then parsed
    else
      EXPECT_EQ(err(r), "INGEST_LIMIT_EXCEEDED: 文件 33554433 字节超过上限 33554432");
  }
  // The bytes FF and FE occur nowhere in valid UTF-8.
  env.put("bad.ready.jsonl", "\xff\xfe");
  EXPECT_EQ(err(env.ingest(env.args("bilingual_units", "bad.ready.jsonl"))), "INGEST_NOT_UTF8: 文件必须是合法 UTF-8");
}

// The same rows under the same token give back the first artifact, whatever the file name, label
// or byte-order mark. The queries after the second call make sure that the repeat left the first
// one's records as they were.
TEST(AgentDatasetIngest, IdempotentAnswersAndProvenance) {
  IngestEnv env;
  auto first = env.ingest_text("bilingual_units", kUnit);
  ASSERT_OK(first);
  EXPECT_EQ((*first)["idempotent"], false);
  // The answer carries the artifact kind "units", while receipt and provenance keep the ingest
  // kind "bilingual_units".
  EXPECT_EQ((*first)["kind"], "units");
  EXPECT_EQ((*first)["complete"], true);
  EXPECT_EQ((*first)["note"], std::string(di::kIngestNote));
  EXPECT_FALSE(first->contains("verificationStatus"));
  // The byte-order mark: same payload and ingest_answer, a different source hash (which covers it).
  env.put("bom.ready.jsonl", "\xEF\xBB\xBF" + kUnit);
  // File name, label and leading bytes all differ from the first call, so the match rests on the
  // parsed rows.
  auto a = env.args("bilingual_units", "bom.ready.jsonl");
  a.source_label = "second";
  auto again = env.ingest(a);
  ASSERT_OK(again);
  EXPECT_EQ((*again)["idempotent"], true);
  EXPECT_EQ((*again)["artifactId"], (*first)["artifactId"]);
  EXPECT_EQ((*again)["contentHash"], (*first)["contentHash"]);
  // The answer repeats the label of this call; the stored label is still the first one, as the
  // provenance query below shows.
  EXPECT_EQ((*again)["sourceLabel"], "second");
  // A repeated ingest writes no second receipt.
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM receipt_event"), 1);
  const std::string id = (*first)["artifactId"];
  EXPECT_EQ(env.one("SELECT detail FROM receipt_event WHERE kind = 'ARTIFACT_INGESTED'"),
            R"({"kind":"bilingual_units","rows":1,"verificationStatus":null})");
  // The answer byte for byte: keys ascending, the verification members left out when unset.
  EXPECT_EQ(first->dump(), R"({"artifactId":")" + id + R"(","complete":true,"contentHash":")" +
                               (*first)["contentHash"].get<std::string>() +
                               R"(","idempotent":false,"kind":"units","note":)" + json(std::string(di::kIngestNote)).dump() +
                               R"(,"ok":true,"rows":1,"sourceLabel":"label"})");
  // The source hash is that of the first file without the byte-order mark: the repeat has not
  // overwritten it.
  EXPECT_EQ(env.one("SELECT origin || '|' || source_label || '|' || kind || '|' || rows || '|' || source_content_hash "
                    "FROM artifact_provenance WHERE artifact_id = '" + id + "'"),
            "agent_parsed|label|bilingual_units|1|" + base::sha256_hex(kUnit));
  // The parameter hash covers ingest kind, intake path and label, joined by bars in this order.
  EXPECT_EQ(env.one("SELECT params_hash || '|' || producer_version FROM artifact WHERE id = '" + id + "'"),
            base::sha256_hex("bilingual_units|" + env.token + "/a.ready.jsonl|label") +
                R"(|{"canon":1,"mappingEngine":"1","parser":"1","toolSchema":"1"})");
  // Another token: a new artifact sharing the content file.
  const std::string t2 = env.grant("c1");
  env.put("a.ready.jsonl", kUnit, t2);
  auto other = env.ingest(env.args("bilingual_units", "a.ready.jsonl", t2));
  ASSERT_OK(other);
  EXPECT_NE((*other)["artifactId"], (*first)["artifactId"]);
  EXPECT_EQ((*other)["contentHash"], (*first)["contentHash"]);
  std::size_t files = 0;
  // Adds 1 for a regular file and 0 for anything else in the folder.
  for (const auto& e : fs::directory_iterator(env.path().parent_path() / "agent-artifacts")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// Whether verification is expected depends on the rows: those without origins are
// "not_applicable", while "agent_mined" ones need a summary and otherwise get "not_reported" with
// a warning. The ingest succeeds in both cases.
TEST(AgentDatasetIngest, TermCandidatesEvidenceAndVerification) {
  IngestEnv env;
  const std::string units = env.artifact("units", "[]");
  const std::string cands = env.artifact("candidates", "[]");
  const std::string foreign = env.artifact("units", "[]", "c2");
  // Gives each call its own file name through the static counter, so no call overwrites the file
  // of an earlier one.
  auto run = [&](const std::string& text, std::optional<json> summary = std::nullopt) {
    static int n = 0;
    const std::string name = "t" + std::to_string(++n) + ".ready.jsonl";
    env.put(name, text);
    auto a = env.args("term_candidates", name);
    a.verification_summary = std::move(summary);
    return env.ingest(a);
  };
  auto imported = run(R"({"term_src":"a","term_tgt":"b"})");
  ASSERT_OK(imported);
  EXPECT_EQ((*imported)["verificationStatus"], "not_applicable");
  EXPECT_FALSE(imported->contains("warningCode"));
  const std::string mined = R"({"term_src":"c","term_tgt":"d","origins":["agent_mined"],"evidence_refs":[{"corpus_artifact_id":")" + units + R"("}]})";
  auto reported = run(mined);
  ASSERT_OK(reported);
  EXPECT_EQ((*reported)["verificationStatus"], "not_reported");
  EXPECT_EQ((*reported)["warningCode"], "VERIFICATION_NOT_REPORTED");
  // Keys are dumped in ascending order, which puts the two verification members at the very end.
  EXPECT_THAT(reported->dump(),
              ::testing::EndsWith(R"(,"verificationStatus":"not_reported","warningCode":"VERIFICATION_NOT_REPORTED"})"));
  const std::string id = (*reported)["artifactId"];
  // The corpus named in a row's evidence is recorded as an input of the new artifact.
  EXPECT_EQ(env.one("SELECT input_artifact_id FROM artifact_input WHERE artifact_id = '" + id + "'"), units);
  EXPECT_EQ(env.one("SELECT candidate_origins FROM artifact_provenance WHERE artifact_id = '" + id + "'"),
            R"(["agent_mined"])");
  const std::string text2 = R"({"term_src":"e","term_tgt":"f","origins":["agent_mined"]})";
  // One row, so the counts add up to 1, and the hash is that of the file's text, which has no line
  // end. Among the corpus ids, the number and the empty string are passed over without an error.
  auto completed = run(text2, json{{"supported", 1}, {"partial", 0}, {"unsupported", 0},
                                   {"candidateContentHash", base::sha256_hex(text2)}, {"method", "grep"},
                                   {"corpusArtifactIds", {units, 3, ""}}});
  ASSERT_OK(completed);
  EXPECT_EQ((*completed)["verificationStatus"], "completed");
  EXPECT_EQ(env.one("SELECT verification_method || '|' || verification_summary_hash FROM artifact_provenance "
                    "WHERE artifact_id = '" + std::string((*completed)["artifactId"]) + "'"),
            "grep|" + base::sha256_hex(text2));
  // Ids in the summary are checked even though these rows have no origins and need no
  // verification. An artifact of another conversation is reported in the same words as one that
  // does not exist.
  EXPECT_EQ(err(run(R"({"term_src":"g","term_tgt":"h"})", json{{"corpusArtifactIds", {foreign}}})),
            "INGEST_EVIDENCE_CORPUS_INVALID: corpus artifact " + foreign + " 不存在或不属于本会话");
  // This artifact is in the right conversation but of the wrong kind, and here the id comes from a
  // row instead of the summary.
  EXPECT_EQ(err(run(R"({"term_src":"g","term_tgt":"h","evidence_refs":[{"corpus_artifact_id":")" + cands + R"("}]})")),
            "INGEST_EVIDENCE_CORPUS_INVALID: corpus artifact " + cands + " 非 units(得到 candidates)");
}

// A rule source is tied to staged files: the handles are loaded, their bytes are checked against
// the recorded hash, and the files are pinned by the ingest that uses them.
TEST(AgentDatasetIngest, RuleSourceDocPinsStagedHandles) {
  IngestEnv env;
  env.staged("h1", "raw bytes");
  env.staged("gone", "x", "DELETED");
  const std::string text = R"({"text":"规则","pos":1,"source_file_handle":"h1","source_pos":1})";
  env.put("r.ready.jsonl", text);
  auto a = env.args("rule_source_doc", "r.ready.jsonl");
  // The handle is given twice on purpose; the count below expects one link row, not two.
  a.source_file_handles = {"h1", "h1"};
  di::IngestExtraParams x;
  x.source_role = "style_guide";
  auto r = env.ingest(a, x);
  ASSERT_OK(r);
  const std::string id = (*r)["artifactId"];
  // The raw source hash is taken from the staged file's bytes, not from the intake file derived
  // from it.
  EXPECT_EQ(env.one("SELECT raw_source_hash FROM artifact_provenance WHERE artifact_id = '" + id + "'"),
            base::sha256_hex("raw bytes"));
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM artifact_staged_input WHERE artifact_id = '" + id + "'"), 1);
  EXPECT_EQ(env.one("SELECT state FROM staged_file WHERE handle = 'h1'"), "PINNED");
  // A handle of another state, one unknown, and a staged file changed since it was sealed.
  env.put("r2.ready.jsonl", R"({"text":"x","pos":1,"source_file_handle":"gone","source_pos":1})");
  auto b = env.args("rule_source_doc", "r2.ready.jsonl");
  b.source_file_handles = {"gone"};
  // A DELETED row cannot be loaded, and the agent is not told why: it reads like an unknown one.
  EXPECT_EQ(err(env.ingest(b, x)), "INGEST_STAGED_HANDLE_INVALID: 未知或不属于本会话的 file_handle");
  // The file still names "gone" while the list now says "nope". The row error shows that rows are
  // compared with the list before the handles are looked up.
  b.source_file_handles = {"nope"};
  EXPECT_EQ(err(env.ingest(b, x)), "INGEST_ROW_INVALID: line 1 field source_file_handle: source_file_handle 必须 ∈ "
                                   "本次 ingest 的 source_file_handles 集合(D8)");
  // Here row and list agree, so the check of the rows passes and the unknown handle is met at the
  // lookup.
  env.put("r3.ready.jsonl", R"({"text":"x","pos":1,"source_file_handle":"nope","source_pos":1})");
  auto c = env.args("rule_source_doc", "r3.ready.jsonl");
  c.source_file_handles = {"nope"};
  EXPECT_EQ(err(env.ingest(c, x)), "INGEST_STAGED_HANDLE_INVALID: 未知或不属于本会话的 file_handle");
  // Changes the bytes on disk and leaves the database row alone. The handle is already pinned by
  // the first ingest, which does not spare it: the file is hashed again on each use.
  std::ofstream(env.db.temp.path() / "staged-h1", std::ios::trunc) << "changed";
  env.put("r4.ready.jsonl", R"({"text":"y","pos":1,"source_file_handle":"h1","source_pos":1})");
  auto d = env.args("rule_source_doc", "r4.ready.jsonl");
  d.source_file_handles = {"h1"};
  EXPECT_EQ(err(env.ingest(d, x)), "INGEST_STAGED_HANDLE_INVALID: STAGING_HASH_MISMATCH: staging 文件被篡改");
}

// Replacing an artifact also retires the open drafts built on it, in both ways a draft can refer
// to one. The chain may grow only at its newest member.
TEST(AgentDatasetIngest, SupersessionChainRetiresOpenDrafts) {
  IngestEnv env;
  auto first = env.ingest_text("bilingual_units", kUnit);
  ASSERT_OK(first);
  const std::string a_id = (*first)["artifactId"];
  // d1 names the artifact as its source and is open, d2 names it but is already committed, and d3
  // has no source and is linked through draft_artifact_input.
  env.exec("INSERT INTO draft (id, conversation_id, kind, state, created_at, source_artifact_id) VALUES "
           "('d1', 'c1', 'terms', 'OPEN', 0, '" + a_id + "'), ('d2', 'c1', 'terms', 'COMMITTED', 0, '" + a_id + "'), "
           "('d3', 'c1', 'terms', 'OPEN', 0, NULL)");
  env.exec("INSERT INTO draft_artifact_input VALUES ('d3', '" + a_id + "', 0)");
  env.put("b.ready.jsonl", R"({"src":"装置","tgt":"apparatus"})");
  auto b = env.args("bilingual_units", "b.ready.jsonl");
  b.supersedes_artifact_id = a_id;
  auto second = env.ingest(b);
  ASSERT_OK(second);
  const std::string b_id = (*second)["artifactId"];
  // Both open drafts are retired, including the one found only through the link table; the
  // committed one keeps its state.
  EXPECT_EQ(env.one("SELECT group_concat(id || ':' || state) FROM (SELECT id, state FROM draft ORDER BY id)"),
            "d1:SUPERSEDED,d2:COMMITTED,d3:SUPERSEDED");
  // One event for each retired draft and none for d2.
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM agent_event WHERE event_type = 'DRAFT_SUPERSEDED'"), 2);
  EXPECT_EQ(env.one("SELECT detail FROM receipt_event WHERE kind = 'DRAFT_SUPERSEDED' AND ref_id = 'd1'"),
            R"({"newArtifact":")" + b_id + R"(","oldArtifact":")" + a_id + R"(","oldDraft":"d1"})");
  // The receipt has a "supersedes" member here because the ingest replaced something; the receipt
  // of a plain ingest leaves it out.
  EXPECT_EQ(env.one("SELECT detail FROM receipt_event WHERE kind = 'ARTIFACT_INGESTED' AND ref_id = '" + b_id + "'"),
            R"({"kind":"bilingual_units","rows":1,"supersedes":")" + a_id + R"(","verificationStatus":null})");
  // Only the leaf can be superseded; only ingested artifacts; only of this conversation.
  env.put("c.ready.jsonl", R"({"src":"装置","tgt":"unit"})");
  auto c = env.args("bilingual_units", "c.ready.jsonl");
  // The first artifact already has a successor, and a second one would split the chain in two.
  c.supersedes_artifact_id = a_id;
  EXPECT_THAT(err(env.ingest(c)), StartsWith("SUPERSEDES_NOT_LEAF: artifact " + a_id));
  // It exists in the right conversation but was put there without an ingest, so it cannot be
  // replaced by one.
  c.supersedes_artifact_id = env.artifact("candidates", "[]");
  EXPECT_EQ(err(env.ingest(c)), "INGEST_SUPERSEDES_INVALID: 只能替代入境 artifact");
  c.supersedes_artifact_id = env.artifact("units", "[2]", "c2");
  EXPECT_EQ(err(env.ingest(c)), "INGEST_SUPERSEDES_INVALID: 被替代 artifact 不存在或不属于本会话");
  // The same file and token now succeed with the newest artifact as target, so the three refusals
  // left nothing behind that stands in the way.
  c.supersedes_artifact_id = b_id;
  EXPECT_OK(env.ingest(c));
}

// For correction pairs the set of source handles is part of the identity. Equal rows with equal
// handles are a repeat; equal rows with other handles are a conflict, unless the call names the
// artifact of the same rows that it replaces.
TEST(AgentDatasetIngest, CorrectionPairSnapshots) {
  IngestEnv env;
  env.staged("h1", "one");
  env.staged("h2", "two");
  const std::string text = R"({"wrong":"a","right":"b"})";
  env.put("p.ready.jsonl", text);
  auto a = env.args("correction_pairs", "p.ready.jsonl");
  a.source_file_handles = {"h1"};
  auto first = env.ingest(a);
  ASSERT_OK(first);
  const std::string id = (*first)["artifactId"];
  auto replay = env.ingest(a);
  ASSERT_OK(replay);
  EXPECT_EQ((*replay)["idempotent"], true);
  // The existing snapshot is found first, so the error is about the differing record and not about
  // "x" being no artifact.
  a.supersedes_artifact_id = "x";
  EXPECT_EQ(err(env.ingest(a)), "SUPERSEDES_MISMATCH: 同快照既有 artifact " + id + " 的 supersedes 记录与本次参数不一致");
  a.supersedes_artifact_id.reset();
  // Same rows, but a second handle: without a named predecessor this is refused instead of being
  // answered with the older artifact.
  a.source_file_handles = {"h1", "h2"};
  EXPECT_THAT(err(env.ingest(a)), StartsWith("INGEST_INPUT_SET_CONFLICT: 同 payload 已有不同输入快照"));
  a.supersedes_artifact_id = "nope";
  EXPECT_EQ(err(env.ingest(a)),
            "INGEST_INPUT_SET_CONFLICT: supersedes_artifact_id nope 不是本 payload 家族的封存箱(被撞旧箱才可被替代)");
  // Naming the artifact it collides with resolves the conflict and makes a new one.
  a.supersedes_artifact_id = id;
  auto next = env.ingest(a);
  ASSERT_OK(next);
  EXPECT_EQ((*next)["idempotent"], false);
  env.staged("h3", "three");
  // A third handle set still names the first artifact, which the second has meanwhile replaced.
  a.source_file_handles = {"h3"};
  EXPECT_THAT(err(env.ingest(a)), StartsWith("SUPERSEDES_NOT_LEAF: artifact " + id));
  // A family row from before the input-set column matches by its pinned handles.
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM artifact_provenance WHERE ingest_input_set_hash IS NOT NULL"), 2);
  env.put("q.ready.jsonl", R"({"wrong":"c","right":"d"})");
  auto q = env.args("correction_pairs", "q.ready.jsonl");
  di::IngestExtraParams x;
  x.origin_map = std::vector<di::OriginMapEntry>{{"h1", std::string(64, 'a'), 1, 0, 3}};
  EXPECT_EQ(err(env.ingest(q, x)), "ORIGIN_MAP_INVALID:source_file_handle 必须 ∈ 本次 source_file_handles 集合");
  q.source_file_handles = {"h1"};
  auto mapped = env.ingest(q, x);
  ASSERT_OK(mapped);
  EXPECT_EQ(env.one("SELECT line || '|' || raw_byte_end FROM correction_origin_map WHERE artifact_id = '" +
                    std::string((*mapped)["artifactId"]) + "'"),
            "1|3");
}

// ---- races: one file under one token, two callers ----

constexpr const char* kIngestPeerEnv = "LINVO_INGEST_RACE_PEER";

// Puts an outcome into one line, "<id> new", "<id> idem" or "err ...", so that an answer sent by
// another process can be compared like one from a thread.
std::string ingest_answer(const base::Result<json>& r) {
  if (!r) return "err " + r.error();
  return std::string((*r)["artifactId"]) + ((*r)["idempotent"] == true ? " idem" : " new");
}

// Runs as the other process of the race and is skipped in a normal run, where the variable is not
// set. It answers requests until its input ends.
TEST(AgentDatasetIngestPeer, Serve) {
  if (std::getenv(kIngestPeerEnv) == nullptr) GTEST_SKIP() << "helper mode of the cross-process ingest race";
  std::string db, state, intake_path;
  // A request is three words parted by whitespace, so none of the paths may contain a space.
  while (std::cin >> db >> state >> intake_path) {
    agent::records::DatasetIngestArgs a;
    a.kind = "bilingual_units";
    a.intake_path = intake_path;
    a.source_label = "peer";
    // The "@@" sets the answer apart from what gtest prints to the same output. std::endl flushes
    // it, which matters because the other side waits for the reply.
    std::cout << "@@" << ingest_answer(di::domain_dataset_ingest(db, state, a, {})) << std::endl;
  }
}

// `before` artifacts (with their receipts) were there before the race.
void expect_one_ingest_winner(IngestEnv& env, const std::string& x, const std::string& y, int before = 0) {
  SCOPED_TRACE(x + " / " + y);
  // Errors are ruled out first; two equal error texts would otherwise pass the comparison of the
  // ids.
  ASSERT_FALSE(x.starts_with("err")) << x;
  ASSERT_FALSE(y.starts_with("err")) << y;
  // The first 32 characters are the artifact id; what follows differs between winner and loser.
  EXPECT_EQ(x.substr(0, 32), y.substr(0, 32));
  // The sum is 0 if both were told it existed and 2 if both created it; only 1 means a single
  // winner.
  EXPECT_EQ((x.ends_with(" new") ? 1 : 0) + (y.ends_with(" new") ? 1 : 0), 1);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM artifact"), before + 1);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM receipt_event WHERE kind = 'ARTIFACT_INGESTED'"), before + 1);
}

// Which thread wins is left to chance, so the race is repeated, each time on a new database where
// nothing has been ingested yet.
TEST(AgentDatasetIngestRace, TwoThreadsOneArtifact) {
  for (int round = 0; round < 8; ++round) {
    IngestEnv env;
    env.put("a.ready.jsonl", kUnit);
    // Both threads wait here until the other has arrived, so that their ingests overlap instead of
    // running one after the other.
    std::latch go(2);
    std::string results[2];
    std::thread t([&] {
      go.arrive_and_wait();
      // Each thread writes its own slot and the results are read after the join, so no lock is
      // needed.
      results[0] = ingest_answer(env.ingest(env.args("bilingual_units", "a.ready.jsonl")));
    });
    go.arrive_and_wait();
    results[1] = ingest_answer(env.ingest(env.args("bilingual_units", "a.ready.jsonl")));
    t.join();
    expect_one_ingest_winner(env, results[0], results[1]);
  }
}

// Both name the artifact they replace: the loser meets the winner's successor row before any
// unique index, and is answered with the winner's artifact all the same.
TEST(AgentDatasetIngestRace, TwoThreadsReplacingOneArtifact) {
  for (int round = 0; round < 8; ++round) {
    IngestEnv env;
    auto first = env.ingest_text("bilingual_units", kUnit);
    ASSERT_OK(first);
    env.put("b.ready.jsonl", R"({"src":"装置","tgt":"apparatus"})");
    auto b = env.args("bilingual_units", "b.ready.jsonl");
    // Set before the thread starts, so both callers ask for the same replacement.
    b.supersedes_artifact_id = std::string((*first)["artifactId"]);
    std::latch go(2);
    std::string results[2];
    std::thread t([&] {
      go.arrive_and_wait();
      results[0] = ingest_answer(env.ingest(b));
    });
    go.arrive_and_wait();
    results[1] = ingest_answer(env.ingest(b));
    t.join();
    // The replaced artifact and its receipt were there before the race, so two of each are
    // expected in the end.
    expect_one_ingest_winner(env, results[0], results[1], 1);
  }
}

TEST(AgentDatasetIngestRace, TwoProcessesOneArtifact) {
  // One peer serves the four rounds; each request names the database, so it follows along to the
  // new environment.
  PeerProcess peer(kIngestPeerEnv, "AgentDatasetIngestPeer.Serve");
  for (int round = 0; round < 4; ++round) {
    IngestEnv env;
    env.put("a.ready.jsonl", kUnit);
    // Sending does not wait for the answer, so the ingest here can run while the peer works on the
    // same file; the reply is read afterwards. The peer uses a label of its own, which does not
    // make its artifact a different one.
    peer.send(env.path().string() + " " + env.state.path().string() + " " + env.token + "/a.ready.jsonl");
    const std::string mine = ingest_answer(env.ingest(env.args("bilingual_units", "a.ready.jsonl")));
    expect_one_ingest_winner(env, peer.reply(), mine);
  }
}

}  // namespace
}  // namespace linvo::app::testing
