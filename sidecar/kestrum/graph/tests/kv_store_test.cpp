/*
 * Runs one behavioural contract against two Store implementations, so that both must give the same
 * results. The parameter string picks the store in SetUp, and the test body then works only
 * through the Store interface. Its steps build on each other: later searches expect the values
 * left by earlier puts.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "sidecar/kestrum/graph/kv_store.hpp"

namespace kestrum::graph {
namespace {

using Json = nlohmann::json;

class StoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Any parameter other than "memory" takes the SQLite path below.
    if (GetParam() == "memory") {
      store_ = std::make_shared<InMemoryStore>();
      return;
    }
    dir_ = std::filesystem::temp_directory_path() / ("kv-" + linvo::base::random_hex(8));
    std::filesystem::create_directories(dir_);
    auto s = SqliteStore::open((dir_ / "kestrum.db").string());
    ASSERT_TRUE(s.ok()) << s.error();
    store_ = std::make_shared<SqliteStore>(std::move(s).value());
  }
  void TearDown() override {
    std::error_code ec;
    // dir_ stays empty for the memory store, which has nothing on disk; the error code keeps a
    // failed removal from throwing.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
  std::shared_ptr<Store> store_;
};

TEST_P(StoreContract, PutGetSearchRemove) {
  ASSERT_TRUE(store_->put({"threads"}, "b", {{"status", "idle"}, {"user_id", "u1"}}).ok());
  ASSERT_TRUE(store_->put({"threads"}, "a", {{"status", "busy"}, {"user_id", "u1"}}).ok());
  ASSERT_TRUE(store_->put({"threads", "archive"}, "c", {{"status", "idle"}, {"user_id", "u2"}}).ok());
  // A label holding a separator-like text is its own namespace, not a path.
  ASSERT_TRUE(store_->put({"threads.archive"}, "d", {{"status", "idle"}}).ok());
  auto first = store_->get({"threads"}, "b");
  ASSERT_TRUE(first.ok() && first->has_value());
  // Putting an existing key replaces its value but must keep created_at; it also makes "b" busy
  // for the searches below.
  ASSERT_TRUE(store_->put({"threads"}, "b", {{"status", "busy"}, {"user_id", "u1"}}).ok());
  auto again = **store_->get({"threads"}, "b");
  EXPECT_EQ(again.value["status"], "busy");
  EXPECT_EQ(again.created_at, (*first)->created_at);

  auto keys = [](const std::vector<StoreItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.key);
    return out;
  };
  // The search reaches the nested {"threads", "archive"} but not {"threads.archive"}, so "d" is
  // absent; "a" precedes "b" although it was put later.
  EXPECT_EQ(keys(*store_->search({"threads"}, nullptr, 10)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(keys(*store_->search({"threads"}, {{"status", "busy"}}, 10)), (std::vector<std::string>{"a", "b"}));
  // Limit 1, offset 1: of the matches a and b, "a" is skipped.
  EXPECT_EQ(keys(*store_->search({"threads"}, {{"status", "busy"}}, 1, 1)), (std::vector<std::string>{"b"}));
  EXPECT_EQ(keys(*store_->search({"threads"}, {{"user_id", "u2"}, {"status", "idle"}}, 10)),
            (std::vector<std::string>{"c"}));
  EXPECT_TRUE(store_->search({"threads"}, {{"missing", 1}}, 10)->empty());
  ASSERT_TRUE(store_->remove({"threads"}, "a").ok());
  EXPECT_FALSE(store_->get({"threads"}, "a")->has_value());
}

INSTANTIATE_TEST_SUITE_P(Providers, StoreContract, ::testing::Values("memory", "sqlite"));

}  // namespace
}  // namespace kestrum::graph
