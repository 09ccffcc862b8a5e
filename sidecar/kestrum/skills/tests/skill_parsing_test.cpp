// SKILL.md reading: the lenient loader against the strict validator over one table of files, the
// YAML error explanation, the typed frontmatter fields and the evaluation-fixture predicates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "sidecar/kestrum/config/tests/config_fixture.hpp"
#include "sidecar/kestrum/skills/skill.hpp"

namespace kestrum::skills {
namespace {

using config::testing::LogCapture;
using config::testing::TempDir;
using config::testing::write_text;
using ::testing::HasSubstr;

// Returns the file's path for the loader. The validator takes the folder instead, so callers build
// that path themselves.
std::string write_skill(const TempDir& tmp, const std::string& dir, const std::string& text) {
  write_text(tmp.path() / dir / "SKILL.md", text);
  return (tmp.path() / dir / "SKILL.md").string();
}

// The loader and the validator are checked separately for each file because they disagree in both
// directions, and a change to one must not silently move the other.
TEST(SkillMarkdown, LoaderSkipsWhatTheValidatorRefusesWithItsMessage) {
  struct Case {
    const char* title;
    std::string text;
    bool loads;
    std::string validator;  // "" for "Skill is valid!"
  };
  // The unquoted `yes` is read as a boolean and 1.0 as a number, so this also shows that the extra
  // properties need not be text.
  const std::string every_key =
      "---\nname: demo\ndescription: Does things\nlicense: MIT\nallowed-tools: [bash]\n"
      "required-secrets: [TOKEN]\nsecrets-autonomous: yes\nauthor: me\nversion: 1.0\n"
      "metadata: {a: 1}\ncompatibility: any\n---\n# Body\n";
  // The loader accepts unknown properties, badly formed or overlong names, angle brackets and
  // overlong descriptions, all of which the validator refuses. An empty description goes the other
  // way: valid, yet not loaded. The lengths 65 and 1025 each lie one past their maximum of 64 and
  // 1024. Unknown keys are reported in sorted order, so zeta before alpha in the file becomes
  // "alpha, zeta".
  const Case cases[] = {
      {"every allowed property", every_key, true, ""},
      {"a refused property", "---\nname: demo\ndescription: d\nzeta: 1\nalpha: 2\n---\n", true,
       "Unexpected key(s) in SKILL.md frontmatter: alpha, zeta"},
      {"no name", "---\ndescription: d\n---\n", false, "Missing 'name' in frontmatter"},
      {"no description", "---\nname: demo\n---\n", false, "Missing 'description' in frontmatter"},
      {"empty description", "---\nname: demo\ndescription: ''\n---\n", false, ""},
      {"name not text", "---\nname: 12\ndescription: d\n---\n", false, "Name must be a string, got int"},
      {"name a boolean", "---\nname: yes\ndescription: d\n---\n", false, "Name must be a string, got bool"},
      {"upper case", "---\nname: Data-Tool\ndescription: d\n---\n", true,
       "Name 'Data-Tool' should be hyphen-case (lowercase letters, digits, and hyphens only)"},
      {"double hyphen", "---\nname: a--b\ndescription: d\n---\n", true,
       "Name 'a--b' cannot start/end with hyphen or contain consecutive hyphens"},
      {"dots in the name", "---\nname: ..\ndescription: d\n---\n", true,
       "Name '..' should be hyphen-case (lowercase letters, digits, and hyphens only)"},
      {"65 characters", "---\nname: " + std::string(65, 'a') + "\ndescription: d\n---\n", true,
       "Name is too long (65 characters). Maximum is 64 characters."},
      {"folded description with a tag", "---\nname: demo\ndescription: >\n  uses <b> here\n---\n", true,
       "Description cannot contain angle brackets (< or >)"},
      {"description too long", "---\nname: demo\ndescription: " + std::string(1025, 'x') + "\n---\n", true,
       "Description is too long (1025 characters). Maximum is 1024 characters."},
      {"allowed-tools not a list", "---\nname: demo\ndescription: d\nallowed-tools: bash\n---\n", false,
       "allowed-tools in SKILL.md must be a list of strings"},
      {"allowed-tools empty name", "---\nname: demo\ndescription: d\nallowed-tools: ['  ']\n---\n", false,
       "allowed-tools in SKILL.md cannot contain empty tool names"},
      {"secrets not a list", "---\nname: demo\ndescription: d\nrequired-secrets: TOKEN\n---\n", false,
       "required-secrets in SKILL.md must be a list"},
      {"secrets-autonomous quoted", "---\nname: demo\ndescription: d\nsecrets-autonomous: 'false'\n---\n", true,
       "secrets-autonomous in SKILL.md must be a boolean"},
      {"no fences", "# just markdown\n", false, "No YAML frontmatter found"},
      {"not a mapping", "---\n- a\n- b\n---\n", false, "Frontmatter must be a YAML dictionary"},
      {"a language tag", "---\nname: !!python/object:os.system demo\ndescription: d\n---\n", false,
       "Invalid YAML in frontmatter: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A new directory for each case keeps one case's file from being read by the next.
    TempDir tmp;
    const auto file = write_skill(tmp, "demo", c.text);
    EXPECT_EQ(parse_skill_file(file, SkillCategory::PUBLIC).has_value(), c.loads);
    auto check = validate_skill_frontmatter((tmp.path() / "demo").string());
    // A refused skill is still a successful result whose `valid` is false, so a failed call here
    // would mean something other than a bad SKILL.md.
    ASSERT_TRUE(check.ok());
    if (c.validator.empty()) {
      EXPECT_TRUE(check->valid);
      EXPECT_EQ(check->message, "Skill is valid!");
    } else {
      EXPECT_FALSE(check->valid);
      // Compares the beginning only, because the YAML case ends in the parser's own wording.
      EXPECT_THAT(check->message, ::testing::StartsWith(c.validator));
    }
  }
}

TEST(SkillMarkdown, RecordFieldsAndContainerPaths) {
  TempDir tmp;
  // Must exist before the first parse, since the warnings about skipped secrets are counted
  // further down.
  LogCapture log;
  // The secrets list mixes a plain name, the same name again as an optional mapping, a name that
  // starts with a digit and a number, so that one load covers acceptance, repetition and both
  // refusals.
  const auto file = write_skill(tmp, "tools/pdf",
                                "---\nname: ' pdf '\ndescription: \" Reads PDFs \"\nlicense: 2\nallowed-tools: []\n"
                                "required-secrets: [API_KEY, {name: API_KEY, optional: true}, '1BAD', 5]\n"
                                "secrets-autonomous: no\n---\n\n\nBody text\n");
  auto s = parse_skill_file(file, SkillCategory::PUBLIC, "tools/pdf");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "pdf");
  EXPECT_EQ(s->description, "Reads PDFs");
  // An unquoted 2 is a YAML integer; the loader turns it into text instead of dropping it.
  EXPECT_EQ(s->license, "2");
  ASSERT_TRUE(s->allowed_tools);
  EXPECT_TRUE(s->allowed_tools->empty());
  // The first entry for a name wins: the later mapping with optional: true neither adds a second
  // requirement nor makes the first one optional. The two warnings counted below are for '1BAD'
  // and 5, so the repeated name is dropped silently.
  EXPECT_EQ(s->required_secrets, (std::vector<SecretRequirement>{{"API_KEY", false}}));
  EXPECT_FALSE(s->secrets_autonomous);
  EXPECT_TRUE(s->enabled);
  // The path is container root, category, relative path and SKILL.md. The nested folder
  // "tools/pdf" is used here, not the skill's name "pdf".
  EXPECT_EQ(s->get_container_file_path("/mnt/skills"), "/mnt/skills/public/tools/pdf/SKILL.md");
  EXPECT_EQ(log.lines().size(), 2u);  // two skipped secrets; "no" is a YAML boolean, no warning
  // Absent allowed-tools is no restriction, unlike the empty list above; a default relative path
  // is the directory's name; a root-level skill has no skill path.
  const auto plain = write_skill(tmp, "linvo-cat", "---\nname: linvo-cat\ndescription: d\n---\n");
  auto p = parse_skill_file(plain, SkillCategory::CUSTOM);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->allowed_tools);
  EXPECT_EQ(p->relative_path, "linvo-cat");
  // A relative path of "." adds no segment, so the result has neither "/./" nor a doubled slash.
  p->relative_path = ".";
  EXPECT_EQ(p->get_container_file_path("/mnt/skills"), "/mnt/skills/custom/SKILL.md");
  // Only a file named exactly SKILL.md is read.
  write_text(tmp.path() / "lower" / "skill.md", "---\nname: x\ndescription: d\n---\n");
  // The content would load under the right file name, so the refusal rests on the name alone.
  EXPECT_FALSE(parse_skill_file((tmp.path() / "lower" / "skill.md").string(), SkillCategory::PUBLIC));
}

// An absent value means true, while the text "false" gives false with a warning. A malformed value
// therefore turns the autonomous use of secrets off instead of falling back to the default. The
// second argument serves as the file's label in that warning.
TEST(SkillMarkdown, SecretsAutonomousTextIsRefusedWithAWarning) {
  LogCapture log;
  EXPECT_TRUE(parse_secrets_autonomous(nullptr, "f"));
  EXPECT_FALSE(parse_secrets_autonomous("false", "f"));
  EXPECT_THAT(log.lines().back(), HasSubstr("Ignoring malformed secrets-autonomous value in f: 'false'"));
}

TEST(SkillMarkdown, AYamlErrorNamesTheFileLineAndHintsAtQuoting) {
  TempDir tmp;
  LogCapture log;
  // The second ": " inside the unquoted value makes this invalid YAML, a common slip in
  // descriptions.
  const auto file = write_skill(tmp, "demo", "---\nname: x\ndescription: Use: for charts\n---\n");
  EXPECT_FALSE(parse_skill_file(file, SkillCategory::PUBLIC));
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string m = log.lines()[0];
  EXPECT_THAT(m, ::testing::StartsWith("Invalid YAML front-matter in " + file + ": "));
  EXPECT_THAT(m, HasSubstr("\n  line 3: description: Use: for charts"));
  EXPECT_THAT(m, HasSubstr("\n  hint: values containing \":\" must be quoted, e.g. description: \"Use: for charts\""));
  // A value that already opens a quote gets no hint; the quoting doubles backslashes and escapes quotes.
  EXPECT_THAT(format_yaml_error("f", "illegal map value at line 1, column 9", "k: \"a: b"), Not(HasSubstr("hint")));
  // The position may stand before or after the problem text in the parser's message; both shapes
  // are understood. Here the value a\b: "c" becomes "a\\b: \"c\"" in the hint, so it can be pasted
  // back as a valid double-quoted value.
  EXPECT_THAT(format_yaml_error("f", "error at line 1, column 9: illegal map value", "k: a\\b: \"c\""),
              HasSubstr("e.g. k: \"a\\\\b: \\\"c\\\"\""));
}

TEST(SkillMarkdown, FenceSplitting) {
  // Fences may carry trailing spaces. Blank lines after the opening fence and before the body are
  // dropped, and the frontmatter text ends without its last newline.
  auto ok = split_skill_markdown("---  \n\nname: a\ndescription: b\n---  \n\nBody\n");
  ASSERT_TRUE(ok.parts);
  EXPECT_EQ(ok.parts->frontmatter_text, "name: a\ndescription: b");
  EXPECT_EQ(ok.parts->body, "Body\n");
  // With nothing between the fences no frontmatter is recognised at all. One blank line is enough
  // for the block to be found, but its empty content then fails as not being a mapping, hence the
  // different message below.
  EXPECT_EQ(split_skill_markdown("---\n---\n").message, "No YAML frontmatter found");
  EXPECT_EQ(split_skill_markdown("---\n\n---\n").message, "Frontmatter must be a YAML dictionary");
  // A 10 MB file without a closing fence, and one with a 10 MB body, take linear time.
  const std::string big(10 * 1024 * 1024, 'x');
  EXPECT_EQ(split_skill_markdown("---\nname: a\n" + big).message, "No YAML frontmatter found");
  auto huge = split_skill_markdown("---\nname: a\ndescription: b\n---\n" + big);
  ASSERT_TRUE(huge.parts);
  // The size must match to the byte: a large body is neither cut short nor refused.
  EXPECT_EQ(huge.parts->body.size(), big.size());
}

// The path must start with evals/fixtures, once "." segments are ignored and backslashes are read
// as separators, and must name something below it. The two folders must be adjacent, so
// evals/data/fixtures does not count, and neither does a pair deeper in the path, as the last
// entry shows.
TEST(SkillMarkdown, EvalFixturePaths) {
  const std::pair<const char*, bool> paths[] = {
      {"evals/fixtures/case/x.md", true}, {"evals/fixtures", false},           {"a/evals/data/fixtures/x", false},
      {"evals\\fixtures\\c\\x", true},     {"./evals/./fixtures/c/x", true},    {"x/evals/a/evals/fixtures/b", false},
  };
  for (const auto& [p, want] : paths) {
    SCOPED_TRACE(p);
    EXPECT_EQ(is_eval_fixture_path(p), want);
  }
  // A fixture's SKILL.md needs a case folder between fixtures and the file, and the file name must
  // match in case.
  EXPECT_TRUE(is_eval_fixture_skill_md("evals/fixtures/case1/SKILL.md"));
  EXPECT_FALSE(is_eval_fixture_skill_md("evals/fixtures/SKILL.md"));
  EXPECT_FALSE(is_eval_fixture_skill_md("evals/fixtures/case1/skill.md"));
}

}  // namespace
}  // namespace kestrum::skills
