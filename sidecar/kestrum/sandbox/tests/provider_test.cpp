/*
 * Checks how sandboxes are handed out per user and thread, how configuration shapes them, and how
 * the middleware carries a sandbox id into the state of a run. The provider works in two steps:
 * acquire returns an id such as "local:default:t1", and get turns that id into the shared object.
 * Most provider tests use a private provider from make(). The tests that install a process-wide
 * provider or configuration reset it before they finish, because later tests in the same process
 * would otherwise see it.
 */
#include "sidecar/kestrum/sandbox/provider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/paths.hpp"
#include "sidecar/kestrum/sandbox/middleware.hpp"
#include "sidecar/kestrum/sandbox/tests/test_support.hpp"

namespace kestrum::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Holds a configuration that tests may alter and a state directory inside the temporary tree, so a
// provider creates its thread directories there and not in the real state of the host.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = std::make_shared<config::AppConfig>();
    cfg->sandbox.use = "kestrum.sandbox.local:LocalSandboxProvider";
    cfg->sandbox.allow_host_bash = true;
    cfg->skills.path = t.str() + "/skills";
    t.mkdir("skills/public");
    paths = std::make_shared<const config::Paths>(t.str() + "/state");
  }
  // Each call starts with an empty cache. ConfiguredMounts edits cfg before calling this, so that
  // its mounts are there when the provider is constructed.
  std::unique_ptr<LocalSandboxProvider> make(std::size_t cap = DEFAULT_MAX_CACHED_THREAD_SANDBOXES) {
    return std::make_unique<LocalSandboxProvider>(cap, cfg, paths);
  }
  // Flattens the mappings to text in their own order, with " ro" on read-only ones, so one
  // ElementsAre checks paths, flags and order together.
  static std::vector<std::string> containers(const LocalSandbox& sb) {
    std::vector<std::string> out;
    for (const auto& m : sb.path_mappings()) out.push_back(m.container_path + (m.read_only ? " ro" : ""));
    return out;
  }
  TempDir t;
  std::shared_ptr<config::AppConfig> cfg;
  std::shared_ptr<const config::Paths> paths;
};

TEST_F(ProviderTest, ThreadSandboxesMountTheThreadsDirectories) {
  auto p = make();
  auto id = p->acquire("t1");
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(*id, "local:default:t1");
  // get returns the general Sandbox type; the cast reaches path_mappings, and a null result would
  // mean another kind of sandbox.
  auto sb = std::dynamic_pointer_cast<LocalSandbox>(p->get(*id));
  ASSERT_TRUE(sb);
  EXPECT_THAT(containers(*sb), ElementsAre("/mnt/skills/public ro", "/mnt/user-data", "/mnt/user-data/workspace",
                                           "/mnt/user-data/uploads", "/mnt/user-data/outputs", "/mnt/acp-workspace",
                                           "/mnt/skills/custom ro"));
  // Without a user argument the files go under "default". The test makes none of these directories
  // itself, so their presence shows that the provider did.
  const std::string thread_dir = t.str() + "/state/users/default/threads/t1";
  for (const char* d : {"user-data/workspace", "user-data/uploads", "user-data/outputs", "acp-workspace"})
    EXPECT_TRUE(fs::is_directory(thread_dir + "/" + d)) << d;
  EXPECT_TRUE(fs::is_directory(t.str() + "/state/users/default/skills/custom"));
  ASSERT_TRUE(sb->write_file("/mnt/user-data/outputs/a.txt", "x").ok());
  EXPECT_TRUE(fs::exists(thread_dir + "/user-data/outputs/a.txt"));

  // The user is part of the identity: the same thread name under u-2 is a second sandbox with its
  // own cache entry.
  EXPECT_EQ(*p->acquire("t1", "u-2"), "local:u-2:t1");
  auto bad = p->acquire("../t");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error(), HasSubstr("Invalid thread_id '../t'"));
  // Two entries, for the default user and u-2. The refused "../t" must not leave one behind.
  EXPECT_EQ(p->TEST_cached_threads(), 2u);
}

