// Drafts: stale saves, the two homes, the choice between them, quarantine and the size limit.
#include <gtest/gtest.h>

#include "desktop/src/documents/drafts.hpp"
#include "desktop/tests/docs_test_env.hpp"

namespace linvo::app {
namespace {

namespace fs = std::filesystem;
using testing::DocsEnv;
using testing::read_text;
using testing::write_text;

// The fixed fingerprint lets a test tell a draft saved through here from JSON it wrote by hand
// with another fingerprint; the revision decides whether a save is stale and which copy wins on
// load.
records::DraftFile draft(std::uint64_t revision, std::string target = "t") {
  records::DraftFile f;
  f.fingerprint = "fp";
  f.drafts.push_back({"1", std::move(target), 1});
  f.revision = revision;
  return f;
}

class Drafts : public ::testing::Test {
 protected:
  // Must stay declared before doc: members are initialised in declaration order, and doc's
  // initialiser reads env.docs.
  DocsEnv env;
  // A path text of its own per test: the revision table lives for the whole process.
  std::string doc = (env.docs / ("d-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                                 ".sdlxliff")).string();
  fs::path side() const { return doc + ".draft.json"; }
  // Asked afresh on each call because the answer depends on what is on disk: it changes once
  // another document's key record holds the name.
  fs::path store() const { return documents::draft_store_path(env.config, doc); }
};

TEST_F(Drafts, StaleSavesAreIgnored) {
  // A stale save still reports ok, so the test has to load the draft to see whether it was
  // written. Revision 3 after 5 is dropped, while a second 5 replaces the first: equal revisions
  // are not stale.
  ASSERT_TRUE(documents::save_draft(env.config, doc, draft(5, "a")).ok());
  ASSERT_TRUE(documents::save_draft(env.config, doc, draft(3, "b")).ok());
  EXPECT_EQ(documents::load_draft(env.config, doc)->drafts[0].target, "a");
  ASSERT_TRUE(documents::save_draft(env.config, doc, draft(5, "c")).ok());
  EXPECT_EQ(documents::load_draft(env.config, doc)->drafts[0].target, "c");
}

TEST_F(Drafts, StoreCopyWhenTheSideCopyCannotBeWritten) {
  fs::create_directories(side());  // a folder where the side copy should go: its rename fails
  ASSERT_TRUE(documents::save_draft(env.config, doc, draft(9)).ok());
  EXPECT_TRUE(fs::is_regular_file(store()));
  EXPECT_EQ(store().parent_path(), env.app_data() / "drafts");
  EXPECT_EQ(documents::load_draft(env.config, doc)->revision, 9u);
  // The remove throws if the folder is not empty, so this step also relies on the failed save
  // leaving nothing inside it.
  fs::remove(side());
  write_text(side(), R"({"revision":7})");
  EXPECT_EQ(documents::load_draft(env.config, doc)->revision, 9u);  // the store copy is newer
  write_text(side(), R"({"revision":9,"fingerprint":"side"})");
  EXPECT_EQ(documents::load_draft(env.config, doc)->fingerprint, "side");  // a tie goes to the side copy
  documents::clear_draft(env.config, doc);
  EXPECT_FALSE(fs::exists(side()));
  EXPECT_FALSE(fs::exists(store()));
  EXPECT_FALSE(documents::load_draft(env.config, doc).has_value());
}

TEST_F(Drafts, BrokenDraftsAreMovedAside) {
  write_text(side(), "{");
  EXPECT_FALSE(documents::load_draft(env.config, doc).has_value());
  EXPECT_FALSE(fs::exists(side()));
  int quarantined = 0;
  // What follows ".corrupt." is not fixed, so the kept file is found by its prefix; rfind with
  // position 0 is a starts-with test.
  for (const auto& e : fs::directory_iterator(env.docs))
    if (e.path().filename().string().rfind(side().filename().string() + ".corrupt.", 0) == 0) ++quarantined;
  EXPECT_EQ(quarantined, 1);
  // Unreadable as UTF-8: left in place, treated as absent.
  write_text(side(), "\xff\xfe");
  EXPECT_FALSE(documents::load_draft(env.config, doc).has_value());
  EXPECT_TRUE(fs::exists(side()));
}

TEST_F(Drafts, StoreNameHashesTheCanonicalPath) {
  // Gives docs/./name, another text for the same file.
  std::string other_spelling = (env.docs / "." / fs::path(doc).filename()).string();
  EXPECT_NE(documents::draft_store_path(env.config, doc), documents::draft_store_path(env.config, other_spelling));  // not there yet
  write_text(doc, "x");
  // Once the file exists both spellings resolve to one path, and so to one store name.
  EXPECT_EQ(documents::draft_store_path(env.config, doc), documents::draft_store_path(env.config, other_spelling));
  // Eight characters of hash and the 11 of ".draft.json" make 19.
  EXPECT_EQ(documents::draft_store_path(env.config, doc).filename().string().size(), std::string("01234567.draft.json").size());
}

TEST_F(Drafts, StoreNameTakenByAnotherDocumentIsNeitherReadNorReplaced) {
  // Taken before the key record exists, so this is the name the document gets while nobody else
  // holds it.
  const fs::path primary = store();
  fs::create_directories(primary.parent_path());
  // Another document's store copy under the same 32-bit name, with its key record.
  write_text(primary, R"({"revision":40,"fingerprint":"other"})");
  // Replaces the last extension alone: 01234567.draft.json has its key record in
  // 01234567.draft.key.
  write_text(fs::path(primary).replace_extension(".key"), "/elsewhere/other.sdlxliff");
  EXPECT_NE(store(), primary);
  EXPECT_FALSE(documents::load_draft(env.config, doc).has_value()) << "took the other document's draft";

  fs::create_directories(side());  // force the store copy
  ASSERT_TRUE(documents::save_draft(env.config, doc, draft(3)).ok());
  EXPECT_EQ(documents::load_draft(env.config, doc)->revision, 3u);
  EXPECT_EQ(read_text(primary), R"({"revision":40,"fingerprint":"other"})");
  // Clearing must reach this document's own store copy under its fallback name and leave the
  // primary name, which belongs to the other document.
  documents::clear_draft(env.config, doc);
  EXPECT_TRUE(fs::exists(primary));
  EXPECT_FALSE(documents::load_draft(env.config, doc).has_value());
}

TEST_F(Drafts, SizeLimit) {
  records::DraftFile f = draft(1, "");
  // Measured with an empty target, so this is the size of everything around the text.
  const std::size_t overhead = records::serialize_draft_file(f).size();
  // An 'x' needs no JSON escape, so each one adds exactly one byte and the file comes to 5242880
  // bytes: the limit itself is still accepted.
  f.drafts[0].target.assign(records::kDraftMaxBytes - overhead, 'x');
  ASSERT_TRUE(documents::save_draft(env.config, doc, f).ok());
  // The revision stays 1, which is not stale against the saved 1, so the one extra byte is what
  // gets the save refused.
  f.drafts[0].target.push_back('x');
  EXPECT_EQ(documents::save_draft(env.config, doc, f).error(), "草稿超尺寸上限(5242881 > 5242880 字节),未写");
}

TEST_F(Drafts, DocumentsInsideAProtectedRoot) {
  std::string inside = (env.app_data() / "in.sdlxliff").string();
  EXPECT_EQ(documents::save_draft(env.config, inside, draft(1)).error().rfind("HOST_PATH_IN_LINVO_TREE:", 0), 0u);
  EXPECT_FALSE(fs::exists(documents::draft_store_path(env.config, inside)));
  fs::create_directories(documents::draft_store_path(env.config, inside).parent_path());
  // The revisions are chosen so that the usual rule, the newer copy wins, would pick the side copy
  // with 8; loading 4 shows that the side copy is not considered here.
  write_text(documents::draft_store_path(env.config, inside), R"({"revision":4})");
  write_text(inside + ".draft.json", R"({"revision":8})");
  EXPECT_EQ(documents::load_draft(env.config, inside)->revision, 4u);  // only the store copy counts
  // Clearing follows the same rule as loading: inside a protected root the file beside the
  // document is left alone.
  documents::clear_draft(env.config, inside);
  EXPECT_FALSE(fs::exists(documents::draft_store_path(env.config, inside)));
  EXPECT_TRUE(fs::exists(inside + ".draft.json"));
}

}  // namespace
}  // namespace linvo::app
