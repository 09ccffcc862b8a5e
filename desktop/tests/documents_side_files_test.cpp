// Per-document side files at the level of the bodies: settings merges under the document lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>

#include <functional>
#include <set>
#include <thread>

#include "base/fs.hpp"
#include "desktop/src/documents/side_files.hpp"
#include "desktop/tests/docs_test_env.hpp"

namespace linvo::app {
namespace {

namespace fs = std::filesystem;
using testing::DocsEnv;
using testing::read_text;
using testing::write_text;
using Json = nlohmann::json;

// One side file's save as the tests below drive it: what it writes and the content it replaces.
struct SideKind {
  const char* suffix;
  // Takes the document's path without the suffix; the result's kept_aside names the file the old
  // content was moved to, if it was moved.
  std::function<base::Result<documents::SideFileSaved>(const shell::AppConfig&, const std::string&)> save;
  std::vector<std::string> broken;    // contents its load falls back to the default for
  std::vector<std::string> accepted;  // contents its load reads
};

std::vector<SideKind> side_kinds() {
  // A text cut off midway, bytes that are not UTF-8, a trailing comma and an unfinished literal:
  // none of them parses as JSON, so they are broken for every kind.
  const std::vector<std::string> unreadable = {"{\"queries\":[{\"q\":\"权利要求\"", "\xff\xfe{}", "[1,2,]", "nul"};
  // Puts the shared unparsable texts before a kind's own broken ones, which are valid JSON of the
  // wrong shape.
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), unreadable.begin(), unreadable.end());
    return extra;
  };
  // The first three kinds are broken by unparsable text alone: a bare 42 is readable as a queries
  // file, and saving over it keeps nothing aside. The last two also check the shape, so one number
  // in a list of strings makes the whole file unreadable.
  return {
      {".queries.json", [](auto& c, auto& p) { return documents::save_queries(c, p, Json{{"queries", Json::array()}}); },
       unreadable, {"42", R"({"queries":[]})"}},
      {".ruledrafts.json", [](auto& c, auto& p) { return documents::save_rule_drafts(c, p, Json{{"drafts", Json::array()}}); },
       unreadable, {"null"}},
      {".correctiongroups.json", [](auto& c, auto& p) { return documents::save_correction_groups(c, p, Json::array()); },
       unreadable, {R"([{"g":1}])"}},
      {".mechignore.json", [](auto& c, auto& p) { return documents::save_mech_ignore(c, p, {"fp-new"}); },
       with({R"({"fp":1})", R"(["fp-a",7])", "\"fp-a\""}), {R"(["fp-a"])"}},
      {".sectionoverride.json",
       [](auto& c, auto& p) {
         records::SectionOverrideFile f;
         f.fingerprint = "fp";
         return documents::save_section_override(c, p, f);
       },
       with({R"({"overrides":5})", R"({"fingerprint":1})"}),
       {R"({"fingerprint":"","overrides":{"1":"all"},"confirmed":false})", "[]"}},
  };
}

// Compared as a whole set, so a leftover temporary file fails a test just as a missing file does.
// The document itself shows up only where a test has written it.
std::set<fs::path> files_in(const fs::path& dir) {
  std::set<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path());
  return out;
}

TEST(SideFiles, SaveOverUnreadableFileKeepsItsBytesAside) {
  for (const SideKind& kind : side_kinds())
    for (const std::string& content : kind.broken) {
      SCOPED_TRACE(std::string(kind.suffix) + " holding " + content);
      // A fresh folder for each content; otherwise files kept aside by earlier rounds would turn
      // up in the listing below.
      DocsEnv env;
      const std::string doc = (env.docs / "d.sdlxliff").string();
      write_text(doc + kind.suffix, content);
      auto saved = kind.save(env.config, doc);
      ASSERT_TRUE(saved.ok()) << saved.error();
      ASSERT_TRUE(saved->kept_aside.has_value());
      EXPECT_EQ(saved->kept_aside->parent_path(), fs::path(doc).parent_path());
      EXPECT_EQ(saved->kept_aside->filename().string().rfind("d.sdlxliff" + std::string(kind.suffix) + ".corrupt.", 0), 0u);
      // Compared byte for byte, which matters most for the content that is not UTF-8: it has to be
      // moved, not decoded and written again.
      EXPECT_EQ(read_text(*saved->kept_aside), content);
      // The save itself went through, and the new file reads.
      auto again = kind.save(env.config, doc);
      ASSERT_TRUE(again.ok()) << again.error();
      // The second save finds what the first one wrote. Were that unreadable to its own loader,
      // this save would move it aside too.
      EXPECT_FALSE(again->kept_aside.has_value());
      EXPECT_EQ(files_in(env.docs), (std::set<fs::path>{doc + kind.suffix, *saved->kept_aside}));
    }
}

