// Commit preparation of a draft and the approval of its plans: the request with its challenge and
// window, the grant that creates the operation once, and the fail-closed hold while an earlier
// write is uncertain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/src/agent/approval/approval.hpp"
#include "desktop/src/agent/cohort/cohort.hpp"
#include "desktop/src/agent/approval/prepare.hpp"
#include "desktop/src/agent/draft_ops/review.hpp"
#include "desktop/tests/agent_draft_test_util.hpp"

namespace linvo::app::testing {
namespace {

namespace approval = agent::approval;
namespace store = agent::store;
using json = nlohmann::json;
using ::testing::ElementsAre;

// Milliseconds, the unit of the injected clock. A fixed start lets the tests state exact expiry
// times: a request made at this moment runs until 1'700'000'300'000, which is 300000 ms later.
constexpr std::int64_t kStart = 1'700'000'000'000;

// Adds two library directories and a hand-moved clock to the draft database of the base. The
// helpers follow the order the flow needs: draft, prepare, request, grant. Each hands on the same
// database path, so a test can alter rows or files between two steps and see how the next one
// reacts.
struct ApprovalEnv : DraftEnv {
  TempDir libs{"libs"};
  // Built from libs.path(), so libs has to stay declared above it: members are initialized in
  // declaration order.
  agent::AssetLibraryDirs dirs{libs.path() / "termbases", libs.path() / "rulelibs"};
  std::int64_t clock = kStart;
  // Reads clock through this at each call, so a change to env.clock counts from the next request
  // or grant on. A copied or moved environment would still read the clock of the one it came from.
  approval::NowMs now = [this] { return clock; };

  ApprovalEnv() {
    std::filesystem::create_directories(dirs.termbases);
    std::filesystem::create_directories(dirs.rulelibs);
    // Preparation refuses a library whose file is absent, so both termbases that the tests assign
    // items to must exist from the start.
    for (const char* id : {"tb1", "tb2"}) termbase(id, "{}");
  }
  // Also used to replace a body after the plans were prepared, which makes the next request find
  // the library content changed.
  void termbase(const std::string& id, const std::string& body) { write_text(dirs.termbases / (id + ".json"), body); }

