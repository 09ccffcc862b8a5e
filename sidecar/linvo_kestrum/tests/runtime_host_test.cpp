#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "sidecar/kestrum/graph/checkpoint.hpp"
#include "sidecar/linvo_kestrum/runtime_host.hpp"
#include "testing/temp_dir.hpp"

namespace linvo_kestrum {
namespace {

namespace fs = std::filesystem;

using ::linvo::testing::TempDir;

TEST(RuntimeHost, SettingsFollowTheConfiguration) {
  TempDir dir;
  kestrum::config::AppConfig c;
  c.database.backend = "sqlite";
  c.database.sqlite_dir = (dir.path() / "data").string();
  c.run_events.backend = "db";
  c.run_events.max_trace_content = 100;
  c.run_ownership.heartbeat_enabled = true;
  c.stream_bridge = kestrum::config::StreamBridgeConfig{};
  c.stream_bridge->recovered_stream_cleanup_delay_seconds = 5;
  auto s = runtime_settings_from_config(c, 1, dir.path().string());
  EXPECT_EQ(s.database.backend, "sqlite");
  EXPECT_EQ(fs::path(s.database.sqlite_dir), fs::weakly_canonical(dir.path() / "data"));
  EXPECT_EQ(s.run_events.max_trace_content, 100u);
  ASSERT_TRUE(s.run_ownership && s.stream_bridge);
  EXPECT_TRUE(s.run_ownership->heartbeat_enabled);
  EXPECT_EQ(s.stream_bridge->recovered_stream_cleanup_delay_seconds, 5);
  EXPECT_FALSE(s.checkpointer);

  for (const auto& [value, want] : std::vector<std::pair<const char*, int>>{{"", 1}, {"3", 3}, {"two", 1}, {"2x", 1}, {"-4", 1}}) {
    SCOPED_TRACE(value);
    ::setenv("GATEWAY_WORKERS", value, 1);
    EXPECT_EQ(gateway_workers_from_env(), want);
  }
  ::unsetenv("GATEWAY_WORKERS");
}

TEST(RuntimeHost, OpensEveryStoreAndAnswers503WithoutThem) {
  EXPECT_EQ(get_run_manager(nullptr).error(), "SERVICE_UNAVAILABLE:Run manager not available");
  EXPECT_EQ(unavailable(get_thread_store(nullptr).error()).body,
            R"({"detail":"Thread metadata store not available"})");

  TempDir dir;
  kestrum::runtime::RuntimeSettings s;
  s.database.backend = "sqlite";
  s.database.sqlite_dir = (dir.path() / "data").string();
  RuntimeHost host(s);
  ASSERT_TRUE(host.start().ok());
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "kestrum.db"));
  EXPECT_TRUE(get_stream_bridge(&host).ok());
  EXPECT_TRUE(get_run_manager(&host).ok());
  EXPECT_TRUE(get_checkpointer(&host).ok());
  EXPECT_TRUE(get_run_event_store(&host).ok());
  EXPECT_TRUE(get_feedback_repo(&host).ok());
  EXPECT_TRUE(get_scheduled_task_repo(&host).ok());
  EXPECT_TRUE(get_scheduled_task_run_repo(&host).ok());
  EXPECT_NE(get_store(&host), nullptr);
  host.stop();
  host.stop();
  EXPECT_EQ(get_run_store(&host).error(), "SERVICE_UNAVAILABLE:Run store not available");

  // A refused start leaves nothing behind; the memory backend has no SQL repositories.
  s.gateway_workers = 2;
  RuntimeHost refused(s);
  auto r = refused.start();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("GATEWAY_WORKERS=2 requires database.backend='postgres'"), std::string::npos);
  s.gateway_workers = 1;
  s.database.backend = "memory";
  RuntimeHost memory(s);
  ASSERT_TRUE(memory.start().ok());
  EXPECT_EQ(get_feedback_repo(&memory).error(), "SERVICE_UNAVAILABLE:Feedback not available");
  EXPECT_TRUE(get_thread_store(&memory).ok());
}

// ---- runs of several conversations ---------------------------------------------------------------

