// Commit cohorts: opening, the current plan of a slot, settlement with its receipt, and the
// retry, cancel and abandon of a commit that did not finish cleanly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/agent/cohort/cohort.hpp"
#include "desktop/tests/agent_draft_test_util.hpp"

namespace linvo::app::testing {
namespace {

namespace cohort = agent::cohort;
namespace draft = agent::draft;
using json = nlohmann::json;
using ::testing::ElementsAre;

// Drives the cohort calls against a database and reads the outcome back with plain SQL, so that
// rows, events and return values are checked apart from each other. A test opens a cohort with one
// plan input per library, which takes the draft from OPEN to COMMITTING, then forces plan, draft
// or operation rows into the wanted state in place of a real library write, and calls the function
// under test. The helpers share one draft, made with the environment, and conversation "c1".
// Because a successful open uses up the OPEN state, a test that needs another starting point
// builds a new environment.
struct CohortEnv : DraftEnv {
  // The base class is constructed before this member, so term_draft can already use the database.
  // The draft has two items, reached as key(d.id, 0) and key(d.id, 1).
  draft::DraftCreateResult d = term_draft(2);

  // The plan holds item 0 alone whatever the library, which is why the receipts below count a
  // total of 1 per library. The digest is made up, "dg-a" for library "a", which is enough while
  // no library file is written. The revision goes into the plan body only; open gets its own, so
  // passing 2 here produces a mismatch.
  cohort::LibraryPlanInput input(const std::string& library, std::int64_t revision = 1) {
    cohort::LibraryPlanInput in;
    in.target_library_id = library;
    in.expected_digest = "dg-" + library;
    in.body.draft_id = d.id;
    in.body.draft_revision = revision;
    in.body.target_db_uuid = "termbases";
    in.body.items.push_back({key(d.id, 0), "h", library, "term", "r"});
    return in;
  }
  // Plans come back in slot order, not in the order of the argument, so callers index them by
  // slot. A fatal assertion cannot be used in a function that returns a value, so a failure is
  // recorded and an empty list returned.
  std::vector<agent::store::CommitPlanSummary> open(const std::vector<std::string>& libraries) {
    std::vector<cohort::LibraryPlanInput> inputs;
    for (const auto& l : libraries) inputs.push_back(input(l));
    auto r = cohort::open(path(), "c1", d.id, 1, inputs);
    EXPECT_TRUE(r.ok()) << err(r);
    return r.ok() ? *r : std::vector<agent::store::CommitPlanSummary>{};
  }
  std::string cohort_id() { return one("SELECT cohort_id FROM commit_cohort ORDER BY created_at DESC LIMIT 1"); }
  std::string draft_state() { return one("SELECT state FROM draft WHERE id='" + d.id + "'"); }
  // Writes the row directly, with no transition check, event or settlement. A test that wants the
  // draft to follow has to call settle() afterwards.
  void plan(const std::string& id, const std::string& state) {
    exec("UPDATE commit_plan SET state='" + state + "' WHERE plan_id='" + id + "'");
  }
  // True means that the draft stands as committed, including when an earlier call settled it. A
  // failed call also gives false, but is recorded as a test failure first.
  bool settle() {
    auto r = cohort::settle_tx(path(), "c1", cohort_id());
    EXPECT_TRUE(r.ok()) << err(r);
    return r.ok() && *r;
  }
  // The detail is compared as raw text, so expected values need the stored key order and spacing.
  std::vector<std::string> events(const std::string& kind) {
    return rows("SELECT detail FROM commit_cohort_event WHERE kind='" + kind + "' ORDER BY id");
  }
  void operation(const std::string& plan_id, const std::string& state) {
    // The counter is shared by the environments of the process, so two operations never get the
    // same ids, even within one database.
    static int n = 0;
    const auto id = std::to_string(++n);
    exec("INSERT INTO operation(operation_id,plan_id,attempt_id,challenge_id,state,created_at,updated_at) VALUES('op" +
         id + "','" + plan_id + "','at" + id + "','ch" + id + "','" + state + "',0,0)");
  }
};

TEST(AgentCohort, OpenOrdersSlotsAndGuardsTheDraft) {
  CohortEnv env;
  EXPECT_EQ(err(cohort::open(env.path(), "c1", env.d.id, 1, {})), "NOTHING_TO_COMMIT: 没有可写入的部分");
  // One body at the wrong revision refuses the whole set, including the good input for "a".
  // Neither refusal may leave a trace: the open that follows still needs an OPEN draft, and the
  // count at the end is 1.
  EXPECT_EQ(err(cohort::open(env.path(), "c1", env.d.id, 1, {env.input("a"), env.input("b", 2)})),
            "REVISION_MISMATCH: 计划本体 revision 2 与冻结 revision 1 不一致(并发编辑?请重试)");
  // The libraries are passed in reverse to show that slots are numbered by library id: "lib-a"
  // gets slot 0 although it came second.
  const auto plans = env.open({"lib-b", "lib-a"});
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].library_id, "lib-a");
  EXPECT_EQ(env.draft_state(), "COMMITTING");
  EXPECT_EQ(env.one("SELECT plan_ids FROM commit_cohort"), json({plans[0].plan_id, plans[1].plan_id}).dump());
  EXPECT_THAT(env.rows("SELECT slot_no || '|' || target_library_id FROM cohort_slot ORDER BY slot_no"),
              ElementsAre("0|lib-a", "1|lib-b"));
  // The draft's state acts as the lock. The second open finds COMMITTING instead of OPEN and must
  // not add a cohort row.
  EXPECT_EQ(err(cohort::open(env.path(), "c1", env.d.id, 1, {env.input("c")})),
            "DRAFT_STATE_CONFLICT:expected=OPEN@rev1,current=COMMITTING@rev1");
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM commit_cohort"), 1);
}