  // A terms draft of `n` accepted items in `conv`; item i goes to `libraries[i]` (the last
  // library serves the rest as the default).
  std::string draft(std::size_t n, const std::vector<std::string>& libraries, const std::string& conv = "c1") {
    // With n = 3 and libraries {"tb2", "tb1"}, item 0 is assigned to tb2 by its own op, while
    // items 1 and 2 have none and fall to the default tb1.
    const auto d = term_draft(n, conv);
    const auto list = agent::draft::draft_load_item_blobs(path(), conv, d.id);
    EXPECT_OK(list);
    json ops = json::array();
    for (std::size_t i = 0; i < n; ++i) {
      const auto& k = list->items.at(i).itemKey;
      ops.push_back({{"op", "set_decision"}, {"item_key", k}, {"decision", "accepted"}});
      // Comparing i + 1 with the size leaves the last entry out of the per-item ops, as it is sent
      // below as the default.
      if (i + 1 < libraries.size()) ops.push_back({{"op", "assign_library"}, {"item_key", k}, {"library_id", libraries[i]}});
    }
    // Without an item_key the op sets the library for the items that have none of their own. The
    // list must not be empty, because back() on an empty vector is undefined.
    ops.push_back({{"op", "assign_library"}, {"library_id", libraries.back()}});
    // Decisions and assignments go in as a single patch. Plans prepared from the result carry
    // draft revision 2, the number the first test expects.
    EXPECT_OK(agent::draft::draft_apply_patch(path(), conv, d.id, 1, json{{"ops", ops}}.dump(), "user_ui"));
    return d.id;
  }
  base::Result<std::vector<store::CommitPlanSummary>> prepare(const std::string& draft_id,
                                                              const std::string& conv = "c1") {
    return approval::commit_prepare_for_draft(path(), conv, draft_id, dirs);
  }
  // The plans of a freshly prepared draft.
  std::vector<store::CommitPlanSummary> plans(std::size_t n, const std::vector<std::string>& libraries,
                                              const std::string& conv = "c1") {
    // EXPECT_OK records a failure but lets the helper run on, so a failed preparation gives an
    // empty vector. Callers that take .at(0) then get an exception instead of reading past the
    // end.
    auto p = prepare(draft(n, libraries, conv), conv);
    EXPECT_OK(p);
    return p.ok() ? *p : std::vector<store::CommitPlanSummary>{};
  }
  base::Result<approval::ApprovalRequestResult> request(const std::string& plan_id, const std::string& conv = "c1") {
    // Takes the library directories again because the files may have been changed or removed since
    // preparation, and the request is where that is noticed.
    return approval::request(path(), conv, plan_id, dirs, now);
  }
  base::Result<std::string> grant(const approval::ApprovalRequestResult& r, const std::string& conv = "c1") {
    // Sends back the attempt id, challenge and plan hash exactly as the request returned them.
    // Refusal tests edit r first to present a wrong value. Unlike request, this call is given no
    // library directories.
    return approval::grant(path(), conv, r.attempt_id, r.challenge, r.plan_hash, now);
  }
  // An operation of another plan, in `state`, whose attempt targeted `library` (none: no targets
  // recorded), with reconcile work in `work` ("" for none) due at `due`.
  void operation(const std::string& state, const std::string& library, const std::string& work, std::int64_t due) {
    // Shared by all environments of the process, so the ids run on as x1, x2 and so forth. The
    // plan ids built from it belong to no prepared plan, so what a test then sees is the hold
    // across plans, not the check for a plan's own open operation.
    static int n = 0;
    const auto id = "x" + std::to_string(++n);
    exec("INSERT INTO operation(operation_id,plan_id,attempt_id,challenge_id,state,created_at,updated_at) VALUES('op" +
         id + "','plan" + id + "','att" + id + "','ch" + id + "','" + state + "',0,0)");
    // The target id has the form the real request records, library id, colon, item key, so the
    // library can be told from it. There is no column list, so the values must follow the table's
    // column order.
    if (!library.empty())
      exec("INSERT INTO approval_target VALUES('att" + id + "','termbases','" + library + ":k','r')");
    if (!work.empty())
      exec("INSERT INTO reconcile_work(operation_id,due_at,created_at,state) VALUES('op" + id + "'," +
           std::to_string(due) + ",0,'" + work + "')");
  }
  std::string plan_state(const std::string& id) { return one("SELECT state FROM commit_plan WHERE plan_id='" + id + "'"); }
  std::string draft_state(const std::string& id) { return one("SELECT state FROM draft WHERE id='" + id + "'"); }
};

// Flattens each plan to library, item count, state and draft revision, so one matcher can check
// content and order together: "tb1:2:ACTIVE:2" is a live plan of two items for tb1, frozen at
// revision 2.
std::vector<std::string> shape(const std::vector<store::CommitPlanSummary>& plans) {
  std::vector<std::string> out;
  for (const auto& p : plans)
    out.push_back(p.library_id + ":" + std::to_string(p.item_count) + ":" + p.state + ":" +
                  std::to_string(p.draft_revision));
  return out;
}

TEST(AgentApproval, PreparationOpensOnePlanPerLibrary) {
  ApprovalEnv env;
  const auto d = env.draft(3, {"tb2", "tb1"});
  ASSERT_OK(agent::draft::draft_validate(env.path(), "c1", d));
  // A draft of another conversation gets the same answer as an id that does not exist, so the
  // reply does not reveal that the draft is there.
  EXPECT_EQ(err(env.prepare(d, "c2")), "CAPABILITY_DENIED: 未知 draft_id");
  EXPECT_EQ(err(env.prepare("nope")), "CAPABILITY_DENIED: 未知 draft_id");
  EXPECT_EQ(env.draft_state(d), "OPEN");

  auto plans = env.prepare(d);
  ASSERT_OK(plans);
  // Slots in library order; the frozen revision is the one the bodies were built from.
  EXPECT_THAT(shape(*plans), ElementsAre("tb1:2:ACTIVE:2", "tb2:1:ACTIVE:2"));
  EXPECT_EQ(env.draft_state(d), "COMMITTING");
  // The cohort stores its plan ids as a JSON array in the order the plans were returned. Two plain
  // strings in the braces make an array, as nlohmann builds an object only from key and value
  // pairs.
  EXPECT_EQ(env.one("SELECT plan_ids FROM commit_cohort"), json({(*plans)[0].plan_id, (*plans)[1].plan_id}).dump());
  // The plans are still ACTIVE, so a second preparation must not open a rival set for the same
  // draft.
  EXPECT_EQ(err(env.prepare(d)), "DRAFT_COMMITTING: 草稿正在写入中,暂不可编辑");

  // A cohort with no live plan left no longer holds the draft: it is reopened and prepared anew.
  env.exec("UPDATE commit_plan SET state='WITHDRAWN'");
  auto again = env.prepare(d);
  ASSERT_OK(again);
  EXPECT_EQ(again->size(), 2u);
  // The new plans count as generation 2, and the first cohort's row is kept beside the new one,
  // hence two rows below.
  EXPECT_EQ((*again)[0].generation, 2);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM commit_cohort"), 2);
  EXPECT_EQ(env.draft_state(d), "COMMITTING");
}

// Each refusal must leave the draft in the state it had and write no plan row, so a failed
// preparation cannot leave a draft half committed.
TEST(AgentApproval, PreparationRefusals) {
  struct Case {
    std::string name;
    // Receives a fresh environment for each case, so the direct state updates of one case do not
    // reach the next.
    std::function<std::string(ApprovalEnv&)> setup;  // returns the draft id
    std::string want, state_after;
  };
  const std::vector<Case> cases = {
      {"nothing accepted", [](ApprovalEnv& e) { return e.term_draft(2).id; }, "NOTHING_ACCEPTED: 没有已采纳条目",
       "OPEN"},
      {"partial", [](ApprovalEnv& e) {
         auto d = e.draft(1, {"tb1"});
         e.exec("UPDATE draft SET state='PARTIAL' WHERE id='" + d + "'");
         return d;
       }, "DRAFT_PARTIAL: 草稿部分写入,内容已冻结;请重试或放弃剩余", "PARTIAL"},
      {"committed", [](ApprovalEnv& e) {
         auto d = e.draft(1, {"tb1"});
         e.exec("UPDATE draft SET state='COMMITTED' WHERE id='" + d + "'");
         return d;
       }, "DRAFT_COMMITTED: 草稿已终态", "COMMITTED"},
      {"missing library", [](ApprovalEnv& e) {
         auto d = e.draft(1, {"tb1"});
         // The file goes after the assignment was accepted, so it is preparation itself that has
         // to look for it.
         std::filesystem::remove(e.dirs.termbases / "tb1.json");
         return d;
       }, "LIBRARY_MISSING: 目标库 tb1 不存在(请到资产页确认)", "OPEN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApprovalEnv env;
    const auto d = c.setup(env);
    EXPECT_EQ(err(env.prepare(d)), c.want);
    EXPECT_EQ(env.draft_state(d), c.state_after);
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM commit_plan"), 0);
  }
}

TEST(AgentApproval, RequestRecordsTheAttempt) {
  ApprovalEnv env;
  const auto d = env.draft(2, {"tb1"});
  auto plans = env.prepare(d);
  ASSERT_OK(plans);
  const auto& p = plans->front();
  auto r = env.request(p.plan_id);
  ASSERT_OK(r);
  EXPECT_EQ(r->plan_id, p.plan_id);
  EXPECT_EQ(r->plan_hash, p.plan_hash);
  // The window is counted from the injected clock and lasts 300000 ms, five minutes.
  EXPECT_EQ(r->expires_at, kStart + 300000);
  EXPECT_EQ(r->items, 2u);
  EXPECT_EQ(r->library_id, "tb1");
  EXPECT_EQ(r->attempt_id.size(), 32u);
  EXPECT_EQ(r->challenge.size(), 32u);
  EXPECT_NE(r->attempt_id, r->challenge);
  auto v = agent::draft::draft_validate(env.path(), "c1", d);
  ASSERT_OK(v);
  // Compared as text, so the request has to carry the draft's current validation with its member
  // order intact, not merely an equal value.
  EXPECT_EQ(r->validation_json, v->dump());

  const auto out = approval::request_serialize(*r);
  std::vector<std::string> keys;
  for (const auto& [k, _] : out.items()) keys.push_back(k);
  // ElementsAre also checks the order. A JSON type that sorts its keys would put expiresAt before
  // planId and fail here.
  EXPECT_THAT(keys, ElementsAre("attemptId", "challenge", "planId", "planHash", "expiresAt", "items", "libraryId",
                                "validation"));
  EXPECT_EQ(out["validation"].dump(), v->dump());

  // In SQL, joining NULL with || makes the whole string NULL, so the still undecided decided_at is
  // replaced by a dash.
  EXPECT_EQ(env.one("SELECT state||'|'||plan_id||'|'||challenge_id||'|'||created_at||'|'||expires_at||'|'||"
                    "IFNULL(decided_at,'-') FROM approval_attempt"),
            "AWAITING|" + p.plan_id + "|" + r->challenge + "|" + std::to_string(kStart) + "|" +
                std::to_string(kStart + 300000) + "|-");
  const auto items = env.items(d);
  // One target row per item, naming library and item key. The matcher ignores order because rows
  // sorted by target id need not follow the item order of the draft.
  EXPECT_THAT(env.rows("SELECT target_db_uuid||'|'||target_id FROM approval_target ORDER BY target_id"),
              ::testing::UnorderedElementsAre("termbases|tb1:" + items[0].itemKey, "termbases|tb1:" + items[1].itemKey));
  EXPECT_EQ(env.one("SELECT actor||'|'||aggregate_type||'|'||aggregate_id||'|'||IFNULL(from_state,'-')||'|'||to_state "
                    "FROM agent_event WHERE event_type='APPROVAL_REQUESTED'"),
            "user_ui|approval_attempt|" + r->attempt_id + "|-|AWAITING");
}

// Each refusal must leave no attempt and no request event. The plan's state may still change: a
// moved draft or a changed library retires it to SUPERSEDED, whereas a missing library leaves it
// ACTIVE.
TEST(AgentApproval, RequestRefusals) {
  struct Case {
    std::string name;
    std::function<void(ApprovalEnv&, const store::CommitPlanSummary&)> setup;
    std::string conv, want, plan_after;
    std::string ask;  // the plan asked for; empty: the prepared one
  };
  const std::vector<Case> cases = {
      {"another conversation", [](ApprovalEnv&, const auto&) {}, "c2", "CAPABILITY_DENIED: 未知 plan", "ACTIVE", ""},
      {"unknown plan", [](ApprovalEnv&, const auto&) {}, "c1", "PLAN_NOT_FOUND", "ACTIVE",
       "nope"},
      {"consumed", [](ApprovalEnv& e, const auto& p) {
         e.exec("UPDATE commit_plan SET state='CONSUMED' WHERE plan_id='" + p.plan_id + "'");
       }, "c1", "PLAN_CONSUMED: 计划已终态(防语义重放:CONSUMED 永久禁止再审批)", "CONSUMED", ""},
      {"open operation", [](ApprovalEnv& e, const auto& p) {
         // The operation belongs to this very plan, which is reported as OPERATION_PENDING rather
         // than as the general reconcile hold.
         e.exec("INSERT INTO operation(operation_id,plan_id,attempt_id,challenge_id,state,created_at,updated_at) "
                "VALUES('o','" + p.plan_id + "','a','c','EXECUTING',0,0)");
       }, "c1", "OPERATION_PENDING: 该计划已有执行中/待对账的 operation", "ACTIVE", ""},
      {"draft moved on", [](ApprovalEnv& e, const auto& p) {
         e.exec("UPDATE draft SET current_revision=current_revision+1 WHERE id='" + p.draft_id + "'");
       }, "c1", "PLAN_SUPERSEDED: 草稿已修改,请重建计划(一键重建=重新发起写入)", "SUPERSEDED", ""},
      {"library missing", [](ApprovalEnv& e, const auto&) {
         std::filesystem::remove(e.dirs.termbases / "tb1.json");
       }, "c1", "LIBRARY_MISSING", "ACTIVE", ""},
      {"library changed", [](ApprovalEnv& e, const auto&) { e.termbase("tb1", R"({"name":"changed"})"); }, "c1",
       "PLAN_SUPERSEDED: 目标库内容已变化,请重建计划后再审批", "SUPERSEDED", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApprovalEnv env;
    // The copy is needed: the vector returned by plans() is a temporary, and a reference into it
    // would dangle after this statement.
    const auto p = env.plans(1, {"tb1"}).at(0);
    c.setup(env, p);
    EXPECT_EQ(err(env.request(c.ask.empty() ? p.plan_id : c.ask, c.conv)), c.want);
    EXPECT_EQ(env.plan_state(p.plan_id), c.plan_after);
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM approval_attempt"), 0);
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM agent_event WHERE event_type='APPROVAL_REQUESTED'"), 0);
  }
  // A superseded plan stops at its state the next time.
  ApprovalEnv env;
  const auto p = env.plans(1, {"tb1"}).at(0);
  env.exec("UPDATE draft SET current_revision=current_revision+1");
  // The first request finds the changed revision and retires the plan, a write that stays although
  // the request fails. The second meets the stored state, so its text differs and no further
  // PLAN_STATE event is added.
  EXPECT_THAT(err(env.request(p.plan_id)), ::testing::StartsWith("PLAN_SUPERSEDED: 草稿已修改"));
  EXPECT_EQ(err(env.request(p.plan_id)), "PLAN_SUPERSEDED: 计划已终态(防语义重放:CONSUMED 永久禁止再审批)");
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM agent_event WHERE event_type='PLAN_STATE' AND to_state='SUPERSEDED' AND "
                      "actor='system'"),
            1);
}

// A commit into two termbases whose first is written: when the second changes under its plan,
// before a retry and again after it, the draft is left where the rest can be retried or
// abandoned. Once a library is written the commit can be neither withdrawn nor prepared anew, and
// no receipt comes for a retired plan: the walk found such a draft stuck in COMMITTING for good.
TEST(AgentApproval, ARetiredPlanBesideAWrittenLibraryLeavesTheRestToRetryOrAbandon) {
  ApprovalEnv env;
  const auto plans = env.plans(2, {"tb1", "tb2"});
  ASSERT_EQ(plans.size(), 2u);
  const auto d = plans[0].draft_id;
  // Stands in for a finished write to tb1: its plan is used up and the draft is only partly
  // written.
  env.exec("UPDATE commit_plan SET state='CONSUMED' WHERE plan_id='" + plans[0].plan_id + "'");
  env.exec("UPDATE draft SET state='PARTIAL'");
  env.termbase("tb2", R"({"name":"changed"})");
  EXPECT_EQ(err(env.request(plans[1].plan_id)), "PLAN_SUPERSEDED: 目标库内容已变化,请重建计划后再审批");
  EXPECT_EQ(env.draft_state(d), "PARTIAL");
  auto retried = agent::cohort::retry(env.path(), "c1", d, env.dirs);
  ASSERT_OK(retried);
  // Retry opens a plan for tb2 alone, since the consumed tb1 plan must not be run twice.
  ASSERT_EQ(retried->size(), 1u);
  EXPECT_EQ(env.draft_state(d), "COMMITTING");
  env.termbase("tb2", R"({"name":"changed again"})");
  EXPECT_EQ(err(env.request((*retried)[0].plan_id)), "PLAN_SUPERSEDED: 目标库内容已变化,请重建计划后再审批");
  // The draft was COMMITTING again after the retry, so it is the refused request that puts it back
  // to PARTIAL, the state from which abandon is then called.
  EXPECT_EQ(env.draft_state(d), "PARTIAL");
  auto abandoned = agent::cohort::abandon(env.path(), "c1", d);
  ASSERT_OK(abandoned);
  // Two items went to two libraries and one of these was written, which gives the pair 1 and 2.
  EXPECT_EQ(*abandoned, (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
  EXPECT_EQ(env.draft_state(d), "ARCHIVED");

  // With nothing written the draft stays COMMITTING, and the next preparation reopens it.
  ApprovalEnv fresh;
  const auto p = fresh.plans(1, {"tb1"}).at(0);
  fresh.termbase("tb1", R"({"name":"changed"})");
  EXPECT_THAT(err(fresh.request(p.plan_id)), ::testing::StartsWith("PLAN_SUPERSEDED: 目标库内容已变化"));
  EXPECT_EQ(fresh.draft_state(p.draft_id), "COMMITTING");
  auto again = fresh.prepare(p.draft_id);
  ASSERT_OK(again);
  EXPECT_EQ(again->size(), 1u);
}

TEST(AgentApproval, GrantCreatesTheOperationOnce) {
  ApprovalEnv env;
  const auto p = env.plans(2, {"tb1"}).at(0);
  auto r = env.request(p.plan_id);
  ASSERT_OK(r);
  // Moves the clock off the request time, so the checks can tell the grant's time, kStart + 1000,
  // from the request's. The authorization still ends at the original expires_at: granting does not
  // extend the window.
  env.clock += 1000;
  auto op = env.grant(*r);
  ASSERT_OK(op);
  EXPECT_EQ(op->size(), 32u);
  EXPECT_EQ(env.one("SELECT plan_id||'|'||attempt_id||'|'||challenge_id||'|'||state||'|'||revision||'|'||created_at||'|'||"
                    "updated_at||'|'||authorized_until FROM operation"),
            p.plan_id + "|" + r->attempt_id + "|" + r->challenge + "|PREPARED|0|" + std::to_string(kStart + 1000) + "|" +
                std::to_string(kStart + 1000) + "|" + std::to_string(r->expires_at));
  EXPECT_EQ(env.one("SELECT operation_id||'|'||plan_hash||'|'||created_at||'|'||IFNULL(resolution,'-') FROM commit_intent"),
            *op + "|" + p.plan_hash + "|" + std::to_string(kStart + 1000) + "|-");
  EXPECT_EQ(env.one("SELECT state||'|'||decided_at FROM approval_attempt"), "GRANTED|" + std::to_string(kStart + 1000));
  EXPECT_EQ(env.one("SELECT attempt_id||'|'||challenge_id||'|'||decision||'|'||actor FROM approval_decision"),
            r->attempt_id + "|" + r->challenge + "|GRANTED|user_ui");
  EXPECT_EQ(env.one("SELECT actor||'|'||aggregate_type||'|'||aggregate_id||'|'||IFNULL(from_state,'-')||'|'||to_state "
                    "FROM agent_event WHERE event_type='OPERATION_PREPARED'"),
            "user_ui|operation|" + *op + "|-|PREPARED");

  // A second grant, even after the window, hands back the same operation and writes nothing.
  const auto events = env.events_of("c1");
  // Ten milliseconds past the window an undecided attempt would expire. This one is already
  // granted, so its existing operation has to be returned without applying the window again.
  env.clock = r->expires_at + 10;
  auto again = env.grant(*r);
  ASSERT_OK(again);
  EXPECT_EQ(*again, *op);
  EXPECT_EQ(env.events_of("c1"), events);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM approval_decision"), 1);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM operation"), 1);
  // The plan's open operation keeps a new request out.
  EXPECT_EQ(err(env.request(p.plan_id)), "OPERATION_PENDING: 该计划已有执行中/待对账的 operation");
}

TEST(AgentApproval, ConcurrentGrantsShareOneOperation) {
  ApprovalEnv env;
  const auto p = env.plans(1, {"tb1"}).at(0);
  auto r = env.request(p.plan_id);
  ASSERT_OK(r);
  // Releases both threads together, so the two grants of the same attempt are likely to overlap.
  std::latch go(2);
  std::vector<base::Result<std::string>> out(2, base::Error{"unset"});
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      // Each thread writes only its own slot and the clock is merely read, so no lock is needed
      // here.
      out[i] = env.grant(*r);
    });
  // Joining comes before the assertions: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable would end the process.
  for (auto& t : threads) t.join();
  ASSERT_OK(out[0]);
  ASSERT_OK(out[1]);
  EXPECT_EQ(*out[0], *out[1]);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM operation"), 1);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM approval_decision"), 1);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM agent_event WHERE event_type='OPERATION_PREPARED'"), 1);
}

