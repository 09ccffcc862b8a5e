// Commit execution end to end and at each of its outcomes: the two transactions around the
// library write, the authorisation window, the refusals before anything is written, the item
// resolution, the payload fingerprint and the receipt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "desktop/src/agent/coordinator/execution.hpp"
#include "desktop/src/agent/coordinator/library_commit.hpp"
#include "desktop/tests/support/commit_operation_fixture.hpp"

namespace linvo::app::testing {
namespace {

namespace co = agent::coordinator;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Carries granted commit operations through execution and checks the traces an outcome leaves in
// the database and in the library file. A test calls prepare_terms for the draft and its plan,
// then grant_first for a PREPARED operation, then arranges a fault and executes; the fault comes
// after the grant because it often needs the operation id. Where a race or an exact time is
// wanted, a test calls one step directly, such as operation_begin_execution or
// commit_receipt_record. The last tests need no database: they check how plan items become library
// entries, how a rule library recognises a repeated operation, and the text from which the payload
// digest is made.
struct ExecEnv : CommitOperationFixture {
  base::Result<nlohmann::ordered_json> execute(const std::string& op, const std::string& conv = "c1") {
    return co::commit_operation_execute(path(), conv, op, dirs);
  }
  // SQL NULL comes back as the text "NULL", so a proof that was never set can be told from an
  // empty one.
  std::string proof(const std::string& op) {
    return one("SELECT COALESCE(proof_json,'NULL') FROM operation WHERE operation_id='" + op + "'");
  }
  // Counts the whole event log. The same number before and after a call shows that it recorded no
  // transition at all.
  std::int64_t events() { return count("SELECT COUNT(*) FROM agent_event"); }
  json library() { return json::parse(read_text(termbase_path())); }
};

TEST(AgentCoordinatorExecution, TermsDraftCommitsIntoTheTermbaseWithItsReceipt) {
  ExecEnv env;
  ASSERT_TRUE(env.prepare_terms(2));
  ASSERT_EQ(env.plans.size(), 1u);
  const auto& plan = env.plans[0];
  // Kept for the comparison with the backup file at the end of the test, which must hold the text
  // from before the write.
  const std::string before_file = read_text(env.termbase_path());
  const std::string op = env.grant_first();

  auto r = env.execute(op);
  ASSERT_OK(r);
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["operationId"], op);
  EXPECT_EQ((*r)["libraryId"], "tb1");
  // The two JSON kinds are compared as one kind: the reply's, keeping its key order.
  EXPECT_EQ((*r)["result"], nlohmann::ordered_json(json{{"added", 2}, {"items", 2}, {"skipped", 0}, {"updated", 0}}));
  // The order of the reply's keys is part of what is checked. It survives only because the reply
  // is an ordered_json; a plain json would sort the keys by name.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r->items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("ok", "operationId", "libraryId", "result", "beforeDigest", "afterDigest"));
  // The digest found before the write is the one frozen in the plan. That match is what allowed
  // the write.
  EXPECT_EQ((*r)["beforeDigest"], plan.expected_digest);
  EXPECT_NE((*r)["afterDigest"], (*r)["beforeDigest"]);
  EXPECT_EQ(r->dump(), R"({"ok":true,"operationId":")" + op +
                          R"(","libraryId":"tb1","result":{"added":2,"items":2,"skipped":0,"updated":0},)"
                          R"("beforeDigest":")" + plan.expected_digest + R"(","afterDigest":")" +
                          (*r)["afterDigest"].get<std::string>() + R"("})");

  // These rows have to agree once execution has ended well: a COMMITTED operation with PENDING
  // work would still look unfinished to the reconciler.
  EXPECT_EQ(env.op_state(op), "COMMITTED");
  EXPECT_EQ(env.intent(op), "COMMITTED");
  EXPECT_EQ(env.work(op), "DONE");
  EXPECT_EQ(env.plan_state(plan.plan_id), "CONSUMED");
  EXPECT_EQ(env.draft_state(), "COMMITTED");
  // The comparison inside the SELECT gives 1 when before_revision equals the plan's digest, which
  // is the "1" in the expected row.
  EXPECT_EQ(env.one("SELECT kind, target_db_uuid, target_id, before_revision = '" + plan.expected_digest +
                    "', detail_json FROM receipt WHERE operation_id='" + op + "'"),
            "summary|termbases|tb1|1|" + std::string(R"({"added":2,"items":2,"skipped":0,"updated":0})"));
  EXPECT_EQ(env.proof(op), R"({"added":2,"items":2,"skipped":0,"updated":0})");
  // One event comes from the transaction before the library write and one from the transaction
  // after it, both by the coordinator.
  EXPECT_THAT(env.rows("SELECT actor || ':' || from_state || '>' || to_state FROM agent_event WHERE "
                       "event_type='OPERATION_STATE' AND aggregate_id='" + op + "' ORDER BY seq"),
              ElementsAre("coordinator:PREPARED>EXECUTING", "coordinator:EXECUTING>COMMITTED"));
  EXPECT_EQ(env.integrity(), "ok");

  // The library, read back by an independent reader: the new terms and one ledger entry.
  const json lib = env.library();
  std::vector<std::string> sources;
  for (const auto& t : lib["terms"]) sources.push_back(t["source"]);
  EXPECT_THAT(sources, ElementsAre("old", "s0", "s1"));
  ASSERT_EQ(lib["assetOperations"].size(), 1u);
  const json& entry = lib["assetOperations"][0];
  // The count rules out further keys, such as the "fenced" mark that the reconciler's entry would
  // carry.
  EXPECT_EQ(entry.size(), 7u);
  EXPECT_EQ(entry["operationId"], op);
  EXPECT_EQ(entry["commitPlanHash"], plan.plan_hash);
  // The reply is an ordered_json and the library a plain json, so the value is converted before
  // the comparison.
  EXPECT_EQ(entry["beforeDigest"], json((*r)["beforeDigest"]));
  EXPECT_EQ(entry["afterDigest"], json((*r)["afterDigest"]));
  // The request hash covers the resolved source, target and note, not the plan. Recomputing it
  // from literal items shows that what was written is what the draft contained.
  EXPECT_EQ(entry["requestHash"],
            co::commit_items_payload_digest(co::TermCommitItems{{"s0", "t0", ""}, {"s1", "t1", ""}}));
  EXPECT_EQ(read_text(env.dirs.termbases / "tb1.json.pre-pet-backup"), before_file);

  // A second execution of the same operation stops before anything is written.
  const auto n = env.events();
  // The state check comes before the library is touched, so neither the event log nor the ledger
  // grows.
  EXPECT_EQ(err(env.execute(op)), "OPERATION_EXECUTION_CONFLICT:expected=PREPARED,current=COMMITTED");
  EXPECT_EQ(env.events(), n);
  EXPECT_EQ(env.library()["assetOperations"].size(), 1u);
}

