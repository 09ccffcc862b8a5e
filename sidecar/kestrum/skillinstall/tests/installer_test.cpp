/*
 * Runs the skill installer end to end on small zip archives built on the spot, with a scripted
 * answer in place of the moderation model. Table-driven tests compare the kind and the start of
 * the message of each refusal, then look at the disk for leftovers. Extraction and the preflight
 * scan are also called directly, with archives that expand far, declare false sizes or hold too
 * many members. Helpers patch finished zip files into shapes the writer doesn't produce, and point
 * TMPDIR at a private folder so that scratch files can be counted.
 */
#include <zip.h>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/skillinstall/installer.hpp"
#include "sidecar/kestrum/skillscan/scan.hpp"
#include "sidecar/kestrum/skillscan/tests/test_support.hpp"

namespace kestrum::skillinstall {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using skillscan::testing::build_zip;
using skillscan::testing::TempDir;
using Member = skillscan::testing::ZipMember;

// The front matter name decides the target directory: archives with this text at their root
// install as "demo" whatever the archive file is called, and the expected messages below rely on
// that.
const std::string kSkillMd = "---\nname: demo\ndescription: A demo.\n---\nDo the demo.\n";

// One install environment per instance: its own temporary directory, custom root and
// configuration. tmp must be declared before custom, whose initializer uses it. The screened list
// grows with each model call, in call order, across installs of the same fixture.
struct Fixture {
  TempDir tmp;
  fs::path custom = tmp.path() / "skills" / "custom";
  std::vector<std::string> screened;  // "<location>|<executable>"
  std::string decision_for_code = "allow";
  std::shared_ptr<config::AppConfig> cfg = std::make_shared<config::AppConfig>();

  InstallOutcome install(const fs::path& archive) {
    InstallRequest rq;
    rq.archive = archive;
    rq.custom_dir = custom;
    rq.config = cfg;
    // Stands in for the model. It captures this, so the fixture must outlive the install, which
    // holds because install() runs it to the end before returning.
    rq.moderation = [this](nlohmann::json messages) -> boost::asio::awaitable<linvo::base::Result<std::string>> {
      const std::string user = messages[1]["content"].get<std::string>();
      // Depends on the user message of screening_messages starting with "Location: ", which is 10
      // characters. For "Location: demo/SKILL.md" the newline is at 23, so 13 characters are
      // taken: "demo/SKILL.md".
      const std::string loc = user.substr(10, user.find('\n') - 10);
      const bool exec = user.find("Executable: true") != std::string::npos;
      screened.push_back(loc + "|" + (exec ? "x" : "-"));
      // Files that aren't executable get "warn" here, so an install that succeeds also shows that
      // a warning doesn't stop them; the answer for executables is up to the test.
      co_return std::string("{\"decision\":\"") + (exec ? decision_for_code : "warn") + "\",\"reason\":\"r\"}";
    };
    boost::asio::io_context io;
    // The install runs on this thread: run() returns once the coroutine is done, so get() doesn't
    // wait, and it rethrows an exception the coroutine let out.
    auto fut = boost::asio::co_spawn(io, ainstall_skill_from_archive(std::move(rq)), boost::asio::use_future);
    io.run();
    return fut.get();
  }
};

TEST(SkillInstaller, InstallsTheSkillDirectoryAfterScreeningItsFiles) {
  Fixture fx;
  const fs::path a = fx.tmp.path() / "demo.skill";
  build_zip(a, {{"demo/", ""}, {"demo/SKILL.md", kSkillMd}, {"demo/scripts/tool", "#!/bin/sh\necho hi\n"},
                {"demo/references/guide.md", "guide"}, {"demo/assets/data.bin", "bin"}, {"demo/link", "/etc/passwd", true}});
  auto r = fx.install(a);
  ASSERT_TRUE(r.result) << r.error->kind << ": " << r.error->message;
  EXPECT_EQ((*r.result)["message"], "Skill 'demo' installed successfully");
  EXPECT_TRUE(fs::exists(fx.custom / "demo" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(fx.custom / "demo" / "assets/data.bin"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(fx.custom / "demo" / "link")));  // links are never extracted
  // ElementsAre checks the order as well: SKILL.md comes first and the script last.
  // assets/data.bin is installed but not sent to the model, and the link doesn't appear at all.
  EXPECT_THAT(fx.screened, ::testing::ElementsAre("demo/SKILL.md|-", "demo/references/guide.md|-", "demo/scripts/tool|x"));
  // Nothing but the installed skill is left in the custom tree.
  std::vector<std::string> left;
  // The iterator lists hidden names too, so a staging directory left behind would show up here.
  for (const auto& e : fs::directory_iterator(fx.custom)) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ::testing::ElementsAre("demo"));

  // A second install of the same name fails and leaves the first alone.
  fs::remove(a);
  // This archive has no wrapping "demo/" directory and another script, so the clash can come only
  // from the name, and a merge into the installed skill would be visible below.
  build_zip(a, {{"SKILL.md", kSkillMd}, {"scripts/other.py", "print(1)\n"}});
  auto again = fx.install(a);
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->kind, "SkillAlreadyExistsError");
  EXPECT_EQ(again.error->message, "Skill 'demo' already exists");
  EXPECT_TRUE(fs::exists(fx.custom / "demo" / "scripts/tool"));
  EXPECT_FALSE(fs::exists(fx.custom / "demo" / "scripts/other.py"));
}