// The bound is inclusive: with a request at kStart, a grant at 1'700'000'300'000 succeeds and one
// at 1'700'000'300'001 is refused.
TEST(AgentApproval, GrantWindowEndsAtItsLastMillisecond) {
  for (const std::int64_t late : {0, 1}) {
    SCOPED_TRACE(late);
    ApprovalEnv env;
    const auto p = env.plans(1, {"tb1"}).at(0);
    auto r = env.request(p.plan_id);
    ASSERT_OK(r);
    env.clock = r->expires_at + late;
    auto op = env.grant(*r);
    if (late == 0) {
      EXPECT_OK(op);
      continue;
    }
    EXPECT_EQ(err(op), "ATTEMPT_EXPIRED: 执行窗已过,请重新发起写入");
    // The expiry stays although the grant failed; no operation, no event.
    EXPECT_EQ(env.one("SELECT state||'|'||decided_at FROM approval_attempt"), "EXPIRED|" + std::to_string(env.clock));
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM operation"), 0);
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM approval_decision"), 0);
    // The attempt is now stored as EXPIRED, so this grant is refused for its state, with another
    // text than the one that first found the window closed.
    EXPECT_EQ(err(env.grant(*r)), "ATTEMPT_EXPIRED: 旧 challenge 永不复活,请重新发起写入");
    // The challenge is checked before the state.
    EXPECT_EQ(err(approval::grant(env.path(), "c1", r->attempt_id, "wrong", r->plan_hash, env.now)),
              "CHALLENGE_MISMATCH: 一次性挑战不匹配");
    // A new request opens a new attempt for the still active plan.
    auto fresh = env.request(p.plan_id);
    ASSERT_OK(fresh);
    // The clock still stands past the old window, but the fresh attempt's window is counted from
    // the present time.
    EXPECT_OK(env.grant(*fresh));
  }
}

