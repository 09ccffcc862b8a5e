#pragma once
// The user's confirmation of a commit plan, turned into data (the plans come from
// prepare.hpp):
// - `request` opens an approval attempt for one plan, with a one-time challenge and a
//   confirmation window of 300000 ms, after re-checking that the plan is still current;
// - `grant` consumes the attempt against its challenge and the plan hash and, in one
//   transaction, records the decision and creates the operation (PREPARED, authorised until the
//   end of the window) with its commit intent.
//
// Each call runs on the caller's thread and opens its own connections to "agent.sqlite"; callers
// are kept apart by BEGIN IMMEDIATE transactions and compare-and-set updates. Every failure is an
// error text, returned unchanged by the commands.
//
// Fail-closed: while an earlier write has an uncertain outcome, no approval begins. An operation
// that the reconciler has escalated to manual intervention while it is UNKNOWN stays so until a
// person settles it; it holds back only the plans that write its own library, so that one stuck
// library does not stop every commit of every conversation.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/store/library_files.hpp"
#include "desktop/src/agent/store/plans.hpp"

namespace linvo::app::agent::approval {

// The clock of the window checks, in Unix milliseconds; empty means the wall clock
// (`agent_now_unix_ms`). Tests inject their own to land exactly on the window's end.
using NowMs = std::function<std::int64_t()>;

inline constexpr std::int64_t kApprovalWindowMs = 300000;

// ---- request ----

struct ApprovalRequestResult {
  std::string attempt_id;
  std::string challenge;
  std::string plan_id;
  std::string plan_hash;
  std::int64_t expires_at = 0;  // Unix ms
  std::uint64_t items = 0;      // all items of the plan body
  std::string library_id;       // the first item's target library
  std::string validation_json;  // the draft validation, compact, as `draft_validate` returned it
};
// {attemptId, challenge, planId, planHash, expiresAt, items, libraryId, validation}.
nlohmann::ordered_json request_serialize(const ApprovalRequestResult& r);

base::Result<ApprovalRequestResult> request(const std::filesystem::path& db_path,
                                                     std::string_view conversation_id, std::string_view plan_id,
                                                     const AssetLibraryDirs& dirs, const NowMs& now = {});

// ---- grant ----

// The operation id; a repeated grant of a GRANTED attempt returns the same operation and writes
// nothing.
base::Result<std::string> grant(const std::filesystem::path& db_path, std::string_view conversation_id,
                                         std::string_view attempt_id, std::string_view challenge,
                                         std::string_view plan_hash, const NowMs& now = {});

// ---- the steps both share ----

// One target library: its family ("termbases" or "rulelibs") and id.
struct PlanLibrary {
  std::string target_db_uuid;
  std::string library_id;
  bool operator==(const PlanLibrary&) const = default;
};

// True when an earlier write is uncertain: an operation UNKNOWN (not escalated), or PREPARED or
// EXECUTING with PENDING reconcile work due at or before now. An UNKNOWN operation whose work is
// ESCALATED counts only for `library` (the library its attempt targets; one whose targets are not
// recorded counts for every library); with no library given it does not count.
base::Result<bool> uncertain_operations_count(const std::filesystem::path& db_path,
                                              const std::optional<PlanLibrary>& library, const NowMs& now = {});

// True when the plan has an operation in PREPARED, EXECUTING or UNKNOWN.
base::Result<bool> plan_open_operations_count(const std::filesystem::path& db_path, std::string_view plan_id);
base::Result<bool> plan_open_operations_count(base::SqliteConnection& conn, std::string_view plan_id);

// ACTIVE -> SUPERSEDED (origin system) in a transaction of its own.
base::Result<void> commit_plan_supersede(const std::filesystem::path& db_path, std::string_view conversation_id,
                                         std::string_view plan_id);

// In the caller's transaction: the operation of the attempt, none when it has none.
base::Result<std::optional<std::string>> operation_for_attempt(base::SqliteConnection& conn,
                                                               std::string_view attempt_id);

struct PlanStateAndHash {
  std::string state;
  std::string plan_hash;
};
// In the caller's transaction; a missing plan gives the database layer's no-row text.
base::Result<PlanStateAndHash> commit_plan_state_and_hash(base::SqliteConnection& conn, std::string_view plan_id);

}  // namespace linvo::app::agent::approval
