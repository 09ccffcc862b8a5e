/*
 * Checks the preview of a single rule against a list of segments, the term check over reference
 * translations, and the preview command built on top. A preview first reads the rule through a
 * reader passed in by the caller, then checks kind, patterns and scope, and then counts source
 * hits and violations with a few sample ids. Problems with the rule come back in the result's
 * error field with a message for the user. At the command level a call is rejected only when its
 * arguments cannot be read.
 */
#include <gtest/gtest.h>

#include "base/record.hpp"
#include "desktop/src/mechanical/preview.hpp"
#include "desktop/src/mechanical/style_check.hpp"

using namespace linvo::app;

namespace {

// Returns a reader that ignores its argument and hands back a ready rule, so these tests need no
// JSON. The rule is captured by copy and stays valid after this function returns.
mechanical::PreviewRuleReader reader(mechanical::PreviewRule rule) {
  return [rule](std::string_view) { return linvo::base::Result<mechanical::PreviewRule>(rule); };
}

records::ForbiddenTerm preview_forbidden(std::string t, std::string scope = "") {
  records::ForbiddenTerm f;
  f.term = std::move(t);
  f.scope = std::move(scope);
  return f;
}

// Ids follow the position, m0, m1 and so on, so the expected samples show which segments were
// taken and in what order.
std::vector<records::MechSeg> segs_with(std::size_t n, const std::string& src, const std::string& tgt) {
  std::vector<records::MechSeg> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"m" + std::to_string(i), src, tgt});
  return out;
}

}  // namespace

TEST(MechPreview, ErrorsAndScope) {
  const auto segs = segs_with(2, "src", "bad");
  // Kind names are matched exactly: "Term" is unknown although "term" is a valid kind.
  auto r = mechanical::preview_rule("Term", reader(preview_forbidden("x")), segs, "en", "en", std::nullopt);
  EXPECT_EQ(r.error, "未知规则类型: Term");
  r = mechanical::preview_rule("forbidden",
                   [](std::string_view) -> linvo::base::Result<mechanical::PreviewRule> {
                     return linvo::base::Error{"missing field `term`"};
                   },
                   segs, "en", "en", std::nullopt);
  EXPECT_EQ(r.error, "规则解析失败: missing field `term`");

  const std::string kScope = "范围识别不可用,该范围规则未生效";
  // A claims rule needs a section map, and without one the preview answers an error instead of
  // zero counts that would look like a clean text. The scope "all" works without a map.
  EXPECT_EQ(mechanical::preview_rule("forbidden", reader(preview_forbidden("bad", "claims")), segs, "en", "en", std::nullopt).error, kScope);
  EXPECT_EQ(mechanical::preview_rule("forbidden", reader(preview_forbidden("bad", "all")), segs, "en", "en", std::nullopt).violations, 2u);
  EXPECT_EQ(mechanical::preview_rule("forbidden", reader(preview_forbidden("bad", linvo::app::testing::kDescriptionCapitalised)), segs, "en", "en", std::nullopt).violations, 2u);
  // With both segments in claims, nothing is left for a description rule, and that gives the same
  // error as a missing map.
  mechanical::SectionMap all_claims{{"m0", "claims"}, {"m1", "claims"}};
  EXPECT_EQ(mechanical::preview_rule("forbidden", reader(preview_forbidden("bad", linvo::app::testing::kDescription)), segs, "en", "en", all_claims).error, kScope);
  // A segment missing from the map counts as description. Here m0 is excluded as claims, so m1
  // gives the one violation.
  mechanical::SectionMap one_unmapped{{"m0", "claims"}};
  r = mechanical::preview_rule("forbidden", reader(preview_forbidden("bad", linvo::app::testing::kDescription)), segs, "en", "en", one_unmapped);
  EXPECT_EQ(r.violations, 1u);
  EXPECT_EQ(r.sample_mids, std::vector<std::string>{"m1"});
  EXPECT_EQ(mechanical::preview_rule("forbidden", reader(preview_forbidden("bad", linvo::app::testing::kDescription)), {}, "en", "en", mechanical::SectionMap{}).error, kScope);
  // An empty segment list is no error for a rule without a scope. The compact text pins the key
  // names and their order, and shows that an empty error is written, not left out.
  r = mechanical::preview_rule("forbidden", reader(preview_forbidden("bad")), {}, "en", "en", std::nullopt);
  EXPECT_EQ(linvo::base::to_compact(r), R"({"sourceHits":0,"violations":0,"sampleMids":[],"error":""})");
  EXPECT_EQ(linvo::base::to_compact(mechanical::RulePreviewResult{1, 0, {"2"}, ""}),
            R"({"sourceHits":1,"violations":0,"sampleMids":["2"],"error":""})");
  // An empty map is not the same as no segments: both segments are unmapped and count as
  // description, while a claims rule still finds nothing to apply to.
  EXPECT_EQ(mechanical::preview_rule("forbidden", reader(preview_forbidden("bad", linvo::app::testing::kDescription)), segs, "en", "en", mechanical::SectionMap{}).violations, 2u);
  EXPECT_EQ(mechanical::preview_rule("forbidden", reader(preview_forbidden("bad", "claims")), segs, "en", "en", mechanical::SectionMap{}).error, kScope);

  records::ForbiddenTerm bad_re = preview_forbidden("(");
  bad_re.isRegex = true;
  bad_re.builtinId = "paired_brackets";  // compiled anyway
  r = mechanical::preview_rule("forbidden", reader(bad_re), segs, "en", "en", std::nullopt);
  // The rest of the message comes from the regex engine, so only the start is compared.
  EXPECT_EQ(r.error.rfind("正则无效: REGEX_COMPILE:", 0), 0u) << r.error;
  EXPECT_EQ(r.violations, 0u);
}

