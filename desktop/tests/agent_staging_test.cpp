// Staged host files: the size limit, links, sealing and the hash check, expiry, and the copies
// into a sidecar thread's upload folder with their names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "base/hash.hpp"
#include "desktop/src/agent/staging/handle_check.hpp"
#include "desktop/src/agent/staging/store.hpp"
#include "desktop/src/agent/staging/uploads.hpp"
#include "desktop/tests/agent_store_test_util.hpp"
#include "desktop/tests/test_support.hpp"

namespace linvo::app::testing {
namespace {

namespace staging = agent::staging;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Runs host files through staging, the handle and hash checks, expiry and the copy into an upload
// folder. Each test that needs a store makes its own environment, with a host folder beside the
// store for source files. stage() writes a host file and stages it, and the record it returns
// gives the handle, the sealed copy's path and its hash. Tests then change the database row
// through SQL or the file on disk, and check what later calls refuse. Copies are asked for by a
// message text that names handles.
struct StagingEnv : StoreEnv {
  // The base class is constructed before this member, so path() can already be called in its
  // initializer.
  fs::path dir = path().parent_path() / "host";
  StagingEnv() { fs::create_directories(dir); }

  fs::path host_file(const std::string& name, const std::string& content) {
    write_text(dir / name, content);
    return dir / name;
  }
  staging::StagedFile stage(const std::string& name, const std::string& content, const std::string& conv = "c1") {
    auto f = staging::stage_file(path(), conv, std::nullopt, host_file(name, content), name);
    EXPECT_TRUE(f.ok()) << err(f);
    // ASSERT macros need a function returning void, so a failed staging is recorded with EXPECT
    // and the test goes on with an empty record.
    return f.ok() ? *f : staging::StagedFile{};
  }
};

// ftruncate sets the length without writing data, so a file at the size limit costs almost no time
// or disk where the file system supports holes. A failed ASSERT leaves this function only, not the
// test that called it.
void sparse(const fs::path& p, off_t size) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// The front end's form of a handle: every member, absent values as null.
TEST(AgentStaging, HandleForm) {
  // The state text is written as given: the lower-case "staged" stays, although stage_file itself
  // reports "SEALED".
  staging::StagedFile h{"h", "c", std::nullopt, "a.txt", "/s/a", 3, std::nullopt, "staged", 1, std::nullopt};
  EXPECT_EQ(staging::staged_file_handle_to_json(h),
            R"({"handle":"h","conversationId":"c","segmentId":null,"displayName":"a.txt",)"
            R"("stagingPath":"/s/a","size":3,"contentHash":null,"state":"staged","refcount":1,)"
            R"("sealedViewPath":null})");
}

TEST(AgentStaging, SizeLimitOnSparseFiles) {
  StagingEnv env;
  const auto at = env.dir / "at.bin";
  // 134217728 is 128 * 1024 * 1024 and is still accepted; the limit is inclusive, so one byte more
  // is refused below.
  sparse(at, 134217728);
  auto ok = staging::stage_file(env.path(), "c1", std::nullopt, at, "at.bin");
  ASSERT_OK(ok);
  EXPECT_EQ(ok->size, 134217728);
  EXPECT_EQ(ok->state, "SEALED");
  const auto over = env.dir / "over.bin";
  sparse(over, 134217729);
  EXPECT_EQ(err(staging::stage_file(env.path(), "c1", std::nullopt, over, "over.bin")),
            R"(LIMIT_EXCEEDED: {"limitType":"file_bytes","processed":0,"lastPos":null,"total":134217729,"detail":null})");
  // The single row belongs to the accepted file: a refused one leaves no record behind.
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM staged_file"), 1);
}

TEST(AgentStaging, SealLoadAndHashCheck) {
  StagingEnv env;
  const auto f = env.stage("Report.XLSX", "hello");
  EXPECT_EQ(f.content_hash, base::sha256_hex("hello"));
  ASSERT_TRUE(f.sealed_view_path);
  // The view is named after the handle, not the display name; only the extension is kept, in lower
  // case.
  EXPECT_EQ(fs::path(*f.sealed_view_path).filename(), f.handle + "-view.xlsx");
  EXPECT_EQ(read_text(*f.sealed_view_path), "hello");
  EXPECT_EQ(*staging::staged_file_hash_check(f), "hello");
  auto check = staging::ingest_staged_handle_check(env.path(), "c1", f.handle);
  ASSERT_OK(check);
  EXPECT_EQ(check->raw_hash, base::sha256_hex("hello"));

  // Another conversation's handle and an unknown one give the same message, so a caller cannot
  // learn that the handle exists elsewhere.
  EXPECT_EQ(err(staging::staged_file_load_for_conversation(env.path(), "c2", f.handle)),
            "CAPABILITY_DENIED: 未知 file_handle");
  EXPECT_EQ(err(staging::staged_file_load_for_conversation(env.path(), "c1", "nope")),
            "CAPABILITY_DENIED: 未知 file_handle");

  env.exec("UPDATE staged_file SET state='RELEASABLE'");
  EXPECT_EQ(err(staging::ingest_staged_handle_check(env.path(), "c1", f.handle)),
            "INGEST_STAGED_HANDLE_INVALID: handle 状态 RELEASABLE 不可绑定(需 SEALED/PINNED)");
  // The state goes back to SEALED so that the next failure comes from the content and not from the
  // state.
  env.exec("UPDATE staged_file SET state='SEALED'");

  // One changed byte of the sealed copy fails every later check.
  write_text(f.staging_path, "hellO");
  EXPECT_EQ(err(staging::staged_file_hash_check(f)), "STAGING_HASH_MISMATCH: staging 文件被篡改");
  EXPECT_EQ(err(staging::ingest_staged_handle_check(env.path(), "c1", f.handle)),
            "INGEST_STAGED_HANDLE_INVALID: STAGING_HASH_MISMATCH: staging 文件被篡改");

  env.exec("UPDATE staged_file SET state='DELETED'");
  // The loader names the DELETED state, while the ingest check below reports the same row as
  // unknown or not of this conversation.
  EXPECT_EQ(err(staging::staged_file_load_for_conversation(env.path(), "c1", f.handle)),
            "HANDLE_UNAVAILABLE: state=DELETED");
  EXPECT_EQ(err(staging::ingest_staged_handle_check(env.path(), "c1", f.handle)),
            "INGEST_STAGED_HANDLE_INVALID: 未知或不属于本会话的 file_handle");

  // Zero bytes are valid content with a hash of their own. The name has no extension, so there is
  // no view path.
  const auto empty = env.stage("empty", "");
  EXPECT_EQ(empty.size, 0);
  EXPECT_EQ(empty.content_hash, base::sha256_hex(""));
  EXPECT_FALSE(empty.sealed_view_path);
}

TEST(AgentStaging, LinksAndFoldersRefused) {
  StagingEnv env;
  const auto target = env.host_file("real.txt", "x");
  // The link leads to a regular file that could be read, so the refusal rests on the link itself.
  fs::create_symlink(target, env.dir / "link.txt");
  EXPECT_EQ(err(staging::stage_file(env.path(), "c1", std::nullopt, env.dir / "link.txt", "link.txt")),
            "SOURCE_REJECTED: 不接受符号链接");
  EXPECT_EQ(err(staging::stage_file(env.path(), "c1", std::nullopt, env.dir, "host")),
            "SOURCE_REJECTED: 不是常规文件");
  EXPECT_THAT(err(staging::stage_file(env.path(), "c1", std::nullopt, env.dir / "missing", "m")),
              StartsWith("SOURCE_UNREADABLE: "));
}

TEST(AgentStaging, SealedViewNames) {
  // A view needs a plain extension of at most 10 characters: abcdefghij passes and abcdefghijk,
  // with 11, does not. A leading dot starts a name, not an extension, and the hyphen in x-y rules
  // that one out.
  const struct {
    std::string display;
    std::optional<std::string> view;
  } cases[] = {
      {"a.XLSX", "/s/h-view.xlsx"}, {".bashrc", std::nullopt},     {"noext", std::nullopt},
      {"a.x-y", std::nullopt},      {"a.abcdefghijk", std::nullopt}, {"a.abcdefghij", "/s/h-view.abcdefghij"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(staging::staged_file_sealed_view_path("/s/h.bin", c.display), c.view);
  }
}

TEST(AgentStaging, ExpiryReleasesOnlyUnpinnedFiles) {
  StagingEnv env;
  const auto old = env.stage("old.txt", "1");
  const auto pinned = env.stage("pinned.txt", "2");
  const auto fresh = env.stage("fresh.txt", "3");
  // Both old and pinned are expired here, so the state and reference count set next are what keep
  // the pinned file.
  env.exec("UPDATE staged_file SET expires_at=0 WHERE handle IN ('" + old.handle + "','" + pinned.handle + "')");
  env.exec("UPDATE staged_file SET state='PINNED', refcount=1 WHERE handle='" + pinned.handle + "'");
  auto n = staging::staged_files_release_expired(env.path());
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_FALSE(fs::exists(old.staging_path));
  EXPECT_FALSE(fs::exists(*old.sealed_view_path));
  EXPECT_TRUE(fs::exists(pinned.staging_path));
  // The released file's row stays, marked DELETED, although its sealed copy and view are gone from
  // disk. The comparison ignores order.
  EXPECT_THAT(env.rows("SELECT state FROM staged_file ORDER BY created_at, handle"),
              ::testing::UnorderedElementsAre("DELETED", "PINNED", "SEALED"));
  EXPECT_EQ(env.one("SELECT state FROM staged_file WHERE handle='" + fresh.handle + "'"), "SEALED");
}

TEST(AgentStaging, HandlesInText) {
  const std::string h(32, 'a');
  // A handle is exactly 32 characters: the run of 31 is skipped and the run of 33 is not cut down
  // to fit. The repeated handle is returned once, and upper-case D is accepted.
  const std::string text = "see file_handle=" + h + ", file_handle=" + h + " and file_handle=" + std::string(31, 'b') +
                           " file_handle=" + std::string(33, 'c') + " file_handle=" + std::string(32, 'D') + ".";
  EXPECT_THAT(staging::file_handles_in_text(text), ElementsAre(h, std::string(32, 'D')));
  EXPECT_TRUE(staging::file_handles_in_text("no handle").empty());
}

TEST(AgentStaging, UploadNames) {
  const std::string long_ascii = std::string(250, 'a') + ".pdf";
  const std::string long_cjk = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "文";
    return s;
  }();
  // Names are capped at 200 bytes with a hash of the full name before the extension. For the ASCII
  // name that is 187 + 1 + 8 + 4 = 200. The other name has 3 bytes per character and room for 191,
  // so it is cut at 189, which is 63 whole characters, rather than inside one.
  const struct {
    std::string display, want;
  } cases[] = {
      {"report 1.docx", "report_1.docx"},
      {"...", "upload"},
      {"dir/sub\\name.txt", "name.txt"},
      {"a\u2028b", "a_b"},
      {long_ascii, std::string(187, 'a') + "-" + base::fnv1a_32_hex(long_ascii) + ".pdf"},
      {long_cjk, long_cjk.substr(0, 189) + "-" + base::fnv1a_32_hex(long_cjk)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(staging::upload_base_name(c.display), c.want);
    EXPECT_LE(staging::upload_base_name(c.display).size(), 200u);
  }
  EXPECT_EQ(staging::upload_name_candidate("report_1.docx", 1), "report_1-1.docx");
  EXPECT_EQ(staging::upload_name_candidate("noext", 2), "noext-2");
  // The only dot is the leading one, so the number goes at the end and not before ".rc".
  EXPECT_EQ(staging::upload_name_candidate(".rc", 3), ".rc-3");
}

TEST(AgentStaging, CopiesIntoUploads) {
  StagingEnv env;
  const auto a = env.stage("report 1.docx", "A");
  const auto b = env.stage("b.txt", "B");
  const auto ud = env.path().parent_path() / "thread" / "user-data";
  const std::string msg = "file_handle=" + a.handle + " file_handle=" + b.handle;
  // The same handle is copied three times; a taken name is kept and the next number tried, so no
  // earlier copy is overwritten.
  for (const char* want : {"report_1.docx", "report_1-1.docx", "report_1-2.docx"}) {
    SCOPED_TRACE(want);
    auto r = staging::staged_files_copy_to_uploads(env.path(), "c1", ud, "file_handle=" + a.handle);
    ASSERT_EQ(r.copied.size(), 1u);
    EXPECT_EQ(r.copied[0].file_name, want);
    EXPECT_EQ(read_text(ud / "uploads" / want), "A");
  }
  // An altered copy is rejected; the other handle of the message is still copied.
  write_text(b.staging_path, "b");
  auto r = staging::staged_files_copy_to_uploads(env.path(), "c1", ud, msg + " file_handle=" + std::string(32, 'e'));
  // Rejected handles come in the order of the message: the altered file, then the unknown handle.
  EXPECT_THAT(r.rejected, ElementsAre(b.handle, std::string(32, 'e')));
  ASSERT_EQ(r.copied.size(), 1u);
  EXPECT_EQ(r.copied[0].file_name, "report_1-3.docx");
  // This call also deletes the created copies, as the next check shows. What it returns are the
  // names it did not remove, so an empty list means the cleanup was complete.
  EXPECT_THAT(staging::paths_file_names(r.created_paths), ElementsAre());
  EXPECT_FALSE(fs::exists(ud / "uploads" / "report_1-3.docx"));
  // Another conversation's handle is rejected like an unknown one.
  EXPECT_THAT(staging::staged_files_copy_to_uploads(env.path(), "c2", ud, "file_handle=" + a.handle).rejected,
              ElementsAre(a.handle));
}

TEST(AgentStaging, UploadsFolderPlantedAsALinkIsNotFollowed) {
  StagingEnv env;
  const auto a = env.stage("secret.docx", "client text");
  const auto ud = env.path().parent_path() / "thread" / "user-data";
  const auto elsewhere = env.path().parent_path() / "elsewhere";
  fs::create_directories(ud);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, ud / "uploads");
  auto r = staging::staged_files_copy_to_uploads(env.path(), "c1", ud, "file_handle=" + a.handle);
  EXPECT_THAT(r.rejected, ElementsAre(a.handle));
  EXPECT_TRUE(r.created_paths.empty());
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // A link planted under a copy's name is passed over, never written through.
  fs::remove(ud / "uploads");
  fs::create_directories(ud / "uploads");
  // The link's target does not exist, so a test that follows links would take the name for free,
  // and a write through it would create the file elsewhere.
  fs::create_symlink(elsewhere / "stolen.docx", ud / "uploads" / "secret.docx");
  r = staging::staged_files_copy_to_uploads(env.path(), "c1", ud, "file_handle=" + a.handle);
  ASSERT_EQ(r.copied.size(), 1u);
  EXPECT_EQ(r.copied[0].file_name, "secret-1.docx");
  EXPECT_FALSE(fs::exists(elsewhere / "stolen.docx"));

  // The uploads folder swapped for a link after the copy: removing the abandoned copy must not
  // reach through it and delete the user's file of the same name.
  write_text(elsewhere / "secret-1.docx", "the user's own file");
  // The real folder moves away with its copy inside, while created_paths still names the old
  // location, which now leads to the other folder.
  fs::rename(ud / "uploads", ud / "moved");
  fs::create_directory_symlink(elsewhere, ud / "uploads");
  // The name comes back as not removed, in contrast to the empty list after a normal cleanup.
  EXPECT_THAT(staging::paths_file_names(r.created_paths), ElementsAre("secret-1.docx"));
  EXPECT_EQ(read_text(elsewhere / "secret-1.docx"), "the user's own file");
}

}  // namespace
}  // namespace linvo::app::testing
