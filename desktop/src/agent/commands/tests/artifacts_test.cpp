/*
 * Pins down the previews and saves of artifacts. The preview tests feed values straight to the
 * clipping, row-count and row-building helpers. The save tests run in a temporary command
 * environment with a scripted dialog and an explicit time, so a grant can be issued and then
 * refused in several ways without waiting or opening a window.
 */
#include "desktop/src/agent/commands/artifacts.hpp"

#include "desktop/src/agent/commands/conversations.hpp"
#include "desktop/src/agent/commands/tests/commands_test_env.hpp"

namespace linvo::app::testing {
namespace {

namespace cmd = agent::commands;

TEST(ArtifactPreview, ClipsAtTwoHundredCharactersAndBoundsTheRowCount) {
  EXPECT_EQ(cmd::preview_clip(repeat("a", 200)), repeat("a", 200));
  EXPECT_EQ(cmd::preview_clip(repeat("a", 201)), repeat("a", 200) + "…");
  // The limit counts characters, not bytes: 译 takes three bytes in UTF-8, so the kept part is 600
  // bytes long.
  EXPECT_EQ(cmd::preview_clip(repeat("译", 201)), repeat("译", 200) + "…");
  // A missing count means 3, and given ones are held to 1 through 20: 0 becomes 1 and 25 becomes
  // 20.
  const std::vector<std::pair<std::optional<std::uint32_t>, std::uint32_t>> counts = {
      {std::nullopt, 3}, {0, 1}, {5, 5}, {20, 20}, {25, 20}};
  for (const auto& [in, out] : counts) EXPECT_EQ(cmd::preview_row_count(in), out);
}

TEST(ArtifactPreview, UnitRowsTakeTheirNoteFromRawMapAndBadContentHasOneMessage) {
  // raw is pasted in unquoted, so it has to be valid JSON itself.
  auto unit = [](const std::string& raw) {
    return R"({"sourceId":"s","pos":"1","source":"甲","target":"乙","srcLang":"zh","tgtLang":"en","context":null,"status":null,"rawMap":)" +
           raw + R"(,"contentHash":"h"})";
  };
  // Three units for the three outcomes of extra: a note beside a numeric old gives the note, an
  // empty map gives null, and a textual old is used when there is no note.
  auto rows = cmd::artifact_preview_rows(
      "units", "[" + unit(R"({"old":3,"note":"注"})") + "," + unit("{}") + "," + unit(R"({"old":"旧"})") + "]", 5);
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(*rows, R"([{"source":"甲","target":"乙","extra":"注"},{"source":"甲","target":"乙","extra":null},)"
                   R"({"source":"甲","target":"乙","extra":"旧"}])");
  // Two objects on separate lines are not a JSON array, so the whole preview fails with the fixed
  // message and not even the first row is returned.
  auto lines = cmd::artifact_preview_rows("units", unit("{}") + "\n" + unit("{}"), 3);
  ASSERT_FALSE(lines.ok());
  EXPECT_EQ(lines.error(), cmd::kPreviewReadFailed);
}

TEST(ArtifactSave, SuggestedNames) {
  // Nothing follows the last slash, so the fallback name is used.
  EXPECT_EQ(cmd::artifact_suggested_name("/mnt/user-data/outputs/"), "artifact");
  EXPECT_EQ(cmd::artifact_suggested_name("/mnt/user-data/outputs/a/b.md"), "b.md");
  EXPECT_EQ(cmd::artifact_suggested_name("plain.txt"), "plain.txt");
}

TEST(ArtifactSave, AGrantWorksOnceAndExpiresAfterFiveMinutes) {
  CommandsEnv env;
  auto conv = cmd::pet_create_conversation(env.app, env.pet(), std::nullopt);
  ASSERT_TRUE(conv.ok()) << error_of(conv);
  const std::string id = nlohmann::json::parse(*conv).at("id");
  const auto dest_dir = env.temp.path() / "Downloads";
  std::filesystem::create_directories(dest_dir);
  int dialogs = 0;
  cmd::SaveDialog dialog = [&](shell::App&, const std::string& suggested) -> base::Result<std::optional<std::string>> {
    ++dialogs;
    EXPECT_EQ(suggested, "report.md");
    return std::optional<std::string>((dest_dir / "report.md").string());
  };
  const std::string path = "/mnt/user-data/outputs/report.md";
  constexpr std::int64_t kNow = 1'000'000;

  auto prepare = [&](std::int64_t now) {
    auto r = cmd::pet_prepare_artifact_save(env.app, env.pet(), id, path, dialog, now);
    // A lambda that returns a value cannot use ASSERT_ macros, so a failure is only recorded here
    // and "{}" is parsed instead, which gives an empty token.
    EXPECT_TRUE(r.ok()) << error_of(r);
    auto j = nlohmann::json::parse(r.ok() ? *r : "{}");
    // The folder is expected in canonical form, since a temporary directory may be reached through
    // a symbolic link. The file does not exist yet, so only its folder is resolved.
    EXPECT_EQ(j.value("destination", ""), (std::filesystem::canonical(dest_dir) / "report.md").string());
    return j.value("token", "");
  };

  // Expired: exactly at the expiry the grant no longer counts, and it is gone afterwards.
  const std::string t1 = prepare(kNow);
  ASSERT_EQ(t1.size(), 32u);
  // Times are in milliseconds: issued at 1,000,000, the grant is refused at 1,300,000.
  auto late = cmd::pet_save_artifact(env.app, env.pet(), id, path, t1, kNow + 300'000);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "ARTIFACT_SAVE_GRANT_DENIED: 凭证已过期,请重新选择保存位置");
  // The time goes back to the moment of issue, when the grant had not expired, so this refusal
  // shows that the late attempt removed it.
  auto reused = cmd::pet_save_artifact(env.app, env.pet(), id, path, t1, kNow);
  ASSERT_FALSE(reused.ok());
  EXPECT_EQ(reused.error(), "ARTIFACT_SAVE_GRANT_DENIED: 凭证不存在或已被用掉,请重新选择保存位置");

  // Another conversation's save consumes the grant too.
  const std::string t2 = prepare(kNow);
  auto other = cmd::pet_save_artifact(env.app, env.pet(), "other-conversation", path, t2, kNow + 1);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "ARTIFACT_SAVE_GRANT_DENIED: 凭证绑的是另一次下载(会话或产出对不上)");
  // Even the matching conversation is now refused, at the same millisecond as the wrong one.
  EXPECT_EQ(cmd::pet_save_artifact(env.app, env.pet(), id, path, t2, kNow + 1).error(),
            "ARTIFACT_SAVE_GRANT_DENIED: 凭证不存在或已被用掉,请重新选择保存位置");

  auto no_token = cmd::pet_save_artifact(env.app, env.pet(), id, path, std::nullopt, kNow);
  ASSERT_FALSE(no_token.ok());
  EXPECT_THAT(no_token.error(), ::testing::StartsWith("ARTIFACT_SAVE_GRANT_REQUIRED: "));
  // One dialog for each of the two prepared grants; the saves open none.
  EXPECT_EQ(dialogs, 2);
  EXPECT_FALSE(std::filesystem::exists(dest_dir / "report.md"));
}

TEST(ArtifactSave, ACancelledDialogAnswersNullAndAnEmptyPathIsRefused) {
  CommandsEnv env;
  cmd::SaveDialog cancel = [](shell::App&, const std::string&) -> base::Result<std::optional<std::string>> {
    return std::optional<std::string>();
  };
  // Cancelling is a success without a value, distinct from an error, and is written as JSON null.
  auto r = cmd::pet_prepare_artifact_save(env.app, env.pet(), "c", "/mnt/user-data/outputs/x", cancel, 1);
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(*r, "null");
  const auto dest = env.temp.path() / "a.txt";
  cmd::SaveDialog pick = [&](shell::App&, const std::string& suggested) -> base::Result<std::optional<std::string>> {
    EXPECT_EQ(suggested, "artifact");
    return std::optional<std::string>(dest.string());
  };
  // The dialog offers a destination, but the artifact path ends in a slash and names no file, so
  // no grant is given.
  auto empty = cmd::pet_prepare_artifact_save(env.app, env.pet(), "c", "/mnt/user-data/outputs/", pick, 1);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "ARTIFACT_PATH_EMPTY");
}

}  // namespace
}  // namespace linvo::app::testing
