// The credential store's file back end (the one tests and headless runs use) and the name rule
// shared by both back ends. The Secret Service back end is never touched by tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/credential_store.hpp"

namespace linvo::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

struct TempRoot {
  fs::path dir;
  TempRoot() {
    std::string tmpl = (fs::temp_directory_path() / "linvo-cred-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(FileCredentialStore, KeepsValuesByteForByteInPrivateFiles) {
  TempRoot t;
  fs::path root = t.dir / "data" / "credentials";
  auto store = make_file_credential_store(root, "linvo-login");

  auto missing = store->get("byok_anthropic");
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(fs::exists(root)) << "a read creates nothing";

  const std::string values[] = {"sk-ant-123", "  spaced key \n", std::string("nul\0inside", 10), "密钥", ""};
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    ASSERT_TRUE(store->set("byok_anthropic", v).ok());
    auto back = store->get("byok_anthropic");
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, v);
  }
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "linvo-login"), 0700u);
  EXPECT_EQ(mode_of(root / "linvo-login" / "byok_anthropic"), 0600u);
  // Only the entry itself is left behind: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "linvo-login"), fs::directory_iterator()), 1);

  ASSERT_TRUE(store->remove("byok_anthropic").ok());
  EXPECT_FALSE(store->get("byok_anthropic")->has_value());
  EXPECT_TRUE(store->remove("byok_anthropic").ok()) << "deleting a missing entry succeeds";
}

TEST(FileCredentialStore, ServicesAreSeparateAndLooseFoldersAreTightened) {
  TempRoot t;
  fs::path root = t.dir / "credentials";
  fs::create_directories(root / "linvo-login");
  fs::permissions(root, fs::perms::all);
  fs::permissions(root / "linvo-login", fs::perms::all);
  auto login = make_file_credential_store(root, "linvo-login");
  auto other = make_file_credential_store(root, "other-service");
  ASSERT_TRUE(login->set("token", "a").ok());
  ASSERT_TRUE(other->set("token", "b").ok());
  EXPECT_EQ(**login->get("token"), "a");
  EXPECT_EQ(**other->get("token"), "b");
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "linvo-login"), 0700u);
}

TEST(FileCredentialStore, RefusesNamesThatAreNotPlainFileNames) {
  TempRoot t;
  auto store = make_file_credential_store(t.dir, "linvo-login");
  for (const std::string& bad : std::vector<std::string>{"", "../escape", "a/b", ".hidden", "x y", std::string(129, 'a')}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(store->get(bad).error(), StartsWith("keyring entry: "));
    EXPECT_THAT(store->set(bad, "v").error(), StartsWith("keyring entry: "));
    EXPECT_THAT(store->remove(bad).error(), StartsWith("keyring entry: "));
  }
  auto bad_service = make_file_credential_store(t.dir, "../up");
  EXPECT_THAT(bad_service->set("token", "v").error(), StartsWith("keyring entry: "));
  EXPECT_FALSE(fs::exists(t.dir.parent_path() / "up"));
  EXPECT_TRUE(credential_name_valid(std::string(128, 'a')));
  EXPECT_TRUE(credential_name_valid("byok_deepseek.v2-x"));
}

TEST(FileCredentialStore, AnEntryReplacedByALinkIsNotReadThrough) {
  TempRoot t;
  auto store = make_file_credential_store(t.dir, "linvo-login");
  ASSERT_TRUE(store->set("token", "mine").ok());
  std::ofstream(t.dir / "elsewhere") << "planted";
  fs::remove(t.dir / "linvo-login" / "token");
  fs::create_symlink(t.dir / "elsewhere", t.dir / "linvo-login" / "token");
  auto r = store->get("token");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("keyring get: "));
  EXPECT_EQ(r.error().find("planted"), std::string::npos);
}

TEST(FileCredentialStore, AFifoOrFolderAtAnEntryIsRefusedWithoutBlocking) {
  TempRoot t;
  auto store = make_file_credential_store(t.dir, "linvo-login");
  ASSERT_TRUE(store->set("fifo", "x").ok());
  ASSERT_TRUE(store->set("folder", "x").ok());
  fs::remove(t.dir / "linvo-login" / "fifo");
  ASSERT_EQ(::mkfifo((t.dir / "linvo-login" / "fifo").c_str(), 0600), 0);
  fs::remove(t.dir / "linvo-login" / "folder");
  fs::create_directory(t.dir / "linvo-login" / "folder");
  for (const char* entry : {"fifo", "folder"}) {
    SCOPED_TRACE(entry);
    auto r = store->get(entry);  // no writer ever opens the FIFO: a blocking open would hang here
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith("keyring get: "));
  }
}

TEST(CredentialBackendChoice, WithoutASessionBusTheFilesServe) {
  // Headless runs (CI) have no bus: the probe must say so without starting one.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if ((bus && *bus) || (runtime && fs::exists(fs::path(runtime) / "bus"))) GTEST_SKIP() << "a session bus is present";
  EXPECT_FALSE(secret_service_offered());
  EXPECT_EQ(chosen_credential_backend(), CredentialBackend::files);
  EXPECT_STREQ(credential_backend_name(chosen_credential_backend()), "files");
}

}  // namespace
}  // namespace linvo::platform
