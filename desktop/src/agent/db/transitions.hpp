#pragma once
// Who may move commit operations, commit plans, model egress records and approval attempts between
// their states, and the texts of a refused move. Every state change asks its machine first and
// only then runs its compare-and-set update; the whole table of each machine lives here so that
// the coordinator, the reconciler, the approval commands and the stores cannot drift apart.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/src/agent/db/operation_state.hpp"

namespace linvo::app::agent {

enum class TransitionOrigin { Coordinator, Reconciler, Ui, Model, System, Gateway };
std::string_view transition_origin_text(TransitionOrigin o);  // "coordinator", ..., "gateway"

enum class ModelEgressState { Prepared, Acked, Unknown };
std::string_view model_egress_state_text(ModelEgressState s);  // "PREPARED", "ACKED", "UNKNOWN"

enum class CommitPlanState { Active, Consumed, Superseded, Withdrawn };
std::string_view commit_plan_state_text(CommitPlanState s);
std::optional<CommitPlanState> commit_plan_state_parse(std::string_view text);

// "terminal state {} has no out-edges", "illegal transition {}->{}",
// "origin {} not allowed for {}->{}".
base::Error transition_terminal(std::string_view state);
base::Error transition_illegal(std::string_view from, std::string_view to);
base::Error transition_origin_refused(std::string_view origin, std::string_view from, std::string_view to);

enum class ApprovalAttemptState { Awaiting, Granted, Rejected, Expired };
std::string_view approval_attempt_state_text(ApprovalAttemptState s);
std::optional<ApprovalAttemptState> approval_attempt_state_parse(std::string_view text);

// Each check refuses, in this order: a terminal from-state, a missing edge (a move to the same
// state included), an origin the edge does not allow. The model origin is allowed nowhere.
base::Result<void> operation_event_states(OperationState from, OperationState to, TransitionOrigin origin);
base::Result<void> approval_attempt_event_states(ApprovalAttemptState from, ApprovalAttemptState to,
                                                 TransitionOrigin origin);
base::Result<void> commit_plan_event_states(CommitPlanState from, CommitPlanState to, TransitionOrigin origin);
// Only PREPARED -> ACKED by the gateway and PREPARED -> UNKNOWN by the system.
base::Result<void> model_egress_event_states(ModelEgressState from, ModelEgressState to, TransitionOrigin origin);

}  // namespace linvo::app::agent
