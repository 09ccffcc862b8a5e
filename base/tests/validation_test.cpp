/*
 * Reads small JSON documents through ObjectReader into a plain struct and checks the values stored
 * and the problems reported. Readers add to a ValidationIssues list instead of stopping at the
 * first bad field, so the tests look at the list once the whole read is done. Nested readers share
 * that list and lengthen the path each issue carries.
 */
#include "base/validation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace linvo::base {
namespace {

using ::testing::HasSubstr;

// The defaults satisfy the limits in read_section, so a document with just a name gives no issue.
struct Section {
  std::int64_t count = 5;
  std::optional<std::int64_t> limit;
  double share = 0.5;
  bool on = false;
  std::string mode = "a";
  std::string name;
  std::vector<std::string> tags;
  VJson extra;
};

void read_section(ObjectReader& r, Section& s) {
  r.string("name", s.name, true);
  r.integer("count", s.count, {.min = 1, .max = 10});
  // `above` excludes its bound where `min` includes it: a limit of 0 is refused, a count of 1
  // passes.
  r.integer("limit", s.limit, {.above = 0});
  r.number("share", s.share, {.min = 0.0, .max = 1.0});
  r.boolean("on", s.on);
  r.choice("mode", s.mode, {"a", "b", "c"});
  r.string_list("tags", s.tags);
  // Spans two fields, so its issue has an empty path: limit 3 against count 5 fails, an absent
  // limit passes.
  r.rule(!s.limit || *s.limit >= s.count, "limit must be >= count");
  // Has to follow the reads, since a key counts as unread until a call has asked for it.
  s.extra = r.unread();
}

TEST(Validation, LaxScalarsAcceptTheirTextualForms) {
  ValidationIssues issues;
  Section s;
  VJson doc = VJson::parse(R"({"name": "x", "count": "7", "share": "0.25", "on": "yes", "limit": 9})");
  ObjectReader r(issues, doc, {});
  read_section(r, s);
  ASSERT_TRUE(issues.empty()) << issues.text();
  EXPECT_EQ(s.count, 7);
  EXPECT_DOUBLE_EQ(s.share, 0.25);
  EXPECT_TRUE(s.on);
  EXPECT_EQ(*s.limit, 9);
}

TEST(Validation, ReportsEveryBadFieldWithPathAndKind) {
  struct Case {
    const char* doc;
    const char* path;
    const char* kind;
  } cases[] = {
      {R"({})", "name", "missing"},
      {R"({"name": 1})", "name", "string_type"},
      {R"({"name": "x", "count": 0})", "count", "greater_than_equal"},
      {R"({"name": "x", "count": 11})", "count", "less_than_equal"},
      {R"({"name": "x", "count": 1.5})", "count", "int_from_float"},
      {R"({"name": "x", "count": "many"})", "count", "int_parsing"},
      {R"({"name": "x", "limit": 0})", "limit", "greater_than"},
      {R"({"name": "x", "share": 2})", "share", "less_than_equal"},
      {R"({"name": "x", "on": "maybe"})", "on", "bool_parsing"},
      {R"({"name": "x", "mode": "d"})", "mode", "literal_error"},
      {R"({"name": "x", "tags": "t"})", "tags", "list_type"},
      {R"({"name": "x", "tags": ["t", 3]})", "tags[1]", "string_type"},
      {R"({"name": "x", "count": 5, "limit": 3})", "(root)", "value_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    ValidationIssues issues;
    Section s;
    VJson doc = VJson::parse(c.doc);
    ObjectReader r(issues, doc, {});
    read_section(r, s);
    // Exactly one: a refused limit of 0 must not also set off the rule against count, although 0
    // is below 5.
    ASSERT_EQ(issues.size(), 1u) << issues.text();
    const auto& i = issues.all()[0];
    EXPECT_EQ(i.loc.empty() ? std::string("(root)") : format_path(i.loc), c.path);
    EXPECT_EQ(i.kind, c.kind);
  }
}

TEST(Validation, KeepsUnreadKeysInDocumentOrderAndCanForbidThem) {
  ValidationIssues issues;
  Section s;
  VJson doc = VJson::parse(R"({"zeta": 1, "name": "x", "alpha": {"k": true}})");
  ObjectReader r(issues, doc, {});
  read_section(r, s);
  ASSERT_TRUE(issues.empty());
  EXPECT_EQ(s.extra.dump(), R"({"zeta":1,"alpha":{"k":true}})");
  // A second reader starts with nothing read; it asks for name alone, so zeta and alpha are both
  // reported, under the body prefix.
  ObjectReader strict(issues, doc, {std::string("body")});
  strict.string("name", s.name);
  strict.forbid_unread();
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(format_path(issues.all()[0].loc), "body.zeta");
  EXPECT_EQ(issues.all()[0].kind, "extra_forbidden");
}

TEST(Validation, NestedPathsAndTheListBody) {
  VJson doc = VJson::parse(R"({"outer": {"items": [{"n": 1}, {"n": "x"}]}, "flat": 3})");
  auto r = validate_object(doc, [](ObjectReader& o) {
    o.object("outer", [](ObjectReader& outer) {
      outer.list("items", [&](const VJson& v, const FieldPath& loc) {
        // Writes into the outer reader's list and continues from loc, so the bad n of the second
        // item is reported as outer.items[1].n.
        ObjectReader item(outer.issues(), v, loc);
        std::int64_t n = 0;
        item.integer("n", n);
      });
    });
    // The value is 3, not an object, which makes the second of the two errors.
    o.object("flat", [](ObjectReader&) {});
  });
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr("2 validation errors"));
  EXPECT_THAT(r.error(), HasSubstr("outer.items[1].n"));
  ValidationIssues issues;
  issues.add({std::string("body"), std::size_t{2}, std::string("x")}, "bad", "value_error");
  EXPECT_EQ(issues.to_json().dump(), R"([{"loc":["body",2,"x"],"msg":"bad","type":"value_error"}])");
}

}  // namespace
}  // namespace linvo::base
