// The term-draft item body: its reader's texts, defaults and forms, and the compact writer.
#include <gtest/gtest.h>

#include "desktop/src/agent/records/draft_item.hpp"
#include "desktop/tests/test_support.hpp"

namespace linvo::app::testing {
namespace {

using agent::records::draft_term_item_from_json;
using agent::records::draft_term_item_write_json;
using agent::records::DraftItem;

// The writer fills a string passed in by reference. This wrapper gives it a fresh empty one, so
// results of separate calls cannot run together.
std::string written(const DraftItem& item) {
  std::string out;
  draft_term_item_write_json(item, out);
  return out;
}

// The expected text for a body that sets just key, source, target and decision. It fixes the
// defaults: empty strings, zero numbers, "active" as lifecycle and an empty origins list. The
// freqEvidence, supersedesCandidateId and v2 members are absent because they are unset.
constexpr const char* kMinimalOut =
    R"({"itemKey":"k1","source":"s","target":"t","note":"","decision":"accepted","group":"","freq":0,)"
    R"("confidence":0,"kind":"","sampleSrc":"","sampleTgt":"","lifecycle":"active","origins":[]})";

// Bodies that read, and how they are written back.
TEST(DraftItemBody, ReadsAndWritesBack) {
  // The first three bodies must all give the minimal text. The array stops after decision and
  // leaves the rest to defaults. The third body mixes key order, adds surrounding white space,
  // uses the near misses item_key and ItemKey, which are skipped as unknown, and sets the three
  // optional members to null, which reads like leaving them out.
  const struct {
    // A freqEvidence number becomes a pairCount: 12 stays 12, 2.9 is cut to 2, -2.5 gives 0, and
    // 1e30 is capped at 18446744073709551615, the largest 64-bit value. As an object it skips
    // unknown keys and, unlike the item body, accepts a repeated key, so pairCount 4 then 5 ends
    // as 5.
    const char* in;
    // The expected text shows freqEvidence in object form whatever form came in, with unset counts
    // as null. The v2 content keeps its key order, z before item_type. Control characters stay
    // escaped while é is written as itself, and an explicit empty lifecycle is not replaced by
    // "active".
    const char* out;
  } cases[] = {
      {R"({"itemKey":"k1","source":"s","target":"t","decision":"accepted"})", kMinimalOut},
      {R"(["k1","s","t","","accepted"])", kMinimalOut},
      {" {\"decision\":\"accepted\",\"target\":\"t\",\"item_key\":1,\"ItemKey\":2,\"evidenceRefs\":[{}],"
       "\"source\":\"s\",\"itemKey\":\"k1\",\"supersedesCandidateId\":null,\"freqEvidence\":null,\"v2\":null}\n",
       kMinimalOut},
      {R"({"itemKey":"k1","source":"s","target":"t","decision":"accepted","confidence":255,"freq":18446744073709551615,)"
       R"("origins":["a","b"],"freqEvidence":12,"supersedesCandidateId":"c9","v2":{"z":1,"item_type":"review_rule"}})",
       R"({"itemKey":"k1","source":"s","target":"t","note":"","decision":"accepted","group":"","freq":18446744073709551615,)"
       R"("confidence":255,"kind":"","sampleSrc":"","sampleTgt":"","lifecycle":"active","origins":["a","b"],)"
       R"("freqEvidence":{"pairCount":12,"sourceHits":null,"targetHits":null,"alignedHits":null},)"
       R"("supersedesCandidateId":"c9","v2":{"z":1,"item_type":"review_rule"}})"},
      {R"({"itemKey":"k","source":"\u0001\"\\é","target":"t","decision":"d","freqEvidence":2.9})",
       R"({"itemKey":"k","source":"\u0001\"\\é","target":"t","note":"","decision":"d","group":"","freq":0,)"
       R"("confidence":0,"kind":"","sampleSrc":"","sampleTgt":"","lifecycle":"active","origins":[],)"
       R"("freqEvidence":{"pairCount":2,"sourceHits":null,"targetHits":null,"alignedHits":null}})"},
      {R"({"itemKey":"k","source":"s","target":"t","decision":"d","freqEvidence":{}})",
       R"({"itemKey":"k","source":"s","target":"t","note":"","decision":"d","group":"","freq":0,)"
       R"("confidence":0,"kind":"","sampleSrc":"","sampleTgt":"","lifecycle":"active","origins":[],)"
       R"("freqEvidence":{"pairCount":0,"sourceHits":null,"targetHits":null,"alignedHits":null}})"},
      {R"({"itemKey":"k","source":"s","target":"t","decision":"d","freqEvidence":{"alignedHits":3,"x":[1],"pairCount":4,"pairCount":5,"sourceHits":null}})",
       R"({"itemKey":"k","source":"s","target":"t","note":"","decision":"d","group":"","freq":0,)"
       R"("confidence":0,"kind":"","sampleSrc":"","sampleTgt":"","lifecycle":"active","origins":[],)"
       R"("freqEvidence":{"pairCount":5,"sourceHits":null,"targetHits":null,"alignedHits":3}})"},
      {R"({"itemKey":"k","source":"s","target":"t","decision":"d","freqEvidence":-2.5})",
       R"({"itemKey":"k","source":"s","target":"t","note":"","decision":"d","group":"","freq":0,)"
       R"("confidence":0,"kind":"","sampleSrc":"","sampleTgt":"","lifecycle":"active","origins":[],)"
       R"("freqEvidence":{"pairCount":0,"sourceHits":null,"targetHits":null,"alignedHits":null}})"},
      {R"({"itemKey":"k","source":"s","target":"t","decision":"d","freqEvidence":1e30,"lifecycle":""})",
       R"({"itemKey":"k","source":"s","target":"t","note":"","decision":"d","group":"","freq":0,)"
       R"("confidence":0,"kind":"","sampleSrc":"","sampleTgt":"","lifecycle":"","origins":[],)"
       R"("freqEvidence":{"pairCount":18446744073709551615,"sourceHits":null,"targetHits":null,"alignedHits":null}})"},
  };
  // Each body is read, written, compared, then read once more from its own output.
  for (const auto& t : cases) {
    SCOPED_TRACE(t.in);
    auto item = draft_term_item_from_json(t.in);
    ASSERT_OK(item);
    // An exact text comparison, so a change in key order or in which unset members are left out
    // fails here.
    EXPECT_EQ(written(*item), t.out);
    // What is written reads back to the same record.
    auto again = draft_term_item_from_json(written(*item));
    // The second read meets freqEvidence as an object even where the first met a number, so both
    // input forms have to lead to the same record.
    ASSERT_OK(again);
    // Guards against a writer that drops something: a value lost in the text would leave the
    // second record different from the first.
    EXPECT_EQ(*again, *item);
  }
}

