/*
 * Checks how feedback rows behave on a fresh database: a second create for the same author and run
 * is refused, while an upsert overwrites the row in place. The steps share one repository, so the
 * later totals and deletions count the rows that earlier steps left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/runtime/feedback_repository.hpp"
#include "sidecar/kestrum/runtime/sql_util.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"

namespace kestrum::runtime {
namespace {

using Json = nlohmann::json;

TEST(FeedbackRepository, OneRatingPerAuthorAndRun) {
  testing::TempDir dir;
  CurrentUserScope user("default");
  FeedbackRepository repo(testing::open_db(dir));
  EXPECT_EQ(repo.create("r1", "t1", 0).error(), "VALUE_ERROR:rating must be +1 or -1, got 0");
  ASSERT_TRUE(repo.create("r1", "t1", 1).ok());
  auto twice = repo.create("r1", "t1", 1);
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(linvo::base::is_sqlite_duplicate(twice)) << twice.error();

  auto first = repo.upsert("r2", "t1", 1, AUTO, std::string("good"));
  // The row keeps its feedback_id while rating and comment are both replaced, so leaving the
  // comment out turns "good" into null.
  auto second = repo.upsert("r2", "t1", -1);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ((*second)["feedback_id"], (*first)["feedback_id"]);
  EXPECT_EQ((*second)["rating"], -1);
  EXPECT_EQ((*second)["comment"], nullptr);
  EXPECT_EQ(repo.list_by_run("t1", "r2")->size(), 1u);

  ASSERT_TRUE(repo.create("r1", "t1", 1, std::string("alice")).ok());
  ASSERT_TRUE(repo.create("r1", "t1", -1, std::string("bob")).ok());
  EXPECT_EQ(*repo.aggregate_by_run("t1", "r1"), Json({{"run_id", "r1"}, {"total", 3}, {"positive", 2}, {"negative", 1}}));
  EXPECT_EQ(*repo.aggregate_by_run("t1", "none"), Json({{"run_id", "none"}, {"total", 0}, {"positive", 0}, {"negative", 0}}));
  // Four rows exist by now, three for r1 and one for r2, yet two entries come back.
  EXPECT_EQ(repo.list_by_run_ids("t1", {"r1", "r2"})->size(), 2u);
  EXPECT_TRUE(*repo.delete_by_run("t1", "r2"));
  EXPECT_FALSE(*repo.delete_by_run("t1", "r2"));
}

}  // namespace
}  // namespace kestrum::runtime