namespace rt = kestrum::runtime;
namespace asio = boost::asio;
using nlohmann::json;

// Long enough for any loaded machine; the waits end at their event.
constexpr auto kBound = std::chrono::seconds(120);

// A graph whose pass is a function of its own.
class FnGraph final : public rt::AgentGraph {
 public:
  using Pass = std::function<asio::awaitable<linvo::base::Result<void>>(std::shared_ptr<rt::RunRuntime>, Sink)>;
  explicit FnGraph(Pass pass) : pass_(std::move(pass)) {}
  void attach(std::shared_ptr<kestrum::graph::Checkpointer> cp, const json&, const json&) override { cp_ = std::move(cp); }
  asio::awaitable<linvo::base::Result<void>> astream(json, json, std::vector<std::string>, bool,
                                                     std::shared_ptr<rt::RunRuntime> runtime, Sink sink) override {
    return pass_(std::move(runtime), std::move(sink));
  }
  std::shared_ptr<kestrum::graph::Checkpointer> cp_;

 private:
  Pass pass_;
};

// Lets a held graph or loop go when the test says so, at the latest when the test ends, so that
// the host can stop.
struct ReleaseOnce {
  std::promise<void>& p;
  bool done = false;
  void now() {
    if (!std::exchange(done, true)) p.set_value();
  }
  ~ReleaseOnce() { now(); }
};

// What a run published, read on the runtime loop and handed over when its end marker came.
struct Followed {
  std::promise<std::vector<rt::StreamEventPtr>> promise;
  std::future<std::vector<rt::StreamEventPtr>> ended = promise.get_future();
};

// A started host with a thread row per conversation; runs are admitted and started on its loop.
class HostRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    rt::RuntimeSettings s;
    s.database.backend = "sqlite";
    s.database.sqlite_dir = (dir_.path() / "data").string();
    host_ = std::make_unique<RuntimeHost>(s);
    ASSERT_TRUE(host_->start().ok());
    ASSERT_GE(host_->graph_loop_count(), 2u);
  }
  void TearDown() override { host_->stop(); }

  template <class F>
  auto on_loop(F f) {
    std::promise<decltype(f())> p;
    asio::post(host_->io(), [&] { p.set_value(f()); });
    return p.get_future().get();
  }

  // Admits and starts one run of `thread` over `graph`; its stream is followed from before the
  // start. `former_road`: the graph streams on the runtime loop itself, as every run once did.
  // `checkpointer`, `thread_store`: the run's in place of the host's.
  std::pair<rt::RunRecordPtr, std::shared_ptr<Followed>> start(const std::string& thread, std::shared_ptr<rt::AgentGraph> graph,
                                                               bool former_road = false,
                                                               std::shared_ptr<kestrum::graph::Checkpointer> checkpointer = nullptr,
                                                               std::shared_ptr<rt::ThreadMetaStore> thread_store = nullptr) {
    auto* a = host_->assembly();
    EXPECT_TRUE(a->thread_store->create(thread, std::nullopt, std::string("default")).ok());
    std::promise<rt::RunRecordPtr> admitted;
    asio::co_spawn(
        host_->io(),
        [&]() -> asio::awaitable<void> {
          rt::AdmissionRequest q;
          q.thread_id = thread;
          q.user_id = "default";
          auto r = co_await a->run_manager->create_or_reject(q);
          admitted.set_value(r.ok() ? *r : nullptr);
        },
        asio::detached);
    auto record = admitted.get_future().get();
    EXPECT_TRUE(record);
    auto followed = std::make_shared<Followed>();
    on_loop([&] {
      auto sub = std::shared_ptr(a->stream_bridge->subscribe(record->run_id, std::nullopt, 1000));
      asio::co_spawn(host_->io(), [sub, followed]() -> asio::awaitable<void> {
        std::vector<rt::StreamEventPtr> seen;
        for (;;) {
          auto e = co_await sub->next();
          if (e == rt::end_sentinel()) break;
          if (e != rt::heartbeat_sentinel()) seen.push_back(e);
        }
        followed->promise.set_value(std::move(seen));
      }, asio::detached);
      rt::RunAgentRequest q;
      q.bridge = a->stream_bridge.get();
      q.manager = a->run_manager.get();
      q.record = record;
      q.ctx = a->run_context();
      if (former_road) q.ctx.graph_executor = nullptr;
      if (checkpointer) q.ctx.checkpointer = checkpointer;
      if (thread_store) q.ctx.thread_store = thread_store;
      q.agent_factory = [graph](const json&) -> linvo::base::Result<std::shared_ptr<rt::AgentGraph>> { return graph; };
      q.graph_input = json{{"messages", json::array()}};
      q.config = json{{"configurable", {{"thread_id", thread}}}};
      q.stream_modes = {"values", "messages"};
      q.stream_cleanup_delay = 0;
      rt::start_run_agent(std::move(q));
      return true;
    });
    return {record, followed};
  }

  std::string status(const rt::RunRecordPtr& r) {
    return rt::to_text(on_loop([&] { return r->status; }));
  }

  TempDir dir_;
  std::unique_ptr<RuntimeHost> host_;
};