TEST(MechPreview, CountsPerKind) {
  // All seven violations are counted, but the samples stop at the first five in segment order. A
  // forbidden term looks at the target, so the source hits stay 0.
  auto r = mechanical::preview_rule("forbidden", reader(preview_forbidden("bad")), segs_with(7, "s", "so bad"), "en", "en", std::nullopt);
  EXPECT_EQ(r.violations, 7u);
  EXPECT_EQ(r.source_hits, 0u);
  EXPECT_EQ(r.sample_mids, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));

  // Both sides are regexes unless switched off, which is why the later "(" is a pattern error.
  // Segments a, b and c hit on the source, and only c lacks "claim" in its target.
  records::RequiredPattern p;
  p.whenSource = "权利要求";
  p.requireTarget = "claim";
  std::vector<records::MechSeg> segs = {{"a", "权利要求1", "claim 1"}, {"b", "权利要求2", "the claim"},
                               {"c", "权利要求3", "item"}, {"d", "其他", "x"}};
  r = mechanical::preview_rule("required", reader(p), segs, "zh", "en", std::nullopt);
  EXPECT_EQ(r.source_hits, 3u);
  EXPECT_EQ(r.violations, 1u);
  EXPECT_EQ(r.sample_mids, std::vector<std::string>{"c"});
  p.requireTarget = "(";
  // The prefix names the target side, so the user can tell which of the two patterns is broken.
  EXPECT_EQ(mechanical::preview_rule("required", reader(p), segs, "zh", "en", std::nullopt).error.rfind("译文正则无效: ", 0), 0u);

  records::Term t;
  t.source = "电路";
  // A blank target cannot be found in a translation, so a segment that contains the source counts
  // as a violation, whatever its target says.
  t.target = " ";
  r = mechanical::preview_rule("term", reader(t), {{"a", "电路", "circuit"}, {"b", "无", ""}}, "zh", "en", std::nullopt);
  EXPECT_EQ(r.source_hits, 1u);
  EXPECT_EQ(r.violations, 1u);
  // The source text does contain "(", yet the hits stay 0: a pattern that does not compile is not
  // tried as a literal.
  t.source = "(";
  t.sourceIsRegex = true;
  r = mechanical::preview_rule("term", reader(t), {{"a", "(", ""}}, "zh", "en", std::nullopt);
  EXPECT_EQ(r.error.rfind("源文正则无效: ", 0), 0u);
  EXPECT_EQ(r.source_hits, 0u);
}

