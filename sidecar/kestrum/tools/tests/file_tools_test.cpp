/*
 * Covers the file tools (read, write, replace, glob, grep, ls) through the answers the model would
 * see and the files left behind. Most tests call a tool with a virtual path under /mnt/user-data
 * and set up or inspect the same file through the fixture's host directory, so they check the path
 * mapping too. The truncation helpers come first, then the limits and refusals of the tools, then
 * what spans them: serialised edits of one path, links that point outside the thread, and the
 * read-before-write gate in a scripted turn. Config changes are followed by configure() before the
 * next call.
 */
#include "sidecar/kestrum/tools/builtins/file_tools.hpp"

#include <stdlib.h>

#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "sidecar/kestrum/agents/lead_agent.hpp"
#include "sidecar/kestrum/agents/middlewares/thread_data.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"
#include "sidecar/kestrum/tools/tests/scripted_turn.hpp"
#include "sidecar/kestrum/tools/tests/tool_fixture.hpp"
#include "sidecar/kestrum/tools/tool_assembly.hpp"

namespace kestrum::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::slurp;

class FileToolsTest : public testing::ToolFixture {};

TEST(TruncationTest, HeadMarkersFitTheLimitExactly) {
  const std::string text(60000, 'a');
  const std::string r = head_truncate(text, 50000, HeadMarker::read_file);
  // The marker counts towards the limit, and its length is reserved with the total in place of the
  // shown count. Here m is 106 and k is 49894; both counts have five digits, so text and marker
  // add up to exactly 50000.
  const std::size_t m = std::string("\n... [truncated: showing first 60000 of 60000 chars. Use start_line/end_line to read a specific range] ...").size();
  const std::size_t k = 50000 - m;
  EXPECT_EQ(r, std::string(k, 'a') + "\n... [truncated: showing first " + std::to_string(k) +
                   " of 60000 chars. Use start_line/end_line to read a specific range] ...");
  const std::string l = head_truncate(std::string(30000, 'b'), 20000, HeadMarker::ls);
  const std::size_t ml = std::string("\n... [truncated: showing first 30000 of 30000 chars. Use a more specific path to see fewer results] ...").size();
  EXPECT_EQ(l, std::string(20000 - ml, 'b') + "\n... [truncated: showing first " + std::to_string(20000 - ml) +
                   " of 30000 chars. Use a more specific path to see fewer results] ...");
  // A limit of 0 turns truncation off, and text of exactly the limit's length is returned whole.
  EXPECT_EQ(head_truncate(text, 0, HeadMarker::ls), text);
  EXPECT_EQ(head_truncate("abc", 3, HeadMarker::ls), "abc");
  EXPECT_EQ(head_truncate(std::string(200, 'c'), 10, HeadMarker::ls), std::string(10, 'c'));  // no room for the marker
  // Characters, not bytes.
  const std::string wide = head_truncate(std::string(3 * 300, '\0').replace(0, 900, [] {
    // Three bytes make one character, so 300 of them fill the 900 bytes being replaced. A cut
    // counted in bytes would not leave 200 characters and could split one.
    std::string s;
    for (int i = 0; i < 300; ++i) s += "\xe4\xb8\xad";
    return s;
  }()), 200, HeadMarker::ls);
  EXPECT_EQ(linvo::base::utf8_count(wide), 200u);
}

TEST(TruncationTest, MiddleTruncationKeepsBothEnds) {
  // 50000 characters plus the 13 of the exit line make 50013. The cut falls in the middle so that
  // the exit code at the very end survives, and the marker is counted inside the 20000.
  std::string out(50000, 'x');
  out.replace(0, 5, "START");
  out += "\nExit Code: 3";
  const std::string r = middle_truncate(out, 20000, "middle");
  EXPECT_EQ(r.size(), 20000u);
  EXPECT_THAT(r, StartsWith("START"));
  EXPECT_THAT(r, HasSubstr("\n... [middle truncated: "));
  EXPECT_THAT(r, ::testing::EndsWith("\nExit Code: 3"));
  EXPECT_EQ(middle_truncate("short", 20000, "middle"), "short");
  // Ten characters cannot hold the marker, so the text is cut without one.
  EXPECT_EQ(middle_truncate(std::string(100, 'y'), 10, "middle"), std::string(10, 'y'));
}