std::vector<rt::StreamEventPtr> ended(Followed& f) {
  if (f.ended.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "the run's stream did not end";
    return {};
  }
  return f.ended.get();
}

// What a run published, each event's name and data, the metadata event without its ids.
std::vector<std::pair<std::string, json>> published(Followed& f) {
  std::vector<std::pair<std::string, json>> out;
  for (const auto& e : ended(f)) {
    json data = e->data();
    if (e->event == "metadata") data.erase("thread_id"), data.erase("run_id");
    out.emplace_back(e->event, data);
  }
  return out;
}

TEST_F(HostRuns, AConversationProgressesWhileAnotherHoldsItsGraphThread) {
  // The first graph holds its thread as a synchronous model call would, until the test lets it go
  // (at the latest when the test ends, so that the host can stop).
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  ReleaseOnce let_go{release};
  auto held = std::make_shared<FnGraph>([&, released](std::shared_ptr<rt::RunRuntime>, rt::AgentGraph::Sink sink)
                                            -> asio::awaitable<linvo::base::Result<void>> {
    entered.set_value();
    released.wait();
    // Named before they are awaited: g++ 12 mishandles temporaries in a co_await.
    json chunk = {{"messages", json::array({json{{"type", "ai"}, {"content", "late"}, {"id", "m-a"}}})}};
    auto step = sink("values", std::move(chunk));
    co_await std::move(step);
    co_return linvo::base::ok_result();
  });
  auto free = std::make_shared<FnGraph>([](std::shared_ptr<rt::RunRuntime>, rt::AgentGraph::Sink sink)
                                            -> asio::awaitable<linvo::base::Result<void>> {
    json chunk = {{"messages", json::array({json{{"type", "ai"}, {"content", "now"}, {"id", "m-b"}}})}};
    auto step = sink("values", std::move(chunk));
    co_await std::move(step);
    co_return linvo::base::ok_result();
  });
  auto [a, a_followed] = start("conv-a", held);
  ASSERT_EQ(entered.get_future().wait_for(kBound), std::future_status::ready);
  auto [b, b_followed] = start("conv-b", free);

  const auto b_events = ended(*b_followed);
  ASSERT_EQ(b_events.size(), 2u);
  EXPECT_EQ(b_events[1]->data()["messages"][0]["content"], "now");
  EXPECT_EQ(status(b), "success");
  EXPECT_EQ(status(a), "running");

  let_go.now();
  const auto a_events = ended(*a_followed);
  ASSERT_EQ(a_events.size(), 2u);
  EXPECT_EQ(a_events[1]->data()["messages"][0]["content"], "late");
  EXPECT_EQ(status(a), "success");
}

