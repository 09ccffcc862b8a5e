/*
 * Reads, patches, cleans up and writes the term settings of a document, together with the
 * execution policy nested in them. Input arrives as a parsed JSON value or as text, and both
 * routes use the same member tables and the same consistency policy codec. A partial change
 * travels as a FasPatch, which apply_fas_patch copies onto the settings record. Neither reading
 * nor patching checks ids, scopes or source paths; normalise_term_settings does that as a separate
 * step. Keys the settings table does not know are carried along in extra and written back at the
 * end.
 */
#include "desktop/src/records/term_settings.hpp"

#include <set>

#include "base/json_reader.hpp"
#include "base/record.hpp"
#include "base/utf8.hpp"
#include "desktop/src/records/record_codecs.hpp"
#include "base/unicode.hpp"
#include "engine/src/sections.hpp"

namespace linvo::app::records {

using base::Emit;
using base::JsonStatus;
using base::JsonTextReader;
using base::RecordMembers;
using json = nlohmann::json;

namespace {

// Shared ending of the two messages that refuse a wrong string or a wrong type, so that both name
// the same accepted forms.
constexpr std::string_view kAccepts = "(仅接受 \"recommended\" 或配置对象)";

// A consistency policy has two JSON forms: the string "recommended", held as an unset config, and
// an object with explicit settings. The writers choose the form by recommended(), so each form
// comes back as it was read.
struct ConsistencyPolicyCodec {
  static std::string expected() { return "consistency policy"; }
  static JsonStatus from_value(const json& v, ConsistencyPolicy& out) {
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      // Case matters: "Recommended" is refused. The reset also drops a config that the target held
      // before.
      if (s == "recommended") {
        out.config.reset();
        return {};
      }
      return JsonStatus::fail("execPolicy.consistency 非法字符串 " + debug_quoted(s) +
                              std::string(kAccepts));
    }
    if (v.is_object()) {
      // Reading into a local config leaves the target untouched when a member is wrong. An empty
      // object is accepted, since no member is required, and counts as explicit settings rather
      // than as "recommended".
      ConsistencyConfig cfg;
      auto st = base::members_of<ConsistencyConfig>().read_object(v, cfg);
      if (!st.ok()) return JsonStatus::fail(exec_policy_consistency_error(st.error().message));
      out.config = cfg;
      return {};
    }
    return JsonStatus::fail("execPolicy.consistency 类型非法: " + base::to_json_text(v) +
                            std::string(kAccepts));
  }
  static JsonStatus from_text(JsonTextReader& r, ConsistencyPolicy& out) {
    // The complete value is read first and then goes through from_value, so text and parsed input
    // share one set of rules and messages.
    json v;
    LINVO_JSON_TRY(r.read_value(v));
    return r.fix_position(from_value(v, out));
  }
  static void write(base::JsonWriter& w, const ConsistencyPolicy& p) {
    if (p.recommended()) {
      w.string("recommended");
    } else {
      base::Codec<ConsistencyConfig>::write(w, *p.config);
    }
  }
  static json to_value(const ConsistencyPolicy& p) {
    return p.recommended() ? json("recommended") : base::to_value(*p.config);
  }
};

}  // namespace

const RecordMembers<TermSetting>& record_members(const TermSetting*) {
  static const auto members = RecordMembers<TermSetting>("TermSetting")
                               .defaulted("enforce", &TermSetting::enforce)
                               .defaulted("scope", &TermSetting::scope)
                               .build();
  return members;
}

// The member is required, so an execution policy object without "consistency" is refused instead
// of being taken as "recommended".
const RecordMembers<ExecPolicy>& record_members(const ExecPolicy*) {
  static const auto members = RecordMembers<ExecPolicy>("ExecPolicy")
                               .required<ConsistencyPolicyCodec>("consistency", &ExecPolicy::consistency)
                               .build();
  return members;
}