TEST(AgentCohort, CurrentPlanFollowsTheRetryChain) {
  CohortEnv env;
  const auto plans = env.open({"a"});
  const auto c = env.cohort_id();
  const auto p0 = plans[0].plan_id;
  // Gives the first slot as "plan|state", with "-" where the plan has no state. A new connection
  // is opened for each call, so the rows just inserted are read afresh.
  auto current = [&] {
    auto conn = env.db.open();
    auto s = draft::cohort_slot_plans(conn.sql(), c);
    EXPECT_TRUE(s.ok()) << err(s);
    return s.ok() && !s->empty() ? s->front().plan_id + "|" + s->front().plan_state.value_or("-") : "";
  };
  auto retry = [&](const json& detail) {
    env.exec("INSERT INTO commit_cohort_event(cohort_id,kind,detail,created_at) VALUES('" + c + "','RETRY','" +
             detail.dump() + "',0)");
  };
  // The link starts from "PX", which is not the slot's current plan, so it does not join the chain
  // and P9 is not taken.
  retry({{"slot_no", 0}, {"old_plan_id", "PX"}, {"new_plan_id", "P9"}});
  EXPECT_EQ(current(), p0 + "|ACTIVE");
  retry({{"slot_no", "0"}, {"old_plan_id", p0}, {"new_plan_id", "P9"}});  // slot_no as text: ignored
  retry({{"old_plan_id", p0}, {"new_plan_id", "P9"}});                    // no slot_no: ignored
  EXPECT_EQ(current(), p0 + "|ACTIVE");
  // Two links are followed in turn, p0 to P1 and then P1 to P2; stopping after the first would
  // give P1.
  retry({{"slot_no", 0}, {"old_plan_id", p0}, {"new_plan_id", "P1"}});
  retry({{"slot_no", 0}, {"old_plan_id", "P1"}, {"new_plan_id", "P2"}});
  EXPECT_EQ(current(), "P2|-");  // no plan row: no state, not a failure
  auto conn = env.db.open();
  // A plan known only from a RETRY event leads to its cohort, and so does the original plan after
  // it was replaced. An unknown plan is a successful lookup without a value, not an error.
  EXPECT_EQ(*cohort::find_by_plan(conn.sql(), "P2"), c);
  EXPECT_EQ(*cohort::find_by_plan(conn.sql(), p0), c);
  EXPECT_FALSE(cohort::find_by_plan(conn.sql(), "nope")->has_value());
}

