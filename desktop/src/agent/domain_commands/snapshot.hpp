#pragma once
// draft.snapshot: a read-only page of a draft's review table at a pinned revision. The first page
// pins the current revision; later pages follow the opaque cursor of the page before and stay at
// its revision (reported stale once the draft has moved on). Writes nothing.
#include <nlohmann/json_fwd.hpp>

#include "desktop/src/agent/domain_commands/args.hpp"
#include "desktop/src/agent/domain_commands/handles.hpp"

namespace linvo::app::agent::domain_commands {

inline constexpr std::uint64_t kSnapshotDefaultPageSize = 50;
inline constexpr std::uint64_t kSnapshotMaxPageSize = 100;

DomainOutcome<nlohmann::json> domain_draft_snapshot(const McpServerState& state, const Caller& caller,
                                                    const DraftSnapshotArgs& args);

}  // namespace linvo::app::agent::domain_commands
