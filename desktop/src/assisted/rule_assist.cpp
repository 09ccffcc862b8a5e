/*
 * Builds the prompts for merging corrections and distilling rules, and runs each as a single model
 * call. Both run functions take the same path: the prompt text goes to single_call, which prepares
 * the engine and makes the recorded call, and the answer's text goes to a reader in records that
 * turns it into the result. The prompts spell out the JSON keys the model should use, so a key
 * changed here has to be checked against that reader.
 */
#include "desktop/src/assisted/rule_assist.hpp"

#include "engine/src/sections.hpp"

namespace linvo::app::assisted {

namespace {

// The one call of these commands: the answer's text, or the engine's failure unchanged.
base::Result<std::string> single_call(const llm::Engine& descriptor, const AssistedKeyResolver& resolve_key,
                                      const CallJournal& journal, const CallTag& tag, const std::string& prompt) {
  // If the key cannot be resolved the function returns here, before anything is recorded. A cloud
  // engine passes this step and fails in the call below, so its refusal does reach the log.
  LINVO_ASSIGN_OR_RETURN(AssistedEngine engine, prepare_assisted_engine(descriptor, resolve_key, kRuleAssistCloudRefusal));
  LINVO_ASSIGN_OR_RETURN(llm::ProviderReply reply, call_and_record(engine, journal, tag, prompt));
  // The explicit move is needed: a member of a local is not moved implicitly on return, so the
  // text would be copied.
  return std::move(reply.text);
}

}  // namespace

std::string format_merge_items(const std::vector<records::MergeItem>& items) {
  std::string out;
  for (const auto& i : items) {
    // Item 3, changed 12 times, becomes "[3] old → new ×12". The id leads the line because the
    // model names the members of a group by it.
    out.append("[").append(std::to_string(i.id)).append("] ").append(i.old).append(" → ").append(i.new_);
    out.append(" ×").append(std::to_string(i.freq)).append("\n");
  }
  return out;
}

std::string merge_corrections_prompt(const std::vector<records::MergeItem>& items) {
  std::string out =
      "你在归并专利/技术翻译的「客户改动」候选。输入是一批 old→new 替换(每条带 id 和频次)。把语义上属于同一意图的归为一组。"
      "只输出一个 JSON 对象:\n";
  // memberIds refers to the bracketed ids of the list at the end of the prompt, so the answer need
  // not repeat the items.
  out.append(
      R"({"groups":[{"name":简短中文规则名,"kind":"term"|"typo"|"style","reprOld":代表旧写法,"reprNew":代表新写法,"coreOld":核心替换旧子串,"coreNew":核心替换新子串,"memberIds":[本组包含的输入 id],"note":一句话说明为何归为一组}],"report":[诊断字符串]})");
  // The model is told to leave the frequencies out of its answer; it sees them only as part of the
  // input.
  out.append(
      "\n规则:每个 id 最多属一组;拿不准别硬归(可单独成组或不收纳);kind 三选一(term=固定术语替换;typo=错别字/笔误;"
      "style=风格/措辞偏好);reprOld/reprNew 选组内最有代表性的一对;coreOld/coreNew 提炼公共核心替换子串;"
      "不要发明输入里没有的改动;不要输出或修改频次。\n");
  out.append("输入候选(共 ").append(std::to_string(items.size())).append(" 条):\n");
  out.append(format_merge_items(items));
  return out;
}

std::string distill_rules_prompt(const DistillSources& s) {
  std::string out =
      "你在把专利/技术翻译项目的风格指南 + 术语表 + 客户反馈转成严格机器可校验的规则 JSON。只输出一个 JSON 对象,键如下,"
      "尽量把每条规则表达得最窄:\n";
  // The scopes are asked for by the names the libraries store.
  const std::string scopes =
      "\"all\"|\"" + std::string(engine::kClaimsSection) + "\"|\"" + std::string(engine::kDescriptionSection) + "\"";
  // The raw string is closed and reopened around the scopes, so the names offered to the model
  // follow the engine's constants.
  out.append(R"(- "termMap": [{"source":英文源词,"target":中文译法,"scope":)" + scopes + R"(,"note":原文出处}] —— 固定 源→目标 术语。)");
  // Inside a raw string \n would be two plain characters, so line ends are appended separately.
  out.append("\n");
  out.append(
      R"(- "forbidden": [{"term":禁止出现的中文写法,"note":说明,"isRegex":false,"scope":)" + scopes +
      R"(}] —— 被禁的译法(默认整词字面,非正则)。)");
  out.append("\n");
  out.append(R"(- "requiredPatterns": [{"whenSource":源正则,"requireTarget":译文正则,"label":说明,"scope":...}] —— 条件「源含A则译文须含B」。)");
  out.append("\n");
  out.append(
      R"(- "consistency": {"enabled":true,"minVariantsToFlag":2,"ignoreSourceShorterThan":3} 或省略 —— 「同源串全文多译法」检查。)");
  out.append("\n");
  out.append(R"(- "variantAllowed": [源串字符串] —— 故意随上下文变、不应报一致性的源串。)");
  out.append("\n");
  out.append(R"(- "reviewOnly": [{"label":规则名,"text":规则原文}] —— 需人工判断、无法化成 term/pattern 的规则。)");
  out.append("\n");
  // Gives the model a place for rules it is unsure about: they go to reviewOnly as text instead of
  // becoming a fragile pattern.
  out.append("保守:拿不准放 reviewOnly,别硬塞脆弱正则。不要发明材料里没有的规则。note/label 保留材料原文以便人工审核。\n");
  // The three materials are inserted unchanged, after all instructions. An empty one still leaves
  // its heading in the prompt.
  out.append("\n【风格指南】\n").append(s.styleGuide);
  out.append("\n\n【术语表(source = target)】\n").append(s.termsFlat);
  out.append("\n\n【客户反馈 / QA notes】\n").append(s.clientFeedback).append("\n");
  return out;
}

base::Result<records::MergeResult> run_merge_corrections(const std::vector<records::MergeItem>& items, const llm::Engine& engine,
                                                const AssistedKeyResolver& resolve_key, const CallJournal& journal) {
  LINVO_ASSIGN_OR_RETURN(std::string answer, single_call(engine, resolve_key, journal,
                                                         CallTag{"merge-", "correctionMerge", "智能合并"},
                                                         merge_corrections_prompt(items)));
  // The call has been recorded by now, so its log entry does not depend on whether the answer can
  // be read.
  return records::merge_reply_to_result(answer);
}

base::Result<records::DistillDraft> run_distill_rules(const DistillSources& sources, const llm::Engine& engine,
                                             const AssistedKeyResolver& resolve_key, const CallJournal& journal) {
  LINVO_ASSIGN_OR_RETURN(std::string answer, single_call(engine, resolve_key, journal,
                                                         CallTag{"distill-", "distill", "规则蒸馏"},
                                                         distill_rules_prompt(sources)));
  // As with the merge, the answer is interpreted only after the call has been recorded.
  return records::distill_reply_to_draft(answer);
}

}  // namespace linvo::app::assisted
