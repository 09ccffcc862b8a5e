// The checkpoint history from the saver's stored texts: the reply the reconciler reads must be
// the bytes the rows give when each checkpoint is parsed and converted, whatever the texts hold.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "base/sqlite.hpp"
#include "platform/block_on.hpp"
#include "sidecar/gateway/routers/routers.hpp"
#include "sidecar/gateway/services/tests/loop_support.hpp"
#include "sidecar/kestrum/graph/checkpoint.hpp"
#include "sidecar/kestrum/graph/sqlite_saver.hpp"

namespace kestrum::gateway::routers {
namespace {

class StoredHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kestrum-history-" + linvo::base::random_hex(6));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "kestrum.db").string();
    auto s = graph::SqliteSaver::open(path_);
    ASSERT_TRUE(s.ok()) << s.error();
    saver_ = std::make_shared<graph::SqliteSaver>(std::move(s).value());
  }
  void TearDown() override {
    saver_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Puts a checkpoint of `values` over the thread's latest; returns its id.
  std::string put(const Json& values, const std::vector<graph::PendingWrite>& writes = {}) {
    Json cp = graph::empty_checkpoint();
    cp["channel_values"] = values;
    auto r = saver_->put(config_, cp, Json{{"step", step_++}, {"writes", values}}, Json::object());
    EXPECT_TRUE(r.ok()) << r.error();
    config_ = *r;
    if (!writes.empty()) {
      EXPECT_TRUE(saver_->put_writes(config_, writes, "task").ok());
    }
    return config_["configurable"]["checkpoint_id"].get<std::string>();
  }

  // Rewrites a stored row's texts as another writer might have left them.
  void store_texts(const std::string& id, const std::string& checkpoint, const std::string& metadata) {
    auto conn = graph::open_graph_connection(path_);
    ASSERT_TRUE(conn.ok());
    auto st = conn->prepare("UPDATE checkpoints SET checkpoint=?1, metadata=?2 WHERE checkpoint_id=?3");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind(1, checkpoint).ok());
    ASSERT_TRUE(st->bind(2, metadata).ok());
    ASSERT_TRUE(st->bind(3, id).ok());
    ASSERT_TRUE(st->run().ok());
  }

  // The reply over one slice from the parsed checkpoints, from the stored texts each checked, and
  // from the stored texts as the route reads them twice (the second read answered by what the
  // first one checked); the stored road's text, once they all agree.
  std::string both_roads(const graph::CheckpointListOptions& slice = {}) {
    auto listed = saver_->list(graph::checkpoint_config("t"), slice);
    auto stored = saver_->list_stored(graph::checkpoint_config("t"), slice);
    EXPECT_TRUE(listed.ok() && stored.ok() && stored->has_value());
    if (!listed.ok() || !stored.ok() || !stored->has_value()) return {};
    const std::string parsed = checkpoint_history_text(*listed);
    const std::string checked = TEST_checkpoint_history_text_checking_every_text(**stored);
    EXPECT_EQ(checked, parsed);
    const std::string passed = checkpoint_history_text(**stored);
    EXPECT_EQ(passed, checked);
    EXPECT_EQ(checkpoint_history_text(**stored), checked) << "read again";
    return passed;
  }

  // Inserts a row as another writer of the file would, texts and all.
  void insert_texts(const std::string& id, const std::string& checkpoint) {
    auto conn = graph::open_graph_connection(path_);
    ASSERT_TRUE(conn.ok());
    auto st = conn->prepare(
        "INSERT INTO checkpoints (thread_id, checkpoint_ns, checkpoint_id, checkpoint, metadata) "
        "VALUES ('t', '', ?1, ?2, '{}')");
    ASSERT_TRUE(st.ok()) << st.error();
    ASSERT_TRUE(st->bind(1, id).ok());
    ASSERT_TRUE(st->bind(2, checkpoint).ok());
    ASSERT_TRUE(st->run().ok());
  }

  std::filesystem::path dir_;
  std::string path_;
  std::shared_ptr<graph::SqliteSaver> saver_;
  Json config_ = graph::checkpoint_config("t");
  int step_ = 0;
};