// No refusal may leave a decision, an intent or an event behind. The setup can alter the database,
// the returned request values or the conversation before the grant.
TEST(AgentApproval, GrantRefusals) {
  struct Case {
    std::string name;
    std::function<void(ApprovalEnv&, approval::ApprovalRequestResult&, std::string& conv)> setup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unknown attempt", [](ApprovalEnv&, auto& r, auto&) { r.attempt_id = "nope"; }, "ATTEMPT_NOT_FOUND"},
      {"wrong challenge", [](ApprovalEnv&, auto& r, auto&) { r.challenge[0] ^= 1; },
       "CHALLENGE_MISMATCH: 一次性挑战不匹配"},
      {"wrong plan hash", [](ApprovalEnv&, auto& r, auto&) { r.plan_hash = std::string(64, '0'); },
       "PLAN_HASH_MISMATCH: 载荷与计划不符"},
      {"another conversation", [](ApprovalEnv&, auto&, auto& conv) { conv = "c2"; }, "CAPABILITY_DENIED: 未知 plan"},
      {"plan superseded meanwhile", [](ApprovalEnv& e, auto& r, auto&) {
         e.exec("UPDATE commit_plan SET state='SUPERSEDED' WHERE plan_id='" + r.plan_id + "'");
       }, "PLAN_SUPERSEDED: 计划已终态"},
      {"plan has an open operation", [](ApprovalEnv& e, auto& r, auto&) {
         // The open operation was made under another attempt, so it is not handed back as this
         // attempt's own result, as a repeated grant would do, but blocks the grant.
         e.exec("INSERT INTO operation(operation_id,plan_id,attempt_id,challenge_id,state,created_at,updated_at) "
                "VALUES('o','" + r.plan_id + "','other','c','PREPARED',0,0)");
       }, "OPERATION_PENDING"},
      {"granted without operation", [](ApprovalEnv& e, auto&, auto&) {
         // A granted attempt should have its operation. When none is found the grant reports the
         // broken link instead of creating one late.
         e.exec("UPDATE approval_attempt SET state='GRANTED'");
       }, "ATTEMPT_GRANTED_NO_OPERATION: 绑定不完整,请对账"},
      {"rejected", [](ApprovalEnv& e, auto&, auto&) { e.exec("UPDATE approval_attempt SET state='REJECTED'"); },
       "ATTEMPT_REJECTED: 旧 challenge 永不复活,请重新发起写入"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApprovalEnv env;
    const auto p = env.plans(1, {"tb1"}).at(0);
    auto r = env.request(p.plan_id);
    ASSERT_OK(r);
    std::string conv = "c1";
    c.setup(env, *r, conv);
    // Taken after the setup, so the comparison below covers only what the grant itself writes.
    const auto events = env.events_of("c1");
    EXPECT_EQ(err(env.grant(*r, conv)), c.want);
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM approval_decision"), 0);
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM commit_intent"), 0);
    EXPECT_EQ(env.events_of("c1"), events);
  }
}

// An UNKNOWN operation holds back approvals on every library and in both conversations, whatever
// its work state, until escalation narrows the hold to its recorded library. PREPARED and
// EXECUTING ones hold only when their pending work is due, and a COMMITTED one does not.
TEST(AgentApproval, UncertainWritesHoldApprovalsBack) {
  const std::string kRequest = "RECONCILE_PENDING: 有待对账的写入操作,完成对账前不能发起新审批";
  const std::string kGrant = "RECONCILE_PENDING: 对账完成前 approve_commit fail-closed";
  struct Case {
    std::string name;
    std::string state, library, work;
    std::int64_t due;  // relative to the clock
    // Held back or not ('1'/'0'), for the plans on tb1 and tb2 of c1, then of c2.
    std::string held;
  };
  const std::vector<Case> cases = {
      {"unknown, no work yet", "UNKNOWN", "tb1", "", 0, "1111"},
      {"unknown, work pending later", "UNKNOWN", "tb1", "PENDING", 60000, "1111"},
      {"unknown, work done", "UNKNOWN", "tb1", "DONE", 0, "1111"},
      {"unknown and escalated: its own library only", "UNKNOWN", "tb1", "ESCALATED", 0, "1010"},
      {"unknown and escalated, library not recorded", "UNKNOWN", "", "ESCALATED", 0, "1111"},
      {"executing, work due now", "EXECUTING", "tb1", "PENDING", 0, "1111"},
      {"executing, work due later", "EXECUTING", "tb1", "PENDING", 1, "0000"},
      {"prepared, work overdue", "PREPARED", "tb2", "PENDING", -1, "1111"},
      {"executing, escalated", "EXECUTING", "tb1", "ESCALATED", 0, "0000"},
      {"settled", "COMMITTED", "tb1", "PENDING", 0, "0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApprovalEnv env;
    std::vector<std::pair<store::CommitPlanSummary, std::string>> plans;
    // This loop order, with preparation returning plans in library order, gives the positions that
    // the held string relies on.
    for (const char* conv : {"c1", "c2"})
      for (const auto& p : env.plans(2, {"tb1", "tb2"}, conv)) plans.emplace_back(p, conv);
    ASSERT_EQ(plans.size(), 4u);
    // Requests opened before the uncertain write, granted after it.
    std::vector<approval::ApprovalRequestResult> opened;
    // All requests must be opened before the operation is inserted, since the hold would refuse
    // them too and leave nothing to grant.
    for (const auto& [plan, conv] : plans) {
      auto r = env.request(plan.plan_id, conv);
      ASSERT_OK(r);
      opened.push_back(*r);
    }
    env.operation(c.state, c.library, c.work, env.clock + c.due);
    for (std::size_t i = 0; i < plans.size(); ++i) {
      const auto& [plan, conv] = plans[i];
      SCOPED_TRACE(plan.library_id + "@" + conv);
      auto g = env.grant(opened[i], conv);
      if (c.held[i] == '1') {
        EXPECT_EQ(err(g), kGrant);
        // The same hold stops a new request, with its own text.
        EXPECT_EQ(err(env.request(plan.plan_id, conv)), kRequest);
      } else {
        // A successful grant adds a PREPARED operation without reconcile work, which must not hold
        // back the plans that follow in the loop.
        EXPECT_OK(g);
      }
    }
  }
}

// The request reply, byte for byte: the validation keeps its stored member order, an empty one is
// null, and the texts are written as they are.
TEST(AgentApprovalReply, RequestFormsByteForByte) {
  struct Case {
    // Filled by position from the braces below, so the order of the struct's fields matters to
    // these cases.
    approval::ApprovalRequestResult in;
    std::string want;
  };
  const Case cases[] = {
      {{"a1", "c1", "p1", "h1", kStart, 3, "tb1", R"({"z":1,"a":[true,null],"m":{"y":"\u00e9","b":2.5}})"},
       R"({"attemptId":"a1","challenge":"c1","planId":"p1","planHash":"h1","expiresAt":1700000000000,"items":3,)"
       R"("libraryId":"tb1","validation":{"z":1,"a":[true,null],"m":{"y":"é","b":2.5}}})"},
      {{"", "", "", "", -1, 0, "", ""},
       R"({"attemptId":"","challenge":"","planId":"","planHash":"","expiresAt":-1,"items":0,"libraryId":"",)"
       R"("validation":null})"},
  };
  // Compares the dumped text rather than JSON values, since equality of values could miss a change
  // in member order or escaping.
  for (const auto& c : cases) EXPECT_EQ(approval::request_serialize(c.in).dump(), c.want);
}

}  // namespace
}  // namespace linvo::app::testing
