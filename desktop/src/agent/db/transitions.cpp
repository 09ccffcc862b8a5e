/*
 * Decides whether a record may move from one state to another on behalf of a given origin, and
 * words the refusal when it may not. The checks touch no storage: they take the two states and the
 * origin and return success or an error built from the state texts. Commit plans and model egress
 * records are checked by direct conditions, while operations and approval attempts hand a list of
 * edges to one shared lookup. The parse functions reuse the text functions, so each spelling is
 * written once.
 */
#include "desktop/src/agent/db/transitions.hpp"

#include <initializer_list>

namespace linvo::app::agent {

// The switch has no default, so a compiler can warn when an enumerator is added without a text.
// The return after it serves only values outside the enum.
std::string_view transition_origin_text(TransitionOrigin o) {
  switch (o) {
    case TransitionOrigin::Coordinator: return "coordinator";
    case TransitionOrigin::Reconciler: return "reconciler";
    case TransitionOrigin::Ui: return "ui";
    case TransitionOrigin::Model: return "model";
    case TransitionOrigin::System: return "system";
    case TransitionOrigin::Gateway: return "gateway";
  }
  return "system";
}

std::string_view model_egress_state_text(ModelEgressState s) {
  switch (s) {
    case ModelEgressState::Prepared: return "PREPARED";
    case ModelEgressState::Acked: return "ACKED";
    case ModelEgressState::Unknown: return "UNKNOWN";
  }
  return "UNKNOWN";
}

std::string_view commit_plan_state_text(CommitPlanState s) {
  switch (s) {
    case CommitPlanState::Active: return "ACTIVE";
    case CommitPlanState::Consumed: return "CONSUMED";
    case CommitPlanState::Superseded: return "SUPERSEDED";
    case CommitPlanState::Withdrawn: return "WITHDRAWN";
  }
  return "ACTIVE";
}

// Compares with each state's text, so matching is exact and "active" gives nullopt. A new state
// must also be added to this list, because no switch warning covers it.
std::optional<CommitPlanState> commit_plan_state_parse(std::string_view text) {
  for (auto s : {CommitPlanState::Active, CommitPlanState::Consumed, CommitPlanState::Superseded,
                 CommitPlanState::Withdrawn})
    if (commit_plan_state_text(s) == text) return s;
  return std::nullopt;
}

base::Error transition_terminal(std::string_view state) {
  return base::Error{"terminal state " + std::string(state) + " has no out-edges"};
}
base::Error transition_illegal(std::string_view from, std::string_view to) {
  return base::Error{"illegal transition " + std::string(from) + "->" + std::string(to)};
}
// All three parameters are string views, so swapped arguments would still compile; the origin
// comes first, as in "origin model not allowed for ACTIVE->CONSUMED".
base::Error transition_origin_refused(std::string_view origin, std::string_view from, std::string_view to) {
  return base::Error{"origin " + std::string(origin) + " not allowed for " + std::string(from) + "->" +
                     std::string(to)};
}

// Active is the only state with a way out. Consumed to Active by the UI is refused as terminal,
// before the target or the origin is looked at.
base::Result<void> commit_plan_event_states(CommitPlanState from, CommitPlanState to, TransitionOrigin origin) {
  const auto f = commit_plan_state_text(from), t = commit_plan_state_text(to);
  if (from != CommitPlanState::Active) return transition_terminal(f);
  bool allowed = false;
  switch (to) {
    // Staying Active is not a silent success: it is refused as an illegal transition whatever the
    // origin.
    case CommitPlanState::Active: return transition_illegal(f, t);
    case CommitPlanState::Consumed:
      allowed = origin == TransitionOrigin::Coordinator || origin == TransitionOrigin::Reconciler;
      break;
    case CommitPlanState::Superseded:
      allowed = origin == TransitionOrigin::Coordinator || origin == TransitionOrigin::Ui ||
                origin == TransitionOrigin::System;
      break;
    case CommitPlanState::Withdrawn: allowed = origin == TransitionOrigin::Ui; break;
  }
  if (!allowed) return transition_origin_refused(transition_origin_text(origin), f, t);
  return base::ok_result();
}

namespace {

using O = TransitionOrigin;

// States are plain ints so that one type serves both enums. The origins list does not own its
// elements: they last only for the full expression that creates them, so edges must be used within
// the call and not stored.
struct Edge {
  int from, to;
  std::initializer_list<O> origins;
};

// The first row matching both states decides by its origins alone, so each pair of states must
// stand in one row; a second row for the same pair would never be reached. The caller passes the
// terminal flag because the rows alone would report such a move as illegal instead of terminal.
template <class S>
base::Result<void> check_edges(std::initializer_list<Edge> edges, S from, S to, O origin, bool terminal,
                               std::string_view (*text)(S)) {
  const auto f = text(from), t = text(to);
  if (terminal) return transition_terminal(f);
  for (const auto& e : edges) {
    if (e.from != static_cast<int>(from) || e.to != static_cast<int>(to)) continue;
    for (O o : e.origins)
      if (o == origin) return base::ok_result();
    return transition_origin_refused(transition_origin_text(origin), f, t);
  }
  return transition_illegal(f, t);
}

}  // namespace

std::string_view approval_attempt_state_text(ApprovalAttemptState s) {
  switch (s) {
    case ApprovalAttemptState::Awaiting: return "AWAITING";
    case ApprovalAttemptState::Granted: return "GRANTED";
    case ApprovalAttemptState::Rejected: return "REJECTED";
    case ApprovalAttemptState::Expired: return "EXPIRED";
  }
  return "EXPIRED";
}

std::optional<ApprovalAttemptState> approval_attempt_state_parse(std::string_view text) {
  for (auto s : {ApprovalAttemptState::Awaiting, ApprovalAttemptState::Granted, ApprovalAttemptState::Rejected,
                 ApprovalAttemptState::Expired})
    if (approval_attempt_state_text(s) == text) return s;
  return std::nullopt;
}

// The coordinator has to pass through Executing: Prepared to Committed is open to the reconciler
// only, so the coordinator gets the origin refusal there. Prepared to Failed has no row and is
// illegal for everyone. Unknown is not terminal, but only the reconciler can resolve it.
base::Result<void> operation_event_states(OperationState from, OperationState to, TransitionOrigin origin) {
  using S = OperationState;
  auto i = [](S s) { return static_cast<int>(s); };
  // This list and the edges must agree: an edge starting from one of these states would never be
  // consulted.
  const bool terminal = from == S::Committed || from == S::Failed || from == S::Aborted;
  return check_edges<S>({{i(S::Prepared), i(S::Executing), {O::Coordinator}},
                         {i(S::Prepared), i(S::Committed), {O::Reconciler}},
                         {i(S::Prepared), i(S::Aborted), {O::Reconciler, O::System}},
                         {i(S::Executing), i(S::Committed), {O::Coordinator, O::Reconciler}},
                         {i(S::Executing), i(S::Failed), {O::Coordinator, O::Reconciler}},
                         {i(S::Executing), i(S::Unknown), {O::Coordinator, O::Reconciler}},
                         {i(S::Executing), i(S::Aborted), {O::Reconciler}},
                         {i(S::Unknown), i(S::Committed), {O::Reconciler}},
                         {i(S::Unknown), i(S::Failed), {O::Reconciler}},
                         {i(S::Unknown), i(S::Aborted), {O::Reconciler}}},
                        from, to, origin, terminal, operation_state_text);
}

// The UI grants or rejects and the system expires. Whichever comes first is final: expiring an
// attempt already Granted is refused as terminal.
base::Result<void> approval_attempt_event_states(ApprovalAttemptState from, ApprovalAttemptState to,
                                                 TransitionOrigin origin) {
  using S = ApprovalAttemptState;
  auto i = [](S s) { return static_cast<int>(s); };
  return check_edges<S>({{i(S::Awaiting), i(S::Granted), {O::Ui}},
                         {i(S::Awaiting), i(S::Rejected), {O::Ui}},
                         {i(S::Awaiting), i(S::Expired), {O::System}}},
                        from, to, origin, from != S::Awaiting, approval_attempt_state_text);
}

// Unknown is final here, unlike an operation's Unknown, so a gateway acknowledgement that arrives
// after the system has set it is refused as terminal.
base::Result<void> model_egress_event_states(ModelEgressState from, ModelEgressState to, TransitionOrigin origin) {
  const auto f = model_egress_state_text(from), t = model_egress_state_text(to);
  if (from != ModelEgressState::Prepared) return transition_terminal(f);
  // With this case gone only Acked and Unknown remain as targets, and both have an edge, so a
  // failed test below can only mean the wrong origin.
  if (to == ModelEgressState::Prepared) return transition_illegal(f, t);
  const bool allowed = (to == ModelEgressState::Acked && origin == TransitionOrigin::Gateway) ||
                       (to == ModelEgressState::Unknown && origin == TransitionOrigin::System);
  if (!allowed) return transition_origin_refused(transition_origin_text(origin), f, t);
  return base::ok_result();
}

}  // namespace linvo::app::agent
