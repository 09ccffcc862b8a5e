// Two processes submitting to one conversation of one "agent.sqlite". The test binary runs itself
// a second time in a helper mode (AgentStorePeer.Serve with LINVO_STORE_PEER set), as the run
// ledger's race tests do: the helper reads one step per line and answers with a line that begins
// "@@". One turn wins, the other side gets the busy text, and the ledger's and the projection's
// invariants hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "desktop/src/agent/store/messages.hpp"
#include "desktop/src/agent/store/recovery.hpp"
#include "desktop/tests/agent_store_test_util.hpp"
#include "desktop/tests/peer_process.hpp"

namespace linvo::app::testing {
namespace {

constexpr const char* kStorePeerEnv = "LINVO_STORE_PEER";

std::string submit(const std::filesystem::path& db, const std::string& conv) {
  auto r = agent::store::conversation_submit_user_message(db, conv, "from the other side", "chat", test_driver());
  return r.ok() ? "ok " + r->execution_id : "err " + r.error();
}

TEST(AgentStorePeer, Serve) {
  if (std::getenv(kStorePeerEnv) == nullptr) GTEST_SKIP() << "helper mode of the cross-process store tests";
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    std::istringstream in(line);
    std::string op, db, conv;
    in >> op >> db >> conv;
    std::cout << "@@" << (op == "submit" ? submit(db, conv) : "err unknown step " + op) << std::endl;
  }
}

struct StorePeer : PeerProcess {
  StorePeer() : PeerProcess(kStorePeerEnv, "AgentStorePeer.Serve") {}
};

int store_rounds() {
  const char* v = std::getenv("LINVO_LEDGER_RACE_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 3;
}

TEST(AgentStoreRace, TwoProcessesSubmitOneTurnWins) {
  StorePeer peer;
  for (int i = 0; i < store_rounds(); ++i) {
    StoreEnv env;
    const auto conv = env.create();
    peer.send("submit " + env.path().string() + " " + conv);
    const std::string mine = submit(env.path(), conv);
    const std::string theirs = peer.reply();
    SCOPED_TRACE(mine + " / " + theirs);
    const bool i_won = mine.rfind("ok ", 0) == 0;
    const std::string& win = i_won ? mine : theirs;
    const std::string& lose = i_won ? theirs : mine;
    ASSERT_THAT(win, ::testing::StartsWith("ok "));
    EXPECT_EQ(lose, "err CONVERSATION_BUSY: 上一条还在回复中:" + win.substr(3));
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM message"), 1);
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM acl_execution"), 1);
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM sensitive_blob"), 2);  // the title and the one message
    EXPECT_THAT(ledger_invariant_violations(env.conn()), ::testing::IsEmpty());
    EXPECT_OK(agent::store::conversation_projections_reconcile(env.conn()));
  }
}

}  // namespace
}  // namespace linvo::app::testing
