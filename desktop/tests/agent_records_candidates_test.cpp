// Term candidates with their frequency evidence, evidence references and verification blocks.
#include <gtest/gtest.h>

#include <limits>

#include "base/record.hpp"
#include "desktop/src/agent/records/candidates.hpp"
#include "desktop/src/agent/records/evidence.hpp"
#include "desktop/src/agent/records/verification.hpp"
#include "desktop/tests/agent_records_test_util.hpp"

namespace linvo::app {
namespace {

using testing::GoldenRow;
using testing::run_golden;

// Pins down what the readers for candidates, frequency evidence, evidence references and
// verification blocks accept, and the exact message for what they refuse. Most inputs go through
// two roads, straight from text and from an already parsed JSON value; the messages agree except
// that the text road adds a position. The camelCase candidate forms are lenient and fill gaps with
// defaults, while the snake_case row forms reject unknown fields and some require certain keys.
// Writing is checked against full strings and by reading the result back.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The three hit counts default to nullopt, meaning not known, which is kept apart from a known 0.
agent::records::FrequencyEvidence freq(std::uint64_t pair, std::optional<std::uint64_t> source = std::nullopt,
                       std::optional<std::uint64_t> target = std::nullopt,
                       std::optional<std::uint64_t> aligned = std::nullopt) {
  return agent::records::FrequencyEvidence{pair, source, target, aligned};
}

// A bare number is shorthand for the pair count. Fractions are cut toward zero, so 2.9 gives 2,
// and values too large for 64 bits stop at kMax. A negative integer is refused, but negative
// floating-point values give 0: -0.5 does, and so does -9223372036854775809, which is one below
// the smallest signed 64-bit integer and so is read as a float. Among object fields, null is
// accepted for the optional counts but not for pairCount.
TEST(AgentRecordsCandidates, FrequencyNumbersAndObjects) {
  struct Case {
    std::string text;
    std::optional<agent::records::FrequencyEvidence> want;  // nullopt: fails with `error`
    std::string error = {};
  };
  // The common end of the type errors; the start names what was found instead.
  const std::string camel_type = "expected a frequency number or a FrequencyEvidence object";
  const std::vector<Case> cases = {
      {"3", freq(3)},
      {"2.9", freq(2)},
      {"1e3", freq(1000)},
      {"-0.5", freq(0)},
      {"-0", freq(0)},
      {"-0.0", freq(0)},
      {"1e30", freq(kMax)},
      {"18446744073709551615", freq(kMax)},
      {"18446744073709551616", freq(kMax)},
      {"-9223372036854775809", freq(0)},
      {"-1", std::nullopt, "freq number must be non-negative"},
      {"-9223372036854775808", std::nullopt, "freq number must be non-negative"},
      {R"("3")", std::nullopt, "invalid type: string \"3\", " + camel_type},
      {"null", std::nullopt, "invalid type: null, " + camel_type},
      {"[3]", std::nullopt, "invalid type: sequence, " + camel_type},
      {"{}", freq(0)},
      {R"({"pairCount":1,"pairCount":2})", freq(2)},
      {R"({"pair_count":4})", freq(0)},
      {R"({"pairCount":5,"sourceHits":null,"targetHits":2,"alignedHits":1,"x":[{}]})",
       freq(5, std::nullopt, 2, 1)},
      {R"({"pairCount":-1})", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {R"({"sourceHits":1.5})", std::nullopt, "invalid type: floating point `1.5`, expected u64"},
      {R"({"pairCount":null})", std::nullopt, "invalid type: null, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // With camel keys pair_count is just an unknown key and is ignored, which is why
    // {"pair_count":4} gives 0 in the table.
    auto t = agent::records::frequency_evidence_from_json(c.text, agent::records::FreqKeys::camel);
    auto v = agent::records::frequency_evidence_from_value(testing::parse(c.text));
    if (c.want) {
      ASSERT_TRUE(t.ok()) << t.error();
      EXPECT_EQ(*t, *c.want);
      if (c.text.find("pairCount\":1,") == std::string::npos) {  // a value holds a key once
        ASSERT_TRUE(v.ok()) << v.error();
        EXPECT_EQ(*v, *c.want);
      }
    } else {
      ASSERT_FALSE(t.ok());
      // The text reader appends the position, so the expected message is compared as a prefix and
      // the position is looked for separately. The value reader has no position to report and must
      // match in full.
      EXPECT_EQ(t.error().substr(0, c.error.size()), c.error);
      EXPECT_NE(t.error().find(" at line 1 column "), std::string::npos);
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error(), c.error);
    }
  }
  // The rows of an uploaded term file accept both spellings, the one read last winning.
  auto both = agent::records::frequency_evidence_from_json(R"({"pair_count":4,"source_hits":1,"sourceHits":2})", agent::records::FreqKeys::both);
  ASSERT_TRUE(both.ok()) << both.error();
  // pair_count gives 4, and sourceHits, coming after source_hits, replaces 1 with 2.
  EXPECT_EQ(*both, (freq(4, 2)));
  auto bad = agent::records::frequency_evidence_from_json("true", agent::records::FreqKeys::both);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "invalid type: boolean `true`, expected a frequency number or a freq object (snake_case or camelCase) at "
            "line 1 column 4");
  // Unknown counts are written as null instead of being left out, so the object has the same four
  // keys in the same order.
  EXPECT_EQ(agent::records::frequency_evidence_to_json(freq(3, std::nullopt, 1)),
            R"({"pairCount":3,"sourceHits":null,"targetHits":1,"alignedHits":null})");
}

// An empty message means the input must be read. Where a row gives a non-zero number, it equals
// the column where the bad value ends: {"confidence":256 is 17 characters long. Confidence is
// limited to eight bits, so 255 passes and 256 fails. Arrays are read by position and may stop
// early, and unknown keys such as x are skipped.
TEST(AgentRecordsCandidates, CandidateGoldenMessages) {
  const std::vector<GoldenRow> rows = {
      {R"({})", ""},
      {R"([])", ""},
      {R"(["c","k","d"])", ""},
      {R"({"origins":[],"confidence":255,"freq":2.9,"supersedesCandidateId":null,"x":{"a":[[1]]}})", ""},
      {R"({"verification":{"status":"partial","tool_version":"1"}})", ""},
      {R"({"evidenceRefs":[{},{"corpus_artifact_id":"x"},["a","s",1,[1,1],[3,2]]]})", ""},
      {R"({"confidence":256})", "invalid value: integer `256`, expected u8", 17},
      {R"({"confidence":-1})", "invalid value: integer `-1`, expected u8", 16},
      {R"({"confidence":0.5})", "invalid type: floating point `0.5`, expected u8", 17},
      {R"({"sourceKey":null})", "invalid type: null, expected a string", 17},
      {R"({"origins":null})", "invalid type: null, expected a sequence", 15},
      {R"({"freq":null})", "invalid type: null, expected a frequency number or a FrequencyEvidence object", 12},
      {R"({"freq":-1})", "freq number must be non-negative", 10},
      {R"({"kind":"a","kind":"a"})", "duplicate field `kind`", 0, true},
      {R"({"verification":{"status":null}})", "invalid type: null, expected a string"},
      {R"({"verification":"x"})", "invalid type: string \"x\", expected struct RowVerification"},
      {R"(5)", "invalid type: integer `5`, expected struct PetCandidate", 1},
      {R"({"evidenceRefs":[{"sourceId":null}]})", "invalid type: null, expected a string"},
      {R"({"evidenceRefs":[{"pos":-1}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"evidenceRefs":[{"srcSpan":[1]}]})", "invalid length 1, expected an array of length 2"},
      {R"({"evidenceRefs":[{"srcSpan":3}]})", "invalid type: integer `3`, expected an array of length 2"},
      {R"({"evidenceRefs":[{"pos":0,"pos":1}]})", "duplicate field `pos`", 0, true},
      {R"({"evidenceRefs":[7]})", "invalid type: integer `7`, expected struct EvidenceRef"},
  };
  // Both readers get the same table, so a change to one that alters a message shows up as a
  // difference from the other.
  run_golden(rows, agent::records::pet_candidate_from_json, agent::records::pet_candidate_from_value);
  // A span with a third number: the text reader meets more than the closing bracket.
  auto three = agent::records::pet_candidate_from_json(R"({"evidenceRefs":[{"srcSpan":[1,2,3]}]})");
  ASSERT_FALSE(three.ok());
  // Column 34 is the 3 itself. The text reader expects the closing bracket after two numbers and
  // stops there, while the value reader below can see the whole array and reports its length.
  EXPECT_EQ(three.error(), "trailing characters at line 1 column 34");
  auto three_value = agent::records::pet_candidate_from_value(testing::parse(R"({"evidenceRefs":[{"srcSpan":[1,2,3]}]})"));
  ASSERT_FALSE(three_value.ok());
  EXPECT_EQ(three_value.error(), "invalid length 3, expected fewer elements in array");
  // A candidate has 14 fields and this array has 15 elements. The first 14 suit their fields, so
  // the extra 1 at the end is what gets refused.
  auto long_array = agent::records::pet_candidate_from_value(nlohmann::json::array({"", "", "", "", "", nlohmann::json::array(), 0, 0,
                                                                     nlohmann::json::array(), "", "",
                                                                     nlohmann::json::array(), nullptr, nullptr, 1}));
  ASSERT_FALSE(long_array.ok());
  EXPECT_EQ(long_array.error(), "invalid length 15, expected fewer elements in array");
}

TEST(AgentRecordsCandidates, DefaultsAndWrittenForm) {
  auto empty = agent::records::pet_candidate_from_json("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, agent::records::candidate_row_default());
  // A candidate read without origins counts as imported.
  EXPECT_EQ(empty->origins, std::vector<std::string>{"imported"});
  // Shows the written form of a default row: absent optional values appear as null, empty lists as
  // [], and the keys follow a fixed order.
  EXPECT_EQ(agent::records::candidates_artifact_to_json({*empty}),
            R"([{"candidateId":"","sourceKey":"","sourceDisplay":"","target":"","kind":"","origins":["imported"],)"
            R"("confidence":0,"freq":{"pairCount":0,"sourceHits":null,"targetHits":null,"alignedHits":null},)"
            R"("provenance":[],"sampleSrc":"","sampleTgt":"","evidenceRefs":[],"supersedesCandidateId":null,)"
            R"("verification":null}])");
  auto no_origins = agent::records::pet_candidate_from_json(R"({"origins":[]})");
  ASSERT_TRUE(no_origins.ok());
  // An explicit empty list is kept; the default applies when the key is absent, not when the list
  // is empty.
  EXPECT_TRUE(no_origins->origins.empty());

  // Fills some optional parts and leaves others unset, such as alignedHits and the target span, so
  // the round trip below covers both kinds.
  agent::records::PetCandidate c;
  c.candidateId = "id";
  c.sourceDisplay = "权利要求";
  c.target = "claim";
  c.freq = freq(3, 1, 2, std::nullopt);
  c.evidenceRefs = {agent::records::EvidenceRef{"art", "", 4, agent::records::Span{1, 3}, std::nullopt}};
  c.verification = agent::records::CandidateVerification{"partial", "", "", ""};
  c.supersedesCandidateId = "old";
  std::string text = agent::records::candidates_artifact_to_json({c, *empty});
  // A span is written as a pair of numbers, [1,3], and the missing one as null.
  EXPECT_NE(text.find(R"("evidenceRefs":[{"corpusArtifactId":"art","sourceId":"","pos":4,"srcSpan":[1,3],"tgtSpan":null}])"),
            std::string::npos);
  EXPECT_NE(text.find(R"("verification":{"status":"partial","method":"","toolVersion":"","authority":""})"),
            std::string::npos);
  // White space around the array is allowed. Reading back must give equal records, so a field that
  // is written but not read, or the reverse, fails here.
  auto back = agent::records::candidates_artifact_from_json(" " + text + "\n");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, (std::vector<agent::records::PetCandidate>{c, *empty}));

  auto second_bad = agent::records::candidates_artifact_from_json("[{},5]");
  ASSERT_FALSE(second_bad.ok());
  // One bad element fails the whole artifact, although the first element was readable. Column 5 is
  // the 5 in [{},5].
  EXPECT_EQ(second_bad.error(), "invalid type: integer `5`, expected struct PetCandidate at line 1 column 5");
  auto not_array = agent::records::candidates_artifact_from_json("{}");
  ASSERT_FALSE(not_array.ok());
  // Column 0 means that the wrong kind of value was noticed before a character was consumed.
  EXPECT_EQ(not_array.error(), "invalid type: map, expected a sequence at line 1 column 0");
  auto trailing = agent::records::candidates_artifact_from_json("[] x");
  ASSERT_FALSE(trailing.ok());
  // The space after the array is skipped; column 4 is the x.
  EXPECT_EQ(trailing.error(), "trailing characters at line 1 column 4");
}

// The row form uses snake_case names, needs corpus_artifact_id and refuses unknown fields, unlike
// the references inside a candidate, where {} and a snake_case key are accepted. An unknown field
// is reported at the end of its name, column 32 for note, and a missing one at the closing brace,
// column 17.
TEST(AgentRecordsCandidates, RowEvidenceRefs) {
  const std::vector<GoldenRow> rows = {
      {R"({"corpus_artifact_id":"a"})", ""},
      {R"(["a"])", ""},
      {R"({"corpus_artifact_id":"a","src_span":null,"pos":0})", ""},
      {R"({"corpus_artifact_id":"a","note":1})",
       "unknown field `note`, expected one of `corpus_artifact_id`, `source_id`, `pos`, `src_span`, `tgt_span`", 32},
      {R"([])", "invalid length 0, expected struct RowEvidenceRef with 5 elements", 2},
      {R"({"source_id":"s"})", "missing field `corpus_artifact_id`", 17},
      {R"({"corpusArtifactId":"a"})",
       "unknown field `corpusArtifactId`, expected one of `corpus_artifact_id`, `source_id`, `pos`, `src_span`, "
       "`tgt_span`",
       19},
      {R"({"corpus_artifact_id":"a","pos":1.5})", "invalid type: floating point `1.5`, expected u64"},
  };
  // The lambdas fix the record type, since the two generic readers cannot be passed by name
  // without it.
  run_golden(rows, [](std::string_view t) { return base::read_record_text<agent::records::RowEvidenceRef>(t); },
             [](const nlohmann::json& v) { return base::read_record<agent::records::RowEvidenceRef>(v); });
  auto row = base::read_record_text<agent::records::RowEvidenceRef>(R"({"corpus_artifact_id":"a","pos":2,"tgt_span":[0,1]})");
  ASSERT_TRUE(row.ok());
  // The absent source_id becomes an empty string, and the absent src_span stays unset instead of
  // turning into an empty span.
  EXPECT_EQ(agent::records::evidence_ref_from_row(*row), (agent::records::EvidenceRef{"a", "", 2, std::nullopt, agent::records::Span{0, 1}}));
}

// Compares three snake_case shapes on the same inputs. RowVerification requires no field,
// RowVerificationV2 requires status and authority, and RowVerificationV2In requires status alone.
// All three refuse the camelCase toolVersion as unknown.
TEST(AgentRecordsCandidates, VerificationForms) {
  const std::string snake_keys = "expected one of `status`, `method`, `tool_version`, `authority`";
  struct Case {
    std::string text;
    std::string row, v2, v2in;  // the message of each snake_case form; empty: reads
  };
  // In the array ["s"] the V2 form reports length 3, not 1: method and tool_version at positions 1
  // and 2 may be absent, so reading gets as far as authority at position 3 before it fails.
  const std::vector<Case> cases = {
      {R"({"status":"partial","toolVersion":"1"})", "unknown field `toolVersion`, " + snake_keys,
       "unknown field `toolVersion`, " + snake_keys, "unknown field `toolVersion`, " + snake_keys},
      {R"({"status":"partial"})", "", "missing field `authority`", ""},
      {R"({})", "", "missing field `status`", "missing field `status`"},
      {R"({"authority":"agent_attested"})", "", "missing field `status`", "missing field `status`"},
      {R"({"status":"unsupported","authority":"agent_attested","method":null})", "", "", ""},
      {R"([])", "", "invalid length 0, expected struct RowVerificationV2 with 4 elements",
       "invalid length 0, expected struct RowVerificationV2In with 4 elements"},
      {R"(["s"])", "", "invalid length 3, expected struct RowVerificationV2 with 4 elements", ""},
      {R"({"status":1})", "invalid type: integer `1`, expected a string", "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct RowVerification",
       "invalid type: string \"x\", expected struct RowVerificationV2",
       "invalid type: string \"x\", expected struct RowVerificationV2In"},
  };
  // Gives an empty string for success, so one comparison covers both outcomes and the table needs
  // no separate flag.
  auto msg = [](const auto& r) { return r.ok() ? std::string() : r.error(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = testing::parse(c.text);
    EXPECT_EQ(msg(base::read_record<agent::records::RowVerification>(v)), c.row);
    EXPECT_EQ(msg(base::read_record<agent::records::RowVerificationV2>(v)), c.v2);
    // This form names its own struct in the message, so the expected texts differ from V2 even
    // where both fail for the same reason.
    EXPECT_EQ(msg(base::read_record<agent::records::RowVerificationV2In>(v)), c.v2in);
  }
  auto cand = base::read_record_text<agent::records::CandidateVerification>(R"({"status":"partial","tool_version":"1"})");
  ASSERT_TRUE(cand.ok());
  // The candidate form expects toolVersion, so the snake_case tool_version is ignored and the
  // field stays empty.
  EXPECT_EQ(*cand, (agent::records::CandidateVerification{"partial", "", "", ""}));
  auto v2 = base::read_record_text<agent::records::RowVerificationV2>(R"({"status":"unsupported","authority":"agent_attested"})");
  ASSERT_TRUE(v2.ok());
  // The absent method and tool_version are left out when written, unlike the candidate's block,
  // which writes its empty strings.
  EXPECT_EQ(base::to_compact(*v2), R"({"status":"unsupported","authority":"agent_attested"})");
}

}  // namespace
}  // namespace linvo::app
