#pragma once
// Replies of the document, file and library commands, as the front end receives them.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"

namespace linvo::app::records {

enum class PatentSection { Claims, Description };  // stored by the names enum_names gives
enum class SectionConfidence { High, Low };

struct SheetText {
  std::string text;
  std::uint64_t rows = 0;
};

struct ByokStatus {
  bool configured = false;
  std::string source;  // "keyring", "environment" or "none"
  std::optional<std::string> suffix;
  // For "keyring": where the credential store keeps it, "secret-service" (the desktop's keyring)
  // or "files" (an owner-only file); null otherwise.
  std::optional<std::string> store{};
};

struct PromptContract {
  std::string translate;
  std::string review;
  std::string translate_base;
  std::string review_base;
  std::uint32_t contract_version = 0;
};

// Library documents inside replies are carried as their compact JSON text, written by the
// library record's own writer, so that this module needs no knowledge of their members.
struct RawJson {
  std::string text;  // one complete JSON value in compact form
};

struct EagerLibraryPlan {
  std::string id;
  std::string source;
  bool suggest_select = false;
  bool already_exists = false;
  std::uint64_t count = 0;
  RawJson lib;  // RuleLibrary
};

struct EagerMigrationPlan {
  std::vector<EagerLibraryPlan> libs;
  std::uint32_t revived_dupes = 0;
  std::vector<std::string> skipped_empty;
};

struct EagerMigrationApplied {
  std::vector<std::string> created;
  std::vector<std::string> skipped_existing;
};

struct EagerMigrationResult {
  EagerMigrationPlan plan;
  std::optional<EagerMigrationApplied> applied;  // null on a dry run
};

struct PromptLibMigrationResult {
  std::string id;
  bool created = false;
};

struct MinedCorrection {
  std::string old_text;
  std::string new_text;
  std::uint64_t freq = 0;
  std::string sample;
  bool low_value = false;
};

struct CorrectionMiningReport {
  std::uint32_t orig_only = 0;
  std::uint32_t final_only = 0;
  std::uint32_t src_mismatch = 0;
  std::uint32_t low_value = 0;
};

struct MineCorrectionsResult {
  std::vector<MinedCorrection> cands;
  CorrectionMiningReport report;
};

struct MinedTermCandidate {
  std::string source_display;
  std::string source_key;
  std::string target;
  std::string kind;
  std::uint8_t confidence = 0;
  std::uint64_t freq = 0;
  std::vector<std::string> provenance;
  std::string sample_src;
  std::string sample_tgt;
};

struct TermbaseListItem {
  std::string id;
  std::string name;
  std::uint64_t count = 0;
  std::optional<std::string> error;  // set for a termbase file that cannot be read
};

struct MigratedCategory {
  std::string name;
  std::string id;
};

struct FileRuleLibMigration {
  std::string id;
  RawJson lib;  // RuleLibrary
};

// `load_rulelib` (lib: RuleLibrary) and `load_promptlib` (lib: PromptTemplate).
struct LoadedLibrary {
  RawJson lib;
  std::string digest;
};
using LoadedRuleLibrary = LoadedLibrary;
using LoadedPromptLibrary = LoadedLibrary;

// Written by name: the claims and the description by their stored section names, "high"/"low".
std::span<const std::string_view> enum_names(const PatentSection*);
std::span<const std::string_view> enum_names(const SectionConfidence*);

const base::RecordMembers<SheetText>& record_members(const SheetText*);
const base::RecordMembers<ByokStatus>& record_members(const ByokStatus*);
const base::RecordMembers<PromptContract>& record_members(const PromptContract*);
const base::RecordMembers<EagerLibraryPlan>& record_members(const EagerLibraryPlan*);
const base::RecordMembers<EagerMigrationPlan>& record_members(const EagerMigrationPlan*);
const base::RecordMembers<EagerMigrationApplied>& record_members(const EagerMigrationApplied*);
const base::RecordMembers<EagerMigrationResult>& record_members(const EagerMigrationResult*);
const base::RecordMembers<PromptLibMigrationResult>& record_members(const PromptLibMigrationResult*);
const base::RecordMembers<MinedCorrection>& record_members(const MinedCorrection*);
const base::RecordMembers<CorrectionMiningReport>& record_members(const CorrectionMiningReport*);
const base::RecordMembers<MineCorrectionsResult>& record_members(const MineCorrectionsResult*);
const base::RecordMembers<MinedTermCandidate>& record_members(const MinedTermCandidate*);
const base::RecordMembers<TermbaseListItem>& record_members(const TermbaseListItem*);
const base::RecordMembers<MigratedCategory>& record_members(const MigratedCategory*);
const base::RecordMembers<FileRuleLibMigration>& record_members(const FileRuleLibMigration*);
const base::RecordMembers<LoadedLibrary>& record_members(const LoadedLibrary*);

}  // namespace linvo::app::records

namespace linvo::base {

// A RawJson member is written as the value its text holds (null for an empty text), and read
// from any value as that value's compact text.
template <>
struct Codec<app::records::RawJson> {
  static std::string expected() { return "any valid JSON value"; }
  static JsonStatus from_value(const json& v, app::records::RawJson& out) {
    out.text = to_json_text(v);
    return {};
  }
  static JsonStatus from_text(JsonTextReader& r, app::records::RawJson& out) {
    json plain;
    LINVO_JSON_TRY(r.read_value(plain));
    out.text = to_json_text(plain);
    return {};
  }
  static void write(JsonWriter& w, const app::records::RawJson& v) {
    if (v.text.empty()) {
      w.null();
      return;
    }
    w.value(nlohmann::ordered_json::parse(v.text, nullptr, /*allow_exceptions=*/false));
  }
  static json to_value(const app::records::RawJson& v) {
    if (v.text.empty()) return json(nullptr);
    return json::parse(v.text, nullptr, /*allow_exceptions=*/false);
  }
};

}  // namespace linvo::base
