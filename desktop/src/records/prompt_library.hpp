#pragma once
// The prompt library document (one file per library) and its list item.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"

namespace linvo::app::records {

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
const base::RecordMembers<PromptTemplate>& record_members(const PromptTemplate*);

// One item of the list_promptlibs reply (no count, unlike LibrarySummary).
struct PromptLibrarySummary {
  std::string id;
  std::string name;
  std::string description;
  std::uint64_t revision = 0;
};
const base::RecordMembers<PromptLibrarySummary>& record_members(const PromptLibrarySummary*);


PromptLibrarySummary prompt_library_summary_of(std::string id, const PromptTemplate& lib);
std::string serialize_prompt_library_summary(const PromptLibrarySummary& v);

}  // namespace linvo::app::records
