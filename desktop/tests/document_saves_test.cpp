// Saves and fixes judged against the document as it is now: what a translator does on real files
// (save, review fixes, save again), documents replaced under the same name, file systems without
// the no-replace rename, permission bits, and paths that are links or FIFOs.
#include <gtest/gtest.h>

#include <cerrno>
#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <functional>
#include <future>

#include "desktop/src/documents/documents.hpp"
#include "desktop/src/documents/side_files.hpp"
#include "desktop/tests/docs_test_env.hpp"
#include "desktop/tests/save_windows.hpp"
#include "engine/src/accepted.hpp"
#include "engine/src/extract.hpp"
#include "engine/src/track.hpp"
#include "engine/src/util.hpp"
#include "engine/src/verify.hpp"
#include "engine/tests/generated_document.hpp"
#include "engine/tests/parallel_read_support.hpp"
#include "base/fs.hpp"
#include "base/utf8.hpp"

namespace linvo::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::DocsEnv;
using testing::SaveWindowBytes;
using testing::read_text;
using testing::write_text;

const fs::path kSaveFixtures = LINVO_FIXTURES_DIR;

// An independent XML reader's verdict on the whole file.
bool expat_parses(const std::string& text, std::string* why) {
  XML_Parser p = XML_ParserCreateNS(nullptr, '|');
  const bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  if (!ok && why)
    *why = std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at line " +
           std::to_string(XML_GetCurrentLineNumber(p));
  XML_ParserFree(p);
  return ok;
}

