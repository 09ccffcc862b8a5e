// Permission batches, the resume outbox with its progress guard, and the execution cancel.
#include <gmock/gmock.h>
#include <functional>
#include <gtest/gtest.h>

#include "desktop/src/agent/ledger/cancel.hpp"
#include "desktop/src/agent/ledger/resume.hpp"
#include "desktop/src/agent/ledger/sweeps.hpp"
#include "desktop/src/agent/permission/decision.hpp"
#include "desktop/tests/agent_ledger_test_util.hpp"

namespace linvo::app::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Shared by approve_all, which pairs this one approval with every index it generates.
const agent::records::PermissionDecision kApproveDecision{agent::records::PermissionApprove{}};

// Builds one approval per action, numbered 0 to n - 1, so approve_all(2) gives indexes 0 and 1.
// Callers pass n equal to the number of tools in the batch they decide.
std::vector<agent::records::PermissionBatchDecisionInput> approve_all(std::size_t n) {
  std::vector<agent::records::PermissionBatchDecisionInput> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({i, kApproveDecision});
  return out;
}

// Covers the refusals that come before anything is stored: a broken index sequence, an empty
// action list, and an attempt that belongs to another execution. The closing count shows that none
// of the three left a batch row behind.
TEST(AgentLedgerPermissions, ActionOrderIsCheckedFirst) {
  LedgerEnv env;
  auto t = env.running_turn();
  auto r = env.batch_request(t, "b1", {"ls", "ls"});
  // Index 2 at position 1 breaks the sequence. The tool names are both "ls", so the index is what
  // tells the two actions apart.
  r.actions[1].item_index = 2;
  EXPECT_EQ(agent::ledger_request_permission_batch(env.store, r).error(), "PERMISSION_ACTION_ORDER_INVALID");
  // An empty list gets the same error as a bad order, so a batch holds at least one action.
  r.actions.clear();
  EXPECT_EQ(agent::ledger_request_permission_batch(env.store, r).error(), "PERMISSION_ACTION_ORDER_INVALID");
  auto other = env.open_turn("c2");
  // The fourth argument replaces the attempt: the request names the execution of t but the attempt
  // opened for c2.
  auto mismatch = env.batch_request(t, "b2", {"ls"}, other.run_attempt_id);
  EXPECT_EQ(agent::ledger_request_permission_batch(env.store, mismatch).error(), "PERMISSION_ATTEMPT_BINDING_MISMATCH");
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM permission_batch"), 0);
}

