/*
 * Checks how a tagged record is split into its tag and the rest, and how error codes and reference
 * keys are looked up by name. A tag table names the member that holds the tag and the variants it
 * accepts; read_tagged turns the name found into an index and leaves the other members or elements
 * in TaggedParts for a later step. Parsed values and a text reader go through the same tables, but
 * the text reader adds a position to its errors.
 */
#include "desktop/src/records/tagged.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace linvo::app;
using linvo::base::JsonTextReader;
using linvo::base::TaggedParts;
using nlohmann::json;

namespace {

// Gives the error text of a failed read, or "<ok>" when the read succeeds, so that an unexpected
// success shows up in the comparison.
std::string tag_error(const json& v, const linvo::base::TagTable& t) {
  TaggedParts p;
  auto st = linvo::base::read_tagged(v, t, p);
  return st.ok() ? std::string("<ok>") : st.text();
}

}  // namespace

TEST(TaggedTables, TagErrorsListNamesInTableOrder) {
  TaggedParts p;
  ASSERT_TRUE(linvo::base::read_tagged(json::parse(R"({"op":"drop_group"})"), records::kPatchOpTag, p).ok());
  // The tag is an index into the name table, so the order of the names and the order of the
  // variants must stay in step.
  EXPECT_EQ(records::kPatchOpNames[p.tag], "drop_group");
  // The tag member itself is taken out and does not count among the remaining members.
  EXPECT_TRUE(p.members.empty());
  EXPECT_EQ(tag_error(json::parse(R"({"group":"g"})"), records::kPatchOpTag), "missing field `op`");
  EXPECT_EQ(tag_error(json::parse(R"({"op":"DROP_GROUP"})"), records::kPatchOpTag),
            "unknown variant `DROP_GROUP`, expected one of `set_decision`, `edit_item`, `assign_library`, "
            "`drop_group`, `set_kind`, `add_items`, `assign_target`");
  EXPECT_EQ(tag_error(json::parse(R"({"op":3})"), records::kPatchOpTag), "invalid type: integer `3`, expected variant identifier");
  EXPECT_EQ(tag_error(json::parse(R"({"type":"Approve"})"), records::kPermissionDecisionTag),
            "unknown variant `Approve`, expected `approve` or `reject`");
  EXPECT_EQ(tag_error(json::parse("[]"), records::kEngineTag), "missing field `kind`");
  EXPECT_EQ(tag_error(json::parse("1"), records::kPayloadTag), "invalid type: integer `1`, expected internally tagged enum Payload");
  // In array form the first element is the tag: "cloud" gives index 2, and "x" is the one element
  // left over.
  ASSERT_TRUE(linvo::base::read_tagged(json::parse(R"(["cloud","x"])"), records::kEngineTag, p).ok());
  EXPECT_EQ(p.tag, 2u);
  EXPECT_EQ(p.elements.size(), 1u);

  JsonTextReader r(R"({"type":"llm","type":"llm"})");
  EXPECT_EQ(linvo::base::read_tagged(r, records::kPayloadTag, p).text(), "duplicate field `type` at line 1 column 20");
}

TEST(TaggedTables, CloudErrorCodes) {
  EXPECT_EQ(records::cloud_error_code_from_name("rate_limited"), records::CloudErrorCode::rate_limited);
  // A name outside the table maps to unknown instead of failing, so a new code from elsewhere can
  // still be read.
  EXPECT_EQ(records::cloud_error_code_from_name("teapot"), records::CloudErrorCode::unknown);
  EXPECT_EQ(*records::cloud_error_code_from_value(json::parse(R"({"rate_limited":null})")), records::CloudErrorCode::rate_limited);
  EXPECT_EQ(*records::cloud_error_code_from_value(json::parse(R"({"teapot":null})")), records::CloudErrorCode::unknown);
  // The object form needs exactly one key, and its value must be null because the codes carry no
  // data.
  EXPECT_EQ(records::cloud_error_code_from_value(json::parse(R"({"rate_limited":true})")).error(),
            "invalid type: boolean `true`, expected unit");
  EXPECT_EQ(records::cloud_error_code_from_value(json::parse("{}")).error(), "invalid value: map, expected map with a single key");
  EXPECT_EQ(records::cloud_error_code_name(records::CloudErrorCode::network_error), "network_error");
  EXPECT_EQ(records::evidence_ref_key_index("srcSpan"), 3);
  EXPECT_EQ(records::evidence_ref_key_index("SrcSpan"), -1);
}