Json message(const std::string& type, const Json& content, const Json& extra = Json::object()) {
  Json m = {{"type", type}, {"content", content}, {"id", linvo::base::random_hex(4)}};
  m.update(extra);
  return m;
}

// Conversations as the agent stores them, and every kind of state the conversion changes or the
// writer writes otherwise: the reply is the same bytes either way, in every slice.
TEST_F(StoredHistory, RowsAreTheBytesOfTheParsedAndConvertedCheckpoints) {
  const Json image = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAAA"}}}};
  const Json hidden = {{"additional_kwargs", {{"hide_from_ui", true}}}};
  Json messages = Json::array();
  auto add = [&](const Json& m) {
    messages.push_back(m);
    return Json{{"messages", messages}, {"title", "案卷"}, {"todos", Json::array()}};
  };
  std::vector<std::string> ids;
  ids.push_back(put(add(message("human", "第1轮:记下这个术语\n\"晶圆\"\t\\ \x01", {{"additional_kwargs", {{"run_id", "r1"}}}}))));
  ids.push_back(put(add(message("ai", "", {{"tool_calls", Json::array({{{"id", "c1"}, {"name", "write_file"}, {"args", {{"path", "/mnt/a"}}}}})}})),
                    {{"task", "__interrupt__", Json::array({{{"id", "i1"}, {"value", {{"action_requests", Json::array({{{"name", "write_file"}}})}}}}})},
                     {"task", "messages", Json::array({1, 2})}}));
  ids.push_back(put(add(message("tool", "ok", {{"usage", {{"ratio", 0.1}, {"big", 18446744073709551615ull}, {"neg", -3}}}}))));
  // A hidden message with a data URL image: the conversion strips the image.
  ids.push_back(put(add(message("human", Json::array({{{"type", "text"}, {"text", "见图"}}, image}), hidden))));
  // The same image in a message shown to the user stays.
  ids.push_back(put(add(message("human", Json::array({image})))));
  // A runtime channel the conversion drops.
  Json with_runtime = add(message("ai", "完"));
  with_runtime["__pregel_tasks"] = Json::array({"x"});
  ids.push_back(put(with_runtime, {{"task", "__interrupt__", Json{{"value", 2}}}, {"task", "__interrupt__", Json{{"value", 3}}}}));
  // No channel values at all, and values that are not a mapping.
  ids.push_back(put(Json::object()));
  const std::string last = put(add(message("ai", "😀 é \x7f")));

  const std::string whole = both_roads();
  EXPECT_EQ(Json::parse(whole).size(), ids.size() + 1);
  both_roads({std::nullopt, 4});
  both_roads({ids[5], 2});
  both_roads({ids[1], std::nullopt});
  both_roads({ids[0], std::nullopt});

  // Texts another writer left: spaces, members out of order, escapes the writer does not make,
  // numbers it writes otherwise, a checkpoint that is not a mapping, metadata written loosely.
  store_texts(ids[0], R"({ "v": 1, "id": ")" + ids[0] + R"(", "channel_values": {"messages": [{"type": "human", "content": "\u6676\u5706\/", "n": 1E2, "z": -0}]}})",
              R"({"step" : 1})");
  store_texts(ids[2], R"({"channel_values":{"b":1,"a":2.50},"id":")" + ids[2] + R"("})", "{}");
  store_texts(ids[6], R"({"channel_values":[1,2],"id":")" + ids[6] + R"("})", "{}");
  store_texts(ids[3], R"({"channel_values":{"\u0061":1},"id":")" + ids[3] + R"("})", "{}");
  store_texts(last, R"({"channel_values":{"a":"x"},"channel_values":{"b":"y"},"id":")" + last + R"("})", "{}");
  both_roads();
  both_roads({ids[3], 2});
}