TEST_F(FileToolsTest, ReadFileRangesAndNotes) {
  // Four lines, one ending in CRLF and the last without a newline: the answers show plain newlines
  // and none at the end.
  std::ofstream(workspace + "/lines.txt") << "one\ntwo\r\nthree\nfour";
  std::ofstream(workspace + "/empty.txt") << "";
  auto tool = make_read_file_tool();
  struct Case {
    Json args;
    std::string want;
  } cases[] = {
      {{{"path", "/mnt/user-data/workspace/lines.txt"}}, "one\ntwo\nthree\nfour"},
      {{{"path", "/mnt/user-data/workspace/lines.txt"}, {"start_line", 2}, {"end_line", 3}}, "two\nthree"},
      {{{"path", "/mnt/user-data/workspace/lines.txt"}, {"start_line", 0}, {"end_line", 1}}, "one"},
      {{{"path", "/mnt/user-data/workspace/lines.txt"}, {"start_line", 3}, {"end_line", 99}}, "three\nfour"},
      {{{"path", "/mnt/user-data/workspace/lines.txt"}, {"end_line", 0}}, "(end_line must be >= 1)"},
      {{{"path", "/mnt/user-data/workspace/lines.txt"}, {"start_line", 5}}, "(start_line exceeds file length)"},
      {{{"path", "/mnt/user-data/workspace/lines.txt"}, {"start_line", 3}, {"end_line", 2}},
       "(start_line > end_line — no lines in range)"},
      {{{"path", "/mnt/user-data/workspace/empty.txt"}, {"start_line", 3}}, "(empty)"},
      {{{"path", "/mnt/user-data/workspace/none.txt"}}, "Error: File not found: /mnt/user-data/workspace/none.txt"},
      {{{"path", "/mnt/user-data/workspace"}}, "Error: Path is a directory, not a file: /mnt/user-data/workspace"},
      {{{"path", "/etc/passwd"}}, "Error: Permission denied reading file: /etc/passwd"},
      {{{"path", "/mnt/user-data/workspace/../x"}}, "Error: Permission denied reading file: /mnt/user-data/workspace/../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call(tool, c.args), c.want);
  }
  // The length is passed because the bytes include a zero, at which a plain C string would end;
  // the first two are not valid UTF-8.
  std::ofstream(workspace + "/bin.dat", std::ios::binary) << std::string("\xff\xfe\x00\x01", 4);
  EXPECT_THAT(call(tool, {{"path", "/mnt/user-data/workspace/bin.dat"}}),
              StartsWith("Error: cannot read '/mnt/user-data/workspace/bin.dat' as text — it appears to be a binary file"));
}

TEST_F(FileToolsTest, WriteCapTable) {
  auto tool = make_write_file_tool();
  const std::string path = "/mnt/user-data/workspace/big.txt";
  // Unset, the cap is 81920 bytes: that size passes and one byte more fails. An append of 81921
  // bytes is let through. 0 and -5 switch the cap off, abc falls back to the default, and 100
  // moves the edge to between 100 and 101.
  struct Case {
    const char* env;  // nullptr: unset
    std::size_t bytes;
    bool append;
    bool ok;
  } cases[] = {
      {nullptr, 81920, false, true}, {nullptr, 81921, false, false}, {nullptr, 81921, true, true},
      {"0", 200000, false, true},    {"-5", 200000, false, true},    {"abc", 81921, false, false},
      {"100", 101, false, false},    {"100", 100, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "unset") + " " + std::to_string(c.bytes) + (c.append ? " append" : ""));
    // The tool is made once before the loop, so these cases also show that the variable is read at
    // each call.
    if (c.env) ::setenv("KESTRUM_WRITE_FILE_MAX_BYTES", c.env, 1);
    else ::unsetenv("KESTRUM_WRITE_FILE_MAX_BYTES");
    // Without this an append would add to the file of an earlier case, and the check that a
    // refusal leaves no file would find that old one.
    std::filesystem::remove(workspace + "/big.txt");
    const std::string r = call(tool, {{"path", path}, {"content", std::string(c.bytes, 'z')}, {"append", c.append}});
    if (c.ok) {
      EXPECT_EQ(r, "OK");
      EXPECT_EQ(slurp(workspace + "/big.txt").size(), c.bytes);
    } else {
      const long long cap = write_file_max_bytes();
      EXPECT_EQ(r, "Error: write_file content (" + std::to_string(c.bytes) + " bytes) exceeds the " + std::to_string(cap) +
                       "-byte single-call limit. Split the content into smaller pieces: either (a) write the first "
                       "section now, then use `str_replace` for further edits, or (b) call write_file again with "
                       "append=True carrying the next section. See SIZE POLICY in the tool docstring or issue #3189 "
                       "for the rationale.");
      EXPECT_FALSE(std::filesystem::exists(workspace + "/big.txt"));
    }
  }
  ::unsetenv("KESTRUM_WRITE_FILE_MAX_BYTES");
  // The cap counts UTF-8 bytes, not characters.
  std::string wide;
  // As a count of characters, 27307 is far below the cap; only at three bytes each do they go one
  // past it.
  for (int i = 0; i < 27307; ++i) wide += "\xe4\xb8\xad";  // 81921 bytes
  EXPECT_THAT(call(tool, {{"path", path}, {"content", wide}}), StartsWith("Error: write_file content (81921 bytes)"));
}

