#pragma once
// The prompt library document (one file per library) and its list item.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"

namespace linvo::app {

// No member is required; every writer emits all seven members in this order.
struct PromptTemplate {
  std::uint32_t schemaVersion = 1;
  std::uint64_t revision = 0;
  std::string name;
  std::string description;
  std::string translateInstructions;
  std::string reviewInstructions;
  std::string rules;  // one free text, not a list
  bool operator==(const PromptTemplate&) const = default;
};
const base::RecordSpec<PromptTemplate>& record_spec(const PromptTemplate*);

// One item of the list_promptlibs reply (no count, unlike LibrarySummary).
struct PromptLibrarySummary {
  std::string id;
  std::string name;
  std::string description;
  std::uint64_t revision = 0;
};
const base::RecordSpec<PromptLibrarySummary>& record_spec(const PromptLibrarySummary*);

base::Result<PromptTemplate> prompt_template_from_value(const nlohmann::json& v);
base::Result<PromptTemplate> prompt_template_from_array(const nlohmann::json& v);
base::Result<PromptTemplate> prompt_template_from_json(std::string_view text);
std::string serialize_prompt_template(const PromptTemplate& v);
std::string serialize_prompt_template_pretty(const PromptTemplate& v);
nlohmann::json prompt_template_to_value(const PromptTemplate& v);

PromptLibrarySummary prompt_library_summary_of(std::string id, const PromptTemplate& lib);
std::string serialize_prompt_library_summary(const PromptLibrarySummary& v);

}  // namespace linvo::app
