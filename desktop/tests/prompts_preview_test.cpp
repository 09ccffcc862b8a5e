// The prompt preview: the `skipped` table, the section lists against the joined texts, and the
// command through the command surface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "desktop/src/prompts/preview.hpp"
#include "desktop/src/prompts/translate_prompt.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/app/registry.hpp"
#include "desktop/tests/call_helpers.hpp"

namespace linvo::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// An input with every source present and switched on, so that a preview of it skips nothing. The
// tests change one thing at a time and can put each difference down to that change.
records::PreviewPromptInput base_input() {
  records::PreviewPromptInput in;
  in.mode = "translate";
  in.seg = {"m1", "The antenna is connected to the device.", "The antenna is connected to the device."};
  in.target = "天线连接到装置。";
  in.targetPlain = "天线连接到装置。";
  in.sourceLang = "English";
  in.targetLang = "Chinese";
  records::Term t;
  t.source = "antenna";
  t.target = "天线";
  in.terms = {t};
  in.rules = "保持编号";
  in.tmBlock = "翻译记忆参考:\n- x";
  in.tmEnabled = true;
  in.styleEnabled = true;
  // The full-width parentheses in this confirmed target matter: they set the punctuation
  // convention that the default instructions follow and that custom instructions may conflict
  // with.
  in.styleRefs = {{"r1", "The antenna is connected to a device.", "天线（10）连接到装置。"}};
  records::ReviewOnlyRule r;
  r.id = "1";
  r.label = "语气";
  r.text = "客观";
  in.reviewOnlyRules = {r};
  return in;
}

// Flattens each entry to "source:reason" and keeps the order, so the comparisons also pin the
// order of the list.
std::vector<std::string> skipped(const records::PromptPreview& p) {
  std::vector<std::string> out;
  for (const auto& s : p.skipped) out.push_back(s.source + ":" + s.reason);
  return out;
}

