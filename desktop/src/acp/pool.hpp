#pragma once
// Warm local agents for the batch jobs. `AcpPool` keeps, per command and arguments, a stack of
// idle agents; a job checks one out as an `AcpLease` once, sends every batch to it with
// `acp_call`, and the lease gives it back when the job ends. The most recently returned agent is
// handed out first; an agent marked broken is never handed out again.
//
// acp_pool_checkout and acp_call block their thread (they may start and initialise a process):
// run them on the blocking pool.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace linvo::platform {
class AbortSignal;
}

namespace linvo::app::llm {
struct ProviderReply;  // desktop/src/llm/provider_api.hpp
}  // namespace linvo::app::llm

namespace linvo::app::acp {

class AcpAgent;
struct AcpLaunch;

// One agent as the pool and the leases share it.
struct AcpPooledAgent {
  explicit AcpPooledAgent(std::unique_ptr<AcpAgent> a);
  ~AcpPooledAgent();  // terminates the process
  std::atomic<bool> broken{false};
  std::mutex turn;  // held by a call for a whole attempt
  std::unique_ptr<AcpAgent> agent;
  std::chrono::steady_clock::time_point idle_since{};  // set when it goes back to the pool
};

// A managed state, created empty at start-up. The mutex is held for one lookup and pop, or one
// push, never across a wait. Every idle agent is a running process holding memory, so the pool
// is bounded: at most `max_idle_per_key` agents of one launch and `max_idle_total` in all (past
// either, the agent idle the longest is ended), and an agent idle for `idle_expiry` is ended at
// the next checkout or return.
//
// A warm-up of a key that is still starting its agent is counted in `warming`: a checkout of that
// key which finds no idle agent waits for the warm-up to end (and `warmed` to be notified) and
// takes the agent it started, rather than start a second process beside it.
struct AcpPool {
  std::mutex mu;
  std::map<std::string, std::vector<std::shared_ptr<AcpPooledAgent>>> idle;  // oldest first
  std::map<std::string, std::size_t> warming;  // warm-ups under way, per key
  std::condition_variable warmed;              // a warm-up ended (or a waiting checkout was aborted)
  std::size_t max_idle_per_key = 6;  // as many as jobs can hold at once (AcpLimit)
  std::size_t max_idle_total = 12;
  std::chrono::steady_clock::duration idle_expiry = std::chrono::minutes(10);

  // Test seam: called with `mu` held each time a checkout (or a second warm-up) begins to wait
  // for a warm-up of its key, so that a test acts while it surely waits. It must not take `mu`.
  std::function<void()> TEST_on_wait_for_warm_up;
};

// The command, U+0001, then the arguments joined with U+0001 ("A\x01B\x01C"; "A\x01" without
// arguments). The time-out is not part of the key.
std::string acp_pool_key(const AcpLaunch& launch);

// An agent checked out for one job. Dropping the lease gives a sound agent back to its stack and
// terminates a broken one.
class AcpLease {
 public:
  AcpLease(std::shared_ptr<AcpPool> pool, std::string key, std::shared_ptr<AcpPooledAgent> agent);
  AcpLease(AcpLease&&) noexcept = default;
  AcpLease& operator=(AcpLease&& other) noexcept;
  AcpLease(const AcpLease&) = delete;
  AcpLease& operator=(const AcpLease&) = delete;
  ~AcpLease() { release(); }

  void release();
  const std::shared_ptr<AcpPooledAgent>& agent() const { return agent_; }

 private:
  friend base::Result<llm::ProviderReply> acp_call(const AcpLaunch&, AcpLease&, std::optional<std::string>&, bool,
                                              const std::string&, const std::string&, const platform::AbortSignal*);
  std::shared_ptr<AcpPool> pool_;
  std::string key_;
  std::shared_ptr<AcpPooledAgent> agent_;
};

// The most recently returned sound agent of the launch's key, or a new one started with
// acp_spawn, which `abort` (may be null) cuts short. While a warm-up of the key is starting its
// agent, the checkout waits for it and takes that agent; a warm-up that failed leaves the
// checkout to start its own. Errors: those of acp_spawn ("spawn
// <command>: ...", "本地 agent 初始化超时", "request aborted", ...).
base::Result<AcpLease> acp_pool_checkout(const std::shared_ptr<AcpPool>& pool, const AcpLaunch& launch,
                                         const platform::AbortSignal* abort = nullptr);

// The pooled call of one batch, in up to 3 attempts. A fresh attempt (empty session slot; the
// slot is emptied first when `shareSession` is false) opens a session and sends
// `firstTurnText`, then keeps the session id in the slot; an attempt on a kept session sends
// `followUpText`. A failed attempt replaces the agent with a new process and the next attempt is
// fresh. A time-out fails at once with "本地 agent 响应超时": that agent is terminated and
// replaced when the lease is used again, so nothing it still sends can reach a later answer.
// An aborted `abort` ends the agent at once (its whole process group) and fails with
// "request aborted", with no further attempt; the lease then starts a new agent if used again.
base::Result<llm::ProviderReply> acp_call(const AcpLaunch& launch, AcpLease& lease, std::optional<std::string>& session,
                                     bool shareSession, const std::string& firstTurnText,
                                     const std::string& followUpText, const platform::AbortSignal* abort = nullptr);

// Has an agent for the launch idle in the pool: checks one out and gives it back at once. A
// second warm-up of the key while the first one's agent starts waits for it and starts nothing.
base::Result<void> acp_warmup(const std::shared_ptr<AcpPool>& pool, const AcpLaunch& launch);

}  // namespace linvo::app::acp