// Without a cohort there are no slots to settle, so the execution moves the draft itself, and only
// if it is still OPEN. An archived draft stays archived although its operation commits.
TEST(AgentCoordinatorExecution, PlanWithoutCohortMarksAnOpenDraftCommitted) {
  for (const bool open : {true, false}) {
    SCOPED_TRACE(open ? "open draft" : "archived draft");
    ExecEnv env;
    // The last argument leaves out the cohort; the empty second one leaves the plan body
    // unchanged.
    ASSERT_TRUE(env.prepare_terms(1, {}, false));
    if (!open) env.exec("UPDATE draft SET state='ARCHIVED'");
    const std::string op = env.grant_first();
    ASSERT_OK(env.execute(op));
    EXPECT_EQ(env.op_state(op), "COMMITTED");
    EXPECT_EQ(env.draft_state(), open ? "COMMITTED" : "ARCHIVED");
    // The total equals the number of receipts of other kinds, which means that there is no
    // DRAFT_COMMITTED receipt.
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM receipt_event"), env.count("SELECT COUNT(*) FROM receipt_event "
                                                                         "WHERE kind <> 'DRAFT_COMMITTED'"));
  }
}

// The grant runs to 1000. At 1000 the operation still starts; at 1001 it is aborted.
TEST(AgentCoordinatorExecution, AuthorisationWindowIsInclusive) {
  ExecEnv env;
  ASSERT_TRUE(env.prepare_terms(1));
  for (const std::int64_t late : {0, 1}) {
    SCOPED_TRACE(late);
    const std::string op = env.grant_first(1000);
    auto tx = base::SqliteTransaction::begin(env.conn());
    ASSERT_OK(tx);
    // The result is true when the authorisation had expired. Expiry is not an error here, because
    // an error would lead the caller to roll back and lose the abort.
    auto r = co::operation_begin_execution(env.conn(), "c1", op, 1000 + late);
    ASSERT_OK(r);
    // The commit is needed for the expired case as well, since the ABORTED state, its proof and
    // its event are written in this transaction.
    ASSERT_OK(tx->commit());
    EXPECT_EQ(*r, late == 1);
    if (late == 0) {
      EXPECT_EQ(env.op_state(op), "EXECUTING");
      // The work row is made together with the EXECUTING state, so a crash after it leaves
      // something for the reconciler to find. It falls due at 1000 + 120000 = 121000, which gives
      // the running write time to finish.
      EXPECT_EQ(env.one("SELECT due_at, created_at, state FROM reconcile_work WHERE operation_id='" + op + "'"),
                "121000|1000|PENDING");
      EXPECT_EQ(env.intent(op), "NULL");
    } else {
      EXPECT_EQ(env.op_state(op), "ABORTED");
      EXPECT_EQ(env.proof(op), "AUTHORIZATION_EXPIRED");
      EXPECT_EQ(env.intent(op), "ABORTED");
      // An operation that never started needs no reconciling, so there is no work row at all.
      EXPECT_EQ(env.work(op), "<none>");
      // The reason is not in the event itself: the event refers to a blob, and the join reads the
      // text from there.
      EXPECT_EQ(env.one("SELECT e.actor, b.content FROM agent_event e JOIN sensitive_blob b ON "
                        "b.blob_ref = e.payload_blob_ref WHERE e.aggregate_id='" + op + "'"),
                "system|AUTHORIZATION_EXPIRED");
    }
  }
  // Through the whole execution: the expired grant fails without touching the library.
  const std::string op = env.grant_first(1);
  // Here the real clock is used, and it is far past 1.
  EXPECT_EQ(err(env.execute(op)), "AUTHORIZATION_EXPIRED");
  EXPECT_EQ(env.op_state(op), "ABORTED");
  EXPECT_EQ(env.ledger_entries(), 0);
  // A due time near the end of the clock is capped instead of wrapping.
  const std::string edge = env.grant_first();
  auto tx = base::SqliteTransaction::begin(env.conn());
  ASSERT_OK(tx);
  // Adding 120000 to a time 5 below the largest value would overflow the 64-bit integer, so the
  // expected due time is that largest value.
  ASSERT_OK(co::operation_begin_execution(env.conn(), "c1", edge, std::numeric_limits<std::int64_t>::max() - 5));
  ASSERT_OK(tx->commit());
  EXPECT_EQ(env.count("SELECT due_at FROM reconcile_work WHERE operation_id='" + edge + "'"),
            std::numeric_limits<std::int64_t>::max());
}