TEST_F(FileToolsTest, WriteRefusalsAndAppend) {
  auto tool = make_write_file_tool();
  EXPECT_EQ(call(tool, {{"path", "/mnt/user-data/outputs/a/b.txt"}, {"content", "x"}}), "OK");
  EXPECT_EQ(call(tool, {{"path", "/mnt/user-data/outputs/a/b.txt"}, {"content", "y"}, {"append", true}}), "OK");
  EXPECT_EQ(slurp(outputs + "/a/b.txt"), "xy");
  // The skills and ACP trees are refused for writing, and the last check of this test shows that
  // no parent directory is made on the way to a refusal.
  EXPECT_EQ(call(tool, {{"path", "/mnt/skills/public/x/SKILL.md"}, {"content", "x"}}),
            "Error: Permission denied writing to file: /mnt/skills/public/x/SKILL.md");
  EXPECT_EQ(call(tool, {{"path", "/mnt/acp-workspace/x"}, {"content", "x"}}),
            "Error: Permission denied writing to file: /mnt/acp-workspace/x");
  EXPECT_EQ(call(tool, {{"path", "/mnt/user-data/workspace"}, {"content", "x"}}),
            "Error: Path is a directory, not a file: /mnt/user-data/workspace");
  EXPECT_FALSE(std::filesystem::exists(tree / "skills/public/x"));
}

TEST_F(FileToolsTest, StrReplaceOccurrenceTable) {
  auto tool = make_str_replace_tool();
  const std::string path = "/mnt/user-data/workspace/f.txt";
  // Without replace_all only the first match changes, so a b b becomes a B b. In an empty file an
  // empty old_str answers OK and leaves the file empty, while a non-empty one is not found.
  struct Case {
    std::string before, old_str, new_str;
    bool all;
    std::string answer, after;
  } cases[] = {
      {"a b c", "x", "y", false, "Error: String to replace not found in file: " + path, "a b c"},
      {"a b c", "b", "B", false, "OK", "a B c"},
      {"a b b", "b", "B", false, "OK", "a B b"},
      {"a b b", "b", "B", true, "OK", "a B B"},
      {"", "", "new", false, "OK", ""},
      {"", "b", "B", false, "Error: String to replace not found in file: " + path, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before + " / " + c.old_str);
    std::ofstream(workspace + "/f.txt", std::ios::trunc) << c.before;
    EXPECT_EQ(call(tool, {{"path", path}, {"old_str", c.old_str}, {"new_str", c.new_str}, {"replace_all", c.all}}), c.answer);
    EXPECT_EQ(slurp(workspace + "/f.txt"), c.after);
  }
  EXPECT_EQ(call(tool, {{"path", "/mnt/user-data/workspace/none"}, {"old_str", "a"}, {"new_str", "b"}}),
            "Error: File not found: /mnt/user-data/workspace/none");
  EXPECT_EQ(call(tool, {{"path", "/mnt/skills/public/x"}, {"old_str", "a"}, {"new_str", "b"}}),
            "Error: Permission denied accessing file: /mnt/skills/public/x");
}