// A request is keyed by its interrupt and batch ids. Sending the same one again succeeds without a
// new event, while the same ids with different content are refused. The test goes from the first
// request through the replay and the altered copies to a second interrupt of the same checkpoint.
TEST(AgentLedgerPermissions, RequestParksTheRunAndReplaysAreNoOps) {
  LedgerEnv env;
  auto t = env.running_turn();
  auto req = env.batch_request(t, "b1", {"bash", "read_file"});
  ASSERT_OK(agent::ledger_request_permission_batch(env.store, req));
  // The request moves attempt, execution and turn together; the turn's state is the last of the
  // three parts.
  EXPECT_EQ(env.chain(t), "INTERRUPTED|INTERRUPTED|INTERRUPTED");
  EXPECT_EQ(env.one("SELECT checkpoint_id FROM acl_run_attempt"), "ckpt-b1");
  // The batch is born PENDING, so the event has no earlier state, and the query prints the null as
  // text.
  EXPECT_THAT(env.rows("SELECT event_type, actor, IFNULL(from_state, 'NULL'), to_state FROM agent_event"),
              ElementsAre("PERMISSION_BATCH_REQUESTED|system|NULL|PENDING"));
  // The identical request is accepted again, and the event count stays at 1.
  ASSERT_OK(agent::ledger_request_permission_batch(env.store, req));
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM agent_event"), 1);

  // Each row alters a fresh copy of the stored request, so the changes don't add up. A different
  // tool or subject is an action conflict; a different checkpoint, batch id or number of actions
  // for the same interrupt is an identity conflict.
  struct Case {
    std::function<void(agent::PermissionBatchRequest&)> change;
    const char* error;
  } cases[] = {
      {[](auto& r) { r.actions[1].tool_name = "ls"; }, "PERMISSION_BATCH_ACTION_CONFLICT"},
      {[](auto& r) { r.actions[0].subject = nlohmann::json{{"command", "rm -rf /"}}; }, "PERMISSION_BATCH_ACTION_CONFLICT"},
      {[](auto& r) { r.checkpoint_id = "other"; }, "PERMISSION_BATCH_IDENTITY_CONFLICT"},
      {[](auto& r) { r.batch_id = "b9"; }, "PERMISSION_BATCH_IDENTITY_CONFLICT"},
      {[](auto& r) { r.actions.pop_back(); }, "PERMISSION_BATCH_IDENTITY_CONFLICT"},
      {[](auto& r) {
         // With a new interrupt and a new batch id nothing stored can conflict, so the state of
         // the attempt decides. It is already parked at ckpt-b1, and a request for another
         // checkpoint would need it to be running.
         r.interrupt_instance_id = "int-2";
         r.batch_id = "b2";
         r.checkpoint_id = "ckpt-later";
       },
       "PERMISSION_ATTEMPT_NOT_RUNNING:affected_rows=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto changed = req;
    c.change(changed);
    EXPECT_EQ(agent::ledger_request_permission_batch(env.store, changed).error(), c.error);
  }
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM permission_batch"), 1);
  // The count treats an unknown attempt as zero batches, whereas the execution lookup at the end
  // of this test reports an unknown batch as a missing row.
  EXPECT_EQ(*agent::ledger_count_attempt_batches(env.store, t.run_attempt_id), 1);
  EXPECT_EQ(*agent::ledger_count_attempt_batches(env.store, "nope"), 0);
  EXPECT_EQ(*agent::ledger_batch_execution(env.store, "b1"), t.execution_id);
  EXPECT_EQ(*agent::ledger_batch_conversation(env.store, "b1"), "c1");
  // A second interrupt of the same checkpoint finds the chain parked by the first.
  auto sibling = req;
  // Only the interrupt and batch ids change. The checkpoint is still ckpt-b1, the one the attempt
  // is parked at, which is why this request is accepted although the attempt no longer runs.
  sibling.interrupt_instance_id = "int-2";
  sibling.batch_id = "b2";
  ASSERT_OK(agent::ledger_request_permission_batch(env.store, sibling));
  EXPECT_EQ(*agent::ledger_count_attempt_batches(env.store, t.run_attempt_id), 2);
  EXPECT_EQ(env.chain(t), "INTERRUPTED|INTERRUPTED|INTERRUPTED");
  EXPECT_EQ(agent::ledger_batch_execution(env.store, "nope").error(), base::sql::kMissingRowText);
}

// Subjects are stored with their keys in sorted order. The same object written in another key
// order therefore gives the same text, and the second request counts as a replay instead of ending
// in PERMISSION_BATCH_ACTION_CONFLICT.
TEST(AgentLedgerPermissions, SubjectsAreCanonical) {
  LedgerEnv env;
  auto t = env.running_turn();
  auto req = env.batch_request(t, "b1", {"ls"});
  req.actions[0].subject = parse(R"({"b":1,"a":2})");
  ASSERT_OK(agent::ledger_request_permission_batch(env.store, req));
  EXPECT_EQ(env.one("SELECT subject_json FROM permission_item"), R"({"a":2,"b":1})");
  req.actions[0].subject = parse(R"({"a":2,"b":1})");
  EXPECT_OK(agent::ledger_request_permission_batch(env.store, req));
}

// Automatic approval covers a batch as a whole: one tool outside the allowlist leaves all of it
// PENDING, as "ls" with "bash" shows. Without full access even "ls" on its own waits.
TEST(AgentLedgerPermissions, FullAccessApprovesOnlyReadOnlyTools) {
  struct Case {
    int full_access;
    std::vector<std::string> tools;
    const char* state;
  } cases[] = {
      {1, {"ls", "read_file", "glob", "ls"}, "READY"},
      {1, {"ls", "bash"}, "PENDING"},  // a shell command always waits for the user
      {1, {"ls", "grep"}, "PENDING"},
      {1, {"grep", "write_file"}, "PENDING"},
      {1, {"web_search"}, "PENDING"},  // its query leaves the machine
      {0, {"web_search"}, "PENDING"},
      {0, {"ls"}, "PENDING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.tools));
    LedgerEnv env;
    env.conversation("c1", c.full_access);
    // Takes sequence number 1 for the event that records the grant. The approval's payload must
    // point back to it as full_access_event_seq 1, and the ledger's own events follow from 2.
    env.exec("INSERT INTO agent_event (conversation_id, seq, occurred_at, actor, event_type) "
             "VALUES ('c1', 1, 0, 'user_ui', 'CONVERSATION_FULL_ACCESS_SET')");
    auto t = env.running_turn();
    ASSERT_OK(agent::ledger_request_permission_batch(env.store, env.batch_request(t, "b1", c.tools)));
    EXPECT_EQ(env.state("permission_batch", "batch_id", "b1"), c.state);
    // The one READY row has four tools, so the detailed checks below run for that case.
    if (std::string(c.state) == "READY" && c.tools.size() == 4) {
      // The resume vector has one decision per action, so the repeated "ls" counts twice and four
      // tools give four approvals. The batch goes straight to the outbox with no call to
      // batch_decide.
      EXPECT_EQ(env.one("SELECT decisions_json, state FROM permission_resume_outbox"),
                R"([{"type":"approve"},{"type":"approve"},{"type":"approve"},{"type":"approve"}]|PENDING)");
      EXPECT_THAT(env.rows("SELECT seq, event_type, actor, IFNULL(revision, 'NULL') FROM agent_event ORDER BY seq"),
                  ElementsAre("1|CONVERSATION_FULL_ACCESS_SET|user_ui|NULL",
                              "2|PERMISSION_BATCH_REQUESTED|system|NULL",
                              "3|PERMISSION_BATCH_AUTO_APPROVED|full_access_auto|1"));
      // The audit payload names the tools as a sorted set: "ls", "read_file", "glob", "ls" becomes
      // glob, ls, read_file. Unlike the decision vector, it can't be matched to the actions by
      // position.
      EXPECT_EQ(env.one("SELECT s.content FROM agent_event e JOIN sensitive_blob s ON s.blob_ref = e.payload_blob_ref"),
                R"({"batch_id":"b1","full_access_event_seq":1,"policy_version":"FULL_ACCESS_AUTO_ALLOWLIST_V2",)"
                R"("tools":["glob","ls","read_file"]})");
      // The conversation's high-water mark equals the last sequence number given out, here 3.
      EXPECT_EQ(env.one("SELECT event_hwm FROM conversation"), "3");
    } else if (std::string(c.state) == "PENDING") {
      // A batch that still waits must have no outbox row, or a claim could resume the run before
      // the user has answered.
      EXPECT_EQ(env.count("SELECT COUNT(*) FROM permission_resume_outbox"), 0);
    }
  }
}

// An unanswered batch is turned into rejections once its deadline has passed. It ends READY and
// not in a closed state, so the run can still be resumed and told that its actions were refused.
TEST(AgentLedgerPermissions, ExpiryAtTheDueTime) {
  LedgerEnv env;
  auto t = env.running_turn();
  auto req = env.batch_request(t, "b1", {"bash", "ls"});
  req.expires_at = 1000;
  ASSERT_OK(agent::ledger_request_permission_batch(env.store, req));
  // Calls the inner step with a chosen clock value. At 999 the deadline of 1000 is still one unit
  // ahead, so the sweep succeeds with an empty list.
  auto early = agent::ledger_write(env.store, [](base::SqliteConnection& c) {
    return agent::permission_batches_expire_due(c, std::nullopt, 999);
  });
  ASSERT_OK(early);
  EXPECT_TRUE(early->empty());
  // This entry point takes no clock value. A deadline of 1000 milliseconds after the Unix epoch is
  // long past, so b1 is due.
  auto due = agent::ledger_expire_permission_batches(env.store);
  ASSERT_OK(due);
  EXPECT_THAT(*due, ElementsAre("b1"));
  // Both actions get a rejection, since the vector must be as long as the batch. The expiry also
  // counts as a change of the batch and raises its revision from 0 to 1.
  EXPECT_EQ(env.one("SELECT decisions_json FROM permission_resume_outbox"),
            R"([{"type":"reject","message":"PERMISSION_EXPIRED"},{"type":"reject","message":"PERMISSION_EXPIRED"}])");
  EXPECT_EQ(env.one("SELECT state, revision FROM permission_batch"), "READY|1");
  EXPECT_EQ(env.one("SELECT event_type FROM agent_event ORDER BY seq DESC LIMIT 1"), "PERMISSION_BATCH_EXPIRED");
}

// Follows one batch through the normal path: request, decision, claim, bind, mark as sent. The
// claim creates the next attempt but doesn't start it; the bind makes it run, and the mark closes
// the batch's part.
TEST(AgentLedgerResume, ClaimMarkSentAndBindTheResume) {
  LedgerEnv env;
  auto t = env.running_turn();
  // An empty outbox is a success without a value, not an error, so callers have to check both
  // levels of the result.
  EXPECT_EQ(*agent::ledger_claim_permission_resume(env.store, std::nullopt), std::nullopt);
  ASSERT_OK(agent::ledger_request_permission_batch(env.store, env.batch_request(t, "b1", {"bash", "ls"})));
  // The fourth and fifth arguments are the expected batch revision and the expected runtime
  // generation. Generation 1 is refused because the current one is 2, and the batch stays
  // undecided: the next call succeeds with the same revision 0.
  EXPECT_EQ(agent::permission::batch_decide(env.store, "c1", "b1", 0, 1, approve_all(2)).error(),
            "STALE_RUNTIME:expected=KESTRUM2@1,current=KESTRUM2@2");
  ASSERT_OK(agent::permission::batch_decide(env.store, "c1", "b1", 0, 2, approve_all(2)));
  auto claim = agent::ledger_claim_permission_resume(env.store, std::string("b1"));
  ASSERT_OK(claim);
  ASSERT_TRUE(claim->has_value());
  const auto& c = **claim;
  EXPECT_EQ(c.attempt_no, 2);
  EXPECT_EQ(c.source_run_attempt_id, t.run_attempt_id);
  EXPECT_EQ(c.checkpoint_id, "ckpt-b1");
  EXPECT_EQ(c.decisions.size(), 2u);
  // The resume attempt takes over the checkpoint of its source and points back to it. SQLite gives
  // a comparison as 1 or 0, so the final 1 means that resume_of matches.
  EXPECT_EQ(env.one("SELECT reason, state, checkpoint_id, resume_of = '" + t.run_attempt_id +
                    "' FROM acl_run_attempt WHERE attempt_no = 2"), "PERMISSION_RESUME|CREATED|ckpt-b1|1");
  // The batch has already been claimed, so a second claim finds nothing and creates no further
  // attempt.
  EXPECT_EQ(*agent::ledger_claim_permission_resume(env.store, std::string("b1")), std::nullopt);
  ASSERT_OK(agent::ledger_bind_driver_run(env.store, c.resume_run_attempt_id, "run-2", "1.0.0", kDigest));
  ASSERT_OK(agent::ledger_mark_resume_sent(env.store, "b1"));
  // The chain now follows the new attempt. The source attempt stays INTERRUPTED as history and
  // doesn't run again.
  EXPECT_EQ(env.chain(t, c.resume_run_attempt_id), "RUNNING|RUNNING|RUNNING");
  EXPECT_EQ(env.state("acl_run_attempt", "run_attempt_id", t.run_attempt_id), "INTERRUPTED");
  // The mark needs a claimed batch. The first call has used that state up, so a repeat changes no
  // row.
  EXPECT_EQ(agent::ledger_mark_resume_sent(env.store, "b1").error(), "PERMISSION_RESUME_NOT_CLAIMED:affected_rows=0");
  // Four events in this order are the whole trail; the bind and the refused calls add none.
  EXPECT_THAT(env.rows("SELECT event_type FROM agent_event ORDER BY seq"),
              ElementsAre("PERMISSION_BATCH_REQUESTED", "PERMISSION_BATCH_DECIDED", "PERMISSION_BATCH_CLAIMED",
                          "PERMISSION_BATCH_RESUMED"));
  EXPECT_THAT(ledger_invariant_violations(env.conn()), ElementsAre());
}

// A claim checks the stored decision and its source attempt before it creates a new attempt. Two
// separate ledgers are used, each broken in one way by direct SQL.
TEST(AgentLedgerResume, ClaimRefusesUnsoundResumes) {
  LedgerEnv env;
  auto t = env.running_turn();
  ASSERT_OK(agent::ledger_request_permission_batch(env.store, env.batch_request(t, "b1", {"bash", "ls"})));
  // A vector of the wrong length (written past the identity guard).
  env.exec("UPDATE permission_item SET decision_json = '{\"type\":\"approve\"}'");
  env.exec("UPDATE permission_batch SET state = 'READY'");
  // The outbox holds one decision while the batch has two actions, so the decisions can't be
  // matched to the actions by position.
  env.exec("INSERT INTO permission_resume_outbox VALUES ('b1', '[{\"type\":\"approve\"}]', 'PENDING', 0, NULL, NULL)");
  EXPECT_EQ(agent::ledger_claim_permission_resume(env.store, std::nullopt).error(),
            "PERMISSION_RESUME_VECTOR_LENGTH_MISMATCH");
  LedgerEnv env2;
  auto u = env2.running_turn();
  ASSERT_OK(agent::ledger_request_permission_batch(env2.store, env2.batch_request(u, "b1", {"bash"})));
  ASSERT_OK(agent::permission::batch_decide(env2.store, "c1", "b1", 0, 2, approve_all(1)));
  // The decision was valid when it was made, but the attempt has since left INTERRUPTED. The claim
  // is refused, the error ends with the state it found, and the attempt count below stays at 1.
  env2.exec("UPDATE acl_run_attempt SET state = 'CANCELLED'");
  EXPECT_EQ(agent::ledger_claim_permission_resume(env2.store, std::nullopt).error(),
            "PERMISSION_RESUME_SOURCE_NOT_INTERRUPTED:CANCELLED");
  EXPECT_EQ(env2.count("SELECT COUNT(*) FROM acl_run_attempt"), 1);
}

// Interrupt, decide, claim and bind: the execution runs its next attempt.
std::string interrupt_and_resume(LedgerEnv& env, const agent::OpenedTurn& t, const std::string& attempt,
                                 const std::string& batch, const std::string& subject) {
  auto req = env.batch_request(t, batch, {"bash"}, attempt);
  // The subject is what the progress guard compares between rounds, so the caller chooses whether
  // a round looks like a repeat.
  req.actions[0].subject = nlohmann::json{{"command", subject}};
  EXPECT_OK(agent::ledger_request_permission_batch(env.store, req));
  EXPECT_OK(agent::permission::batch_decide(env.store, "c1", batch, 0, 2, approve_all(1)));
  auto claim = agent::ledger_claim_permission_resume(env.store, batch);
  // A refused claim comes back as text with the "ERR:" prefix, which lets a test check the guard's
  // error through the same return value as an attempt id.
  if (!claim.ok()) return "ERR:" + claim.error();
  // Binding puts the new attempt into RUNNING, which the next round needs before it can interrupt
  // it.
  EXPECT_OK(agent::ledger_bind_driver_run(env.store, (*claim)->resume_run_attempt_id, "run-" + batch, "1", kDigest));
  return (*claim)->resume_run_attempt_id;
}

// Two resumes for the same subject pass and the third is stopped. The refused claim still writes:
// it fails the run, cancels the batch and its outbox row, and leaves a receipt that explains why.
TEST(AgentLedgerResume, ProgressGuardStopsRepeatedSubjects) {
  LedgerEnv env;
  auto t = env.running_turn();
  std::string attempt = t.run_attempt_id;
  for (const char* b : {"b1", "b2"}) {
    // Each round interrupts the attempt created by the round before, so the attempts form a chain:
    // the first, then the one from b1, then the one from b2.
    attempt = interrupt_and_resume(env, t, attempt, b, "same");
    ASSERT_THAT(attempt, ::testing::Not(StartsWith("ERR:")));
  }
  EXPECT_EQ(interrupt_and_resume(env, t, attempt, "b3", "same"), "ERR:AGENT_PROGRESS_GUARD:REPEATED_PERMISSION_SUBJECT");
  // The b3 claim created no attempt, so this variable still names the one that b2 produced, and
  // that attempt is the one marked FAILED.
  EXPECT_EQ(env.chain(t, attempt), "FAILED|FAILED|FAILED");
  EXPECT_EQ(env.state("permission_batch", "batch_id", "b3"), "CANCELLED");
  EXPECT_EQ(env.state("permission_resume_outbox", "batch_id", "b3"), "CANCELLED");
  EXPECT_EQ(env.one("SELECT kind, detail FROM receipt_event"),
            "AGENT_PROGRESS_GUARD|{\"code\":\"AGENT_PROGRESS_GUARD\",\"executionId\":\"" + t.execution_id +
                "\",\"message\":\"" + std::string(agent::kProgressGuardMessage) +
                "\",\"reason\":\"REPEATED_PERMISSION_SUBJECT\"}");
  // The batch was decided before the claim failed, which is why it leaves from READY and not from
  // PENDING.
  EXPECT_EQ(env.one("SELECT event_type || '|' || from_state FROM agent_event ORDER BY seq DESC LIMIT 1"),
            "PERMISSION_BATCH_PROGRESS_GUARD|READY");
  EXPECT_THAT(ledger_invariant_violations(env.conn()), ElementsAre());
}

// The second limit counts attempts whatever their subject. With 31 attempts on record the claim
// succeeds, with 32 it is stopped, and with 32 plus a later progress receipt it succeeds again.
TEST(AgentLedgerResume, ProgressGuardCountsAttemptsSinceProgress) {
  struct Case {
    int attempts;
    bool progress_receipt;
    bool stopped;
  } cases[] = {{31, false, false}, {32, false, true}, {32, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempts);
    LedgerEnv env;
    auto t = env.running_turn();
    ASSERT_OK(agent::ledger_request_permission_batch(env.store, env.batch_request(t, "b1", {"bash"})));
    ASSERT_OK(agent::permission::batch_decide(env.store, "c1", "b1", 0, 2, approve_all(1)));
    // The real first attempt has number 1, so starting at 2 gives exactly c.attempts rows in all.
    // The added rows start just after the execution was created.
    for (int i = 2; i <= c.attempts; ++i)
      env.exec("INSERT INTO acl_run_attempt (run_attempt_id, execution_id, attempt_no, reason, state, started_at, "
               "finished_at) VALUES ('x" + std::to_string(i) + "', '" + t.execution_id + "', " + std::to_string(i) +
               ", 'PERMISSION_RESUME', 'FAILED', "
               "(SELECT created_at + 1 FROM acl_execution), 0)");
    // The receipt is dated created_at + 2 and the added attempts created_at + 1, so all of those
    // lie before the last progress and no longer count towards the limit.
    if (c.progress_receipt)
      env.exec("INSERT INTO receipt_event (conversation_id, kind, ref_id, anchor_seq, detail, occurred_at) "
               "SELECT 'c1', 'ARTIFACT_INGESTED', 'x', 0, '{}', created_at + 2 FROM acl_execution");
    auto claim = agent::ledger_claim_permission_resume(env.store, std::nullopt);
    if (c.stopped) {
      EXPECT_EQ(claim.error(), "AGENT_PROGRESS_GUARD:PERMISSION_RESUME_LIMIT");
    } else {
      ASSERT_OK(claim);
      EXPECT_TRUE(claim->has_value());
    }
  }
}

// The sweep looks again at decided batches that nobody has claimed. An approval must still be
// within its deadline, while a rejection may be sent late because it lets nothing run. In both
// cases the source attempt must still be interrupted.
TEST(AgentLedgerResume, ReconcileSendsOnlyWhatIsStillSound) {
  struct Case {
    const char* decision;
    bool past_expiry;
    bool source_interrupted;
    bool resumable;
  } cases[] = {
      {R"({"type":"approve"})", false, true, true},
      {R"({"type":"reject","message":"no"})", true, true, true},
      {R"({"type":"approve"})", true, true, false},
      {R"({"type":"approve"})", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.decision) + (c.past_expiry ? " expired" : "") + (c.source_interrupted ? "" : " gone"));
    LedgerEnv env;
    auto t = env.running_turn();
    ASSERT_OK(agent::ledger_request_permission_batch(env.store, env.batch_request(t, "b1", {"bash"})));
    auto d = agent::records::permission_decision_deserialize(c.decision);
    ASSERT_OK(agent::permission::batch_decide(env.store, "c1", "b1", 0, 2, {{0, *d}}));
    if (c.past_expiry) {
      // The trigger blocks changes to the deadline of a stored batch, so it has to go before the
      // update can simulate the passing of time. The ledger belongs to this one case.
      env.exec("DROP TRIGGER permission_batch_identity_guard");
      env.exec("UPDATE permission_batch SET expires_at = 0");
    }
    if (!c.source_interrupted) env.exec("UPDATE acl_run_attempt SET state = 'FAILED'");
    auto sweep = agent::ledger_reconcile_pending_resumes(env.store);
    ASSERT_OK(sweep);
    // The single batch lands in exactly one of the two lists. A resumable one is merely reported
    // and stays READY for a later claim.
    EXPECT_EQ(sweep->resumable.size(), c.resumable ? 1u : 0u);
    EXPECT_EQ(sweep->cancelled.size(), c.resumable ? 0u : 1u);
    EXPECT_EQ(env.state("permission_batch", "batch_id", "b1"), c.resumable ? "READY" : "CANCELLED");
    if (!c.resumable) {
      EXPECT_EQ(env.one("SELECT event_type || '|' || actor FROM agent_event ORDER BY seq DESC LIMIT 1"),
                "PERMISSION_BATCH_CANCELLED|reconciler");
    }
  }
}

// Sets up a source attempt that is INTERRUPTED, a claimed resume attempt that isn't bound yet, and
// two undecided batches. The cancel must end the newest attempt and the undecided batches but
// leave finished history alone.
TEST(AgentLedgerCancel, CancelEndsTheLatestAttemptAndOpenBatches) {
  LedgerEnv env;
  auto t = env.running_turn();
  ASSERT_OK(agent::ledger_request_permission_batch(env.store, env.batch_request(t, "b1", {"bash"})));
  ASSERT_OK(agent::permission::batch_decide(env.store, "c1", "b1", 0, 2, approve_all(1)));
  auto claim = agent::ledger_claim_permission_resume(env.store, std::nullopt);
  ASSERT_OK(claim);
  // Two more open batches on the interrupted source attempt (one per interrupt).
  env.exec("INSERT INTO permission_batch VALUES ('b2', '" + t.execution_id + "', '" + t.run_attempt_id +
           "', 'i2', 'ck', 1, 'PENDING', 0, 5, 99999999999999)");
  env.exec("INSERT INTO permission_batch VALUES ('b3', '" + t.execution_id + "', '" + t.run_attempt_id +
           "', 'i3', 'ck', 1, 'PENDING', 0, 4, 99999999999999)");
  auto n = agent::ledger_cancel_execution(env.store, t.execution_id, {});
  ASSERT_OK(n);
  // Two batches are cancelled here and the result is still 0, so the returned number is not a
  // count of batches.
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(env.chain(t, (*claim)->resume_run_attempt_id), "CANCELLED|CANCELLED|CANCELLED");
  EXPECT_EQ(env.state("acl_run_attempt", "run_attempt_id", t.run_attempt_id), "INTERRUPTED");
  // b1 had already been claimed and keeps that state; the cancel closes the two that were PENDING.
  EXPECT_THAT(env.rows("SELECT batch_id, state FROM permission_batch ORDER BY batch_id"),
              ElementsAre("b1|CLAIMED", "b2|CANCELLED", "b3|CANCELLED"));
  // b3 comes before b2 because the rows were inserted with 4 and 5 in the column before the
  // deadline, so the events follow that value and not the batch id.
  EXPECT_THAT(env.rows("SELECT aggregate_id, actor, from_state FROM agent_event WHERE event_type = "
                       "'PERMISSION_BATCH_CANCELLED' ORDER BY seq"),
              ElementsAre("b3|user_ui|PENDING", "b2|user_ui|PENDING"));
  // A driver that reports after the cancel must not bring the attempt back to life. The bind finds
  // no row it may change and fails.
  auto bind = agent::ledger_bind_driver_run(env.store, (*claim)->resume_run_attempt_id, "late", "1", kDigest);
  EXPECT_EQ(bind.error(), "RUN_ATTEMPT_BIND_CONFLICT:affected_rows=0");
  EXPECT_EQ(agent::ledger_cancel_execution(env.store, t.execution_id, {}).error(),
            "RUN_ATTEMPT_CANCEL_CONFLICT:affected_rows=0");
}

// A finished run and an unknown execution are refused with different errors: the first has a row
// in the wrong state, the second has no row at all.
TEST(AgentLedgerCancel, FinishedExecutionsAreNotCancelled) {
  LedgerEnv env;
  auto t = env.running_turn();
  ASSERT_OK(agent::ledger_finish_run(env.store, t.run_attempt_id, true));
  EXPECT_EQ(agent::ledger_cancel_execution(env.store, t.execution_id, {}).error(),
            "RUN_ATTEMPT_CANCEL_CONFLICT:affected_rows=0");
  EXPECT_EQ(agent::ledger_cancel_execution(env.store, "nope", {}).error(), base::sql::kMissingRowText);
}

TEST(AgentLedgerCancel, AnExecutionWrittenOffAsUnknownCanStillBeCancelled) {
  struct Case {
    const char* name;
    std::function<void(LedgerEnv&, const agent::OpenedTurn&)> sweep;
  } cases[] = {
      {"shutdown", [](LedgerEnv& env, const agent::OpenedTurn&) { EXPECT_OK(agent::ledger_shutdown_sweep(env.store)); }},
      {"unbound", [](LedgerEnv& env, const agent::OpenedTurn&) {
         EXPECT_OK(agent::ledger_reap_unbound_attempts(env.store, std::nullopt));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerEnv env;
    // The turn is opened but no driver run is bound to it, which is the condition the "unbound"
    // sweep looks for.
    auto t = env.open_turn();
    c.sweep(env, t);
    ASSERT_EQ(env.chain(t), "UNKNOWN|UNKNOWN|FAILED");
    // An UNKNOWN execution still counts as live, so it can be found from its conversation and
    // cancelled. After the cancel the same lookup gives no value.
    auto latest = agent::ledger_latest_live_execution(env.store, "c1");
    ASSERT_OK(latest);
    ASSERT_EQ(*latest, t.execution_id);
    ASSERT_OK(agent::ledger_cancel_execution(env.store, t.execution_id, {}));
    // The turn had already ended; it keeps the state the sweep gave it.
    EXPECT_EQ(env.chain(t), "CANCELLED|CANCELLED|FAILED");
    EXPECT_EQ(*agent::ledger_latest_live_execution(env.store, "c1"), std::nullopt);
  }
  // A turn in any other ended state still refuses the cancel, whole.
  LedgerEnv env;
  auto t = env.running_turn();
  // Creates a turn that has ended under an execution that still runs. The cancel fails at the
  // turn, and the states of attempt and execution must be rolled back with it, as the last check
  // shows.
  env.exec("UPDATE acl_turn SET state = 'COMPLETED'");
  EXPECT_EQ(agent::ledger_cancel_execution(env.store, t.execution_id, {}).error(),
            "TURN_CANCEL_CONFLICT:affected_rows=0");
  EXPECT_EQ(env.chain(t), "RUNNING|RUNNING|COMPLETED");
}

}  // namespace
}  // namespace linvo::app::testing
