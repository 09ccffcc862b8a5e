#pragma once
// A prepared commit plan carried through its approval into its library, and what was committed:
// the approval request with its one-time challenge, the grant that executes the commit operation
// (or replays the result of one committed before), one reconcile pass on demand, and the
// conversation's summary receipts and receipt events. Replies are JSON texts; every failure is
// the failing step's text, unchanged.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::app::shell {
class App;
struct PetAgentState;
}  // namespace linvo::app::shell

namespace linvo::app::agent::commands {

// {attemptId, challenge, expiresAt, items, libraryId, plan, planHash, validation}.
base::Result<std::string> pet_request_approval(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                               std::string_view plan_id);
// Grants the attempt, then executes its operation: {afterDigest, beforeDigest, libraryId, ok,
// operationId, result}. An operation committed before (a repeated call, or one the reconciler
// settled) replays instead: {ok, operationId, replayed, result}, the result being its summary
// receipt's detail. A grant once written stays when a later step fails.
base::Result<std::string> pet_approve_commit(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                             std::string_view attempt_id, std::string_view challenge,
                                             std::string_view plan_hash);
// One reconcile pass now, as the background loop runs it:
// {"committed","aborted","deferred","escalated","outboxCancelled"} in that order.
base::Result<std::string> pet_reconcile_now(shell::App& app, shell::PetAgentState& state);
// Summary receipts of the conversation's commits, newest first:
// [{afterDigest, beforeDigest, createdAt, detail, libraryId, operationId}]; a detail that does not
// parse is null.
base::Result<std::string> pet_receipts(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id);
// Receipt events in anchor order, then by id: [{id, kind, refId, anchorSeq, occurredAt, detail}].
base::Result<std::string> pet_list_receipts(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id);

}  // namespace linvo::app::agent::commands