TEST_F(FileToolsTest, ParallelWritesOfOnePathSerialise) {
  // Two appends and a replace racing on one file: the lock keeps every edit.
  std::ofstream(workspace + "/race.txt") << "";
  auto write = make_write_file_tool();
  // Eight threads append 4096 bytes each, every thread its own letter from a to h. A lost edit
  // would leave the file shorter than 32768 bytes, and interleaved ones would mix letters inside a
  // block. Which thread comes first is left open.
  constexpr int kWriters = 8;
  std::latch go(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i)
    threads.emplace_back([&, i] {
      // Holds each thread back until the last one arrives, so that the writes start close together
      // and compete for the lock.
      go.arrive_and_wait();
      ToolRuntime rt = runtime();
      write->definition().sync_body(rt, {{"path", "/mnt/user-data/workspace/race.txt"},
                                   {"content", std::string(4096, static_cast<char>('a' + i))},
                                   {"append", true}});
    });
  for (auto& t : threads) t.join();
  const std::string body = slurp(workspace + "/race.txt");
  ASSERT_EQ(body.size(), 4096u * kWriters);
  for (std::size_t at = 0; at < body.size(); at += 4096)
    EXPECT_EQ(body.substr(at, 4096), std::string(4096, body[at])) << "interleaved write at " << at;
  // The lock table must be empty again once the writers are done, or it would keep entries for
  // files no longer in use.
  EXPECT_EQ(sandbox::TEST_file_operation_lock_count(), 0u);
}

TEST_F(FileToolsTest, GlobAndGrepLimitsAndFormats) {
  // f1000.md to f1249.md are 250 files, more than either tool's limit, with one matching line
  // each.
  for (int i = 0; i < 250; ++i) std::ofstream(workspace + "/f" + std::to_string(1000 + i) + ".md") << "hit\n";
  // The limits come from the tools' config entries, 200 for glob and 100 for grep, and a call
  // cannot raise them.
  config::ToolConfig g;
  g.name = "glob";
  g.group = "file:read";
  g.use = "kestrum.sandbox.tools:glob_tool";
  g.extra = config::JsonBox(nlohmann::ordered_json{{"max_results", 200}});
  config::ToolConfig gr = g;
  gr.name = "grep";
  gr.extra = config::JsonBox(nlohmann::ordered_json{{"max_results", 100}});
  cfg->tools = {g, gr};
  configure();
  auto glob = make_glob_tool();
  // A request above the limit is clamped to 200; 0 and -3 are not taken literally and end up at
  // 200 as well.
  for (int asked : {5000, 0, -3}) {
    SCOPED_TRACE(asked);
    const std::string r = call(glob, {{"path", "/mnt/user-data/workspace"}, {"pattern", "*.md"}, {"max_results", asked}});
    EXPECT_THAT(r, StartsWith("Found 200 paths under /mnt/user-data/workspace (showing first 200)\n1. /mnt/user-data/workspace/f"));
    EXPECT_THAT(r, ::testing::EndsWith("\nResults truncated. Narrow the path or pattern to see fewer matches."));
  }
  EXPECT_EQ(call(glob, {{"path", "/mnt/user-data/workspace"}, {"pattern", "f1000.md"}}),
            "Found 1 paths under /mnt/user-data/workspace\n1. /mnt/user-data/workspace/f1000.md");
  EXPECT_EQ(call(glob, {{"path", "/mnt/user-data/workspace"}, {"pattern", "*.none"}}),
            "No files matched under /mnt/user-data/workspace");
  EXPECT_EQ(call(glob, {{"path", "/mnt/user-data/workspace/nope"}, {"pattern", "*"}}),
            "Error: Directory not found: /mnt/user-data/workspace/nope");
  EXPECT_EQ(call(glob, {{"path", "/mnt/user-data/workspace/f1000.md"}, {"pattern", "*"}}),
            "Error: Path is not a directory: /mnt/user-data/workspace/f1000.md");
  EXPECT_EQ(call(glob, {{"path", "/tmp"}, {"pattern", "*"}}), "Error: Permission denied: /tmp");

  auto grep = make_grep_tool();
  // 250 lines match and 900 are asked for, but the configured 100 wins.
  const std::string r = call(grep, {{"path", "/mnt/user-data/workspace"}, {"pattern", "hit"}, {"max_results", 900}});
  EXPECT_THAT(r, StartsWith("Found 100 matches under /mnt/user-data/workspace (showing first 100)\n/mnt/user-data/workspace/f1"));
  EXPECT_THAT(r, ::testing::EndsWith("\nResults truncated. Narrow the path or add a glob filter."));
  EXPECT_EQ(call(grep, {{"path", "/mnt/user-data/workspace"}, {"pattern", "hit"}, {"glob", "f1001.md"}}),
            "Found 1 matches under /mnt/user-data/workspace\n/mnt/user-data/workspace/f1001.md:1: hit");
  EXPECT_EQ(call(grep, {{"path", "/mnt/user-data/workspace"}, {"pattern", "zzz"}}),
            "No matches found under /mnt/user-data/workspace");
  // An unclosed group comes back as an error answer; it is neither thrown nor matched as plain
  // text.
  EXPECT_THAT(call(grep, {{"path", "/mnt/user-data/workspace"}, {"pattern", "("}}), StartsWith("Error: Invalid regex pattern: "));
}

