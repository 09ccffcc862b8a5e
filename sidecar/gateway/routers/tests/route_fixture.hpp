#pragma once
// The router modules in process, over the run runtime with a scripted graph: the app is called
// as the server calls it (middlewares, guards, handler), streamed bodies are drained into a sink.
// The caller is the internal user (with an optional owner), or a signed-in user of the stock
// application, set on the request state as the authentication layers leave it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/block_on.hpp"
#include "sidecar/gateway/auth/internal_auth.hpp"
#include "sidecar/gateway/routers/routers.hpp"
#include "sidecar/gateway/routers/tests/test_request.hpp"
#include "sidecar/gateway/services/tests/loop_support.hpp"
#include "sidecar/kestrum/agents/graph_agent.hpp"
#include "sidecar/kestrum/runtime/run_repository.hpp"
#include "sidecar/kestrum/runtime/tests/runtime_test_support.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"
#include "sidecar/kestrum/config/environment.hpp"
#include "sidecar/kestrum/runtime/feedback_repository.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::gateway::routers::route_testing {

namespace asio = boost::asio;
using linvo::platform::block_on;
using services::testing::CaptureSink;
using services::testing::LoopThread;

// A graph that remembers its input and runs the steps of its script.
class RecordingGraph final : public runtime::AgentGraph {
 public:
  RecordingGraph(runtime::Clock& clock, std::vector<runtime::testing::Step> steps) : inner_(clock, std::move(steps)) {}
  void attach(std::shared_ptr<graph::Checkpointer> cp, const Json& a, const Json& b) override { inner_.attach(cp, a, b); }
  asio::awaitable<linvo::base::Result<void>> astream(Json input, Json config, std::vector<std::string> modes, bool s,
                                                     std::shared_ptr<runtime::RunRuntime> rt, Sink sink) override {
    seen_input = input;
    seen_config = config;
    co_return co_await inner_.astream(std::move(input), std::move(config), std::move(modes), s, std::move(rt),
                                      std::move(sink));
  }
  Json seen_input, seen_config;

 private:
  runtime::testing::ScriptedGraph inner_;
};

struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
};

class Sidecar {
 public:
  explicit Sidecar(const std::filesystem::path& dir) {
    auto db = runtime::Database::open_sqlite((dir / "data").string());
    EXPECT_TRUE(db.ok()) << db.error();
    db_ = *db;
    loop_.run([&] {
      bridge_ = std::make_unique<runtime::MemoryStreamBridge>(loop_.executor(), clock_, 256);
      runs_ = std::make_shared<runtime::RunRepository>(db_);
      manager_ = std::make_unique<runtime::RunManager>(loop_.executor(), clock_, runs_, std::nullopt,
                                                       runtime::PersistenceRetryPolicy{}, "w1");
    });
    events_ = std::make_shared<runtime::DbRunEventStore>(db_);
    threads_ = std::make_shared<runtime::ThreadMetaRepository>(db_);
    services::RuntimeAccess a;
    a.executor = [this]() -> std::optional<asio::any_io_executor> { return loop_.executor(); };
    a.stream_bridge = [this]() -> linvo::base::Result<runtime::StreamBridge*> { return bridge_.get(); };
    a.run_manager = [this]() -> linvo::base::Result<runtime::RunManager*> { return manager_.get(); };
    a.checkpointer = [this]() -> linvo::base::Result<graph::Checkpointer*> { return checkpointer.get(); };
    a.run_event_store = [this]() -> linvo::base::Result<runtime::RunEventStore*> { return events_.get(); };
    a.thread_store = [this]() -> linvo::base::Result<runtime::ThreadMetaStore*> { return threads_.get(); };
    a.run_store = [this]() -> linvo::base::Result<runtime::RunStore*> { return runs_.get(); };
    feedback_ = std::make_shared<runtime::FeedbackRepository>(db_);
    a.feedback_repo = [this]() -> linvo::base::Result<runtime::FeedbackRepository*> { return feedback_.get(); };
    a.compactor = [this](const Json& keep) -> runtime::StateCompactor {
      seen_keep = keep;
      return compactor;
    };
    a.run_context = [this]() -> linvo::base::Result<runtime::RunContext> {
      return runtime::RunContext{checkpointer, events_, runtime::RunEventsSettings{}, threads_, nullptr};
    };
    app_.add_middleware([this](http::Request& r, const http::Handler& next) {
      if (session_user) {
        // A signed-in user of the stock application: its own id, no owner override.
        auth::User user{*session_user, "user"};
        r.state[auth::kStateUser] = user;
        r.state[auth::kStateAuthSource] = std::string("session");
        r.state[auth::kStateAuth] = auth::AuthContext{user, auth::all_permissions()};
        return next(r);
      }
      auto user = auth::get_internal_user(owner);
      if (owner) r.state[auth::kStateOwnerUserId] = user->id;
      r.state[auth::kStateUser] = *user;
      r.state[auth::kStateAuthSource] = std::string("internal");
      r.state[auth::kStateAuth] = auth::AuthContext{*user, auth::all_permissions()};
      return next(r);
    });
    mount_sidecar_modules(app_, a);
    app_.add_route({"GET"}, "/linvo/driver/threads/{thread_id}/checkpoint-history", checkpoint_history_handler(a));
  }
  ~Sidecar() {
    loop_.run([&] {
      manager_.reset();
      bridge_.reset();
    });
  }