// A graph on its own loop hands its frames over without waiting for the runtime loop, which every
// run's bookkeeping shares: its pass goes on while that loop is held, and what it left is
// published in its order, before the run's end, once the loop is free.
TEST_F(HostRuns, AGraphStreamsOnWhileTheRuntimeLoopIsHeld) {
  std::promise<void> entered, loop_held, sunk, release_loop;
  auto held = loop_held.get_future().share();
  auto let_loop_go = release_loop.get_future().share();
  ReleaseOnce free_loop{release_loop};
  auto graph = std::make_shared<FnGraph>([&, held](std::shared_ptr<rt::RunRuntime>, rt::AgentGraph::Sink sink)
                                             -> asio::awaitable<linvo::base::Result<void>> {
    entered.set_value();
    held.wait();
    json messages = json::array();
    for (int i = 0; i < 5; ++i) {
      messages.push_back(json{{"type", "ai"}, {"content", "段 " + std::to_string(i)}, {"id", "m" + std::to_string(i)}});
      json values = {{"messages", messages}};
      auto step = sink("values", std::move(values));
      if (!co_await std::move(step)) co_return linvo::base::make_error("STOPPED", "the sink refused a frame");
    }
    sunk.set_value();
    co_return linvo::base::ok_result();
  });
  auto [r, followed] = start("conv-held", graph);
  ASSERT_EQ(entered.get_future().wait_for(kBound), std::future_status::ready);
  asio::post(host_->io(), [&loop_held, let_loop_go] {
    loop_held.set_value();
    let_loop_go.wait();
  });
  const bool streamed_while_held = sunk.get_future().wait_for(kBound) == std::future_status::ready;
  free_loop.now();
  EXPECT_TRUE(streamed_while_held);
  const auto events = published(*followed);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].first, "metadata");
  for (std::size_t i = 1; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].first, "values");
    ASSERT_EQ(events[i].second["messages"].size(), i);
    EXPECT_EQ(events[i].second["messages"].back()["content"], "段 " + std::to_string(i - 1));
  }
  EXPECT_EQ(status(r), "success");
}

// The host's thread store, whose status write for one thread waits until the test lets it go.
class HeldThreadStore final : public rt::ThreadMetaStore {
 public:
  HeldThreadStore(std::shared_ptr<rt::ThreadMetaStore> inner, std::string held)
      : inner_(std::move(inner)), held_(std::move(held)) {}
  ~HeldThreadStore() override { let_go(); }
  void let_go() {
    if (!std::exchange(released_, true)) release_.set_value();
  }
  std::future<void> entered() { return entered_.get_future(); }

  bool takes_calls_from_any_thread() const override { return inner_->takes_calls_from_any_thread(); }
  linvo::base::Result<json> create(const std::string& thread_id, std::optional<std::string> assistant_id,
                                   const rt::UserArg& user, std::optional<std::string> display_name,
                                   const json& metadata) override {
    return inner_->create(thread_id, std::move(assistant_id), user, std::move(display_name), metadata);
  }
  linvo::base::Result<std::optional<json>> get(const std::string& thread_id, const rt::UserArg& user) override {
    return inner_->get(thread_id, user);
  }
  linvo::base::Result<std::vector<json>> search(const json& metadata, std::optional<std::string> status, int limit,
                                                int offset, const rt::UserArg& user) override {
    return inner_->search(metadata, std::move(status), limit, offset, user);
  }
  linvo::base::Result<void> update_display_name(const std::string& thread_id, const std::string& display_name,
                                                const rt::UserArg& user) override {
    return inner_->update_display_name(thread_id, display_name, user);
  }
  linvo::base::Result<void> update_status(const std::string& thread_id, const std::string& status,
                                          const rt::UserArg& user) override {
    if (thread_id == held_) {
      entered_.set_value();
      released_future_.wait();
    }
    return inner_->update_status(thread_id, status, user);
  }
  linvo::base::Result<void> update_owner(const std::string& thread_id, const std::string& owner_user_id,
                                         const rt::UserArg& user) override {
    return inner_->update_owner(thread_id, owner_user_id, user);
  }
  linvo::base::Result<void> update_metadata(const std::string& thread_id, const json& metadata,
                                            const rt::UserArg& user) override {
    return inner_->update_metadata(thread_id, metadata, user);
  }
  linvo::base::Result<bool> check_access(const std::string& thread_id, const std::string& user_id,
                                         bool require_existing) override {
    return inner_->check_access(thread_id, user_id, require_existing);
  }
  linvo::base::Result<void> remove(const std::string& thread_id, const rt::UserArg& user) override {
    return inner_->remove(thread_id, user);
  }

