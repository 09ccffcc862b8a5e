#pragma once
// Replies of the document, file and library commands, as the front end receives them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/records/json_out.hpp"

namespace linvo::app {

enum class PatentSection { Claims, Spec };
enum class SectionConfidence { High, Low };

struct SheetText {
  std::string text;
  std::uint64_t rows = 0;
};

struct ByokStatus {
  bool configured = false;
  std::string source;  // "keyring", "environment" or "none"
  std::optional<std::string> suffix;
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

const char* patent_section_name(PatentSection s);
const char* section_confidence_name(SectionConfidence c);

OJson to_json_value(const RawJson& r);
OJson to_json_value(const SheetText& r);
OJson to_json_value(const ByokStatus& r);
OJson to_json_value(const PromptContract& r);
OJson to_json_value(const EagerLibraryPlan& r);
OJson to_json_value(const EagerMigrationPlan& r);
OJson to_json_value(const EagerMigrationApplied& r);
OJson to_json_value(const EagerMigrationResult& r);
OJson to_json_value(const PromptLibMigrationResult& r);
OJson to_json_value(const MinedCorrection& r);
OJson to_json_value(const CorrectionMiningReport& r);
OJson to_json_value(const MineCorrectionsResult& r);
OJson to_json_value(const MinedTermCandidate& r);
OJson to_json_value(const TermbaseListItem& r);
OJson to_json_value(const MigratedCategory& r);
OJson to_json_value(const FileRuleLibMigration& r);
OJson to_json_value(const LoadedLibrary& r);

// Compact reply text of one record, or of a list of records (`[]` when empty).
template <class T>
std::string serialize_reply(const T& rec) {
  return compact_text(to_json_value(rec));
}
template <class T>
std::string serialize_reply(const std::vector<T>& recs) {
  OJson a = OJson::array();
  for (const auto& r : recs) a.push_back(to_json_value(r));
  return compact_text(a);
}

}  // namespace linvo::app
