/*
 * Checks that the request readers collect their findings into one shared issue list, so a request
 * with faults in both its body and its query gets a single 422 answer. The second test pins what
 * counts as an unusable body and how a query string is split into a map.
 */
#include "sidecar/gateway/http/body.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrum::gateway::http {
namespace {

using linvo::base::VJson;

TEST(Body, ProblemsOfOneRequestAreAnsweredTogether) {
  Request req;
  req.body = R"({"name": 5, "mode": "x"})";
  req.query = "limit=2001&flag=maybe&limit2=a%2Cb+c";
  linvo::base::ValidationIssues issues;
  auto body = read_json_body(req, issues);
  ASSERT_TRUE(body);
  linvo::base::ObjectReader r(issues, *body, {std::string("body")});
  std::optional<std::string> name;
  r.string("name", name);
  std::string mode = "a";
  r.choice("mode", mode, {"a", "b"});
  QueryReader q(req, issues);
  EXPECT_FALSE(q.integer("limit", {.max = 2000}));
  EXPECT_FALSE(q.boolean("flag"));
  EXPECT_EQ(q.text("limit2"), "a,b c");
  EXPECT_EQ(q.choice("absent", {"x"}), std::nullopt);
  Response res = validation_response(issues);
  EXPECT_EQ(res.status, 422);
  VJson detail = VJson::parse(res.body)["detail"];
  // The name is a number, the mode "x" is neither "a" nor "b", 2001 exceeds 2000 and "maybe" is no
  // boolean; the absent choice adds no issue.
  ASSERT_EQ(detail.size(), 4u);
  EXPECT_EQ(detail[0]["loc"], VJson::array({"body", "name"}));
  EXPECT_EQ(detail[1]["loc"], VJson::array({"body", "mode"}));
  EXPECT_EQ(detail[2]["loc"], VJson::array({"query", "limit"}));
  EXPECT_EQ(detail[2]["type"], "less_than_equal");
  EXPECT_EQ(detail[3]["loc"], VJson::array({"query", "flag"}));
}

TEST(Body, EmptyOrMalformedBodies) {
  for (const char* text : {"", "  ", "{oops", "[1"}) {
    SCOPED_TRACE(text);
    Request req;
    req.body = text;
    linvo::base::ValidationIssues issues;
    EXPECT_FALSE(read_json_body(req, issues));
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues.all()[0].loc, linvo::base::FieldPath{std::string("body")});
  }
  // A repeated key keeps its last value, a bare key maps to an empty string, and an empty key is
  // kept.
  EXPECT_EQ(parse_query("a=1&a=2&b&=x"), (std::map<std::string, std::string>{{"", "x"}, {"a", "2"}, {"b", ""}}));
}

}  // namespace
}  // namespace kestrum::gateway::http
