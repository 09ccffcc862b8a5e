#pragma once
// The per-document settings side file (".termsettings.json"), its partial update, the per-term
// overrides and the document's consistency policy.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "desktop/src/records/rules.hpp"

namespace linvo::base {
class JsonTextReader;
}  // namespace linvo::base

namespace linvo::app::records {

// One per-term override.
struct TermSetting {
  bool enforce = false;
  std::string scope;  // "", "all" and the two section names are what storage keeps
  bool operator==(const TermSetting&) const = default;
};
const base::RecordMembers<TermSetting>& record_members(const TermSetting*);

// Term key -> override. Written in the map's order, which readers must not rely on.
using TermSettingMap = std::map<std::string, TermSetting>;

// "recommended", or a spelled-out configuration.
struct ConsistencyPolicy {
  std::optional<ConsistencyConfig> config;  // unset: the recommended marker
  bool recommended() const { return !config.has_value(); }
  bool operator==(const ConsistencyPolicy&) const = default;
};

struct ExecPolicy {
  ConsistencyPolicy consistency;
  bool operator==(const ExecPolicy&) const = default;
};
const base::RecordMembers<ExecPolicy>& record_members(const ExecPolicy*);

struct TermSettingsFile {
  std::string fingerprint;
  bool legacyMigrated = false;
  bool libMigrated = false;
  std::vector<std::string> libraries;
  TermSettingMap overrides;
  std::optional<bool> tmEnabled;
  bool tmContributionEnabled = false;
  std::optional<std::vector<std::string>> tmSourceFiles;
  std::vector<std::string> ruleLibraries;
  bool ruleLibMigrated = false;
  std::optional<ExecPolicy> execPolicy;
  std::optional<std::string> promptTemplateId;
  bool promptLibMigrated = false;
  // Every other top-level key, kept so that keys of newer clients survive a rewrite.
  std::map<std::string, nlohmann::json> extra;
  bool operator==(const TermSettingsFile&) const = default;
};
const base::RecordMembers<TermSettingsFile>& record_members(const TermSettingsFile*);

// A partial update. Outer optional unset: absent (unchanged). For the four three-state members
// an engaged outer holding an unset inner means "clear".
struct FasPatch {
  std::optional<std::string> fingerprint;
  std::optional<bool> legacyMigrated;
  std::optional<bool> libMigrated;
  std::optional<std::vector<std::string>> libraries;
  std::optional<TermSettingMap> overrides;
  std::optional<std::optional<bool>> tmEnabled;
  std::optional<bool> tmContributionEnabled;
  std::optional<std::optional<std::vector<std::string>>> tmSourceFiles;
  std::optional<std::vector<std::string>> ruleLibraries;
  std::optional<bool> ruleLibMigrated;
  std::optional<std::optional<ExecPolicy>> execPolicy;
  std::optional<std::optional<std::string>> promptTemplateId;
  std::optional<bool> promptLibMigrated;
  bool operator==(const FasPatch&) const = default;
};
const base::RecordMembers<FasPatch>& record_members(const FasPatch*);

// ---- the consistency policy ----
base::Result<ConsistencyPolicy> deserialize_consistency_policy(const nlohmann::json& v);
// Reads one JSON value from the text (syntax errors are the text reader's), then as above.
base::Result<ConsistencyPolicy> deserialize_consistency_policy_stream(std::string_view text);
base::JsonStatus read_consistency_policy_text(base::JsonTextReader& r, ConsistencyPolicy& out);
// "execPolicy.consistency 配置对象非法: " + the configuration reader's message.
std::string exec_policy_consistency_error(std::string_view config_error);

// ---- readers from a value ----
base::Result<TermSettingsFile> term_settings_file_from_value(const nlohmann::json& v);
base::Result<FasPatch> fas_patch_from_value(const nlohmann::json& v);
base::Result<FasPatch> fas_patch_from_array(const nlohmann::json& v);
base::Result<TermSettingMap> term_setting_map_from_value(const nlohmann::json& v);
base::Result<TermSetting> term_setting_from_map(const nlohmann::json& v);
base::Result<TermSetting> term_setting_from_array(const nlohmann::json& v);
base::Result<ExecPolicy> exec_policy_from_value(const nlohmann::json& v);
base::Result<ExecPolicy> exec_policy_from_map(const nlohmann::json& v);

// Command arguments: `save_term_settings` (object only) and `update_file_asset_settings`
// (object or array).
base::Result<TermSettingsFile> arg_term_settings(const nlohmann::json& v);
base::Result<FasPatch> arg_file_asset_settings_patch(const nlohmann::json& v);

// ---- readers from text (errors end with the line and column) ----
base::Result<TermSettingsFile> term_settings_file_from_json(std::string_view text);
base::Result<TermSetting> term_setting_from_json(std::string_view text);
base::Result<TermSettingMap> term_setting_map_from_json(std::string_view text);
base::Result<ExecPolicy> exec_policy_from_json(std::string_view text);
// null reads as unset.
base::Result<std::optional<ExecPolicy>> opt_exec_policy_from_json(std::string_view text);

// ---- writers (compact) ----
std::string serialize_term_settings_file(const TermSettingsFile& f);
std::string serialize_term_setting(const TermSetting& s);
std::string serialize_term_setting_map(const TermSettingMap& m);
std::string serialize_exec_policy(const ExecPolicy& p);
std::string serialize_consistency_policy_field(const ConsistencyPolicy& p);

// ---- what the side-file writes do with these records ----
// Absent members unchanged; given members replace (lists and the map as a whole); cleared
// three-state members become unset. `extra` is never touched.
void apply_fas_patch(TermSettingsFile& f, const FasPatch& patch);
// Drops overrides with a scope other than "", "all" and the two section names; drops library ids that
// are not 1..64 of [A-Za-z0-9_-]; trims, filters (empty, > 4096 bytes) and de-duplicates the TM
// source files when set.
void normalise_term_settings(TermSettingsFile& f);
// The patch that `save_term_settings` stores: five members from the argument, the rest absent.
FasPatch save_term_settings_patch(const TermSettingsFile& f);
bool is_valid_library_id(std::string_view id);

}  // namespace linvo::app::records
