#include "desktop/src/acp/pool.hpp"

#include "desktop/src/acp/agent.hpp"
#include "desktop/src/llm/provider_api.hpp"
#include "platform/http_client.hpp"

namespace linvo::app::acp {

namespace {

// Takes out of `pool` (locked by the caller) every idle agent past its expiry, then the longest
// idle ones while a key or the whole pool is over its cap. They are returned so that the caller
// ends them after unlocking: ending a process waits for it.
std::vector<std::shared_ptr<AcpPooledAgent>> trim_locked(AcpPool& pool) {
  std::vector<std::shared_ptr<AcpPooledAgent>> out;
  const auto now = std::chrono::steady_clock::now();
  std::size_t total = 0;
  for (auto& [key, stack] : pool.idle) {
    std::erase_if(stack, [&](std::shared_ptr<AcpPooledAgent>& a) {
      if (now - a->idle_since < pool.idle_expiry) return false;
      out.push_back(std::move(a));
      return true;
    });
    while (stack.size() > pool.max_idle_per_key) {
      out.push_back(std::move(stack.front()));
      stack.erase(stack.begin());
    }
    total += stack.size();
  }
  while (total > pool.max_idle_total) {
    std::vector<std::shared_ptr<AcpPooledAgent>>* oldest = nullptr;
    for (auto& [key, stack] : pool.idle)
      if (!stack.empty() && (!oldest || stack.front()->idle_since < oldest->front()->idle_since)) oldest = &stack;
    out.push_back(std::move(oldest->front()));
    oldest->erase(oldest->begin());
    --total;
  }
  std::erase_if(pool.idle, [](const auto& kv) { return kv.second.empty(); });
  return out;
}

}  // namespace

AcpPooledAgent::AcpPooledAgent(std::unique_ptr<AcpAgent> a) : agent(std::move(a)) {}
AcpPooledAgent::~AcpPooledAgent() = default;

std::string acp_pool_key(const AcpLaunch& launch) {
  std::string key = launch.command;
  key.push_back('\x01');
  for (std::size_t i = 0; i < launch.args.size(); ++i) {
    if (i > 0) key.push_back('\x01');
    key.append(launch.args[i]);
  }
  return key;
}

AcpLease::AcpLease(std::shared_ptr<AcpPool> pool, std::string key, std::shared_ptr<AcpPooledAgent> agent)
    : pool_(std::move(pool)), key_(std::move(key)), agent_(std::move(agent)) {}

AcpLease& AcpLease::operator=(AcpLease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    key_ = std::move(other.key_);
    agent_ = std::move(other.agent_);
  }
  return *this;
}

void AcpLease::release() {
  std::shared_ptr<AcpPooledAgent> agent = std::move(agent_);
  if (!agent || !pool_) return;
  if (agent->broken.load()) return;  // dropped here: the process ends with the last handle
  // Returned in whatever state it is in; its session is not closed.
  agent->idle_since = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<AcpPooledAgent>> ended;
  {
    std::lock_guard lk(pool_->mu);
    pool_->idle[key_].push_back(std::move(agent));
    ended = trim_locked(*pool_);
  }
  ended.clear();  // the processes end here, outside the pool's lock
}

namespace {

// Pops the most recently returned sound agent of `key` from `pool` (locked by the caller). The
// broken ones popped on the way, and idle ones that ended by themselves (reaped here rather than
// left as zombies until a call on them fails), go onto `discarded`.
std::shared_ptr<AcpPooledAgent> pop_sound_locked(AcpPool& pool, const std::string& key,
                                                 std::vector<std::shared_ptr<AcpPooledAgent>>& discarded) {
  auto it = pool.idle.find(key);
  while (it != pool.idle.end() && !it->second.empty()) {
    auto candidate = std::move(it->second.back());
    it->second.pop_back();
    if (!candidate->broken.load() && !candidate->agent->process().exited()) return candidate;
    discarded.push_back(std::move(candidate));
  }
  return nullptr;
}

// A sound idle agent of `key`, waited for while a warm-up of the key is starting one; null when
// there is none to be had, or `abort` fired while waiting. A `warm_up` that finds none is counted
// as under way before the pool is unlocked, so that the checkouts after it wait for its agent.
std::shared_ptr<AcpPooledAgent> take_idle(const std::shared_ptr<AcpPool>& pool, const std::string& key,
                                          const platform::AbortSignal* abort, bool warm_up) {
  std::vector<std::shared_ptr<AcpPooledAgent>> discarded;  // terminated after the pool is unlocked
  std::shared_ptr<AcpPooledAgent> found;
  {
    // The waker takes the lock, so that a checkout between its look at the signal and its wait
    // cannot miss the wake.
    const platform::AbortWatch watch(abort, [p = pool.get()] {
      std::lock_guard lk(p->mu);
      p->warmed.notify_all();
    });
    std::unique_lock lk(pool->mu);
    discarded = trim_locked(*pool);
    for (;;) {
      found = pop_sound_locked(*pool, key, discarded);
      if (found || !pool->warming.contains(key) || (abort && abort->aborted())) break;
      if (pool->TEST_on_wait_for_warm_up) pool->TEST_on_wait_for_warm_up();
      pool->warmed.wait(lk);
    }
    if (!found && warm_up) ++pool->warming[key];
  }
  discarded.clear();
  return found;
}

// Ends the count of a warm-up taken by take_idle, however the start went, and wakes the
// checkouts waiting for it.
struct WarmingDone {
  ~WarmingDone() {
    {
      std::lock_guard lk(pool->mu);
      auto it = pool->warming.find(key);
      if (it != pool->warming.end() && --it->second == 0) pool->warming.erase(it);
    }
    pool->warmed.notify_all();
  }
  const std::shared_ptr<AcpPool>& pool;
  const std::string& key;
};

}  // namespace

