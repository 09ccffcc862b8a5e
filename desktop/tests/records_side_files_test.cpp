// Section-override and draft side files: every form, exact errors, written goldens.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/record.hpp"
#include "desktop/src/records/side_files.hpp"
#include "desktop/tests/test_support.hpp"
#include "desktop/tests/section_names.hpp"

namespace linvo::app {
namespace {

using testing::err;
using testing::parse;

using nlohmann::json;

// An override file can be an object or an array whose elements follow the order fingerprint,
// overrides, confirmed. Whatever the form read, the writer gives an object with these three
// members in that order, defaults included.
TEST(SectionOverrideFile, FormsAndGoldens) {
  auto empty = base::read_record_text<records::SectionOverrideFile>("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(records::serialize_section_override_file(*empty), R"({"fingerprint":"","overrides":{},"confirmed":false})");
  // An array with no elements leaves the three members at their defaults, so it equals the empty
  // object.
  EXPECT_EQ(*base::read_record_text<records::SectionOverrideFile>("[]"), *empty);

  auto f = base::read_record<records::SectionOverrideFile>(parse(R"({"overrides":{"1":"claims","2":")" + testing::kDescriptionCapitalised + R"("},"x":[[{}]]})"));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->overrides.size(), 2u);  // the record keeps any section text
  // Reading does not check section names, so this separate step is what drops entries with an
  // unknown one. The match is exact in case: the capitalised name under "2" goes and "claims"
  // stays.
  records::keep_known_sections(*f);
  EXPECT_EQ(records::serialize_section_override_file(*f), R"({"fingerprint":"","overrides":{"1":"claims"},"confirmed":false})");

  auto arr = base::read_record<records::SectionOverrideFile>(parse(R"(["fp",{"3":")" + testing::kDescription + R"("},true])"));
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(records::serialize_section_override_file(*arr), R"({"fingerprint":"fp","overrides":{"3":")" + testing::kDescription + R"("},"confirmed":true})");
  // A short array is accepted, and the members past its end keep their defaults.
  auto one = base::read_record_text<records::SectionOverrideFile>(R"(["only"])");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->fingerprint, "only");
  // A repeated mid inside "overrides" keeps its last value.
  auto dup = base::read_record_text<records::SectionOverrideFile>(R"({"overrides":{"1":")" + testing::kDescription + R"(","1":"claims"}})");
  ASSERT_TRUE(dup.ok());
  // Keys inside the map are data, so a repeat overwrites the earlier entry. A repeated member of
  // the record itself is an error in text, as the confirmed case in the next test shows.
  EXPECT_EQ(dup->overrides.at("1"), "claims");
}

// A missing member takes its default, but an explicit null does not stand for one: null for
// fingerprint, for overrides or for a section is a type error.
TEST(SectionOverrideFile, Errors) {
  struct Case {
    const char* input;
    const char* error;
  } value_cases[] = {
      {R"({"overrides":{"1":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"overrides":{"1":null}})", "invalid type: null, expected a string"},
      {R"({"overrides":null})", "invalid type: null, expected a map"},
      {R"({"overrides":[]})", "invalid type: sequence, expected a map"},
      {R"({"fingerprint":null})", "invalid type: null, expected a string"},
      {R"({"confirmed":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"(["a",{},true,1])", "invalid length 4, expected fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected struct SectionOverrideFile"},
  };
  // Values that are already parsed carry no position, so these texts end without a line and
  // column.
  for (const auto& c : value_cases) EXPECT_EQ(err(base::read_record<records::SectionOverrideFile>(parse(c.input))), c.error) << c.input;

  // The same four-element array fails differently by source. A parsed value knows its length and
  // reports 4; the text reader stops at the fourth element, column 14, without counting further.
  EXPECT_EQ(err(base::read_record_text<records::SectionOverrideFile>(R"(["a",{},true,1])")), "trailing characters at line 1 column 14");
  EXPECT_EQ(err(base::read_record_text<records::SectionOverrideFile>(R"({"confirmed":true,"confirmed":false})")),
            "duplicate field `confirmed` at line 1 column 29");
  EXPECT_EQ(err(base::read_record_text<records::SectionOverrideFile>("null")),
            "invalid type: null, expected struct SectionOverrideFile at line 1 column 4");
  EXPECT_EQ(err(base::read_record_text<records::SectionOverrideFile>("{} x")), "trailing characters at line 1 column 4");
  // Empty input is reported at column 0, since no character was read.
  EXPECT_EQ(err(base::read_record_text<records::SectionOverrideFile>("")), "EOF while parsing a value at line 1 column 0");
}

TEST(DraftFile, FormsAndGoldens) {
  // The numbers sit on the edges of their types: the largest u64 for revision, the largest u32 for
  // version and the smallest i64 for ts. The drafts mix both forms, and one of them is an empty
  // array.
  auto d = base::read_record_text<records::DraftFile>(R"({"revision":18446744073709551615,"version":4294967295,
      "drafts":[["1","一",5],{"mid":"2"},[],{"mid":"3","ts":-9223372036854775808}],"fingerprint":"fp","x":1})");
  ASSERT_OK(d);
  ASSERT_EQ(d->drafts.size(), 4u);
  EXPECT_EQ(d->drafts[2], records::DraftEntry{});
  // The writer uses the object form for each entry and its own member order, whatever the input
  // had. Missing targets become empty strings, a missing ts becomes 0, and the unknown x is gone.
  EXPECT_EQ(records::serialize_draft_file(*d),
            R"({"fingerprint":"fp","drafts":[{"mid":"1","target":"一","ts":5},{"mid":"2","target":"","ts":0},)"
            R"({"mid":"","target":"","ts":0},{"mid":"3","target":"","ts":-9223372036854775808}],)"
            R"("version":4294967295,"revision":18446744073709551615})");
  // Reading the written text back must give an equal record, which also shows that the extreme
  // numbers pass through without rounding.
  auto back = base::read_record_text<records::DraftFile>(records::serialize_draft_file(*d));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *d);