// Each row is refused by one stage of the install. scan_enabled picks the stage for the same
// defect: "../evil" is a SkillSecurityScanError from the preflight when scanning is on, and a
// ValueError from the extraction when it is off, so both checks are covered.
TEST(SkillInstaller, RefusalsAsTheyAreRaised) {
  struct Case {
    std::string name;
    std::vector<Member> members;
    bool scan_enabled;
    std::string file_name;
    std::string kind;
    std::string message;  // a prefix
  };
  const std::vector<Case> cases = {
      {"suffix", {{"SKILL.md", kSkillMd}}, true, "demo.SKILL", "ValueError", "File must have .skill extension"},
      {"empty", {{"__MACOSX/", ""}, {".DS_Store", "x"}}, true, "e.skill", "ValueError", "Skill archive is empty"},
      {"traversal by preflight", {{"SKILL.md", kSkillMd}, {"../evil", "x"}}, true, "t.skill", "SkillSecurityScanError",
       "Static security scan blocked unsafe skill archive: package-path-traversal (CRITICAL) at ../evil: Archive member path traverses outside the skill root."},
      {"traversal by extraction", {{"SKILL.md", kSkillMd}, {"../evil", "x"}}, false, "t.skill", "ValueError",
       "Archive contains unsafe member path: '../evil'"},
      {"absolute by extraction", {{"SKILL.md", kSkillMd}, {"/etc/evil", "x"}}, false, "a.skill", "ValueError",
       "Archive contains unsafe member path: '/etc/evil'"},
      {"MZ named as text", {{"SKILL.md", kSkillMd}, {"notes.txt", "MZ\x90\x00"}}, false, "m.skill", "ValueError",
       "Archive contains executable binary member: 'notes.txt'"},
      {"executable needs allow", {{"SKILL.md", kSkillMd}, {"scripts/run.sh", "echo hi\n"}}, true, "x.skill", "SkillSecurityScanError",
       "Security scan rejected executable demo/scripts/run.sh: r"},
      {"critical content", {{"SKILL.md", kSkillMd}, {"scripts/run.py", "import os\nos.system('x')\n"}}, true, "c.skill",
       "SkillSecurityScanError", "Static security scan blocked skill 'demo': python-shell-exec (CRITICAL) at scripts/run.py:2"},
      {"nested SKILL.md", {{"SKILL.md", kSkillMd}, {"sub/SKILL.md", kSkillMd}}, false, "n.skill", "SkillSecurityScanError",
       "Security scan failed for skill 'demo': nested SKILL.md is not allowed at demo/sub/SKILL.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    // With "warn" for executables the scripts/run.sh row must be refused, since an executable
    // needs "allow"; the other rows are refused for reasons that don't depend on this answer.
    fx.decision_for_code = "warn";
    fx.cfg->skill_scan.enabled = c.scan_enabled;
    const fs::path a = fx.tmp.path() / c.file_name;
    build_zip(a, c.members);
    auto r = fx.install(a);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, c.kind);
    // Only the start is compared, because the scanner's messages go on with text that the rows
    // leave out.
    EXPECT_THAT(r.error->message, ::testing::StartsWith(c.message));
    EXPECT_FALSE(fs::exists(fx.custom / "demo"));
    EXPECT_FALSE(fs::exists(fx.tmp.path() / "evil"));
    EXPECT_FALSE(fs::exists("/etc/evil"));
  }
}

