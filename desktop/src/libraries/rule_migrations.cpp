/*
 * Turns the review rules held in asset layers into rule libraries in three stages. A layer first
 * becomes a Planned value with a base id, a source key and a library body; find_migration_slot
 * then settles which id that source has or would get; write_rulelib finally creates the file. The
 * eager entry point handles the global layer and the categories as one batch, planning everything
 * before its first write, while the per-document entry point handles a single layer. A dry run
 * stops after the slot lookup and writes nothing.
 */
#include "desktop/src/libraries/rule_migrations.hpp"

#include <algorithm>

#include "base/hash.hpp"
#include "base/record.hpp"
#include "base/unicode.hpp"
#include "desktop/src/libraries/migration_slots.hpp"
#include "desktop/src/libraries/rule_libraries.hpp"

namespace linvo::app::libraries {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGlobalId = "rulelib-base";

// One library a migration would create, before the id's slot is resolved.
struct Planned {
  // The base id only. The slot lookup may answer with a later one, so the id given to callers
  // comes from the lookup or the write.
  std::string id;
  std::string source_key;  // empty: the id is not hashed
  records::RuleLibrary lib;
};

Planned global_library(const records::Asset& layer) {
  return {std::string(kGlobalId), "", build_rule_library("基础规则库", "迁移自旧全局层规则", layer)};
}

// The title keeps the trimmed name's case, while the hash and the source key use the lower-cased
// form: " Auto " and "auto" get the same id, but the first would be titled "Auto·规则库".
Planned category_library(std::string_view name, const records::Asset& layer) {
  std::string key(base::unicode_trim(name));
  std::string folded = base::unicode_to_lower(key);
  return {"rulelib-cat-" + base::fnv1a_32_hex(folded), folded,
          build_rule_library(key + "·规则库", "迁移自行业套名「" + key + "」", layer)};
}

// Both slash styles of one path must hash alike: "C:\docs\a.docx" becomes "C:/docs/a.docx", with
// "a.docx" in the title. Case is not folded here. Six digits of the hash in the title tell equally
// named files of different folders apart.
Planned file_library(const std::string& path, const records::Asset& layer) {
  std::string normalised = path;
  std::replace(normalised.begin(), normalised.end(), '\\', '/');
  const std::string hash = base::fnv1a_32_hex(normalised);
  const auto slash = normalised.rfind('/');
  const std::string file_name = slash == std::string::npos ? normalised : normalised.substr(slash + 1);
  return {"rulelib-file-" + hash, normalised,
          build_rule_library("文件迁移 · " + file_name + " · " + hash.substr(0, 6), "迁移自文件层规则:" + normalised,
                             layer)};
}

// Narrower than is_rule_bearing: allowed variants, the claims pattern and the consistency setting
// are not counted, so a layer with only a claims pattern is planned with a count of 0.
std::uint64_t rule_count(const records::RuleLibrary& lib) {
  return lib.forbidden.size() + lib.requiredPatterns.size() + lib.reviewOnlyRules.size();
}

// The id this source's library has or would get, and whether it exists. Reads only.
base::Result<MigrationSlot> resolve_slot(const fs::path& app_data, std::string_view id, std::string_view source_key) {
  return find_migration_slot(rulelibs_dir(app_data), id, source_key);
}

}  // namespace

bool is_rule_bearing(const records::Asset& layer, bool count_consistency) {
  return !layer.forbidden.empty() || !layer.requiredPatterns.empty() || !layer.reviewOnlyRules.empty() ||
         !layer.variantAllowed.empty() || !base::unicode_trim(layer.claimsSourceRegex).empty() ||
         (count_consistency && layer.consistency.has_value());
}

records::RuleLibrary build_rule_library(std::string name, std::string description, const records::Asset& layer) {
  records::RuleLibrary lib;
  lib.schemaVersion = 1;
  lib.revision = 0;
  lib.name = std::move(name);
  lib.description = std::move(description);
  lib.forbidden = layer.forbidden;
  lib.requiredPatterns = layer.requiredPatterns;
  lib.reviewOnlyRules = layer.reviewOnlyRules;
  lib.variantAllowed = layer.variantAllowed;
  lib.claimsSourceRegex = layer.claimsSourceRegex;
  // Copied even when the caller did not count it as a rule: a document layer with only a
  // consistency setting is skipped, but one that also has a forbidden term carries the setting
  // along.
  lib.recommendedConsistency = layer.consistency;
  return lib;
}

