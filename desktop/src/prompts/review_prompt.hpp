#pragma once
// What a review batch tells the model: an independent reviewer's role and boundaries, the
// user's review instructions and manual style rules, the JSON Lines findings format, and the
// segments; and the shorter text that continues a conversation that already has all that.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/prompts/sections.hpp"
#include "desktop/src/records/command_args.hpp"
#include "desktop/src/records/rules.hpp"
#include "desktop/src/records/term.hpp"

namespace linvo::app::prompts {

struct ReviewStyleRules {
  std::string block;          // empty when no rule line fits
  std::uint64_t injected = 0; // rule lines in the block
  std::uint64_t total = 0;    // enabled rules offered
};

// Enabled rules by priority (higher first, stable), one "[RO-<id>]<scope mark> <label>: <text>"
// line each, while at most 50 lines of at most 8000 characters in all fit; the first line that
// does not fit ends the block.
ReviewStyleRules review_style_rules_block(const std::vector<records::ReviewOnlyRule>& rules);

// The "terms" and "rules" sections joined, with the plain term header.
std::string review_terms_block(const std::vector<const records::Term*>& term_hits, std::string_view rules);

// The leading sections, then role line, boundaries, instructions, style rules, contract, body.
std::vector<records::PromptSection> review_prompt_parts(const std::vector<records::PromptSection>& leading,
                                               std::string_view instructions,
                                               std::string_view source_lang,
                                               std::string_view target_lang,
                                               const std::vector<records::ReviewSeg>& segments,
                                               std::string_view style_rules_block);
std::string review_prompt_text(std::string_view terms_block, std::string_view instructions,
                               std::string_view source_lang, std::string_view target_lang,
                               const std::vector<records::ReviewSeg>& segments,
                               std::string_view style_rules_block);

// The leading sections, then the continuation line and the body.
std::vector<records::PromptSection> review_followup_prompt_parts(const std::vector<records::PromptSection>& leading,
                                                        std::string_view source_lang,
                                                        std::string_view target_lang,
                                                        const std::vector<records::ReviewSeg>& segments);
std::string review_followup_prompt_text(std::string_view terms_block, std::string_view source_lang,
                                        std::string_view target_lang,
                                        const std::vector<records::ReviewSeg>& segments);

}  // namespace linvo::app::prompts