TEST(SideFiles, SaveOverReadableMissingOrEmptyFileKeepsNothingAside) {
  for (const SideKind& kind : side_kinds()) {
    // Optional, to tell two cases apart: nullopt writes no file at all, and an empty string writes
    // one of zero bytes. Zero bytes do not parse as JSON either, but there is nothing in them to
    // keep.
    std::vector<std::optional<std::string>> contents(kind.accepted.begin(), kind.accepted.end());
    contents.push_back(std::nullopt);
    contents.push_back(std::string());
    for (const auto& content : contents) {
      SCOPED_TRACE(std::string(kind.suffix) + " holding " + content.value_or("(nothing)"));
      DocsEnv env;
      const std::string doc = (env.docs / "d.sdlxliff").string();
      if (content) write_text(doc + kind.suffix, *content);
      auto saved = kind.save(env.config, doc);
      ASSERT_TRUE(saved.ok()) << saved.error();
      EXPECT_FALSE(saved->kept_aside.has_value());
      EXPECT_EQ(files_in(env.docs), std::set<fs::path>{doc + kind.suffix});
    }
  }
}

TEST(SideFiles, EachUnreadableVersionGetsANameOfItsOwn) {
  DocsEnv env;
  const std::string doc = (env.docs / "d.sdlxliff").string();
  std::set<fs::path> kept;
  // The three saves follow each other at once, so a name taken from a coarse clock alone could
  // come up twice.
  for (const std::string content : {"{first", "{second", "{third"}) {
    write_text(doc + ".queries.json", content);
    auto saved = documents::save_queries(env.config, doc, Json::object());
    ASSERT_TRUE(saved.ok()) << saved.error();
    ASSERT_TRUE(saved->kept_aside.has_value());
    EXPECT_EQ(read_text(*saved->kept_aside), content);
    // insert gives false in second when the path is already in the set, that is, when a name was
    // used again.
    EXPECT_TRUE(kept.insert(*saved->kept_aside).second) << *saved->kept_aside;
  }
  for (const auto& p : kept) EXPECT_EQ(read_text(p).front(), '{');
}

TEST(SideFiles, SaveThatCannotKeepTheUnreadableFileWritesNothing) {
  DocsEnv env;
  const std::string doc = (env.docs / "d.sdlxliff").string();
  write_text(doc + ".ruledrafts.json", "{broken");
  // The move aside fails as a full disk or a refusing file system makes it fail.
  base::TEST_set_rename_noreplace_call([](const char*, const char*) {
    // Set as the real call would set it, since a caller reads errno after a -1.
    errno = EIO;
    return -1;
  });
  auto saved = documents::save_rule_drafts(env.config, doc, Json::object());
  // Taken off before the first ASSERT: a failing ASSERT leaves the test at once, and the hook
  // would then break the renames of later tests in this process.
  base::TEST_set_rename_noreplace_call(nullptr);
  ASSERT_FALSE(saved.ok());
  // With the old content still in place, writing the new file would destroy it, so the save has to
  // stop here with an error.
  EXPECT_EQ(saved.error().rfind("SIDE_FILE_KEEP_FAILED:", 0), 0u) << saved.error();
  EXPECT_EQ(read_text(doc + ".ruledrafts.json"), "{broken");
  EXPECT_EQ(files_in(env.docs), std::set<fs::path>{doc + ".ruledrafts.json"});
}

// A save of the queries file on a full disk, as the file size limit acts it out for any user: the
// new file's write fails.
base::Result<documents::SideFileSaved> save_queries_on_a_full_disk(const shell::AppConfig& config, const std::string& doc) {
  struct sigaction ignore {}, before {};
  // Writing past the size limit raises SIGXFSZ, which by default ends the process; with the signal
  // ignored the write fails with EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  // EXPECT and not ASSERT, because ASSERT can be used only in functions that return void.
  EXPECT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  rlimit old{};
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The copy keeps the hard limit. Just the soft one is lowered, which a process without
  // privileges may raise again afterwards.
  rlimit tiny = old;
  // The new text takes at least 35 bytes, so its write fails at 4. Renames write no file content
  // and still work, which lets the move aside succeed first.
  tiny.rlim_cur = 4;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto saved = documents::save_queries(config, doc, Json{{"queries", Json::array({"a long enough query"})}});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &before, nullptr);
  // By now the limit and the signal handler are back as they were; both belong to the whole
  // process, so the caller can read and write files normally again.
  return saved;
}

TEST(SideFiles, SaveThatFailsAfterKeepingTheUnreadableFileAsidePutsItBack) {
  DocsEnv env;
  const std::string doc = (env.docs / "d.sdlxliff").string();
  write_text(doc + ".queries.json", "{broken");
  auto saved = save_queries_on_a_full_disk(env.config, doc);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(read_text(doc + ".queries.json"), "{broken");
  // One file under its old name: neither a .corrupt. copy nor a half-written new file remains.
  EXPECT_EQ(files_in(env.docs), std::set<fs::path>{doc + ".queries.json"});
}

