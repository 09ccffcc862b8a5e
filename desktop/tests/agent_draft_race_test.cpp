// Concurrent writers of one draft revision: two threads, and two processes on one database file
// (the test binary run again as a helper), each patch against the same revision; exactly one
// wins and the other gets REVISION_CONFLICT. And an apply of a proposal against its reject.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <sstream>
#include <thread>

#include "desktop/src/agent/draft_ops/proposals.hpp"
#include "desktop/tests/agent_draft_test_util.hpp"
#include "desktop/tests/peer_process.hpp"

namespace linvo::app::testing {
namespace {

namespace draft = agent::draft;
using json = nlohmann::json;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// The variable turns the Serve test into the helper. The parent passes the same name to
// PeerProcess, so both sides must use this constant.
constexpr const char* kDraftPeerEnv = "LINVO_DRAFT_PEER";

// Success and failure become one line of text, so that a result can cross the process boundary and
// both race tests can compare it in the same way.
std::string outcome(const base::Result<draft::PatchOutcome>& r) {
  return r.ok() ? "ok " + std::to_string(r->revision) : r.error();
}
std::string decision_patch(const std::string& key, const std::string& decision) {
  return json{{"ops", {{{"op", "set_decision"}, {"item_key", key}, {"decision", decision}}}}}.dump();
}

TEST(AgentDraftPeer, Serve) {
  // In an ordinary run the variable is unset, and the test skips itself before it would wait on
  // standard input.
  if (std::getenv(kDraftPeerEnv) == nullptr) GTEST_SKIP() << "helper mode of the cross-process draft tests";
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    std::istringstream in(line);
    // The request is split at white space, so none of its four fields may contain any. The order
    // must match what the parent sends: database path, draft, revision, item key.
    std::string db, draft_id, key;
    std::int64_t rev = 0;
    in >> db >> draft_id >> rev >> key;
    auto r = draft::draft_apply_patch(db, "c1", draft_id, rev, decision_patch(key, "rejected"), "user_ui");
    // The mark sets the reply apart from the test framework's own lines on the same output.
    // std::endl flushes it, otherwise the parent could wait for a reply still held in the buffer.
    std::cout << "@@" << outcome(r) << std::endl;
  }
}

// For revision 1 one writer must report "ok 2" and the other a conflict that expects 1 and finds
// 2, in either order. The row count equals the revision because creation wrote the first row, so a
// loser that left a partial revision would show up here.
void expect_one_draft_winner(DraftEnv& env, const std::string& draft_id, std::int64_t rev, const std::string& a,
                       const std::string& b) {
  const std::string conflict =
      "REVISION_CONFLICT: 期望修订 " + std::to_string(rev) + " 但当前是 " + std::to_string(rev + 1) + ";请刷新后重试";
  EXPECT_THAT((std::vector<std::string>{a, b}), UnorderedElementsAre("ok " + std::to_string(rev + 1), conflict));
  EXPECT_EQ(env.count("SELECT current_revision FROM draft WHERE id='" + draft_id + "'"), rev + 1);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM draft_revision WHERE draft_id='" + draft_id + "'"), rev + 1);
}

TEST(AgentDraftRace, TwoThreadsPatchOneRevision) {
  DraftEnv env;
  const auto d = env.term_draft(50);
  const auto key = env.key(d.id, 0);
  for (std::int64_t rev = 1; rev <= 4; ++rev) {
    SCOPED_TRACE(rev);
    // The latch holds both threads until the second arrives, so that their patches overlap. Each
    // writes its own string, and these are read after the joins.
    std::latch go(2);
    std::string a, b;
    auto run = [&](std::string& out, const char* decision) {
      go.arrive_and_wait();
      out = outcome(draft::draft_apply_patch(env.path(), "c1", d.id, rev, decision_patch(key, decision), "user_ui"));
    };
    std::thread t1(run, std::ref(a), "accepted"), t2(run, std::ref(b), "rejected");
    t1.join();
    t2.join();
    expect_one_draft_winner(env, d.id, rev, a, b);
  }
}

TEST(AgentDraftRace, TwoProcessesPatchOneRevision) {
  DraftEnv env;
  const auto d = env.term_draft(50);
  const auto key = env.key(d.id, 0);
  PeerProcess peer(kDraftPeerEnv, "AgentDraftPeer.Serve");
  for (std::int64_t rev = 1; rev <= 4; ++rev) {
    SCOPED_TRACE(rev);
    // The request goes out before this process starts its own patch, and the reply is collected
    // afterwards. Waiting for the reply first would put the writers one after the other and remove
    // the race.
    peer.send(env.path().string() + " " + d.id + " " + std::to_string(rev) + " " + key);
    const auto mine =
        outcome(draft::draft_apply_patch(env.path(), "c1", d.id, rev, decision_patch(key, "accepted"), "user_ui"));
    expect_one_draft_winner(env, d.id, rev, peer.reply(), mine);
  }
}

TEST(AgentDraftRace, ApplyAgainstRejectOfOneProposal) {
  DraftEnv env;
  const auto d = env.term_draft(3);
  const auto key = env.key(d.id, 0);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // The revision is read again each round, because it moves on when the apply wins and stays
    // when the reject does.
    const auto rev = env.count("SELECT current_revision FROM draft");
    auto p = draft::draft_propose_patch(env.path(), "c1", d.id, rev, decision_patch(key, "accepted"));
    ASSERT_OK(p);
    const std::string id = (*p)["proposalId"];
    std::latch go(2);
    // Both results start as errors, so a thread that never stored its outcome cannot pass for a
    // success.
    base::Result<draft::PatchOutcome> applied = base::Error{"not run"};
    base::Result<void> rejected = base::Error{"not run"};
    std::thread t1([&] {
      go.arrive_and_wait();
      applied = draft::draft_apply_proposal(env.path(), "c1", id);
    });
    std::thread t2([&] {
      go.arrive_and_wait();
      rejected = draft::draft_reject_proposal(env.path(), "c1", id);
    });
    t1.join();
    t2.join();
    const auto state = env.one("SELECT state FROM draft_patch_proposal WHERE id='" + id + "'");
    // Whatever the interleaving, the row tells the truth about what happened to the draft.
    EXPECT_NE(applied.ok(), rejected.ok());
    // The proposal's state, the loser's error and the draft's revision must tell one story: an
    // applied proposal moves the draft by exactly one, a rejected one leaves it alone.
    if (applied.ok()) {
      EXPECT_EQ(state, "APPLIED");
      EXPECT_EQ(err(rejected), "PROPOSAL_NOT_PENDING");
      EXPECT_EQ(env.count("SELECT current_revision FROM draft"), rev + 1);
    } else {
      EXPECT_EQ(state, "REJECTED");
      EXPECT_EQ(env.count("SELECT current_revision FROM draft"), rev);
    }
  }
}

}  // namespace
}  // namespace linvo::app::testing
