/*
 * Joins tagged sections into one text, choosing each gap from the tags on either side of it.
 */
#include "desktop/src/prompts/sections.hpp"

#include <string_view>

namespace linvo::app::prompts {

namespace {

bool in_join_group(std::string_view tag) {
  return tag == kSectionBase || tag == kSectionScaffold || tag == kSectionInstructions ||
         tag == kSectionReviewOnly;
}

std::string_view separator(std::string_view prev, std::string_view next) {
  if (in_join_group(prev) && in_join_group(next)) return "";
  if (prev == kSectionScaffold && next == kSectionBody) return "";
  if (prev == kSectionTerms && next == kSectionRules) return "\n";
  return "\n\n";
}

}  // namespace

std::string prompt_join_sections(const std::vector<records::PromptSection>& sections) {
  std::size_t size = 0;
  // Two bytes is the longest separator, so the reserved size covers the whole result.
  for (const auto& s : sections) size += s.text.size() + 2;
  std::string out;
  out.reserve(size);
  const records::PromptSection* prev = nullptr;
  for (const auto& s : sections) {
    if (s.text.empty()) continue;
    if (prev) out += separator(prev->source, s.source);
    out += s.text;
    // Moves on kept sections only: with style, empty terms and rules, the gap is chosen for style
    // to rules, two line feeds.
    prev = &s;
  }
  return out;
}

}  // namespace linvo::app::prompts
