/*
 * Tests the gate that agent commands pass through to get the shared agent context. A pass looks at
 * the switch in settings.json, takes a lease on a lock file, runs the recovery that creates the
 * database, and then publishes one context for the app. The tests stop it at these stages with a
 * closed switch, a lease held by a child process and a database that cannot be opened, and then
 * let eight threads race through an open gate. After each refusal they look for traces: files on
 * disk, a published context or a started reconcile loop.
 */
#include "desktop/src/agent/commands/gate.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <latch>
#include <thread>

#include "desktop/src/agent/commands/tests/commands_test_env.hpp"

namespace linvo::app::testing {
namespace {

using agent::commands::pet_agent_acquire;

TEST(AgentGate, OnlyTheJsonTrueSwitchOpensTheGateAndAClosedGateTouchesNothing) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"state":{"petAgentEnabled":true}})", true},   {R"({"state":{"petAgentEnabled":"true"}})", false},
      {R"({"state":{"petAgentEnabled":1}})", false},     {R"({"state":{}})", false},
      {R"({"state":{"petAgentEnabled":true})", false},  // malformed
      {nullptr, false},                                  // no settings.json
  };
  for (const auto& [text, open] : cases) {
    SCOPED_TRACE(text ? text : "<missing>");
    CommandsEnv env;
    if (text) env.set_settings(text);
    else std::filesystem::remove(env.data_dir / "settings.json");
    // A fresh environment per case matters here, since files left by an open case would break the
    // checks of a closed one.
    auto r = pet_agent_acquire(env.app, env.pet());
    EXPECT_EQ(r.ok(), open) << error_of(r);
    if (!open) {
      EXPECT_EQ(r.error(), "PET_AGENT_DISABLED");
      EXPECT_FALSE(std::filesystem::exists(env.db_path()));
      EXPECT_FALSE(std::filesystem::exists(env.data_dir / "agent.profile-lease.pet-lock"));
    } else {
      EXPECT_TRUE(std::filesystem::exists(env.data_dir / "agent.profile-lease.pet-lock"));
    }
  }
}

TEST(AgentGate, AnotherProcessHoldingTheLeaseMakesEveryPassBusyUntilItExits) {
  CommandsEnv env;
  const auto lease = env.data_dir / "agent.profile-lease.pet-lock";
  // The child reports its lock result through ready, then blocks on release, so the parent decides
  // how long the lease stays held.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const std::string lease_path = lease.string();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls after fork: the parent has threads.
    int fd = ::open(lease_path.c_str(), O_RDWR | O_CREAT, 0644);
    // Zeroed in full because F_OFD_SETLK requires l_pid to be 0.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    char c = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried the lock; without this wait the first acquire could run
  // before the lease is taken.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  // Two passes, so that a busy result is shown not to change what the next pass sees.
  for (int i = 0; i < 2; ++i) {
    auto r = pet_agent_acquire(env.app, env.pet());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), agent::commands::kProfileBusy);
  }
  EXPECT_FALSE(std::filesystem::exists(env.db_path())) << "no recovery while busy";
  EXPECT_EQ(g_reconcile_starts.load(), 0);
  EXPECT_EQ(agent::commands::pet_agent_state_get(env.app), nullptr);

  (void)!::write(release[1], "x", 1);
  // The lock belongs to the open file description, which goes away when the child exits. Waiting
  // for that exit makes the next acquire certain to find the lease free.
  int status = 0;
  ::waitpid(child, &status, 0);
  auto r = pet_agent_acquire(env.app, env.pet());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(std::filesystem::exists(env.db_path()));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST(AgentGate, ConcurrentFirstCallersShareOneContextAndOneLoop) {
  CommandsEnv env;
  ASSERT_EQ(agent::commands::pet_agent_state_get(env.app), nullptr);
  constexpr int kCallers = 8;
  // Holds the threads until all eight have arrived, so that they compete for the first pass.
  std::latch go(kCallers);
  std::vector<agent::commands::AgentStorePtr> got(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    // The index is captured by value because the loop goes on changing it; each thread writes its
    // own slot, so got needs no lock.
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      auto r = pet_agent_acquire(env.app, env.pet());
      if (r.ok()) got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& p : got) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p.get(), got[0].get());
  }
  EXPECT_EQ(got[0]->db_path, env.db_path());
  EXPECT_EQ(agent::commands::pet_agent_state_get(env.app).get(), got[0].get());
  // The loop runs on a detached thread: wait for its start, then no second one may follow.
  g_reconcile_starts.wait(0);
  ASSERT_TRUE(pet_agent_acquire(env.app, env.pet()).ok());
  EXPECT_EQ(g_reconcile_starts.load(), 1);
}

TEST(AgentGate, AFailedRecoveryIsRunAgainByTheNextPass) {
  CommandsEnv env;
  // A folder where the database file should be: the recovery cannot open it.
  std::filesystem::create_directories(env.db_path());
  auto first = pet_agent_acquire(env.app, env.pet());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(agent::commands::pet_agent_state_get(env.app), nullptr);
  // remove deletes a folder only when it is empty, so this step also relies on the failed recovery
  // having put nothing inside.
  std::filesystem::remove(env.db_path());
  auto second = pet_agent_acquire(env.app, env.pet());
  EXPECT_TRUE(second.ok()) << second.error();
}

}  // namespace
}  // namespace linvo::app::testing
