// Rule libraries and their elements read from file text, compared with reading parsed values:
// positions, document order against key order, and the limits of the text reader.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/record.hpp"
#include "desktop/src/records/rule_library.hpp"
#include "desktop/src/records/rules.hpp"
#include "desktop/src/records/term.hpp"
#include "desktop/tests/test_support.hpp"

namespace linvo::app {
namespace {

using testing::err;

// The column shows where the reader stood when it gave up, and that differs by kind of error. A
// wrong value is reported at its last character: the null of the first row fills columns 15 to 18.
// A missing member is known at the closing brace, column 26 in the second row. A repeated key is
// refused at its closing quote, column 24 for revision.
TEST(RuleText, LibraryElementErrorsCarryTheirPosition) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"forbidden":[null]})", "invalid type: null, expected struct ForbiddenTerm at line 1 column 18"},
      {R"({"forbidden":[{"note":"n"}]})", "missing field `term` at line 1 column 26"},
      {R"({"requiredPatterns":[["a","b","","",true,true,null,null,null,null,1]]})",
       "trailing characters at line 1 column 67"},
      {R"({"requiredPatterns":[["a","b","","",true,true,null,null,null,null,]]})", "trailing comma at line 1 column 67"},
      {R"({"requiredPatterns":[{"WhenSource":"a","requireTarget":"b"}]})", "missing field `whenSource` at line 1 column 59"},
      {R"({"requiredPatterns":[{"whenSource":"a","requireTarget":"b","whenSourceIsRegex":null}]})",
       "invalid type: null, expected a boolean at line 1 column 83"},
      {R"({"assetOperations":[["o","r","p"]]})", "invalid length 4, expected struct AssetOperation with 8 elements at line 1 column 33"},
      {R"({"reviewOnlyRules":[{"label":"l"}]})", "missing field `text` at line 1 column 33"},
      {R"({"reviewOnlyRules":[{"text":"t"}]})", "missing field `label` at line 1 column 32"},
      {R"({"claimsSourceRegex":null})", "invalid type: null, expected a string at line 1 column 25"},
      {R"({"revision":1,"revision":1})", "duplicate field `revision` at line 1 column 24"},
      {"{\"forbidden\":[{\"term\":\"a\",\"scope\":\"x\",\"scope\":\"x\"}]}", "duplicate field `scope` at line 1 column 45"},
      {"{} // note", "trailing characters at line 1 column 4"},
  };
  // In the two requiredPatterns rows in array form the tenth element ends at column 65. An
  // eleventh element at 67 is trailing characters, while a bracket there, right after a comma, is
  // a trailing comma. The assetOperations row gives three elements but reports length 4, so that
  // number does not count the elements present.
  for (const auto& c : cases) EXPECT_EQ(err(base::read_record_text<records::RuleLibrary>(c.text)), c.error) << c.text;

  // Unknown members are skipped however deeply they nest, an array and an object can stand side by
  // side in one list, and blank lines after the value are not trailing characters.
  auto ok = base::read_record_text<records::RuleLibrary>(
      "{\"schemaVersion\":2,\"future\":{\"deep\":[[[{}]]]},\"recommendedConsistency\":null,\n"
      "\"forbidden\":[[\"said\"],{\"term\":\"the said\",\"wholeWord\":null}]}\n\n");
  ASSERT_OK(ok);
  EXPECT_EQ(ok->schemaVersion, 2u);
  EXPECT_EQ(ok->forbidden.size(), 2u);
  EXPECT_FALSE(ok->recommendedConsistency.has_value());
}

TEST(RuleText, ValueReadsVisitKeysInOrderTextReadsInDocumentOrder) {
  // Both members are wrong, so the error tells which was reached first. A parsed nlohmann object
  // is sorted by key, so source with 2 fails first; the text has target first, its 1 at column 11.
  const char* both_wrong = R"({"target":1,"source":2})";
  EXPECT_EQ(err(base::read_record<records::Term>(base::parse_json(both_wrong).value())), "invalid type: integer `2`, expected a string");
  EXPECT_EQ(err(base::read_record_text<records::Term>(both_wrong)), "invalid type: integer `1`, expected a string at line 1 column 11");
  // A repeated key in text is refused by the reader, while a parsed value keeps the last one.
  const char* twice = R"({"term":"a","term":"b"})";
  EXPECT_EQ(base::read_record<records::ForbiddenTerm>(base::parse_json(twice).value())->term, "b");
  EXPECT_EQ(err(base::read_record_text<records::ForbiddenTerm>(twice)), "duplicate field `term` at line 1 column 18");
}

}  // namespace
}  // namespace linvo::app