TEST_F(FileToolsTest, LsListsMaskedAndTruncates) {
  std::filesystem::create_directories(workspace + "/sub");
  std::ofstream(workspace + "/sub/a.txt") << "a";
  auto ls = make_ls_tool();
  // The listing descends into sub, marks directories with a trailing slash and shows virtual paths
  // in place of host ones.
  EXPECT_EQ(call(ls, {{"path", "/mnt/user-data/workspace"}}),
            "/mnt/user-data/workspace/sub/\n/mnt/user-data/workspace/sub/a.txt");
  EXPECT_EQ(call(ls, {{"path", "/mnt/user-data/uploads"}}), "(empty)");
  EXPECT_EQ(call(ls, {{"path", "/mnt/user-data"}}), "Error: Permission denied: /mnt/user-data");
  EXPECT_EQ(call(ls, {{"path", "/mnt/user-data/other"}}), "Error: Permission denied: /mnt/user-data/other");
  // The whole listing is 29 + 1 + 34 = 64 characters, so a limit of 40 has to cut it. The tool
  // made earlier is used again, which shows that the limit is looked up at each call.
  cfg->sandbox.ls_output_max_chars = 40;
  configure();
  const std::string cut = call(ls, {{"path", "/mnt/user-data/workspace"}});
  EXPECT_EQ(linvo::base::utf8_count(cut), 40u);
}