// Messages are compared whole, position included, so a change in where the reader notices a
// problem fails as well as a change in wording.
TEST(DraftItemBody, RefusalTexts) {
  // A missing member is noticed at the closing brace, column 28 for the body with just itemKey and
  // source. A repeated key is reported right after the key, at column 24, before its value is
  // read. A bad value is reported at its last character: origins set to null ends at column 70.
  const struct {
    // The integer -3 for freqEvidence is refused, although the fraction -2.5 reads as 0 in the
    // test above. A key in the wrong spelling, item_key, is skipped, so the complaint is that
    // itemKey is missing.
    const char* in;
    // The length in an array error is not the number of elements given: three elements report 4,
    // which is the index of decision when counting from itemKey as 0. Too many elements are
    // reported differently: the seventeenth, at column 64, counts as trailing characters.
    const char* error;
  } cases[] = {
      {"{}", "missing field `itemKey` at line 1 column 2"},
      {R"({"itemKey":"k","source":"s"})", "missing field `target` at line 1 column 28"},
      {R"({"item_key":"k","source":"s","target":"t","decision":"d"})", "missing field `itemKey` at line 1 column 57"},
      {R"({"itemKey":"k","itemKey":"j"})", "duplicate field `itemKey` at line 1 column 24"},
      {R"({"itemKey":"k","source":"s","target":"t","decision":"d","origins":null})",
       "invalid type: null, expected a sequence at line 1 column 70"},
      {R"({"itemKey":"k","source":"s","target":"t","decision":"d","note":null})",
       "invalid type: null, expected a string at line 1 column 67"},
      {R"({"itemKey":"k","source":"s","target":"t","decision":"d","freq":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 65"},
      {R"({"itemKey":"k","source":"s","target":"t","decision":"d","freq":2.5})",
       "invalid type: floating point `2.5`, expected u64 at line 1 column 66"},
      {R"({"itemKey":"k","source":"s","target":"t","decision":"d","confidence":256})",
       "invalid value: integer `256`, expected u8 at line 1 column 72"},
      {R"({"itemKey":"k","source":"s","target":"t","decision":"d","freqEvidence":-3})",
       "freq number must be non-negative at line 1 column 73"},
      {R"({"itemKey":"k","source":"s","target":"t","decision":"d","freqEvidence":"3"})",
       "invalid type: string \"3\", expected a frequency number or a FrequencyEvidence object at line 1 column 74"},
      {R"({"itemKey":"k","source":"s","target":"t","decision":"d","freqEvidence":{"pairCount":null}})",
       "invalid type: null, expected u64 at line 1 column 88"},
      {"[]", "invalid length 0, expected struct DraftItem with 16 elements at line 1 column 2"},
      {R"(["k","s","t"])", "invalid length 4, expected struct DraftItem with 16 elements at line 1 column 13"},
      {"\"body\"", "invalid type: string \"body\", expected struct DraftItem with 16 elements at line 1 column 6"},
      {"7", "invalid type: integer `7`, expected struct DraftItem with 16 elements at line 1 column 1"},
      {R"({"itemKey":"k","source":"s","target":"t","decision":"d"} {})", "trailing characters at line 1 column 58"},
      {R"(["k","s","t","","d","",0,0,"","","","active",[],null,null,null,1])", "trailing characters at line 1 column 64"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.in);
    // Here err supplies the reader's message for the comparison, so a body that unexpectedly reads
    // cannot match the text in the table.
    EXPECT_EQ(err(draft_term_item_from_json(t.in)), t.error);
  }
}

// Covers the form that goes through a JSON value and not straight to text.
TEST(DraftItemBody, ValueFormListsKeysSorted) {
  // The keys inside v2 are given as b then a, so the check can tell whether nested content is
  // sorted too.
  auto item = draft_term_item_from_json(R"({"itemKey":"k1","source":"s","target":"t","decision":"accepted","v2":{"b":1,"a":2}})");
  ASSERT_OK(item);
  // Sorting applies at both levels, so v2 comes out as a then b, while the direct text writer
  // keeps the order it was given. The unset freqEvidence and supersedesCandidateId are still left
  // out.
  EXPECT_EQ(base::to_json_text(agent::records::draft_term_item_to_json(*item)),
            R"({"confidence":0,"decision":"accepted","freq":0,"group":"","itemKey":"k1","kind":"",)"
            R"("lifecycle":"active","note":"","origins":[],"sampleSrc":"","sampleTgt":"","source":"s",)"
            R"("target":"t","v2":{"a":2,"b":1}})");
}

}  // namespace
}  // namespace linvo::app::testing
