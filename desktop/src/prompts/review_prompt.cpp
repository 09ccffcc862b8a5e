/*
 * Builds the review prompt as tagged sections, in a full form for the first batch and a shorter
 * one for later batches of the same conversation. Both start from leading sections supplied by the
 * caller and end with the segments as bilingual line pairs. The manual style rules are rendered
 * beforehand by review_style_rules_block and passed in as text. The text variants wrap a ready
 * terms block as the leading section and join the result.
 */
#include "desktop/src/prompts/review_prompt.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "engine/src/sections.hpp"
#include "desktop/src/libraries/templates.hpp"
#include "desktop/src/prompts/translate_prompt.hpp"

namespace linvo::app::prompts {

namespace {

// Begins with a line feed and ends with a blank line of its own, because the join puts nothing
// between it and its neighbours, the body included.
constexpr std::string_view kReviewContract =
    "\n只输出 JSON Lines,每行一个发现:{\"mid\":\"<段号>\",\"severity\":\"error|warning|suggestion\","
    "\"rule\":\"<类别>\",\"issue\":\"<问题>\",\"suggestion\":\"<整段修正译文>\"}\n"
    "没有问题的段不要输出。最后可加一行 {\"summary\": <发现数>}。\n\n";
constexpr std::string_view kStyleRulesHeader =
    "人工风格规则(逐段检查,违反时把 finding 的 rule 填对应 RO-<id> 并说明):";

constexpr std::size_t kMaxRuleLines = 50;
constexpr std::size_t kMaxRuleChars = 8000;

// Repeats the mid on both lines so that a finding can name its segment: mid 7 from en to de gives
// "[7] en: valve", then "[7] de: Ventil", then a blank line.
std::string body_text(const std::vector<records::ReviewSeg>& segments, std::string_view source_lang,
                      std::string_view target_lang) {
  std::string out;
  for (const auto& s : segments) {
    out.append("[").append(s.mid).append("] ").append(source_lang).append(": ").append(s.src).append("\n");
    out.append("[").append(s.mid).append("] ").append(target_lang).append(": ").append(s.tgt).append("\n\n");
  }
  return out;
}

// A blank block yields no section. A block that already holds terms and rules can go under the one
// tag, since terms and rules are both followed by the same two line feeds before the scaffold.
std::vector<records::PromptSection> leading_terms(std::string_view terms_block) {
  if (base::unicode_trim(terms_block).empty()) return {};
  return {{kSectionTerms, std::string(terms_block)}};
}

}  // namespace

// Sorts pointers into the caller's rules instead of copies, then adds lines until a limit is
// reached. Comparing total with injected tells the caller how many enabled rules were left out.
ReviewStyleRules review_style_rules_block(const std::vector<records::ReviewOnlyRule>& rules) {
  std::vector<const records::ReviewOnlyRule*> enabled;
  for (const auto& r : rules) {
    if (r.enabled) enabled.push_back(&r);
  }
  // Stable, so rules of equal priority keep the order in which the caller listed them.
  std::stable_sort(enabled.begin(), enabled.end(),
                   [](const records::ReviewOnlyRule* a, const records::ReviewOnlyRule* b) { return a->priority > b->priority; });
  ReviewStyleRules out;
  out.total = enabled.size();
  std::vector<std::string> lines;
  std::size_t chars = 0;
  for (const records::ReviewOnlyRule* r : enabled) {
    std::string line = "[RO-" + r->id + "]";
    if (r->scope == engine::kClaimsSection) line += "(仅权利要求)";
    else if (r->scope == engine::kDescriptionSection) line += "(仅说明书)";
    line.append(" ").append(r->label).append(": ").append(r->text);
    const std::size_t n = base::utf8_count(line);
    // Stops instead of skipping, so a lower-priority rule cannot take the place of one that did
    // not fit. With 7900 characters used, a line of 120 would make 8020 and ends the block, even
    // if a later line of 50 would fit. The header and the line feeds are not counted.
    if (lines.size() + 1 > kMaxRuleLines || chars + n > kMaxRuleChars) break;
    chars += n;
    lines.push_back(std::move(line));
  }
  // total is already set here, so a caller can tell no enabled rules (total 0) from rules of which
  // not even the first fitted (total above 0, injected 0).
  if (lines.empty()) return out;
  out.injected = lines.size();
  // The block brings its own line feeds because it is joined without a separator: this one parts
  // it from the instructions, and the closing one, with the contract's first, leaves a blank line.
  out.block.append("\n").append(kStyleRulesHeader).append("\n");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.block += "\n";
    out.block += lines[i];
  }
  out.block += "\n";
  return out;
}

std::string review_terms_block(const std::vector<const records::Term*>& term_hits, std::string_view rules) {
  return prompt_join_sections(terms_rules_sections(term_hits, rules, false));
}

std::vector<records::PromptSection> review_prompt_parts(const std::vector<records::PromptSection>& leading,
                                               std::string_view instructions,
                                               std::string_view source_lang,
                                               std::string_view target_lang,
                                               const std::vector<records::ReviewSeg>& segments,
                                               std::string_view style_rules_block) {
  std::vector<records::PromptSection> out = leading;
  std::string role = "你是资深专利/技术翻译的独立审校。审校下列 ";
  role.append(source_lang).append("->").append(target_lang).append(" 双语段(每段 [mid])。\n");
  out.push_back({kSectionScaffold, std::move(role)});
  out.push_back({kSectionBase, std::string(libraries::kReviewBase)});
  // Blank instructions become an empty section, which stays in the list but is dropped by the
  // join; other text is kept untrimmed.
  out.push_back({kSectionInstructions,
                 base::unicode_trim(instructions).empty() ? std::string() : std::string(instructions)});
  out.push_back({kSectionReviewOnly, std::string(style_rules_block)});
  out.push_back({kSectionScaffold, std::string(kReviewContract)});
  out.push_back({kSectionBody, body_text(segments, source_lang, target_lang)});
  return out;
}

std::string review_prompt_text(std::string_view terms_block, std::string_view instructions,
                               std::string_view source_lang, std::string_view target_lang,
                               const std::vector<records::ReviewSeg>& segments,
                               std::string_view style_rules_block) {
  return prompt_join_sections(review_prompt_parts(leading_terms(terms_block), instructions, source_lang,
                                                  target_lang, segments, style_rules_block));
}

std::vector<records::PromptSection> review_followup_prompt_parts(const std::vector<records::PromptSection>& leading,
                                                        std::string_view source_lang,
                                                        std::string_view target_lang,
                                                        const std::vector<records::ReviewSeg>& segments) {
  std::vector<records::PromptSection> out = leading;
  std::string lead = "继续审校下列 ";
  lead.append(source_lang).append("->").append(target_lang)
      .append(" 段(规则、审校边界、输出格式同上;仍只输出 JSON Lines,无问题的段不输出):\n\n");
  // Ends in two line feeds of its own, since scaffold to body is joined with nothing between.
  // Role, instructions and style rules are not repeated, so this form needs a conversation that
  // began with the full prompt.
  out.push_back({kSectionScaffold, std::move(lead)});
  out.push_back({kSectionBody, body_text(segments, source_lang, target_lang)});
  return out;
}

std::string review_followup_prompt_text(std::string_view terms_block, std::string_view source_lang,
                                        std::string_view target_lang,
                                        const std::vector<records::ReviewSeg>& segments) {
  return prompt_join_sections(
      review_followup_prompt_parts(leading_terms(terms_block), source_lang, target_lang, segments));
}

}  // namespace linvo::app::prompts
