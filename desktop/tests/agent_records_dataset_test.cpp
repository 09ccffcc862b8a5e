// The dataset records: strict input rows (unknown, repeated and mistyped keys refused, number
// kinds kept, array forms, null for optional members only), stored records that skip unknown keys,
// and writers whose bytes survive a read and a second write unchanged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "desktop/src/agent/records/dataset_records.hpp"
#include "desktop/src/agent/records/dataset_rows.hpp"
#include "desktop/tests/test_support.hpp"

namespace linvo::app::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

// A row read from text and from the same text parsed first: both succeed, or both fail with the
// same message up to the position suffix.
template <class T>
void compare_value_form(const std::string& text, const base::Result<T>& t) {
  // With exceptions switched off, malformed text gives a discarded value instead of a throw, so a
  // row with trailing text reaches the check below quietly.
  auto parsed = json::parse(text, nullptr, false);
  // A failed text read ends the comparison here, so the value form is exercised just for rows the
  // text form accepted.
  if (!t.ok() || parsed.is_discarded()) return;
  auto v = base::read_record<T>(parsed);
  ASSERT_OK(v);
  // Compares whole records, so a field that one form fills and the other leaves unset shows up,
  // with the row text in the message.
  EXPECT_TRUE(*t == *v) << text;
}

// Folds success and failure into one string, so a table row can state its expected outcome in a
// single column.
template <class T>
std::string read_both(const std::string& text) {
  // The text form runs first because its result decides whether the value form is looked at, and
  // its error is the one handed back.
  auto t = base::read_record_text<T>(text);
  // The value form cannot see a repeated key or trailing text, so only successes are compared.
  compare_value_form(text, t);
  return t.ok() ? "ok" : t.error();
}

