#pragma once
// The write half of a commit operation and its proof. `commit_apply_to_library` fingerprints the
// resolved items of one plan and hands them to the library writer of their family, which applies
// them and records the operation in the library's own ledger in the same file replacement.
// `commit_receipt_record` then records the committed operation in the agent database in one
// transaction: operation COMMITTED, summary receipt, plan CONSUMED, intent resolved, work DONE,
// cohort settled (or, without a cohort, the draft COMMITTED) — all of it or none.
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/agent/db/operation_state.hpp"
#include "desktop/src/agent/store/library_files.hpp"
#include "desktop/src/agent/store/library_writes.hpp"

namespace linvo::app::agent::coordinator {

using AssetLibraryRoots = AssetLibraryDirs;

// The library items of one plan: term items for a termbase, or rule pairs for a rule library.
using TermCommitItems = std::vector<TermCommitItem>;
using CommitItems = std::variant<TermCommitItems, RuleCommitItems>;

// Compact JSON: [{"source","target","note"},...] for terms; {"forbidden":[[t,r],...],
// "reviewOnly":[[l,t],...]} for rules (both members always there).
std::string commit_items_payload_text(const CommitItems& items);
// sha256_hex of the payload text: the operation's request fingerprint in the library's ledger.
std::string commit_items_payload_digest(const CommitItems& items);

struct LibraryCommitResult {
  std::string result_json, before_digest, after_digest;
};
struct CommitTakenOver {};
struct CommitOperationIdConflict {};
struct CommitCasConflict {
  std::string current_revision;
};
struct CommitLibraryMissing {};
struct CommitUncertain {
  std::string text;
};
using LibraryCommitOutcome = std::variant<LibraryCommitResult, CommitTakenOver, CommitOperationIdConflict,
                                          CommitCasConflict, CommitLibraryMissing, CommitUncertain>;

// Never fails otherwise: every failure of the write is Uncertain. With `crash` set the write stops
// where a crash inside the writer would, before the file is replaced: the library is unchanged
// and the outcome is Uncertain with "CRASH_INJECTED: in library write".
LibraryCommitOutcome commit_apply_to_library(const AssetLibraryRoots& roots, std::string_view operation_id,
                                             std::string_view plan_hash, std::string_view library_id,
                                             std::string_view expected_revision, const CommitItems& items,
                                             bool crash = false);

// `from` is EXECUTING for the coordinator (origin "coordinator") and EXECUTING or UNKNOWN for the
// reconciler (origin "reconciler" for UNKNOWN).
base::Result<void> commit_receipt_record(const std::filesystem::path& db_path, std::string_view conversation_id,
                                         std::string_view operation_id, std::string_view plan_id,
                                         std::string_view library_id, std::string_view result_json,
                                         std::string_view before_digest, std::string_view after_digest,
                                         OperationState from);

}  // namespace linvo::app::agent::coordinator
