// Upload names, safe writes that never follow a link, listings, deletion with the twin and the
// staging clean-up.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "sidecar/kestrum/agents/middlewares/upload_manager.hpp"

namespace kestrum::agents::middlewares {
namespace {

namespace fs = std::filesystem;

// Each test works in a random folder of its own, which the destructor removes with everything in
// it.
class UploadManager : public ::testing::Test {
 protected:
  UploadManager() : dir_(fs::temp_directory_path() / ("uploads-" + linvo::base::random_hex(8))) { fs::create_directories(dir_); }
  ~UploadManager() override { fs::remove_all(dir_); }
  // Creates the parent folders too, so a test can place a file deep in a tree with one call.
  void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(UploadManager, NamesAndUniqueNames) {
  // Only the last step of a path is kept as the name.
  EXPECT_EQ(*normalize_filename("../../etc/passwd"), "passwd");
  // What is left must be a real name: "/" leaves nothing and "a/.." leaves "..". A backslash is
  // refused and not taken as a separator. The errors quote the input as it was given.
  const std::pair<std::string, std::string> refused[] = {
      {"", "ValueError:Filename is empty"},
      {"/", "ValueError:Filename is unsafe: '/'"},
      {"a/..", "ValueError:Filename is unsafe: 'a/..'"},
      {"x\\y.txt", "ValueError:Filename contains backslash: 'x\\y.txt'"},
  };
  for (const auto& [name, error] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(normalize_filename(name).error(), error);
  }
  // Each of these characters takes three bytes in UTF-8, so 86 of them are 258 bytes. The message
  // counts characters all the same.
  std::string long_name;
  for (int i = 0; i < 86; ++i) long_name += "术";
  EXPECT_EQ(normalize_filename(long_name).error(), "ValueError:Filename too long: 86 chars");
  std::set<std::string> seen = {"report.pdf", "report_1.pdf", "a.tar.gz", ".env"};
  // Counts up until a name is free: "report_1.pdf" is taken, so 2 is used, and the chosen name
  // joins the set for later calls. The number goes before the last suffix only, and a name such as
  // ".env" has no suffix, so there it goes at the end.
  EXPECT_EQ(claim_unique_filename("report.pdf", seen), "report_2.pdf");
  EXPECT_TRUE(seen.count("report_2.pdf"));
  EXPECT_EQ(claim_unique_filename("a.tar.gz", seen), "a.tar_1.gz");
  EXPECT_EQ(claim_unique_filename(".env", seen), ".env_1");
  EXPECT_EQ(claim_unique_filename("new.txt", seen), "new.txt");
  EXPECT_EQ(validate_thread_id("a.b_c-1").ok(), true);
  EXPECT_EQ(validate_thread_id("a/b").error(), "ValueError:Invalid thread_id: 'a/b'");
}

TEST_F(UploadManager, WritesNeverFollowALinkOrAHardLink) {
  const fs::path target = dir_ / "outside.txt";
  put(target, "keep");
  fs::create_directories(dir_ / "up");
  fs::create_symlink(target, dir_ / "up" / "link.txt");
  EXPECT_EQ(write_upload_file_no_symlink((dir_ / "up").string(), "link.txt", "x").error(),
            "UnsafeUploadPathError:Upload destination is not a regular file: link.txt");
  // A hard link is a regular file in every respect, so only its link count gives it away.
  fs::create_hard_link(target, dir_ / "up" / "hard.txt");
  EXPECT_EQ(write_upload_file_no_symlink((dir_ / "up").string(), "hard.txt", "x").error(),
            "UnsafeUploadPathError:Upload destination has multiple links: hard.txt");
  // Both refusals must come before the file is truncated, or the outside text would be gone.
  EXPECT_EQ(read(target), "keep");
  put(dir_ / "up" / "plain.txt", "old old old");
  // The new text is shorter than the old, so leftovers of the old one would show. The "../" is
  // dropped and the file stays inside the folder.
  EXPECT_EQ(*write_upload_file_no_symlink((dir_ / "up").string(), "../plain.txt", "new"), (dir_ / "up" / "plain.txt").string());
  EXPECT_EQ(read(dir_ / "up" / "plain.txt"), "new");
}

TEST_F(UploadManager, ListingDeletionAndStagingCleanup) {
  put(dir_ / "b.txt", "bb");
  put(dir_ / "a.txt", "a");
  put(dir_ / ".upload-x.part", "p");
  fs::create_directories(dir_ / "sub");
  // Four entries were made, but the staging file and the folder are left out. The rest is sorted
  // by name, although "b.txt" was written first.
  auto listing = list_files_in_dir(dir_.string());
  ASSERT_EQ(listing["count"], 2);
  EXPECT_EQ(listing["files"][0]["filename"], "a.txt");
  EXPECT_EQ(listing["files"][1]["size"], 2);
  EXPECT_EQ(listing["files"][1]["extension"], ".txt");
  enrich_file_listing(listing, "t1");
  EXPECT_EQ(listing["files"][0]["virtual_path"], "/mnt/user-data/uploads/a.txt");
  // A bare "#" would end the path of a URL, so it is encoded like the blank, while the slashes
  // stay.
  EXPECT_EQ(upload_artifact_url("t1", "my file#1.txt"), "/api/threads/t1/artifacts/mnt/user-data/uploads/my%20file%231.txt");
  EXPECT_EQ(list_files_in_dir((dir_ / "none").string())["count"], 0);

  put(dir_ / "doc.PDF", "%PDF");
  put(dir_ / "doc.md", "# twin");
  // The suffix is compared without regard to case, so "doc.PDF" counts as ".pdf" and its Markdown
  // twin is deleted with it.
  auto deleted = delete_file_safe(dir_.string(), "doc.PDF", std::set<std::string>{".pdf"});
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ((*deleted)["message"], "Deleted doc.PDF");
  EXPECT_FALSE(fs::exists(dir_ / "doc.md"));
  EXPECT_EQ(delete_file_safe(dir_.string(), "../x").error(), "PathTraversalError:Path traversal detected");
  EXPECT_EQ(delete_file_safe(dir_.string(), "nope.txt").error(), "FileNotFoundError:File not found: nope.txt");

  const fs::path base = dir_ / "base";
  // The base folder does not exist yet, which counts as nothing to clean and not as an error.
  EXPECT_EQ(cleanup_stale_upload_staging_files(base.string()), 0u);
  // Staging files are looked for in both folder layouts, with and without a user level; other
  // uploads beside them stay.
  put(base / "threads" / "t1" / "user-data" / "uploads" / ".upload-1.part", "x");
  put(base / "users" / "u" / "threads" / "t2" / "user-data" / "uploads" / ".upload-2.part", "x");
  put(base / "users" / "u" / "threads" / "t2" / "user-data" / "uploads" / "kept.txt", "x");
  EXPECT_EQ(cleanup_stale_upload_staging_files(base.string()), 2u);
  EXPECT_TRUE(fs::exists(base / "users" / "u" / "threads" / "t2" / "user-data" / "uploads" / "kept.txt"));
}

}  // namespace
}  // namespace kestrum::agents::middlewares
