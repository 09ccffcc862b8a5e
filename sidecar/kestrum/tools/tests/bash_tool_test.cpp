/*
 * Checks the bash tool in the order a command passes through it: the path check on the command
 * text, the translation of virtual folders to host folders, the run, and the masking of what comes
 * back. The check and the translation work on text alone, so tables of commands cover them, and
 * real bash serves as the reference for how quoted words are read. The last test runs the
 * assembled tool in the fixture's workspace.
 */
#include "sidecar/kestrum/tools/builtins/bash_tool.hpp"

#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/sandbox/provider.hpp"
#include "sidecar/kestrum/tools/tests/tool_fixture.hpp"

namespace kestrum::tools {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class BashToolTest : public testing::ToolFixture {};

// Each row is checked against the exact refusal, so the table also fixes which rule speaks when
// several could: "ls ../x" is reported as traversal, and "cd /tmp" as a directory change, not as
// an absolute path.
TEST_F(BashToolTest, CommandCheckTable) {
  const std::string advice = ". Use paths under /mnt/user-data";
  const std::string traversal = "Access denied: path traversal detected";
  // Rows that look alike mark the borders of the rules. "a..b" passes because ".." must be a whole
  // path segment. /dev/null and /dev/stderr pass while /dev/tcp and /dev/udp do not. ".." inside
  // an https URL is no traversal, and "/devices/{id}/port" passes while "/etc/{a,b}" is refused. A
  // path given twice is named once, so /etc/hosts, /var/log/x, /etc/hosts lists two paths.
  struct Case {
    std::string command;
    std::string refusal;  // empty: passes
  } cases[] = {
      {"cd ..", traversal},
      {"ls ../x", traversal},
      {"cat a..b", ""},
      {"cd /tmp", "Unsafe working directory change in command: cd /tmp" + advice},
      {"cd /mnt/user-data/outputs", ""},
      {"cd", "Unsafe working directory change in command: cd" + advice},
      {"cd -", "Unsafe working directory change in command: cd" + advice},
      {"cd ~", "Unsafe working directory change in command: cd ~" + advice},
      {"cd $HOME", "Unsafe working directory change in command: cd $HOME" + advice},
      {"cd -P sub && ls", ""},
      {"command cd /tmp", "Unsafe working directory change in command: cd /tmp" + advice},
      {"pushd /etc", "Unsafe working directory change in command: pushd /etc" + advice},
      {"cat /etc/hosts", "Unsafe absolute paths in command: /etc/hosts" + advice},
      {"cat /etc/hosts /var/log/x /etc/hosts", "Unsafe absolute paths in command: /etc/hosts, /var/log/x" + advice},
      {"ls /", "Unsafe absolute paths in command: /" + advice},
      {"FOO=1 rm -rf /", "Unsafe absolute paths in command: /" + advice},
      {"echo hi; ls / > out", "Unsafe absolute paths in command: /" + advice},
      {"/bin/sh -c 'echo hi' > /dev/null", ""},
      {"curl -s https://example.com/a/b?c=/d", ""},
      {"git clone https://example.com/x/../y", ""},
      {"echo /etc/{a,b}", "Unsafe absolute paths in command: /etc/{a,b}" + advice},
      {"echo \"/devices/{id}/port\"", ""},
      {"cat /mnt/user-data/workspace/a.txt /mnt/skills/public/x/SKILL.md", ""},
      {"cat < /dev/tcp/127.0.0.1/80", "Unsafe absolute paths in command: /dev/tcp/127.0.0.1/80" + advice},
      {"exec 3<>/dev/udp/10.0.0.1/53", "Unsafe absolute paths in command: /dev/udp/10.0.0.1/53" + advice},
      {"echo x > /dev/stderr", ""},
      {"cat file:///etc/passwd", "Unsafe file:// URL in command: file:///etc/passwd" + advice},
      {"cat FILE://x", "Unsafe file:// URL in command: FILE://x" + advice},
      {"echo $(cd .. && ls)", "Unsafe working directory change in command substitution" + advice},
      {"echo $(pushd /tmp)", "Unsafe working directory change in command substitution" + advice},
      {"echo 'unclosed /etc/x", "Unsafe absolute paths in command: /etc/x" + advice},
      {"if true; then cd /tmp; fi", "Unsafe working directory change in command: cd /tmp" + advice},
  };
  // Refusals must carry the permission kind, since the tools word their answers by kind and not by
  // the text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = validate_local_bash_command_paths(c.command, thread_data());
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << r.failure().text;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.failure().text, c.refusal);
      EXPECT_EQ(r.failure().kind, FailureKind::permission);
    }
  }
  // Even a harmless "ls" is refused without thread data, because there are then no thread folders
  // to check against.
  auto none = validate_local_bash_command_paths("ls", std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.failure().text, "Thread data not available for local sandbox");
}

