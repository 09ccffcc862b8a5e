/*
 * Runs the skill package review on small packages staged on disk and checks the message it
 * returns. Refusals must come back as error messages with their exact text, while a successful
 * review splits its result between the message content and the artifact beside it. The staged
 * folders live under /tmp, one of the roots the review accepts, and vanish with the object that
 * made them.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/random.hpp"
#include "sidecar/kestrum/tools/builtins/skill_package_tool.hpp"

namespace kestrum::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Owns a randomly named folder for the length of a test, so parallel runs do not share files.
struct StagedPackage {
  fs::path root = fs::path("/tmp") / ("review-tool-" + linvo::base::random_hex(8));
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  ~StagedPackage() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Creates missing parent folders first, as a stream does not. The temporary stream closes at the
  // end of the statement, so the data is on disk before the review reads it.
  void write(const std::string& rel, const std::string& data) const {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << data;
  }
};

graph::Json review(ReviewRequest rq) { return review_skill_package_message(rq, "call-1"); }

TEST(ReviewSkillPackageTool, RefusalsBecomeErrorMessages) {
  StagedPackage bare;
  // The folder has to exist and hold something, so that the missing SKILL.md is what gets it
  // refused.
  bare.write("notes.md", "x");
  const char* home = std::getenv("HOME");
  struct Case {
    std::string name;
    ReviewRequest rq;
    std::string text;
  };
  // Each target fails a different check. The path under HOME relies on that folder lying outside
  // /tmp, the workspace and the skills root.
  const std::vector<Case> cases = {
      {"inline without content", {.target = "inline://SKILL.md"},
       "Error: failed to review skill package: ValueError: inline_content is required for inline:// targets"},
      {"outside the allowed roots", {.target = std::string(home ? home : "/root") + "/elsewhere/pkg"},
       "Error: failed to review skill package: ValueError: Local review targets must be under the current workspace, "
       "/tmp, or the configured skills root"},
      {"directory without SKILL.md", {.target = bare.root.string()},
       "Error: failed to review skill package: ValueError: Local review targets must be .skill archives or directories "
       "containing a root SKILL.md"},
      {"bad skill uri", {.target = "skill://other/x"},
       "Error: failed to review skill package: ValueError: Skill target must include category: public, custom, or legacy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = review(c.rq);
    EXPECT_EQ(m["status"], "error");
    EXPECT_EQ(m["name"], "review_skill_package");
    EXPECT_EQ(m["content"], c.text);
  }
}

// The excerpts add up to 80000 characters: SKILL.md first, then a.md whole at 60000, then b.md cut
// to what is left. With a SKILL.md excerpt of 92 characters, b.md gets 19908. Nothing remains for
// c.md, so there are three excerpts and not four.
TEST(ReviewSkillPackageTool, ExcerptsShareOneBudgetAndTheReportTravelsBeside) {
  StagedPackage pkg;
  pkg.write("SKILL.md", "---\nname: demo\ndescription: d\n---\nSee references/a.md, references/b.md and references/c.md.\n");
  pkg.write("references/a.md", std::string(60000, 'a'));
  pkg.write("references/b.md", std::string(60000, 'b'));
  pkg.write("references/c.md", "c");
  // An empty scope list is reported as "all" further down.
  const auto m = review({.target = pkg.root.string(), .scope = std::vector<std::string>{}});
  ASSERT_EQ(m["status"], "success") << m["content"];
  const auto& payload = m["artifact"];
  const auto& ex = payload["artifacts"];
  ASSERT_EQ(ex.size(), 3u);
  EXPECT_EQ(ex[0]["path"], "SKILL.md");
  const std::size_t skill_len = ex[0]["content"].get<std::string>().size();
  EXPECT_EQ(ex[1]["content"].get<std::string>().size(), 60000u);
  EXPECT_FALSE(ex[1]["truncated"]);
  EXPECT_EQ(ex[2]["path"], "references/b.md");
  EXPECT_EQ(ex[2]["content"].get<std::string>().size(), 20000u - skill_len);
  EXPECT_TRUE(ex[2]["truncated"]);
  EXPECT_THAT(payload["markdown"]["en"].get<std::string>(), HasSubstr("# Skill Review Report\n"));
  EXPECT_THAT(payload["markdown"]["zh"].get<std::string>(), HasSubstr("# 技能审查报告\n"));
  // The content is itself JSON text and is parsed again here; the rendered reports are found in
  // the artifact alone.
  const auto content = graph::Json::parse(m["content"].get<std::string>());
  EXPECT_FALSE(content.contains("markdown"));
  EXPECT_EQ(content["static_report"]["review"]["scope"], graph::Json::array({"all"}));
  EXPECT_EQ(m["response_metadata"]["review_subject_entry"]["package_digest"], payload["facts"]["subject"]["package_digest"]);

  const auto facts_only = review({.target = pkg.root.string(), .include_content = "facts-only"});
  EXPECT_TRUE(facts_only["artifact"]["artifacts"].empty());
}

}  // namespace
}  // namespace kestrum::tools
