#pragma once
// Helpers of the run driver's tests: a driver pointed at a fake sidecar, a ledger with turns, a
// test pause that counts the waits instead of sleeping, and sinks that record what they got.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "desktop/src/agent/driver/client.hpp"
#include "desktop/tests/agent_ledger_test_util.hpp"
#include "desktop/tests/fake_sidecar/fake_sidecar.hpp"

namespace linvo::app::testing {

inline FakeSidecarIdentity test_sidecar_identity() { return {"boot-nonce-1", "1.0.0", kDigest, "internal-token"}; }

struct DriverEnv : LedgerEnv {
  FakeSidecar sidecar{test_sidecar_identity()};
  agent::driver::DriverPtr driver;
  std::mutex mu;
  int pauses = 0;
  std::vector<agent::driver::StreamDelta> deltas;
  std::vector<agent::driver::ShellState> shells;

  DriverEnv() {
    const auto id = sidecar.identity();
    auto d = agent::driver::create({sidecar.base_url(), id.internal_token, id.boot_nonce, id.driver_version,
                                        id.harness_digest});
    EXPECT_TRUE(d.ok()) << err(d);
    if (d.ok()) driver = *d;
    driver->TEST_set_pause([this](std::chrono::milliseconds) {
      std::lock_guard lk(mu);
      ++pauses;
    });
    agent::driver::set_stream_delta_sink(*driver, [this](agent::driver::StreamDelta x) {
      std::lock_guard lk(mu);
      deltas.push_back(std::move(x));
    });
    agent::driver::set_shell_state_sink(*driver, [this](agent::driver::ShellState x) {
      std::lock_guard lk(mu);
      shells.push_back(std::move(x));
    });
  }

  // A turn bound to sidecar run `run` in a session mapped to thread `thread`, with its grant.
  agent::OpenedTurn bound_turn(const std::string& run, const std::string& thread = "thread-1",
                               const std::string& conversation = "c1") {
    auto t = open_turn(conversation);
    auto b = agent::ledger_bind_driver_run(store, t.run_attempt_id, run, "1.0.0", kDigest);
    EXPECT_TRUE(b.ok()) << err(b);
    auto th = agent::ledger_bind_session_thread(store, t.session_id, thread, "1.0.0", kDigest);
    EXPECT_TRUE(th.ok()) << err(th);
    return t;
  }

  agent::DriverContext context(const std::string& run_attempt_id) {
    auto c = agent::runtime_store_connect(store);
    EXPECT_TRUE(c.ok()) << err(c);
    auto ctx = agent::ledger_driver_context_find(c->sql(), agent::DriverContextSelector::ByRunAttempt, run_attempt_id);
    EXPECT_TRUE(ctx.ok()) << err(ctx);
    return ctx.ok() ? *ctx : agent::DriverContext{};
  }

  std::string cursor(const std::string& run) {
    return one("SELECT gap_state || '|' || COALESCE(run_status, '') FROM acl_event_cursor WHERE driver_run_id = '" +
               run + "'");
  }
};

}  // namespace linvo::app::testing