 private:
  std::shared_ptr<rt::ThreadMetaStore> inner_;
  std::string held_;
  std::promise<void> entered_, release_;
  std::shared_future<void> released_future_ = release_.get_future().share();
  bool released_ = false;
};

// A conversation whose row write waits on the database holds no other conversation back: the
// write waits in its conversation's lane, not on the runtime loop, and the run ends with its rows
// written once the write goes through.
TEST_F(HostRuns, AConversationsSlowRowWriteHoldsNoOtherConversationBack) {
  auto held = std::make_shared<HeldThreadStore>(host_->assembly()->thread_store, "conv-slow");
  auto reply = [](const std::string& text) {
    return std::make_shared<FnGraph>([text](std::shared_ptr<rt::RunRuntime>, rt::AgentGraph::Sink sink)
                                         -> asio::awaitable<linvo::base::Result<void>> {
      json chunk = {{"messages", json::array({json{{"type", "ai"}, {"content", text}, {"id", "m-" + text}}})}};
      auto step = sink("values", std::move(chunk));
      co_await std::move(step);
      co_return linvo::base::ok_result();
    });
  };
  auto [slow, slow_followed] = start("conv-slow", reply("slow"), false, nullptr, held);
  ASSERT_EQ(held->entered().wait_for(kBound), std::future_status::ready);
  // Started from a thread of its own: with the runtime loop waiting on the held write, the start
  // itself would wait.
  auto other = std::async(std::launch::async, [&] {
    auto [r, followed] = start("conv-other", reply("other"));
    return std::make_pair(r, published(*followed));
  });
  const bool other_ended = other.wait_for(kBound) == std::future_status::ready;
  held->let_go();
  EXPECT_TRUE(other_ended);
  auto [other_record, other_events] = other.get();
  ASSERT_EQ(other_events.size(), 2u);
  EXPECT_EQ(other_events[1].second["messages"][0]["content"], "other");
  EXPECT_EQ(status(other_record), "success");

  const auto slow_events = published(*slow_followed);
  ASSERT_EQ(slow_events.size(), 2u);
  EXPECT_EQ(status(slow), "success");
  for (const char* thread : {"conv-slow", "conv-other"}) {
    SCOPED_TRACE(thread);
    auto row = host_->assembly()->thread_store->get(thread, rt::NO_USER_FILTER);
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ((**row).value("status", ""), "idle");
  }
  auto stored = host_->assembly()->run_store->get(slow->run_id, rt::NO_USER_FILTER);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((**stored)["status"], "success");
}

TEST_F(HostRuns, ACancelledRunStopsItsGraphOnTheGraphLoop) {
  std::promise<void> waiting;
  auto stuck = std::make_shared<FnGraph>([&](std::shared_ptr<rt::RunRuntime>, rt::AgentGraph::Sink sink)
                                             -> asio::awaitable<linvo::base::Result<void>> {
    json chunk = {{"messages", json::array()}};
    auto step = sink("values", std::move(chunk));
    co_await std::move(step);
    // A model call that never answers.
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
    waiting.set_value();
    co_await never.async_wait(asio::use_awaitable);
    co_return linvo::base::ok_result();
  });
  auto [r, followed] = start("conv-c", stuck);
  ASSERT_EQ(waiting.get_future().wait_for(kBound), std::future_status::ready);
  std::promise<rt::CancelOutcome> outcome;
  asio::co_spawn(host_->io(),
                 [&, &run = r]() -> asio::awaitable<void> {
                   outcome.set_value(co_await host_->assembly()->run_manager->cancel(run->run_id));
                 },
                 asio::detached);
  EXPECT_EQ(outcome.get_future().get(), rt::CancelOutcome::cancelled);
  const auto events = ended(*followed);
  EXPECT_EQ(events.size(), 2u);  // metadata and the first values
  EXPECT_EQ(status(r), "interrupted");
}