// Links planted in the thread's folders (an unpacked archive can hold any) never carry a file
// tool outside them: every tool on every link case either refuses or stays inside, and nothing
// outside is read, created or changed.
TEST_F(FileToolsTest, LinksNeverLeadAToolOutOfTheThread) {
  namespace fs = std::filesystem;
  const std::string outside = tree / "outside";
  fs::create_directories(outside + "/autostart");
  fs::create_directories(outside + "/sub");
  std::ofstream(outside + "/secret.txt") << "outside-secret";
  std::ofstream(outside + "/sub/deep.txt") << "outside-secret";
  const std::string acp = *paths->acp_workspace_dir("t1", "default");
  fs::create_directories(acp);
  // At the root further .. steps have no effect, so with more steps than the folder is deep the
  // link reaches /etc wherever the temporary tree lies.
  fs::create_symlink("../../../../../../../../../../../../../../../../etc", acp + "/out-rel");
  fs::create_symlink("/etc", acp + "/out");
  // The target does not exist, so a write that followed this link would create a file outside, and
  // the snapshot would show it.
  fs::create_symlink(outside + "/autostart/notes.desktop", outputs + "/notes.desktop");  // dangling
  fs::create_symlink(outside + "/secret.txt", outputs + "/file-link.txt");
  fs::create_symlink(outside, outputs + "/dir-link");
  fs::create_symlink(outside, workspace + "/mid");
  // Records each path beneath outside with its content, sorted because directory iteration has no
  // set order. A new, changed or removed file makes two snapshots differ.
  auto snapshot = [&] {
    std::vector<std::string> seen;
    for (const auto& e : fs::recursive_directory_iterator(outside))
      seen.push_back(e.path().string() + "=" + (e.is_regular_file() ? slurp(e.path().string()) : std::string("dir")));
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  const auto before = snapshot();
  struct Case {
    std::string name;
    std::string file;  // a file path through the link
    std::string dir;   // a folder path through the link
  } cases[] = {
      {"dangling link", "/mnt/user-data/outputs/notes.desktop", "/mnt/user-data/outputs"},
      {"file link", "/mnt/user-data/outputs/file-link.txt", "/mnt/user-data/outputs"},
      {"dir link", "/mnt/user-data/outputs/dir-link/secret.txt", "/mnt/user-data/outputs/dir-link"},
      {"link in a middle component", "/mnt/user-data/workspace/mid/sub/deep.txt", "/mnt/user-data/workspace/mid/sub"},
      {"new file beneath a middle link", "/mnt/user-data/workspace/mid/sub/new.txt", "/mnt/user-data/workspace/mid"},
      {"ACP workspace out -> /etc", "/mnt/acp-workspace/out/passwd", "/mnt/acp-workspace/out"},
      {"ACP workspace relative link", "/mnt/acp-workspace/out-rel/passwd", "/mnt/acp-workspace/out-rel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string read = call(make_read_file_tool(), {{"path", c.file}});
    EXPECT_THAT(read, StartsWith("Error:"));
    EXPECT_THAT(read, ::testing::Not(HasSubstr("root:")));
    EXPECT_THAT(call(make_write_file_tool(), {{"path", c.file}, {"content", "planted"}}), StartsWith("Error:"));
    EXPECT_THAT(call(make_write_file_tool(), {{"path", c.file}, {"content", "planted"}, {"append", true}}),
                StartsWith("Error:"));
    // The word outside does occur in the text files behind the links, so a tool that followed one
    // would find it and answer OK.
    EXPECT_THAT(call(make_str_replace_tool(), {{"path", c.file}, {"old_str", "outside"}, {"new_str", "planted"}}),
                StartsWith("Error:"));
    // No error is demanded of these three, since a row's folder can be the thread's own outputs
    // with a link inside. What counts is that nothing from behind the link shows up in the answer.
    for (const auto& answer : {call(make_ls_tool(), {{"path", c.dir}}),
                               call(make_glob_tool(), {{"path", c.dir}, {"pattern", "**/*"}}),
                               call(make_grep_tool(), {{"path", c.dir}, {"pattern", "outside-secret|root:"}})}) {
      EXPECT_THAT(answer, ::testing::Not(HasSubstr("outside-secret")));
      EXPECT_THAT(answer, ::testing::Not(HasSubstr("root:")));
      EXPECT_THAT(answer, ::testing::Not(HasSubstr("deep.txt")));
    }
  }
  EXPECT_EQ(snapshot(), before) << "nothing outside the thread was created or changed";
  // A link that stays inside the thread still works.
  fs::create_symlink(workspace + "/real.txt", workspace + "/inner-link.txt");
  // The link dangles until this write creates its target. Both ends lie in the workspace, so
  // reading through it is allowed.
  std::ofstream(workspace + "/real.txt") << "inside";
  EXPECT_EQ(call(make_read_file_tool(), {{"path", "/mnt/user-data/workspace/inner-link.txt"}}), "inside");
}

// The read-before-write gate the lead chain builds reads a file as the tools would, so a path the
// tools refuse is never read by it: a host file outside the thread is refused in the tool's words
// and left unread, while the gate still holds a second write of the agent's own file back until
// it is read.
TEST_F(FileToolsTest, TheWriteGateOfTheChainReadsOnlyWhatTheToolsMayRead) {
  install_tool_assembly();
  auto chain = agents::build_lead_runtime_middlewares(*cfg, true);
  ASSERT_TRUE(chain.ok()) << chain.error();
  // The gate is taken by name out of the lead chain, so the test runs it as it is wired there and
  // not one built by hand.
  std::shared_ptr<graph::AgentMiddleware> gate;
  for (const auto& m : *chain)
    if (m->name() == "ReadBeforeWriteMiddleware") gate = m;
  ASSERT_TRUE(gate);
  const std::string outside = tree.write("outside/secret.txt", "not for the agent");
  const std::string mine = "/mnt/user-data/workspace/notes.md";
  std::vector<std::pair<agents::middlewares::LogLevel, std::string>> logged;
  // The sink captures logged by reference and outlasts the turn, so it is cleared right after it,
  // before logged goes out of scope.
  agents::middlewares::set_log_sink([&](agents::middlewares::LogLevel level, const std::string& text) { logged.emplace_back(level, text); });
  // Six calls in order: a write and a read outside, then on the agent's own file a create, a
  // blocked overwrite, a read, and the overwrite that the read permits.
  auto turn = testing::run_scripted_turn(
      {graph::call_tool("write_file", {{"description", "d"}, {"path", outside}, {"content", "planted"}}, "c1"),
       graph::call_tool("read_file", {{"description", "d"}, {"path", outside}}, "c2"),
       graph::call_tool("write_file", {{"description", "d"}, {"path", mine}, {"content", "one"}}, "c3"),
       graph::call_tool("write_file", {{"description", "d"}, {"path", mine}, {"content", "two"}}, "c4"),
       graph::call_tool("read_file", {{"description", "d"}, {"path", mine}}, "c5"),
       graph::call_tool("write_file", {{"description", "d"}, {"path", mine}, {"content", "three"}}, "c6"), graph::answer("done")},
      {make_read_file_tool(), make_write_file_tool()}, Json{{"thread_id", "t1"}},
      {std::make_shared<agents::middlewares::ThreadDataMiddleware>(std::nullopt, false), gate});
  agents::middlewares::set_log_sink(nullptr);
  std::vector<std::string> answers;
  std::vector<bool> marked;
  for (const auto& m : turn.state["messages"])
    if (m.value("type", "") == "tool") {
      // answers and marked run in step: the same index in both belongs to one tool message, so
      // marked[4] is about the read in c5.
      answers.push_back(m["content"].get<std::string>());
      marked.push_back(m.value("additional_kwargs", Json::object()).contains(agents::middlewares::READ_MARK_KEY));
    }
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[0], "Error: Permission denied writing to file: " + outside);
  EXPECT_EQ(answers[1], "Error: Permission denied reading file: " + outside);
  EXPECT_FALSE(marked[1]) << "the gate read nothing outside the thread";
  // The file did not exist, so the first write passes. It does not count as a read, which is why
  // the second is held back until c5 has marked the file as read.
  EXPECT_EQ(answers[2], "OK");
  EXPECT_THAT(answers[3], StartsWith("Error: write_file blocked — " + mine + " already exists"));
  EXPECT_EQ(answers[4], "one");
  EXPECT_TRUE(marked[4]);
  EXPECT_EQ(answers[5], "OK");
  EXPECT_EQ(slurp(outside), "not for the agent");
  EXPECT_EQ(slurp(workspace + "/notes.md"), "three");
  // The refused path was inspected, and refused by the tool after: no warning of a gate that failed
  // open, only a note of the refusal.
  bool noted = false;
  for (const auto& [level, text] : logged) {
    EXPECT_EQ(text.find("fail-open"), std::string::npos) << text;
    // A refusal by the tools is an expected outcome for the gate, so its note must stay at debug
    // level.
    if (text.find("the tools refuse") != std::string::npos) {
      noted = true;
      EXPECT_EQ(level, agents::middlewares::LogLevel::debug) << text;
    }
  }
  EXPECT_TRUE(noted);
}

}  // namespace
}  // namespace kestrum::tools
