// Draft patches: the golden messages of the operation readers, and write-then-read round trips
// of every operation kind.
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/record.hpp"
#include "desktop/src/agent/records/domain_args.hpp"
#include "desktop/src/agent/records/patch.hpp"
#include "desktop/tests/agent_records_test_util.hpp"

namespace linvo::app {
namespace {

using testing::GoldenRow;
using testing::run_golden;

// The tail shared by the unknown variant messages, in the order the reader lists the kinds. A new
// operation kind has to be added here too.
constexpr const char* kSevenKinds =
    "expected one of `set_decision`, `edit_item`, `assign_library`, `drop_group`, `set_kind`, `add_items`, "
    "`assign_target`";

// The same rows go through the reader that takes text and the one that takes a parsed value.
TEST(AgentRecordsPatch, GoldenMessages) {
  // A selector that fits no form gets this one message whatever is wrong with it: an extra key
  // beside item and a bare number both end here.
  const std::string sel_no_match = "data did not match any variant of untagged enum TargetSelector";
  // A number in a row is the column where the text reader stops: the second "ops" ends at column
  // 15. Rows marked true hold input whose parsed value differs from the text, through a lost
  // repeat or sorted keys. In an array operation the first element is the kind and is not counted,
  // so set_kind with just k1 reports length 1. The reader checks shape, not vocabulary: the
  // decision "maybe" and the selector "anything" both read.
  const std::vector<GoldenRow> rows = {
      {R"({"ops":[]})", ""},
      {R"({"ops":[{"item_key":"k1","decision":"accepted","op":"set_decision"}]})", ""},
      {R"({"ops":[{"op":"set_decision","item_key":"k1","decision":"maybe"}]})", ""},
      {R"({"ops":[["set_kind","k1","llm"]]})", ""},
      {R"({"ops":[{"op":"edit_item","item_key":"k1","note":null}]})", ""},
      {R"({"ops":[["edit_item","k1"]]})", ""},
      {R"({"ops":[{"op":"assign_library"}]})", ""},
      {R"({"ops":[["assign_library",null,null,"lib1"]]})", ""},
      {R"({"ops":[{"op":"assign_target","selector":"term_default","library_id":"lib1"}]})", ""},
      {R"({"ops":[{"op":"assign_target","selector":{"item":"k1"}}]})", ""},
      {R"({"ops":[{"op":"assign_target","selector":["k1"]}]})", ""},
      {R"({"ops":[{"op":"assign_target","selector":"anything"}]})", ""},
      {R"({"ops":[{"op":"add_items","source_artifact_id":""}]})", ""},
      {R"([[]])", ""},
      {R"({})", "missing field `ops`", 2},
      {R"({"ops":[],"ops":[]})", "duplicate field `ops`", 15, true},
      // Text meets "op" first; a parsed value holds its keys sorted and meets "decision" first.
      {R"({"op":"set_decision","item_key":"k1","decision":"accepted"})", "unknown field `op`, expected `ops`", 5,
       true},
      {R"({"ops":{}})", "invalid type: map, expected a sequence"},
      {R"("{\"ops\":[]}")", "invalid type: string \"{\\\"ops\\\":[]}\", expected struct Patch", 14},
      {R"([])", "invalid length 0, expected struct Patch with 1 element", 2},
      {R"({"ops":[{"op":"setDecision","item_key":"k1","decision":"accepted"}]})",
       std::string("unknown variant `setDecision`, ") + kSevenKinds},
      // The kind is resolved when "op" is met, before the other (also wrong) keys are read.
      {R"({"ops":[{"item_key":7,"op":"nope"}]})", std::string("unknown variant `nope`, ") + kSevenKinds},
      {R"({"ops":[{"op":7}]})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"ops":[{"op":"set_decision","op":"set_decision"}]})", "duplicate field `op`", 0, true},
      {R"({"ops":[{"op":"set_decision","item_key":"k1","decision":"accepted","group":"g"}]})",
       "unknown field `group`, expected `item_key` or `decision`"},
      {R"({"ops":[{"op":"set_decision","item_key":"k","item_key":"k","decision":"a"}]})",
       "duplicate field `item_key`", 0, true},
      {R"({"ops":[{"op":"set_decision","item_key":null,"decision":"a"}]})", "invalid type: null, expected a string"},
      {R"({"ops":[{"op":"set_decision","decision":"a"}]})", "missing field `item_key`"},
      {R"({"ops":[["set_kind","k1"]]})", "invalid length 1, expected struct variant PatchOp::SetKind with 2 elements"},
      {R"({"ops":[["set_kind","k1","llm","x"]]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"ops":[["drop_group","g","x"]]})", "invalid length 2, expected 1 element in sequence"},
      {R"({"ops":[[]]})", "missing field `op`"},
      {R"({"ops":[{}]})", "missing field `op`"},
      {R"({"ops":["set_kind"]})", "invalid type: string \"set_kind\", expected internally tagged enum PatchOp"},
      {R"({"ops":[{"op":"drop_group"}]})", "missing field `group`"},
      // assign_library always reports the length 2, wherever its array stops.
      {R"({"ops":[["assign_library","k1"]]})",
       "invalid length 2, expected struct variant PatchOp::AssignLibrary with 3 elements"},
      {R"({"ops":[["assign_library"]]})",
       "invalid length 2, expected struct variant PatchOp::AssignLibrary with 3 elements"},
      {R"({"ops":[["assign_library","k1","g"]]})",
       "invalid length 2, expected struct variant PatchOp::AssignLibrary with 3 elements"},
      {R"({"ops":[["assign_target","term_default"]]})",
       "invalid length 1, expected struct variant PatchOp::AssignTarget with 2 elements"},
      {R"({"ops":[{"op":"assign_target","selector":{"item":"k1","x":1}}]})", sel_no_match},
      {R"({"ops":[{"op":"assign_target","selector":7}]})", sel_no_match},
      {R"({"ops":[{"op":"assign_target"}]})", "missing field `selector`"},
      {R"({"ops":[{"op":"edit_item","item_key":"k1","source":3}]})", "invalid type: integer `3`, expected a string"},
  };
  run_golden(rows, agent::records::patch_from_json_text, agent::records::patch_from_json_value);
}

// Takes each kind through writing and both ways of reading, with optional members set and unset.
TEST(AgentRecordsPatch, EveryOperationWritesAndReadsBack) {
  // All twelve members are set, mostly to different short texts, so a member written under the
  // wrong key or dropped would break the comparison.
  agent::records::EditItemOp full{"k", "s", "t", "n", "review_rule", "replace", "o", "w", "term", "l", "x", "sc"};
  // Includes an edit with just its key, assign_library with either half missing, and both selector
  // forms, plain text and an item object.
  const std::vector<agent::records::PatchOp> ops = {
      agent::records::SetDecisionOp{"k1", "accepted"},
      agent::records::EditItemOp{"k1", {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}},
      full,
      agent::records::AssignLibraryOp{"k1", std::nullopt, std::nullopt},
      agent::records::AssignLibraryOp{std::nullopt, "g", "lib"},
      agent::records::DropGroupOp{"g"},
      agent::records::SetKindOp{"k1", "gloss"},
      agent::records::AddItemsOp{"art"},
      agent::records::AssignTargetOp{agent::records::TargetSelector{std::string("rules_default")}, "lib"},
      agent::records::AssignTargetOp{agent::records::TargetSelector{agent::records::ItemSelector{"k2"}}, std::nullopt},
  };
  for (const auto& op : ops) {
    // One operation per patch, so a failure points at a single kind.
    agent::records::Patch p{{op}};
    std::string text = agent::records::patch_to_json(p);
    SCOPED_TRACE(text);
    // Searching from position 0 for a match at 0 is a prefix test. It holds the writer to putting
    // "op" first, which lets a text reader learn the kind before it meets the other members.
    EXPECT_EQ(text.rfind("{\"ops\":[{\"op\":", 0), 0u);
    auto back = agent::records::patch_from_json_text(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, p);
    // A parsed value keeps its keys sorted, so "op" may now come after members such as decision or
    // item_key. The reader has to find the kind wherever it stands.
    auto via_value = agent::records::patch_from_json_value(testing::parse(text));
    ASSERT_TRUE(via_value.ok()) << via_value.error();
    EXPECT_EQ(*via_value, p);
  }
  // Unset members of an operation are written as null and not left out, and null has to read back
  // as unset.
  EXPECT_EQ(agent::records::patch_to_json(agent::records::Patch{{agent::records::AssignLibraryOp{"k1", std::nullopt, std::nullopt}}}),
            R"({"ops":[{"op":"assign_library","item_key":"k1","group":null,"library_id":null}]})");
  // Writes a lone operation without the surrounding ops list, and shows the item selector as an
  // object with one key.
  EXPECT_EQ(agent::records::patch_op_to_json(agent::records::AssignTargetOp{agent::records::TargetSelector{agent::records::ItemSelector{"k"}}, std::nullopt}),
            R"({"op":"assign_target","selector":{"item":"k"},"library_id":null})");
}

// Arguments pass two gates: the reader checks shape and kinds, then a separate refusal function
// checks limits and supported values. The table keeps the two messages apart, so a check that
// moves from one gate to the other is noticed.
TEST(AgentRecordsDomainArgs, GoldenMessagesAndRefusals) {
  struct Case {
    // Built as a JSON value and not as text, so these messages carry no position.
    nlohmann::json args;
    std::string error;    // reader's message; empty: reads
    // Stays empty for rows that fail to read, since the second gate is never reached for them.
    std::string refusal;  // dispatcher's message after a read; empty: passes
  };
  using nlohmann::json;
  // Each case is read, then (when it reads) checked as the dispatcher checks it.
  auto check = [](const std::vector<Case>& cases, auto read, auto refusal) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args.dump());
      auto r = read(c.args);
      // A read that is meant to fail ends the case here, because there is no record to hand to the
      // refusal function.
      if (!c.error.empty()) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.error();
      // No refusal comes back as an empty optional, which is turned into an empty string to
      // compare with the table.
      EXPECT_EQ(refusal(*r).value_or(""), c.refusal);
    }
  };
  // A label of blanks counts as empty, while " a.xlsx " passes with its outer spaces. An empty
  // src_lang is refused, but null reads as unset, and that row then fails at the second gate
  // because its kind "x" is not supported. The verification summary may be a bare number. A braced
  // list of plain strings builds a JSON array, so the last rows test the array form: three
  // elements are enough, two are not.
  const std::vector<Case> ingest = {
      {json{{"kind", "term_candidates"}, {"intake_path", "t/a.ready.jsonl"}, {"source_label", " a.xlsx "}}, "", ""},
      {json{{"kind", "x"}, {"intake_path", "p"}, {"source_label", "   "}}, "value must not be empty", ""},
      {json{{"kind", "x"}, {"intake_path", "p"}, {"source_label", "l"}, {"src_lang", ""}}, "value must not be empty",
       ""},
      {json{{"kind", "x"}, {"intake_path", "p"}, {"source_label", "l"}, {"src_lang", nullptr}}, "",
       "当前仅支持术语提取与规则蒸馏所需的数据类型"},
      {json{{"kind", "rule_source_doc"}, {"intake_path", "p"}, {"source_label", "l"}, {"verification_summary", 3}},
       "", ""},
      {json{{"kind", "x"}, {"intake_path", "p"}, {"source_label", "l"}, {"source_file_handles", "h"}},
       "invalid type: string \"h\", expected a sequence", ""},
      {json{{"kind", "x"}, {"intake_path", "p"}, {"source_label", "l"}, {"source_file_handles", {1}}},
       "invalid type: integer `1`, expected a string", ""},
      {json::object(), "missing field `kind`", ""},
      {json{{"kind", "x"}, {"intake_path", "p"}, {"source_label", "l"}, {"Kind", 1}},
       "unknown field `Kind`, expected one of `kind`, `intake_path`, `source_label`, `supersedes_artifact_id`, "
       "`verification_summary`, `source_file_handles`, `src_lang`, `tgt_lang`, `domain`, `source_role`",
       ""},
      {json{"bilingual_units", "p", "l"}, "", ""},
      {json{"bilingual_units", "p"}, "invalid length 2, expected struct DatasetIngestArgs with 10 elements", ""},
      {json{{"kind", nullptr}}, "invalid type: null, expected a string", ""},
  };
  check(ingest, agent::records::dataset_ingest_args_from_value, agent::records::dataset_ingest_args_refusal);
  // An explicit null must end up as unset and not as a stored JSON null, which matters for a
  // member that accepts a bare number as well as other JSON.
  auto summary = agent::records::dataset_ingest_args_from_value(
      json{{"kind", "x"}, {"intake_path", "p"}, {"source_label", "l"}, {"verification_summary", nullptr}});
  ASSERT_TRUE(summary.ok());
  EXPECT_FALSE(summary->verification_summary.has_value());

  // Exactly 200 ids, the largest list that still passes. The check after the table adds one more
  // to cross the limit.
  std::vector<std::string> ids(200, "s");
  // Page 0 has the right type, so it reads and is refused at the second gate, while -1 cannot be
  // held by the unsigned type and fails in the reader. A null, an empty object and an empty array
  // are all accepted as a selector.
  const std::vector<Case> sample = {
      {json{{"artifact_id", "a"}, {"selector", nullptr}}, "", ""},
      {json{{"artifact_id", "a"}, {"selector", json::object()}}, "", ""},
      {json{{"artifact_id", "a"}, {"selector", json::array()}}, "", ""},
      {json{{"artifact_id", "a"}, {"selector", {{"page", 0}}}}, "", "selector is outside the frozen bounds"},
      {json{{"artifact_id", "a"}, {"selector", {{"sourceIds", ids}}}}, "", ""},
      {json{{"artifact_id", "a"}, {"selector", {{"page", -1}}}}, "invalid value: integer `-1`, expected u64", ""},
      {json{{"artifact_id", "a"}, {"selector", {{"page", 1.5}}}}, "invalid type: floating point `1.5`, expected u64",
       ""},
      {json{{"artifact_id", "a"}, {"selector", "x"}}, "invalid type: string \"x\", expected struct SelectorArgs", ""},
      {json{{"artifact_id", "a"}, {"selector", {{"pages", 1}}}}, "unknown field `pages`, expected `page` or `sourceIds`",
       ""},
      {json{"a"}, "", ""},
      {json::array(), "invalid length 0, expected struct DatasetSampleArgs with 2 elements", ""},
  };
  check(sample, agent::records::dataset_sample_args_from_value, agent::records::dataset_sample_args_refusal);
  // The list now holds 201 ids. It still reads, which shows that the limit belongs to the refusal
  // function and not to the reader.
  ids.push_back("s");
  auto over = agent::records::dataset_sample_args_from_value(json{{"artifact_id", "a"}, {"selector", {{"sourceIds", ids}}}});
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(agent::records::dataset_sample_args_refusal(*over).value_or(""), "selector is outside the frozen bounds");
  // A selector with nothing set is written with both keys as null and not as an empty object.
  EXPECT_EQ(agent::records::selector_args_to_value(agent::records::SelectorArgs{}).dump(), R"({"page":null,"sourceIds":null})");

  // The kind is compared as it stands: " terms" with a leading space reads but is refused, so no
  // trimming happens here.
  const std::vector<Case> create = {
      {json{{"kind", "terms"}, {"source_artifact_id", "a"}}, "", ""},
      {json{{"kind", " terms"}, {"source_artifact_id", "a"}}, "", "当前仅支持创建术语审核表或规则审核表"},
      {json{{"kind", "terms"}, {"source_artifact_id", "a"}, {"note", 1}},
       "unknown field `note`, expected `kind` or `source_artifact_id`", ""},
  };
  check(create, agent::records::draft_create_args_from_value, agent::records::draft_create_args_refusal);

  // The smallest patch that reads, used so that the rows below differ mainly in their revision.
  const json ops = {{"ops", json::array()}};
  // The revision is a signed number, so 0 and -3 both read and are turned down afterwards for
  // being below 1. The value 9223372036854775808 is one more than a signed 64-bit integer can hold
  // and fails in the reader. Mistakes inside the patch come through with the patch reader's own
  // message, without a prefix.
  const std::vector<Case> propose = {
      {json{{"draft_id", "d"}, {"expected_revision", 2}, {"patch", ops}}, "", ""},
      {json{{"draft_id", "d"}, {"expected_revision", 0}, {"patch", ops}}, "", "expected_revision must be at least 1"},
      {json{{"draft_id", "d"}, {"expected_revision", -3}, {"patch", ops}}, "", "expected_revision must be at least 1"},
      {json{{"draft_id", "d"}, {"expected_revision", 1.5}, {"patch", ops}},
       "invalid type: floating point `1.5`, expected i64", ""},
      {json{{"draft_id", "d"}, {"expected_revision", 9223372036854775808ull}, {"patch", ops}},
       "invalid value: integer `9223372036854775808`, expected i64", ""},
      {json{{"draft_id", "d"}, {"expected_revision", 1}, {"patch", "x"}},
       "invalid type: string \"x\", expected struct Patch", ""},
      {json{{"draft_id", "d"}, {"expected_revision", 1}, {"patch", {{"ops", {{{"op", "drop_group"}}}}}}},
       "missing field `group`", ""},
  };
  check(propose, agent::records::draft_propose_args_from_value, agent::records::draft_propose_args_refusal);
}