std::map<std::string, engine::ExtractedSegment> by_mid(const std::vector<engine::ExtractedSegment>& segs) {
  std::map<std::string, engine::ExtractedSegment> m;
  for (const auto& s : segs) m[s.mid] = s;
  return m;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class DocumentSaves : public ::testing::Test {
 protected:
  DocsEnv env;
  fs::path doc = env.docs / "patent.sdlxliff";
  void SetUp() override { fs::copy_file(kSaveFixtures / "locked_crlf.sdlxliff", doc); }
  base::Result<void> save(const Json& trans, std::optional<std::vector<std::string>> unlock = std::nullopt) {
    return documents::save_plain(env.config, doc.string(), trans, std::nullopt, unlock);
  }
  base::Result<documents::ApplyFixesResult> fix(const Json& fixes) { return documents::apply_fixes(env.config, doc.string(), fixes); }
  void start_review() {
    auto roots = files::host_path_protected_roots(env.config);
    ASSERT_TRUE(roots.ok()) << roots.error();
    auto r = documents::ensure_first_pass_baseline(*roots, doc.string());
    ASSERT_TRUE(r.ok()) << r.error();
  }
  std::map<std::string, engine::ExtractedSegment> segments() {
    auto s = documents::open_sdlxliff(env.config, doc.string());
    EXPECT_TRUE(s.ok()) << s.error();
    return s ? by_mid(*s) : std::map<std::string, engine::ExtractedSegment>{};
  }
  // What the front end sends with a plain save: every segment's current target, some edited.
  Json current_targets(const Json& edits) {
    Json t = Json::object();
    for (const auto& [mid, s] : segments()) t[mid] = s.tgt;
    for (const auto& [mid, v] : edits.items()) t[mid] = v;
    return t;
  }
  void expect_verifies() {
    auto v = documents::verify_file(env.config, doc.string());
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_TRUE(v->passed && v->wellFormed && v->revIntegrityOk);
    std::string why;
    EXPECT_TRUE(expat_parses(read_text(doc), &why)) << why;
  }
};

TEST_F(DocumentSaves, APlainSaveAfterFixesKeepsTheirRevisionDefinitions) {
  ASSERT_TRUE(save({{"1", "A device."}, {"3", "Has <g id=\"5\">bold</g> text."}}).ok());
  start_review();
  ASSERT_TRUE(fix({{"1", "A better device."}}).ok());
  const std::string marked = segments()["1"].tgt;
  ASSERT_NE(marked.find("x-sdl-added"), std::string::npos);
  ASSERT_TRUE(save(current_targets({{"3", "Has <g id=\"5\">bold</g> words."}})).ok());
  EXPECT_EQ(segments()["1"].tgt, marked);
  expect_verifies();
  // And the next review run still works on that document.
  auto again = fix({{"1", "A far better device."}});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(engine::accepted_plain_text(engine::accepted_view(segments()["1"].tgt)), "A far better device.");
  EXPECT_EQ(segments()["3"].tgt, "Has <g id=\"5\">bold</g> words.");
  expect_verifies();
}

TEST_F(DocumentSaves, FixesKeepPlainSavesMadeSinceTheReviewBegan) {
  ASSERT_TRUE(save({{"1", "A device."}, {"3", "Has <g id=\"5\">bold</g> text."}}).ok());
  start_review();
  ASSERT_TRUE(save(current_targets({{"1", "Edited after the review began."}})).ok());
  auto r = fix({{"3", "Has <g id=\"5\">bold</g> words."},
                // The reviewer saw the target as it was when the review began: stale now.
                {"1", {{"target", "A reviewed device."}, {"baseTarget", "A device."}}}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->applied, std::vector<std::string>{"3"});
  EXPECT_EQ(r->dropped_stale, std::vector<std::string>{"1"});
  EXPECT_EQ(segments()["1"].tgt, "Edited after the review began.");
  // A fix whose base is the current target applies.
  auto current = fix({{"3", "Has <g id=\"5\">bold</g> words."},
                      {"1", {{"target", "Edited once more."}, {"baseTarget", "Edited after the review began."}}}});
  ASSERT_TRUE(current.ok()) << current.error();
  EXPECT_EQ(current->applied, (std::vector<std::string>{"1", "3"}));
  expect_verifies();
}

TEST_F(DocumentSaves, LocksAreJudgedAgainstTheCurrentDocument) {
  // A plain save writes the locked segment (without unlocking it); the review starts after.
  ASSERT_TRUE(save({{"2", "Locked but rewritten."}, {"3", "Has <g id=\"5\">bold</g> text."}}).ok());
  start_review();
  auto r = fix({{"1", "A better device."}, {"2", "Not allowed."}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->applied, std::vector<std::string>{"1"});
  EXPECT_EQ(r->dropped_locked, std::vector<std::string>{"2"});
  EXPECT_EQ(segments()["2"].tgt, "Locked but rewritten.");
  // Unlocked by a save after the review began: the fix for it applies.
  ASSERT_TRUE(save(current_targets(Json::object()), std::vector<std::string>{"2"}).ok());
  auto unlocked = fix({{"1", "A better device."}, {"2", "Locked but reviewed."}});
  ASSERT_TRUE(unlocked.ok()) << unlocked.error();
  EXPECT_EQ(unlocked->applied, (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(unlocked->dropped_locked.empty());
}

TEST_F(DocumentSaves, ACopyOfAnotherVersionIsRefusedAndNeverUsed) {
  ASSERT_TRUE(save({{"1", "A device."}, {"3", "Has <g id=\"5\">bold</g> text."}}).ok());
  start_review();
  const std::string saved = read_text(doc);
  struct Case {
    const char* name;
    std::function<std::string(std::string)> replace;  // the new version of the document
    bool empty_copies;
  } cases[] = {
      {"a new segment",
       [](std::string t) {
         const std::string unit = "<trans-unit id=\"tu-4\">\n<seg-source><mrk mtype=\"seg\" mid=\"4\">新段。</mrk>"
                                  "</seg-source>\n<target><mrk mtype=\"seg\" mid=\"4\">New.</mrk></target>\n</trans-unit>\n";
         return t.insert(t.find("</body>"), unit);
       },
       false},
      // A revised source, and its locked translation revised with it: compared with the old copy,
      // the locked segment would look changed.
      {"a revised source",
       [](std::string t) {
         t.replace(t.find("一种装置。"), std::string("一种装置。").size(), "一种改进的装置。");
         return t.replace(t.find("Locked segment."), std::string("Locked segment.").size(), "Locked, revised.");
       },
       false},
      {"empty copies", [](std::string t) { return t; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string newer = c.replace(saved);
    write_text(doc, newer);
    const std::string orig_bak = read_text(doc.string() + ".orig.bak");
    const std::string firstpass = read_text(doc.string() + ".firstpass.bak");
    if (c.empty_copies) {
      write_text(doc.string() + ".orig.bak", "");
      write_text(doc.string() + ".firstpass.bak", "");
    }
    auto s = save(current_targets({{"1", "Changed."}}));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("BACKUP_MISMATCH: 首存备份「patent.sdlxliff.orig.bak」", 0), 0u) << s.error();
    EXPECT_NE(s.error().find("移走或删除"), std::string::npos);
    EXPECT_EQ(read_text(doc), newer);
    auto f = fix({{"1", "Changed."}});
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().rfind("BASELINE_MISMATCH: 二审基线「patent.sdlxliff.firstpass.bak」", 0), 0u) << f.error();
    EXPECT_EQ(read_text(doc), newer);
    // Nor does a new review start on it.
    auto roots = files::host_path_protected_roots(env.config);
    EXPECT_EQ(documents::ensure_first_pass_baseline(*roots, doc.string()).error(), f.error());
    // Verification does not compare against a copy of another version either.
    auto v = documents::verify_file(env.config, doc.string());
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_TRUE(v->lockedChanged.empty());
    write_text(doc.string() + ".orig.bak", orig_bak);
    write_text(doc.string() + ".firstpass.bak", firstpass);
  }
  // Starting over as the refusal says: without the copy, the current document is the base.
  write_text(doc, cases[0].replace(saved));
  fs::remove(doc.string() + ".orig.bak");
  ASSERT_TRUE(save(current_targets({{"4", "New, translated."}})).ok());
  EXPECT_EQ(segments()["4"].tgt, "New, translated.");
}

// The same document sent again with new locks, statuses, notes and another target language: its
// units and sources match the first-save copy, but rebuilding from that copy would revert all of
// it while the save reports success.
TEST_F(DocumentSaves, ADocumentSentAgainKeepsItsNewLocksNotesAndLanguage) {
  ASSERT_TRUE(save({{"1", "A device."}, {"3", "Has <g id=\"5\">bold</g> text."}}).ok());
  std::string resent = read_text(doc);
  auto swap = [&resent](const std::string& from, const std::string& to) {
    auto at = resent.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    resent.replace(at, from.size(), to);
  };
  swap("target-language=\"en-US\"", "target-language=\"de-DE\"");
  swap("<sdl:seg id=\"3\"", "<sdl:seg id=\"3\" locked=\"true\"");
  swap("<sdl:seg id=\"1\" conf=\"Draft\"", "<sdl:seg id=\"1\" conf=\"Translated\"");
  swap("</trans-unit>", "<note>Client query answered.</note>\n</trans-unit>");
  write_text(doc, resent);

  ASSERT_TRUE(save(current_targets({{"1", "A changed device."}})).ok());
  const std::string saved = read_text(doc);
  EXPECT_NE(saved.find("target-language=\"de-DE\""), std::string::npos);
  EXPECT_NE(saved.find("<note>Client query answered.</note>"), std::string::npos);
  EXPECT_NE(saved.find("conf=\"Translated\""), std::string::npos);
  auto segs = segments();
  EXPECT_TRUE(segs["3"].locked);
  EXPECT_EQ(segs["1"].tgt, "A changed device.");
  EXPECT_EQ(segs["3"].tgt, "Has <g id=\"5\">bold</g> text.");
  std::string why;
  EXPECT_TRUE(expat_parses(saved, &why)) << why;
}

// File systems without the no-replace rename (FUSE mounts such as bindfs, NFS, ntfs-3g): the
// one-time copies are still made, once, and the saves work.
int rename_unsupported_einval(const char*, const char*) { errno = EINVAL; return -1; }
int rename_unsupported_enosys(const char*, const char*) { errno = ENOSYS; return -1; }
int rename_unsupported_eopnotsupp(const char*, const char*) { errno = EOPNOTSUPP; return -1; }
int link_refused(const char*, const char*) { errno = EPERM; return -1; }

TEST_F(DocumentSaves, BackupsAreMadeOnceWhereTheNoReplaceRenameIsMissing) {
  const std::string original = read_text(doc);
  struct Case {
    const char* name;
    base::PathPairCall rename;
    base::PathPairCall link;  // nullptr: the system's link()
  } cases[] = {
      {"EINVAL, hard links", rename_unsupported_einval, nullptr},
      {"ENOSYS, hard links", rename_unsupported_enosys, nullptr},
      {"EOPNOTSUPP, no hard links", rename_unsupported_eopnotsupp, link_refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(doc, original);
    fs::remove(doc.string() + ".orig.bak");
    fs::remove(doc.string() + ".firstpass.bak");
    base::TEST_set_rename_noreplace_call(c.rename);
    base::TEST_set_link_call(c.link);
    auto first = save({{"1", "First."}, {"3", "Has <g id=\"5\">bold</g> text."}});
    auto second = save({{"1", "Second."}, {"3", "Has <g id=\"5\">bold</g> text."}});
    start_review();
    ASSERT_TRUE(save({{"1", "Third."}, {"3", "Has <g id=\"5\">bold</g> text."}}).ok());
    auto roots = files::host_path_protected_roots(env.config);
    auto again = documents::ensure_first_pass_baseline(*roots, doc.string());
    base::TEST_set_rename_noreplace_call(nullptr);
    base::TEST_set_link_call(nullptr);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(read_text(doc.string() + ".orig.bak"), original);  // made once, never replaced
    EXPECT_EQ(segments()["1"].tgt, "Third.");
    EXPECT_NE(read_text(doc.string() + ".firstpass.bak").find("Second."), std::string::npos);
    for (const auto& e : fs::directory_iterator(env.docs)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

TEST_F(DocumentSaves, ReplacementsKeepTheModeAndRefuseAReadOnlyDocument) {
  ASSERT_TRUE(save({{"1", "A device."}, {"3", "Has <g id=\"5\">bold</g> text."}}).ok());
  start_review();
  fs::permissions(doc, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(save({{"1", "Private."}, {"3", "Has <g id=\"5\">bold</g> text."}}).ok());
  EXPECT_EQ(mode_of(doc), 0600u);
  ASSERT_TRUE(fix({{"1", "Private, reviewed."}}).ok());
  EXPECT_EQ(mode_of(doc), 0600u);

  fs::permissions(doc, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string before = read_text(doc);
  auto s = save({{"1", "Must not land."}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Permission denied");
  auto f = fix({{"1", "Must not land."}});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "Permission denied");
  EXPECT_EQ(read_text(doc), before);
  EXPECT_EQ(mode_of(doc), 0444u);
}

// Runs `f` on another thread and gives up after a few seconds, so that a hang fails the test
// instead of stopping the run.
template <class F>
auto within_seconds(F f) {
  auto fut = std::async(std::launch::async, std::move(f));
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "blocked";
  return fut;
}

TEST_F(DocumentSaves, AFifoIsRefusedWithoutBlocking) {
  const fs::path fifo = env.docs / "pipe.sdlxliff";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto opened = within_seconds([&] { return documents::open_sdlxliff(env.config, fifo.string()); });
  if (opened.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // Unblock the reader so the test can end.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    return;
  }
  auto r = opened.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "read file: not a regular file");
  auto d = within_seconds([&] { return documents::open_sdlxliff_document(env.config, fifo.string()); }).get();
  EXPECT_FALSE(d.ok());
  EXPECT_EQ(documents::verify_file(env.config, fifo.string()).error(), "HOST_PATH_IN_LINVO_TREE: 目的地不是常规文件,拒绝写入");
  // A FIFO in a side file's name gives the default, at once.
  const fs::path side = doc.string() + ".queries.json";
  ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0);
  auto q = within_seconds([&] { return documents::load_queries(env.config, doc.string()); }).get();
  EXPECT_EQ(q, (Json{{"fileFingerprint", ""}, {"queries", Json::array()}}));
}

TEST_F(DocumentSaves, SideFilesNeverFollowAFinalLinkIntoAProtectedFolder) {
  const fs::path secret = env.app_data() / "settings.json";
  write_text(secret, R"({"key":"sk-secret","state":{}})");
  struct Case {
    const char* suffix;
  } cases[] = {{".queries.json"}, {".termsettings.json"}, {".ruledrafts.json"}, {".correctiongroups.json"}};
  for (const auto& c : cases) fs::create_symlink(secret, doc.string() + c.suffix);
  EXPECT_EQ(documents::load_queries(env.config, doc.string()), (Json{{"fileFingerprint", ""}, {"queries", Json::array()}}));
  EXPECT_EQ(documents::load_rule_drafts(env.config, doc.string()), (Json{{"drafts", Json::array()}}));
  EXPECT_EQ(documents::load_correction_groups(env.config, doc.string()), Json());
  EXPECT_EQ(documents::load_term_settings(env.config, doc.string()).fingerprint, "");
  // The settings writer reads before it writes: the link is refused, nothing is copied.
  records::FasPatch patch;
  patch.fingerprint = "fp";
  auto u = documents::update_file_asset_settings(env.config, doc.string(), patch);
  ASSERT_FALSE(u.ok());
  EXPECT_NE(u.error().find("symbolic link"), std::string::npos) << u.error();
  for (const auto& e : fs::directory_iterator(env.docs)) {
    if (fs::is_symlink(e.symlink_status())) continue;
    EXPECT_EQ(read_text(e.path()).find("sk-secret"), std::string::npos) << e.path();
  }
  EXPECT_EQ(read_text(secret), R"({"key":"sk-secret","state":{}})");
}

// Real CAT-tool files as a translator works on them: plain saves and review fixes in every order
// of four steps. After each step the document verifies, an independent XML reader parses it, and
// every segment holds what the last step that touched it wrote.
TEST(DocumentSavesRealWorld, SavesAndFixesInEveryOrder) {
  const fs::path dir = LINVO_REALWORLD_DIR;
  if (dir.empty() || !fs::is_directory(dir)) GTEST_SKIP() << "no real-world files";
  int files = 0;
  std::size_t applied = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".sdlxliff") continue;
    ++files;
    for (int order = 0; order < 16; ++order) {
      SCOPED_TRACE(e.path().filename().string() + " order " + std::to_string(order));
      DocsEnv env;
      const fs::path doc = env.docs / e.path().filename();
      fs::copy_file(e.path(), doc);
      fs::permissions(doc, fs::perms::owner_read | fs::perms::owner_write);
      auto open = [&] {
        auto s = documents::open_sdlxliff(env.config, doc.string());
        EXPECT_TRUE(s.ok()) << s.error();
        return s ? by_mid(*s) : std::map<std::string, engine::ExtractedSegment>{};
      };
      const auto first = open();
      ASSERT_FALSE(first.empty());
      // Segments the test edits: unlocked, without tracked changes of the tool that wrote them.
      std::vector<std::string> mids;
      for (const auto& [mid, s] : first)
        if (!s.locked && s.tgt.find("x-sdl-") == std::string::npos) mids.push_back(mid);
      ASSERT_FALSE(mids.empty());
      std::map<std::string, std::string> expected;  // mid -> accepted target text
      bool reviewing = false;
      for (int step = 0; step < 4; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const bool is_fix = (order >> step) & 1;
        const auto now = open();
        if (!is_fix) {
          Json trans = Json::object();
          for (const auto& [mid, s] : now) trans[mid] = s.tgt;
          for (std::size_t i = step % 2; i < mids.size(); i += 2) {
            const std::string text = now.at(mids[i]).src + " S" + std::to_string(step);
            trans[mids[i]] = text;
            expected[mids[i]] = engine::accepted_plain_text(text);
          }
          auto r = documents::save_plain(env.config, doc.string(), trans, std::nullopt, std::nullopt);
          ASSERT_TRUE(r.ok()) << r.error();
        } else {
          if (!reviewing) {
            auto roots = files::host_path_protected_roots(env.config);
            ASSERT_TRUE(documents::ensure_first_pass_baseline(*roots, doc.string()).ok());
            reviewing = true;
          }
          // The whole accepted set each time: the earlier fixes again, and new ones.
          Json fixes = Json::object();
          for (std::size_t i = 0; i < mids.size(); i += 3) {
            const std::string base = now.at(mids[i]).src;
            fixes[mids[i]] = base + " F" + std::to_string(step);
          }
          auto r = documents::apply_fixes(env.config, doc.string(), fixes);
          ASSERT_TRUE(r.ok()) << r.error();
          for (const auto& mid : r->applied) expected[mid] = engine::accepted_plain_text(fixes[mid].get<std::string>());
          applied += r->applied.size();
        }
        auto v = documents::verify_file(env.config, doc.string());
        ASSERT_TRUE(v.ok()) << v.error();
        EXPECT_TRUE(v->passed);
        EXPECT_TRUE(v->wellFormed);
        EXPECT_TRUE(v->revIntegrityOk);
        EXPECT_TRUE(v->lockedChanged.empty());
        std::string why;
        EXPECT_TRUE(expat_parses(read_text(doc), &why)) << why;
        const auto after = open();
        ASSERT_EQ(after.size(), first.size());
        for (const auto& [mid, text] : expected)
          EXPECT_EQ(engine::accepted_plain_text(engine::accepted_view(after.at(mid).tgt)), text) << "mid " << mid;
        for (const auto& [mid, s] : first)
          if (s.locked) {
            EXPECT_EQ(after.at(mid).tgt, s.tgt) << "locked mid " << mid;
          }
      }
    }
  }
  EXPECT_GT(files, 0);
  EXPECT_GT(applied, 0u);
}

// Every random revision id of a text replaced by its number of first appearance, so that two
// writes of the same changes compare byte for byte.
std::string with_numbered_revision_ids(const std::string& text) {
  auto hex = [&](std::size_t at, std::size_t n) {
    for (std::size_t k = at; k < at + n; ++k)
      if (!std::isxdigit(static_cast<unsigned char>(text[k]))) return false;
    return true;
  };
  auto uuid_at = [&](std::size_t i) {
    return i + 36 <= text.size() && hex(i, 8) && text[i + 8] == '-' && hex(i + 9, 4) && text[i + 13] == '-' &&
           hex(i + 14, 4) && text[i + 18] == '-' && hex(i + 19, 4) && text[i + 23] == '-' && hex(i + 24, 12);
  };
  std::map<std::string, std::size_t> numbers;
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '"' && uuid_at(i + 1) && i + 37 < text.size() && text[i + 37] == '"') {
      const auto n = numbers.emplace(text.substr(i + 1, 36), numbers.size()).first->second;
      out += "\"R" + std::to_string(n) + "\"";
      i += 38;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// The generated document with the definitions of its own tracked changes (every tenth unit from
// the fourth holds one), as the tool that wrote it would have put them in its header.
std::string generated_with_definitions(int units) {
  std::string generated = engine::test_support::make_document(units);
  std::string defs;
  for (int mid = 4; mid <= units; mid += 10)
    defs += "<rev-def id=\"rev-" + std::to_string(mid) + "\" author=\"translator\" date=\"d\" />";
  engine::insert_rev_def_elements_into(generated, defs);
  return generated;
}

// The review fixes are written as the text a whole-document rebuild gives: the document as it is
// now with this review's earlier changes withdrawn, every fix of an unlocked segment written as
// tracked changes. Two runs on each document, the second taking back the first's changes. The
// written file is well-formed to xmllint too.
TEST(DocumentSavesFixes, WriteWhatTheWholeDocumentRebuildWrites) {
  struct Doc {
    std::string name;
    std::string text;
  };
  std::string generated = generated_with_definitions(90);
  // The CR LF fixture with its empty target translated, so that its tags match the source's.
  std::string crlf = read_text(kSaveFixtures / "locked_crlf.sdlxliff");
  const std::string empty = "<mrk mtype=\"seg\" mid=\"3\"></mrk>";
  crlf.replace(crlf.find(empty), empty.size(), "<mrk mtype=\"seg\" mid=\"3\">With <g id=\"5\">bold</g> text.</mrk>");
  std::vector<Doc> docs = {
      {"locked_crlf.sdlxliff", crlf},
      {"generated.sdlxliff", generated},
  };
  // Real files kept outside the repository; LINVO_REALWORLD_DIR in the environment names another
  // folder of them.
  const char* elsewhere = std::getenv("LINVO_REALWORLD_DIR");
  const fs::path dir = elsewhere ? fs::path(elsewhere) : fs::path(LINVO_REALWORLD_DIR);
  if (!dir.empty() && fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".sdlxliff") docs.push_back({e.path().filename().string(), read_text(e.path())});
  const bool have_xmllint = std::system("command -v xmllint >/dev/null 2>&1") == 0;
  // The first-pass copy compared whole, in one window and in many.
  for (const std::size_t window : {std::size_t{0}, std::size_t{8} << 20, std::size_t{700}})
  for (const Doc& d : docs) {
    SCOPED_TRACE(d.name + " window " + std::to_string(window));
    const SaveWindowBytes windows(window);
    DocsEnv env;
    const fs::path doc = env.docs / d.name;
    write_text(doc, d.text);
    auto roots = files::host_path_protected_roots(env.config);
    ASSERT_TRUE(roots.ok()) << roots.error();
    ASSERT_TRUE(documents::ensure_first_pass_baseline(*roots, doc.string()).ok());
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      auto segs = documents::open_sdlxliff(env.config, doc.string());
      ASSERT_TRUE(segs.ok()) << segs.error();
      // The run before's changes are withdrawn first; then every third segment (every second in
      // the later run) without other tracked changes, locked ones among them (dropped), its
      // target markup with a word added.
      auto withdrawn = engine::withdraw_tracked_changes(engine::normalize_newlines(read_text(doc)), "灵沃二审");
      ASSERT_TRUE(withdrawn.ok()) << withdrawn.error();
      std::map<std::string, std::string> markup;
      for (const auto& t : engine::extract_target_views_by_mid(*withdrawn))
        markup[std::string(t.mid)] = std::string(t.text);
      Json fixes = Json::object();
      engine::FixMap expected_changes;
      for (std::size_t i = 0; i < segs->size(); i += run ? 2 : 3) {
        const auto& s = (*segs)[i];
        const auto held = markup.find(s.mid);
        // An empty target lacks its source's tags, which no added word mends.
        if (held == markup.end() || held->second.empty() || held->second.find("x-sdl-") != std::string::npos) continue;
        const std::string text = held->second + " R" + std::to_string(run);
        fixes[s.mid] = text;
        if (!s.locked) expected_changes[s.mid] = text;
      }
      ASSERT_FALSE(expected_changes.empty());
      const auto expected = engine::track_write_changes(*withdrawn, expected_changes, "灵沃二审", "2026-01-01T00:00:00Z");

      auto r = documents::apply_fixes(env.config, doc.string(), fixes);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->applied, expected.applied);
      EXPECT_EQ(r->skipped, expected.skipped);
      EXPECT_EQ(with_numbered_revision_ids(read_text(doc)), with_numbered_revision_ids(expected.text));
      if (have_xmllint) {
        EXPECT_EQ(std::system(("xmllint --noout '" + doc.string() + "'").c_str()), 0);
      }
    }
  }
}

// What a verification reports, every field, or its error text.
std::string verification_of(const base::Result<engine::PatchVerification>& v) {
  if (!v) return "error " + v.error();
  std::string out = std::string("passed ") + (v->passed ? "1" : "0") + " well-formed " + (v->wellFormed ? "1" : "0") +
                    " revisions " + (v->revIntegrityOk ? "1" : "0") + " fault at " + std::to_string(v->fault.offset) +
                    " in " + v->faultMid.value_or("-") + "\ntags:";
  for (const auto& m : v->tagMismatch) {
    out += " " + m.mid + "[";
    for (const auto& id : m.sourceTagIds) out += id + ",";
    out += "|";
    for (const auto& id : m.targetTagIds) out += id + ",";
    out += "]";
  }
  out += "\nlocked changed:";
  for (const auto& mid : v->lockedChanged) out += " " + mid;
  return out;
}

// `text` with "Z" put at the start of the target content of segment `mid`; the text itself when
// it has no such target.
std::string with_target_touched(std::string text, const std::string& mid) {
  for (std::size_t at = text.find("<target"); at != std::string::npos; at = text.find("<target", at + 1)) {
    const std::size_t end = text.find("</target>", at);
    const std::size_t marker = text.find("mid=\"" + mid + "\"", at);
    if (end == std::string::npos || marker == std::string::npos || marker > end) continue;
    text.insert(text.find('>', marker) + 1, "Z");
    return text;
  }
  return text;
}

// The verification of a document against its pristine copy reads the copy in windows beside the
// document (never holding it whole) and reports what reading both whole reports: for copies that
// are the document's earlier state, another version's, not UTF-8, with CR LF line ends, and
// documents whose locked or open segments were changed since, or that are not UTF-8 or not well
// formed. However its mids are joined, the report is the same.
TEST(DocumentVerify, TheCopyReadInWindowsReportsWhatTheWholeCopyDoes) {
  struct Doc {
    std::string name;
    std::string text;
  };
  std::vector<Doc> docs = {
      {"locked_crlf.sdlxliff", read_text(kSaveFixtures / "locked_crlf.sdlxliff")},
      {"generated.sdlxliff", generated_with_definitions(90)},
  };
  const char* elsewhere = std::getenv("LINVO_REALWORLD_DIR");
  const fs::path dir = elsewhere ? fs::path(elsewhere) : fs::path(LINVO_REALWORLD_DIR);
  if (!dir.empty() && fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".sdlxliff") docs.push_back({e.path().filename().string(), read_text(e.path())});
  for (const Doc& d : docs) {
    const std::string lf = engine::normalize_newlines(d.text);
    const std::vector<std::string> locked = engine::extract_locked_mids(lf);
    const auto segs = engine::extract_segment_views(lf);
    ASSERT_FALSE(segs.empty()) << d.name;
    const std::string first = std::string(segs.front().mid);
    const std::string last = std::string(segs.back().mid);
    std::string another = lf;
    another.insert(another.find('>', another.find("<source")) + 1, "Q");
    // The last segment's target closed by a tag of another name.
    std::string not_well_formed = d.text;
    const std::size_t closer = not_well_formed.rfind("</target>");
    ASSERT_NE(closer, std::string::npos) << d.name;
    not_well_formed.replace(closer, 9, "</targets>");
    struct Case {
      std::string what;
      std::string document;
      std::optional<std::string> copy;  // none: no pristine copy
    };
    std::vector<Case> cases = {
        {"no copy", d.text, std::nullopt},
        {"the copy as the document", d.text, d.text},
        {"the copy with LF line ends", d.text, lf},
        {"open segments changed since", with_target_touched(with_target_touched(d.text, first), last), d.text},
        {"a copy of another version", with_target_touched(d.text, first), another},
        {"a copy that is not UTF-8", d.text, d.text + "<!-- \xff -->"},
        {"a document that is not UTF-8", d.text + "<!-- \xff -->", d.text},
        {"a document that is not well formed", not_well_formed, d.text},
    };
    for (std::size_t k = 0; k < locked.size(); k += 3)
      cases.push_back({"locked segment " + locked[k] + " changed since", with_target_touched(d.text, locked[k]), d.text});
    for (const Case& c : cases) {
      SCOPED_TRACE(d.name + ": " + c.what);
      DocsEnv env;
      const fs::path doc = env.docs / d.name;
      write_text(doc, c.document);
      if (c.copy) write_text(doc.string() + ".orig.bak", *c.copy);
      std::string whole;
      {
        const SaveWindowBytes windows(0);  // the copy read whole
        // The mids joined as they were first: one shard per thread, all their tables at once.
        const std::size_t join = engine::TEST_set_join_shards_per_thread(1);
        whole = verification_of(documents::verify_file(env.config, doc.string()));
        engine::TEST_set_join_shards_per_thread(join);
      }
      // The document in many pieces, its mids joined in a shard per thread or in several that
      // each thread takes one after another.
      for (const std::size_t per_thread : {std::size_t{1}, std::size_t{4}}) {
        SCOPED_TRACE("pieces of 4 KiB, shards per thread " + std::to_string(per_thread));
        const engine::test_support::MinPieceBytes pieces(4096);
        const std::size_t join = engine::TEST_set_join_shards_per_thread(per_thread);
        EXPECT_EQ(verification_of(documents::verify_file(env.config, doc.string())), whole);
        engine::TEST_set_join_shards_per_thread(join);
      }
      for (const std::size_t window : {std::size_t{8} << 20, std::size_t{700}, std::size_t{64}}) {
        for (const bool document_in_windows : {false, true}) {
          SCOPED_TRACE(std::string(document_in_windows ? "the document in windows" : "the document whole") +
                       ", window " + std::to_string(window));
          const SaveWindowBytes windows(window);
          const testing::VerifyInWindowsRoad road(document_in_windows);
          std::size_t read_in_windows = 0;
          std::size_t document_windows = 0;
          bool read_whole = false;
          documents::TEST_set_save_window_hook([&](std::string_view pass, const fs::path& file, std::size_t) {
            if (pass == "review") ++read_in_windows;
            if (pass == "verify" && file == doc) ++document_windows;
            if (pass == "verify whole") read_whole = true;
          });
          EXPECT_EQ(verification_of(documents::verify_file(env.config, doc.string())), whole);
          documents::TEST_set_save_window_hook({});
          const bool document_fits = c.document.size() <= window || (c.copy && c.copy->size() <= window);
          const bool readable = base::utf8_valid(c.document) && (!c.copy || base::utf8_valid(*c.copy)) &&
                                c.document != not_well_formed;
          if (document_in_windows && !document_fits && readable) {
            // Both files read window by window, never whole.
            EXPECT_FALSE(read_whole);
            EXPECT_GT(document_windows, 1u);
            if (c.copy) EXPECT_GT(read_in_windows, 1u);
            continue;
          }
          // A document or copy of one window is read whole, and so is a document that cannot be
          // verified in windows (for the words of its fault).
          EXPECT_TRUE(read_whole);
          if (document_in_windows) continue;
          // A copy of one window is read whole; a larger one (these files in windows of 700 or 64
          // bytes) is read window by window beside the document, up to a window that is not UTF-8
          // (then whole, for the error's words). A document that is not UTF-8 is refused before
          // the copy is read.
          if (!c.copy || c.copy->size() <= window || !base::utf8_valid(c.document)) EXPECT_EQ(read_in_windows, 0u);
          else if (base::utf8_valid(*c.copy)) EXPECT_GT(read_in_windows, 1u);
          else EXPECT_GE(read_in_windows, 1u);
        }
      }
    }
  }
}

// The verification with the document read in windows reports what the one with the document read
// whole reports, on a varied document (groups, comments, tracked changes with their definitions,
// locked segments, long segments, CR LF line ends, entities) beside its pristine copy, with the
// windows' reads ending inside a segment, inside a tag, inside a UTF-8 sequence and inside an
// entity, and the windows read in pieces of a few kilobytes: for copies that are the document's
// earlier state or another version's, segments changed since, and a document that is not UTF-8 or
// not well formed in a later window (read whole then, for the words of its fault).
TEST(DocumentVerify, TheDocumentReadInWindowsReportsWhatTheWholeDocumentDoes) {
  const std::string copy = engine::test_support::make_varied_document(160);
  const std::vector<std::string> locked = engine::extract_locked_mids(engine::normalize_newlines(copy));
  ASSERT_GE(locked.size(), 2u);
  std::string another = copy;
  another.insert(another.find('>', another.find("<source", another.size() / 2)) + 1, "Q");
  std::string not_utf8 = copy;
  not_utf8.insert(not_utf8.find("</target>", 2 * not_utf8.size() / 3), "\xff");
  std::string not_well_formed = copy;
  not_well_formed.replace(not_well_formed.find("</target>", 2 * not_well_formed.size() / 3), 9, "</targets>");
  const std::string changed = with_target_touched(with_target_touched(with_target_touched(copy, "9"), "120"), locked[1]);
  struct Case {
    std::string what;
    std::string document;
    std::optional<std::string> copy;  // none: no pristine copy
    bool in_windows;                  // verified in windows, not read whole
  };
  const std::vector<Case> cases = {
      {"no copy", copy, std::nullopt, true},
      {"the copy as the document", copy, copy, true},
      {"segments changed since, one of them locked", changed, copy, true},
      {"a copy of another version", changed, another, true},
      {"a document not UTF-8 in a later window", not_utf8, copy, false},
      {"a document not well formed in a later window", not_well_formed, copy, false},
      {"a document not well formed, no copy", not_well_formed, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& text = c.document;
    // Where the first window's read ends (its size): past the first unit, inside each construct.
    const std::size_t past = text.find("</trans-unit>") + 13;
    std::size_t utf8_inside = past;
    while (static_cast<unsigned char>(text[utf8_inside]) < 0xC0) ++utf8_inside;
    const std::vector<std::pair<std::string, std::size_t>> reads = {
        {"a segment", text.find(">The device of claim", past) + 5},
        {"a tag", text.find("<g id=", past) + 3},
        {"a UTF-8 sequence", utf8_inside + 1},
        {"an entity", text.find("&amp;", past) + 2},
        {"a few units", 700},
    };
    DocsEnv env;
    const fs::path doc = env.docs / "varied.sdlxliff";
    write_text(doc, c.document);
    if (c.copy) write_text(doc.string() + ".orig.bak", *c.copy);
    std::string whole;
    {
      const SaveWindowBytes windows(0);
      const testing::VerifyInWindowsRoad road(false);
      whole = verification_of(documents::verify_file(env.config, doc.string()));
    }
    for (const auto& [inside, window] : reads) {
      for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{4096}}) {
        SCOPED_TRACE("reads ending inside " + inside + " (" + std::to_string(window) + " bytes), pieces of " +
                     std::to_string(piece));
        const SaveWindowBytes windows(window);
        const engine::test_support::MinPieceBytes pieces(piece);
        std::size_t document_windows = 0;
        bool read_whole = false;
        documents::TEST_set_save_window_hook([&](std::string_view pass, const fs::path& file, std::size_t) {
          if (pass == "verify" && file == doc) ++document_windows;
          if (pass == "verify whole") read_whole = true;
        });
        EXPECT_EQ(verification_of(documents::verify_file(env.config, doc.string())), whole);
        documents::TEST_set_save_window_hook({});
        EXPECT_EQ(read_whole, !c.in_windows);
        EXPECT_GT(document_windows, 1u);
      }
    }
  }
}

// A verification in windows that meets a window it cannot stand for (not well-formed, not UTF-8)
// stops reading there and hands over to the whole road at once: it reads neither the document,
// nor its pristine copy, nor the file the review fixes wrote, to the end first. The answer, and
// the words of its fault, are the whole road's.
TEST(DocumentVerify, AVerifyInWindowsThatCannotAnswerStopsReadingAtTheFault) {
  const std::string intact = generated_with_definitions(200);
  // The first `mark` a fifth of the way in, made faulty by `how`.
  auto faulty = [&](std::string_view mark, const std::function<void(std::string&, std::size_t)>& how) {
    std::string t = intact;
    how(t, t.find(mark, t.size() / 5));
    return t;
  };
  const std::string not_well_formed =
      faulty("</target>", [](std::string& t, std::size_t at) { t.replace(at, 9, "</targets>"); });
  const std::string not_utf8 = faulty("</target>", [](std::string& t, std::size_t at) { t.insert(at, "\xff"); });
  // A target's inline tag closed by another name: its segment still reads as one.
  const std::string tag_not_closed = faulty("</g>", [](std::string& t, std::size_t at) { t.replace(at, 4, "</G>"); });
  const std::size_t window = 4096;
  struct Reads {
    std::size_t document = 0, copy = 0, written = 0;
  };
  // What verify_file or apply_fixes answers on `document` beside `copy` (its pristine copy, or
  // with `fixes` its first-pass copy), in windows or read whole, and the windows read of each file.
  auto run = [&](const std::string& document, const std::optional<std::string>& copy, const Json* fixes,
                 bool in_windows, Reads& reads) {
    DocsEnv env;
    const fs::path doc = env.docs / "generated.sdlxliff";
    write_text(doc, document);
    const fs::path kept = doc.string() + (fixes ? ".firstpass.bak" : ".orig.bak");
    if (copy) write_text(kept, *copy);
    const SaveWindowBytes windows(in_windows ? window : 0);
    const testing::VerifyInWindowsRoad road(in_windows);
    // Only the reads of the road in windows count: the whole road it hands over to reads on its own.
    bool whole_road = false;
    documents::TEST_set_save_window_hook([&](std::string_view pass, const fs::path& file, std::size_t) {
      if (pass == "verify whole") whole_road = true;
      if (whole_road || (pass != "verify" && pass != "review")) return;
      ++(file == doc ? reads.document : file == kept ? reads.copy : reads.written);
    });
    std::string answer;
    if (!fixes) {
      answer = verification_of(documents::verify_file(env.config, doc.string()));
    } else {
      auto r = documents::apply_fixes(env.config, doc.string(), *fixes);
      answer = r ? "applied " + std::to_string(r->applied.size()) + " " + verification_of(r->verify) : "error " + r.error();
    }
    documents::TEST_set_save_window_hook({});
    return answer + "\n" + read_text(doc);
  };
  Json fixes = Json::object();
  for (const auto& t : engine::extract_target_views_by_mid(intact))
    if (t.text.find("x-sdl-") == std::string_view::npos && !t.text.empty() && std::stoi(std::string(t.mid)) % 7 == 0)
      fixes[std::string(t.mid)] = std::string(t.text) + " R";
  ASSERT_FALSE(fixes.empty());
  struct Case {
    std::string what;
    std::string document;
    std::optional<std::string> copy;
    bool fixes;
  };
  const std::vector<Case> cases = {
      {"a document not well formed beside its copy", not_well_formed, intact, false},
      {"a document not UTF-8 beside its copy", not_utf8, intact, false},
      {"a copy not UTF-8", intact, not_utf8, false},
      {"a document not well formed, no copy", not_well_formed, std::nullopt, false},
      {"a document not UTF-8, no copy", not_utf8, std::nullopt, false},
      {"review fixes written into a file not well formed", tag_not_closed, tag_not_closed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json* f = c.fixes ? &fixes : nullptr;
    // How many windows each file takes whole (the intact files read to their end), then what the
    // whole road answers on the faulty ones.
    Reads all;
    (void)run(intact, c.copy ? std::optional<std::string>(intact) : std::nullopt, f, true, all);
    ASSERT_GT(all.document + all.written, 20u);
    Reads none;
    const std::string whole = run(c.document, c.copy, f, false, none);
    Reads read;
    EXPECT_EQ(run(c.document, c.copy, f, true, read), whole);
    // The fault lies a fifth of the way in: the windows after the one that holds it are not read
    // (the copy read in step may be a window ahead).
    const auto stopped = [](std::size_t read, std::size_t all) { return read <= all / 5 + 2; };
    if (!c.fixes) {
      EXPECT_TRUE(stopped(read.document, all.document)) << read.document << " of " << all.document;
      if (c.copy) EXPECT_TRUE(stopped(read.copy, all.copy)) << read.copy << " of " << all.copy;
    } else {
      EXPECT_TRUE(stopped(read.written, all.written)) << read.written << " of " << all.written;
    }
  }
}

// The review fixes verify the file they wrote in windows, once the document's text is let go, and
// answer as when they read it back whole: the same fixes applied, skipped and dropped, the same
// report, the same refusal in the same words and the same document after. For fixes that pass, a
// written file with a target without its source's tags, one not well formed (read back whole
// then, for the words of its fault), and a fix that is not UTF-8; with the windows' reads ending
// inside a segment, inside a tag, inside a UTF-8 sequence and inside an entity.
TEST(DocumentSavesFixes, TheWrittenFileVerifiedInWindowsAnswersAsReadBackWhole) {
  std::string text = generated_with_definitions(120);
  for (std::size_t at = text.find("nm thick."); at != std::string::npos; at = text.find("nm thick.", at + 15))
    text.replace(at, 9, "nm &amp; thick.");
  ASSERT_NE(text.find("&amp;"), std::string::npos);
  const auto segs = engine::extract_segment_views(text);
  std::map<std::string, std::string> markup;
  for (const auto& t : engine::extract_target_views_by_mid(text)) markup[std::string(t.mid)] = std::string(t.text);
  // Every third segment's target with a word added; `odd`, when given, added to the middle one's.
  auto fixes_with = [&](const std::string& odd) {
    Json fixes = Json::object();
    for (std::size_t i = 1; i < segs.size(); i += 3) {
      const std::string mid(segs[i].mid);
      // A segment with tracked changes of its own is refused as a review's baseline.
      if (markup[mid].find("x-sdl-") == std::string::npos) fixes[mid] = markup[mid] + " R";
    }
    const std::string middle(segs[segs.size() / 2].mid);
    if (!odd.empty()) fixes[middle] = markup[middle] + odd;
    return fixes;
  };
  // The document with the inline tag of segment `mid`'s target written by `with`.
  auto target_tag_as = [&](const std::string& mid, const std::string& from, const std::string& with) {
    std::string t = text;
    const std::size_t target = t.find("<target><mrk mtype=\"seg\" mid=\"" + mid + "\">");
    const std::size_t tag = t.find(from, target);
    t.replace(tag, from.size(), with);
    return t;
  };
  struct Case {
    std::string what;
    std::string document;
    Json fixes;
  };
  const std::vector<Case> cases = {
      {"fixes that pass", text, fixes_with("")},
      {"a target without its source's tags",
       target_tag_as("98", "<g id=\"98\">conductive pattern</g>", "conductive pattern"), fixes_with("")},
      {"a file not well formed", target_tag_as("98", "</g>", "</G>"), fixes_with("")},
      {"a fix that is not UTF-8 (skipped)", text, fixes_with(" \xff")},
  };
  const std::size_t past = text.find("</trans-unit>") + 13;
  std::size_t utf8_inside = past;
  while (static_cast<unsigned char>(text[utf8_inside]) < 0xC0) ++utf8_inside;
  const std::vector<std::pair<std::string, std::size_t>> reads = {
      {"a segment", text.find(">According to", past) + 5},
      {"a tag", text.find("<g id=", past) + 3},
      {"a UTF-8 sequence", utf8_inside + 1},
      {"an entity", text.find("&amp;", past) + 2},
      {"a few units", 700},
  };
  for (const Case& c : cases) {
    for (const auto& [inside, window] : reads) {
      std::string whole;
      for (const bool in_windows : {false, true}) {
        SCOPED_TRACE(c.what + ", reads ending inside " + inside + (in_windows ? ", in windows" : ", read back whole"));
        const SaveWindowBytes windows(window);
        const testing::VerifyInWindowsRoad road(in_windows);
        DocsEnv env;
        const fs::path doc = env.docs / "generated.sdlxliff";
        write_text(doc, c.document);
        auto roots = files::host_path_protected_roots(env.config);
        ASSERT_TRUE(roots.ok()) << roots.error();
        ASSERT_TRUE(documents::ensure_first_pass_baseline(*roots, doc.string()).ok());
        std::size_t written_windows = 0;
        documents::TEST_set_save_window_hook([&](std::string_view pass, const fs::path& file, std::size_t) {
          if (pass == "verify" && file != doc) ++written_windows;
        });
        auto r = documents::apply_fixes(env.config, doc.string(), c.fixes);
        documents::TEST_set_save_window_hook({});
        std::string outcome;
        if (!r) {
          outcome = "error " + r.error();
        } else {
          for (const auto* list : {&r->applied, &r->skipped, &r->already, &r->dropped_locked, &r->dropped_stale}) {
            for (const auto& mid : *list) outcome += mid + " ";
            outcome += "| ";
          }
          outcome += verification_of(r->verify);
        }
        outcome += "\n" + with_numbered_revision_ids(read_text(doc));
        EXPECT_EQ(in_windows, written_windows > 1) << outcome.substr(0, 300);
        if (!in_windows) whole = outcome;
        else EXPECT_EQ(outcome, whole);
      }
    }
  }
}

// A review whose first-pass copy is not the document's, or cannot be read, or whose document
// another program changes while the fixes are made, leaves the document as it was (or as the other
// program left it), no temporary file behind, and is refused with the text of the whole road,
// however the copy is read.
TEST(DocumentSavesFixes, RefusalsLeaveTheDocumentAsItWas) {
  const std::string original = generated_with_definitions(40);
  const auto segs = engine::extract_segment_views(original);
  ASSERT_GE(segs.size(), 31u);
  auto fixes_of = [&](std::string_view text) {
    Json fixes = Json::object();
    for (const auto& t : engine::extract_target_views_by_mid(text))
      if (t.text.find("x-sdl-") == std::string_view::npos && !t.text.empty())
        fixes[std::string(t.mid)] = std::string(t.text) + " reviewed";
    return fixes;
  };
  struct Case {
    std::string name;
    std::function<void(std::string& copy)> copy;  // the first-pass copy made from the document
    bool review_before = false;                   // a run of the review before (its changes withdrawn)
    std::string pass;                             // the hook's pass that changes the document ("" none)
    std::string error;                            // the start of the refusal
  };
  const std::vector<Case> cases = {
      {"a copy that is not UTF-8 late in the file",
       [&](std::string& c) { c.insert(c.rfind("</trans-unit>"), "\xFF"); }, false, "",
       "read file: stream did not contain valid UTF-8"},
      {"a copy of another version, a late source changed",
       [&](std::string& c) {
         const std::string src(segs[30].src);
         c.replace(c.rfind(src), src.size(), src + "!");
       },
       false, "", "BASELINE_MISMATCH: 二审基线「"},
      {"a copy with a unit fewer",
       [&](std::string& c) {
         const std::size_t end = c.rfind("</trans-unit>") + std::string_view("</trans-unit>").size();
         c.erase(c.rfind("<trans-unit", end), end - c.rfind("<trans-unit", end));
       },
       false, "", "BASELINE_MISMATCH: 二审基线「"},
      {"the document changed while the copy is read", [](std::string&) {}, true, "review", "SAVE_FILE_CHANGED: 「"},
      // With nothing of this review to withdraw, no second read of the document looks for it.
      {"the document changed before it is replaced, nothing withdrawn", [](std::string&) {}, false, "replace",
       "SAVE_FILE_CHANGED: 「"},
      {"the document changed before it is replaced, earlier changes withdrawn", [](std::string&) {}, true, "replace",
       "SAVE_FILE_CHANGED: 「"},
  };
  for (const std::size_t window : {std::size_t{0}, std::size_t{8} << 20, std::size_t{900}})
    for (const Case& c : cases) {
      // Another program's change while the copy is read is made where it is read in windows.
      if (window == 0 && c.pass == "review") continue;
      SCOPED_TRACE(c.name + ", window " + std::to_string(window));
      const SaveWindowBytes windows(window);
      DocsEnv env;
      const fs::path doc = env.docs / "review.sdlxliff";
      write_text(doc, original);
      std::string copy = original;
      c.copy(copy);
      write_text(doc.string() + ".firstpass.bak", copy);
      if (c.review_before) {
        ASSERT_TRUE(documents::apply_fixes(env.config, doc.string(), fixes_of(original)).ok());
      }
      const std::string before = read_text(doc);
      std::string left;  // what the other program left
      bool changed = false;
      documents::TEST_set_save_window_hook([&](std::string_view pass, const fs::path&, std::size_t) {
        if (changed || pass != c.pass) return;
        changed = true;
        std::string other = before;
        other.insert(other.rfind("</xliff>"), "<!-- another program -->");
        write_text(doc, other);
        left = other;
      });
      auto r = documents::apply_fixes(env.config, doc.string(), fixes_of(before));
      documents::TEST_set_save_window_hook({});
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
      if (c.pass.empty()) {
        EXPECT_EQ(read_text(doc), before);
      } else {
        ASSERT_TRUE(changed);
        EXPECT_EQ(read_text(doc), left);
      }
      for (const auto& e : fs::directory_iterator(env.docs)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    }
}

}  // namespace
}  // namespace linvo::app