// Eight threads ask for the same thread id at once. If looking up and creating were not one step,
// some could end up with different objects, and so with separate memories of what the agent wrote.
TEST_F(ProviderTest, ConcurrentAcquiresGetOneObject) {
  auto p = make();
  constexpr int kThreads = 8;
  // Holds the threads until all eight have arrived, so the calls overlap as much as possible.
  std::latch start(kThreads);
  // Sized in advance so that each thread writes its own slot and no vector grows meanwhile; the
  // joins make the slots readable afterwards.
  std::vector<std::string> ids(kThreads);
  std::vector<std::shared_ptr<Sandbox>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      ids[i] = p->acquire("same").value();
      got[i] = p->get(ids[i]);
    });
  for (auto& th : threads) th.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(ids[i], "local:default:same");
    EXPECT_EQ(got[i].get(), got[0].get());
  }
  // Eight null pointers would also be equal to each other, so one must be shown to be real.
  EXPECT_TRUE(got[0]);
}

// The cache holds 256 threads. Eviction drops the sandbox object and what it remembers, but not
// the thread's files.
TEST_F(ProviderTest, TheLeastRecentlyUsedThreadIsEvicted) {
  auto p = make();
  ASSERT_TRUE(p->acquire("t0").ok());
  auto first = std::dynamic_pointer_cast<LocalSandbox>(p->get("local:default:t0"));
  ASSERT_TRUE(first->write_file("/mnt/user-data/workspace/w.txt", "w").ok());
  const std::string host = t.str() + "/state/users/default/threads/t0/user-data/workspace/w.txt";
  EXPECT_TRUE(first->TEST_is_agent_written(host));
  // With t0 this makes 257 threads, one above the cap, so t0 as the oldest goes out.
  for (int i = 1; i <= 256; ++i) ASSERT_TRUE(p->acquire("t" + std::to_string(i)).ok());
  EXPECT_EQ(p->TEST_cached_threads(), 256u);
  EXPECT_EQ(p->get("local:default:t0"), nullptr);
  EXPECT_NE(p->get("local:default:t1"), nullptr);

  EXPECT_EQ(*p->acquire("t0"), "local:default:t0");
  auto again = std::dynamic_pointer_cast<LocalSandbox>(p->get("local:default:t0"));
  ASSERT_TRUE(again);
  // The test still holds the first object, so its address cannot be reused and the comparison
  // really tells two objects apart.
  EXPECT_NE(again.get(), first.get());
  // The agent-written mark lives in the object, not on disk, so the new sandbox starts without it.
  EXPECT_FALSE(again->TEST_is_agent_written(host));
  EXPECT_EQ(*again->read_file("/mnt/user-data/workspace/w.txt"), "w");  // the files stay
  // t1 was touched by get, so t2 went out with t0's return.
  EXPECT_EQ(p->get("local:default:t2"), nullptr);
}

TEST_F(ProviderTest, SandboxIds) {
  auto p = make();
  // The plain id "local" works before any acquire, and acquire without a thread names this same
  // object.
  auto generic = p->get("local");
  ASSERT_TRUE(generic);
  EXPECT_EQ(generic->id(), "local");
  EXPECT_EQ(*p->acquire(), "local");
  EXPECT_EQ(p->get("local").get(), generic.get());
  // In turn: no thread part, an empty user, an empty thread, a foreign prefix, and a well-formed
  // id that was not acquired. The last shows that get looks up and does not create.
  for (const char* id : {"local:default", "local::t", "local:u:", "other", "local:default:never"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(p->get(id), nullptr);
  }
  // The id is split at its first two colons, so a thread id may itself contain one.
  EXPECT_EQ(parse_thread_sandbox_id("local:default:t:x"), (std::make_pair(std::string("default"), std::string("t:x"))));
  p->reset();
  EXPECT_EQ(p->TEST_cached_threads(), 0u);
}

// Unusable mounts are dropped one by one instead of failing the provider. Only the first survives,
// with its trailing slash removed. The others lie under /mnt/user-data or /mnt/skills/custom, have
// a relative host path, have a relative container path, or name a missing host directory.
TEST_F(ProviderTest, ConfiguredMounts) {
  const std::string data = t.mkdir("data");
  cfg->sandbox.mounts = {
      {data, "/data/", true},
      {data, "/mnt/user-data/shared", false},
      {data, "/mnt/skills/custom/x", false},
      {"rel/dir", "/rel", false},
      {data, "rel", false},
      {t.str() + "/missing", "/missing", false},
  };
  auto p = make();
  std::vector<std::string> got;
  for (const auto& m : p->static_mappings()) got.push_back(m.container_path + " -> " + m.local_path);
  EXPECT_THAT(got, ElementsAre("/mnt/skills/public -> " + (t.str() + "/skills/public"), "/data -> " + data));
  EXPECT_TRUE(p->static_mappings()[1].read_only);
}

// The allow_host_bash switch matters only while the local provider is configured; with another
// one, bash is allowed even when the switch is off.
TEST_F(ProviderTest, HostBashGate) {
  EXPECT_TRUE(is_host_bash_allowed(cfg.get()));
  cfg->sandbox.allow_host_bash = false;
  EXPECT_FALSE(is_host_bash_allowed(cfg.get()));
  struct Case {
    const char* use;
    bool local;
  } cases[] = {{"kestrum.sandbox.local:LocalSandboxProvider", true},
               {"kestrum.sandbox.local.local_sandbox_provider:LocalSandboxProvider", true},
               {"x.kestrum.sandbox.local.y:LocalSandboxProvider", true},
               {"kestrum.community.aio:AioSandboxProvider", false},
               {"kestrum.sandbox.local:Other", false}};
  // The switch stays off throughout, so the expected answer is simply the opposite of c.local. The
  // "x." case shows that the module part is matched as contained text, while the class name still
  // has to agree.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.use);
    cfg->sandbox.use = c.use;
    EXPECT_EQ(uses_local_sandbox_provider(cfg.get()), c.local);
    EXPECT_EQ(is_host_bash_allowed(cfg.get()), !c.local);
  }
  // With no provider named at all, the answer is the cautious one.
  cfg->sandbox.use.clear();
  EXPECT_FALSE(is_host_bash_allowed(cfg.get()));
}