TEST(AgentCohort, SettlementThroughPartialToCommitted) {
  CohortEnv env;
  // The anchor 7 is set here so that the commit receipt below can be seen to take over the anchor
  // of the draft's creation receipt.
  env.exec("INSERT INTO receipt_event(conversation_id,kind,ref_id,anchor_seq,detail,occurred_at) VALUES('c1',"
           "'DRAFT_CREATED','" + env.d.id + "',7,'{}',0)");
  const auto plans = env.open({"a", "b"});
  env.plan(plans[0].plan_id, "CONSUMED");
  // One of two slots is written, so the draft becomes PARTIAL, the call gives false and no SETTLED
  // event appears yet.
  EXPECT_FALSE(env.settle());
  EXPECT_EQ(env.draft_state(), "PARTIAL");
  EXPECT_TRUE(env.events("SETTLED").empty());
  env.plan(plans[1].plan_id, "CONSUMED");
  EXPECT_TRUE(env.settle());
  EXPECT_EQ(env.draft_state(), "COMMITTED");
  // The JSON keys are in alphabetical order, as nlohmann::json writes them. Two of two slots are
  // consumed, hence n 2 and m 2.
  EXPECT_EQ(env.one("SELECT anchor_seq || '|' || detail FROM receipt_event WHERE kind='DRAFT_COMMITTED'"),
            R"(7|{"libraries":[{"consumed":1,"libraryId":"a","total":1},{"consumed":1,"libraryId":"b","total":1}],)"
            R"("m":2,"n":2})");
  EXPECT_THAT(env.events("SETTLED"), ElementsAre(R"({"m":2,"n":2})"));
  // Settlement also has to accept a draft that an earlier, incomplete settlement left PARTIAL.
  EXPECT_EQ(env.one("SELECT from_state FROM agent_event WHERE event_type='DRAFT_COMMITTED'"), "PARTIAL");
  // Settling again writes nothing; an archived draft settles to false.
  EXPECT_TRUE(env.settle());
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM receipt_event WHERE kind='DRAFT_COMMITTED'"), 1);
  env.exec("UPDATE draft SET state='ARCHIVED'");
  EXPECT_FALSE(env.settle());
}

// A plan superseded once a library of its cohort was written gets no receipt: the supersede itself
// settles the draft, which never stays COMMITTING. Before any library was written the draft is
// reopened by the next preparation.
TEST(AgentCohort, ASupersedeLeavesNoDraftCommitting) {
  // supersede_plan works in the caller's transaction, so the commit must come before the checks.
  // The lambda returns nothing, as ASSERT requires, and a failed ASSERT leaves the lambda only,
  // not the test.
  auto supersede = [](CohortEnv& env, const std::string& plan_id) {
    auto conn = env.db.open();
    auto tx = base::SqliteTransaction::begin(conn.sql());
    ASSERT_TRUE(tx.ok()) << err(tx);
    ASSERT_TRUE(cohort::supersede_plan(conn.sql(), "c1", plan_id, agent::TransitionOrigin::System).ok());
    ASSERT_TRUE(tx->commit().ok());
    EXPECT_EQ(env.one("SELECT state FROM commit_plan WHERE plan_id='" + plan_id + "'"), "SUPERSEDED");
  };
  {
    CohortEnv env;
    const auto plans = env.open({"a", "b"});
    env.plan(plans[0].plan_id, "CONSUMED");
    supersede(env, plans[1].plan_id);
    EXPECT_EQ(env.draft_state(), "PARTIAL");
  }
  {
    CohortEnv env;
    const auto plans = env.open({"a"});
    supersede(env, plans[0].plan_id);
    // The result says whether the draft was moved. The only plan is SUPERSEDED and nothing was
    // written, so the draft can go back to OPEN.
    auto reopened = cohort::draft_reopen_stale_committing(env.path(), env.d.id);
    ASSERT_TRUE(reopened.ok()) << err(reopened);
    EXPECT_TRUE(*reopened);
    EXPECT_EQ(env.draft_state(), "OPEN");
  }
}