// The optional members tell "not set" from a value such as false or an empty list. A key outside
// the table lands in extra instead of failing the read, and serialize_term_settings_file writes it
// back, so settings with additional keys survive a load and save.
const RecordMembers<TermSettingsFile>& record_members(const TermSettingsFile*) {
  using F = TermSettingsFile;
  static const auto members =
      RecordMembers<F>("TermSettingsFile")
          .defaulted("fingerprint", &F::fingerprint)
          .defaulted("legacyMigrated", &F::legacyMigrated)
          .defaulted("libMigrated", &F::libMigrated)
          .defaulted("libraries", &F::libraries)
          .defaulted("overrides", &F::overrides)
          .optional("tmEnabled", &F::tmEnabled)
          .defaulted("tmContributionEnabled", &F::tmContributionEnabled, Emit::non_default)
          .optional("tmSourceFiles", &F::tmSourceFiles)
          .defaulted("ruleLibraries", &F::ruleLibraries)
          .defaulted("ruleLibMigrated", &F::ruleLibMigrated)
          .optional("execPolicy", &F::execPolicy)
          .optional("promptTemplateId", &F::promptTemplateId)
          .defaulted("promptLibMigrated", &F::promptLibMigrated)
          .on_unknown([](F& rec, const std::string& key, json&& value) -> JsonStatus {
            rec.extra[key] = std::move(value);  // a later duplicate replaces an earlier one
            return {};
          })
          .build();
  return members;
}

// Every member may be missing, which means "leave this setting alone". The four members read
// through ClearableCodec are exactly those that are optional in TermSettingsFile. The order is the
// same as in the settings table, and as arrays are accepted too, moving a line can change how they
// are read.
const RecordMembers<FasPatch>& record_members(const FasPatch*) {
  using P = FasPatch;
  static const auto members =
      RecordMembers<P>("FasPatch")
          .optional("fingerprint", &P::fingerprint)
          .optional("legacyMigrated", &P::legacyMigrated)
          .optional("libMigrated", &P::libMigrated)
          .optional("libraries", &P::libraries)
          .optional("overrides", &P::overrides)
          .defaulted<ClearableCodec<bool>>("tmEnabled", &P::tmEnabled)
          .optional("tmContributionEnabled", &P::tmContributionEnabled)
          .defaulted<ClearableCodec<std::vector<std::string>>>("tmSourceFiles", &P::tmSourceFiles)
          .optional("ruleLibraries", &P::ruleLibraries)
          .optional("ruleLibMigrated", &P::ruleLibMigrated)
          .defaulted<ClearableCodec<ExecPolicy>>("execPolicy", &P::execPolicy)
          .defaulted<ClearableCodec<std::string>>("promptTemplateId", &P::promptTemplateId)
          .optional("promptLibMigrated", &P::promptLibMigrated)
          .build();
  return members;
}

// ---- consistency policy ----

std::string exec_policy_consistency_error(std::string_view config_error) {
  return "execPolicy.consistency 配置对象非法: " + std::string(config_error);
}

base::Result<ConsistencyPolicy> deserialize_consistency_policy(const json& v) {
  return base::read_as<ConsistencyPolicy, ConsistencyPolicyCodec>(v);
}

base::Result<ConsistencyPolicy> deserialize_consistency_policy_stream(std::string_view text) {
  return base::read_text_as<ConsistencyPolicy, ConsistencyPolicyCodec>(text);
}

// The codec is local to this file, so this function is how code elsewhere can read a policy in the
// middle of a text stream.
JsonStatus read_consistency_policy_text(JsonTextReader& r, ConsistencyPolicy& out) {
  return ConsistencyPolicyCodec::from_text(r, out);
}

// ---- readers from a value ----

base::Result<TermSettingsFile> term_settings_file_from_value(const json& v) {
  const auto& members = base::members_of<TermSettingsFile>();
  // Arrays are refused here as well as scalars, because the settings file is accepted as an object
  // only.
  if (!v.is_object()) return base::Error{base::json_invalid_type(base::describe_found(v), members.expected())};
  TermSettingsFile f;
  auto st = members.read_object(v, f);
  if (!st.ok()) return st.to_error();
  return f;
}

base::Result<TermSettingsFile> arg_term_settings(const json& v) { return term_settings_file_from_value(v); }