// A row's text changes under its id (a put of the same id, another writer of the file, a thread
// deleted and written again): each text is answered as its own check answers it, never by what
// was found for an earlier text of the row, even one of the same length.
TEST_F(StoredHistory, ARowWhoseTextChangedIsCheckedAgain) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(put({{"messages", Json::array({message("human", "第" + std::to_string(i) + "段")})}}));
  const std::string hidden = R"({"additional_kwargs":{"hide_from_ui":true},"content":[{"image_url":{"url":")";
  struct Step {
    const char* what;
    std::size_t row;
    std::string checkpoint;
  };
  const std::vector<Step> steps = {
      {"the writer's form", 0, R"({"channel_values":{"m":"xy"},"id":"a","v":1})"},
      {"the same length, the values shorter", 0, R"({"channel_values":{"m":"x"},"id":"a","v":12})"},
      {"the same length, a space", 0, R"({"channel_values": {"m":"x"},"id":"a","v":1})"},
      {"keys out of order", 1, R"({"channel_values":{"t":1,"m":"x"},"id":"b","v":1})"},
      {"the same length, keys in order", 1, R"({"channel_values":{"m":1,"t":"x"},"id":"b","v":1})"},
      {"an escape in a key", 1, R"({"channel_values":{"\u006d":1,"t":"x"},"id":"b"})"},
      {"a runtime channel", 2, R"({"channel_values":{"__pregel_tasks":[1],"m":1},"id":"c"})"},
      {"the same length, a channel of the state", 2, R"({"channel_values":{"__preGEL_tasks":[1],"m":1},"id":"c"})"},
      {"a hidden image that is not a data URL", 2,
       R"({"channel_values":{"messages":[)" + hidden + R"(xata:image/png;base64,AAAA"},"type":"image_url"}],"id":"m","type":"human"}]},"id":"c"})"},
      {"the same length, a data URL", 2,
       R"({"channel_values":{"messages":[)" + hidden + R"(data:image/png;base64,AAAA"},"type":"image_url"}],"id":"m","type":"human"}]},"id":"c"})"},
  };
  both_roads();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    store_texts(ids[step.row], step.checkpoint, "{}");
    both_roads();
    both_roads({ids[2], 1});
  }
  // The thread deleted, then its rows written again under the same ids with other texts.
  ASSERT_TRUE(saver_->delete_thread("t").ok());
  EXPECT_EQ(both_roads(), "[]");
  insert_texts(ids[0], R"({"channel_values":{"m":"x"},"id":"a","v":12})");
  insert_texts(ids[1], R"({"channel_values":{"m":"xy"},"id":"b","v":1})");
  insert_texts(ids[2], R"({"channel_values":{"m":1},"__pregel_x":1})");
  both_roads();
}

// What the check found is kept for the texts it was made of: a page read again checks none of its
// texts, a row rewritten is checked again, and the memo stays within its bytes however many rows
// the route reads, keeping the most recently read.
TEST_F(StoredHistory, APageReadAgainChecksOnlyTheTextsThatChanged) {
  std::vector<std::string> ids;
  Json messages = Json::array();
  for (int i = 0; i < 4; ++i) {
    messages.push_back(message("ai", "第" + std::to_string(i) + "段"));
    ids.push_back(put({{"messages", messages}}));
  }
  TEST_forget_history_checks();
  auto page = [&] {
    auto stored = saver_->list_stored(graph::checkpoint_config("t"), {std::nullopt, 4});
    EXPECT_TRUE(stored.ok() && stored->has_value());
    return checkpoint_history_text(**stored);
  };
  const std::string first = page();
  HistoryCheckMemoCounts counts = TEST_history_check_memo();
  EXPECT_EQ(counts.checks, 4u);
  EXPECT_EQ(counts.hits, 0u);
  EXPECT_EQ(page(), first);
  counts = TEST_history_check_memo();
  EXPECT_EQ(counts.checks, 4u);
  EXPECT_EQ(counts.hits, 4u);
  store_texts(ids[1], R"({"channel_values":{"messages":[]},"id":"x"})", "{}");
  page();
  counts = TEST_history_check_memo();
  EXPECT_EQ(counts.checks, 5u);
  EXPECT_EQ(counts.hits, 7u);
  EXPECT_EQ(counts.entries, 4u);

  // Rows enough to pass the bound several times over, read a page at a time as the route reads
  // them, the first page read again after each: it stays, as the least recently read go first.
  std::vector<graph::StoredCheckpoint> rows;
  for (int i = 0; i < 5000; ++i) {
    graph::StoredCheckpoint& s = rows.emplace_back();
    s.id = graph::uuid6();
    s.checkpoint = R"({"channel_values":{"m":)" + std::to_string(i) + R"(},"id":")" + s.id + R"("})";
    s.metadata = "{}";
  }
  auto rows_page = [&](std::size_t at) { return std::vector<graph::StoredCheckpoint>(rows.begin() + at, rows.begin() + at + 100); };
  const std::uint64_t checked_before = counts.checks;
  for (std::size_t at = 0; at < rows.size(); at += 100) {
    (void)checkpoint_history_text(rows_page(at));
    (void)checkpoint_history_text(rows_page(0));
  }
  counts = TEST_history_check_memo();
  EXPECT_LE(counts.bytes, counts.bound_bytes);
  EXPECT_GT(counts.entries, 200u);
  EXPECT_LT(counts.entries, rows.size());
  const std::uint64_t checks = counts.checks;
  EXPECT_EQ(checks - checked_before, rows.size());
  for (const std::size_t at : {rows.size() - 100, std::size_t{0}}) {
    const auto again = rows_page(at);
    EXPECT_EQ(checkpoint_history_text(again), TEST_checkpoint_history_text_checking_every_text(again));
  }
  EXPECT_EQ(TEST_history_check_memo().checks, checks);
  (void)checkpoint_history_text({rows[100]});
  EXPECT_EQ(TEST_history_check_memo().checks, checks + 1);
  TEST_forget_history_checks();
  counts = TEST_history_check_memo();
  EXPECT_EQ(counts.entries, 0u);
  EXPECT_EQ(counts.bytes, 0u);
}

