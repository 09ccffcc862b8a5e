/*
 * Builds the translation prompt in stages. prepare_translate_style settles the instructions and
 * the style block, segment_term_hits finds the terms, and prompt_context_blocks puts these with
 * the rules and the translation memory into a fixed order. The context then goes either before the
 * batch alone, with the system sections sent separately, or before the system sections and the
 * batch in one message. Most functions return section lists, so a caller can inspect the parts;
 * build_translate_prompt joins them into texts.
 */
#include "desktop/src/prompts/translate_prompt.hpp"

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "desktop/src/libraries/templates.hpp"
#include "desktop/src/mechanical/term_hits.hpp"
#include "engine/src/stylerefs.hpp"

namespace linvo::app::prompts {

namespace {

// Must match the wording in the default instructions character for character; if it does not occur
// there, replace_all returns the defaults unchanged and the file's convention is not stated.
constexpr std::string_view kHalfWidthClause = "用半角括号 ( ),不用全角()";
constexpr std::string_view kFileConventionClause = "标点遵循本文件已确认译文的惯例,括号用全角（ ）";
constexpr std::string_view kContract =
    "\n只输出一个 JSON 对象:键=段 mid、值=该段字符串译文;mid 与输入一一对应,不缺、不增、不改名、不重复;"
    "不要 Markdown 围栏、解释或第二个对象。";
constexpr std::string_view kTermsHeader = "术语(必须遵守,源→目标):";
// Lets the confirmed translations override a term and calls them "above", which holds because the
// style section is placed before the terms.
constexpr std::string_view kTermsHeaderStyle = "术语(必须遵守;除非上方“本文件已确认译文”另有处理,源→目标):";
constexpr std::string_view kRulesHeader = "项目规则:\n";
constexpr std::string_view kBodyLead = "翻译下列各段(按给定顺序,每项含 mid 与 src),返回以 mid 为键的译文 JSON:\n";
constexpr std::string_view kPreviousLead = "【上一段仅供理解上下文,不要翻译它、不要为它输出任何键】: ";

constexpr std::size_t kStyleRefLimit = 2;
constexpr double kStyleRefMinRatio = 0.55;
constexpr std::size_t kStyleBlockBudget = 2000;

bool is_blank(std::string_view s) { return base::unicode_trim(s).empty(); }

// Copies the text between matches and goes on after each match, so inserted text is not searched
// again: "a-b-c" with "-" to "+" gives "a+b+c". The search text must not be empty, or the position
// would not advance.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(text.substr(at, hit - at)).append(to);
  }
  out.append(text.substr(at));
  return out;
}