base::Result<MigratedWrite> migrate_rules_into_rulelib(const fs::path& app_data, std::string_view id,
                                                       std::string_view source_key, const records::RuleLibrary& lib) {
  auto slot = resolve_slot(app_data, id, source_key);
  if (!slot) return base::Error{"迁移建库 " + std::string(id) + " 失败: " + slot.error()};
  // The library found is not compared with `lib`; its content may differ from the layer's rules by
  // now.
  if (slot->exists) return MigratedWrite{std::move(slot->id), false};
  auto written = write_rulelib(app_data, slot->id, lib, 0);
  if (!written) {
    // Expected revision 0 closes the gap after the existence test: a library created meanwhile
    // makes the write fail with a conflict, which means "it exists".
    if (!written.field(kRevisionConflictField).empty()) return MigratedWrite{slot->id, false};
    return base::Error{"迁移建库 " + slot->id + " 失败: " + written.error()};
  }
  // Recorded only once the file exists, so that a later lookup can tell this source's library from
  // one whose key hashes to the same id.
  if (!source_key.empty()) record_migration_source(rulelibs_dir(app_data), slot->id, source_key);
  return MigratedWrite{std::move(slot->id), true};
}

base::Result<records::EagerMigrationResult> migrate_rulelibs_eager(const fs::path& app_data, const records::EagerInput& input,
                                                          bool dry_run) {
  records::EagerMigrationResult result;
  std::vector<Planned> planned;
  // Each accepted source adds one entry to plan.libs and one to `planned`, in the same order; the
  // write loop below pairs them by index, so neither may be pushed without the other.
  auto add = [&](Planned p, std::string source, bool suggest, const records::Asset& layer) -> base::Result<void> {
    if (!is_rule_bearing(layer, /*count_consistency=*/true)) {
      result.plan.skipped_empty.push_back(std::move(source));
      return {};
    }
    // Existence is judged against the folder as it was before this run; it is not updated while
    // the plan grows, so two sources of one id both plan a new library and the second is then
    // reported under skippedExisting.
    LINVO_ASSIGN_OR_RETURN(MigrationSlot slot, resolve_slot(app_data, p.id, p.source_key));
    if (slot.exists) ++result.plan.revived_dupes;
    // The plan shows the resolved slot id, whereas `planned` keeps the base id, because the write
    // resolves the slot again.
    result.plan.libs.push_back(records::EagerLibraryPlan{slot.id, std::move(source), suggest, slot.exists, rule_count(p.lib),
                                                records::RawJson{base::to_compact(p.lib)}});
    planned.push_back(std::move(p));
    return {};
  };
  // The global layer comes first, then the categories in input order. A failed lookup returns from
  // here, before any library has been written.
  if (input.global) LINVO_TRY(add(global_library(*input.global), "global", input.globalEnabled, *input.global));
  for (const auto& cat : input.cats) LINVO_TRY(add(category_library(cat.name, cat.asset), cat.name, cat.enabled, cat.asset));
  if (dry_run) return result;

  records::EagerMigrationApplied applied;
  // An error ends the run without a result, but libraries from earlier rounds stay on disk; a
  // repeated run finds them and lists them as existing.
  for (std::size_t i = 0; i < planned.size(); ++i) {
    LINVO_ASSIGN_OR_RETURN(MigratedWrite w,
                           migrate_rules_into_rulelib(app_data, planned[i].id, planned[i].source_key, planned[i].lib));
    // A source planned beside another one of the same hash lands in a later slot.
    result.plan.libs[i].id = w.id;
    (w.created ? applied.created : applied.skipped_existing).push_back(std::move(w.id));
  }
  result.applied = std::move(applied);
  return result;
}

base::Result<std::optional<records::FileRuleLibMigration>> migrate_rulelib_for_file(const fs::path& app_data,
                                                                           const std::string& path,
                                                                           const records::Asset& input, bool dry_run) {
  if (!is_rule_bearing(input, /*count_consistency=*/false)) return std::optional<records::FileRuleLibMigration>{};
  Planned p = file_library(path, input);
  std::string id;
  // Both branches start from the same base id and source key, so a dry run names the id a real run
  // would use as long as the folder does not change in between.
  if (dry_run) {
    LINVO_ASSIGN_OR_RETURN(MigrationSlot slot, resolve_slot(app_data, p.id, p.source_key));
    id = std::move(slot.id);
  } else {
    LINVO_ASSIGN_OR_RETURN(MigratedWrite w, migrate_rules_into_rulelib(app_data, p.id, p.source_key, p.lib));
    id = std::move(w.id);
  }
  // The JSON is the body built from this layer, still at revision 0. When the id belongs to a
  // library that existed before, the file on disk may hold other rules.
  return std::optional<records::FileRuleLibMigration>(records::FileRuleLibMigration{std::move(id), records::RawJson{base::to_compact(p.lib)}});
}

}  // namespace linvo::app::libraries
