#pragma once
// What a translation batch tells the model: the context blocks (style references, term hits,
// project rules, translation memory), the role line, fixed safeguards, instructions and output
// contract, and the batch as a JSON list. Pure functions of their inputs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/prompts/sections.hpp"
#include "desktop/src/records/command_args.hpp"
#include "desktop/src/records/term.hpp"

namespace linvo::app::mechanical {
class TermHitIndex;
}  // namespace linvo::app::mechanical

namespace linvo::app::prompts {

// The four texts of one batch. `full` holds everything for an engine that takes one message;
// `followup` continues a conversation that already has the system text (equal to `user`).
struct TranslatePrompt {
  std::string system;
  std::string user;
  std::string full;
  std::string followup;
};

struct EffectiveInstructions {
  std::string instructions;         // may be empty: the system section then uses the defaults
  std::optional<std::string> note;  // a punctuation conflict for the user; never in the prompt
};

inline constexpr const char* kPunctuationConflictNote =
    "自定义翻译指令的标点规则可能与本文件已确认译文惯例(全角)冲突,已以自定义指令为准";

// Style references of one batch, prepared as the job and the preview both do.
struct TranslateStyle {
  bool active = false;  // enabled and at least one reference
  EffectiveInstructions instructions;
  std::string block;    // empty when not active
};

struct TranslatePromptInput {
  std::string_view styleBlock;
  std::vector<const records::Term*> termHits;
  std::string_view rules;
  std::string_view tmBlock;
  std::string_view instructions;  // effective instructions
  std::string_view sourceLang;
  std::string_view targetLang;
  const std::vector<records::Seg>* segments = nullptr;  // required
  bool styleActive = false;
  std::optional<std::string_view> previous;    // the paragraph before the batch, context only
};

// The built-in instructions, or with full-width parentheses prevailing in the file and blank
// user instructions, the defaults with the file's parenthesis convention; non-blank user
// instructions are kept unchanged (untrimmed), with a note when they may conflict.
EffectiveInstructions effective_translate_instructions(std::string_view user_instructions,
                                                       bool full_width_prevails);

// Parenthesis rule, effective instructions and the style block (two references at most, ratio
// 0.55, 2000 characters) over the batch's plain texts.
TranslateStyle prepare_translate_style(bool style_enabled, const std::vector<records::StyleRef>& refs,
                                       const std::vector<std::string>& plain_queries,
                                       std::string_view user_instructions);

// Term hits of the texts (the batch's src) in the source language. The index form serves a job
// that searches one termbase batch after batch.
std::vector<const records::Term*> segment_term_hits(const std::vector<std::string>& texts,
                                           const std::vector<records::Term>& terms,
                                           std::string_view source_lang);
std::vector<const records::Term*> segment_term_hits(const std::vector<std::string>& texts, mechanical::TermHitIndex& index);

// "terms" and "rules"; the term header points to the confirmed translations when style is active.
std::vector<records::PromptSection> terms_rules_sections(const std::vector<const records::Term*>& term_hits,
                                                std::string_view rules, bool style_active);
// "style", "terms", "rules", "tm".
std::vector<records::PromptSection> prompt_context_blocks(std::string_view style_block,
                                                 const std::vector<const records::Term*>& term_hits,
                                                 std::string_view rules, std::string_view tm_block,
                                                 bool style_active);
// Role line, safeguards, instructions, output contract.
std::vector<records::PromptSection> translate_system_prompt_parts(std::string_view instructions,
                                                         std::string_view source_lang,
                                                         std::string_view target_lang);
// The context sections, then the batch.
std::vector<records::PromptSection> translate_batch_body_parts(const std::vector<records::PromptSection>& context,
                                                      const std::vector<records::Seg>& segments,
                                                      std::optional<std::string_view> previous);
// The context sections, the system sections (the contract ending in two line feeds), the batch.
std::vector<records::PromptSection> translate_prompt_with_context(const std::vector<records::PromptSection>& context,
                                                         std::string_view instructions,
                                                         std::string_view source_lang,
                                                         std::string_view target_lang,
                                                         const std::vector<records::Seg>& segments,
                                                         std::optional<std::string_view> previous);

TranslatePrompt build_translate_prompt(const TranslatePromptInput& in);

}  // namespace linvo::app::prompts
