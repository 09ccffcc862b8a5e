#pragma once
// Commit plans: the immutable description of one batch of writes into one asset library, and the
// builder that derives them from a draft revision. The plan hash is a function of the body's
// content; the plan id names one instance, and at most one instance per hash is "ACTIVE".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/store/library_files.hpp"
#include "desktop/src/agent/db/transitions.hpp"

namespace linvo::base {
template <class T>
class RecordMembers;
}

namespace linvo::app::agent::store {

struct CommitPlanItem {
  std::string item_key, content_hash, target_library_id, asset_kind, expected_revision;
  bool operator==(const CommitPlanItem&) const = default;
};

struct CommitPlanBody {
  std::string draft_id;
  std::int64_t draft_revision = 0;
  std::string draft_snapshot_hash;
  std::string input_set_hash;
  std::vector<CommitPlanItem> items;
  std::string target_db_uuid;  // "termbases" or "rulelibs"
  std::string tool_schema_version = "1";
  std::int64_t canon_version = 1;
  std::string executor_version = "1";
  bool operator==(const CommitPlanBody&) const = default;
};

// (canonical JSON text of the body, its SHA-256). Member order does not enter the hash (the text
// is canonical); item order does.
base::Result<std::pair<std::string, std::string>> commit_plan_hash(const CommitPlanBody& body);

// A stored body: all nine members (items with their five) present once with their JSON types and
// nothing else; the reader's error text with its position otherwise.
base::Result<CommitPlanBody> commit_plan_body_read(std::string_view text);

struct CommitPlanSummary {
  std::string plan_id, plan_hash, state, draft_id, library_id, expected_digest;
  std::int64_t generation = 0;
  std::int64_t draft_revision = 0;
  std::uint64_t item_count = 0;
  bool reused = false;
};
// The front end's form, written in this order (base::to_ordered_value): planId, planHash,
// generation, state, draftId, draftRevision, libraryId, itemCount, expectedDigest, reused.
const base::RecordMembers<CommitPlanSummary>& record_members(const CommitPlanSummary*);

struct LoadedCommitPlan {
  std::string plan_id, plan_hash;
  std::int64_t generation = 0;
  std::string draft_id;
  std::int64_t draft_revision = 0;
  std::string state;
  CommitPlanBody body;
};

// Both in the caller's write transaction.
base::Result<CommitPlanSummary> commit_plan_create(base::SqliteConnection& conn, std::string_view conversation_id,
                                                   std::string_view draft_id, std::int64_t draft_revision,
                                                   std::string_view library_id, std::string_view expected_digest,
                                                   const CommitPlanBody& body);
base::Result<void> commit_plan_transition(base::SqliteConnection& conn, std::string_view conversation_id,
                                          std::string_view plan_id, CommitPlanState target, TransitionOrigin origin);
base::Result<LoadedCommitPlan> commit_plan_load(const std::filesystem::path& db_path, std::string_view plan_id);
base::Result<std::string> commit_plan_conversation(const std::filesystem::path& db_path, std::string_view plan_id);
base::Result<std::string> commit_plan_state(base::SqliteConnection& conn, std::string_view plan_id);
base::Result<std::uint64_t> commit_plan_unpin_body(base::SqliteConnection& conn, std::string_view plan_id);
// A database error as its display text, unchanged and without a prefix.
inline std::string plan_sql_error_text(const base::Error& e) { return e.text(); }

// ---- builder ----

struct LibraryPlan {
  std::string library_id;
  std::string expected_digest;
  CommitPlanBody body;
};

// Reads only. The lineage of every input is walked once per artifact (a visited set), so a
// diamond-shaped lineage costs linear time.
base::Result<std::vector<LibraryPlan>> commit_plan_build(const std::filesystem::path& db_path,
                                                         std::string_view conversation_id, std::string_view draft_id,
                                                         const AssetLibraryDirs& dirs);
struct ItemTypeTarget {
  std::string asset_kind;
  bool termbase = false;  // else the rule library family
};
base::Result<ItemTypeTarget> commit_item_type_check(std::string_view item_type);
base::Result<std::string> commit_termbase_target_check(const AssetLibraryDirs& dirs, std::string_view library_id);
base::Result<std::string> commit_rulelib_target_check(const AssetLibraryDirs& dirs, std::string_view library_id);
base::Result<std::optional<std::string>> draft_source_artifact(base::SqliteConnection& conn, std::string_view draft_id);

}  // namespace linvo::app::agent::store