base::Result<AcpLease> acp_pool_checkout(const std::shared_ptr<AcpPool>& pool, const AcpLaunch& launch,
                                         const platform::AbortSignal* abort) {
  std::string key = acp_pool_key(launch);
  if (auto found = take_idle(pool, key, abort, false)) return AcpLease(pool, std::move(key), std::move(found));
  if (abort && abort->aborted()) return base::Error{kAcpAborted};
  LINVO_ASSIGN_OR_RETURN(std::unique_ptr<AcpAgent> agent, acp_spawn(launch, abort));
  return AcpLease(pool, std::move(key), std::make_shared<AcpPooledAgent>(std::move(agent)));
}

namespace {

struct Attempt {
  base::Result<AcpTurn> turn = base::Error{""};
  bool timed_out = false;
};

// One attempt on one agent, holding its turn lock from the first request to the last answer.
Attempt attempt_on(const AcpLaunch& launch, AcpPooledAgent& pooled, std::optional<std::string>& session,
                   const std::string& firstTurnText, const std::string& followUpText) {
  std::lock_guard lk(pooled.turn);
  AcpAgent& agent = *pooled.agent;
  Attempt a;
  if (session) {
    AcpDeadline d = AcpDeadline::for_launch(launch);
    a.turn = acp_session_prompt(agent, *session, followUpText, d);
    a.timed_out = d.fired;
    return a;
  }
  AcpDeadline d = AcpDeadline::for_launch(launch);
  auto sid = acp_session_new(agent, d);
  if (!sid) {
    a.turn = std::move(sid).take_error();
    a.timed_out = d.fired;
    return a;
  }
  AcpDeadline d2 = AcpDeadline::for_launch(launch);
  a.turn = acp_session_prompt(agent, *sid, firstTurnText, d2);
  a.timed_out = d2.fired;
  // Kept even without sharing: the next attempt empties it first.
  if (a.turn) session = std::move(*sid);
  return a;
}

}  // namespace

base::Result<llm::ProviderReply> acp_call(const AcpLaunch& launch, AcpLease& lease, std::optional<std::string>& session,
                                     bool shareSession, const std::string& firstTurnText,
                                     const std::string& followUpText, const platform::AbortSignal* abort) {
  const auto aborted = [abort] { return abort && abort->aborted(); };
  if (aborted()) return base::Error{kAcpAborted};
  // A lease left without an agent (its agent timed out, or a replacement could not start)
  // starts a new one first.
  if (!lease.agent_) {
    LINVO_ASSIGN_OR_RETURN(std::unique_ptr<AcpAgent> fresh, acp_spawn(launch, abort));
    lease.agent_ = std::make_shared<AcpPooledAgent>(std::move(fresh));
    session.reset();
  }
  std::string last_failure;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (!shareSession) session.reset();
    std::shared_ptr<AcpPooledAgent> pooled = lease.agent_;
    Attempt a = [&] {
      // Ending the process is what wakes the attempt's read; the agent is broken from then on.
      const platform::AbortWatch watch(abort, [p = pooled.get()] {
        p->broken.store(true);
        p->agent->process().kill_from_other_thread();
      });
      return attempt_on(launch, *pooled, session, firstTurnText, followUpText);
    }();
    if (a.turn) return llm::ProviderReply{std::move(a.turn->message), std::move(a.turn->thought), llm::MetaJson{}};

    pooled->broken.store(true);
    lease.agent_.reset();
    pooled.reset();  // the last handle: the process is terminated now
    if (aborted()) {
      session.reset();
      return base::Error{kAcpAborted};
    }
    if (a.timed_out) {
      // No retry. The agent may still be working on the request: it is gone, and with it any
      // late answer, and the session it held.
      session.reset();
      return base::Error{kAcpReplyTimeout};
    }
    last_failure = a.turn.error();
    LINVO_ASSIGN_OR_RETURN(std::unique_ptr<AcpAgent> replacement, acp_spawn(launch, abort));
    lease.agent_ = std::make_shared<AcpPooledAgent>(std::move(replacement));
    session.reset();
  }
  return base::Error{last_failure};
}

base::Result<void> acp_warmup(const std::shared_ptr<AcpPool>& pool, const AcpLaunch& launch) {
  const std::string key = acp_pool_key(launch);
  if (auto found = take_idle(pool, key, nullptr, true)) {
    AcpLease(pool, key, std::move(found)).release();
    return {};
  }
  // Counted as under way from here on: the agent goes idle before the count ends, so that a
  // checkout woken by the end finds it.
  const WarmingDone done{pool, key};
  LINVO_ASSIGN_OR_RETURN(std::unique_ptr<AcpAgent> agent, acp_spawn(launch));
  AcpLease(pool, key, std::make_shared<AcpPooledAgent>(std::move(agent))).release();
  return {};
}

}  // namespace linvo::app::acp