// What bash itself makes of a command's words, quotes removed: printf shows each one.
std::string shell_words(const std::string& command) {
  // printf repeats its format for every argument, so "cat a" prints "<cat><a>". The command's
  // words are only arguments here and cat does not run. Pass plain words only: an operator or a
  // substitution in the command would still act.
  const std::string script = "printf '<%s>' " + command;
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so each one becomes '\'' : close, an escaped
  // quote, open again. The script thus passes through the shell that popen starts and reaches bash
  // unchanged.
  for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  FILE* p = ::popen(("/bin/bash -c " + quoted + " 2>/dev/null").c_str(), "r");
  std::string out;
  char buf[512];
  // If popen fails, p is null, the loop does not run and the result is an empty string, which then
  // fails the caller's comparison.
  for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (p) ::pclose(p);
  return out;
}

// Quoting does not hide a path from the scan: it reads the words the shell will run. Each case
// shows those words as bash gives them.
TEST_F(BashToolTest, QuotingCasesAreScannedAsTheShellRunsThem) {
  const std::string passwd = "/etc/passwd";
  struct Case {
    std::string command;
    std::string shell_runs;  // the words bash passes on
    std::string refused;     // a path the refusal must name; empty: passes
  } cases[] = {
      {"cat /''etc/passwd", "<cat></etc/passwd>", passwd},
      {"cat \"/\"etc/passwd", "<cat></etc/passwd>", passwd},
      {"cat /\"etc\"/passwd", "<cat></etc/passwd>", passwd},
      {"cat '/etc'/passwd", "<cat></etc/passwd>", passwd},
      {"cat \\/etc/passwd", "<cat></etc/passwd>", passwd},
      {"cat /e''tc/pass''wd", "<cat></etc/passwd>", passwd},
      {"cat \"/etc/passwd\"", "<cat></etc/passwd>", passwd},
      {"cat '/mnt/user-data/workspace/a b.txt'", "<cat></mnt/user-data/workspace/a b.txt>", ""},
      {"echo 'a:'/x", "<echo><a:/x>", "/x"},
      {"echo \"/devices/{id}/port\"", "<echo></devices/{id}/port>", ""},
      {"curl -s https://example.com/a/b?c=/d", "<curl><-s><https://example.com/a/b?c=/d>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The expected words are first confirmed with bash itself, so a wrong assumption about quoting
    // fails here and is not mistaken for a fault of the scan.
    EXPECT_EQ(shell_words(c.command), c.shell_runs);
    auto r = validate_local_bash_command_paths(c.command, thread_data());
    if (c.refused.empty()) {
      EXPECT_TRUE(r.ok()) << r.failure().text;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.failure().text, StartsWith("Unsafe absolute paths in command: "));
      // Looks for the path inside the refusal instead of comparing the whole text, so a refusal
      // that names further paths would pass too.
      EXPECT_THAT(r.failure().text, HasSubstr(c.refused));
    }
  }
  // Bytes no scan can read: a NUL ends the text for the shell, ill-formed UTF-8 stops every pattern.
  for (const std::string& bad : {std::string("cat /etc/passwd\0 x", 18), std::string("cat /mnt/user-data/\xff /etc/passwd")}) {
    // The explicit length 18 keeps the NUL and the " x" after it; built from the literal alone,
    // the string would end after 15 characters. Both commands also name /etc/passwd, yet the
    // refusal expected is the one for unreadable text, not the one for absolute paths.
    SCOPED_TRACE(bad);
    auto r = validate_local_bash_command_paths(bad, thread_data());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure().kind, FailureKind::permission);
    EXPECT_THAT(r.failure().text, StartsWith("Unsafe command: "));
  }
}