TEST(MechStyleCheck, Divergences) {
  records::Term proc;
  proc.source = "处理器";
  proc.target = "Processor";
  proc.targetForms = {"CPU"};
  // An exact copy of a term is checked on its own and gives a second entry, since this check does
  // not merge terms with the same source.
  records::Term twin = proc;
  records::Term blank;
  blank.source = "电路";
  blank.target = "";
  records::Term re;
  // This pattern would match the first three references and its target is in none of them, yet it
  // adds no entry: regex terms are left out of this check.
  re.source = "处.器";
  re.sourceIsRegex = true;
  re.target = "never";
  // Reference 1 is fine because case is ignored, and 3 because CPU is an accepted form. In 2 the
  // term sits inside "multiprocessors", which is not a whole word, so 2 is the one listed.
  std::vector<records::StyleRef> refs = {{"1", "该处理器", "the processor unit"},
                                {"2", "处理器", "multiprocessors"},
                                {"3", "处理器", "a CPU"},
                                {"4", "电路", "circuit"}};
  auto out = mechanical::batch_term_checks(refs, {proc, twin, blank, re}, "zh-CN", "en");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].lockedMids, std::vector<std::string>{"2"});
  EXPECT_EQ(out[1].lockedMids, std::vector<std::string>{"2"});
  EXPECT_EQ(out[2].termSource, "电路");
  EXPECT_EQ(records::serialize_style_divergence(out[0]),
            R"({"termSource":"处理器","termbaseTarget":"Processor","lockedMids":["2"]})");
  EXPECT_TRUE(mechanical::batch_term_checks({}, {proc}, "zh", "en").empty());
  EXPECT_TRUE(mechanical::batch_term_checks(refs, {}, "zh", "en").empty());
  // Chinese target: plain case-sensitive substrings.
  records::Term zh;
  zh.source = "cpu";
  zh.target = "处理";
  // 处理 inside 中央处理器 is enough for a Chinese target, where no word boundary is asked for.
  EXPECT_TRUE(mechanical::batch_term_checks({{"1", "a cpu", "中央处理器"}}, {zh}, "en", "zh").empty());
  EXPECT_EQ(records::serialize_style_divergence(records::StyleDivergence{"a", "b", {}}),
            R"({"termSource":"a","termbaseTarget":"b","lockedMids":[]})");
}

// ---- through the command surface ----
#include "desktop/src/shell/app.hpp"
#include "desktop/src/app/registry.hpp"
#include "desktop/tests/call_helpers.hpp"
#include "desktop/tests/section_names.hpp"