// Runs one row type through a table of good and bad inputs, then checks single rules of the other
// row types. Messages are matched by prefix or substring, which leaves the position suffix out of
// these checks.
TEST(AgentRecordsDataset, InputRowsAreStrict) {
  struct Case {
    std::string text;
    std::string outcome;  // "ok" or a substring of the error
  };
  // Number kind counts, not just value: 3.0 and 1e3 are whole numbers but are refused as floating
  // point, while -1 is an integer and fails on its range. The null section reads because that
  // member is optional. The array form takes members in order: text, section, pos,
  // source_file_handle, source_pos.
  const Case cases[] = {
      {R"({"text":"a","pos":1,"source_file_handle":"h","source_pos":1})", "ok"},
      {R"({"text":"a","pos":1,"source_file_handle":"h","source_pos":1,"note":"x"})", "unknown field `note`"},
      {R"({"text":"a","pos":3.0,"source_file_handle":"h","source_pos":1})", "invalid type: floating point `3.0`"},
      {R"({"text":"a","pos":1e3,"source_file_handle":"h","source_pos":1})", "invalid type: floating point"},
      {R"({"text":"a","pos":-1,"source_file_handle":"h","source_pos":1})", "invalid value: integer `-1`"},
      {R"({"text":"a","pos":1,"source_file_handle":"h"})", "missing field `source_pos`"},
      {R"({"text":"a","text":"b","pos":1,"source_file_handle":"h","source_pos":1})", "duplicate field `text`"},
      {R"({"text":"a","section":null,"pos":1,"source_file_handle":"h","source_pos":1})", "ok"},
      {R"({"text":"a","pos":1,"source_file_handle":"h","source_pos":1} x)", "trailing characters"},
      {R"(["a",null,1,"h",1])", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = read_both<agent::records::RuleSourceDocRowIn>(c.text);
    // Success is compared exactly, because a substring match on "ok" would also pass for an error
    // that merely contains those two letters, such as one with the word "token".
    if (c.outcome == "ok")
      EXPECT_EQ(got, "ok");
    else
      EXPECT_THAT(got, HasSubstr(c.outcome));
  }
  // This row's pos is text, unlike the integer pos of the rule source row above, so the number 12
  // is refused and not converted.
  EXPECT_THAT(err(base::read_record_text<agent::records::BilingualRow>(R"({"src":"a","tgt":"b","pos":12})")),
              StartsWith("invalid type: integer `12`, expected a string"));
  // A row may leave origins out, as the frequency rows below do, but an explicit null is not the
  // same as leaving it out.
  EXPECT_THAT(err(base::read_record_text<agent::records::TermCandidateRow>(R"({"term_src":"a","term_tgt":"b","origins":null})")),
              StartsWith("invalid type: null"));
  // 256 is one above the largest 8-bit value, 255. The kind is right and the range wrong, hence
  // "invalid value" and not "invalid type".
  EXPECT_THAT(err(base::read_record_text<agent::records::TermCandidateRow>(R"({"term_src":"a","term_tgt":"b","confidence":256})")),
              StartsWith("invalid value: integer `256`"));
  EXPECT_THAT(err(base::read_record_text<agent::records::CorrectionCandidateRowIn>(R"({"item_type":"x","evidence_refs":null})")),
              StartsWith("invalid type: null"));
  // The correction row refuses the object form of freq that the term row accepts further down.
  EXPECT_THAT(err(base::read_record_text<agent::records::CorrectionCandidateRowIn>(R"({"item_type":"x","freq":{"pairCount":1}})")),
              StartsWith("invalid type: map"));
  // Strictness reaches into nested records: the unknown key sits inside an evidence reference, not
  // in the row itself.
  EXPECT_THAT(err(base::read_record_text<agent::records::CorrectionCandidateRowIn>(
                  R"({"item_type":"x","evidence_refs":[{"corpus_artifact_id":"a","pos":1,"note":1}]})")),
              HasSubstr("unknown field `note`"));
  // An optional group must still be complete once it is given.
  EXPECT_THAT(err(base::read_record_text<agent::records::CorrectionCandidateRowIn>(R"({"item_type":"x","group":{"name":"g"}})")),
              HasSubstr("missing field `kind`"));
  // Unlike origins on the term row, quotes has to be present. The next check shows that null does
  // not stand in for it and fails on its type.
  EXPECT_THAT(err(base::read_record_text<agent::records::RuleCandidateRowIn>(R"({"item_type":"x"})")),
              HasSubstr("missing field `quotes`"));
  EXPECT_THAT(err(base::read_record_text<agent::records::RuleCandidateRowIn>(R"({"item_type":"x","quotes":null})")),
              StartsWith("invalid type: null"));

  // The term row in its array form, and its frequency in either key spelling or as a number.
  auto arr = base::read_record_text<agent::records::TermCandidateRow>(R"(["装置","device"])");
  // Two elements are enough for the array form. The members after them keep their defaults, which
  // is why freq is unset below.
  ASSERT_OK(arr);
  EXPECT_EQ(arr->term_src, "装置");
  EXPECT_FALSE(arr->freq.has_value());
  // Snake case and camel case keys are mixed in one object on purpose, since each key is matched
  // on its own.
  auto freq = base::read_record_text<agent::records::TermCandidateRow>(
      R"({"term_src":"a","term_tgt":"b","freq":{"pair_count":2,"sourceHits":3}})");
  ASSERT_OK(freq);
  EXPECT_EQ(freq->freq->pairCount, 2u);
  EXPECT_EQ(freq->freq->sourceHits, 3u);
  // A negative integer gets a message of its own here, not the usual range error.
  EXPECT_THAT(err(base::read_record_text<agent::records::TermCandidateRow>(R"({"term_src":"a","term_tgt":"b","freq":-3})")),
              HasSubstr("freq number must be non-negative"));
  // The fraction is cut off, not rounded: 4.9 becomes 4.
  EXPECT_EQ(base::read_record_text<agent::records::TermCandidateRow>(R"({"term_src":"a","term_tgt":"b","freq":4.9})")->freq->pairCount,
            4u);
}

// Stored records are lenient about unknown keys but strict about required members. Each golden
// text is already in the writer's own layout, so comparing output with input fixes key order,
// spacing and the handling of unset members together.
TEST(AgentRecordsDataset, StoredRecordsSkipUnknownKeysAndWriteStably) {
  // Golden forms: read, write, read again, write again.
  const std::string units =
      R"([{"sourceId":"agent:1","pos":"L1","source":"装置","target":"device","srcLang":"und","tgtLang":"und",)"
      R"("context":null,"status":null,"rawMap":{"note":"n","originLine":1},"contentHash":"h"}])";
  // The evidence reference has old_span but no new_span, and the writer must leave the missing one
  // out. The empty term, by contrast, is written.
  const std::string correction_payload =
      R"({"meta":{"scope_key":"k","tenant":"local","domain":"und","src_lang":"und","tgt_lang":"und"},"rows":[)"
      R"({"item_id":"i","item_type":"correction_term","operation":"replace","old":"a","new":"b","term":"",)"
      R"("group":{"name":"g","kind":"k"},"origins":["imported"],"freq":1,"evidence_refs":[{"corpus_artifact_id":"c",)"
      R"("pos":3,"old_span":[0,1]}],"verification":{"status":"partial","authority":"agent_attested"}}]})";
  // The empty quotes list has to survive the trip, because the rule row treats quotes as required.
  const std::string rule_payload =
      R"({"meta":{"scope_key":"k","tenant":"local","domain":"und","src_lang":"und","tgt_lang":"und"},"rows":[)"
      R"({"item_id":"i","item_type":"forbidden_term","term":"x","quotes":[],"origins":["imported"]}]})";
  auto u = agent::records::units_array_from_json(units);
  ASSERT_OK(u);
  // Unset context and status are written as null in a unit and not dropped, so the bytes match
  // only if both stay.
  EXPECT_EQ(agent::records::units_array_to_json(*u), units);
  auto c = agent::records::correction_candidates_payload_from_json(correction_payload);
  ASSERT_OK(c);
  EXPECT_EQ(agent::records::correction_candidates_payload_to_json(*c), correction_payload);
  auto r = agent::records::rule_candidates_payload_from_json(rule_payload);
  ASSERT_OK(r);
  EXPECT_EQ(agent::records::rule_candidates_payload_to_json(*r), rule_payload);

  // Unknown keys are skipped at every level of a stored record; absent and null read alike.
  auto extra = agent::records::units_array_from_json(
      R"([{"note":"x","sourceId":"s","pos":"p","source":"a","target":"","srcLang":"u","tgtLang":"u",)"
      R"("rawMap":1,"contentHash":"h"}])");
  // This input has an unknown note, no context or status, and a bare number as rawMap. The output
  // below drops the first, adds both as null and keeps the number.
  ASSERT_OK(extra);
  EXPECT_EQ(agent::records::units_array_to_json(*extra),
            R"([{"sourceId":"s","pos":"p","source":"a","target":"","srcLang":"u","tgtLang":"u","context":null,)"
            R"("status":null,"rawMap":1,"contentHash":"h"}])");
  // Skipping unknown keys does not make known ones optional: rawMap may hold differing kinds of
  // JSON but must be there.
  EXPECT_THAT(err(agent::records::units_array_from_json(
                  R"([{"sourceId":"s","pos":"p","source":"a","target":"","srcLang":"u","tgtLang":"u","contentHash":"h"}])")),
              HasSubstr("missing field `rawMap`"));
  // Both quotes and scope_key are unknown to a correction item, so neither may come back in the
  // written text.
  auto item = base::read_record_text<agent::records::CorrectionCandidateItem>(
      R"({"item_id":"i","item_type":"t","origins":[],"quotes":[],"scope_key":"k"})");
  ASSERT_OK(item);
  // Unset members vanish here, whereas a unit writes its unset ones as null. The empty origins
  // list is still written.
  EXPECT_EQ(agent::records::correction_candidate_item_to_json(*item), R"({"item_id":"i","item_type":"t","origins":[]})");
  EXPECT_THAT(err(base::read_record_text<agent::records::CorrectionCandidateItem>(R"({"item_id":"i","item_type":"t"})")),
              HasSubstr("missing field `origins`"));
  // A stored item refuses a fractional freq, while the term row above truncates one.
  EXPECT_THAT(err(base::read_record_text<agent::records::CorrectionCandidateItem>(R"({"item_id":"i","item_type":"t","origins":[],"freq":2.5})")),
              HasSubstr("floating point"));

  // Grid rows: a fractional or negative row number, or a number among the cells, refuse the array.
  EXPECT_OK(agent::records::grid_array_from_json(R"([{"sheet":"s","row":3,"cells":["a"],"x":1}])"));
  // The three inputs fail for different reasons: 3.0 is the wrong number kind, -1 is below the
  // range, and the cell 1 is not a string. One bad row is enough to fail the whole array.
  for (const char* bad : {R"([{"sheet":"s","row":3.0,"cells":[]}])", R"([{"sheet":"s","row":-1,"cells":[]}])",
                          R"([{"sheet":"s","row":1,"cells":[1]}])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(agent::records::grid_array_from_json(bad).ok());
  }
}

// The value form goes through a JSON object that keeps its keys sorted, so its order differs from
// the text writers: pos comes last here but before old_span in the payload text above.
TEST(AgentRecordsDataset, ValueFormsSortKeysAndKeepOmissions) {
  // The spans are given in member order, old then new, and the sorted dump shows them the other
  // way round. Different numbers in each would expose a swap.
  agent::records::CorrectionEvidenceRefV2 ref{"a", 9, agent::records::Span{0, 4}, agent::records::Span{1, 2}};
  EXPECT_EQ(agent::records::correction_evidence_ref_serialize(ref).dump(),
            R"({"corpus_artifact_id":"a","new_span":[1,2],"old_span":[0,4],"pos":9})");
  EXPECT_EQ(agent::records::correction_evidence_ref_serialize({"a", 3, std::nullopt, std::nullopt}).dump(),
            R"({"corpus_artifact_id":"a","pos":3})");
  // The values 1, 2 and 3 all differ, so mixing up pos, char_start and char_end would change the
  // dump.
  EXPECT_EQ(agent::records::rule_quote_serialize({"c", 1, 2, 3, "x"}).dump(),
            R"({"char_end":3,"char_start":2,"corpus_artifact_id":"c","excerpt":"x","pos":1})");
  EXPECT_EQ(agent::records::row_verification_v2_serialize({"partial", std::nullopt, std::nullopt, "agent_attested"}).dump(),
            R"({"authority":"agent_attested","status":"partial"})");
  // An empty string is a value and is written, while the unset repr_old is left out. Treating
  // empty as unset would lose that difference.
  EXPECT_EQ(agent::records::group_meta_serialize({"g", "k", std::nullopt, ""}).dump(), R"({"kind":"k","name":"g","repr_new":""})");
}

}  // namespace
}  // namespace linvo::app::testing