// Goes through the JSON writer so that quotes and line breaks in a segment cannot break the list.
// An array keeps the given order, which the lead sentence relies on.
std::string batch_json(const std::vector<records::Seg>& segments) {
  base::JsonWriter w(base::JsonStyle::pretty);
  w.begin_array();
  for (const auto& s : segments) {
    w.begin_object();
    w.key("mid");
    w.string(s.mid);
    w.key("src");
    w.string(s.src);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// The lead for the previous paragraph depends on the optional being set, not on its text, so pass
// nullopt when there is none. It stands outside the JSON list, so it brings no mid that the model
// could answer.
records::PromptSection body_section(const std::vector<records::Seg>& segments, std::optional<std::string_view> previous) {
  std::string text;
  if (previous) text.append(kPreviousLead).append(*previous).append("\n\n");
  text.append(kBodyLead).append(batch_json(segments));
  return {kSectionBody, std::move(text)};
}

}  // namespace

EffectiveInstructions effective_translate_instructions(std::string_view user_instructions,
                                                       bool full_width_prevails) {
  // Blank instructions stay blank here; translate_system_prompt_parts later puts the defaults in
  // their place.
  if (!full_width_prevails) return {std::string(user_instructions), std::nullopt};
  // The defaults have to be written out in this case, because the later fallback would bring back
  // the half-width clause.
  if (is_blank(user_instructions)) {
    return {replace_all(libraries::kDefaultTranslateInstructions, kHalfWidthClause, kFileConventionClause), std::nullopt};
  }
  return {std::string(user_instructions), std::string(kPunctuationConflictNote)};
}

TranslateStyle prepare_translate_style(bool style_enabled, const std::vector<records::StyleRef>& refs,
                                       const std::vector<std::string>& plain_queries,
                                       std::string_view user_instructions) {
  TranslateStyle out;
  out.active = style_enabled && !refs.empty();
  if (!out.active) {
    // Without active references there is no file convention to follow, so the user's text passes
    // unchanged and without a note.
    out.instructions = {std::string(user_instructions), std::nullopt};
    return out;
  }
  // The parenthesis rule is drawn from all references, before the selection below narrows them to
  // the few that resemble this batch.
  const engine::ParenStyle paren = engine::accepted_paren_style_rule(refs);
  out.instructions = effective_translate_instructions(user_instructions, paren.prefersFullWidth);
  const auto selected =
      engine::accepted_select_similar_refs(refs, plain_queries, kStyleRefLimit, kStyleRefMinRatio);
  out.block = engine::accepted_style_reference_block(paren.rule, selected, kStyleBlockBudget).text;
  return out;
}

// The index lives for this call only, so the returned pointers have to refer to the caller's
// terms, which must outlive them. An empty list of terms or texts returns before an index is
// built.
std::vector<const records::Term*> segment_term_hits(const std::vector<std::string>& texts,
                                           const std::vector<records::Term>& terms,
                                           std::string_view source_lang) {
  if (terms.empty() || texts.empty()) return {};
  mechanical::TermHitIndex index(terms, source_lang);
  return index.hits(texts);
}

std::vector<const records::Term*> segment_term_hits(const std::vector<std::string>& texts, mechanical::TermHitIndex& index) {
  return index.hits(texts);
}

std::vector<records::PromptSection> terms_rules_sections(const std::vector<const records::Term*>& term_hits,
                                                std::string_view rules, bool style_active) {
  std::string terms;
  if (!term_hits.empty()) {
    terms = style_active ? kTermsHeaderStyle : kTermsHeader;
    for (std::size_t i = 0; i < term_hits.size(); ++i) {
      // Pairs share one line, parted by two spaces: "valve→Ventil  pump→Pumpe".
      if (i) terms += "  ";
      terms.append(term_hits[i]->source).append("→").append(term_hits[i]->target);
    }
  }
  std::string rules_text;
  const std::string_view trimmed = base::unicode_trim(rules);
  if (!trimmed.empty()) rules_text.append(kRulesHeader).append(trimmed);
  // Both sections are returned even when empty, so the order is fixed and the join decides what to
  // drop.
  return {{kSectionTerms, std::move(terms)}, {kSectionRules, std::move(rules_text)}};
}

// Style comes first because the term header used with active style refers back to it.
std::vector<records::PromptSection> prompt_context_blocks(std::string_view style_block,
                                                 const std::vector<const records::Term*>& term_hits,
                                                 std::string_view rules, std::string_view tm_block,
                                                 bool style_active) {
  std::vector<records::PromptSection> out;
  out.push_back({kSectionStyle, std::string(style_block)});
  for (auto& s : terms_rules_sections(term_hits, rules, style_active)) out.push_back(std::move(s));
  out.push_back({kSectionTm, std::string(tm_block)});
  return out;
}

std::vector<records::PromptSection> translate_system_prompt_parts(std::string_view instructions,
                                                         std::string_view source_lang,
                                                         std::string_view target_lang) {
  std::string role = "你是资深专利/技术翻译,把每段源文从";
  role.append(source_lang).append("翻成").append(target_lang).append("。规则:\n");
  std::string chosen(is_blank(instructions) ? libraries::kDefaultTranslateInstructions : instructions);
  // The contract must stay last: translate_prompt_with_context adds its line feeds to the final
  // section.
  return {{kSectionScaffold, std::move(role)},
          {kSectionBase, std::string(libraries::kTranslateBase)},
          {kSectionInstructions, std::move(chosen)},
          {kSectionScaffold, std::string(kContract)}};
}

std::vector<records::PromptSection> translate_batch_body_parts(const std::vector<records::PromptSection>& context,
                                                      const std::vector<records::Seg>& segments,
                                                      std::optional<std::string_view> previous) {
  // Copies the context, so the same list can also serve the full prompt.
  std::vector<records::PromptSection> out = context;
  out.push_back(body_section(segments, previous));
  return out;
}

std::vector<records::PromptSection> translate_prompt_with_context(const std::vector<records::PromptSection>& context,
                                                         std::string_view instructions,
                                                         std::string_view source_lang,
                                                         std::string_view target_lang,
                                                         const std::vector<records::Seg>& segments,
                                                         std::optional<std::string_view> previous) {
  std::vector<records::PromptSection> out = context;
  auto system = translate_system_prompt_parts(instructions, source_lang, target_lang);
  // One message holds everything, so the contract needs its own distance from the batch.
  system.back().text += "\n\n";
  for (auto& s : system) out.push_back(std::move(s));
  out.push_back(body_section(segments, previous));
  return out;
}

TranslatePrompt build_translate_prompt(const TranslatePromptInput& in) {
  // Stands in for a null segments pointer, which then gives an empty batch; static, so the
  // reference bound to it stays valid.
  static const std::vector<records::Seg> kNoSegments;
  const std::vector<records::Seg>& segments = in.segments ? *in.segments : kNoSegments;
  // One context feeds both the user and the full text, so the two cannot differ in their terms,
  // rules or references.
  const auto context = prompt_context_blocks(in.styleBlock, in.termHits, in.rules, in.tmBlock, in.styleActive);
  TranslatePrompt out;
  out.system = prompt_join_sections(translate_system_prompt_parts(in.instructions, in.sourceLang, in.targetLang));
  out.user = prompt_join_sections(translate_batch_body_parts(context, segments, in.previous));
  out.full = prompt_join_sections(
      translate_prompt_with_context(context, in.instructions, in.sourceLang, in.targetLang, segments, in.previous));
  out.followup = out.user;
  return out;
}

}  // namespace linvo::app::prompts