// The run's published events, its journal and its stored usage are the same whether its graph
// streams on a graph loop or, as before, on the runtime loop.
TEST_F(HostRuns, AGraphOnItsOwnLoopPublishesAndRecordsWhatItDidOnTheRuntimeLoop) {
  auto turn = [](std::shared_ptr<rt::RunRuntime> runtime, rt::AgentGraph::Sink sink) -> asio::awaitable<linvo::base::Result<void>> {
    runtime->journal->on_chain_start("LangGraph", false);
    json messages = json::array();
    // More events than one journal batch, so that batches are written while the pass goes on.
    for (int i = 0; i < 30; ++i) {
      json reply = {{"type", "ai"}, {"content", "译文 " + std::to_string(i)}, {"id", "a" + std::to_string(i)},
                    {"usage_metadata", {{"input_tokens", 10 + i}, {"output_tokens", 3}, {"total_tokens", 13 + i}}},
                    {"response_metadata", {{"model_name", "m1"}}}};
      runtime->journal->on_chat_model_start("call-" + std::to_string(i), {}, json::array({{{"type", "human"}, {"content", "原文"}}}));
      runtime->journal->on_llm_end("call-" + std::to_string(i), {}, json::array({reply}));
      messages.push_back(reply);
      json tuple = json::array({reply, {{"langgraph_node", "model"}}});
      auto one = sink("messages", std::move(tuple));
      co_await std::move(one);
      json values = {{"messages", messages}};
      auto all = sink("values", std::move(values));
      co_await std::move(all);
    }
    runtime->journal->on_chain_end(json{{"messages", messages}}, false);
    co_return linvo::base::ok_result();
  };
  struct Outcome {
    std::vector<std::pair<std::string, json>> published;
    std::vector<std::pair<std::string, json>> journal;
    json row;
  };
  auto run = [&](const std::string& thread, bool former) {
    auto [r, followed] = start(thread, std::make_shared<FnGraph>(turn), former);
    Outcome o;
    o.published = published(*followed);
    auto* a = host_->assembly();
    auto events = a->run_event_store->list_events(thread, r->run_id, {}, {}, 500, {}, rt::NO_USER_FILTER);
    EXPECT_TRUE(events.ok());
    for (const auto& e : *events) o.journal.emplace_back(e["event_type"], e["content"]);
    o.row = **a->run_store->get(r->run_id, rt::NO_USER_FILTER);
    return o;
  };
  const Outcome former = run("conv-former", true);
  const Outcome now = run("conv-now", false);
  EXPECT_EQ(now.published, former.published);
  EXPECT_EQ(now.journal, former.journal);
  EXPECT_GT(former.journal.size(), 30u);  // the start, the input, 30 replies and the end
  for (const char* k : {"status", "total_tokens", "total_input_tokens", "llm_call_count", "last_ai_message", "message_count"}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(now.row[k], former.row[k]);
  }
  EXPECT_EQ(now.row["status"], "success");
}

// The host's checkpointer, noting the thread of every call that may block.
class NotedCheckpointer final : public kestrum::graph::Checkpointer {
 public:
  explicit NotedCheckpointer(std::shared_ptr<kestrum::graph::Checkpointer> inner) : inner_(std::move(inner)) {}
  linvo::base::Result<std::optional<kestrum::graph::CheckpointTuple>> get_tuple(const json& config) override {
    note("get_tuple");
    return inner_->get_tuple(config);
  }
  linvo::base::Result<std::vector<kestrum::graph::CheckpointTuple>> list(
      const json& config, const kestrum::graph::CheckpointListOptions& options) override {
    note("list");
    return inner_->list(config, options);
  }
  linvo::base::Result<json> put(const json& config, const json& checkpoint, const json& metadata,
                                const json& new_versions) override {
    note("put");
    return inner_->put(config, checkpoint, metadata, new_versions);
  }
  linvo::base::Result<void> put_writes(const json& config, const std::vector<kestrum::graph::PendingWrite>& writes,
                                       const std::string& task_id) override {
    note("put_writes");
    return inner_->put_writes(config, writes, task_id);
  }
  linvo::base::Result<void> delete_thread(const std::string& thread_id) override {
    note("delete_thread");
    return inner_->delete_thread(thread_id);
  }
  // The calls made on thread `on`, in order.
  std::vector<std::string> calls_on(std::thread::id on) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [t, call] : calls_)
      if (t == on) out.push_back(call);
    return out;
  }

 private:
  void note(const char* call) {
    std::lock_guard lock(mu_);
    calls_.emplace_back(std::this_thread::get_id(), call);
  }
  std::shared_ptr<kestrum::graph::Checkpointer> inner_;
  std::mutex mu_;
  std::vector<std::pair<std::thread::id, std::string>> calls_;
};

