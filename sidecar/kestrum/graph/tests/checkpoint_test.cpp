#include <filesystem>
#include <memory>
#include <regex>

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "sidecar/kestrum/graph/checkpoint.hpp"
#include "sidecar/kestrum/graph/sqlite_saver.hpp"

namespace kestrum::graph {
namespace {

TEST(Uuid6, IsVersionSixAndSortsInCreationOrder) {
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-6[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string prev;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid6();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    ASSERT_LT(prev, id);
    prev = id;
  }
}

class SaverContract : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      dir_ = std::filesystem::temp_directory_path() / ("kestrum-saver-" + linvo::base::random_hex(6));
      std::filesystem::create_directories(dir_);
      auto s = SqliteSaver::open((dir_ / "kestrum.db").string());
      ASSERT_TRUE(s.ok()) << s.error();
      saver_ = std::make_unique<SqliteSaver>(std::move(s).value());
    } else {
      saver_ = std::make_unique<MemorySaver>();
    }
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  Json put(const std::string& thread, const Json& values, const Json& parent = nullptr) {
    Json cp = empty_checkpoint();
    cp["channel_values"] = values;
    Json config = parent.is_null() ? checkpoint_config(thread) : parent;
    auto r = saver_->put(config, cp, Json{{"step", 1}}, Json::object());
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json();
  }
  std::filesystem::path dir_;
  std::unique_ptr<Checkpointer> saver_;
};

TEST_P(SaverContract, LatestWinsAndParentsAndWritesRoundTrip) {
  auto none = saver_->get_tuple(checkpoint_config("t1"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  Json first = put("t1", {{"messages", Json::array({"a"})}});
  Json second = put("t1", {{"messages", Json::array({"a", "b"})}}, first);
  put("t2", {{"messages", Json::array()}});

  auto latest = saver_->get_tuple(checkpoint_config("t1"));
  ASSERT_TRUE(latest.ok() && latest->has_value());
  EXPECT_EQ((*latest)->config, second);
  EXPECT_EQ((*latest)->checkpoint["channel_values"]["messages"].size(), 2u);
  EXPECT_EQ((*latest)->parent_config, first);

  ASSERT_TRUE(saver_->put_writes(second, {{"", "__interrupt__", Json{{"q", "ok?"}}},
                                          {"", "messages", Json::array()}}, "task-a").ok());
  ASSERT_TRUE(saver_->put_writes(second, {{"", "todos", 1}}, "task-b").ok());
  latest = saver_->get_tuple(checkpoint_config("t1"));
  ASSERT_EQ((*latest)->pending_writes.size(), 3u);
  EXPECT_EQ((*latest)->pending_writes[0].task_id, "task-a");
  EXPECT_EQ((*latest)->pending_writes[0].channel, "__interrupt__");
  EXPECT_EQ((*latest)->pending_writes[2].task_id, "task-b");

  auto named = saver_->get_tuple(first);
  ASSERT_TRUE(named.ok() && named->has_value());
  EXPECT_EQ((*named)->checkpoint["channel_values"]["messages"].size(), 1u);

  auto all = saver_->list(checkpoint_config("t1"));
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].config, second);

  ASSERT_TRUE(saver_->delete_thread("t1").ok());
  EXPECT_FALSE(saver_->get_tuple(checkpoint_config("t1"))->has_value());
  EXPECT_TRUE(saver_->get_tuple(checkpoint_config("t2"))->has_value());
}

TEST_P(SaverContract, ListingsAreSlicedNewestFirst) {
  std::vector<std::string> ids;
  Json config = checkpoint_config("t1");
  for (int i = 0; i < 4; ++i) {
    config = put("t1", {{"i", i}}, i == 0 ? Json() : config);
    ids.push_back(config["configurable"]["checkpoint_id"].get<std::string>());
  }
  put("t2", {{"i", 9}});
  auto ids_of = [&](const CheckpointListOptions& o) {
    std::vector<std::string> out;
    auto r = saver_->list(checkpoint_config("t1"), o);
    EXPECT_TRUE(r.ok()) << r.error();
    if (r.ok())
      for (const auto& t : *r) out.push_back(t.config["configurable"]["checkpoint_id"].get<std::string>());
    return out;
  };
  EXPECT_EQ(ids_of({}), (std::vector<std::string>{ids[3], ids[2], ids[1], ids[0]}));
  EXPECT_EQ(ids_of({std::nullopt, 1}), (std::vector<std::string>{ids[3]}));
  EXPECT_EQ(ids_of({ids[2], 2}), (std::vector<std::string>{ids[1], ids[0]}));
  EXPECT_EQ(ids_of({ids[0], std::nullopt}), std::vector<std::string>{});
}

TEST_P(SaverContract, MissingThreadIdIsAnError) {
  EXPECT_FALSE(saver_->get_tuple(Json::object()).ok());
  EXPECT_FALSE(saver_->put(Json::object(), empty_checkpoint(), {}, {}).ok());
}

INSTANTIATE_TEST_SUITE_P(Savers, SaverContract, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sqlite" : "Memory"; });

}  // namespace
}  // namespace kestrum::graph