  auto two = base::read_record<records::DraftFile>(parse(R"({"drafts":[["m","t"]]})"));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->drafts[0], (records::DraftEntry{"m", "t", 0}));
  EXPECT_EQ(records::serialize_draft_file(*base::read_record<records::DraftFile>(parse("[]"))),
            R"({"fingerprint":"","drafts":[],"version":0,"revision":0})");
  EXPECT_EQ(records::serialize_draft_entry(records::DraftEntry{"1", "x", -1}), R"({"mid":"1","target":"x","ts":-1})");
  // A null pointer, meaning no draft to return, is written as the JSON word null and not as an
  // empty object.
  EXPECT_EQ(records::serialize_load_draft_reply(nullptr), "null");
}

TEST(DraftFile, Errors) {
  struct Case {
    const char* input;
    const char* error;
  } value_cases[] = {
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"revision":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"revision":2.0})", "invalid type: floating point `2.0`, expected u64"},
      {R"({"revision":null})", "invalid type: null, expected u64"},
      {R"({"drafts":null})", "invalid type: null, expected a sequence"},
      {R"({"drafts":["x"]})", "invalid type: string \"x\", expected struct DraftEntry"},
      {R"({"drafts":[null]})", "invalid type: null, expected struct DraftEntry"},
      {R"({"drafts":[{"ts":9223372036854775808}]})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"drafts":[["a","b",1,2]]})", "invalid length 4, expected fewer elements in array"},
      {R"(["",[],0,0,0])", "invalid length 5, expected fewer elements in array"},
  };
  // Integers are checked by type before range. 4294967296 is one above the u32 limit and so an
  // invalid value, while 1.0 is refused as a floating point type although it is whole. An error
  // inside a draft entry comes back with no path to the entry.
  for (const auto& c : value_cases) EXPECT_EQ(err(base::read_record<records::DraftFile>(parse(c.input))), c.error) << c.input;

  EXPECT_EQ(err(base::read_record_text<records::DraftFile>(R"({"revision":1,"revision":2})")),
            "duplicate field `revision` at line 1 column 24");
  // The message shows the parsed number, so 1e3 appears as 1000.0; the column is that of its last
  // character.
  EXPECT_EQ(err(base::read_record_text<records::DraftFile>(R"({"version":1e3})")),
            "invalid type: floating point `1000.0`, expected u32 at line 1 column 14");
  EXPECT_EQ(err(base::read_record_text<records::DraftEntry>(R"({"mid":"a","mid":"b"})")), "duplicate field `mid` at line 1 column 16");
  // The limit is 5 * 1024 * 1024 = 5242880 bytes, and the example is one byte over. The text gives
  // the actual size first, then the limit, and says that nothing was written.
  EXPECT_EQ(records::draft_too_large_message(5242881), "草稿超尺寸上限(5242881 > 5242880 字节),未写");
}

}  // namespace
}  // namespace linvo::app