TEST_F(ProviderTest, ProcessWideProviderComesFromTheUseText) {
  // A provider kept from another test would be returned as it is, so it is dropped before the
  // configuration is set.
  reset_sandbox_provider();
  config::set_app_config(cfg);
  auto p = get_sandbox_provider();
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_TRUE(std::dynamic_pointer_cast<LocalSandboxProvider>(*p));
  EXPECT_TRUE((*p)->uses_thread_data_mounts());
  EXPECT_FALSE((*p)->needs_upload_permission_adjustment());
  // A second call returns the object already built. That is why the reset below is needed before
  // other "use" texts can take effect.
  EXPECT_EQ(get_sandbox_provider()->get(), p->get());
  reset_sandbox_provider();

  struct Case {
    const char* use;
    const char* error;
  } cases[] = {{"nope_pkg.mod:X", "Could not import module nope_pkg.mod. Missing dependency 'nope_pkg'."},
               {"kestrum.sandbox.local:Missing", "Module kestrum.sandbox.local does not define a Missing attribute/class"},
               {"no-colon", "no-colon doesn't look like a variable path."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.use);
    // Works on a copy, so the fixture's configuration is unchanged. No reset is needed between
    // cases: a failed attempt keeps nothing, and each case gets its own error.
    auto changed = std::make_shared<config::AppConfig>(*cfg);
    changed->sandbox.use = c.use;
    config::set_app_config(changed);
    auto r = get_sandbox_provider();
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith(c.error));
  }
  config::reset_app_config();
}

// ---- middleware ----

class EchoTool final : public graph::Tool {
 public:
  std::string name() const override { return "ls"; }
  // Fills the request's tool slot; the results under test come from the body given to run_wrapped.
  graph::Task<graph::ToolOutput> ainvoke(const graph::ToolCall&, graph::RunScope&) override { co_return graph::ToolOutput{}; }
};

// Runs wrap_tool_call to its end on a private event loop, so that tests can stay synchronous. The
// body plays the tool and receives the run's scope, which lets it change the context as a real
// tool would.
linvo::base::Result<graph::ToolOutput> run_wrapped(SandboxMiddleware& mw, const graph::Json& state, graph::RunScope& scope,
                                                   std::function<graph::ToolOutput(graph::RunScope&)> body) {
  boost::asio::io_context io;
  std::optional<linvo::base::Result<graph::ToolOutput>> out;
  graph::ToolRequest req;
  req.call = graph::ToolCall{"c1", "ls", graph::Json::object()};
  req.tool = std::make_shared<EchoTool>();
  req.state = &state;
  req.runtime = &scope;
  graph::ToolHandler next = [&body](graph::ToolRequest r) -> graph::Task<graph::ToolOutput> { co_return body(*r.runtime); };
  // The coroutine refers to locals of this function. That holds because io.run() returns only when
  // the work is done, which is also when out has been filled.
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out = co_await mw.wrap_tool_call(req, next); }, boost::asio::detached);
  io.run();
  return std::move(*out);
}