// Covers the cursor as plain JSON first, then its encoded form.
TEST(AgentRecordsDomainArgs, SnapshotCursor) {
  // The cursor lets unknown keys pass, nested ones included, and accepts an empty draft_id, but it
  // refuses a repeated key. The array form needs all three elements. A missing last_index is
  // noticed at the closing brace, column 38.
  const std::vector<GoldenRow> rows = {
      {R"({"draft_id":"d","snapshot_revision":3,"last_index":41})", ""},
      {R"( {"last_index":41,"x":[1,{}],"draft_id":"","snapshot_revision":3} )", ""},
      {R"(["d",3,41])", ""},
      {R"({"draft_id":"d","snapshot_revision":3,"last_index":41} x)", "trailing characters", 0, true},
      {R"({"draft_id":"d","draft_id":"d","snapshot_revision":3,"last_index":41})", "duplicate field `draft_id`", 0,
       true},
      {R"({"draft_id":"d","snapshot_revision":3})", "missing field `last_index`", 38},
      {R"(["d",3])", "invalid length 2, expected struct SnapshotCursor with 3 elements", 7},
      {R"(7)", "invalid type: integer `7`, expected struct SnapshotCursor", 1},
  };
  // The second reader is the generic record reader, wrapped in a lambda because it is a template
  // and the record type has to be named.
  run_golden(rows, agent::records::snapshot_cursor_from_json,
             [](const nlohmann::json& v) { return base::read_record<agent::records::SnapshotCursor>(v); });

  agent::records::SnapshotCursor c{"draft-1", 4, 41};
  std::string encoded = agent::records::snapshot_cursor_encode(c);
  // The encoded cursor is the base64 of compact JSON with its keys in this fixed order, so another
  // order or added spaces would change the string.
  EXPECT_EQ(encoded, base::base64_encode(R"({"draft_id":"draft-1","snapshot_revision":4,"last_index":41})"));
  auto back = agent::records::snapshot_cursor_decode(encoded);
  ASSERT_TRUE(back.ok()) << back.error();
  // Equality over the whole record shows that nothing is lost between encoding and decoding.
  EXPECT_EQ(*back, c);
  EXPECT_EQ(back->last_index + 1, 42);
  // Three ways to fail: the encoding is cut one character short, its characters are outside the
  // base64 alphabet, or it decodes cleanly but leaves an x after the JSON object.
  for (std::string bad : {encoded.substr(0, encoded.size() - 1), std::string("!!!!"),
                          base::base64_encode(R"({"draft_id":"d","snapshot_revision":1,"last_index":0}x)")}) {
    SCOPED_TRACE(bad);
    auto r = agent::records::snapshot_cursor_decode(bad);
    ASSERT_FALSE(r.ok());
    // Failures from the base64 step and from the JSON step share one prefix, so a caller can
    // recognise a bad cursor without knowing which step refused it. The rest of the message is
    // left open.
    EXPECT_EQ(r.error().rfind("CURSOR_INVALID:", 0), 0u);
  }
}

}  // namespace
}  // namespace linvo::app
