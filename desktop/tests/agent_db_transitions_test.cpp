/*
 * Checks the transition rules of four state machines by passing a from state, a to state and an
 * origin to each event function and comparing the answer. A helper turns each result into one
 * string, so a table row can expect either success or an exact refusal text. The expected texts
 * show three refusals: a terminal state that has no out-edges, an edge that does not exist, and an
 * edge that exists but is closed to the origin. The tests open no database and share no state, so
 * their order does not matter.
 */
#include "desktop/src/agent/db/transitions.hpp"

#include <string>

#include <gtest/gtest.h>

namespace linvo::app::agent {
namespace {

using O = TransitionOrigin;

// S cannot be deduced from the argument, so callers must name it. It does not affect the result,
// which is why some calls simply pass int.
template <class S>
std::string outcome(base::Result<void> r) {
  // The error is read only on failure; success becomes the fixed text "ok".
  return r ? std::string("ok") : r.error();
}

// A refusal is compared by its whole text, so a change in wording or in which check answers first
// fails here.
TEST(AgentTransitions, OperationMachine) {
  using S = OperationState;
  struct Case {
    S from, to;
    O origin;
    std::string want;
  };
  // The origin matters per edge: PREPARED->EXECUTING passes for the coordinator but is refused for
  // the reconciler and the UI, while EXECUTING->ABORTED is the reconciler's and not the
  // coordinator's. COMMITTED->COMMITTED expects the terminal text and not "illegal transition", so
  // the terminal check must answer before the edge lookup.
  const Case cases[] = {
      {S::Prepared, S::Executing, O::Coordinator, "ok"},
      {S::Prepared, S::Executing, O::Reconciler, "origin reconciler not allowed for PREPARED->EXECUTING"},
      {S::Prepared, S::Executing, O::Ui, "origin ui not allowed for PREPARED->EXECUTING"},
      {S::Prepared, S::Committed, O::Reconciler, "ok"},
      {S::Prepared, S::Aborted, O::System, "ok"},
      {S::Prepared, S::Aborted, O::Reconciler, "ok"},
      {S::Prepared, S::Unknown, O::Coordinator, "illegal transition PREPARED->UNKNOWN"},
      {S::Prepared, S::Failed, O::Reconciler, "illegal transition PREPARED->FAILED"},
      {S::Prepared, S::Prepared, O::Coordinator, "illegal transition PREPARED->PREPARED"},
      {S::Executing, S::Committed, O::Coordinator, "ok"},
      {S::Executing, S::Committed, O::Reconciler, "ok"},
      {S::Executing, S::Failed, O::Coordinator, "ok"},
      {S::Executing, S::Unknown, O::Reconciler, "ok"},
      {S::Executing, S::Aborted, O::Reconciler, "ok"},
      {S::Executing, S::Aborted, O::Coordinator, "origin coordinator not allowed for EXECUTING->ABORTED"},
      {S::Executing, S::Executing, O::Coordinator, "illegal transition EXECUTING->EXECUTING"},
      {S::Executing, S::Prepared, O::Coordinator, "illegal transition EXECUTING->PREPARED"},
      {S::Unknown, S::Committed, O::Reconciler, "ok"},
      {S::Unknown, S::Failed, O::Reconciler, "ok"},
      {S::Unknown, S::Aborted, O::Reconciler, "ok"},
      {S::Unknown, S::Committed, O::Coordinator, "origin coordinator not allowed for UNKNOWN->COMMITTED"},
      {S::Unknown, S::Executing, O::Reconciler, "illegal transition UNKNOWN->EXECUTING"},
      {S::Committed, S::Committed, O::Reconciler, "terminal state COMMITTED has no out-edges"},
      {S::Failed, S::Executing, O::Coordinator, "terminal state FAILED has no out-edges"},
      {S::Aborted, S::Committed, O::Reconciler, "terminal state ABORTED has no out-edges"},
  };
  for (const auto& c : cases) {
    // Rows that want "ok" share one trace; if such a row is refused, the actual text in the
    // failure message names its edge.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(outcome<S>(operation_event_states(c.from, c.to, c.origin)), c.want);
  }
}

// The two origins are not interchangeable: the UI may grant or reject but not expire, and the
// system may expire but not grant.
TEST(AgentTransitions, ApprovalAttemptMachine) {
  using S = ApprovalAttemptState;
  struct Case {
    S from, to;
    O origin;
    std::string want;
  };
  const Case cases[] = {
      {S::Awaiting, S::Granted, O::Ui, "ok"},
      {S::Awaiting, S::Rejected, O::Ui, "ok"},
      {S::Awaiting, S::Expired, O::System, "ok"},
      {S::Awaiting, S::Expired, O::Ui, "origin ui not allowed for AWAITING->EXPIRED"},
      {S::Awaiting, S::Granted, O::System, "origin system not allowed for AWAITING->GRANTED"},
      {S::Awaiting, S::Awaiting, O::Ui, "illegal transition AWAITING->AWAITING"},
      {S::Granted, S::Expired, O::System, "terminal state GRANTED has no out-edges"},
      {S::Expired, S::Granted, O::Ui, "terminal state EXPIRED has no out-edges"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(outcome<S>(approval_attempt_event_states(c.from, c.to, c.origin)), c.want);
  }
}

TEST(AgentTransitions, PlanAndEgressMachines) {
  EXPECT_TRUE(commit_plan_event_states(CommitPlanState::Active, CommitPlanState::Consumed, O::Reconciler));
  EXPECT_EQ(outcome<int>(commit_plan_event_states(CommitPlanState::Active, CommitPlanState::Active, O::Ui)),
            "illegal transition ACTIVE->ACTIVE");
  // The text blames the origin, not the edge, so ACTIVE->WITHDRAWN has to exist and merely be
  // closed to the system.
  EXPECT_EQ(outcome<int>(commit_plan_event_states(CommitPlanState::Active, CommitPlanState::Withdrawn, O::System)),
            "origin system not allowed for ACTIVE->WITHDRAWN");
  EXPECT_EQ(outcome<int>(commit_plan_event_states(CommitPlanState::Consumed, CommitPlanState::Active, O::Ui)),
            "terminal state CONSUMED has no out-edges");
  EXPECT_TRUE(model_egress_event_states(ModelEgressState::Prepared, ModelEgressState::Acked, O::Gateway));
  EXPECT_EQ(outcome<int>(model_egress_event_states(ModelEgressState::Prepared, ModelEgressState::Acked, O::System)),
            "origin system not allowed for PREPARED->ACKED");
}

// Some of these pairs are not edges for other origins either, such as PREPARED->UNKNOWN, so only
// the refusal is checked and not its text.
TEST(AgentTransitions, NoMachineAllowsTheModelOrigin) {
  for (auto from : {OperationState::Prepared, OperationState::Executing, OperationState::Unknown})
    for (auto to : {OperationState::Executing, OperationState::Unknown, OperationState::Committed,
                    OperationState::Failed, OperationState::Aborted})
      EXPECT_FALSE(operation_event_states(from, to, O::Model));
  for (auto to : {ApprovalAttemptState::Granted, ApprovalAttemptState::Rejected, ApprovalAttemptState::Expired})
    EXPECT_FALSE(approval_attempt_event_states(ApprovalAttemptState::Awaiting, to, O::Model));
  for (auto to : {CommitPlanState::Consumed, CommitPlanState::Superseded, CommitPlanState::Withdrawn})
    EXPECT_FALSE(commit_plan_event_states(CommitPlanState::Active, to, O::Model));
  EXPECT_FALSE(model_egress_event_states(ModelEgressState::Prepared, ModelEgressState::Unknown, O::Model));
}

TEST(AgentTransitions, StateTextsReadBack) {
  // Parsing yields an optional, so a text that is not recognised compares unequal to the state and
  // fails.
  for (auto s : {OperationState::Prepared, OperationState::Executing, OperationState::Unknown,
                 OperationState::Committed, OperationState::Failed, OperationState::Aborted})
    EXPECT_EQ(operation_state_parse(operation_state_text(s)), s);
  // Matching is by exact case: the lower-case form gives no state instead of PREPARED.
  EXPECT_EQ(operation_state_parse("prepared"), std::nullopt);
  EXPECT_EQ(approval_attempt_state_parse("GRANTED"), ApprovalAttemptState::Granted);
}

}  // namespace
}  // namespace linvo::app::agent