  // The streamed body is drained to its end (or handed to `sink` when given).
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              std::map<std::string, std::string> headers = {}, CaptureSink* sink = nullptr) {
    http::Request req = test_request(method, target, body, headers);
    // The chain runs on the runtime's loop, as the program runs it.
    http::Response res = block_on(loop_.executor(), app_.handle(req));
    Answer a{res.status, res.headers, res.body};
    if (res.stream) {
      CaptureSink own;
      CaptureSink& s = sink ? *sink : own;
      s.drain(res.stream);
      res.stream = nullptr;
      a.body = s.text();
    }
    loop_.flush();
    return a;
  }
  Answer create_thread(const std::string& id) { return call("POST", "/api/threads", Json{{"thread_id", id}}.dump()); }

  // Every later run is built over `steps`.
  std::shared_ptr<RecordingGraph> script(std::vector<runtime::testing::Step> steps) {
    auto g = std::make_shared<RecordingGraph>(clock_, std::move(steps));
    agents::agent_factory_resolver() = [g](const std::optional<std::string>&) -> runtime::AgentFactory {
      return [g](const Json&) -> linvo::base::Result<std::shared_ptr<runtime::AgentGraph>> {
        return std::shared_ptr<runtime::AgentGraph>(g);
      };
    };
    return g;
  }
  std::string status(const std::string& run_id) {
    return loop_.run([&] { return block_on_status(run_id); });
  }
  std::vector<runtime::RunRecordPtr> runs(const std::string& thread) {
    return block_on(loop_.executor(), manager_->list_by_thread(thread));
  }
  void advance(double s) { loop_.run([&] { clock_.advance(s); }); }
  void wait_until_parked() {
    while (loop_.run([&] { return clock_.pending(); }) == 0) std::this_thread::yield();
  }

  std::optional<std::string> owner;
  // When set, requests come from this signed-in user instead of the internal caller.
  std::optional<std::string> session_user;
  // The summariser of manual compaction (none: compaction is off) and the policy it was made with.
  runtime::StateCompactor compactor;
  Json seen_keep;
  std::shared_ptr<runtime::RunRepository> run_store() { return runs_; }
  std::shared_ptr<runtime::FeedbackRepository> feedback() { return feedback_; }
  runtime::RunManager& manager() { return *manager_; }
  LoopThread& loop() { return loop_; }
  std::shared_ptr<graph::Checkpointer> checkpointer = std::make_shared<graph::MemorySaver>();
  std::shared_ptr<runtime::ThreadMetaRepository> threads() { return threads_; }
  std::shared_ptr<runtime::DbRunEventStore> events() { return events_; }
  runtime::ManualClock& clock() { return clock_; }

 private:
  std::string block_on_status(const std::string& run_id) {
    auto r = manager_->get_live(run_id);
    return r ? runtime::to_text(r->status) : "";
  }
  runtime::ManualClock clock_;
  LoopThread loop_;
  std::shared_ptr<runtime::Database> db_;
  std::unique_ptr<runtime::MemoryStreamBridge> bridge_;
  std::shared_ptr<runtime::RunRepository> runs_;
  std::shared_ptr<runtime::FeedbackRepository> feedback_;
  std::unique_ptr<runtime::RunManager> manager_;
  std::shared_ptr<runtime::DbRunEventStore> events_;
  std::shared_ptr<runtime::ThreadMetaRepository> threads_;
  http::App app_;
};

inline runtime::testing::Step chunk(Json value) {
  runtime::testing::Step s;
  s.mode = "values";
  s.chunk = std::move(value);
  return s;
}
inline std::vector<runtime::testing::Step> one_answer() {
  return {chunk(Json{{"messages", Json::array({Json{{"type", "ai"}, {"content", "完成"}}})}})};
}
// A run that stays running until the clock passes 100 s.
inline std::vector<runtime::testing::Step> slow() {
  runtime::testing::Step s;
  s.sleep = 100.0;
  return {s};
}

// KESTRUM_HOME pointed at `home` for the life of the object: the user and thread directories
// of the routes land there.
class HomeDir {
 public:
  explicit HomeDir(const std::filesystem::path& home) : previous_(&config::current_environment()) {
    env_.set("KESTRUM_HOME", home.string());
    config::set_current_environment(&env_);
  }
  ~HomeDir() { config::set_current_environment(previous_); }
  HomeDir(const HomeDir&) = delete;
  HomeDir& operator=(const HomeDir&) = delete;

 private:
  config::MapEnvironment env_;
  config::Environment* previous_;
};

}  // namespace kestrum::gateway::routers::route_testing
