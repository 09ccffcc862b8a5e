#pragma once
// Between a reviewed draft and its commit: the precheck, which holds the accepted rule and
// correction items of the current revision against the libraries they are assigned to and reports
// what is already there or contradicts them (it writes nothing), and the preparation of the commit
// plans, one per target library under one cohort.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/agent/store/library_files.hpp"

namespace linvo::app::shell {
class App;
struct PetAgentState;
}  // namespace linvo::app::shell

namespace linvo::app::agent::commands {

struct PrecheckConflict {
  std::string kind;  // FORBIDDEN_EXISTS, REVIEW_RULE_DUPLICATE, SAME_SOURCE_DIFFERENT_TARGET,
                     // DUPLICATE_PAIR, TARGET_HITS_FORBIDDEN
  std::string item_key;
  std::string item_type;
  std::string target_library_id;
  std::string incoming;
  std::string existing;
  std::optional<std::string> existing_note;  // only when it holds anything but white space
  std::optional<std::string> source_role;
  std::optional<std::int64_t> doc_created_at;
  std::optional<std::string> rule_scope;
  bool operator==(const PrecheckConflict&) const = default;
};

struct DraftCheckResult {
  std::string draft_id;
  std::uint64_t checked_items = 0;
  std::uint64_t unassigned_items = 0;
  std::vector<std::string> unavailable_libraries;  // each once, ascending bytes
  std::vector<PrecheckConflict> conflicts;         // in the order found
};
// {"draftId","checkedItems","unassignedItems","unavailableLibraries","conflicts"}; each conflict
// with its keys in declaration order: existingNote, sourceRole and ruleScope only when they have
// a value, docCreatedAt always (null without a source document time).
std::string draft_check_result_to_json(const DraftCheckResult& r);

// Reads only. A library id that fails the library id rule names no file: the library counts as
// unavailable. A forbidden regex goes through the user-pattern gate and is compiled once per
// call; one that is refused or does not compile is passed over, and a match that hits a limit
// fails the call with the regex layer's text rather than read as "no match".
base::Result<DraftCheckResult> precheck_candidates(const std::filesystem::path& db_path,
                                                   std::string_view conversation_id, std::string_view draft_id,
                                                   const AssetLibraryDirs& dirs);

base::Result<std::string> pet_precheck_commit(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                              std::string_view draft_id);
// An array of CommitPlanSummary, one per target library of the new cohort.
base::Result<std::string> pet_prepare_commit(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                             std::string_view draft_id);

}  // namespace linvo::app::agent::commands