// A text that does not parse fails the reply as it fails the listing.
TEST_F(StoredHistory, ATextThatDoesNotParseFailsBothRoads) {
  const std::string id = put({{"messages", Json::array({"a"})}});
  for (const auto& [checkpoint, metadata] : std::vector<std::pair<std::string, std::string>>{
           {R"({"channel_values":{"messages":["a")", "{}"},
           {R"({"channel_values":{}})", "{"},
           {"\"\xff\"", "{}"}}) {
    store_texts(id, checkpoint, metadata);
    auto listed = saver_->list(graph::checkpoint_config("t"));
    auto stored = saver_->list_stored(graph::checkpoint_config("t"));
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_FALSE(listed.ok()) << checkpoint;
    EXPECT_THROW(checkpoint_history_text(**stored), std::exception) << checkpoint;
  }
}

// The route answers from the stored texts with the bytes of the parsed road, in its slices.
TEST_F(StoredHistory, TheRouteAnswersTheParsedRoadsBytes) {
  Json messages = Json::array();
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    messages.push_back(message(i % 2 ? "ai" : "human", "第" + std::to_string(i) + "段"));
    ids.push_back(put({{"messages", messages}}, i == 3 ? std::vector<graph::PendingWrite>{{"task", "__interrupt__", Json{{"id", "i3"}, {"value", 1}}}}
                                                       : std::vector<graph::PendingWrite>{}));
  }
  services::testing::LoopThread loop;
  services::RuntimeAccess access;
  access.executor = [&]() -> std::optional<boost::asio::any_io_executor> { return loop.executor(); };
  access.checkpointer = [&]() -> linvo::base::Result<graph::Checkpointer*> { return saver_.get(); };
  auto handler = checkpoint_history_handler(access);
  for (const auto& [query, slice] : std::vector<std::pair<std::string, graph::CheckpointListOptions>>{
           {"", {}}, {"limit=4", {std::nullopt, 4}}, {"limit=4&before=" + ids[2], {ids[2], 4}}}) {
    http::Request req;
    req.path_params["thread_id"] = "t";
    req.target = "/linvo/driver/threads/t/checkpoint-history" + (query.empty() ? "" : "?" + query);
    req.query = query;
    auto res = linvo::platform::block_on(handler(req));
    ASSERT_EQ(res.status, 200) << query;
    auto listed = saver_->list(graph::checkpoint_config("t"), slice);
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(res.body, checkpoint_history_text(*listed)) << query;
  }
}

}  // namespace
}  // namespace kestrum::gateway::routers
