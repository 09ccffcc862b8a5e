#include <filesystem>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json.hpp"
#include "base/random.hpp"
#include "base/tests/json_writing_cases.hpp"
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

// The random node of an id: its last 16 hexadecimal digits, the variant bits included.
std::string node_of(const std::string& id) { return id.substr(19, 4) + id.substr(24); }

// The node bytes come from blocks drawn ahead: across blocks, across threads and in a forked
// child, no two ids share them.
TEST(Uuid6, NodesAreNeverRepeated) {
  std::set<std::string> nodes;
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(nodes.insert(node_of(uuid6())).second);
  std::vector<std::string> other;
  std::thread t([&] {
    for (int i = 0; i < 300; ++i) other.push_back(node_of(uuid6()));
  });
  t.join();
  for (const auto& n : other) ASSERT_TRUE(nodes.insert(n).second);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string node = node_of(uuid6());
    const ssize_t w = ::write(fds[1], node.data(), node.size());
    ::_exit(w == static_cast<ssize_t>(node.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string from_child(16, '\0');
  ASSERT_EQ(::read(fds[0], from_child.data(), from_child.size()), 16);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(nodes.insert(from_child).second);
  EXPECT_TRUE(nodes.insert(node_of(uuid6())).second);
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

// The stored listing is the listing's rows as their texts: the same checkpoints in the same
// slices, each text parsing to what the listing parsed. A saver without texts has none.
TEST_P(SaverContract, StoredListingsHoldTheListedRowsTexts) {
  Json config = checkpoint_config("t1");
  for (int i = 0; i < 4; ++i) {
    config = put("t1", {{"messages", Json::array({"第" + std::to_string(i) + "段"})}, {"n", i * 0.5}}, i == 0 ? Json() : config);
    ASSERT_TRUE(saver_->put_writes(config, {{"", "__interrupt__", Json{{"id", "i" + std::to_string(i)}}}, {"", "n", i}}, "task").ok());
  }
  put("t2", {{"i", 9}});
  auto none = saver_->list_stored(checkpoint_config("t1"));
  ASSERT_TRUE(none.ok()) << none.error();
  if (!GetParam()) {
    EXPECT_FALSE(none->has_value());
    return;
  }
  auto all = saver_->list(checkpoint_config("t1"));
  ASSERT_TRUE(all.ok());
  const std::string third = (*all)[2].config["configurable"]["checkpoint_id"].get<std::string>();
  for (const CheckpointListOptions& o : {CheckpointListOptions{}, CheckpointListOptions{std::nullopt, 1},
                                         CheckpointListOptions{third, 2}, CheckpointListOptions{third, std::nullopt}}) {
    auto listed = saver_->list(checkpoint_config("t1"), o);
    auto stored = saver_->list_stored(checkpoint_config("t1"), o);
    ASSERT_TRUE(listed.ok() && stored.ok() && stored->has_value());
    ASSERT_EQ((*stored)->size(), listed->size());
    for (std::size_t i = 0; i < listed->size(); ++i) {
      const CheckpointTuple& t = (*listed)[i];
      const StoredCheckpoint& s = (**stored)[i];
      EXPECT_EQ(s.id, t.config["configurable"]["checkpoint_id"]);
      EXPECT_EQ(s.parent_id ? Json(*s.parent_id) : Json(nullptr),
                t.parent_config.is_null() ? Json(nullptr) : t.parent_config["configurable"]["checkpoint_id"]);
      EXPECT_EQ(Json::parse(s.checkpoint), t.checkpoint);
      EXPECT_EQ(Json::parse(s.metadata), t.metadata);
      ASSERT_EQ(s.writes.size(), t.pending_writes.size());
      for (std::size_t w = 0; w < s.writes.size(); ++w) {
        EXPECT_EQ(s.writes[w].task_id, t.pending_writes[w].task_id);
        EXPECT_EQ(s.writes[w].channel, t.pending_writes[w].channel);
        EXPECT_EQ(Json::parse(s.writes[w].value), t.pending_writes[w].value);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Savers, SaverContract, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sqlite" : "Memory"; });

// A text read as the writer's own is one whose parse the writer writes again in the same bytes:
// a text taken for it that is not would pass on bytes the writer would not write.
// The table of base/tests/json_writing_cases.hpp, through the checkpoints' reader.
TEST(StoredValueText, TellsTheWritersOwnTextFromOthers) {
  for (const auto& c : linvo::base::testdata::json_writing_cases()) {
    const bool own = c.stored;
    EXPECT_EQ(is_stored_value_text(c.text), own) << c.text;
    if (own) {
      EXPECT_EQ(stored_value_text(Json::parse(c.text)), c.text);
    }
    const bool object = !c.text.empty() && c.text[0] == '{';
    EXPECT_EQ(stored_object_members(c.text).has_value(), own && object) << c.text;
  }
  auto members = stored_object_members(R"({"a":[1,{"b":2}],"c":"x"})");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].key, "a");
  EXPECT_EQ((*members)[0].value, R"([1,{"b":2}])");
  EXPECT_EQ((*members)[1].key, "c");
  EXPECT_EQ((*members)[1].value, R"("x")");
  // One member's own members read in the same pass; a member that is not an object has none, and
  // a text that is not the writer's own has no members at all.
  std::vector<StoredMember> inner;
  members = stored_object_members(R"({"a":{"b":[1],"c":{"d":2}},"e":1})", "a", inner);
  ASSERT_TRUE(members);
  EXPECT_EQ(members->size(), 2u);
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner[1].key, "c");
  EXPECT_EQ(inner[1].value, R"({"d":2})");
  EXPECT_TRUE(stored_object_members(R"({"a":[1],"e":1})", "a", inner));
  EXPECT_TRUE(inner.empty());
  EXPECT_FALSE(stored_object_members(R"({"a":{"c":1,"b":2}})", "a", inner));
  EXPECT_FALSE(stored_object_members(R"({"a":{"b":1},"a":{"b":1}})", "a", inner));
}

// Every text the writer writes is read as its own; and a text changed by one byte, wherever it is
// still taken for the writer's own, is the writer's text of its parse.
TEST(StoredValueText, NoChangedTextIsTakenForTheWritersOwn) {
  std::mt19937 rng(20261221);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Keys come without the characters the writer escapes: an object whose key holds an escape is
  // never read as the writer's own (above), which only sends it to the parse.
  const std::vector<std::string> keys = {"a", "Z", "中", "😀", "/", "é", " ", std::string(1, '\x7f'), ""};
  const std::vector<std::string> pieces = {"a", "Z", "中", "😀", "\n", "\t", "\"", "\\", std::string(1, '\x01'), std::string(1, '\x7f'), "/", "é", " "};
  std::function<Json(int)> value = [&](int depth) -> Json {
    switch (pick(depth > 3 ? 6 : 8)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return static_cast<std::int64_t>(rng()) - (1ll << 31);
      case 3: return std::ldexp(static_cast<double>(rng()) - 2e9, static_cast<int>(pick(80)) - 40);
      case 4: return static_cast<std::uint64_t>(rng()) << 32 | rng();
      case 5: {
        std::string s;
        for (std::size_t i = pick(6); i > 0; --i) s += pieces[pick(pieces.size())];
        return s;
      }
      case 6: {
        Json a = Json::array();
        for (std::size_t i = pick(4); i > 0; --i) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        for (std::size_t i = pick(4); i > 0; --i) o[keys[pick(keys.size())] + keys[pick(keys.size())]] = value(depth + 1);
        return o;
      }
    }
  };
  const std::string bytes = "{}[]\":,.-+0123456789eEtrufalsn\\u\x01\xc3\xa9\xe4 aA";
  for (int round = 0; round < 3000; ++round) {
    const std::string text = stored_value_text(value(0));
    EXPECT_TRUE(is_stored_value_text(text)) << text;
    std::string changed = text;
    const std::size_t at = pick(changed.size() + 1);
    switch (pick(3)) {
      case 0: changed.insert(at, 1, bytes[pick(bytes.size())]); break;
      case 1: if (at < changed.size()) changed.erase(at, 1); break;
      default: if (at < changed.size()) changed[at] = bytes[pick(bytes.size())]; break;
    }
    if (!is_stored_value_text(changed)) continue;
    Json parsed;
    ASSERT_NO_THROW(parsed = Json::parse(changed)) << changed;
    ASSERT_EQ(stored_value_text(parsed), changed) << text;
  }
}

class SaverConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kestrum-saver-" + linvo::base::random_hex(6));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  // Every row of both tables, in key order, as stored.
  static std::vector<std::string> rows(const std::string& path) {
    auto conn = open_graph_connection(path);
    EXPECT_TRUE(conn.ok());
    std::vector<std::string> out;
    for (const char* sql :
         {"SELECT thread_id, checkpoint_ns, checkpoint_id, COALESCE(parent_checkpoint_id, '-'), checkpoint, metadata "
          "FROM checkpoints ORDER BY 1, 2, 3",
          "SELECT thread_id, checkpoint_ns, checkpoint_id, task_id, idx, channel, value FROM checkpoint_writes "
          "ORDER BY 1, 2, 3, 4, 5"}) {
      auto st = conn->prepare(sql);
      EXPECT_TRUE(st.ok());
      while (*st->step()) {
        std::string row;
        for (int c = 0; c < st->column_count(); ++c) row += st->column_text(c) + "|";
        out.push_back(std::move(row));
      }
    }
    return out;
  }

  std::filesystem::path dir_;
};

// One saver keeping its connection (and its statements) stores and reads back what a saver opened
// for each call stored and read.
TEST_F(SaverConnections, AKeptConnectionStoresTheBytesOfOneConnectionPerCall) {
  struct Step {
    std::string thread;
    int parent = -1;  // index of the step whose checkpoint is the parent
    Json values;
  };
  const std::vector<Step> steps = {{"t1", -1, {{"messages", Json::array({"a"})}}},
                                   {"t1", 0, {{"messages", Json::array({"a", "b"})}, {"note", "电池 \u00e9"}}},
                                   {"t2", -1, {{"messages", Json::array()}}},
                                   {"t3", -1, {{"n", 1.5}}},
                                   {"t1", 1, {{"messages", Json::array({"a", "b", "c"})}}}};
  std::vector<Json> checkpoints;
  for (const auto& step : steps) {
    Json cp = empty_checkpoint();
    cp["channel_values"] = step.values;
    checkpoints.push_back(cp);
  }
  // What each read returns, as text: the reads of the kept connection reuse their statements
  // with other bindings (a bound lower limit, then none; a given checkpoint id, then the latest).
  auto reads = [](const std::function<SqliteSaver()>& saver, const std::vector<Json>& configs) {
    std::vector<std::string> out;
    auto tuple_text = [](const CheckpointTuple& t) {
      Json writes = Json::array();
      for (const auto& w : t.pending_writes) writes.push_back({w.task_id, w.channel, w.value});
      return Json{t.config, t.checkpoint, t.metadata, t.parent_config, writes}.dump();
    };
    for (const auto& config : configs) {
      auto one = saver().get_tuple(config);
      EXPECT_TRUE(one.ok() && one->has_value());
      if (one.ok() && one->has_value()) out.push_back(tuple_text(**one));
      for (const char* thread : {"t1", "t2", "t3"}) {
        auto latest = saver().get_tuple(checkpoint_config(thread));
        EXPECT_TRUE(latest.ok());
        out.push_back(latest.ok() && latest->has_value() ? tuple_text(**latest) : "none");
      }
      for (const CheckpointListOptions& o :
           {CheckpointListOptions{config["configurable"]["checkpoint_id"].get<std::string>(), 1},
            CheckpointListOptions{}, CheckpointListOptions{std::nullopt, 2}}) {
        auto listed = saver().list(checkpoint_config(config["configurable"]["thread_id"].get<std::string>()), o);
        EXPECT_TRUE(listed.ok());
        out.push_back("list");
        if (listed.ok())
          for (const auto& t : *listed) out.push_back(tuple_text(t));
      }
    }
    return out;
  };
  std::vector<std::string> read_back[2];
  auto run = [&](const std::string& path, bool saver_per_call) {
    auto kept = SqliteSaver::open(path);
    ASSERT_TRUE(kept.ok()) << kept.error();
    auto saver = [&]() -> SqliteSaver {
      if (!saver_per_call) return *kept;
      return *SqliteSaver::open(path);
    };
    std::vector<Json> configs;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Json config = steps[i].parent < 0 ? checkpoint_config(steps[i].thread) : configs[steps[i].parent];
      auto r = saver().put(config, checkpoints[i], Json{{"step", i}}, Json::object());
      ASSERT_TRUE(r.ok()) << r.error();
      configs.push_back(*r);
      ASSERT_TRUE(saver().put_writes(*r, {{"", "messages", Json::array({i})}, {"", "todos", "x"}}, "task-a").ok());
      ASSERT_TRUE(saver().put_writes(*r, {{"", "more", i}}, "task-a").ok());
    }
    const auto read_before = reads(saver, configs);
    ASSERT_TRUE(saver().delete_thread("t3").ok());
    auto latest = saver().get_tuple(checkpoint_config("t1"));
    ASSERT_TRUE(latest.ok() && latest->has_value());
    EXPECT_EQ((*latest)->pending_writes.size(), 3u);
    read_back[saver_per_call] = read_before;
    const auto read_after = reads(saver, {configs[0], configs[1], configs[4]});
    read_back[saver_per_call].insert(read_back[saver_per_call].end(), read_after.begin(), read_after.end());
    // No read left a snapshot open: the whole log goes into the file.
    auto other = open_graph_connection(path);
    ASSERT_TRUE(other.ok());
    int log = -1, moved = -1;
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(other->handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &moved),
              SQLITE_OK);
    EXPECT_EQ(log, 0);
  };
  run(file("kept.db"), false);
  run(file("per-call.db"), true);
  const auto kept_rows = rows(file("kept.db"));
  EXPECT_EQ(kept_rows.size(), 4u + 12u);
  EXPECT_EQ(kept_rows, rows(file("per-call.db")));
  EXPECT_FALSE(read_back[0].empty());
  EXPECT_EQ(read_back[0], read_back[1]);
}

// Threads writing through one saver each use their own connection, and all their checkpoints land.
TEST_F(SaverConnections, ThreadsWriteThroughOneSaver) {
  auto saver = SqliteSaver::open(file("kestrum.db"));
  ASSERT_TRUE(saver.ok()) << saver.error();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Json config = checkpoint_config("thread-" + std::to_string(t));
      for (int i = 0; i < 20; ++i) {
        Json cp = empty_checkpoint();
        cp["channel_values"] = Json{{"i", i}};
        auto r = saver->put(config, cp, Json::object(), Json::object());
        if (!r) {
          ++failures;
          return;
        }
        config = *r;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(saver->list(checkpoint_config("thread-" + std::to_string(t)))->size(), 20u);
}

// A checkpoint written with the kept text of its values is stored in the very bytes of one whose
// values are written anew, over values whose text is easy to get wrong (ill-formed UTF-8 replaced,
// floats, escapes, a "channel_values" key inside another member), and when one text serves the
// checkpoints of several steps; the text left behind is the values' own.
TEST_F(SaverConnections, KeptValuesTextStoresTheBytesOfValuesWrittenAnew) {
  const std::vector<Json> values = {
      Json::object(),
      {{"messages", Json::array({{{"type", "human"}, {"content", "好的 \"q\" \\ \x01"}, {"id", "m1"}}})}},
      {{"bad", std::string("cut \xE4\xB8 and stray \x80")}, {"f", 0.1}, {"big", 1e300}, {"n", -7}},
      {{"channel_values", nullptr}, {"__pregel_tasks", Json::array()}, {"title", nullptr}}};
  const std::string fresh = file("fresh.db"), kept = file("kept.db");
  auto fresh_saver = SqliteSaver::open(fresh);
  auto kept_saver = SqliteSaver::open(kept);
  ASSERT_TRUE(fresh_saver.ok() && kept_saver.ok());
  Json fresh_config = checkpoint_config("t1"), kept_config = fresh_config;
  for (std::size_t v = 0; v < values.size(); ++v) {
    std::string text;
    for (int step = 0; step < 3; ++step) {  // the same values at three steps, under one text
      Json cp = empty_checkpoint();
      cp["channel_values"] = values[v];
      cp["next"] = step == 2 ? Json(nullptr) : Json{{"phase", "model"}, {"index", step}};
      cp["approved_tool_calls"] = {{"call-1", {{"name", "x"}, {"args", {{"channel_values", nullptr}}}}}};
      const Json metadata = {{"step", step}, {"writes", {{"n", step}}}};
      auto a = fresh_saver->put(fresh_config, cp, metadata, Json::object());
      auto b = kept_saver->put_keeping_values_text(kept_config, cp, metadata, Json::object(), text, {});
      ASSERT_TRUE(a.ok() && b.ok());
      fresh_config = *a;
      kept_config = *b;
      EXPECT_EQ(text, linvo::base::dump_replacing_invalid(values[v]));
    }
  }
  const auto fresh_rows = rows(fresh);
  EXPECT_EQ(fresh_rows.size(), 3 * values.size());
  EXPECT_EQ(rows(kept), fresh_rows);

  // A saver that keeps no text stores the checkpoint as it is.
  MemorySaver memory;
  std::string unused;
  Json cp = empty_checkpoint();
  cp["channel_values"] = values[1];
  ASSERT_TRUE(memory.put_keeping_values_text(checkpoint_config("t1"), cp, Json::object(), Json::object(), unused, {}).ok());
  EXPECT_EQ((*memory.get_tuple(checkpoint_config("t1")))->checkpoint, cp);
}

// A saver opened on a new file at the path of one that is gone sees the new file, not the
// connection its predecessor left on this thread.
TEST_F(SaverConnections, ANewSaverDoesNotInheritAConnectionToARemovedFile) {
  const std::string path = file("kestrum.db");
  {
    auto first = SqliteSaver::open(path);
    ASSERT_TRUE(first.ok());
    Json cp = empty_checkpoint();
    ASSERT_TRUE(first->put(checkpoint_config("t1"), cp, Json::object(), Json::object()).ok());
    ASSERT_TRUE(first->get_tuple(checkpoint_config("t1"))->has_value());
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  auto second = SqliteSaver::open(path);
  ASSERT_TRUE(second.ok()) << second.error();
  auto none = second->get_tuple(checkpoint_config("t1"));
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace kestrum::graph
