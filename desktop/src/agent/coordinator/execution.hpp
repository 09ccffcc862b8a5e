#pragma once
// The execution of one approved commit operation: checks that it is still PREPARED and that the
// approved plan still matches the draft, moves it to EXECUTING together with its reconcile work
// (T1), writes the library with no database transaction open, and records the outcome (T2, or
// the receipt's own transaction). A crash or failure after T1 never undoes T1: the operation stays
// EXECUTING (or becomes UNKNOWN) with its work pending, and the reconciler settles it from the
// library's ledger without a second write.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/coordinator/library_commit.hpp"
#include "desktop/src/agent/coordinator/operations.hpp"
#include "desktop/src/agent/records/draft_item.hpp"
#include "desktop/src/agent/store/plans.hpp"

namespace linvo::app::agent::coordinator {

// The result object {ok, operationId, libraryId, result, beforeDigest, afterDigest} of a commit,
// or the error text of the step that stopped the execution.
base::Result<nlohmann::ordered_json> commit_operation_execute(const std::filesystem::path& db_path,
                                                              std::string_view conversation_id,
                                                              std::string_view operation_id,
                                                              const AssetLibraryRoots& roots,
                                                              std::optional<CrashPoint> crash = std::nullopt);

// Inside T1, with the caller's `now`: true when the authorisation had expired and the operation
// is now ABORTED (intent resolved "ABORTED", no work), false when it is EXECUTING with its work
// due 120000 ms after `now`. The window is inclusive: `now` == authorized_until still runs.
base::Result<bool> operation_begin_execution(base::SqliteConnection& conn, std::string_view conversation_id,
                                             std::string_view operation_id, std::int64_t now);

// The library items of the plan, in body order, from the first draft item with each item key.
base::Result<CommitItems> commit_plan_items_resolve(const store::CommitPlanBody& body,
                                                    const std::vector<records::DraftItem>& items);

}  // namespace linvo::app::agent::coordinator
