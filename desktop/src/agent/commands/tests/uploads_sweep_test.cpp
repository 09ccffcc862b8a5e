/*
 * Checks the removal of staged copies from a thread's uploads folder, using real files and links
 * in a temporary directory. The folder tests pass the hashes of staged and kept content by hand,
 * then compare the returned count with what is left on disk. Later calls in a test work on what
 * the earlier ones left, so their order matters. The last test runs the whole sweep through an
 * acquired agent context.
 */
#include "desktop/src/agent/commands/uploads_sweep.hpp"

#include "base/hash.hpp"
#include "desktop/src/agent/commands/tests/commands_test_env.hpp"

namespace linvo::app::testing {
namespace {

namespace cmd = agent::commands;

// The stream is a temporary, closed at the end of its statement, so the bytes are on disk before a
// sweep reads them. Binary mode keeps them equal to the hashed strings.
void write(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Members initialize in declaration order: root needs temp, and dir needs root and rel.
struct Uploads {
  TempDir temp{"uploads"};
  std::filesystem::path root = temp.path() / "state";
  std::filesystem::path rel = cmd::thread_uploads_rel("thread-1");
  std::filesystem::path dir = root / rel;
};

TEST(UploadSweep, RemovesOnlyStagedCopiesThatNothingKeeps) {
  Uploads u;
  write(u.dir / "staged.txt", "client text");
  write(u.dir / "kept.txt", "kept text");
  // Its hash is in neither set: content that was not staged stays, even though keep does not name
  // it.
  write(u.dir / "agent-wrote.txt", "agent output");
  std::filesystem::create_directories(u.dir / "sub");
  // Same bytes as staged.txt, so only its place in a subfolder saves it.
  write(u.dir / "sub" / "nested.txt", "client text");
  const std::set<std::string> staged = {base::sha256_hex("client text"), base::sha256_hex("kept text")};
  const std::set<std::string> keep = {base::sha256_hex("kept text")};

  EXPECT_EQ(cmd::uploads_dir_remove_unreferenced(u.root, u.rel, staged, keep), 1u);
  EXPECT_FALSE(std::filesystem::exists(u.dir / "staged.txt"));
  EXPECT_TRUE(std::filesystem::exists(u.dir / "kept.txt"));
  EXPECT_TRUE(std::filesystem::exists(u.dir / "agent-wrote.txt"));
  EXPECT_TRUE(std::filesystem::exists(u.dir / "sub" / "nested.txt")) << "nothing is entered recursively";
  // An empty keep set keeps nothing (the purge).
  EXPECT_EQ(cmd::uploads_dir_remove_unreferenced(u.root, u.rel, staged, {}), 1u);
  EXPECT_FALSE(std::filesystem::exists(u.dir / "kept.txt"));
  // A missing folder counts 0.
  EXPECT_EQ(cmd::uploads_dir_remove_unreferenced(u.root, cmd::thread_uploads_rel("gone"), staged, {}), 0u);
}

TEST(UploadSweep, ALinkAtUploadsOrInsideItNeverReachesTheUsersFiles) {
  Uploads u;
  const auto elsewhere = u.temp.path() / "user-documents";
  // The content matches a staged hash and nothing keeps it, so only the link handling can save
  // this file.
  write(elsewhere / "contract.docx", "client text");
  const std::set<std::string> staged = {base::sha256_hex("client text")};

  // The uploads folder itself planted as a link to the user's folder.
  std::filesystem::create_directories(u.dir.parent_path());
  std::filesystem::create_directory_symlink(elsewhere, u.dir);
  EXPECT_EQ(cmd::uploads_dir_remove_unreferenced(u.root, u.rel, staged, {}), 0u);
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "contract.docx"));

  // A link to a matching file inside a real uploads folder.
  std::filesystem::remove(u.dir);
  std::filesystem::create_directories(u.dir);
  std::filesystem::create_symlink(elsewhere / "contract.docx", u.dir / "copy.docx");
  EXPECT_EQ(cmd::uploads_dir_remove_unreferenced(u.root, u.rel, staged, {}), 0u);
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "contract.docx"));
  // The link itself is neither removed nor counted.
  EXPECT_TRUE(std::filesystem::is_symlink(u.dir / "copy.docx"));

  // A link on the way (the thread folder) is refused as well.
  const auto threads = u.root / "users" / "default" / "threads";
  // remove_all does not follow links: copy.docx goes, contract.docx stays.
  std::filesystem::remove_all(threads / "thread-1");
  write(elsewhere / "user-data" / "uploads" / "c.txt", "client text");
  std::filesystem::create_directory_symlink(elsewhere, threads / "thread-1");
  EXPECT_EQ(cmd::uploads_dir_remove_unreferenced(u.root, u.rel, staged, {}), 0u);
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "user-data" / "uploads" / "c.txt"));
}

TEST(UploadSweep, NoStagedFilesEndsTheSweepAtOnce) {
  CommandsEnv env;
  auto ctx = agent::commands::pet_agent_acquire(env.app, env.pet());
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  auto r = cmd::sidecar_uploads_sweep(**ctx, env.state_dir);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 0u);
}

}  // namespace
}  // namespace linvo::app::testing
