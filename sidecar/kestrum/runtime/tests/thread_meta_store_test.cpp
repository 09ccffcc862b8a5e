/*
 * Exercises metadata filters, the thread store that searches with them, and the reader of human
 * answers. Filters are checked first as generated SQL and then through searches over three stored
 * threads, where JSON types matter as well as values. The store tests also fix what callers get
 * for missing threads and for threads of another user.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/runtime/human_input.hpp"
#include "sidecar/kestrum/runtime/thread_meta_store.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"

namespace kestrum::runtime {
namespace {

TEST(JsonFilter, KeysAreWhitelistedAndValuesBound) {
  struct Case {
    std::string key;
    Json value;
    std::string error_start;  // empty: accepted
  };
  // The integer rows sit at the edges of the signed 64-bit range: 9223372036854775808 is 2^63, one
  // above the maximum, and is refused, while the minimum is accepted.
  const Case cases[] = {
      {"env", "prod", ""},
      {"a-b_1", 1, ""},
      {"a.b", 1, "VALUE_ERROR:JsonMatch key must match '^[A-Za-z0-9_-]+$'; got: 'a.b'"},
      {"x') OR 1=1 --", 1, "VALUE_ERROR:"},
      {"k", Json::array({1}), "TYPE_ERROR:JsonMatch value must be"},
      {"k", Json(9223372036854775808ULL), "TYPE_ERROR:JsonMatch int value out of signed 64-bit range"},
      {"k", Json(std::numeric_limits<std::int64_t>::min()), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto m = json_match("metadata_json", c.key, c.value);
    if (c.error_start.empty()) {
      ASSERT_TRUE(m.ok()) << m.error();
      // A string value must be bound and so must not appear in the SQL text. For "prod" the search
      // is for that word; values of other types search for a marker instead.
      EXPECT_EQ(m->sql.find(c.value.is_string() ? c.value.get<std::string>() : "never-in-sql"), std::string::npos);
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_THAT(m.error(), ::testing::StartsWith(c.error_start));
    }
  }
  EXPECT_THAT(json_match("c", "k", 1, "mysql").error(), ::testing::HasSubstr("got dialect: mysql"));
}

// Members are built in order and destroyed in reverse: the folder exists before the database opens
// in it, and the user scope is in place before the store is used and outlives it.
class ThreadStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [id, md] : std::vector<std::pair<std::string, Json>>{
             {"a", {{"env", "prod"}, {"n", 1}, {"flag", true}, {"z", nullptr}}},
             {"b", {{"env", "dev"}, {"n", 1.5}, {"flag", 1}}},
             {"c", Json::object()}})
      ASSERT_TRUE(store_.create(id, std::nullopt, AUTO, std::nullopt, md).ok());
  }
  std::vector<std::string> ids(const Json& filter) {
    auto r = store_.search(filter);
    EXPECT_TRUE(r.ok()) << r.error();
    std::vector<std::string> out;
    if (r.ok())
      for (auto& t : *r) out.push_back(t["thread_id"]);
    // Sorting makes the comparisons independent of the order in which the search returns threads.
    std::sort(out.begin(), out.end());
    return out;
  }
  testing::TempDir dir_;
  CurrentUserScope user_{"default"};
  ThreadMetaRepository store_{testing::open_db(dir_)};
};

TEST_F(ThreadStoreTest, SearchComparesTypesAsWellAsValues) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ids({{"env", "prod"}}), V{"a"});
  EXPECT_EQ(ids({{"flag", true}}), V{"a"});  // true never equals 1
  EXPECT_EQ(ids({{"flag", 1}}), V{"b"});
  EXPECT_EQ(ids({{"n", 1}}), V{"a"});
  EXPECT_EQ(ids({{"n", 1.0}}), V{"a"});
  EXPECT_EQ(ids({{"z", nullptr}}), V{"a"});  // a JSON null member, not a missing one
  // The key with a space is dropped and the remaining env filter still applies, giving "b". When
  // no key survives, as in the next search, the result is an error and not an unfiltered list.
  EXPECT_EQ(ids({{"a b", 1}, {"env", "dev"}}), V{"b"});
  auto all_bad = store_.search({{"a b", 1}});
  ASSERT_FALSE(all_bad.ok());
  EXPECT_EQ(all_bad.error(), "INVALID_METADATA_FILTER:All metadata filter keys were rejected as unsafe: a b");
  EXPECT_EQ(ids(Json::object()).size(), 3u);
}

TEST_F(ThreadStoreTest, OwnershipAndMetadataMerge) {
  // The update merges key by key: n goes from 1 to 3, c is added, and env, flag and the null z
  // stay.
  ASSERT_TRUE(store_.update_metadata("a", {{"n", 3}, {"c", 4}}).ok());
  EXPECT_EQ((**store_.get("a"))["metadata"], Json({{"env", "prod"}, {"n", 3}, {"flag", true}, {"z", nullptr}, {"c", 4}}));
  // A missing thread passes the access check by default and fails it when the third argument is
  // true.
  EXPECT_TRUE(*store_.check_access("missing", "default"));
  EXPECT_FALSE(*store_.check_access("missing", "default", true));
  EXPECT_FALSE(*store_.check_access("a", "mallory"));
  // An update by another user reports success yet changes nothing, so a caller cannot learn from
  // the result that no row was written.
  ASSERT_TRUE(store_.update_display_name("a", "stolen", std::string("mallory")).ok());
  EXPECT_EQ((**store_.get("a"))["display_name"], nullptr);
  EXPECT_TRUE(store_.update_status("missing", "error", NO_USER_FILTER).ok());
}

TEST(HumanInput, OnlyWellFormedAnswersAreRead) {
  const Json good = {{"version", 1}, {"kind", "human_input_response"}, {"source", "ask_clarification"},
                     {"request_id", "q1"}, {"response_kind", "text"}, {"value", " yes "}};
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    bool valid;
  };
  const Case cases[] = {{"as written", [](Json&) {}, true},
                        {"version 2", [](Json& r) { r["version"] = 2; }, false},
                        {"a request, not a response", [](Json& r) { r["kind"] = "human_input_request"; }, false},
                        {"blank value", [](Json& r) { r["value"] = "   "; }, false},
                        {"option without option_id", [](Json& r) { r["response_kind"] = "option"; }, false},
                        {"text with a stray option_id", [](Json& r) { r["option_id"] = "o1"; }, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy, so one case's change does not carry into the next.
    Json r = good;
    c.edit(r);
    auto read = read_human_input_response({{"human_input_response", r}});
    EXPECT_EQ(read.has_value(), c.valid);
    if (read) {
      // The surrounding spaces survive: a value of blanks alone is rejected, but an accepted one
      // is not trimmed.
      EXPECT_EQ(read->value, " yes ");
      EXPECT_FALSE(read->dump().contains("option_id"));
    }
  }
  EXPECT_FALSE(read_human_input_response({{"human_input_response", Json::array()}}));
}

}  // namespace
}  // namespace kestrum::runtime