// A run's own reads of whole checkpoints (the snapshot before it, the title after it) are made off
// the runtime loop when its graph has a loop of its own, and leave the same checkpoints, title and
// stream as when everything ran on the runtime loop. Its duration's read, check and put stay on
// the loop, where the thread's other writers of checkpoints run.
TEST_F(HostRuns, ARunsCheckpointBookkeepingLeavesTheRuntimeLoopAndStaysTheSame) {
  const auto loop_thread = on_loop([] { return std::this_thread::get_id(); });
  struct Road {
    const char* name;
    bool former;
  };
  struct Outcome {
    std::vector<std::pair<std::string, json>> published;
    std::string status, display_name;
    bool duration_stored = false;
    std::vector<std::string> on_runtime_loop;
  };
  auto run = [&](const Road& road) {
    const std::string thread = std::string("conv-") + road.name;
    auto noted = std::make_shared<NotedCheckpointer>(host_->assembly()->checkpointer);
    auto titled = [noted, thread](std::shared_ptr<rt::RunRuntime>, rt::AgentGraph::Sink sink)
        -> asio::awaitable<linvo::base::Result<void>> {
      json cp = kestrum::graph::empty_checkpoint();
      cp["channel_values"] = {{"title", "权利要求"}, {"messages", json::array({{{"type", "ai"}, {"content", "好"}, {"id", "m1"}}})}};
      auto put = noted->put(kestrum::graph::checkpoint_config(thread), cp, json{{"step", 1}}, json::object());
      if (!put.ok()) co_return std::move(put).take_error();
      json values = cp["channel_values"];
      auto step = sink("values", std::move(values));
      co_await std::move(step);
      co_return linvo::base::ok_result();
    };
    auto [r, followed] = start(thread, std::make_shared<FnGraph>(titled), road.former, noted);
    Outcome o;
    o.published = published(*followed);
    auto* a = host_->assembly();
    o.status = status(r);
    // The end marker is published after the bookkeeping, so what it wrote is there now.
    auto latest = a->checkpointer->get_tuple(kestrum::graph::checkpoint_config(thread));
    EXPECT_TRUE(latest.ok() && latest->has_value());
    if (latest.ok() && latest->has_value())
      o.duration_stored = (*latest)->metadata.value("run_durations", json::object()).contains(r->run_id);
    auto row = a->thread_store->get(thread, rt::NO_USER_FILTER);
    EXPECT_TRUE(row.ok() && row->has_value());
    if (row.ok() && row->has_value()) o.display_name = (**row).value("display_name", "");
    o.on_runtime_loop = noted->calls_on(loop_thread);
    return o;
  };
  const Outcome former = run({"former", true});
  const Outcome now = run({"now", false});
  for (const auto* o : {&former, &now}) {
    EXPECT_EQ(o->status, "success");
    EXPECT_TRUE(o->duration_stored);
    EXPECT_EQ(o->display_name, "权利要求");
  }
  EXPECT_EQ(now.published, former.published);
  // The noting sees the loop where everything runs there: the snapshot, the graph's own put, the
  // goal's and the title's reads, then the duration's read, check and put; now only the
  // duration's are there.
  EXPECT_EQ(former.on_runtime_loop, (std::vector<std::string>{"get_tuple", "put", "get_tuple", "get_tuple",
                                                               "get_tuple", "get_tuple", "put"}));
  EXPECT_EQ(now.on_runtime_loop, (std::vector<std::string>{"get_tuple", "get_tuple", "put"}));
}

}  // namespace
}  // namespace linvo_kestrum