base::Result<FasPatch> fas_patch_from_value(const json& v) {
  const auto& members = base::members_of<FasPatch>();
  if (!v.is_object()) return base::Error{base::json_invalid_type(base::describe_found(v), members.expected())};
  FasPatch p;
  auto st = members.read_object(v, p);
  if (!st.ok()) return st.to_error();
  return p;
}

base::Result<FasPatch> fas_patch_from_array(const json& v) { return base::members_of<FasPatch>().from_array(v); }

base::Result<FasPatch> arg_file_asset_settings_patch(const json& v) {
  // A patch argument may come as an array in positional form. The test has to come first, since
  // fas_patch_from_value refuses arrays.
  if (v.is_array()) return fas_patch_from_array(v);
  return fas_patch_from_value(v);  // refuses every non-object with "struct FasPatch"
}

base::Result<TermSettingMap> term_setting_map_from_value(const json& v) { return base::read_as<TermSettingMap>(v); }

base::Result<TermSetting> term_setting_from_map(const json& v) {
  const auto& members = base::members_of<TermSetting>();
  // Checked before from_value so that only the object form passes; the array form has its own
  // entry point, term_setting_from_array.
  if (!v.is_object()) return base::Error{base::json_invalid_type(base::describe_found(v), members.expected())};
  return members.from_value(v);
}

base::Result<TermSetting> term_setting_from_array(const json& v) { return base::members_of<TermSetting>().from_array(v); }

base::Result<ExecPolicy> exec_policy_from_value(const json& v) { return base::read_record<ExecPolicy>(v); }

base::Result<ExecPolicy> exec_policy_from_map(const json& v) {
  const auto& members = base::members_of<ExecPolicy>();
  if (!v.is_object()) return base::Error{base::json_invalid_type(base::describe_found(v), members.expected())};
  return members.from_value(v);
}

// ---- readers from text ----

base::Result<TermSettingsFile> term_settings_file_from_json(std::string_view text) {
  const auto& members = base::members_of<TermSettingsFile>();
  // This reader only looks at the first character after any white space. The real parse below
  // starts again from the whole text, so nothing consumed here is lost.
  JsonTextReader r(text);
  // The settings file has no positional form.
  if (r.skip_ws() == '[') return base::Error{r.peek_invalid_type(members.expected()).text()};
  return members.from_json(text);
}

base::Result<TermSetting> term_setting_from_json(std::string_view text) {
  return base::read_record_text<TermSetting>(text);
}

base::Result<TermSettingMap> term_setting_map_from_json(std::string_view text) {
  return base::read_text_as<TermSettingMap>(text);
}

base::Result<ExecPolicy> exec_policy_from_json(std::string_view text) {
  return base::read_record_text<ExecPolicy>(text);
}

base::Result<std::optional<ExecPolicy>> opt_exec_policy_from_json(std::string_view text) {
  return base::read_text_as<std::optional<ExecPolicy>>(text);
}

// ---- writers ----

std::string serialize_term_settings_file(const TermSettingsFile& f) {
  // The member table does not list extra, so the unknown keys are appended by hand. Without this
  // step they would vanish on the first save after a load.
  std::string s = base::to_compact(f);
  if (f.extra.empty()) return s;
  s.pop_back();  // the closing brace; the object always holds the eight fixed members
  // A leading comma is right for each entry because the object is never empty: {"a":1} loses its
  // brace, gains ,"b":2 and is closed again as {"a":1,"b":2}. Keys go through append_json_string
  // since they come from the input and may need escaping.
  for (const auto& [key, value] : f.extra) {
    s.push_back(',');
    base::append_json_string(s, key);
    s.push_back(':');
    s += base::to_json_text(value);
  }
  s.push_back('}');
  return s;
}

std::string serialize_term_setting(const TermSetting& s) { return base::to_compact(s); }

std::string serialize_term_setting_map(const TermSettingMap& m) { return base::write_as(m); }

std::string serialize_exec_policy(const ExecPolicy& p) { return base::to_compact(p); }

std::string serialize_consistency_policy_field(const ConsistencyPolicy& p) {
  return base::write_as<ConsistencyPolicy, ConsistencyPolicyCodec>(p);
}