// In lazy mode nothing is acquired up front. After each tool call the middleware compares the
// context with the state and, if the context has a sandbox id that the state lacks, adds it to the
// tool's result.
TEST_F(ProviderTest, LazyMiddlewareAttachesTheFirstAcquiredId) {
  SandboxMiddleware lazy;
  graph::RunScope scope;
  scope.context = {{"thread_id", "t5"}};
  EXPECT_TRUE(lazy.before_agent(graph::Json::object(), scope)->is_null());

  const graph::Json msg = graph::tool_message("done", "c1", "ls");
  // Imitates a tool that obtains a sandbox on first use and notes the id in the context.
  auto acquiring = [&](graph::RunScope& s) {
    s.context["sandbox_id"] = "local:default:t5";
    return graph::ToolOutput{msg, std::nullopt};
  };
  auto first = run_wrapped(lazy, graph::Json::object(), scope, acquiring);
  ASSERT_TRUE(first.ok());
  // A plain message cannot carry a state update, so it is turned into a command holding both the
  // message and the sandbox id.
  ASSERT_TRUE(first->command);
  EXPECT_EQ(first->command->update["sandbox"], (graph::Json{{"sandbox_id", "local:default:t5"}}));
  EXPECT_EQ(first->command->update["messages"], graph::Json::array({msg}));

  // The state already has the id, so the result passes through as the plain message it was.
  const graph::Json with_id = {{"sandbox", {{"sandbox_id", "local:default:t5"}}}};
  auto later = run_wrapped(lazy, with_id, scope, acquiring);
  EXPECT_FALSE(later->command);
  EXPECT_EQ(later->message, msg);

  graph::RunScope fresh;
  auto untouched = run_wrapped(lazy, graph::Json::object(), fresh, [&](graph::RunScope&) { return graph::ToolOutput{msg, std::nullopt}; });
  EXPECT_FALSE(untouched->command);

  // The context still has the id from the first call. A result that is already a command keeps its
  // own fields and its target node, and gains the sandbox entry.
  auto commanded = run_wrapped(lazy, graph::Json::object(), scope, [&](graph::RunScope&) {
    graph::Command c;
    c.update = {{"messages", graph::Json::array({msg})}, {"artifacts", {"a"}}};
    c.goto_node = "__end__";
    return graph::ToolOutput{graph::Json(), c};
  });
  EXPECT_EQ(commanded->command->update["artifacts"], graph::Json::array({"a"}));
  EXPECT_EQ(commanded->command->update["sandbox"]["sandbox_id"], "local:default:t5");
  EXPECT_EQ(commanded->command->goto_node, "__end__");

  // An update that is not an object has no place for a key, so it is handed on untouched.
  auto odd = run_wrapped(lazy, graph::Json::object(), scope, [&](graph::RunScope&) {
    graph::Command c;
    c.update = graph::Json::array({1});
    return graph::ToolOutput{graph::Json(), c};
  });
  EXPECT_EQ(odd->command->update, graph::Json::array({1}));
}

// In eager mode the sandbox is acquired before the agent runs, with thread and user taken from the
// context.
TEST_F(ProviderTest, EagerMiddlewareAcquiresBeforeTheAgent) {
  std::shared_ptr<SandboxProvider> p = make();
  // The middleware finds its provider through the process-wide slot, so the test's own provider
  // has to be installed there.
  set_sandbox_provider(p);
  SandboxMiddleware eager(false);
  graph::RunScope scope;
  scope.context = {{"thread_id", "t7"}, {"user_id", "u7"}};
  auto update = eager.before_agent(graph::Json::object(), scope);
  ASSERT_TRUE(update.ok()) << update.error();
  EXPECT_EQ(*update, (graph::Json{{"sandbox", {{"sandbox_id", "local:u7:t7"}}}}));
  // The first update is passed back as the state: an id already present means no second acquire
  // and a null update.
  EXPECT_TRUE(eager.before_agent(*update, scope)->is_null());
  graph::RunScope no_thread;
  // Without a thread id there is nothing to acquire for, and that is not an error.
  EXPECT_TRUE(eager.before_agent(graph::Json::object(), no_thread)->is_null());
  EXPECT_TRUE(eager.after_agent(*update, scope).ok());
  auto async_id = p->acquire_async("t8").get();
  EXPECT_EQ(*async_id, "local:default:t8");
  reset_sandbox_provider();
}

}  // namespace
}  // namespace kestrum::sandbox
