// Translation and review prompts: the join rule, golden texts for fixture inputs, the fixed
// texts' sizes, effective instructions and the review-only rules block.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "desktop/src/prompts/review_prompt.hpp"
#include "desktop/src/prompts/sections.hpp"
#include "desktop/src/prompts/translate_prompt.hpp"
#include "desktop/tests/test_support.hpp"
#include "desktop/tests/section_names.hpp"

namespace linvo::app {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Golden files are compared byte for byte, so changing a fixed prompt text, a separator or even a
// trailing newline means changing the matching file under `prompts` in the fixtures directory too.
std::string fixture(const char* name) {
  return testing::read_text(std::filesystem::path(LINVO_FIXTURES_DIR) / "prompts" / name);
}

// The separator depends on the names of two neighbouring non-empty sections. Nothing goes between
// members of the group scaffold, base, instructions and reviewOnly, or between scaffold and body;
// one newline goes between terms and the rules after them; the other pairs here get a blank line.
// Base then body is not joined tightly, although base is in the group.
TEST(PromptJoin, SeparatorTable) {
  struct Case {
    const char* name;
    std::vector<records::PromptSection> sections;
    const char* joined;
  } cases[] = {
      {"all empty", {{"style", ""}, {"terms", ""}}, ""},
      {"single", {{"tm", ""}, {"body", "B"}}, "B"},
      {"terms then rules", {{"terms", "T"}, {"rules", "R"}}, "T\nR"},
      {"empty rules is not the previous", {{"terms", "T"}, {"rules", ""}, {"tm", "M"}}, "T\n\nM"},
      {"rules then terms", {{"rules", "R"}, {"terms", "T"}}, "R\n\nT"},
      {"scaffold then body", {{"scaffold", "S"}, {"body", "B"}}, "SB"},
      {"base then body", {{"base", "S"}, {"body", "B"}}, "S\n\nB"},
      {"join group", {{"scaffold", "a"}, {"base", "b"}, {"instructions", "c"}, {"reviewOnly", "d"}, {"scaffold", "e"}},
       "abcde"},
      {"empty inside group", {{"base", "b"}, {"instructions", ""}, {"scaffold", "e"}}, "be"},
      {"style to terms", {{"style", "S"}, {"terms", "T"}}, "S\n\nT"},
      {"tm to scaffold", {{"tm", "M"}, {"scaffold", "S"}}, "M\n\nS"},
      {"terms to scaffold", {{"terms", "T"}, {"scaffold", "S"}}, "T\n\nS"},
      {"tm to body", {{"tm", "M"}, {"body", "B"}}, "M\n\nB"},
      {"body to body", {{"body", "A"}, {"body", "B"}}, "A\n\nB"},
      {"nothing trimmed", {{"terms", " T \n"}, {"rules", "\nR "}}, " T \n\n\nR "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty sections drop out before the separator is chosen, so T, an empty rules section and M
    // give one blank line, not two. Texts go in untouched: " T \n", the single separator newline
    // and "\nR " add up to three newlines in a row.
    EXPECT_EQ(prompts::prompt_join_sections(c.sections), c.joined);
  }
}

// Sets just the source, target and regex flag; forms, scope and the other fields keep their
// defaults, and a test that needs them sets them afterwards.
records::Term prompt_term(std::string source, std::string target, bool regex = false) {
  records::Term t;
  t.source = std::move(source);
  t.target = std::move(target);
  t.sourceIsRegex = regex;
  return t;
}

TEST(TranslatePrompt, GoldenTextsForFixtureBatch) {
  const std::vector<records::Term> terms{prompt_term("device", "装置"), prompt_term("antenna", "天线")};
  // The first source holds quotes, a backslash, a newline and a tab, which must be escaped in the
  // JSON list; the second has none of these.
  const std::vector<records::Seg> segs{{"s1", "The \"device\" 10\\ has\na tab\t.", "plain"}, {"s2", "天线 antenna", ""}};
  prompts::TranslatePromptInput in;
  in.styleBlock = "风格参考(本文件已确认译文,最高权威,术语与风格以此为准;仅适用于本次列出的段):\n[源] a\n[译] 甲";
  // The input holds plain pointers to the terms and to the segment list, so both vectors must
  // outlive the build call and must not reallocate before it.
  in.termHits = {&terms[0], &terms[1]};
  in.rules = "  keep numbers \n";
  in.tmBlock = "翻译记忆参考:\n- x";
  in.instructions = "- 自定义指令";
  in.sourceLang = "English";
  in.targetLang = "Chinese";
  in.segments = &segs;
  in.styleActive = true;
  in.previous = "Prev para.";
  const prompts::TranslatePrompt p = prompts::build_translate_prompt(in);
  EXPECT_EQ(p.system, fixture("translate_system.txt"));
  EXPECT_EQ(p.user, fixture("translate_user.txt"));
  EXPECT_EQ(p.full, fixture("translate_full.txt"));
  // A follow-up in the same conversation carries the user text alone, without repeating the system
  // text.
  EXPECT_EQ(p.followup, p.user);
  // The batch list inside the body is valid JSON that gives back the sources.
  const auto list = testing::parse(p.user.substr(p.user.rfind("JSON:\n[") + 6));
  // The search takes the last "JSON:\n[" in the text, and the offset of 6 skips "JSON:\n" so that
  // parsing starts at the bracket. The size is asserted first because the next line indexes into
  // the list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["src"], segs[0].src);
}

// The sizes are in bytes of UTF-8, where a Chinese character here takes three, so rewording a
// fixed text by a single character shows up. The language names appear in the first part, which is
// therefore compared as text.
TEST(TranslatePrompt, FixedTextSizes) {
  const auto parts = prompts::translate_system_prompt_parts("", "en", "zh");
  // A fatal check, since the lines below index parts 0 to 3.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].text, "你是资深专利/技术翻译,把每段源文从en翻成zh。规则:\n");
  EXPECT_EQ(parts[1].text.size(), 807u);
  EXPECT_EQ(parts[2].text.size(), 895u);  // the built-in instructions
  EXPECT_EQ(parts[3].text.size(), 187u);
  // These names steer the join: all four belong to the tightly joined group, so the system text is
  // the parts run together, and a renamed source would put blank lines inside it.
  EXPECT_EQ(parts[0].source, "scaffold");
  EXPECT_EQ(parts[1].source, "base");
  EXPECT_EQ(parts[2].source, "instructions");
  EXPECT_EQ(parts[3].source, "scaffold");
  EXPECT_TRUE(base::utf8_valid(parts[1].text + parts[2].text + parts[3].text));
}

TEST(TranslatePrompt, BareBatchHasNoContext) {
  const std::vector<records::Seg> segs{{"m", "x", "x"}};
  prompts::TranslatePromptInput in;
  in.sourceLang = "en";
  in.targetLang = "zh";
  in.segments = &segs;
  const prompts::TranslatePrompt p = prompts::build_translate_prompt(in);
  // With no style, terms, rules, memory or previous paragraph, the user text starts directly at
  // the request, with no leading blank lines left by the empty blocks. The list is indented by two
  // spaces and gives only mid and src of each segment.
  EXPECT_EQ(p.user,
            "翻译下列各段(按给定顺序,每项含 mid 与 src),返回以 mid 为键的译文 JSON:\n[\n  {\n    \"mid\": \"m\",\n"
            "    \"src\": \"x\"\n  }\n]");
  EXPECT_THAT(p.full, StartsWith("你是资深专利/技术翻译"));
  EXPECT_THAT(p.full, HasSubstr("第二个对象。\n\n翻译下列各段"));
  EXPECT_EQ(p.system, prompts::prompt_join_sections(prompts::translate_system_prompt_parts("", "en", "zh")));

  // A previous paragraph that is given but empty still brings its lead.
  in.previous = "";
  // An unset previous paragraph differs from an empty one: the bare prompt above has no lead at
  // all, while here the lead is followed by nothing and then the usual blank line.
  EXPECT_THAT(prompts::build_translate_prompt(in).user,
              StartsWith("【上一段仅供理解上下文,不要翻译它、不要为它输出任何键】: \n\n翻译下列各段"));
}

TEST(TranslatePrompt, ContextBlocks) {
  const std::vector<records::Term> terms{prompt_term("a", "甲"), prompt_term("b", "乙")};
  const std::vector<const records::Term*> hits{&terms[0], &terms[1]};
  struct Case {
    const char* name;
    std::vector<const records::Term*> hits;
    const char* rules;
    bool style_active;
    const char* terms_text;
    const char* rules_text;
  } cases[] = {
      {"plain header", hits, "", false, "术语(必须遵守,源→目标):a→甲  b→乙", ""},
      {"style header", hits, "", true, "术语(必须遵守;除非上方“本文件已确认译文”另有处理,源→目标):a→甲  b→乙", ""},
      {"no hits, blank rules", {}, " \n\t", false, "", ""},
      {"rules trimmed", {}, "\n  r1\n r2 \n", false, "", "项目规则:\nr1\n r2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The style flag changes only the header of the terms block, which then lets confirmed
    // translations take precedence; the style and memory texts pass through as given.
    const auto blocks = prompts::prompt_context_blocks("S", c.hits, c.rules, "M", c.style_active);
    // All four blocks come back in a fixed order even when their text is empty, so callers can
    // rely on the positions; leaving out the empty ones is the join's work.
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0].source, "style");
    EXPECT_EQ(blocks[0].text, "S");
    EXPECT_EQ(blocks[1].source, "terms");
    EXPECT_EQ(blocks[1].text, c.terms_text);
    EXPECT_EQ(blocks[2].source, "rules");
    // Only the outer white space of the rules goes: "\n  r1\n r2 \n" becomes "r1\n r2", with the
    // indent of the second line kept. Rules that are all blank give an empty block without the
    // heading.
    EXPECT_EQ(blocks[2].text, c.rules_text);
    EXPECT_EQ(blocks[3].source, "tm");
    EXPECT_EQ(blocks[3].text, "M");
  }
}

TEST(EffectiveInstructions, Cases) {
  // Part 2 is the instructions section, and an empty user text makes it the built-in default, so
  // the expectations below follow the default text when it changes.
  const std::string defaults = prompts::translate_system_prompt_parts("", "en", "zh")[2].text;
  struct Case {
    const char* name;
    const char* user;
    bool full_width;
    bool defaults_replaced;  // else the user's text unchanged
    bool note;
  } cases[] = {
      {"no full width, custom", "  custom\n", false, false, false},
      {"no full width, blank", " \n ", false, false, false},
      {"full width, blank", " \n ", true, true, false},
      {"full width, custom", " custom ", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = prompts::effective_translate_instructions(c.user, c.full_width);
    if (c.defaults_replaced) {
      EXPECT_THAT(e.instructions,
                  EndsWith("\n- 标点遵循本文件已确认译文的惯例,括号用全角（ ）;延续本文件已确认段的既有译法与标点惯例。"));
      // Everything before the last newline must equal the defaults, so full width swaps just their
      // last line, the one on punctuation. A default text whose punctuation rule is no longer last
      // would break this.
      EXPECT_EQ(e.instructions.substr(0, defaults.rfind('\n')), defaults.substr(0, defaults.rfind('\n')));
    } else {
      // Blank text without full width also comes back as it was, " \n " included; it is turned
      // into the defaults only later, when the system parts are built.
      EXPECT_EQ(e.instructions, c.user);
    }
    // The note appears only when the user's own text meets full-width punctuation, because that
    // text is kept and may contradict the style block. Replaced defaults already agree with it and
    // need no note.
    EXPECT_EQ(e.note.has_value(), c.note);
    if (c.note) {
      EXPECT_EQ(*e.note, prompts::kPunctuationConflictNote);
    }
  }
  // Blank instructions fall back to the defaults in the system text; others are used untrimmed.
  EXPECT_EQ(prompts::translate_system_prompt_parts(" \n", "en", "zh")[2].text, defaults);
  EXPECT_EQ(prompts::translate_system_prompt_parts(" mine \n", "en", "zh")[2].text, " mine \n");
}

TEST(TranslateStylePreparation, ActiveOnlyWithReferences) {
  // Both confirmed translations use full-width parentheses, which is the convention the block and
  // the instructions are expected to ask for below.
  const std::vector<records::StyleRef> refs{{"r1", "The antenna is connected", "天线（10）被连接"},
                                   {"r2", "Something else entirely", "别的（内容）"}};
  const auto on = prompts::prepare_translate_style(true, refs, {"The antenna is connected here"}, "");
  EXPECT_TRUE(on.active);
  EXPECT_THAT(on.block, StartsWith("风格参考(本文件已确认译文"));
  EXPECT_THAT(on.block, HasSubstr("括号用全角（ ）"));
  EXPECT_THAT(on.block, HasSubstr("[源] The antenna is connected"));
  EXPECT_THAT(on.instructions.instructions, HasSubstr("括号用全角（ ）;延续"));
  EXPECT_FALSE(on.instructions.note);

  // The segment "x" resembles neither reference, yet the note is still expected, so it does not
  // depend on finding a similar confirmed segment.
  const auto custom = prompts::prepare_translate_style(true, refs, {"x"}, "mine");
  EXPECT_EQ(custom.instructions.instructions, "mine");
  EXPECT_TRUE(custom.instructions.note);

  // Either a false flag or an empty reference list turns the style off; the custom instructions
  // then pass through without a note.
  for (const auto& off : {prompts::prepare_translate_style(false, refs, {"x"}, "mine"),
                          prompts::prepare_translate_style(true, {}, {"x"}, "mine")}) {
    EXPECT_FALSE(off.active);
    EXPECT_EQ(off.block, "");
    EXPECT_EQ(off.instructions.instructions, "mine");
    EXPECT_FALSE(off.instructions.note);
  }
}

TEST(SegmentTermHits, MatcherRules) {
  const std::vector<records::Term> terms{prompt_term("antenna", "天线"), prompt_term("ante.na", "X", true), prompt_term("antenna", "天线2"),
                                prompt_term("LAN", "局域网"), prompt_term("radio", "无线电"), prompt_term("天线", "antenna")};
  std::vector<records::Term> with_form = terms;
  // The blank form must never hit: "An antenna and an antenna." contains spaces, yet the radio
  // term is not expected there. "two radios" hits only through the form, since "radio" is not a
  // whole word in it.
  with_form[4].forms = {"radios", " "};
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    const char* lang;
    std::vector<std::string> targets;  // of the hits, in order
  } cases[] = {
      {"whole word, duplicate source once, regex never", {"An antenna and an antenna."}, "English", {"天线"}},
      {"not inside a word", {"antennae"}, "en", {}},
      {"case folded for a lower-case term", {"ANTENNA"}, "en", {"天线"}},
      {"all-caps term keeps its case", {"a lan cable", "LANs"}, "en", {}},
      {"all-caps term hits exactly", {"the LAN"}, "en", {"局域网"}},
      {"form hits", {"two radios"}, "en", {"无线电"}},
      {"several texts, term order", {"天线", "radio", "antenna"}, "en", {"天线", "无线电", "antenna"}},
      {"CJK language: substring", {"该天线连接"}, "zh-CN", {"antenna"}},
      {"CJK language: substring of a word", {"antennae"}, "Chinese", {"天线"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // Hits follow the order of the term list, not of the texts: 天线, radio, antenna as texts give
    // terms 0, 5 and 4 sorted as 0, 4, 5. Of two terms with the source "antenna" the first wins,
    // and "ante.na" is skipped although as a pattern it would match.
    for (const records::Term* t : prompts::segment_term_hits(c.texts, with_form, c.lang)) got.push_back(t->target);
    EXPECT_EQ(got, c.targets);
  }
}

records::ReviewOnlyRule rule(std::string id, std::string label, std::string text, int priority = 0,
                    std::string scope = "", bool enabled = true) {
  records::ReviewOnlyRule r;
  r.id = std::move(id);
  r.label = std::move(label);
  r.text = std::move(text);
  r.priority = priority;
  r.scope = std::move(scope);
  r.enabled = enabled;
  return r;
}

TEST(ReviewPrompt, GoldenTextsForFixtureBatch) {
  const std::vector<records::Term> terms{prompt_term("device", "装置")};
  const std::string terms_block = prompts::review_terms_block({&terms[0]}, " keep numbers\n");
  const auto style = prompts::review_style_rules_block(
      {rule("1", "语气", "客观"), rule("2", "范围词", "不改 at least one", 5, "claims"), rule("3", "x", "y", 9, "", false)});
  // The disabled rule has the highest priority, 9, yet it is neither injected nor counted in the
  // total.
  EXPECT_EQ(style.injected, 2u);
  EXPECT_EQ(style.total, 2u);
  const std::vector<records::ReviewSeg> segs{{"r1", "A device.", "一种装置。", "一种装置。"},
                                    {"r2", "Line one\nline two", "第一行\n第二行", "x"}};
  EXPECT_EQ(prompts::review_prompt_text(terms_block, " 严格审校 ", "English", "Chinese", segs, style.block),
            fixture("review_full.txt"));
  // The follow-up takes no instructions and no style rules; it repeats only the terms block and
  // the languages with the new segments.
  EXPECT_EQ(prompts::review_followup_prompt_text(terms_block, "English", "Chinese", segs), fixture("review_followup.txt"));
}

TEST(ReviewPrompt, FixedTextsAndBareForms) {
  const auto parts = prompts::review_prompt_parts({}, "", "en", "zh", {}, "");
  // Six parts come back even when the instructions, segments and style rules are all empty, so the
  // indexes used below stay fixed.
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(parts[1].text.size(), 850u);
  EXPECT_EQ(parts[4].text.size(), 252u);
  EXPECT_EQ(parts[2].text, "");  // no default review instructions
  const std::vector<records::ReviewSeg> segs{{"m", "s", "t", "t"}};
  const std::string bare = prompts::review_prompt_text("", "  ", "en", "zh", segs, "");
  EXPECT_THAT(bare, StartsWith("你是资深专利/技术翻译的独立审校。审校下列 en->zh 双语段(每段 [mid])。\n审校边界:"));
  EXPECT_THAT(bare, EndsWith("。\n\n[m] en: s\n[m] zh: t\n\n"));
  EXPECT_THAT(prompts::review_followup_prompt_text(" \n", "en", "zh", segs), StartsWith("继续审校下列 en->zh 段("));
  // The review never uses the header that points to confirmed translations.
  EXPECT_EQ(prompts::review_terms_block({}, ""), "");
}

TEST(ReviewStyleRules, Limits) {
  struct Case {
    const char* name;
    std::vector<records::ReviewOnlyRule> rules;
    std::uint64_t injected, total;
    std::vector<std::string> lines;  // empty: not checked
  } cases[] = {
      {"none enabled", {rule("1", "a", "b", 0, "", false)}, 0, 0, {}},
      {"priority, stable", {rule("A", "a", "x", 5), rule("B", "b", "x", 10), rule("C", "c", "x", 5)}, 3, 3,
       {"[RO-B] b: x", "[RO-A] a: x", "[RO-C] c: x"}},
      {"scope marks and empty id",
       {rule("", "l", "t", 0, "claims"), rule("7", "l", "t", 0, testing::kDescription), rule("8", "l", "t", 0, "Claims")}, 3, 3,
       {"[RO-](仅权利要求) l: t", "[RO-7](仅说明书) l: t", "[RO-8] l: t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Higher priority comes first and equal priorities keep their input order, hence B, A, C for
    // 10, 5, 5. Scope names are matched with their case: "claims" gets a mark and "Claims" gets
    // none.
    const auto r = prompts::review_style_rules_block(c.rules);
    EXPECT_EQ(r.injected, c.injected);
    EXPECT_EQ(r.total, c.total);
    if (c.injected == 0) {
      EXPECT_EQ(r.block, "");
    }
    if (!c.lines.empty()) {
      std::string expected = "\n人工风格规则(逐段检查,违反时把 finding 的 rule 填对应 RO-<id> 并说明):\n";
      for (const auto& l : c.lines) expected += l + "\n";
      EXPECT_EQ(r.block, expected);
    }
  }

  std::vector<records::ReviewOnlyRule> sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back(rule(std::to_string(i), "l", "t"));
  const auto capped = prompts::review_style_rules_block(sixty);
  // At most 50 rules are injected, while the total still counts all 60 enabled ones, so the two
  // numbers differ when a limit cuts the list.
  EXPECT_EQ(capped.injected, 50u);
  EXPECT_EQ(capped.total, 60u);

  // Lines of 3000 characters: two fit in 8000, the third stops the walk, a short fourth is not tried.
  const std::string long_text(3000 - std::string("[RO-1] l: ").size(), 'x');
  const auto budget = prompts::review_style_rules_block(
      {rule("1", "l", long_text), rule("2", "l", long_text), rule("3", "l", long_text), rule("4", "l", "short")});
  // Two lines make about 6000 characters and a third would make 9000, over the limit. The walk
  // ends there instead of looking for a smaller rule, so a lower-priority rule never gets in ahead
  // of a dropped one.
  EXPECT_EQ(budget.injected, 2u);
  EXPECT_EQ(budget.total, 4u);
  EXPECT_THAT(budget.block, ::testing::Not(HasSubstr("short")));
  // Characters, not bytes: 2000 Chinese characters are 6000 bytes but count 2000.
  std::string zh;
  for (int i = 0; i < 1990; ++i) zh += "字";
  // Each line is 10 characters of prefix and 1990 of text, so three make about 6000 and fit.
  // Counted in bytes, a line would be 5980 and the second would already pass 8000.
  EXPECT_EQ(prompts::review_style_rules_block({rule("1", "l", zh), rule("2", "l", zh), rule("3", "l", zh)}).injected, 3u);
}

}  // namespace
}  // namespace linvo::app