TEST(PromptPreview, SkippedTable) {
  struct Case {
    const char* name;
    // The changes are lambdas without captures, so a plain function pointer can hold them.
    void (*change)(records::PreviewPromptInput&);
    std::vector<std::string> skipped;
  } cases[] = {
      {"everything present", [](records::PreviewPromptInput&) {}, {}},
      {"no term hit", [](records::PreviewPromptInput& in) { in.terms[0].source = "radio"; }, {"terms:no_hit"}},
      {"blank rules", [](records::PreviewPromptInput& in) { in.rules = " \n"; }, {"rules:empty_source"}},
      {"style disabled", [](records::PreviewPromptInput& in) { in.styleEnabled = false; }, {"style:disabled"}},
      {"no style refs", [](records::PreviewPromptInput& in) { in.styleRefs.clear(); }, {"style:empty_source"}},
      {"tm disabled", [](records::PreviewPromptInput& in) { in.tmEnabled = false; }, {"tm:disabled"}},
      {"tm empty", [](records::PreviewPromptInput& in) { in.tmBlock = ""; }, {"tm:no_hit"}},
      {"tm blank is not empty", [](records::PreviewPromptInput& in) { in.tmBlock = " "; }, {}},
      {"all absent",
       [](records::PreviewPromptInput& in) {
         // Everything goes at once, which shows the fixed order of the entries: terms, rules,
         // style, tm. A switched-off source is reported as disabled even though its text is still
         // there.
         in.terms.clear();
         in.rules = "";
         in.styleEnabled = false;
         in.tmEnabled = false;
       },
       {"terms:no_hit", "rules:empty_source", "style:disabled", "tm:disabled"}},
      {"mode in another case is translation", [](records::PreviewPromptInput& in) { in.mode = "Review"; }, {}},
      {"review", [](records::PreviewPromptInput& in) { in.mode = "review"; }, {"style:disabled", "tm:disabled"}},
      {"review, rules all disabled",
       [](records::PreviewPromptInput& in) {
         // In review mode style and tm count as disabled although both switches are on in the base
         // input. The review-only entry comes before them.
         in.mode = "review";
         in.reviewOnlyRules[0].enabled = false;
         in.terms.clear();
         in.rules = "";
       },
       {"terms:no_hit", "rules:empty_source", "reviewOnly:empty_source", "style:disabled", "tm:disabled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh input for each case, so changes do not add up.
    records::PreviewPromptInput in = base_input();
    c.change(in);
    EXPECT_EQ(skipped(prompts::preview_prompt(in)), c.skipped);
  }
}

std::vector<std::string> sources(const std::vector<records::PromptSection>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.source);
  return out;
}

TEST(PromptPreview, TranslationSectionsAndTexts) {
  const records::PromptPreview p = prompts::preview_prompt(base_input());
  // The scaffold appears twice because it encloses the base text and the instructions.
  EXPECT_EQ(sources(p.system), (std::vector<std::string>{"scaffold", "base", "instructions", "scaffold"}));
  EXPECT_EQ(sources(p.user), (std::vector<std::string>{"style", "terms", "rules", "tm", "body"}));
  // The full text is not the system text followed by the user text: the user sections come first,
  // then the system ones, and the body moves to the very end.
  EXPECT_EQ(sources(p.full), (std::vector<std::string>{"style", "terms", "rules", "tm", "scaffold", "base",
                                                       "instructions", "scaffold", "body"}));
  // In translation a follow-up message has the same sections as the user message.
  EXPECT_EQ(sources(p.followup), sources(p.user));
  EXPECT_EQ(p.followup_text, p.user_text);
  EXPECT_EQ(p.system_text, prompts::prompt_join_sections(p.system));
  EXPECT_EQ(p.full_text, prompts::prompt_join_sections(p.full));
  EXPECT_THAT(p.user_text, StartsWith("风格参考(本文件已确认译文"));
  EXPECT_THAT(p.user_text, HasSubstr("术语(必须遵守;除非上方“本文件已确认译文”另有处理,源→目标):antenna→天线\n项目规则:\n保持编号"));
  // Full-width parentheses prevail in the confirmed targets and the instructions are blank: the
  // defaults follow the file's convention, and there is no note.
  EXPECT_THAT(p.system_text, HasSubstr("括号用全角（ ）;延续"));
  EXPECT_FALSE(p.effective_instructions_note);

  // The same segment as the job would build it.
  const records::PreviewPromptInput in = base_input();
  // From here the prompt is put together by hand from the job's own functions. Equal texts at the
  // end show that the preview is what a translation would really send.
  const auto hits = prompts::segment_term_hits({in.seg.src}, in.terms, "English");
  const auto style = prompts::prepare_translate_style(true, in.styleRefs, {in.seg.plain}, "");
  const std::vector<records::Seg> batch{in.seg};
  const std::string rules = "保持编号";
  const std::string tm = "翻译记忆参考:\n- x";
  prompts::TranslatePromptInput job;
  job.styleBlock = style.block;
  job.termHits = hits;
  job.rules = rules;
  job.tmBlock = tm;
  job.instructions = style.instructions.instructions;
  job.sourceLang = "English";
  job.targetLang = "Chinese";
  // The segments are passed by address, so `batch` has to live until the prompt is built.
  job.segments = &batch;
  job.styleActive = true;
  const prompts::TranslatePrompt built = prompts::build_translate_prompt(job);
  EXPECT_EQ(p.system_text, built.system);
  EXPECT_EQ(p.user_text, built.user);
  EXPECT_EQ(p.full_text, built.full);
}

TEST(PromptPreview, TranslationEdgeCases) {
  records::PreviewPromptInput in = base_input();
  in.translateInstructions = "我的指令";
  auto p = prompts::preview_prompt(in);
  // The note appears only now: the confirmed targets use full-width parentheses, and there are
  // custom instructions that may disagree with them. With blank instructions the same input gives
  // no note.
  EXPECT_EQ(p.effective_instructions_note, prompts::kPunctuationConflictNote);
  // Index 2 follows from the order scaffold, base, instructions, scaffold.
  EXPECT_EQ(p.system[2].text, "我的指令");

  in = base_input();
  in.styleRefs.clear();
  p = prompts::preview_prompt(in);
  // A section without content keeps its place with an empty text, so the positions of the others
  // do not shift.
  EXPECT_EQ(p.user[0].source, "style");
  EXPECT_EQ(p.user[0].text, "");  // listed, empty
  // Without a style block the terms heading loses its exception for the confirmed translations
  // above, since there are none to point to.
  EXPECT_THAT(p.user[1].text, StartsWith("术语(必须遵守,源→目标):"));

  in = base_input();
  in.tmEnabled = false;
  p = prompts::preview_prompt(in);
  EXPECT_EQ(p.user[3].text, "翻译记忆参考:\n- x");  // a supplied block is still shown

  in = base_input();
  in.rules = "  ";
  p = prompts::preview_prompt(in);
  // Rules of blanks only are shown as an empty text, in line with the empty_source reason in the
  // skipped table.
  EXPECT_EQ(p.user[2].source, "rules");
  EXPECT_EQ(p.user[2].text, "");
}

TEST(PromptPreview, ReviewBranch) {
  records::PreviewPromptInput in = base_input();
  in.mode = "review";
  in.translateInstructions = "我的指令";  // no note in review mode
  const records::PromptPreview p = prompts::preview_prompt(in);
  // Review has no split into system and user messages; only the full and the follow-up texts are
  // filled.
  EXPECT_TRUE(p.system.empty());
  EXPECT_TRUE(p.user.empty());
  EXPECT_EQ(p.system_text, "");
  EXPECT_EQ(p.user_text, "");
  EXPECT_FALSE(p.effective_instructions_note);
  EXPECT_EQ(sources(p.full), (std::vector<std::string>{"terms", "rules", "scaffold", "base", "instructions",
                                                       "reviewOnly", "scaffold", "body"}));
  // A follow-up leaves out the base text, the instructions and the review-only rules, and repeats
  // the terms and the project rules.
  EXPECT_EQ(sources(p.followup), (std::vector<std::string>{"terms", "rules", "scaffold", "body"}));
  EXPECT_THAT(p.full_text, StartsWith("术语(必须遵守,源→目标):antenna→天线\n项目规则:\n保持编号\n\n你是资深专利/技术翻译的独立审校。"));
  // The rule's id "1" is shown with the RO- prefix, before its label and text.
  EXPECT_THAT(p.full_text, HasSubstr("[RO-1] 语气: 客观\n"));
  // The body of a review carries the translation under the segment's id and the target language.
  EXPECT_THAT(p.full_text, HasSubstr("[m1] Chinese: 天线连接到装置。\n\n"));
  EXPECT_THAT(p.followup_text, HasSubstr("\n\n继续审校下列 English->Chinese 段("));
}

TEST(PromptPreviewCommand, ThroughTheCommandSurface) {
  shell::App app{shell::AppConfig{}, 2, 2};
  const shell::CommandTable& table = command_table();
  // Checked first, so a missing registration fails here and not as a failed call.
  ASSERT_NE(table.find("preview_prompt"), nullptr);
  // The positional form: 16 elements in declaration order.
  shell::Json input = shell::Json::array({"translate", shell::Json::array({"m1", "a b", "a b"}), "", "", "en", "zh", shell::Json::array(), "",
                            "", "", shell::Json::array(), "", false, shell::Json::array(), false, "api"});
  auto a = testing::call(app, table, "preview_prompt", {{"input", input}});
  ASSERT_TRUE(a->ok) << a->json;
  // Compared as text and not parsed, because the order of the members is part of what is checked.
  EXPECT_THAT(a->json, StartsWith("{\"system\":[{\"source\":\"scaffold\",\"text\":"));
  EXPECT_THAT(a->json, HasSubstr(",\"skipped\":[{\"source\":\"terms\",\"reason\":\"no_hit\"},"
                                 "{\"source\":\"rules\",\"reason\":\"empty_source\"},"
                                 "{\"source\":\"style\",\"reason\":\"disabled\"},"
                                 "{\"source\":\"tm\",\"reason\":\"disabled\"}],"
                                 "\"effectiveInstructionsNote\":null}"));
  // An object that has only the mode is refused as invalid arguments; the absent members are not
  // filled with defaults.
  a = testing::call(app, table, "preview_prompt", {{"input", {{"mode", "review"}}}});
  EXPECT_FALSE(a->ok);
  EXPECT_THAT(a->json, HasSubstr("invalid args `input` for command `preview_prompt`"));
}

}  // namespace
}  // namespace linvo::app