// A member whose headers declare 2 GB (the bytes inside are few): patched after the writer.
void declare_size(const fs::path& zipf, std::uint32_t size) {
  std::fstream f(zipf, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  // Zip headers store numbers little-endian: 0x80000000 is written as the bytes 00 00 00 80.
  auto put32 = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  };
  // The uncompressed size sits at offset 24 of a central directory header and at offset 22 of a
  // local file header. Both are patched so that the two copies agree, and for each member, so
  // SKILL.md declares the false size as well.
  for (std::size_t p = bytes.find("PK\x01\x02"); p != std::string::npos; p = bytes.find("PK\x01\x02", p + 4)) put32(p + 24);
  for (std::size_t p = bytes.find("PK\x03\x04"); p != std::string::npos; p = bytes.find("PK\x03\x04", p + 4)) put32(p + 22);
  // The patch doesn't change the length, so writing over the old bytes from the start leaves no
  // stale tail.
  f.seekp(0);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(SkillInstaller, BombsAndHugeArchivesAreBoundedAndNeverWrittenOutside) {
  TempDir tmp;
  // A highly compressed member: the extraction stops at the bound it is given.
  const fs::path bomb = tmp.path() / "bomb.skill";
  // 4 << 20 is 4194304 equal characters, which pack into very little; the bound passed below is 1
  // << 20, or 1048576 bytes, so the stop must come while this member is being unpacked.
  build_zip(bomb, {{"SKILL.md", kSkillMd}, {"assets/zeros.txt", std::string(4 << 20, '0')}});
  fs::create_directories(tmp.path() / "out");
  auto x = safe_extract_skill_archive(bomb, tmp.path() / "out", 1 << 20);
  ASSERT_FALSE(x.ok());
  EXPECT_EQ(x.error(), "ValueError:Skill archive is too large or appears highly compressed.");
  // The cut-off file is still there, so cleaning up after a failed extraction is the caller's
  // task. An overshoot of 65536 bytes is tolerated, making the limit 1114112.
  EXPECT_LE(fs::file_size(tmp.path() / "out" / "assets/zeros.txt"), std::uintmax_t{(1 << 20) + 65536});

  // A declared size of 2 GB.
  const fs::path big = tmp.path() / "big.skill";
  build_zip(big, {{"SKILL.md", kSkillMd}, {"assets/big.txt", "tiny"}});
  // Two members now declare 2147483648 bytes each while holding a few, so the findings below must
  // come from the declared sizes, not from unpacking.
  declare_size(big, 0x80000000u);
  auto pre = skillscan::scan_archive_preflight(big);
  ASSERT_TRUE(pre.ok()) << pre.error();
  EXPECT_TRUE(pre->blocked);
  std::vector<std::string> rules;
  for (const auto& f : pre->findings) rules.push_back(f.rule_id);
  // A superset match, so further findings on this archive don't fail the test.
  EXPECT_THAT(rules, ::testing::IsSupersetOf({"package-oversized-file", "package-oversized-total"}));

  // 100k members: refused before anything is written.
  std::vector<Member> many;
  many.reserve(100000);
  // The members are empty, so the byte bound can't be what refuses this archive; only the count,
  // 100000 against 4096, can.
  for (int i = 0; i < 100000; ++i) many.push_back({"f/" + std::to_string(i), ""});
  const fs::path lots = tmp.path() / "lots.skill";
  build_zip(lots, many);
  fs::create_directories(tmp.path() / "out2");
  auto y = safe_extract_skill_archive(lots, tmp.path() / "out2");
  EXPECT_EQ(y.error(), "ValueError:Skill archive contains too many entries (100000 > 4096).");
  // An empty folder shows that the count is checked before the first member is written.
  EXPECT_TRUE(fs::is_empty(tmp.path() / "out2"));
  auto p2 = skillscan::scan_archive_preflight(lots);
  ASSERT_TRUE(p2.ok());
  // The preflight reports the excess once for the whole archive, not per member; the assertion
  // also guards the index on the next line.
  ASSERT_EQ(p2->findings.size(), 1u);
  EXPECT_EQ(p2->findings[0].evidence, "100000 members");
}

// The names of what `dir` holds, hidden ones too.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> out;
  // With the error code a missing directory gives an empty list instead of an exception, so a
  // refused install passes whether or not it had created the custom root.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting makes the result comparable with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// Every header of the member `from` renamed `to` (of the same length), which no writer does: an
// archive that holds one name twice.
void rename_members(const fs::path& zipf, const std::string& from, const std::string& to) {
  // Equal length keeps the name lengths and offsets stored in the zip valid. In a helper this
  // assertion returns from the helper only, though the test is still marked as failed.
  ASSERT_EQ(from.size(), to.size());
  std::string bytes;
  {
    // The inner block closes the reader before the same file is truncated for writing.
    std::ifstream in(zipf, std::ios::binary);
    bytes.assign((std::istreambuf_iterator<char>(in)), {});
  }
  // A name occurs in the member's local header and again in the central directory, so each
  // occurrence is replaced.
  for (std::size_t p = bytes.find(from); p != std::string::npos; p = bytes.find(from, p + 1)) bytes.replace(p, from.size(), to);
  // The temporary stream closes at the end of the statement, so the file is complete when the
  // installer opens it.
  std::ofstream(zipf, std::ios::binary | std::ios::trunc) << bytes;
}

// The installer's scratch folders go where TMPDIR says while one lives.
struct TmpdirScope {
  // None means TMPDIR was not set, which differs from set but empty. The value is copied because
  // the pointer from getenv may not survive the setenv that follows.
  std::optional<std::string> was;
  explicit TmpdirScope(const fs::path& dir) {
    if (const char* v = std::getenv("TMPDIR")) was = v;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  // Restores the earlier state exactly: a variable that didn't exist is removed rather than left
  // empty.
  ~TmpdirScope() {
    if (was) ::setenv("TMPDIR", was->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
};

// Each archive a translator could be handed, as the install takes or refuses it: the refusal
// says what was wrong, and nothing of a refused archive stays in the custom tree (no skill, no
// staging copy) or in the temporary folder.
TEST(SkillInstaller, EachArchiveIsTakenOrRefusedWholeAndLeavesNoScratch) {
  // The second ": " inside the unquoted description makes the front matter invalid YAML.
  const std::string broken = "---\nname: demo\ndescription: Use: for charts\n---\nDo it.\n";
  struct Case {
    std::string name;
    std::vector<Member> members;
    std::string model_answer;  // for every file; empty: the model cannot be reached
    std::string kind;          // empty: installed
    std::string message;       // a prefix
  };
  const std::string warn = "{\"decision\":\"warn\",\"reason\":\"r\"}";
  const std::vector<Case> cases = {
      {"a sound skill", {{"demo/", ""}, {"demo/SKILL.md", kSkillMd}, {"demo/references/terms.md", "wafer"}}, warn, "", ""},
      {"a file name that begins with two dots", {{"SKILL.md", kSkillMd}, {"..notes.md", "x"}}, warn, "", ""},
      {"a link, left out", {{"SKILL.md", kSkillMd}, {"references/passwd", "/etc/passwd", true}}, warn, "", ""},
      {"a climb out", {{"SKILL.md", kSkillMd}, {"references/../../evil.md", "x"}}, warn, "SkillSecurityScanError",
       "Static security scan blocked unsafe skill archive: package-path-traversal (CRITICAL) at "},
      {"an absolute path", {{"SKILL.md", kSkillMd}, {"/tmp/evil.md", "x"}}, warn, "SkillSecurityScanError",
       "Static security scan blocked unsafe skill archive: package-absolute-path (CRITICAL) at "},
      {"broken front matter", {{"SKILL.md", broken}}, warn, "ValueError", "Invalid skill: Invalid YAML in frontmatter: "},
      {"no front matter", {{"SKILL.md", "# demo\n"}}, warn, "ValueError", "Invalid skill: No YAML frontmatter found"},
      {"a name out of form", {{"SKILL.md", "---\nname: Demo\ndescription: d\n---\n"}}, warn, "ValueError",
       "Invalid skill: Name 'Demo' should be hyphen-case"},
      {"the same member twice", {{"SKILL.md", kSkillMd}, {"references/a.md", "one"}, {"references/b.md", "two"}}, warn,
       "ValueError", "Archive contains duplicate member path: 'references/a.md'"},
      {"refused by the scanner", {{"SKILL.md", kSkillMd}, {"scripts/run.py", "import os\nos.system('x')\n"}}, warn,
       "SkillSecurityScanError", "Static security scan blocked skill 'demo': python-shell-exec (CRITICAL)"},
      {"refused by the model", {{"SKILL.md", kSkillMd}}, "{\"decision\":\"block\",\"reason\":\"injection\"}",
       "SkillSecurityScanError", "Security scan blocked skill 'demo': injection"},
      {"no model to ask", {{"SKILL.md", kSkillMd}}, "", "SkillSecurityScanError",
       "Security scan blocked skill 'demo': Security scan unavailable for skill content; manual review required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path scratch = tmp.path() / "tmp";
    fs::create_directories(scratch);
    // Must come before the install starts and after tmp is declared: destruction runs in reverse,
    // so TMPDIR is restored before the folder it names is deleted.
    TmpdirScope in_scratch(scratch);
    const fs::path custom = tmp.path() / "skills" / "custom";
    const fs::path archive = tmp.path() / "demo.skill";
    build_zip(archive, c.members);
    // The case is found by its name, so the text here must change together with the table row;
    // otherwise the archive keeps two distinct members and the row no longer tests duplicates.
    if (c.name == "the same member twice") rename_members(archive, "references/b.md", "references/a.md");
    InstallRequest rq;
    rq.archive = archive;
    rq.custom_dir = custom;
    rq.config = std::make_shared<config::AppConfig>();
    const std::string answer = c.model_answer;
    rq.moderation = [answer](nlohmann::json) -> boost::asio::awaitable<linvo::base::Result<std::string>> {
      // An error result plays the unreachable model. scan_skill_content turns it into a "block"
      // with the "unavailable" reason, which the last row expects.
      if (answer.empty()) co_return linvo::base::Error("APIConnectionError:refused");
      co_return answer;
    };
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, ainstall_skill_from_archive(std::move(rq)), boost::asio::use_future);
    io.run();
    const InstallOutcome r = fut.get();
    if (c.kind.empty()) {
      ASSERT_TRUE(r.result) << r.error->kind << ": " << r.error->message;
      EXPECT_EQ(entries_of(custom), std::vector<std::string>{"demo"});
      EXPECT_TRUE(fs::is_regular_file(custom / "demo" / "SKILL.md"));
      // symlink_status looks at the link itself. Plain exists() would follow it, and a link whose
      // target is missing would pass as absent.
      EXPECT_FALSE(fs::exists(fs::symlink_status(custom / "demo" / "references" / "passwd")));
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->kind, c.kind);
      EXPECT_THAT(r.error->message, ::testing::StartsWith(c.message));
      EXPECT_EQ(entries_of(custom), std::vector<std::string>{});
    }
    // Checked for installs and refusals alike: the temporary extraction folder must be gone either
    // way.
    EXPECT_EQ(entries_of(scratch), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(tmp.path() / "evil.md"));
  }
}

// A backslash counts as a separator and a drive prefix as absolute, on each platform. ".." is
// refused only as a whole path component, so "a/..b" is fine, and so is an empty name. The zip
// signature doesn't count as an executable prefix.
TEST(SkillInstaller, MemberNamesAndPrefixes) {
  EXPECT_TRUE(is_unsafe_zip_member("../x"));
  EXPECT_TRUE(is_unsafe_zip_member("a\\..\\x"));
  EXPECT_TRUE(is_unsafe_zip_member("C:\\x"));
  EXPECT_TRUE(is_unsafe_zip_member("/x"));
  EXPECT_FALSE(is_unsafe_zip_member(""));
  EXPECT_FALSE(is_unsafe_zip_member("a/..b"));
  EXPECT_TRUE(is_executable_binary_prefix("\xcf\xfa\xed\xfe"));
  EXPECT_TRUE(is_executable_binary_prefix("\xbf\xba\xfe\xca"));
  EXPECT_FALSE(is_executable_binary_prefix("PK\x03\x04"));
  // A name holding a single quote is wrapped in double quotes; otherwise single quotes are used.
  // Control characters are escaped, so a newline in a member name can't break a refusal text into
  // two lines.
  EXPECT_EQ(quote_member_name("it's"), "\"it's\"");
  EXPECT_EQ(quote_member_name("a\nb"), "'a\\nb'");
}

}  // namespace
}  // namespace kestrum::skillinstall
