// Segment and job arguments, tag tables, cloud error codes and clarification answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "desktop/src/records/command_args.hpp"
#include "desktop/src/records/neighbour_records.hpp"
#include "desktop/tests/test_support.hpp"

namespace linvo::app {
namespace {

using testing::err;
using testing::parse;

using nlohmann::json;

// Each input goes through several parsers, because the same JSON may satisfy one segment type and
// fail another. The expected text "<ok>" stands for a successful parse; otherwise the whole error
// message must match, wording included.
TEST(SegmentArgs, MemberForms) {
  auto s = records::seg_from_value(parse(R"({"mid":"1","src":"a"})"));
  ASSERT_TRUE(s.ok());
  // The third member was left out of the input and comes back as an empty string, so its absence
  // is no error. The next parser shows the contrast: for it `tgt` is required.
  EXPECT_EQ(*s, (records::Seg{"1", "a", ""}));
  EXPECT_EQ(err(records::mech_seg_from_value(parse(R"({"mid":"1","src":"a"})"))), "missing field `tgt`");
  // An object may carry keys the target type does not use. The two-member SectionSeg ignores `tgt`
  // here instead of refusing it.
  EXPECT_TRUE(records::section_seg_from_value(parse(R"({"mid":"1","src":"a","tgt":"x"})")).ok());

  // One input with the expected outcome of three parsers. Keys match exactly: with `tgt_plain` and
  // `srcplain` present, `tgtPlain` and `srcPlain` still count as missing, while Seg accepts the
  // object since it needs neither. A null `mid` is a type error, not a missing field. Arrays are
  // read by position, and their two length errors differ: too few elements names the struct and
  // its full size, too many says "expected fewer elements in array".
  struct Case {
    const char* input;
    const char* seg;
    const char* review;
    const char* style;
  } cases[] = {
      {"{}", "missing field `mid`", "missing field `mid`", "missing field `mid`"},
      {R"({"mid":1})", "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string", "invalid type: integer `1`, expected a string"},
      {R"({"mid":"1","src":"s","tgt":"t","tgt_plain":"p","srcplain":"x"})", "<ok>",
       "missing field `tgtPlain`", "missing field `srcPlain`"},
      {R"(["a"])", "invalid length 1, expected struct Seg with 3 elements",
       "invalid length 1, expected struct ReviewSeg with 4 elements",
       "invalid length 1, expected struct StyleRef with 3 elements"},
      {R"(["a","b","c"])", "<ok>", "invalid length 3, expected struct ReviewSeg with 4 elements", "<ok>"},
      {R"(["a","b","c","d","e"])", "invalid length 5, expected fewer elements in array",
       "invalid length 5, expected fewer elements in array", "invalid length 5, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Seg",
       "invalid type: string \"x\", expected struct ReviewSeg", "invalid type: string \"x\", expected struct StyleRef"},
      {R"({"mid":null,"src":"s"})", "invalid type: null, expected a string",
       "invalid type: null, expected a string", "invalid type: null, expected a string"},
  };
  // The input is parsed once and the same value is given to all three parsers, so a differing
  // outcome comes from the target type alone. The streamed input identifies the failing row.
  for (const auto& c : cases) {
    auto v = parse(c.input);
    EXPECT_EQ(err(records::seg_from_value(v)), c.seg) << c.input;
    EXPECT_EQ(err(records::review_seg_from_value(v)), c.review) << c.input;
    EXPECT_EQ(err(records::style_ref_from_value(v)), c.style) << c.input;
  }
  // An array may stop before an optional last element: two of three are enough for Seg, and
  // `plain` becomes empty. One element is not enough, and that error still speaks of 3 elements
  // because the optional one is counted in the size.
  auto two = records::seg_from_value(parse(R"(["1","<g/>"])"));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->plain, "");
  // MechSeg has no optional tail, so the same two-element length that Seg accepts fails here.
  EXPECT_EQ(err(records::mech_seg_from_value(parse(R"(["1","2"])"))), "invalid length 2, expected struct MechSeg with 3 elements");
  EXPECT_EQ(err(records::section_seg_from_value(parse(R"([])"))), "invalid length 0, expected struct SectionSeg with 2 elements");
}

// A list parser gives either the full list or one error. Two good entries before the bad one do
// not survive, and the message is the entry's own error, with no index to say which entry failed.
TEST(SegmentArgs, ListFailsAsAWhole) {
  EXPECT_EQ(err(records::mech_seg_list_from_value(parse(R"([["1","a","b"],{"mid":"2","src":"a","tgt":"b"},"x"])"))),
            "invalid type: string \"x\", expected struct MechSeg");
  // Positional and keyed entries may be mixed within one list, since the form is chosen for each
  // entry separately.
  auto ok = records::style_ref_list_from_value(parse(R"([["1","a","b"],{"mid":"2","srcPlain":"a","tgtPlain":"b"}])"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_EQ(err(records::seg_list_from_value(parse("{}"))), "invalid type: map, expected a sequence");
}

TEST(JobArgs, TmQuery) {
  // Absent and null `sourceFiles` both give an empty optional, but an empty list stays a present,
  // empty list. Code that reads the query can therefore tell "not given" from "given with nothing
  // in it", and a change that merged the two would break the third case below.
  auto q = records::tm_query_from_value(parse(R"({"enabled":true,"threshold":0.8,"topK":3})"));
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q->source_files.has_value());
  // The threshold is written as the integer 1 here and must still be read as the double 1.0. The
  // reverse does not hold: `topK` refuses 2.5.
  auto qn = records::tm_query_from_value(parse(R"({"enabled":true,"threshold":1,"topK":3,"sourceFiles":null})"));
  ASSERT_TRUE(qn.ok());
  EXPECT_FALSE(qn->source_files.has_value());
  EXPECT_EQ(qn->threshold, 1.0);
  auto qe = records::tm_query_from_value(parse(R"({"enabled":false,"threshold":0,"topK":0,"sourceFiles":[]})"));
  ASSERT_TRUE(qe.ok());
  ASSERT_TRUE(qe->source_files.has_value());
  EXPECT_TRUE(qe->source_files->empty());
  // Three of four elements suffice because only `sourceFiles`, the last one, may be left out. With
  // two elements `topK` is missing too and the length error appears in the table below.
  auto arr = records::tm_query_from_value(parse(R"([true,0.75,5])"));
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->top_k, 5u);

  // Numbers fail in two ways. An integer outside the range of the type is an "invalid value", as
  // with -1 for usize, while a JSON value of another kind is an "invalid type", as with 2.5 or the
  // string "0.8". Strings are not converted to numbers, and null does not stand for false.
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {R"({"enabled":false,"topK":3})", "missing field `threshold`"},
      {R"({"enabled":true,"threshold":"0.8","topK":3})", "invalid type: string \"0.8\", expected f64"},
      {R"({"enabled":true,"threshold":0.8,"topK":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"enabled":true,"threshold":0.8,"topK":2.5})", "invalid type: floating point `2.5`, expected usize"},
      {R"({"enabled":true,"threshold":0.8,"topK":1,"sourceFiles":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"enabled":true,"threshold":0.8,"topK":1,"sourceFiles":[1]})", "invalid type: integer `1`, expected a string"},
      {R"([true,0.75])", "invalid length 2, expected struct TmQuery with 4 elements"},
      {R"({"enabled":null,"threshold":0.8,"topK":1})", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(records::tm_query_from_value(parse(c.input))), c.error) << c.input;
}

TEST(JobArgs, MergeItemsAndPairs) {
  // 4294967295 is 2^32 - 1, the largest value a u32 holds, so it must pass. The next check uses
  // 4294967296, one more, which must be refused rather than wrap round to 0.
  auto m = records::merge_item_from_value(parse(R"({"id":4294967295,"old":"a","new":"b","freq":0})"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->new_, "b");
  EXPECT_EQ(err(records::merge_item_from_value(parse(R"({"id":1,"old":"a","new":"b","freq":4294967296})"))),
            "invalid value: integer `4294967296`, expected u32");
  // A wrongly typed member is reported before a missing one.
  EXPECT_EQ(err(records::merge_item_from_value(parse(R"({"old":5,"new":"b","freq":1})"))),
            "invalid type: integer `5`, expected a string");
  // Three members are missing here, `id`, `old` and `freq`, yet only `id` is reported. A parser
  // stops at its first error, so the order of its checks is part of the expected text.
  EXPECT_EQ(err(records::merge_item_from_value(parse(R"({"new":"b"})"))), "missing field `id`");
  EXPECT_EQ(err(records::pair_from_value(parse(R"(["a","b","c"])"))), "invalid length 3, expected struct Pair with 4 elements");
  EXPECT_EQ(err(records::pair_from_value(parse(R"({"src":"a","tgt":"b","provenance":"p","weight":-2})"))),
            "invalid value: integer `-2`, expected usize");
  // 18446744073709551615 is 2^64 - 1. It only survives if the number stays an unsigned 64-bit
  // integer all the way; passing through a double would round it.
  auto p = records::pair_list_from_value(parse(R"([["a","b","p",18446744073709551615]])"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)[0].weight, 18446744073709551615ull);
}

// The tag readers do the first half of parsing a tagged union: they find the tag, turn it into a
// kind and hand back everything else unread. The tag itself is taken out, so an operation with
// nothing but a tag leaves no members.
TEST(TaggedRecords, TagsAndRemainingMembers) {
  auto drop = records::read_patch_op_tag(parse(R"({"op":"drop_group"})"));
  ASSERT_TRUE(drop.ok());
  EXPECT_EQ(drop->kind, records::PatchOpKind::DropGroup);
  EXPECT_TRUE(drop->members.empty());

  // The tag need not come first, and the remaining members keep nested values and nulls. Two of
  // the three keys are left once `op` is removed.
  auto kept = records::read_patch_op_tag(parse(R"({"z":[1,{"a":2}],"op":"set_kind","b":null})"));
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->members.size(), 2u);
  EXPECT_EQ(kept->members[0].first, "b");  // ascending key order from a value
  EXPECT_EQ(kept->members[1].first, "z");

  // Shared ending of the unknown-variant messages. The order of the names is part of the text, so
  // reordering or adding an operation changes these expectations.
  const char* seven =
      "expected one of `set_decision`, `edit_item`, `assign_library`, `drop_group`, `set_kind`, `add_items`, "
      "`assign_target`";
  // Tags are case-sensitive strings. Numbers are refused even when they would be a valid index
  // into the seven names, such as 3. An empty array gives "missing field" and not a type error,
  // because an array is an accepted container whose first element would be the tag.
  struct Case {
    const char* input;
    std::string error;
  } cases[] = {
      {R"({"x":1})", "missing field `op`"},
      {R"({"op":"DROP_GROUP"})", std::string("unknown variant `DROP_GROUP`, ") + seven},
      {R"({"op":"set_Kind"})", std::string("unknown variant `set_Kind`, ") + seven},
      {R"({"op":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"op":3})", "invalid type: integer `3`, expected variant identifier"},
      {"null", "invalid type: null, expected internally tagged enum PatchOp"},
      {"[]", "missing field `op`"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(records::read_patch_op_tag(parse(c.input))), c.error) << c.input;

  // Two alternatives are joined with "or", while three or more are listed after "one of", as the
  // payload check below shows.
  EXPECT_EQ(err(records::read_permission_decision_tag(parse(R"({"type":"Approve"})"))),
            "unknown variant `Approve`, expected `approve` or `reject`");
  EXPECT_EQ(err(records::read_payload_tag(parse(R"({"type":"LLM"})"))),
            "unknown variant `LLM`, expected one of `llm`, `mechanical`, `agent`");
  auto llm = records::read_payload_tag(parse(R"({"type":"llm","report":{},"finding_segs":[]})"));
  ASSERT_TRUE(llm.ok());
  EXPECT_EQ(llm->kind, records::PayloadKind::Llm);
  EXPECT_EQ(llm->members.size(), 2u);

  // In the positional form the first element is the tag and the rest goes to `elements`, not
  // `members`. Of three elements, "m" and 100 remain, and `positional` tells the caller which of
  // the two containers to read.
  auto cloud = records::read_engine_tag(parse(R"(["cloud","m",100])"));
  ASSERT_TRUE(cloud.ok());
  EXPECT_EQ(cloud->kind, records::EngineTag::Cloud);
  EXPECT_TRUE(cloud->positional);
  EXPECT_EQ(cloud->elements.size(), 2u);
  EXPECT_EQ(err(records::read_engine_tag(parse("[]"))), "missing field `kind`");
  EXPECT_EQ(err(records::read_engine_tag(parse("7"))), "invalid type: integer `7`, expected internally tagged enum Engine");

  // Repeated keys can only be caught while reading text, since a parsed object holds one entry per
  // key. The repeat fails even though both values are equal. Column 22 is the closing quote of the
  // second `op`, so the error comes before its value is read.
  EXPECT_EQ(err(records::read_patch_op_tag_json(R"({"op":"edit_item","op":"edit_item"})")),
            "duplicate field `op` at line 1 column 22");
  auto text = records::read_payload_tag_json(R"({"b":1,"type":"agent","a":2})");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->members[0].first, "b");  // document order from text
  // The bare kind is matched with the same exact spelling as the tag inside an object, so a
  // capital letter makes it fail.
  EXPECT_EQ(*records::deserialize_run_payload_kind("mechanical"), records::PayloadKind::Mechanical);
  EXPECT_FALSE(records::deserialize_run_payload_kind("Mechanical").ok());
}

// The fourth element, `optionId`, is optional but sits before the required fifth, `value`. An
// array of three elements therefore reports length 4: the absent fourth is passed over and the
// parser fails at index 4. Two elements fail earlier, at index 2. From five elements on the array
// is complete, because only `readable` is left and it may be absent.
TEST(TaggedRecords, ClarificationAnswerLengths) {
  const char* six = "struct ClarificationAnswer with 6 elements";
  struct Case {
    const char* input;
    std::string error;
  } cases[] = {
      {"[]", std::string("invalid length 0, expected ") + six},
      {R"(["r"])", std::string("invalid length 1, expected ") + six},
      {R"(["r","s"])", std::string("invalid length 2, expected ") + six},
      {R"(["r","s","k"])", std::string("invalid length 4, expected ") + six},
      {R"(["r","s","k","o"])", std::string("invalid length 4, expected ") + six},
      {R"(["r","s","k","o","v"])", "<ok>"},
      {R"(["r","s","k",null,"v","read"])", "<ok>"},
      {R"(["r","s","k","o",null])", "invalid type: null, expected a string"},
      {R"(["r","s","k","o","v","x","y"])", "invalid length 7, expected fewer elements in array"},
      {R"({"requestId":"r","source":"s","responseKind":"k"})", "missing field `value`"},
      {R"({"requestId":"r","source":"s","responseKind":"k","value":"v","optionId":null,"zz":1})", "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(records::clarification_answer_from_value(parse(c.input))), c.error) << c.input;
  // `optionId` may be null but `value` may not, as the table shows. Here the optional fourth
  // element is filled and the sixth left out, which leaves `readable` without a value.
  auto five = records::clarification_answer_from_value(parse(R"(["r","s","k","o","v"])"));
  EXPECT_EQ(five->optionId, "o");
  EXPECT_FALSE(five->readable.has_value());
  // The text reader does not count the surplus elements as the value parser does. It stops where
  // the seventh begins, at column 26, so the same seven-element input gives a different message in
  // each form.
  EXPECT_EQ(err(records::clarification_answer_from_json(R"(["r","s","k","o","v","x","y"])")),
            "trailing characters at line 1 column 26");
}

}  // namespace
}  // namespace linvo::app
