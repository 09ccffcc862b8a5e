/*
 * Shows what a job would send for one segment by running that segment through the prompt builders
 * as a batch of one. preview_prompt finds the term hits and records the skip reasons common to
 * both kinds, then passes the same output record to the review or the translation helper. The
 * helper adds its own skip reasons, fills the section lists and joins them into texts.
 */
#include "desktop/src/prompts/preview.hpp"

#include "base/unicode.hpp"
#include "desktop/src/prompts/review_prompt.hpp"
#include "desktop/src/prompts/translate_prompt.hpp"

namespace linvo::app::prompts {

namespace {

void preview_translation(const records::PreviewPromptInput& in, const std::vector<const records::Term*>& hits,
                         records::PromptPreview& out) {
  // Disabled is tested first, so a feature that is off and also has no data is reported once, as
  // disabled.
  if (!in.styleEnabled) out.skipped.push_back({kSectionStyle, kSkipDisabled});
  else if (in.styleRefs.empty()) out.skipped.push_back({kSectionStyle, kSkipEmptySource});
  if (!in.tmEnabled) out.skipped.push_back({kSectionTm, kSkipDisabled});
  else if (in.tmBlock.empty()) out.skipped.push_back({kSectionTm, kSkipNoHit});

  // Style references are matched against the segment's plain text, while term hits are searched in
  // src.
  const TranslateStyle style =
      prepare_translate_style(in.styleEnabled, in.styleRefs, {in.seg.plain}, in.translateInstructions);
  // A supplied translation-memory block is shown even when the memory is switched off: the flag
  // only explains its absence.
  const auto context = prompt_context_blocks(style.block, hits, in.rules, in.tmBlock, style.active);
  const std::vector<records::Seg> batch{in.seg};
  const std::string& instructions = style.instructions.instructions;
  out.system = translate_system_prompt_parts(instructions, in.sourceLang, in.targetLang);
  out.user = translate_batch_body_parts(context, batch, std::nullopt);
  out.full = translate_prompt_with_context(context, instructions, in.sourceLang, in.targetLang, batch, std::nullopt);
  // A continued conversation already has the system text, so the follow-up is the user part alone.
  out.followup = out.user;
  out.system_text = prompt_join_sections(out.system);
  out.user_text = prompt_join_sections(out.user);
  out.full_text = prompt_join_sections(out.full);
  out.followup_text = out.user_text;
  out.effective_instructions_note = style.instructions.note;
}

// Fills the full and follow-up forms; the system and user parts and the punctuation note keep
// their defaults, as a review is built as one message.
void preview_review(const records::PreviewPromptInput& in, const std::vector<const records::Term*>& hits,
                    records::PromptPreview& out) {
  const ReviewStyleRules style_rules = review_style_rules_block(in.reviewOnlyRules);
  if (style_rules.total == 0) out.skipped.push_back({kSectionReviewOnly, kSkipEmptySource});
  // The review uses neither style references nor the translation memory.
  out.skipped.push_back({kSectionStyle, kSkipDisabled});
  out.skipped.push_back({kSectionTm, kSkipDisabled});

  // The flag picks the plain term header, because a review has no style section for the other
  // header to point to.
  const auto leading = terms_rules_sections(hits, in.rules, false);
  const std::vector<records::ReviewSeg> batch{records::ReviewSeg{in.seg.mid, in.seg.src, in.target, in.targetPlain}};
  out.full = review_prompt_parts(leading, in.reviewInstructions, in.sourceLang, in.targetLang, batch,
                                 style_rules.block);
  out.followup = review_followup_prompt_parts(leading, in.sourceLang, in.targetLang, batch);
  out.full_text = prompt_join_sections(out.full);
  out.followup_text = prompt_join_sections(out.followup);
}

}  // namespace

records::PromptPreview preview_prompt(const records::PreviewPromptInput& input) {
  records::PromptPreview out;
  const auto hits = segment_term_hits({input.seg.src}, input.terms, input.sourceLang);
  if (hits.empty()) out.skipped.push_back({kSectionTerms, kSkipNoHit});
  // Trimmed as in terms_rules_sections, so the reason is given exactly when the rules section
  // comes out empty.
  if (base::unicode_trim(input.rules).empty()) out.skipped.push_back({kSectionRules, kSkipEmptySource});
  if (input.is_review()) preview_review(input, hits, out);
  else preview_translation(input, hits, out);
  return out;
}

}  // namespace linvo::app::prompts
