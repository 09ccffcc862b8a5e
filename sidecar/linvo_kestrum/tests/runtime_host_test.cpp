#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace linvo_kestrum