// ---- patch and normalisation ----

void apply_fas_patch(TermSettingsFile& f, const FasPatch& p) {
  // Each test asks whether the patch carries the member, not whether its value is true or filled.
  // A patch with tmContributionEnabled set to false therefore writes false, and an empty libraries
  // list replaces a full one. Lists and maps are replaced as a whole, never merged, and extra is
  // left untouched.
  if (p.fingerprint) f.fingerprint = *p.fingerprint;
  if (p.legacyMigrated) f.legacyMigrated = *p.legacyMigrated;
  if (p.libMigrated) f.libMigrated = *p.libMigrated;
  if (p.libraries) f.libraries = *p.libraries;
  if (p.overrides) f.overrides = *p.overrides;
  if (p.tmEnabled) f.tmEnabled = *p.tmEnabled;
  if (p.tmContributionEnabled) f.tmContributionEnabled = *p.tmContributionEnabled;
  if (p.tmSourceFiles) f.tmSourceFiles = *p.tmSourceFiles;
  if (p.ruleLibraries) f.ruleLibraries = *p.ruleLibraries;
  if (p.ruleLibMigrated) f.ruleLibMigrated = *p.ruleLibMigrated;
  if (p.execPolicy) f.execPolicy = *p.execPolicy;
  if (p.promptTemplateId) f.promptTemplateId = *p.promptTemplateId;
  if (p.promptLibMigrated) f.promptLibMigrated = *p.promptLibMigrated;
}

// Carries over just these five members. The rest of the patch stays unset, so applying it cannot
// overwrite the translation-memory, rule library, execution policy or prompt settings already
// stored, whatever the given record holds for them.
FasPatch save_term_settings_patch(const TermSettingsFile& f) {
  FasPatch p;
  p.fingerprint = f.fingerprint;
  p.libraries = f.libraries;
  p.overrides = f.overrides;
  p.legacyMigrated = f.legacyMigrated;
  p.libMigrated = f.libMigrated;
  return p;
}

bool is_valid_library_id(std::string_view id) {
  // The length is counted in bytes: 64 pass and 65 do not.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    // Explicit ASCII ranges keep the result independent of the locale. "my-lib_2" passes, while a
    // dot, a slash, a space or any byte of a non-ASCII character fails the whole id.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {


// The remaining ids keep their order, and duplicates are not removed.
void keep_valid_ids(std::vector<std::string>& ids) {
  std::erase_if(ids, [](const std::string& id) { return !is_valid_library_id(id); });
}

}  // namespace

// Drops entries that break the rules instead of reporting them, so callers get no sign of what was
// removed. It changes the record in place and touches only the overrides, the two library lists
// and the source file list.
void normalise_term_settings(TermSettingsFile& f) {
  // An override with an unknown scope is removed entirely, including its enforce flag, rather than
  // having its scope reset. An empty scope is valid and stays.
  std::erase_if(f.overrides, [](const auto& kv) {
    const auto& s = kv.second.scope;
    return !(s.empty() || s == "all" || s == engine::kDescriptionSection || s == engine::kClaimsSection);
  });
  keep_valid_ids(f.libraries);
  keep_valid_ids(f.ruleLibraries);
  // An unset list stays unset, while a list whose entries are all dropped stays set and empty, so
  // the two states remain distinct.
  if (f.tmSourceFiles) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const auto& entry : *f.tmSourceFiles) {
      // Trimming comes before the checks, so the 4096-byte limit and the duplicate test apply to
      // the trimmed text. The entries " a.txt ", "a.txt" and "" leave a single "a.txt".
      std::string t(base::unicode_trim(entry));
      if (t.empty() || t.size() > 4096) continue;
      // The set takes its own copy, which is why the string can still be moved into the result
      // afterwards. The first occurrence wins and the order of the list is kept; a set alone would
      // sort it.
      if (!seen.insert(t).second) continue;
      kept.push_back(std::move(t));
    }
    // Assigned only after the loop, because the loop is still reading the old list.
    f.tmSourceFiles = std::move(kept);
  }
}

}  // namespace linvo::app::records