// The save fails after the unreadable file was moved aside, and so does the move back: the file
// stays under its new name, and the error says that name, where the translator finds it.
TEST(SideFiles, AFileThatCannotBePutBackIsNamedInTheError) {
  DocsEnv env;
  const std::string doc = (env.docs / "d.sdlxliff").string();
  write_text(doc + ".queries.json", "{broken");
  // The move aside goes through; the move back fails as a refusing file system makes it fail.
  static int renames = 0;
  // The counter is static so that a lambda without captures can reach it; it therefore outlives
  // the test and has to be reset for a repeated run.
  renames = 0;
  base::TEST_set_rename_noreplace_call([](const char* from, const char* to) {
    // The first call is the move aside and is really carried out; each later call fails.
    if (renames++ == 0) return ::rename(from, to);
    errno = EIO;
    return -1;
  });
  auto saved = save_queries_on_a_full_disk(env.config, doc);
  base::TEST_set_rename_noreplace_call(nullptr);
  ASSERT_FALSE(saved.ok());
  // One move aside and one attempt to move back.
  EXPECT_EQ(renames, 2);
  const auto left = files_in(env.docs);
  // ASSERT, because the next line dereferences begin(), which is undefined for an empty set.
  ASSERT_EQ(left.size(), 1u);
  const fs::path aside = *left.begin();
  EXPECT_EQ(aside.filename().string().rfind("d.sdlxliff.queries.json.corrupt.", 0), 0u) << aside;
  EXPECT_EQ(read_text(aside), "{broken");
  EXPECT_NE(saved.error().find("其内容保留在 " + aside.string()), std::string::npos) << saved.error();
}

TEST(SideFiles, ConcurrentPatchesOfOneDocumentKeepEachOthersFields) {
  DocsEnv env;
  const std::string doc = (env.docs / "d.sdlxliff").string();
  write_text(doc, "x");
  // Each patch sets a single field. The fields it leaves unset must mean "keep what is there", or
  // the last writer would wipe the other five.
  std::vector<records::FasPatch> patches(6);
  patches[0].fingerprint = "fp";
  patches[1].legacyMigrated = true;
  patches[2].libraries = std::vector<std::string>{"lib-a"};
  patches[3].tmEnabled = std::optional<bool>(true);
  patches[4].ruleLibraries = std::vector<std::string>{"rule-b"};
  patches[5].promptTemplateId = std::optional<std::string>("tpl");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (const auto& p : patches)
    threads.emplace_back([&, p] {
      // Six threads with 15 rounds each make 90 updates of one file. If reading, merging and
      // writing were not one locked step, a thread could write back a state it read before
      // another's field arrived, and that field would be lost.
      for (int i = 0; i < 15; ++i)
        if (!documents::update_file_asset_settings(env.config, doc, p)) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  records::TermSettingsFile f = documents::load_term_settings(env.config, doc);
  EXPECT_EQ(f.fingerprint, "fp");
  EXPECT_TRUE(f.legacyMigrated);
  EXPECT_EQ(f.libraries, std::vector<std::string>{"lib-a"});
  EXPECT_EQ(f.tmEnabled, std::optional<bool>(true));
  EXPECT_EQ(f.ruleLibraries, std::vector<std::string>{"rule-b"});
  EXPECT_EQ(f.promptTemplateId, std::optional<std::string>("tpl"));
  // Concurrent writers must not leave temporary files behind either.
  for (const auto& e : fs::directory_iterator(env.docs)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST(SideFiles, SettingsNormalisedOnLoadAndUnknownKeysKept) {
  DocsEnv env;
  const std::string doc = (env.docs / "d.sdlxliff").string();
  write_text(doc + ".termsettings.json",
             R"({"libraries":["ok","has space","",")" + std::string(65, 'a') +
                 R"("],"tmSourceFiles":[" a.tmx ","a.tmx","","b.tmx"],"overrides":{"k":{"scope":"title"},"j":{"scope":""}},"futureKey":{"x":1}})");
  records::TermSettingsFile f = documents::load_term_settings(env.config, doc);
  // Dropped are the name with a space, the empty one and the one of 65 characters.
  EXPECT_EQ(f.libraries, std::vector<std::string>{"ok"});
  // Names are trimmed before duplicates are removed: " a.tmx " becomes "a.tmx", the second "a.tmx"
  // then goes as its duplicate, the empty name is dropped, and the order stays.
  EXPECT_EQ(f.tmSourceFiles, (std::vector<std::string>{"a.tmx", "b.tmx"}));
  EXPECT_EQ(f.overrides.size(), 1u);
  // The entry with scope "title" is dropped on load, while an empty scope is a valid value and
  // stays.
  EXPECT_TRUE(f.overrides.count("j"));
  // A rewrite carries the key this version does not know.
  ASSERT_TRUE(documents::update_file_asset_settings(env.config, doc, records::FasPatch{}).ok());
  // The empty patch changes no setting, yet the file is written again from what was loaded. The
  // search text has no spaces, so it also depends on the writer's compact JSON.
  EXPECT_NE(read_text(doc + ".termsettings.json").find("\"futureKey\":{\"x\":1}"), std::string::npos);
}

}  // namespace
}  // namespace linvo::app
