// Model egress settlement, the quota extension and start-up recovery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/agent/staging/staged_files.hpp"
#include "desktop/src/agent/store/messages.hpp"
#include "desktop/src/agent/store/recovery.hpp"
#include "desktop/tests/agent_store_test_util.hpp"

namespace linvo::app::testing {
namespace {

namespace store = agent::store;
using agent::ModelEgressState;
using agent::TransitionOrigin;

// These tests insert rows straight into a fresh store, call the recovery and settlement functions
// on its path, and read back states, events and error texts. Egress rows are written with plain
// SQL, so one can start in whatever state a case needs or name a conversation that does not exist.
// Transitions then go through the store functions, which append the events that the assertions
// look for. Within a test the steps share one database and build on each other, so their order
// matters.
void egress(StoreEnv& env, const std::string& id, const std::string& conv, const std::string& state = "PREPARED") {
  env.exec("INSERT INTO model_egress (id, conversation_id, provider, request_hash, request_chars, call_seq, state, "
           "created_at) VALUES ('" + id + "', '" + conv + "', 'p', 'h', 1, 1, '" + state + "', 0)");
}

TEST(AgentStoreRecovery, SettleEgress) {
  StoreEnv env;
  const auto c = env.create();
  egress(env, "e1", c);
  egress(env, "e2", c);
  struct Case {
    std::string id;
    ModelEgressState target;
    TransitionOrigin origin;
    std::string want;
  };
  // The cases run in order on the same two rows. The first three are refused and leave e1
  // PREPARED, which is why the fourth can still acknowledge it. The fifth asks for a move that e2
  // is granted right after, so its refusal comes from e1's stored state and not from the origin.
  const Case cases[] = {
      {"e1", ModelEgressState::Acked, TransitionOrigin::System, "origin system not allowed for PREPARED->ACKED"},
      {"e1", ModelEgressState::Unknown, TransitionOrigin::Gateway, "origin gateway not allowed for PREPARED->UNKNOWN"},
      {"e1", ModelEgressState::Prepared, TransitionOrigin::System, "illegal transition PREPARED->PREPARED"},
      {"e1", ModelEgressState::Acked, TransitionOrigin::Gateway, ""},
      {"e1", ModelEgressState::Unknown, TransitionOrigin::System, "egress e1 already ACKED"},
      {"e2", ModelEgressState::Unknown, TransitionOrigin::System, ""},
      {"none", ModelEgressState::Unknown, TransitionOrigin::System, "Query returned no rows"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.want);
    auto r = store::model_egress_settle(env.path(), c, k.id, k.target, k.origin);
    EXPECT_EQ(r.ok() ? std::string() : r.error(), k.want);
  }
  // Only the acknowledged row gets a time in acked_at; settling to UNKNOWN leaves it null.
  EXPECT_THAT(env.rows("SELECT id || '|' || state || '|' || (acked_at IS NOT NULL) FROM model_egress ORDER BY id"),
              ::testing::ElementsAre("e1|ACKED|1", "e2|UNKNOWN|0"));
  // Seven calls leave two events, one for each accepted transition. A refused settlement must
  // append nothing.
  EXPECT_THAT(env.rows("SELECT actor || '|' || event_type || '|' || aggregate_type || '|' || from_state || '|' || "
                       "to_state FROM agent_event WHERE aggregate_type = 'model_egress' ORDER BY seq"),
              ::testing::ElementsAre("gateway|EGRESS_ACKED|model_egress|PREPARED|ACKED",
                                     "system|EGRESS_UNKNOWN|model_egress|PREPARED|UNKNOWN"));
}

TEST(AgentStoreRecovery, QuotaExtension) {
  StoreEnv env;
  ASSERT_OK(store::egress_quota_extend(env.path(), "any", 5, 100));
  ASSERT_OK(store::egress_quota_extend(env.path(), "any", 5, -3));
  // Zeroing the time lets the next call show that it writes updated_at even when it adds nothing.
  env.exec("UPDATE egress_quota_ext SET updated_at = 0");
  ASSERT_OK(store::egress_quota_extend(env.path(), "any", -1, -1));
  // Negative amounts count as zero and the rest add up: calls 5 + 5 + 0 = 10, chars 100 + 0 + 0 =
  // 100.
  EXPECT_EQ(env.one("SELECT extra_calls || '|' || extra_chars || '|' || (updated_at > 0) FROM egress_quota_ext"),
            "10|100|1");
}

TEST(AgentStoreRecovery, StartupSettlesEverythingOnce) {
  StoreEnv env;
  const auto c = env.create();
  egress(env, "e1", c);
  egress(env, "e2", c, "ACKED");
  // No conversation row backs this egress. Recovery has to succeed all the same and leave it
  // PREPARED.
  egress(env, "orphan", "no-such-conversation");
  env.exec("INSERT INTO provider_chain_state (chain_id, conversation_id, provider, model, state, created_at, "
           "updated_at) VALUES ('ch', '" + c + "', 'p', 'm', 'RUNNING', 0, 0)");
  // Two unfinished copies: one of an idle conversation, one of a conversation whose turn runs.
  const auto busy = env.create();
  // Submitting a message gives this conversation a running turn, and that is what protects its
  // CREATING copy below.
  ASSERT_OK(store::conversation_submit_user_message(env.path(), busy, "hi", "chat", test_driver()));
  TempDir staging{"staging"};
  for (const auto& [handle, conv] : {std::pair{"idle", c}, std::pair{"live", busy}}) {
    // The files really exist, so the test can tell a deleted copy from a row that was merely
    // marked.
    write_text(staging.path() / handle, "partial");
    env.exec("INSERT INTO staged_file (handle, conversation_id, display_name, staging_path, state, created_at) "
             "VALUES ('" + std::string(handle) + "', '" + conv + "', 'f', '" + (staging.path() / handle).string() +
             "', 'CREATING', 0)");
  }
  // The sealed file is named by two artifact inputs, a1 and a2, so it has to end as PINNED with a
  // refcount of 2.
  env.exec("INSERT INTO staged_file (handle, conversation_id, display_name, staging_path, state, created_at) "
           "VALUES ('sealed', '" + c + "', 'f', '/nonexistent', 'SEALED', 0)");
  env.artifact_row("a1");
  env.artifact_row("a2");
  env.exec("INSERT INTO artifact_staged_input (artifact_id, handle, raw_hash, created_at) VALUES ('a1', 'sealed', 'r', 0)");
  env.exec("INSERT INTO artifact_staged_input (artifact_id, handle, raw_hash, created_at) VALUES ('a2', 'sealed', 'r', 0)");

  auto r = store::conversation_store_startup_recovery(env.path());
  ASSERT_OK(r);
  EXPECT_EQ(*r, env.path());
  // Only the PREPARED egress of an existing conversation is settled; e2 was already ACKED and
  // keeps its state.
  EXPECT_THAT(env.rows("SELECT id || '|' || state FROM model_egress ORDER BY id"),
              ::testing::ElementsAre("e1|UNKNOWN", "e2|ACKED", "orphan|PREPARED"));
  EXPECT_EQ(env.one("SELECT state FROM provider_chain_state"), "UNKNOWN");
  EXPECT_EQ(env.one("SELECT actor || '|' || aggregate_id || '|' || from_state || '|' || to_state FROM agent_event "
                    "WHERE event_type = 'CHAIN_UNKNOWN'"),
            "system|ch|RUNNING|UNKNOWN");
  EXPECT_THAT(env.rows("SELECT handle || '|' || state || '|' || refcount FROM staged_file ORDER BY handle"),
              ::testing::ElementsAre("idle|DELETED|0", "live|CREATING|0", "sealed|PINNED|2"));
  EXPECT_FALSE(std::filesystem::exists(staging.path() / "idle"));
  EXPECT_TRUE(std::filesystem::exists(staging.path() / "live"));
  // A second start finds nothing left to settle. An equal event count shows that it does not
  // report the same transitions again.
  const auto events = env.count("SELECT COUNT(*) FROM agent_event");
  ASSERT_OK(store::conversation_store_startup_recovery(env.path()));
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM agent_event"), events);
  EXPECT_OK(store::conversation_projections_reconcile(env.conn()));
}

TEST(AgentStoreRecovery, StartupStopsAtABrokenProjection) {
  StoreEnv env;
  const auto c = env.create();
  egress(env, "e1", c);
  // Creating the conversation left one event, so a high-water mark of 9 contradicts an event log
  // that ends at 1.
  env.exec("UPDATE conversation SET event_hwm = 9");
  EXPECT_EQ(err(store::conversation_store_startup_recovery(env.path())),
            "INTEGRITY: conversation " + c + " hwm Some(9) != events end 1");
  // The projection check comes before any settlement: e1 is still PREPARED after the error, so a
  // broken store is not changed further.
  EXPECT_EQ(env.one("SELECT state FROM model_egress"), "PREPARED");
}

}  // namespace
}  // namespace linvo::app::testing
