/*
 * Checks the channel mapping store and the runtime config store against real files in throwaway
 * folders: what survives a reopen, how a damaged file is refused, what a kill in mid-save leaves
 * behind and how credentials look on disk. Each test opens a store at its default path below a
 * TempBase, then changes it and reopens it or reads the raw file, so the result on disk is tested
 * and not just the object in memory. The kill test reaches both stores through one table of put
 * and has functions, and makes its interrupted save in a forked child so that the save hook is
 * never set in the parent.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "base/fs.hpp"
#include "base/random.hpp"
#include "sidecar/kestrum/channels/channel_store.hpp"
#include "sidecar/kestrum/channels/runtime_config_store.hpp"
#include "sidecar/kestrum/channels/store_file.hpp"

namespace kestrum::channels {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

// A folder with a random suffix for one test, so that runs side by side do not see each other's
// files. Only a normal end of scope removes it: a child that is killed or leaves through _exit
// keeps the folder for its parent to read.
struct TempBase {
  TempBase() : path(fs::temp_directory_path() / ("kestrum-chan-" + linvo::base::random_hex(8))) {
    fs::create_directories(path);
  }
  ~TempBase() {
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing, since an exception
    // leaving a destructor would end the whole test program.
    fs::remove_all(path, ec);
  }
  fs::path path;
};

void write_text(const fs::path& p, const std::string& text) {
  // An ofstream does not create missing folders, so the parent comes first. The unnamed stream
  // below closes at the end of its statement, which puts the text on disk before a store opens the
  // file.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(ChannelStore, MapsConversationsAndRemovesAChatWithItsTopics) {
  TempBase base;
  const auto path = ChannelStore::default_path(base.path);
  {
    auto store = ChannelStore::open(path);
    ASSERT_TRUE(store.ok()) << store.error();
    // The first star unwraps the result, the second the pointer it holds; the reference is valid
    // only while `store` lives.
    auto& s = **store;
    EXPECT_FALSE(s.get_thread_id("slack", "C1").has_value());
    ASSERT_TRUE(s.set_thread_id("slack", "C1", "t-1", std::nullopt, "U1").ok());
    ASSERT_TRUE(s.set_thread_id("slack", "C1", "t-9", std::string("T9")).ok());
    // C10 begins with C1, so a removal that matched bare key prefixes such as "slack:C1" would
    // take this chat too; the check after the removal shows that it stays.
    ASSERT_TRUE(s.set_thread_id("slack", "C10", "t-10").ok());
    ASSERT_TRUE(s.set_thread_id("feishu", "C1", "t-f", std::string("")).ok());
    EXPECT_EQ(s.get_thread_id("slack", "C1", std::string("T9")), "t-9");
    EXPECT_EQ(s.get_thread_id("feishu", "C1"), "t-f");  // an empty topic is none
  }
  auto reopened = ChannelStore::open(path);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  auto& s = **reopened;
  const auto created = s.list_entries(std::string("slack"));
  // The three are C1, C1 with topic T9, and C10; the feishu entry is filtered out by the channel
  // name.
  ASSERT_EQ(created.size(), 3u);
  json topic_entry;
  for (const auto& e : created)
    if (e.contains("topic_id")) topic_entry = e;
  EXPECT_EQ(topic_entry["channel_name"], "slack");
  EXPECT_EQ(topic_entry["chat_id"], "C1");
  EXPECT_EQ(topic_entry["topic_id"], "T9");
  EXPECT_EQ(topic_entry["thread_id"], "t-9");
  // T9 was mapped without a user, which is kept as an empty string. A missing key would read as
  // null here and fail the comparison.
  EXPECT_EQ(topic_entry["user_id"], "");

  // A new thread for a mapped chat keeps the mapping's creation time.
  const double first_created = (*json::parse(*linvo::base::read_file(path)).find("slack:C1"))["created_at"];
  ASSERT_TRUE(s.set_thread_id("slack", "C1", "t-2", std::nullopt, "U1").ok());
  const json after = json::parse(*linvo::base::read_file(path));
  // Compared in the raw file, so the kept creation time is the saved one and not a value that
  // lives in memory.
  EXPECT_EQ(after["slack:C1"]["created_at"].get<double>(), first_created);
  EXPECT_EQ(after["slack:C1"]["thread_id"], "t-2");

  EXPECT_TRUE(*s.remove("slack", "C1"));
  EXPECT_FALSE(s.get_thread_id("slack", "C1").has_value());
  EXPECT_FALSE(s.get_thread_id("slack", "C1", std::string("T9")).has_value());
  EXPECT_EQ(s.get_thread_id("slack", "C10"), "t-10");
  // Removing an absent chat succeeds with the value false; it is not an error.
  EXPECT_FALSE(*s.remove("slack", "C1"));
  // Four mappings existed and the removal took two, C1 and its topic T9. Left are slack C10 and
  // feishu C1, which shares the chat id but not the channel.
  EXPECT_EQ(s.list_entries().size(), 2u);
}

TEST(ChannelStores, CorruptFilesAreRefusedAndKept) {
  TempBase base;
  // The first text is cut off and does not parse; the other two are valid JSON but not objects.
  // All three must give the same refusal.
  for (const char* text : {"{\"slack:C1\": {\"thread_id\": ", "[1, 2]", "\"text\""}) {
    SCOPED_TRACE(text);
    const auto store_path = ChannelStore::default_path(base.path);
    const auto config_path = ChannelRuntimeConfigStore::default_path(base.path);
    write_text(store_path, text);
    write_text(config_path, text);
    auto store = ChannelStore::open(store_path);
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.code(), "CHANNEL_STORE_CORRUPT");
    EXPECT_THAT(store.error(), HasSubstr("Channel store at " + store_path.string() + " is not a JSON object"));
    auto config = ChannelRuntimeConfigStore::open(config_path, std::nullopt);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.code(), "CHANNEL_STORE_CORRUPT");
    // A refused open leaves the file byte for byte as it was, so its content can still be
    // recovered by hand.
    EXPECT_EQ(*linvo::base::read_file(store_path), text);
  }
}

// Each store as the kill test drives it: `put(n)` makes the n-th change (opening the file
// again), `has(n)` tells whether a freshly opened store sees it.
struct StoreUnderKill {
  const char* name;
  std::function<bool(const fs::path& base, int n)> put;
  std::function<bool(const fs::path& base, int n)> has;
};

// The table is built on first use, in the parent before any fork, so child and parent share one
// cipher and the parent can read what the child sealed. The lambdas use `cipher` without capturing
// it because it is static.
const std::vector<StoreUnderKill>& stores_under_kill() {
  static const auto cipher = ChannelCredentialCipher::from_key("deployment key");
  static const std::vector<StoreUnderKill> stores = {
      {"store.json",
       [](const fs::path& base, int n) {
         auto s = ChannelStore::open(ChannelStore::default_path(base));
         return s.ok() && (*s)->set_thread_id("slack", "C" + std::to_string(n), "t-" + std::to_string(n)).ok();
       },
       [](const fs::path& base, int n) {
         auto s = ChannelStore::open(ChannelStore::default_path(base));
         // An open that fails is reported as a failure of its own. Without this, a torn file would
         // look like a change that is merely absent, which is the expected answer for change 2 at
         // steps 0 and 1.
         EXPECT_TRUE(s.ok()) << s.error();
         return s.ok() && (*s)->get_thread_id("slack", "C" + std::to_string(n)) == "t-" + std::to_string(n);
       }},
      {"runtime-config.json",
       [](const fs::path& base, int n) {
         auto s = ChannelRuntimeConfigStore::open(ChannelRuntimeConfigStore::default_path(base), cipher);
         // Settings are kept per provider, so each change gets its own: 1 is slack, 2 telegram, 3
         // discord. With one provider for all, a later change would overwrite the earlier one and
         // has(1) would mean nothing.
         const std::string provider = n == 1 ? "slack" : n == 2 ? "telegram" : "discord";
         return s.ok() &&
                (*s)->set_provider_config(provider, {{"enabled", true}, {"bot_token", "tok-" + std::to_string(n)}}).ok();
       },
       [](const fs::path& base, int n) {
         auto s = ChannelRuntimeConfigStore::open(ChannelRuntimeConfigStore::default_path(base), cipher);
         EXPECT_TRUE(s.ok()) << s.error();
         const std::string provider = n == 1 ? "slack" : n == 2 ? "telegram" : "discord";
         const auto got = s.ok() ? (*s)->get_provider_config(provider) : std::nullopt;
         return got && (*got)["bot_token"] == "tok-" + std::to_string(n);
       }},
  };
  return stores;
}

// A child makes one change, then stops at step `step` of the save of a second; what the parent
// reads afterwards is one whole version of the file, and the next save goes through.
TEST(ChannelStores, AKillBetweenTwoWritesLeavesOneWholeVersion) {
  for (const auto& store : stores_under_kill()) {
    for (int step = 0; step <= 2; ++step) {
      SCOPED_TRACE(std::string(store.name) + " step " + std::to_string(step));
      TempBase base;
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // The first save runs before the hook is set, so that the kill can only hit the second.
        // _exit skips destructors, which would otherwise delete the folder that the parent is
        // about to read.
        if (!store.put(base.path, 1)) ::_exit(3);
        TEST_set_store_save_hook([step](int at) {
          // SIGKILL cannot be caught, so no destructor or cleanup code runs after it, just as in a
          // real crash of the process.
          if (at == step) ::raise(SIGKILL);
        });
        (void)store.put(base.path, 2);
        ::_exit(4);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // A child that exits by itself fails here: code 3 means that the first change did not save,
      // code 4 that the second save ended without the hook firing at this step.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

      EXPECT_TRUE(store.has(base.path, 1));
      // At steps 0 and 1 the file is still the version with change 1 alone; at step 2 the new
      // version is already in place, so change 2 is visible although the save never returned.
      EXPECT_EQ(store.has(base.path, 2), step == 2);
      // A leftover temporary file does not stand in the way of the next save.
      ASSERT_TRUE(store.put(base.path, 3));
      EXPECT_TRUE(store.has(base.path, 3));
      // The later save must build on the version found on disk; a store that started afresh would
      // have lost change 1.
      EXPECT_TRUE(store.has(base.path, 1));
    }
  }
}

TEST(ChannelRuntimeConfigStore, CredentialsAreStoredOnlyEncryptedInAPrivateFile) {
  TempBase base;
  const auto path = ChannelRuntimeConfigStore::default_path(base.path);
  const auto cipher = ChannelCredentialCipher::from_key("deployment key");
  {
    auto store = ChannelRuntimeConfigStore::open(path, cipher);
    ASSERT_TRUE(store.ok()) << store.error();
    ASSERT_TRUE((*store)->set_provider_config("slack", {{"enabled", true}, {"bot_token", "xoxb-123"},
                                                         {"app_token", "xapp-456"}, {"team", "研发"}}).ok());
    ASSERT_TRUE((*store)->set_provider_config("github", {{"enabled", true}, {"app_id", "plain"}}).ok());
  }
  const std::string text = *linvo::base::read_file(path);
  EXPECT_THAT(text, Not(HasSubstr("xoxb-123")));
  EXPECT_THAT(text, Not(HasSubstr("xapp-456")));
  // Besides the absence of the plain token, this pins the form of the sealed value: a string with
  // a scheme and version prefix under its usual key.
  EXPECT_THAT(text, HasSubstr("\"bot_token\": \"fernet:v1:"));
  EXPECT_THAT(text, HasSubstr("研发"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner and nothing for group
  // and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto store = ChannelRuntimeConfigStore::open(path, cipher);
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_EQ((*(*store)->get_provider_config("slack"))["bot_token"], "xoxb-123");
  EXPECT_EQ((*store)->load_all()["github"]["app_id"], "plain");

  ASSERT_TRUE((*store)->set_provider_disconnected("slack").ok());
  // Disconnecting replaces the whole entry, so both tokens are gone, but the provider stays listed
  // with a disabled marker. That is why one entry remains after github is removed below.
  EXPECT_EQ(*(*store)->get_provider_config("slack"), (json{{"enabled", false}, {"_runtime_disabled", true}}));
  EXPECT_TRUE(*(*store)->remove_provider_config("github"));
  EXPECT_FALSE(*(*store)->remove_provider_config("github"));
  EXPECT_EQ((*store)->load_all().size(), 1u);
}

TEST(ChannelRuntimeConfigStore, OlderPlainValuesAreSealedAtTheNextSaveAndKeysAreRequired) {
  TempBase base;
  const auto path = ChannelRuntimeConfigStore::default_path(base.path);
  // Written by hand to stand for a file from before sealing: a token in the clear, and a "notes"
  // entry that is not a map.
  write_text(path, R"({"telegram": {"enabled": true, "bot_token": "123:plain"}, "notes": 5})");

  // Without a key nothing is written in the clear.
  auto keyless = ChannelRuntimeConfigStore::open(path, std::nullopt);
  ASSERT_TRUE(keyless.ok()) << keyless.error();
  const auto refused = (*keyless)->set_provider_config("discord", {{"bot_token", "d-1"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "CHANNEL_CREDENTIAL_KEY_REQUIRED:channel credential encryption key is required");
  // The refusal must come before the write, so the rejected token may not appear in the file in
  // any form that can be read.
  EXPECT_THAT(*linvo::base::read_file(path), Not(HasSubstr("d-1")));

  const auto cipher = ChannelCredentialCipher::from_key("deployment key");
  auto store = ChannelRuntimeConfigStore::open(path, cipher);
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_FALSE((*store)->load_all().contains("notes"));  // only maps are settings
  EXPECT_EQ((*(*store)->get_provider_config("telegram"))["bot_token"], "123:plain");
  // This change carries no secret and concerns another provider, yet saving it writes the whole
  // file, which seals the telegram token as well.
  ASSERT_TRUE((*store)->set_provider_config("discord", {{"enabled", false}}).ok());
  EXPECT_THAT(*linvo::base::read_file(path), Not(HasSubstr("123:plain")));

  // Sealed values need the key that sealed them; a store that cannot read them refuses to open,
  // so that a save never drops them.
  for (auto [name, other] : {std::pair<const char*, std::optional<ChannelCredentialCipher>>{"no key", std::nullopt},
                             {"another key", ChannelCredentialCipher::from_key("other")}}) {
    SCOPED_TRACE(name);
    auto r = ChannelRuntimeConfigStore::open(path, other);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), ::testing::AnyOf(HasSubstr("CHANNEL_CREDENTIAL_KEY_REQUIRED"),
                                            HasSubstr("CHANNEL_CREDENTIAL_UNREADABLE:telegram.bot_token")));
    // The error may name the field, as in telegram.bot_token, but must not repeat its value.
    EXPECT_THAT(r.error(), Not(HasSubstr("123:plain")));
  }
}

}  // namespace
}  // namespace kestrum::channels