TEST(MechPreviewCommand, DispatchedWithRecordReaders) {
  shell::App app{shell::AppConfig{}, 2, 2};
  const shell::CommandTable& table = command_table();
  ASSERT_NE(table.find("preview_rule"), nullptr);
  // A segment may arrive as an object with named members or as an array in the order mid, src,
  // tgt. Both forms are mixed here on purpose.
  shell::Json segs = shell::Json::array({{{"mid", "1"}, {"src", "权利要求1"}, {"tgt", "claim 1"}},
                           shell::Json::array({"2", "权利要求2", "item 2"})});
  auto a = linvo::app::testing::call(app, table, "preview_rule",
                         {{"kind", "required"},
                          {"rule", {{"whenSource", "权利要求"}, {"requireTarget", "claim"}}},
                          {"segs", segs}, {"sourceLang", "zh"}, {"targetLang", "en"},
                          {"sectionMap", nullptr}});
  ASSERT_TRUE(a->ok) << a->json;
  // Comparing parsed values leaves key order and spacing out. Both sources hit, and "item 2" lacks
  // "claim", so segment 2 is the violation.
  EXPECT_EQ(shell::Json::parse(a->json),
            shell::Json::parse(R"({"sourceHits":2,"violations":1,"sampleMids":["2"],"error":""})"));
  // A rule that does not read as its kind's record is the result's error, not a rejection.
  a = linvo::app::testing::call(app, table, "preview_rule",
                    {{"kind", "forbidden"}, {"rule", {{"Term", "x"}}}, {"segs", shell::Json::array()},
                     {"sourceLang", "zh"}, {"targetLang", "en"}});
  ASSERT_TRUE(a->ok) << a->json;
  EXPECT_EQ(shell::Json::parse(a->json)["error"], "规则解析失败: missing field `term`");
  // Only argument extraction rejects the call.
  a = linvo::app::testing::call(app, table, "preview_rule",
                    {{"kind", "term"}, {"rule", nullptr}, {"segs", shell::Json::array({{{"mid", "1"}}})},
                     {"sourceLang", "zh"}, {"targetLang", "en"}});
  // The segment has a mid but neither src nor tgt, so the argument list cannot be read.
  EXPECT_FALSE(a->ok);
  // The rule and the segment list are well formed. The number 2 stands where a section name is
  // expected, and the message has to name the argument at fault.
  a = linvo::app::testing::call(app, table, "preview_rule",
                    {{"kind", "term"}, {"rule", {{"source", "a"}, {"target", "b"}}},
                     {"segs", shell::Json::array()}, {"sourceLang", "zh"}, {"targetLang", "en"},
                     {"sectionMap", {{"1", 2}}}});
  EXPECT_FALSE(a->ok);
  EXPECT_NE(a->json.find("sectionMap"), std::string::npos) << a->json;
}

// The preview of a rule whose pattern cannot be evaluated on a segment answers the wrapper's error
// text instead of counts that took the failure as "no match", naming the first segment it failed on
// (the one before it is evaluated cleanly).
TEST(MechPreview, PatternThatHitsALimitAnswersItsError) {
  const std::string pattern = "(a+)+$";
  // The final b keeps $ from matching after the 40 letters, which drives the nested repeats into
  // the match limit.
  const std::string text = std::string(40, 'a') + "b";
  // Compile errors name the side of the rule, but a limit error has the same text for each kind
  // and side, so one expected string serves all cases.
  const std::string want = "正则无效: REGEX_LIMIT:match limit exceeded: " + pattern + "\n句段: m1";
  // A short text first, then two the pattern cannot be evaluated on.
  auto segs = [&](const std::string& src, const std::string& tgt, bool on_source) {
    auto out = segs_with(3, src, tgt);
    (on_source ? out[0].src : out[0].tgt) = "aab";
    return out;
  };
  records::ForbiddenTerm f = preview_forbidden(pattern);
  f.isRegex = true;
  records::RequiredPattern when;
  when.whenSource = pattern;
  when.requireTarget = "x";
  records::RequiredPattern target;
  // The source side has to hit on every segment, because otherwise the target pattern would not be
  // reached.
  target.whenSource = "s";
  target.requireTarget = pattern;
  records::Term t;
  t.source = pattern;
  t.target = "T";
  t.sourceIsRegex = true;
  // One field type holds any of the rule records, so the table can mix kinds.
  struct Case { const char* kind; mechanical::PreviewRule rule; std::vector<records::MechSeg> segs; };
  const Case cases[] = {
      {"forbidden", f, segs("s", text, false)},
      {"required", when, segs(text, "x", true)},
      {"required", target, segs("s", text, false)},
      {"term", t, segs(text, "T", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto r = mechanical::preview_rule(c.kind, reader(c.rule), c.segs, "en", "en", std::nullopt);
    EXPECT_EQ(r.error, want);
  }
}
