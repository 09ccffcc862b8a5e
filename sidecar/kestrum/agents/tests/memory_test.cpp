/*
 * Checks the memory feature from three sides: the hooks that hand conversations to a back end, the
 * choice and setup of that back end, and the JSON answers of the fact tools. The hook tests use a
 * manager that records its calls, reached through a getter that counts how often it is asked. The
 * back-end test works in a temporary directory and clears the process-wide manager before and
 * after use. The tool test runs each coroutine to its end on an event loop of its own, first over
 * the noop back end and then over the recording one.
 */
#include "sidecar/kestrum/agents/memory.hpp"

#include <filesystem>
#include <fstream>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "base/random.hpp"

namespace kestrum::agents::memory {
namespace {

namespace fs = std::filesystem;

// Counts what reaches it; holds facts for the duplicate check.
class CountingManager final : public MemoryManager {
 public:
  CountingManager() : MemoryManager(Json::object()) {}
  std::string class_name() const override { return "CountingManager"; }
  void add(const std::string& t, const Json& m, const Opt& a, const Opt& u, const Opt& trace) override {
    // Only the number of messages is kept, which is enough to tell whether a conversation arrived.
    adds.push_back({t, m.size(), a, u, trace});
  }
  void add_nowait(const std::string& t, const Json& m, const Opt& a, const Opt& u) override {
    nowaits.push_back({t, m.size(), a, u, std::nullopt});
  }
  std::string get_context(const Opt&, const Opt&, const Opt&) override { return {}; }
  Json search(const std::string&, long long, const Opt&, const Opt&, const Opt&) override { return Json::array(); }
  // The stored facts sit under "facts", where the tools look for an existing entry before adding
  // one.
  Json get_memory(const Opt&, const Opt&) override { return Json{{"facts", facts}}; }
  void delete_memory(const Opt&, const Opt&) override {}
  Json clear_memory(const Opt&, const Opt&) override { return Json::object(); }
  Json import_memory(const Json&, const Opt&, const Opt&) override { return Json::object(); }
  Json export_memory(const Opt&, const Opt&) override { return Json::object(); }
  bool shutdown_flush(double) override { return true; }
  struct Call {
    std::string thread;
    std::size_t messages;
    Opt agent, user, trace;
  };
  std::vector<Call> adds, nowaits;
  Json facts = Json::array();
};

config::MemoryConfig memory_config(bool enabled) {
  config::MemoryConfig c;
  c.enabled = enabled;
  c.manager_class = "noop";
  return c;
}

TEST(Memory, OffMeansTheManagerIsNeverReached) {
  auto counting = std::make_shared<CountingManager>();
  int asked = 0;
  // Counting here, not in the manager, shows that a disabled feature does not even ask for its
  // back end.
  auto get = [&]() -> std::shared_ptr<MemoryManager> {
    ++asked;
    return counting;
  };
  const Json state = {{"messages", Json::array({graph::make_message("human", "hi", "u1")})}};
  graph::RunScope scope;
  // The trace id has blanks around it on purpose: " trace-1 " has to arrive as "trace-1".
  scope.context = {{"thread_id", "t1"}, {"kestrum_trace_id", " trace-1 "}};
  MemoryMiddleware off(std::string("linvo"), memory_config(false), get);
  // A disabled middleware still succeeds, with JSON null as its value.
  EXPECT_TRUE(off.after_agent(state, scope)->is_null());
  middlewares::SummarizationEvent event;
  event.thread_id = "t1";
  event.messages_to_summarize = state["messages"];
  EXPECT_TRUE(memory_flush_hook(memory_config(false), get)(event).ok());
  // This has to come before the enabled calls below, which use the same getter and raise the
  // count.
  EXPECT_EQ(asked, 0);
  // On: the finished conversation and the messages about to be summarised reach the back end.
  MemoryMiddleware on(std::string("linvo"), memory_config(true), get);
  EXPECT_TRUE(on.after_agent(state, scope).ok());
  ASSERT_EQ(counting->adds.size(), 1u);
  EXPECT_EQ(counting->adds[0].thread, "t1");
  EXPECT_EQ(counting->adds[0].agent, "linvo");
  EXPECT_EQ(counting->adds[0].trace, "trace-1");
  EXPECT_TRUE(memory_flush_hook(memory_config(true), get)(event).ok());
  // The flush before summarising goes through add_nowait, while the end of a run goes through add,
  // so the two lists tell the paths apart.
  ASSERT_EQ(counting->nowaits.size(), 1u);
  EXPECT_EQ(counting->nowaits[0].messages, 1u);
  // Without a thread: nothing.
  graph::RunScope no_thread;
  // The empty scope has no thread_id; the call succeeds and the count stays at the 1 left by the
  // earlier add.
  EXPECT_TRUE(on.after_agent(state, no_thread).ok());
  EXPECT_EQ(counting->adds.size(), 1u);
}

TEST(Memory, TheConfiguredBackEndOrAClearRefusal) {
  EXPECT_TRUE(resolve_manager_class("noop").ok());
  EXPECT_TRUE(resolve_manager_class("kestrum.agents.memory.backends.noop:NoopMemoryManager").ok());
  // Three ways to be wrong: a mistyped short name, a known module with a missing attribute, and an
  // unknown module.
  for (const char* wrong : {"nopo", "kestrum.agents.memory.backends.noop.Missing", "some.module:Cls"}) {
    SCOPED_TRACE(wrong);
    auto r = resolve_manager_class(wrong);
    ASSERT_FALSE(r.ok());
    // The match stops after 'noop', so further registered names may follow in the list without
    // breaking the test.
    EXPECT_NE(r.error().find(std::string("memory.manager_class='") + wrong + "' is not a registered backend name (known: ['noop'"),
              std::string::npos);
    EXPECT_NE(r.error().find("refusing to silently fall back to a different storage backend"), std::string::npos);
  }
  // A dotted path splits at its last dot into module and attribute; the colon form below splits at
  // the colon.
  EXPECT_NE(resolve_manager_class("kestrum.agents.memory.backends.noop.Missing").error().find(
                ": attribute 'Missing' not found in 'kestrum.agents.memory.backends.noop'"),
            std::string::npos);
  EXPECT_NE(resolve_manager_class("some.module:Cls").error().find(": cannot import module 'some.module'"), std::string::npos);

  const fs::path home = fs::temp_directory_path() / ("mem-" + linvo::base::uuid_v4());
  fs::create_directories(home);
  // A missing and an empty storage_path both become the home directory, while a relative one is
  // joined to it: "mem" gives home/mem.
  EXPECT_EQ((*complete_backend_config(Json::object(), home.string()))["storage_path"], home.string());
  EXPECT_EQ((*complete_backend_config(Json{{"storage_path", ""}}, home.string()))["storage_path"], home.string());
  EXPECT_EQ((*complete_backend_config(Json{{"storage_path", "mem"}, {"k", 1}}, home.string()))["storage_path"], (home / "mem").string());
  // A plain file where the storage directory should be has to be refused.
  std::ofstream(home / "afile") << "x";
  EXPECT_FALSE(complete_backend_config(Json{{"storage_path", "afile"}}, home.string()).ok());
  // The manager is cached for the process, so one left by an earlier test would hide the settings
  // used here.
  reset_memory_manager();
  auto m = get_memory_manager(memory_config(false), home.string());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->class_name(), "NoopMemoryManager");
  EXPECT_EQ((*m)->backend_config()["storage_path"], home.string());
  EXPECT_EQ(m->get(), get_memory_manager(memory_config(false), home.string())->get());  // one per process
  // Dropping the manager before its directory goes keeps later tests from getting one that points
  // at a removed path.
  reset_memory_manager();
  fs::remove_all(home);
}

TEST(Memory, ToolsAnswerInJsonOnTheNoopBackEnd) {
  auto tools = get_memory_tools(std::make_shared<NoopMemoryManager>(Json::object()));
  ASSERT_EQ(tools.size(), 4u);
  // Runs one tool to completion: io.run() returns once the coroutine has finished, so the captured
  // references stay valid and out is filled before it is returned.
  auto run = [&](std::size_t i, Json args) {
    graph::RunScope scope;
    boost::asio::io_context io;
    Json out;
    // The call is built outside the coroutine: g++ 12 miscompiles braced temporaries inside one.
    const graph::ToolCall call{"c1", tools[i]->name(), args};
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      auto r = co_await tools[i]->ainvoke(call, scope);
      out = Json::parse(r->message["content"].get<std::string>());
    }, boost::asio::detached);
    io.run();
    return out;
  };
  struct Case {
    std::size_t tool;
    Json args;
    Json expect;
  };
  // Tools are picked by position: 0 searches, 1 creates, 2 updates, 3 deletes. Blank content gets
  // its own error rather than the "does not support" one, so it is checked before the back end's
  // abilities.
  const std::vector<Case> cases = {
      {0, {{"query", "x"}}, {{"results", Json::array()}, {"count", 0}}},
      {1, {{"content", "  "}}, {{"error", "empty content"}}},
      {1, {{"content", "likes tea"}}, {{"error", "memory backend NoopMemoryManager does not support create_fact"}}},
      {2, {{"fact_id", "f1"}}, {{"error", "memory backend NoopMemoryManager does not support update_fact"}}},
      {3, {{"fact_id", "f1"}}, {{"error", "memory backend NoopMemoryManager does not support delete_fact"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tools[c.tool]->name() + " " + c.args.dump());
    EXPECT_EQ(run(c.tool, c.args), c.expect);
  }
  auto counting = std::make_shared<CountingManager>();
  counting->facts = Json::array({Json{{"id", "f1"}, {"content", "Likes Tea"}}});
  auto dup = get_memory_tools(counting);
  // The run lambda holds tools by reference, so this assignment points it at the recording back
  // end.
  tools = dup;
  // "  likes tea " matches the stored "Likes Tea", so the comparison ignores outer blanks and
  // letter case.
  EXPECT_EQ(run(1, Json{{"content", "  likes tea "}}), (Json{{"error", "Duplicate fact"}}));
}

}  // namespace
}  // namespace kestrum::agents::memory
