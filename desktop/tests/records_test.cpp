/*
 * Pins down how the saved records are read from JSON and written back, including defaults, omitted
 * members and the exact wording of refusals. Samples go through two readers: one takes a parsed
 * json value, the other takes raw text and can therefore report repeated keys and a line and
 * column. Accepted samples pass through check_round or check_round_with, which hold both readers
 * to one expected string; refused ones are mostly listed in tables of input and message. Output is
 * compared character for character, so member order and spacing count. The tests share no changing
 * state and can run in any order.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "desktop/src/records/asset.hpp"
#include "desktop/src/records/asset_operation.hpp"
#include "desktop/src/records/preset.hpp"
#include "desktop/src/records/prompt_library.hpp"
#include "desktop/src/records/rule_library.hpp"
#include "desktop/src/records/rules.hpp"
#include "desktop/src/records/term.hpp"
#include "desktop/tests/test_support.hpp"
#include "desktop/tests/section_names.hpp"

using namespace linvo::app;
using nlohmann::json;

namespace {

using linvo::app::testing::err;

// Parsing first means that an object holds one entry per key and that positions in the text are
// gone, so repeated keys and line and column can be checked only through the text reader. Input
// that is not valid JSON makes json::parse throw, which fails the calling test.
json J(const char* text) { return json::parse(text); }

// Reads `text` as a value and as text and checks what `write` makes of it.
template <class T, class Write>
void check_round_with(Write write, const char* text, const char* want) {
  // The result must be checked before it is dereferenced. ASSERT_TRUE returns from this helper on
  // failure, so the write after it is not reached, but the calling test still goes on to its next
  // sample.
  auto v = linvo::base::read_record<T>(J(text));
  ASSERT_TRUE(v.ok()) << text << ": " << v.error();
  EXPECT_EQ(write(*v), want) << text;
  // The text reader gets the untouched input and has to end in the same output as the value
  // reader. A sample that repeats a member would pass the first half and fail here.
  auto t = linvo::base::read_record_text<T>(text);
  ASSERT_TRUE(t.ok()) << text << ": " << t.error();
  EXPECT_EQ(write(*t), want) << text;
}

// The same with the record layer's compact form.
template <class T>
void check_round(const char* text, const char* want) {
  // T is named explicitly because no argument carries it, while Write is deduced from the lambda.
  check_round_with<T>([](const T& v) { return linvo::base::to_compact(v); }, text, want);
}

}  // namespace

TEST(TermRecord, ReadsAndWritesEveryMember) {
  // The eight members of a Term in their written order, with the defaults of the six that may be
  // missing. Empty members are written too, unlike in the records below that leave some of theirs
  // out.
  const char* full =
      R"({"source":"a","target":"b","forms":[],"targetForms":[],"note":"","enforce":false,"scope":"","sourceIsRegex":false})";
  auto round = [&](const char* text, const char* want) {
    check_round<records::Term>(text, want);
  };
  // The order in the input does not matter: target comes first here and the output still starts
  // with source.
  round(R"({"target":"b","source":"a"})", full);
  round(R"(["a","b"])", full);
  // Names are matched exactly. Source with a capital and target_forms are unknown names and are
  // skipped, so source stays a and targetForms stays empty.
  round(R"({"Source":"x","source":"a","target":"b","target_forms":["y"]})", full);
  // In array form the position picks the member: index 2 is forms, 3 is targetForms, 5 is enforce
  // and 6 is scope. This is the same order as in the written object, so swapping two members would
  // change what such an array means.
  round(R"(["a","b",[],["f"],"n",true,"claims",false])",
        R"({"source":"a","target":"b","forms":[],"targetForms":["f"],"note":"n","enforce":true,"scope":"claims","sourceIsRegex":false})");
  // The pretty form keeps the declared order, indents by two spaces, puts an empty list on one
  // line as [] and leaves Chinese text unescaped.
  EXPECT_EQ(linvo::base::to_pretty(*linvo::base::read_record<records::Term>(J(R"({"source":"权利要求","target":"claim","forms":["权项"]})"))),
            "{\n  \"source\": \"权利要求\",\n  \"target\": \"claim\",\n  \"forms\": [\n    \"权项\"\n  ],\n"
            "  \"targetForms\": [],\n  \"note\": \"\",\n  \"enforce\": false,\n  \"scope\": \"\",\n"
            "  \"sourceIsRegex\": false\n}");
  // Going through a json value loses the declared order, because nlohmann's default object type
  // sorts its keys. Text that must keep the declared order has to come from to_compact or
  // to_pretty.
  EXPECT_EQ(linvo::base::to_value(*linvo::base::read_record<records::Term>(J(R"(["a","b"])"))).dump(),
            R"({"enforce":false,"forms":[],"note":"","scope":"","source":"a","sourceIsRegex":false,"target":"b","targetForms":[]})");
}

TEST(TermRecord, Errors) {
  // Two checks speak of an invalid length. An array that ends too early names the struct and its
  // full size: one element gives length 1 because target, at index 1, has no default. An array
  // that is too long reports its own size, 9 here, and asks for fewer elements. A member with a
  // default may be absent but may not be null.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"source":"a"})", "missing field `target`"},
      {R"({})", "missing field `source`"},
      {R"({"Source":"a","target":"b"})", "missing field `source`"},
      {R"({"source":"a","target":"b","note":null})", "invalid type: null, expected a string"},
      {R"({"source":"a","target":"b","scope":null})", "invalid type: null, expected a string"},
      {R"({"source":"a","target":"b","forms":null})", "invalid type: null, expected a sequence"},
      {R"({"source":"a","target":"b","forms":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"enforce":1})", "invalid type: integer `1`, expected a boolean"},  // reported before the missing fields
      {R"(["a"])", "invalid length 1, expected struct Term with 8 elements"},
      {R"([])", "invalid length 0, expected struct Term with 8 elements"},
      {R"(["a","b",[],[],"",false,"",false,1])", "invalid length 9, expected fewer elements in array"},
      {R"(["a","b",null])", "invalid type: null, expected a sequence"},
      {R"("a")", "invalid type: string \"a\", expected struct Term"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(err(linvo::base::read_record<records::Term>(J(text))), want) << text;
  // from_array is called directly with an object, a route that read_record does not take for
  // objects, since it accepts them. The message has the same form as for other wrong types.
  EXPECT_EQ(err(linvo::base::members_of<records::Term>().from_array(J(R"({"source":"a"})"))), "invalid type: map, expected struct Term");
  // A repeated member is refused instead of letting the last one win. Column 22 is the closing
  // quote of the second key: the first pair and its comma fill columns 1 to 14, and the key fills
  // 15 to 22.
  EXPECT_EQ(err(linvo::base::read_record_text<records::Term>(R"({"source":"a","source":"b","target":"c"})")),
            "duplicate field `source` at line 1 column 22");
  // The same nine elements get a different message from the text reader, which stops where the
  // array should have closed. Column 34 is the surplus 1; the value reader knows the whole size
  // and says length 9.
  EXPECT_EQ(err(linvo::base::read_record_text<records::Term>(R"(["a","b",[],[],"",false,"",false,1])")), "trailing characters at line 1 column 34");
  // The line count starts at 1 and the column starts again after the newline. On the second line
  // the key takes columns 1 to 8, the colon 9 and the 7 column 10.
  EXPECT_EQ(err(linvo::base::read_record_text<records::Term>("{\"source\":\"a\",\n\"target\":7}")),
            "invalid type: integer `7`, expected a string at line 2 column 10");

  // Object and array form may be mixed within one list, since the choice is made for each element.
  auto list = linvo::base::read_as<std::vector<records::Term>>(J(R"([{"source":"a","target":"b"},["c","d"]])"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->at(1).target, "d");
  // One bad element refuses the whole list, and the message is that of the element, without its
  // index.
  EXPECT_EQ(err(linvo::base::read_as<std::vector<records::Term>>(J(R"([{"source":"a","target":"b"},"x"])"))),
            "invalid type: string \"x\", expected struct Term");
  // An object is not taken for an empty list, even when it has no members.
  EXPECT_EQ(err(linvo::base::read_as<std::vector<records::Term>>(J(R"({})"))), "invalid type: map, expected a sequence");
}

TEST(ForbiddenTermRecord, ReadsWritesAndRefuses) {
  auto round = [&](const char* text, const char* want) {
    check_round<records::ForbiddenTerm>(text, want);
  };
  // Four members are written whatever their value. The other five are optional and appear in the
  // output only when they were given a value.
  round(R"({"term":"x"})", R"({"term":"x","note":"","isRegex":false,"scope":""})");
  round(R"(["x"])", R"({"term":"x","note":"","isRegex":false,"scope":""})");
  // For an optional member null means the same as absent, so nothing is written back.
  round(R"({"term":"x","wholeWord":null})", R"({"term":"x","note":"","isRegex":false,"scope":""})");
  // An explicit false is kept apart from absent. Dropping it on writing would lose the difference
  // between a flag that was turned off and one that was not set. The output follows the declared
  // order, not that of the input.
  round(R"({"templateVersion":3,"wholeWord":false,"term":"x"})",
        R"({"term":"x","note":"","isRegex":false,"scope":"","wholeWord":false,"templateVersion":3})");
  // 4294967295 is the largest value of an unsigned 32-bit number and must come back unchanged; the
  // table below refuses the next one.
  round(R"({"term":"x","templateVersion":4294967295,"templateId":"t","builtinId":"b"})",
        R"({"term":"x","note":"","isRegex":false,"scope":"","templateId":"t","templateVersion":4294967295,"builtinId":"b"})");
  // A null holds the place of an optional member in an array. Here index 4, wholeWord, stays unset
  // so that the true at index 5 reaches caseSensitive.
  round(R"(["x","",true,"claims",null,true])",
        R"({"term":"x","note":"","isRegex":true,"scope":"claims","caseSensitive":true})");
  // Unlike the optional members, isRegex and note refuse null. A number of the right kind but out
  // of range is an invalid value, as with 4294967296 and -1, whereas 1.5 is an invalid type
  // because it is not an integer.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"Term":"x"})", "missing field `term`"},
      {R"({"term":"x","isRegex":null})", "invalid type: null, expected a boolean"},
      {R"({"term":"x","note":null})", "invalid type: null, expected a string"},
      {R"({"term":"x","templateVersion":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"term":"x","templateVersion":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"term":"x","templateVersion":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"([])", "invalid length 0, expected struct ForbiddenTerm with 9 elements"},
      {R"(["x","",false,"",null,null,"",0,"",1])", "invalid length 10, expected fewer elements in array"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(err(linvo::base::read_record<records::ForbiddenTerm>(J(text))), want) << text;
  EXPECT_EQ(err(linvo::base::read_as<std::vector<records::ForbiddenTerm>>(J(R"([5])"))), "invalid type: integer `5`, expected struct ForbiddenTerm");
  // The value form leaves out unset optional members as the text form does, so caseSensitive is
  // there and wholeWord is not. Just the order differs.
  EXPECT_EQ(linvo::base::to_value(*linvo::base::read_record<records::ForbiddenTerm>(J(R"({"term":"x","caseSensitive":true})"))).dump(),
            R"({"caseSensitive":true,"isRegex":false,"note":"","scope":"","term":"x"})");
}

TEST(RequiredPatternRecord, ReadsWritesAndRefuses) {
  // Takes strings instead of pointers because one sample below is joined at run time. The pointers
  // from c_str stay valid for the whole call, as both strings outlive it.
  auto round = [&](const std::string& text, const std::string& want) {
    check_round<records::RequiredPattern>(text.c_str(), want.c_str());
  };
  // One expected text serves three inputs: the object with the two required members, its array
  // form, and an object that spells out a default.
  const char* plain = R"({"whenSource":"a","requireTarget":"b","label":"","scope":""})";
  round(R"({"whenSource":"a","requireTarget":"b"})", plain);
  round(R"(["a","b"])", plain);
  // whenSourceIsRegex is true by default and is left out when true, so stating it changes nothing
  // in the output. The false in the next sample differs from the default and has to be written, or
  // reading it back would give true.
  round(R"({"whenSource":"a","requireTarget":"b","whenSourceIsRegex":true})", plain);
  round(R"({"whenSource":"a","requireTarget":"b","whenSourceIsRegex":false})",
        R"({"whenSource":"a","requireTarget":"b","label":"","scope":"","whenSourceIsRegex":false})");
  // Two rules meet here. requireTargetIsRegex is written because it is false, while
  // whenSourceCaseSensitive and requireTargetWholeWord are written because they were set,
  // whichever value they have.
  round(R"({"requireTargetWholeWord":true,"whenSourceCaseSensitive":false,"whenSource":"a","requireTarget":"b","requireTargetIsRegex":false})",
        R"({"whenSource":"a","requireTarget":"b","label":"","scope":"","requireTargetIsRegex":false,"whenSourceCaseSensitive":false,"requireTargetWholeWord":true})");
  // The description is pasted into the JSON as it stands, in the input and in the expected text,
  // so it must hold nothing that JSON would need to escape. The false after it is index 4,
  // whenSourceIsRegex.
  round(R"(["a","b","l",")" + linvo::app::testing::kDescription + R"(",false])",
        R"({"whenSource":"a","requireTarget":"b","label":"l","scope":")" + linvo::app::testing::kDescription + R"(","whenSourceIsRegex":false})");
  // A regex flag has a default but is not optional, hence the refusal of null. In the last row the
  // nulls at index 6 to 9 draw no complaint, and the error is about the eleventh element.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"whenSource":"a"})", "missing field `requireTarget`"},
      {R"({})", "missing field `whenSource`"},
      {R"({"whenSource":"a","requireTarget":"b","requireTargetIsRegex":null})", "invalid type: null, expected a boolean"},
      {R"(["a"])", "invalid length 1, expected struct RequiredPattern with 10 elements"},
      {R"(["a","b","","",true,true,null,null,null,null,1])", "invalid length 11, expected fewer elements in array"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(err(linvo::base::read_record<records::RequiredPattern>(J(text))), want) << text;
}

TEST(ReviewOnlyRuleAndConsistency, ReadsWritesAndRefuses) {
  auto rule = [&](const char* text, const char* want) {
    check_round<records::ReviewOnlyRule>(text, want);
  };
  rule(R"({"label":"l","text":"t"})", R"({"label":"l","text":"t"})");
  // enabled true and priority 0 are the defaults and are not written, so a rule that states them
  // looks the same as one that does not.
  rule(R"({"label":"l","text":"t","enabled":true,"priority":0})", R"({"label":"l","text":"t"})");
  // Both values differ from their defaults and are written, after label and text although the
  // input has them first.
  rule(R"({"priority":-1,"enabled":false,"label":"l","text":"t"})", R"({"label":"l","text":"t","enabled":false,"priority":-1})");
  // The empty string at index 2 is id, which is dropped when empty; scope at index 3 has text and
  // is written.
  rule(R"(["l","t","","claims",false,5])", R"({"label":"l","text":"t","scope":"claims","enabled":false,"priority":5})");
  // 2147483648 is one above the largest signed 32-bit number. The value is refused, not wrapped to
  // a negative priority.
  EXPECT_EQ(err(linvo::base::read_record<records::ReviewOnlyRule>(J(R"({"label":"l","text":"t","priority":2147483648})"))),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(err(linvo::base::read_record<records::ReviewOnlyRule>(J(R"({"label":"l","text":"t","priority":1.5})"))),
            "invalid type: floating point `1.5`, expected i32");
  EXPECT_EQ(err(linvo::base::read_record<records::ReviewOnlyRule>(J(R"({})"))), "missing field `label`");
  EXPECT_EQ(err(linvo::base::read_record<records::ReviewOnlyRule>(J(R"(["l"])"))), "invalid length 1, expected struct ReviewOnlyRule with 6 elements");
  EXPECT_EQ(linvo::base::to_pretty(*linvo::base::read_record<records::ReviewOnlyRule>(J(R"({"label":"l","text":"t","id":"R1"})"))),
            "{\n  \"label\": \"l\",\n  \"text\": \"t\",\n  \"id\": \"R1\"\n}");

  // These three members are written even when they equal their defaults. A config that is present
  // therefore shows its full settings, and an empty object or array is a valid way to ask for
  // them.
  const char* defaults = R"({"enabled":true,"minVariantsToFlag":2,"ignoreSourceShorterThan":3})";
  auto cfg = [&](const char* text, const char* want) {
    check_round<records::ConsistencyConfig>(text, want);
  };
  cfg("{}", defaults);
  cfg("[]", defaults);
  // The unknown member x is skipped together with its nested list, and the largest unsigned 32-bit
  // number is accepted for minVariantsToFlag.
  cfg(R"({"x":[1],"minVariantsToFlag":4294967295})", R"({"enabled":true,"minVariantsToFlag":4294967295,"ignoreSourceShorterThan":3})");
  cfg("[false]", R"({"enabled":false,"minVariantsToFlag":2,"ignoreSourceShorterThan":3})");
  EXPECT_EQ(err(linvo::base::read_record<records::ConsistencyConfig>(J(R"({"minVariantsToFlag":-1})"))), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(err(linvo::base::read_record<records::ConsistencyConfig>(J(R"({"minVariantsToFlag":4294967296})"))),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(err(linvo::base::read_record<records::ConsistencyConfig>(J(R"({"enabled":null})"))), "invalid type: null, expected a boolean");
  EXPECT_EQ(err(linvo::base::read_record<records::ConsistencyConfig>(J(R"([true,2,3,4])"))), "invalid length 4, expected fewer elements in array");
  // Column 11 is the surplus 4. The value reader reports the same input as invalid length 4.
  EXPECT_EQ(err(linvo::base::read_record_text<records::ConsistencyConfig>("[true,2,3,4]")), "trailing characters at line 1 column 11");

  // This record is written by its own function, and the expected text fixes the key names for its
  // three values in order. The empty list is still written as [].
  EXPECT_EQ(records::serialize_style_divergence(records::StyleDivergence{"权利要求", "claim", {}}),
            R"({"termSource":"权利要求","termbaseTarget":"claim","lockedMids":[]})");
}

TEST(AssetOperationRecord, ReadsWritesAndRefuses) {
  auto round = [&](const char* text, const char* want) {
    check_round<records::AssetOperation>(text,
                                want);
  };
  // resultJson may be missing and is then written as an empty string, while fenced is left out
  // when false. The time is a signed number, so -1 passes, and the unknown member x is dropped.
  round(R"({"operationId":"o","requestHash":"r","commitPlanHash":"p","beforeDigest":"b","afterDigest":"a","committedAt":-1,"x":1})",
        R"({"operationId":"o","requestHash":"r","commitPlanHash":"p","resultJson":"","beforeDigest":"b","afterDigest":"a","committedAt":-1})");
  // Required strings may be empty; it is their absence that is refused. The eighth element sets
  // fenced, which is written because it is true.
  round(R"(["o","","","","b","a",5,true])",
        R"({"operationId":"o","requestHash":"","commitPlanHash":"","resultJson":"","beforeDigest":"b","afterDigest":"a","committedAt":5,"fenced":true})");
  // Seven elements are enough, since just fenced is left and it has a default. The {} in
  // resultJson stays a quoted string and is not turned into a nested object.
  round(R"(["o","r","p","{}","b","a",7])",
        R"({"operationId":"o","requestHash":"r","commitPlanHash":"p","resultJson":"{}","beforeDigest":"b","afterDigest":"a","committedAt":7})");
  // When several members are missing, the first in declared order is named: the second row lacks
  // requestHash and afterDigest and reports requestHash. In the array rows the length is the index
  // of the first required member without a value. Three elements therefore give 4: resultJson at
  // index 3 falls back to its default, and beforeDigest at index 4 has none. 9223372036854775808
  // is one above the signed 64-bit range.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"operationId":"o","requestHash":"r","commitPlanHash":"p","beforeDigest":"b","afterDigest":"a"})",
       "missing field `committedAt`"},
      {R"({"operationId":"o","commitPlanHash":"p","beforeDigest":"b","committedAt":1})", "missing field `requestHash`"},
      {R"({"operationId":"o","requestHash":"r","commitPlanHash":"p","beforeDigest":"b","afterDigest":"a","committedAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"operationId":"o","requestHash":"r","commitPlanHash":"p","beforeDigest":"b","afterDigest":"a","committedAt":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"(["o","r"])", "invalid length 2, expected struct AssetOperation with 8 elements"},
      {R"(["o","r","p"])", "invalid length 4, expected struct AssetOperation with 8 elements"},
      {R"(["o","r","p",""])", "invalid length 4, expected struct AssetOperation with 8 elements"},
      {R"(["o","r","p","","b"])", "invalid length 5, expected struct AssetOperation with 8 elements"},
      {R"(["o","r","p","","b","a"])", "invalid length 6, expected struct AssetOperation with 8 elements"},
      {R"(7)", "invalid type: integer `7`, expected struct AssetOperation"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(err(linvo::base::read_record<records::AssetOperation>(J(text))), want) << text;
}

TEST(AssetRecord, DefaultsOmissionsAndErrors) {
  // Nine members are written even when empty. The other six, description among them, are left out
  // while they hold nothing.
  const char* empty =
      R"({"name":"","sourceLang":"","targetLang":"","terms":[],"rules":"","forbidden":[],"translateInstructions":"","reviewInstructions":"","requiredPatterns":[]})";
  auto round = [&](const char* text, const char* want) {
    // Uses the asset's own writer in place of to_compact, so the function that callers use for the
    // library text is what gets checked.
    check_round_with<records::Asset>(records::serialize_asset_library, text, want);
  };
  round("{}", empty);
  round("[]", empty);
  // Six members are spelled out with their empty values and vanish on writing. schemaVersion and
  // revision are not members of an Asset, so they are skipped without an error.
  round(R"({"description":"","claimsSourceRegex":"","consistency":null,"variantAllowed":[],"reviewOnlyRules":[],"assetOperations":[],"schemaVersion":1,"revision":3})",
        empty);
  // An empty object for consistency is not the same as null: it makes the config present with its
  // defaults, and those are written out. The array form of the review rule comes back as an object
  // without its default members.
  round(R"({"reviewOnlyRules":[["l","t"]],"variantAllowed":["v"],"consistency":{},"name":"n","description":"d","claimsSourceRegex":"^权"})",
        R"({"name":"n","description":"d","sourceLang":"","targetLang":"","terms":[],"rules":"","forbidden":[],"translateInstructions":"","reviewInstructions":"","requiredPatterns":[],"claimsSourceRegex":"^权","consistency":{"enabled":true,"minVariantsToFlag":2,"ignoreSourceShorterThan":3},"variantAllowed":["v"],"reviewOnlyRules":[{"label":"l","text":"t"}]})");
  // The longest array that is accepted, with 15 elements. The null at index 11 is consistency; the
  // first table row with 16 elements is refused below.
  round(R"(["","","","",[],"",[],"","",[],"",null,[],[],[]])", empty);

  // A fault in a nested record comes up with that record's own message, such as the missing target
  // of a term, and says nothing of the path that led to it.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"consistency":"recommended"})", "invalid type: string \"recommended\", expected struct ConsistencyConfig"},
      {R"({"consistency":true})", "invalid type: boolean `true`, expected struct ConsistencyConfig"},
      {R"({"terms":[{"source":"a"}]})", "missing field `target`"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"terms":null})", "invalid type: null, expected a sequence"},
      {R"({"variantAllowed":[1]})", "invalid type: integer `1`, expected a string"},
      {R"(["","","","",[],"",[],"","",[],"",null,[],[],[],1])", "invalid length 16, expected fewer elements in array"},
      {R"([null])", "invalid type: null, expected a string"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(err(linvo::base::read_record<records::Asset>(J(text))), want) << text;
  // The position belongs to the nested record: column 24 is the brace that closes the term, the
  // point at which target is known to be missing.
  EXPECT_EQ(err(linvo::base::read_record_text<records::Asset>(R"({"terms":[{"source":"a"}]})")), "missing field `target` at line 1 column 24");
  // Columns count bytes, not characters. The three Chinese characters take nine bytes, so the
  // first value fills columns 9 to 19 and the second key ends at 26; counted in characters it
  // would end at 20.
  EXPECT_EQ(err(linvo::base::read_record_text<records::Asset>("{\"name\":\"术语库\",\"name\":\"x\"}")), "duplicate field `name` at line 1 column 26");
  // Blank lines after the value are accepted. The helper gives <ok> for a reading that did not
  // fail, so this row expects success.
  EXPECT_EQ(err(linvo::base::read_record_text<records::Asset>("{\"name\":\"x\"}\n\n")), "<ok>");
}

TEST(AssetRecord, PrettyGolden) {
  // consistency comes as a one-element array: false sets enabled, and the other two settings take
  // their defaults 2 and 3 in the expected text.
  auto a = linvo::base::read_record_text<records::Asset>(
      R"({"name":"TB","sourceLang":"zh","targetLang":"en","terms":[{"source":"权利要求","target":"claim","enforce":true,"scope":"claims"}],"consistency":[false]})");
  ASSERT_OK(a);
  EXPECT_EQ(records::serialize_asset_library_pretty(*a),
            "{\n"
            "  \"name\": \"TB\",\n"
            "  \"sourceLang\": \"zh\",\n"
            "  \"targetLang\": \"en\",\n"
            "  \"terms\": [\n"
            "    {\n"
            "      \"source\": \"权利要求\",\n"
            "      \"target\": \"claim\",\n"
            "      \"forms\": [],\n"
            "      \"targetForms\": [],\n"
            "      \"note\": \"\",\n"
            "      \"enforce\": true,\n"
            "      \"scope\": \"claims\",\n"
            "      \"sourceIsRegex\": false\n"
            "    }\n"
            "  ],\n"
            "  \"rules\": \"\",\n"
            "  \"forbidden\": [],\n"
            "  \"translateInstructions\": \"\",\n"
            "  \"reviewInstructions\": \"\",\n"
            "  \"requiredPatterns\": [],\n"
            "  \"consistency\": {\n"
            "    \"enabled\": false,\n"
            "    \"minVariantsToFlag\": 2,\n"
            "    \"ignoreSourceShorterThan\": 3\n"
            "  }\n"
            "}");
  // Leaving members out must lose nothing: reading the pretty text again has to give an equal
  // record, so an omitted member must read back as the value that caused it to be omitted.
  auto back = linvo::base::read_record_text<records::Asset>(records::serialize_asset_library_pretty(*a));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *a);
}

TEST(RuleLibraryRecord, ReadsWritesAndRefuses) {
  // Nine members are written in any case, here with their defaults. The remaining two,
  // recommendedConsistency and assetOperations, appear only when they hold something.
  const char* nine =
      R"({"schemaVersion":1,"revision":0,"name":"","description":"","forbidden":[],"requiredPatterns":[],"reviewOnlyRules":[],"variantAllowed":[],"claimsSourceRegex":""})";
  auto round = [&](const char* text, const char* want) {
    check_round<records::RuleLibrary>(text, want);
  };
  round("{}", nine);
  round("[]", nine);
  // null and an empty list count as nothing held. Name with a capital and id are unknown here, so
  // the library stays without a name.
  round(R"({"recommendedConsistency":null,"assetOperations":[],"Name":"x","id":"lib"})", nine);
  // A short array fills members from the front: schemaVersion, revision, name. The rest take their
  // defaults, as no member of this record is required.
  round(R"([2,7,"n"])",
        R"({"schemaVersion":2,"revision":7,"name":"n","description":"","forbidden":[],"requiredPatterns":[],"reviewOnlyRules":[],"variantAllowed":[],"claimsSourceRegex":""})");
  // The largest unsigned 64-bit number must come back digit for digit, which a detour through a
  // double would not allow. A nested operation in array form is written as an object.
  round(R"({"revision":18446744073709551615,"assetOperations":[["o","r","p","","b","a",1]]})",
        R"({"schemaVersion":1,"revision":18446744073709551615,"name":"","description":"","forbidden":[],"requiredPatterns":[],"reviewOnlyRules":[],"variantAllowed":[],"claimsSourceRegex":"","assetOperations":[{"operationId":"o","requestHash":"r","commitPlanHash":"p","resultJson":"","beforeDigest":"b","afterDigest":"a","committedAt":1}]})");
  // The limits differ by member: revision takes up to 64 bits, while schemaVersion stops at 32 and
  // refuses 4294967296. Having no required members does not make the nested records lenient, as a
  // forbidden entry without term shows.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"recommendedConsistency":"recommended"})",
       "invalid type: string \"recommended\", expected struct ConsistencyConfig"},
      {R"({"revision":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"revision":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"schemaVersion":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"forbidden":[{"note":"n"}]})", "missing field `term`"},
      {R"([1,0,"","",[],[],[],[],"",null,[],1])", "invalid length 12, expected fewer elements in array"},
      {R"("lib")", "invalid type: string \"lib\", expected struct RuleLibrary"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(err(linvo::base::read_record<records::RuleLibrary>(J(text))), want) << text;
  // Column 35 is the twelfth element, which the value reader reports through the size of the array
  // instead.
  EXPECT_EQ(err(linvo::base::read_record_text<records::RuleLibrary>(R"([1,0,"","",[],[],[],[],"",null,[],1])")),
            "trailing characters at line 1 column 35");
  EXPECT_EQ(err(linvo::base::read_record_text<records::RuleLibrary>(R"({"name":"a","name":"b"})")), "duplicate field `name` at line 1 column 18");

  records::RuleLibrary lib;
  lib.name = "专利";
  lib.revision = 3;
  lib.forbidden.push_back(records::ForbiddenTerm{.term = "said", .scope = "claims"});
  // A config with default settings still counts as set, so the expected text below has the
  // recommendedConsistency block. Left unset, the block would be missing.
  lib.recommendedConsistency = records::ConsistencyConfig{};
  EXPECT_EQ(linvo::base::to_pretty(lib),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"revision\": 3,\n"
            "  \"name\": \"专利\",\n"
            "  \"description\": \"\",\n"
            "  \"forbidden\": [\n"
            "    {\n"
            "      \"term\": \"said\",\n"
            "      \"note\": \"\",\n"
            "      \"isRegex\": false,\n"
            "      \"scope\": \"claims\"\n"
            "    }\n"
            "  ],\n"
            "  \"requiredPatterns\": [],\n"
            "  \"reviewOnlyRules\": [],\n"
            "  \"variantAllowed\": [],\n"
            "  \"claimsSourceRegex\": \"\",\n"
            "  \"recommendedConsistency\": {\n"
            "    \"enabled\": true,\n"
            "    \"minVariantsToFlag\": 2,\n"
            "    \"ignoreSourceShorterThan\": 3\n"
            "  }\n"
            "}");
  // The value form has the same members, ordered by key.
  EXPECT_EQ(linvo::base::to_json_text(linvo::base::to_value(lib)),
            R"({"claimsSourceRegex":"","description":"","forbidden":[{"isRegex":false,"note":"","scope":"claims","term":"said"}],"name":"专利","recommendedConsistency":{"enabled":true,"ignoreSourceShorterThan":3,"minVariantsToFlag":2},"requiredPatterns":[],"reviewOnlyRules":[],"revision":3,"schemaVersion":1,"variantAllowed":[]})");
}

TEST(RuleLibraryRecord, SummaryAndDigest) {
  // The five lists have different lengths, 2, 1, 3, 5 and 4, so that the count below shows which
  // of them are added up. Equal entries are kept: three identical rules stay three.
  auto lib = linvo::base::read_record<records::RuleLibrary>(J(R"({"name":"n","description":"d","revision":4,
      "forbidden":[["a"],["b"]],"requiredPatterns":[["x","y"]],"reviewOnlyRules":[["l","t"],["l","t"],["l","t"]],
      "variantAllowed":["1","2","3","4","5"],
      "assetOperations":[["o","r","p","","b","a",1],["o","r","p","","b","a",1],["o","r","p","","b","a",1],["o","r","p","","b","a",1]]})"));
  ASSERT_OK(lib);
  // The count is 2 forbidden terms plus 1 required pattern plus 3 review rules, which makes 6.
  // Allowed variants and operations are not counted; adding the 5 variants would give 11. The id
  // is passed in, since the library record has none.
  EXPECT_EQ(records::serialize_library_summary(records::library_summary_of("lib-1", *lib)),
            R"({"id":"lib-1","name":"n","description":"d","count":6,"revision":4})");

  // Two copies start equal and are changed one member at a time, so a change in the digest can be
  // traced to that member.
  records::RuleLibrary a = *lib, b = *lib;
  // The digest is about content: raising the revision from 4 to 99 must leave it as it was. The
  // new name further down must change it.
  b.revision = 99;
  EXPECT_EQ(records::library_digest(linvo::base::to_value(a)), records::library_digest(linvo::base::to_value(b)));
  b.name = "m";
  EXPECT_NE(records::library_digest(linvo::base::to_value(a)), records::library_digest(linvo::base::to_value(b)));
  // Golden: FNV-1a 32 over the sorted compact text of the default library without "revision".
  EXPECT_EQ(records::library_digest(linvo::base::to_value(records::RuleLibrary{})), "bc357f46");
  // The same digest function serves prompt templates. Both fixed results depend on member names
  // and defaults, so adding a written member or changing a default calls for new expected values.
  EXPECT_EQ(records::library_digest(linvo::base::to_value(records::PromptTemplate{})), "84fb9aa7");
}

TEST(PromptLibraryRecord, ReadsWritesAndRefuses) {
  // The seven members of a template, written in full even when empty. None of them is required, so
  // an empty object and an empty array both give this text.
  const char* seven =
      R"({"schemaVersion":1,"revision":0,"name":"","description":"","translateInstructions":"","reviewInstructions":"","rules":""})";
  auto round = [&](const char* text, const char* want) {
    check_round<records::PromptTemplate>(text,
                                want);
  };
  round("{}", seven);
  round("[]", seven);
  round(R"({"Name":"x"})", seven);
  // The two numbers fill schemaVersion and revision, the first members in the declared order.
  round(R"([3,9])",
        R"({"schemaVersion":3,"revision":9,"name":"","description":"","translateInstructions":"","reviewInstructions":"","rules":""})");
  // The rules of a template are one string, not a list. Several rules share it with line breaks
  // between them, as in the golden below.
  EXPECT_EQ(err(linvo::base::read_record<records::PromptTemplate>(J(R"({"rules":["a"]})"))), "invalid type: sequence, expected a string");
  EXPECT_EQ(err(linvo::base::read_record<records::PromptTemplate>(J(R"({"translateInstructions":null})"))), "invalid type: null, expected a string");
  EXPECT_EQ(err(linvo::base::read_record<records::PromptTemplate>(J(R"([1,0,"","","","","",""])"))), "invalid length 8, expected fewer elements in array");
  EXPECT_EQ(err(linvo::base::read_record_text<records::PromptTemplate>(R"({"rules":"a","rules":"b"})")), "duplicate field `rules` at line 1 column 20");
  // The list is refused at column 9, the colon, one before its opening bracket at column 10. A
  // refused number is reported at the column of the number itself.
  EXPECT_EQ(err(linvo::base::read_record_text<records::PromptTemplate>(R"({"rules":["a"]})")), "invalid type: sequence, expected a string at line 1 column 9");

  records::PromptTemplate p;
  p.name = "审校";
  p.rules = "第一行\n第二行";
  EXPECT_EQ(linvo::base::to_pretty(p),
            "{\n  \"schemaVersion\": 1,\n  \"revision\": 0,\n  \"name\": \"审校\",\n  \"description\": \"\",\n"
            "  \"translateInstructions\": \"\",\n  \"reviewInstructions\": \"\",\n  \"rules\": \"第一行\\n第二行\"\n}");
  // This summary has no count, unlike that of a rule library, and takes its id from the argument.
  EXPECT_EQ(records::serialize_prompt_library_summary(records::prompt_library_summary_of("p1", p)),
            R"({"id":"p1","name":"审校","description":"","revision":0})");
}

TEST(PresetRecord, ReadsWritesAndReplies) {
  auto round = [&](const char* text, const char* want) {
    // Goes through serialize_preset, the preset's own writer, for both readers.
    check_round_with<records::Preset>(records::serialize_preset, text, want);
  };
  round(R"({"name":"p"})", R"({"name":"p","translateInstructions":"","reviewInstructions":""})");
  // name must be present but may be empty; the check is for the member, not for its content.
  round(R"({"name":""})", R"({"name":"","translateInstructions":"","reviewInstructions":""})");
  round(R"(["p"])", R"({"name":"p","translateInstructions":"","reviewInstructions":""})");
  EXPECT_EQ(err(linvo::base::read_record<records::Preset>(J(R"({"translateInstructions":"a","reviewInstructions":"b"})"))), "missing field `name`");
  EXPECT_EQ(err(linvo::base::read_record<records::Preset>(J("[]"))), "invalid length 0, expected struct Preset with 3 elements");
  // The text reader gives the same message as the value reader and adds the place, here the
  // closing bracket at column 2.
  EXPECT_EQ(err(linvo::base::read_record_text<records::Preset>("[]")), "invalid length 0, expected struct Preset with 3 elements at line 1 column 2");
  EXPECT_EQ(err(linvo::base::read_record<records::Preset>(J(R"(["a","b","c","d"])"))), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(err(linvo::base::read_record_text<records::Preset>(R"(["a","b","c","d"])")), "trailing characters at line 1 column 14");
  EXPECT_EQ(err(linvo::base::read_record<records::Preset>(J(R"({"name":"p","reviewInstructions":null})"))), "invalid type: null, expected a string");
  EXPECT_EQ(err(linvo::base::read_record<records::Preset>(J("null"))), "invalid type: null, expected struct Preset");
  EXPECT_EQ(records::serialize_preset_pretty(records::Preset{"术语", "译", ""}),
            "{\n  \"name\": \"术语\",\n  \"translateInstructions\": \"译\",\n  \"reviewInstructions\": \"\"\n}");

  // An empty result still writes both lists, so a reader of the reply finds presets and warnings
  // in any case.
  EXPECT_EQ(records::serialize_preset_list_result({}), R"({"presets":[],"warnings":[]})");
  // The first inner list holds presets and the second warnings. Having a warning does not keep the
  // presets that could be read out of the reply.
  EXPECT_EQ(records::serialize_preset_list_result({{records::Preset{"a", "", ""}}, {"坏文件"}}),
            R"({"presets":[{"name":"a","translateInstructions":"","reviewInstructions":""}],"warnings":["坏文件"]})");
}