// A host folder with a space stays one word, in whatever quoting the path stood; the virtual
// folder inside another word or a URL is no path of ours and is left alone.
TEST_F(BashToolTest, TranslatedHostPathsAreQuotedForTheirPlace) {
  // The fields are in the order workspace, uploads, outputs, and each folder contains a space, so
  // a missing quote would split the path in two.
  const ThreadData spaced{"/home/u/My Data/ws", "/home/u/My Data/up", "/home/u/My Data/out"};
  struct Case {
    std::string command;
    std::string translated;
  } cases[] = {
      {"ls /mnt/user-data/workspace/*.txt", "ls '/home/u/My Data/ws'/*.txt"},
      {"cat \"/mnt/user-data/outputs/a b\"", "cat \"/home/u/My Data/out/a b\""},
      {"cat '/mnt/user-data/uploads/x'", "cat '/home/u/My Data/up/x'"},
      {"X=/mnt/user-data/workspace/f cmd", "X='/home/u/My Data/ws'/f cmd"},
      {"curl http://host/mnt/user-data/workspace/x", "curl http://host/mnt/user-data/workspace/x"},
      {"echo abc/mnt/user-data/workspace", "echo abc/mnt/user-data/workspace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(replace_virtual_paths_in_command(c.command, spaced), c.translated);
  }
  // A quoted folder and a bare pattern still form one word. Bash leaves a pattern without a match
  // as it stands, so the output shows that word whole.
  EXPECT_EQ(shell_words("cat '/home/u/My Data/ws'/*.none"), "<cat></home/u/My Data/ws/*.none>");
}

TEST_F(BashToolTest, LexerSplitsOperatorsAndFallsBackOnBadQuotes) {
  // Operators end a word even without spaces, "&&" stays one token, quotes are removed from 'x y',
  // and the newline becomes ";" so that the next line counts as a new command.
  EXPECT_THAT(split_command_tokens("a&&b|c 'x y'>f\nz"),
              ::testing::ElementsAre("a", "&&", "b", "|", "c", "x y", ">", "f", ";", "z"));
  // With an unclosed quote the text is still split, but the quote character stays in the token.
  EXPECT_THAT(split_command_tokens("echo 'open"), ::testing::ElementsAre("echo", "'open"));
  // A "#" inside a word does not start a comment, and an escaped quote within double quotes
  // becomes a plain one.
  EXPECT_THAT(split_command_tokens("echo a#b \"q\\\"t\""), ::testing::ElementsAre("echo", "a#b", "q\"t"));
}

TEST_F(BashToolTest, TranslationQuotingAndSecretMasking) {
  EXPECT_EQ(replace_virtual_paths_in_command("cat /mnt/user-data/workspace/a.txt > /mnt/user-data/outputs/b", thread_data()),
            "cat " + workspace + "/a.txt > " + outputs + "/b");
  // The virtual root must end at a path boundary: "/mnt/user-data-x" merely shares its first
  // characters. The skills path on the next line is not user data and is left as it is too.
  EXPECT_EQ(replace_virtual_paths_in_command("echo /mnt/user-data-x", thread_data()), "echo /mnt/user-data-x");
  EXPECT_EQ(replace_virtual_paths_in_command("cat /mnt/skills/public/a", thread_data()), "cat /mnt/skills/public/a");
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("a/b-c.d"), "a/b-c.d");
  // Here a single quote is written as '"'"' : close, the quote inside double quotes, open again.
  EXPECT_EQ(shell_quote("it's x"), "'it'\"'\"'s x'");
  // The values probe length and overlap. "seven77" has 7 characters and stays, while "eight888"
  // has 8 and is masked. C begins with B's value, so the longer one has to be replaced first;
  // otherwise "[redacted]-longer" would be left over.
  std::map<std::string, std::string> secrets = {{"A", "seven77"}, {"B", "eight888"}, {"C", "eight888-longer"}};
  EXPECT_EQ(mask_secret_values("seven77 eight888 eight888-longer", secrets), "seven77 [redacted] [redacted]");
  EXPECT_EQ(mask_secret_values("x", std::nullopt), "x");
}

TEST_F(BashToolTest, RunsInTheWorkspaceWithMaskedOutput) {
  auto bash = make_bash_tool();
  // The temporary stream is destroyed at the end of this statement, which writes the file out
  // before the command reads it.
  std::ofstream(workspace + "/in.txt") << "payload";
  EXPECT_EQ(call(bash, {{"command", "cat /mnt/user-data/workspace/in.txt"}}), "payload");
  // Shows two things at once: the command starts in the thread's workspace, and the host path that
  // pwd prints is turned back into the virtual one.
  EXPECT_EQ(call(bash, {{"command", "pwd"}}), "/mnt/user-data/workspace\n");
  EXPECT_EQ(call(bash, {{"command", "cat /etc/hosts"}}),
            "Error: Unsafe absolute paths in command: /etc/hosts. Use paths under /mnt/user-data");

  ToolRuntime rt = runtime();
  // The body is called directly with this runtime, because the values travel in its context. The
  // command reads them as environment variables; the 8-character one is masked in the output and
  // the 7-character one is not.
  rt.context["__active_skill_secrets"] = {{"LONG_SECRET", "s3cr3tXY"}, {"SHORT_SECRET", "pw12345"}};
  EXPECT_EQ(bash->definition().sync_body(rt, {{"command", "echo $LONG_SECRET $SHORT_SECRET"}}).text, "[redacted] pw12345\n");

  // The command prints 50000 characters and the result is exactly 20000, with the truncation note
  // counted in. The cut is in the middle, so the exit code at the end survives.
  const std::string big = call(bash, {{"command", "head -c 50000 /dev/zero | tr '\\000' x; exit 3"}});
  EXPECT_EQ(big.size(), 20000u);
  EXPECT_THAT(big, HasSubstr("\n... [middle truncated: "));
  EXPECT_THAT(big, EndsWith("Exit Code: 3"));

  // The tool was built before this change and still refuses, so the setting is read at the time of
  // the call. The step comes last because no command runs in this configuration afterwards.
  cfg->sandbox.allow_host_bash = false;
  configure();
  EXPECT_EQ(call(bash, {{"command", "true"}}), std::string("Error: ") + sandbox::LOCAL_HOST_BASH_DISABLED_MESSAGE);
}

}  // namespace
}  // namespace kestrum::tools
