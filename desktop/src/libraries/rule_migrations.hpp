#pragma once
// Rule-library migrations: review rules that used to live inside asset layers (the global layer,
// the industry categories, a document's own layer) become rule libraries, once. A migration never
// overwrites a library: a library that exists under the id is left alone and reported, so running
// a migration again writes nothing. The layers arrive as arguments; no asset file is read here.
//
// Ids: "rulelib-base" for the global layer, "rulelib-cat-" + FNV-1a 32 of the category name
// (trimmed, lower-cased), "rulelib-file-" + FNV-1a 32 of the document path with "\" turned into
// "/". A hashed id already taken by another source moves on to the next free slot
// (migration_slots.hpp).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/src/records/asset.hpp"
#include "desktop/src/records/job_inputs.hpp"
#include "desktop/src/records/results_files.hpp"
#include "desktop/src/records/rule_library.hpp"

namespace linvo::app::libraries {

// A layer with a forbidden term, a required pattern, a review-only rule or an allowed variant, or
// a non-blank claims pattern; with `count_consistency`, also one with a consistency setting.
bool is_rule_bearing(const records::Asset& layer, bool count_consistency);

// schemaVersion 1, revision 0, the given name and description, the layer's rule members, its
// consistency as recommendedConsistency, no receipts.
records::RuleLibrary build_rule_library(std::string name, std::string description, const records::Asset& layer);

struct MigratedWrite {
  std::string id;    // the id written or found (a later slot when the first is another source's)
  bool created = false;
};

// Writes `lib` as a new library (revision 1) unless one exists. `source_key` (empty for the
// global layer, whose id is not hashed) is what tells this source's library from another one's.
// Error: "迁移建库 " + id + " 失败: " + the write's text.
base::Result<MigratedWrite> migrate_rules_into_rulelib(const std::filesystem::path& app_data, std::string_view id,
                                                       std::string_view source_key, const records::RuleLibrary& lib);

base::Result<records::EagerMigrationResult> migrate_rulelibs_eager(const std::filesystem::path& app_data,
                                                          const records::EagerInput& input, bool dry_run);
// Nothing when the layer bears no rules (consistency not counted).
base::Result<std::optional<records::FileRuleLibMigration>> migrate_rulelib_for_file(const std::filesystem::path& app_data,
                                                                           const std::string& path,
                                                                           const records::Asset& input, bool dry_run);

}  // namespace linvo::app::libraries