// Cancel is possible only while nothing has been written and no write may be under way. A refused
// cancel has to leave the draft, the plans and the events as they were.
TEST(AgentCohort, Cancel) {
  struct Case {
    std::string name;
    std::function<void(CohortEnv&, const std::vector<agent::store::CommitPlanSummary>&)> setup;
    std::string want;  // "" = cancelled
  };
  const std::vector<Case> cases = {
      {"two live plans, one awaiting approval",
       [](CohortEnv& e, const auto& p) {
         // Only the second plan has an approval waiting. Cancel must expire it along with the
         // plans, so that no approval stays open for a withdrawn plan.
         e.exec("INSERT INTO approval_attempt(id,plan_id,state,challenge_id,created_at,expires_at) VALUES('att','" +
                p[1].plan_id + "','AWAITING','ch',0,1)");
       },
       ""},
      {"a library already written", [](CohortEnv& e, const auto& p) { e.plan(p[0].plan_id, "CONSUMED"); },
       "COHORT_HAS_COMMITS: 已有库写入成功,不能取消——请用「部分写入」的重试/放弃处理"},
      {"a write in flight", [](CohortEnv& e, const auto& p) { e.operation(p[1].plan_id, "EXECUTING"); },
       "COHORT_BUSY: 有执行中的写入操作,请等待其完成或对账后再操作"},
      {"an outcome unknown", [](CohortEnv& e, const auto& p) { e.operation(p[0].plan_id, "UNKNOWN"); },
       "COHORT_BUSY: 有执行中的写入操作,请等待其完成或对账后再操作"},
      {"not committing", [](CohortEnv& e, const auto&) { e.exec("UPDATE draft SET state='PARTIAL'"); },
       "DRAFT_NOT_COMMITTING: 仅写入中(COMMITTING)草稿可取消,当前 PARTIAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CohortEnv env;
    const auto plans = env.open({"a", "b"});
    c.setup(env, plans);
    // Read after the setup, because the last case changes the draft to PARTIAL itself and the
    // refusal must keep that state.
    const auto state = env.draft_state();
    auto r = cohort::cancel(env.path(), "c1", env.d.id);
    if (c.want.empty()) {
      ASSERT_OK(r);
      // The pair is written slots, then slots in total: 0 of 2, the same numbers as n and m in the
      // event.
      EXPECT_EQ(*r, (std::pair<std::uint64_t, std::uint64_t>{0, 2}));
      EXPECT_EQ(env.draft_state(), "OPEN");
      EXPECT_THAT(env.rows("SELECT state FROM commit_plan"), ElementsAre("WITHDRAWN", "WITHDRAWN"));
      EXPECT_EQ(env.one("SELECT state FROM approval_attempt"), "EXPIRED");
      EXPECT_THAT(env.events("CANCELLED"), ElementsAre(R"({"m":2,"n":0})"));
    } else {
      EXPECT_EQ(err(r), c.want);
      EXPECT_EQ(env.draft_state(), state);
      EXPECT_TRUE(env.events("CANCELLED").empty());
      EXPECT_EQ(env.count("SELECT COUNT(*) FROM commit_plan WHERE state='WITHDRAWN'"), 0);
    }
  }
  CohortEnv env;
  // The draft here is still OPEN, yet the answer is about the unknown id and not about the state,
  // so ownership is checked first.
  EXPECT_EQ(err(cohort::cancel(env.path(), "c2", env.d.id)), "CAPABILITY_DENIED: 未知 draft_id");
}

// Abandon gives up the unwritten rest of a PARTIAL cohort and archives the draft, while the
// library already written keeps its CONSUMED plan.
TEST(AgentCohort, Abandon) {
  struct Case {
    std::string name;
    std::string draft_state;
    bool busy;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"partial", "PARTIAL", false, ""},
      {"busy", "PARTIAL", true, "COHORT_BUSY: 有执行中的写入操作,请等待其完成或对账后再操作"},
      {"committed", "COMMITTED", false, "DRAFT_COMMITTED: 仅 PARTIAL 草稿可放弃 cohort"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CohortEnv env;
    const auto plans = env.open({"a", "b", "c"});
    env.plan(plans[0].plan_id, "CONSUMED");
    // An operation that is only PREPARED blocks the cohort too, since it could still start
    // writing.
    if (c.busy) env.operation(plans[2].plan_id, "PREPARED");
    // The state is set by hand after the plans. In the committed case two plans are still ACTIVE,
    // so it is the draft's state alone that refuses.
    env.exec("UPDATE draft SET state='" + c.draft_state + "'");
    auto r = cohort::abandon(env.path(), "c1", env.d.id);
    if (c.want.empty()) {
      ASSERT_OK(r);
      // One of three slots was written. The other two plans are withdrawn.
      EXPECT_EQ(*r, (std::pair<std::uint64_t, std::uint64_t>{1, 3}));
      EXPECT_EQ(env.draft_state(), "ARCHIVED");
      EXPECT_THAT(env.events("ABANDON"), ElementsAre(R"({"m":3,"n":1})"));
      EXPECT_THAT(env.rows("SELECT state FROM commit_plan ORDER BY state"),
                  ElementsAre("CONSUMED", "WITHDRAWN", "WITHDRAWN"));
    } else {
      EXPECT_EQ(err(r), c.want);
      EXPECT_EQ(env.draft_state(), c.draft_state);
      EXPECT_TRUE(env.events("ABANDON").empty());
    }
  }
}

TEST(AgentCohort, RetryGivesUnfinishedSlotsNewPlans) {
  CohortEnv env;
  agent::AssetLibraryDirs dirs{env.path().parent_path() / "tb", env.path().parent_path() / "rl"};
  std::filesystem::create_directories(dirs.termbases);
  for (const char* id : {"a", "b"}) write_text(dirs.termbases / (std::string(id) + ".json"), R"({"id":"x"})");
  const auto k0 = env.key(env.d.id, 0), k1 = env.key(env.d.id, 1);
  // Four changes in one patch raise the revision by one, from 1 to 2, which is why open is called
  // with 2. Assigning the items to different libraries makes the builder return one plan for each.
  ASSERT_OK(env.patch(env.d.id, 1,
                      json::array({{{"op", "set_decision"}, {"item_key", k0}, {"decision", "accepted"}},
                                   {{"op", "set_decision"}, {"item_key", k1}, {"decision", "accepted"}},
                                   {{"op", "assign_library"}, {"item_key", k0}, {"library_id", "a"}},
                                   {{"op", "assign_library"}, {"item_key", k1}, {"library_id", "b"}}})));
  // The plans come from the real builder instead of input(), with bodies and digests that match
  // the draft and the library files.
  auto built = agent::store::commit_plan_build(env.path(), "c1", env.d.id, dirs);
  ASSERT_OK(built);
  std::vector<cohort::LibraryPlanInput> inputs;
  for (const auto& p : *built) inputs.push_back({p.library_id, p.expected_digest, p.body});
  auto plans = cohort::open(env.path(), "c1", env.d.id, 2, inputs);
  ASSERT_OK(plans);
  // While the cohort is COMMITTING its plans may still be carried out, so retry has to wait for
  // PARTIAL.
  EXPECT_EQ(err(cohort::retry(env.path(), "c1", env.d.id, dirs)),
            "DRAFT_COMMITTING: 仅 PARTIAL 草稿可重试 cohort");
  env.plan((*plans)[0].plan_id, "CONSUMED");
  env.plan((*plans)[1].plan_id, "WITHDRAWN");
  env.exec("UPDATE draft SET state='PARTIAL'");
  auto r = cohort::retry(env.path(), "c1", env.d.id, dirs);
  ASSERT_OK(r);
  // Slot 0 is consumed and must not get another plan, or library "a" would be written twice. Only
  // slot 1, whose plan was withdrawn, gets one.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].library_id, "b");
  EXPECT_EQ(env.draft_state(), "COMMITTING");
  EXPECT_THAT(env.events("RETRY"), ElementsAre(json{{"new_plan_id", (*r)[0].plan_id},
                                                    {"old_plan_id", (*plans)[1].plan_id},
                                                    {"slot_no", 1}}
                                                   .dump()));
  // The new plan is now slot 1's current plan; once it is written the cohort settles committed.
  env.plan((*r)[0].plan_id, "CONSUMED");
  EXPECT_TRUE(env.settle());
  EXPECT_EQ(env.draft_state(), "COMMITTED");
}

}  // namespace
}  // namespace linvo::app::testing