// The library write's verdicts other than a commit, each recorded as the outcome demands.
TEST(AgentCoordinatorExecution, WriteOutcomes) {
  struct Case {
    const char* name;
    std::function<void(ExecEnv&, const std::string& op)> arrange;
    // The error and the proof are compared as prefixes, since some end in text that varies. An
    // empty proof prefix matches whatever was stored.
    std::string error_prefix, op_state, intent, work, plan_state, proof_prefix;
    // True where the work must be due at once, so that the reconciler need not wait out the usual
    // 120000 ms.
    bool due_now;
  };
  const std::vector<Case> cases = {
      {"library changed since the plan",
       [](ExecEnv& e, const std::string&) {
         // The file is still valid, but its content no longer has the digest the plan was built
         // on. The plan can then not be applied any more and is superseded, whereas the missing
         // file in the next case leaves it ACTIVE.
         write_text(e.termbase_path(), R"({"id":"tb1","name":"TB","terms":[{"source":"x","target":"y"}]})");
       },
       "CAS_CONFLICT: 目标库已被修改;计划已作废,请重建后重新审批", "FAILED", "FAILED", "DONE", "SUPERSEDED",
       "CAS mismatch, current=", false},
      {"library file gone", [](ExecEnv& e, const std::string&) { std::filesystem::remove(e.termbase_path()); },
       "LIBRARY_MISSING: 目标库不存在(计划保持待处理,可重建)", "FAILED", "FAILED", "DONE", "ACTIVE",
       "library missing", false},
      {"library unreadable", [](ExecEnv& e, const std::string&) { write_text(e.termbase_path(), "{not json"); },
       "COMMIT_UNKNOWN: 提交结果不明,已交对账(", "UNKNOWN", "NULL", "PENDING", "ACTIVE", "", true},
      {"fenced by the reconciler",
       [](ExecEnv& e, const std::string& op) {
         // The fence gets into the ledger before the execution does. The write then has to give
         // way: the operation stays EXECUTING without proof or intent, and the work falls due at
         // once for the reconciler to settle.
         auto f = agent::termbase_fence_operation(e.dirs.termbases, "tb1", op);
         ASSERT_TRUE(std::holds_alternative<agent::AssetApplyFenced>(f));
       },
       "TAKEN_OVER: 该操作已被对账接管,请稍候查看对账结果", "EXECUTING", "NULL", "PENDING", "ACTIVE", "NULL", true},
      {"operation id used with another payload",
       [](ExecEnv& e, const std::string& op) {
         // The ledger already has this operation id with a different request hash. That is neither
         // a repeat nor a new write, so no outcome is recorded for the operation and its work is
         // escalated.
         json lib = e.library();
         lib["assetOperations"] = json::array({{{"operationId", op}, {"requestHash", "other"},
                                                {"commitPlanHash", "p"}, {"resultJson", "{}"},
                                                {"beforeDigest", "a"}, {"afterDigest", "b"}, {"committedAt", 1}}});
         write_text(e.termbase_path(), lib.dump());
       },
       "OPERATION_ID_CONFLICT: 同 operation 不同载荷,已转人工故障态", "EXECUTING", "NULL", "ESCALATED", "ACTIVE",
       "NULL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecEnv env;
    ASSERT_TRUE(env.prepare_terms(1));
    const std::string op = env.grant_first();
    c.arrange(env, op);
    // Taken after the arrangement, so the due time must lie between this moment and the end of the
    // execution.
    const auto before = agent::agent_now_unix_ms();
    EXPECT_THAT(err(env.execute(op)), StartsWith(c.error_prefix));
    EXPECT_EQ(env.op_state(op), c.op_state);
    EXPECT_EQ(env.intent(op), c.intent);
    EXPECT_EQ(env.work(op), c.work);
    EXPECT_EQ(env.plan_state(env.plans[0].plan_id), c.plan_state);
    EXPECT_THAT(env.proof(op), StartsWith(c.proof_prefix));
    if (c.due_now) {
      const auto due = env.count("SELECT due_at FROM reconcile_work WHERE operation_id='" + op + "'");
      EXPECT_GE(due, before);
      EXPECT_LE(due, agent::agent_now_unix_ms());
    }
    // None of these outcomes may produce a receipt, including the uncertain ones, where a receipt
    // would claim a write nobody has confirmed.
    EXPECT_EQ(env.receipt_count(op), 0);
    EXPECT_EQ(env.integrity(), "ok");
  }
}

// Refusals before the first transaction change nothing.
TEST(AgentCoordinatorExecution, RefusalsBeforeStartWriteNothing) {
  // The tweak changes the plan body during preparation, so the stored plan itself is wrong. The
  // arrange step changes rows after the grant, when the operation id is known.
  struct Case {
    const char* name;
    std::function<void(agent::store::CommitPlanBody&)> tweak;
    std::function<void(ExecEnv&, const std::string& op)> arrange;
    std::string conversation, expected;
  };
  // The loop calls arrange without testing it, so a case with nothing to arrange needs a callable
  // that does nothing. An empty tweak is allowed, because prepare_terms accepts one.
  const auto none = [](ExecEnv&, const std::string&) {};
  const std::vector<Case> cases = {
      {"snapshot changed", [](auto& b) { b.items[0].content_hash = std::string(64, '0'); }, none, "c1",
       "PLAN_CONTENT_MISMATCH: 批准快照与草稿修订不一致"},
      {"item gone", [](auto& b) { b.items[0].item_key = "nope"; }, none, "c1", "PLAN_ITEM_MISSING"},
      {"rules plan with a term item", [](auto& b) { b.target_db_uuid = "rulelibs"; }, none, "c1",
       "bad rule asset_kind term"},
      {"another conversation", {}, none, "c2", "CAPABILITY_DENIED: 未知 draft_id"},
      {"unknown state", {},
       [](ExecEnv& e, const std::string& op) {
         // A state text that is not known is an error of its own and must not be read as one of
         // the real states.
         e.exec("UPDATE operation SET state='LIMBO' WHERE operation_id='" + op + "'");
       },
       "c1", "bad op state"},
      {"already executing", {},
       [](ExecEnv& e, const std::string& op) {
         // Stands for a second caller that arrives after the first one has started the operation.
         e.exec("UPDATE operation SET state='EXECUTING' WHERE operation_id='" + op + "'");
       },
       "c1", "OPERATION_EXECUTION_CONFLICT:expected=PREPARED,current=EXECUTING"},
      {"unknown operation", {}, none, "c1", std::string(base::sql::kMissingRowText)},
      {"plan without items", [](auto& b) { b.items.clear(); }, none, "c1", "EMPTY_PLAN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecEnv env;
    ASSERT_TRUE(env.prepare_terms(1, c.tweak));
    std::string op = env.grant_first();
    c.arrange(env, op);
    // The id is replaced only after a real grant, so plan and draft are in order and the missing
    // row is the only thing wrong.
    if (std::string(c.name) == "unknown operation") op = "nope";
    // Counted after the arrangement, so that only what execute does can change the number.
    const auto n = env.events();
    const std::string file = read_text(env.termbase_path());
    EXPECT_EQ(err(env.execute(op, c.conversation)), c.expected);
    EXPECT_EQ(env.events(), n);
    // No work row exists, so the reconciler will not take up an operation that was refused.
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM reconcile_work"), 0);
    EXPECT_EQ(read_text(env.termbase_path()), file);
  }
}

TEST(AgentCoordinatorExecution, UnsupportedPlanVersionsAbortAndSupersede) {
  ExecEnv env;
  // The plan asks for an executor version that is not supported; the rest of it is valid.
  ASSERT_TRUE(env.prepare_terms(1, [](auto& b) { b.executor_version = "2"; }));
  const std::string op = env.grant_first();
  // Another conversation cannot abort it.
  EXPECT_EQ(err(env.execute(op, "c2")), "CAPABILITY_DENIED: 未知 draft_id");
  EXPECT_EQ(env.op_state(op), "PREPARED");
  EXPECT_EQ(env.plan_state(env.plans[0].plan_id), "ACTIVE");
  // Unlike the refusals above, this one changes state: the plan can never run, so the operation is
  // aborted and the plan superseded instead of being left to fail again.
  EXPECT_EQ(err(env.execute(op)), "PLAN_SUPERSEDED: 版本已升级,请从草稿一键重建新计划(不做按旧版本执行)");
  EXPECT_EQ(env.op_state(op), "ABORTED");
  EXPECT_EQ(env.proof(op), "version mismatch");
  // The operation goes from PREPARED straight to ABORTED, with no intent and no work row, because
  // execution never began.
  EXPECT_EQ(env.intent(op), "NULL");
  EXPECT_EQ(env.work(op), "<none>");
  EXPECT_EQ(env.plan_state(env.plans[0].plan_id), "SUPERSEDED");
  // The two transitions carry different actors, "reconciler" for the operation and "system" for
  // the plan, and both are fixed here.
  EXPECT_EQ(env.one("SELECT actor FROM agent_event WHERE event_type='OPERATION_STATE' AND aggregate_id='" + op + "'"),
            "reconciler");
  EXPECT_EQ(env.one("SELECT actor FROM agent_event WHERE event_type='PLAN_STATE' AND aggregate_id='" +
                    env.plans[0].plan_id + "' AND to_state='SUPERSEDED'"),
            "system");
  EXPECT_EQ(env.ledger_entries(), 0);
}

// A lost race inside the transactions of an execution: the loser's transaction leaves nothing.
TEST(AgentCoordinatorExecution, CompareAndSetConflicts) {
  struct Case {
    const char* name;
    std::function<base::Result<void>(ExecEnv&, const std::string& op)> act;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"work already queued by a reconciler pass",
       [](ExecEnv& e, const std::string& op) -> base::Result<void> {
         // The operation already has a work row, so the insert at the start of the execution
         // fails. The change to EXECUTING made in the same transaction must go with it, before the
         // library is touched.
         e.exec("INSERT INTO reconcile_work (operation_id, due_at, created_at) VALUES ('" + op + "', 0, 0)");
         auto r = e.execute(op);
         // Execution returns a reply and the case returns nothing, so only the error is passed on.
         if (!r.ok()) return std::move(r).take_error();
         return base::ok_result();
       },
       "RECONCILE_WORK_INSERT_CONFLICT"},
      {"receipt for an operation that is already committed",
       [](ExecEnv& e, const std::string& op) -> base::Result<void> {
         // The caller says it expects EXECUTING while the row is already COMMITTED, as when
         // someone else finished the operation first.
         e.exec("UPDATE operation SET state='COMMITTED' WHERE operation_id='" + op + "'");
         return co::commit_receipt_record(e.path(), "c1", op, e.plans[0].plan_id, "tb1", "{}", "a", "b",
                                          agent::OperationState::Executing);
       },
       "OPERATION_STATE_CONFLICT:expected=EXECUTING,current=COMMITTED"},
      {"plan superseded between the write and the receipt",
       [](ExecEnv& e, const std::string& op) -> base::Result<void> {
         // The operation and its work row are put in the state that the receipt step expects, so
         // that the superseded plan is the only thing left to fail.
         e.exec("UPDATE operation SET state='EXECUTING' WHERE operation_id='" + op + "'");
         e.exec("INSERT INTO reconcile_work (operation_id, due_at, created_at) VALUES ('" + op + "', 0, 0)");
         e.exec("UPDATE commit_plan SET state='SUPERSEDED' WHERE plan_id='" + e.plans[0].plan_id + "'");
         return co::commit_receipt_record(e.path(), "c1", op, e.plans[0].plan_id, "tb1", "{}", "a", "b",
                                          agent::OperationState::Executing);
       },
       "PLAN_STATE_CONFLICT:expected=ACTIVE,current=SUPERSEDED"},
      {"receipt whose work was finished meanwhile",
       [](ExecEnv& e, const std::string& op) -> base::Result<void> {
         // Here the plan is still ACTIVE and the operation EXECUTING; only the work row is no
         // longer PENDING, so the conflict comes from finishing it.
         e.exec("UPDATE operation SET state='EXECUTING' WHERE operation_id='" + op + "'");
         e.exec("INSERT INTO reconcile_work (operation_id, due_at, created_at, state) VALUES ('" + op +
                "', 0, 0, 'DONE')");
         return co::commit_receipt_record(e.path(), "c1", op, e.plans[0].plan_id, "tb1", "{}", "a", "b",
                                          agent::OperationState::Executing);
       },
       "RECONCILE_WORK_FINISH_CONFLICT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecEnv env;
    ASSERT_TRUE(env.prepare_terms(1));
    const std::string op = env.grant_first();
    // The arrangements below use direct SQL and write no events, so the count can be taken before
    // them.
    const auto n = env.events();
    const auto op_row = env.one("SELECT state FROM operation WHERE operation_id='" + op + "'");
    EXPECT_EQ(err(c.act(env, op)), c.expected);
    // Steps that succeeded before the conflict would have left events, a receipt or an intent.
    // Unchanged numbers show that they were rolled back together.
    EXPECT_EQ(env.events(), n);
    EXPECT_EQ(env.receipt_count(op), 0);
    EXPECT_EQ(env.intent(op), "NULL");
    EXPECT_EQ(env.ledger_entries(), 0);
  }
}

TEST(AgentCoordinatorExecution, ItemResolution) {
  auto item = [](std::string key, std::string source, std::string target, std::string note, std::string sample) {
    agent::records::DraftItem it;
    it.itemKey = std::move(key);
    it.source = std::move(source);
    it.target = std::move(target);
    it.note = std::move(note);
    it.sampleTgt = std::move(sample);
    return it;
  };
  // The items cover the gaps that matter: k2 has no target, k3 neither note nor sample, k4 a
  // sample but no note. The second k1 must be ignored in favour of the first.
  const std::vector<agent::records::DraftItem> items = {
      item("k1", "S", "B", "N", "A"), item("k2", "S2", "", "N2", "A2"), item("k3", "S3", "T3", "", ""),
      item("k4", "S4", "T4", "", "A4"), item("k1", "dup", "dup", "dup", "")};
  auto body = [](std::string db, std::vector<std::pair<std::string, std::string>> refs) {
    agent::store::CommitPlanBody b;
    b.target_db_uuid = std::move(db);
    for (auto& [k, kind] : refs) b.items.push_back({k, "h", "lib", kind, "r"});
    return b;
  };
  {
    SCOPED_TRACE("termbase: source, target, note whatever the kind; the first item of a key");
    auto r = co::commit_plan_items_resolve(body("termbases", {{"k1", "forbidden"}, {"k3", "term"}}), items);
    ASSERT_OK(r);
    const auto& terms = std::get<co::TermCommitItems>(*r);
    ASSERT_EQ(terms.size(), 2u);
    EXPECT_EQ(terms[0].source + "|" + terms[0].target + "|" + terms[0].note, "S|B|N");
    EXPECT_EQ(terms[1].source + "|" + terms[1].target + "|" + terms[1].note, "S3|T3|");
  }
  {
    SCOPED_TRACE("rules");
    // The same items are resolved under both rule kinds, and k1 appears once in each list, so the
    // kind in the plan decides where an entry goes and the item does not.
    auto r = co::commit_plan_items_resolve(
        body("rulelibs",
             {{"k1", "forbidden"}, {"k2", "forbidden"}, {"k3", "forbidden"}, {"k1", "review_only"},
              {"k4", "review_only"}, {"k3", "review_only"}}),
        items);
    ASSERT_OK(r);
    const auto& rules = std::get<agent::RuleCommitItems>(*r);
    using P = std::pair<std::string, std::string>;
    // The forbidden text is the sample, or the source if there is no sample. With a sample and a
    // target the reason names the target, so k1 gives "A" with B and drops the note N. Without a
    // target k2 falls back to its note N2; k3 has no sample, so its target T3 is not mentioned and
    // the reason is its empty note.
    EXPECT_THAT(rules.forbidden, ElementsAre(P{"A", "客户改为「B」"}, P{"A2", "N2"}, P{"S3", ""}));
    // With a sample the entry gets a fixed label and the text "sample → target", followed by the
    // note in brackets only if there is one: k1 shows (N), k4 has no brackets. Without a sample,
    // k3 is entered as plain source and target.
    EXPECT_THAT(rules.review_only,
                ElementsAre(P{"客户改法", "『A』→『B』(N)"}, P{"客户改法", "『A4』→『T4』"}, P{"S3", "T3"}));
  }
  // An unfitting kind or an unknown key fails the whole resolution. Skipping the item would write
  // less than was approved.
  EXPECT_EQ(err(co::commit_plan_items_resolve(body("rulelibs", {{"k1", "term"}}), items)), "bad rule asset_kind term");
  EXPECT_EQ(err(co::commit_plan_items_resolve(body("termbases", {{"zz", "term"}}), items)), "PLAN_ITEM_MISSING");
}

// The rule family through the library commit: items land once, a repeat of the same operation
// with the same payload is recognised from the ledger, another payload under the same id is not.
TEST(AgentCoordinatorExecution, RuleLibraryCommitIsRecognisedFromItsLedger) {
  TempDir tmp("coord-rules");
  const co::AssetLibraryRoots roots{tmp.path() / "termbases", tmp.path() / "rulelibs"};
  std::filesystem::create_directories(roots.rulelibs);
  // For a rule library the revision number takes the place of the digest, so a write that expects
  // "4" leaves "5".
  write_text(roots.rulelibs / "rl1.json", R"({"schemaVersion":1,"revision":4,"name":"R"})");
  agent::RuleCommitItems rules;
  rules.forbidden.emplace_back("坏词", "原因");
  const co::CommitItems items{rules};

  auto first = co::commit_apply_to_library(roots, "op1", "plan-h", "rl1", "4", items);
  ASSERT_TRUE(std::holds_alternative<co::LibraryCommitResult>(first));
  const auto& done = std::get<co::LibraryCommitResult>(first);
  EXPECT_EQ(done.before_digest, "4");
  EXPECT_EQ(done.after_digest, "5");
  EXPECT_EQ(json::parse(done.result_json)["forbiddenAdded"], 1);

  // The same operation again (a retry after a lost answer): the recorded result, no second write.
  auto again = co::commit_apply_to_library(roots, "op1", "plan-h", "rl1", "4", items);
  ASSERT_TRUE(std::holds_alternative<co::LibraryCommitResult>(again));
  EXPECT_EQ(std::get<co::LibraryCommitResult>(again).result_json, done.result_json);
  const json lib = json::parse(read_text(roots.rulelibs / "rl1.json"));
  EXPECT_EQ(lib["revision"], 5);
  EXPECT_EQ(lib["forbidden"].size(), 1u);
  ASSERT_EQ(lib["assetOperations"].size(), 1u);
  EXPECT_EQ(lib["assetOperations"][0]["requestHash"], co::commit_items_payload_digest(items));

  agent::RuleCommitItems other = rules;
  other.review_only.emplace_back("l", "t");
  // The current revision "5" is passed, so the refusal can only come from op1 being recorded with
  // a different payload.
  EXPECT_TRUE(std::holds_alternative<co::CommitOperationIdConflict>(
      co::commit_apply_to_library(roots, "op1", "plan-h", "rl1", "5", co::CommitItems{other})));
  // Here the id is new and the payload is fine; only the revision "4" is out of date.
  EXPECT_TRUE(std::holds_alternative<co::CommitCasConflict>(
      co::commit_apply_to_library(roots, "op2", "plan-h", "rl1", "4", items)));
  EXPECT_TRUE(std::holds_alternative<co::CommitLibraryMissing>(
      co::commit_apply_to_library(roots, "op3", "plan-h", "nope", "0", items)));
  // The crash flag stops the write before the file is replaced.
  EXPECT_TRUE(std::holds_alternative<co::CommitUncertain>(
      co::commit_apply_to_library(roots, "op4", "plan-h", "rl1", "5", items, true)));
  EXPECT_EQ(json::parse(read_text(roots.rulelibs / "rl1.json"))["revision"], 5);
}

// The digest of this text is stored in the ledger and compared when an operation is repeated. A
// change in key order, escaping or spacing would make an operation already written look like a
// different payload.
TEST(AgentCoordinatorExecution, PayloadTextAndDigest) {
  const co::CommitItems terms = co::TermCommitItems{{"a\"", "b", ""}, {"中", "\n", "n"}};
  // The quote and the line break are escaped, the Chinese character is kept as it is, and an empty
  // note is written out instead of being left out.
  EXPECT_EQ(co::commit_items_payload_text(terms),
            R"([{"source":"a\"","target":"b","note":""},{"source":"中","target":"\n","note":"n"}])");
  EXPECT_EQ(co::commit_items_payload_digest(terms), base::sha256_hex(co::commit_items_payload_text(terms)));
  agent::RuleCommitItems rules;
  rules.forbidden.emplace_back("t", "r");
  // Rules are written as pairs in arrays, and an empty list still appears under its key.
  EXPECT_EQ(co::commit_items_payload_text(co::CommitItems{rules}), R"({"forbidden":[["t","r"]],"reviewOnly":[]})");
  EXPECT_EQ(co::commit_items_payload_text(co::CommitItems{co::TermCommitItems{}}), "[]");
}

}  // namespace
}  // namespace linvo::app::testing
