/*
 * Opens the whole runtime from its settings and checks what start-up does with the stores: it
 * closes runs left active by an earlier process, refuses settings it cannot serve, and can work
 * without a database. Each test drives an event loop by hand through the spawn helpers and a
 * manual clock, then inspects the stores of the opened assembly directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/runtime/tests/runtime_test_support.hpp"
#include "sidecar/kestrum/runtime/run_repository.hpp"
#include "sidecar/kestrum/runtime/runtime_assembly.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"

namespace kestrum::runtime {
namespace {

using testing::spawn;
using testing::spawn_void;
namespace asio = boost::asio;

// A process that was killed mid-run leaves its rows active; the next start closes them, and
// marks the thread only when the closed run was the thread's newest.
TEST(RuntimeAssembly, AKilledProcessRunIsClosedAtTheNextStart) {
  testing::TempDir dir;
  RuntimeSettings s;
  // Must be the directory in which open_db places its file; otherwise the assembly would start on
  // a different database and find nothing to recover.
  s.database.sqlite_dir = (dir.path() / "data").string();
  {
    // The block ends before the assembly opens, so the first handle is released and only the
    // stored rows carry over, as after a killed process.
    auto db = testing::open_db(dir);
    RunRepository repo(db);
    ThreadMetaRepository threads(db);
    CurrentUserScope user("default");
    for (const auto& [run, thread, created] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"killed-newest", "t1", "2026-01-02T00:00:00+00:00"},
             {"killed-older", "t2", "2026-01-01T00:00:00+00:00"},
             {"done-newer", "t2", "2026-01-03T00:00:00+00:00"}}) {
      RunPut p;
      p.run_id = run;
      p.thread_id = thread;
      // Thread t2 gets a finished run dated 3 January, newer than its killed run of 1 January; t1
      // has only the killed one.
      p.status = run == "done-newer" ? RunStatus::success : RunStatus::running;
      p.created_at = created;
      ASSERT_TRUE(repo.put(p).ok());
    }
    ASSERT_TRUE(threads.create("t1").ok());
    ASSERT_TRUE(threads.create("t2").ok());
    ASSERT_TRUE(threads.update_status("t1", "running").ok());
    ASSERT_TRUE(threads.update_status("t2", "running").ok());
  }
  asio::io_context io;
  ManualClock clock;
  // The helper returns a pointer to an optional that holds the result. Check the optional first:
  // it is empty if start-up is still waiting when the loop runs dry.
  auto opened = spawn(io, open_runtime_assembly(s, io.get_executor(), clock));
  ASSERT_TRUE(opened->has_value());
  ASSERT_TRUE((**opened).ok()) << (**opened).error();
  auto& a = *(**opened).value();
  // Both running rows are recovered; the finished one is not.
  EXPECT_EQ(a.recovered.size(), 2u);
  auto row = a.run_store->get("killed-newest", NO_USER_FILTER);
  EXPECT_EQ((**row)["status"], "error");
  EXPECT_EQ((**row)["error"], kOrphanedRunError);
  EXPECT_EQ((**a.thread_store->get("t1", NO_USER_FILTER))["status"], "error");
  // The older run of t2 was closed, but its newest run is another one, so the thread status is
  // left as it was.
  EXPECT_EQ((**a.thread_store->get("t2", NO_USER_FILTER))["status"], "running");
  EXPECT_TRUE(*spawn_void(io, close_runtime_assembly(a)));
}

// A refusal comes back as an error result whose text starts with a code and a colon. Only the
// start is compared, so the rest of a message may change.
TEST(RuntimeAssembly, StartUpRefusals) {
  struct Case {
    const char* name;
    std::function<void(RuntimeSettings&)> set;
    std::string error_start;
  };
  const Case cases[] = {
      {"two workers on sqlite", [](RuntimeSettings& s) { s.gateway_workers = 2; },
       "GATEWAY_WORKERS:GATEWAY_WORKERS=2 requires database.backend='postgres', but database.backend is 'sqlite'."},
      {"redis bridge", [](RuntimeSettings& s) { s.stream_bridge = StreamBridgeSettings{"redis", 256, 60}; },
       "STREAM_BRIDGE_CONFIG:stream_bridge.type is set to 'redis'"},
      {"postgres without url", [](RuntimeSettings& s) { s.database.backend = "postgres"; },
       "DATABASE_CONFIG:database.postgres_url is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    RuntimeSettings s;
    // Set before the case's own change, so that each case differs from a plain SQLite set-up in
    // one setting.
    s.database.sqlite_dir = (dir.path() / "data").string();
    c.set(s);
    asio::io_context io;
    ManualClock clock;
    auto opened = spawn(io, open_runtime_assembly(s, io.get_executor(), clock));
    ASSERT_FALSE((**opened).ok());
    EXPECT_THAT((**opened).error(), ::testing::StartsWith(c.error_start));
  }
}

// Both backends are set to memory. No database is opened then, but a checkpointer must still be
// there.
TEST(RuntimeAssembly, MemoryBackendKeepsEverythingInProcess) {
  RuntimeSettings s;
  s.database.backend = "memory";
  s.run_events.backend = "memory";
  asio::io_context io;
  ManualClock clock;
  auto opened = spawn(io, open_runtime_assembly(s, io.get_executor(), clock));
  ASSERT_TRUE((**opened).ok()) << (**opened).error();
  auto& a = *(**opened).value();
  EXPECT_EQ(a.database, nullptr);
  EXPECT_NE(a.checkpointer, nullptr);
  EXPECT_NE(dynamic_cast<MemoryRunStore*>(a.run_store.get()), nullptr);
}

}  // namespace
}  // namespace kestrum::runtime
