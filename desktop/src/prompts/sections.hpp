#pragma once
// Prompts are lists of tagged sections; one join rule turns a list into the text sent.
#include <string>
#include <vector>

#include "desktop/src/records/results_jobs.hpp"

namespace linvo::app::prompts {

// The section tags, also shown by the prompt preview.
inline constexpr const char* kSectionBase = "base";
inline constexpr const char* kSectionScaffold = "scaffold";
inline constexpr const char* kSectionInstructions = "instructions";
inline constexpr const char* kSectionRules = "rules";
inline constexpr const char* kSectionReviewOnly = "reviewOnly";
inline constexpr const char* kSectionBody = "body";
inline constexpr const char* kSectionTerms = "terms";
inline constexpr const char* kSectionStyle = "style";
inline constexpr const char* kSectionTm = "tm";

// Empty sections are dropped (and do not count as the previous one). Between two kept sections:
// nothing inside the group base/scaffold/instructions/reviewOnly and from scaffold to body, one
// line feed from terms to rules, two line feeds otherwise. Nothing is trimmed.
std::string prompt_join_sections(const std::vector<records::PromptSection>& sections);

}  // namespace linvo::app::prompts
