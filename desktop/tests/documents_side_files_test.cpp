// Per-document side files at the level of the bodies: settings merges under the document lock.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/src/documents/side_files.hpp"
#include "desktop/tests/docs_test_env.hpp"

namespace linvo::app {
namespace {

namespace fs = std::filesystem;
using testing::DocsEnv;
using testing::read_text;
using testing::write_text;

TEST(SideFiles, ConcurrentPatchesOfOneDocumentKeepEachOthersFields) {
  DocsEnv env;
  const std::string doc = (env.docs / "d.sdlxliff").string();
  write_text(doc, "x");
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
  for (const auto& e : fs::directory_iterator(env.docs)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST(SideFiles, SettingsNormalisedOnLoadAndUnknownKeysKept) {
  DocsEnv env;
  const std::string doc = (env.docs / "d.sdlxliff").string();
  write_text(doc + ".termsettings.json",
             R"({"libraries":["ok","has space","",")" + std::string(65, 'a') +
                 R"("],"tmSourceFiles":[" a.tmx ","a.tmx","","b.tmx"],"overrides":{"k":{"scope":"title"},"j":{"scope":""}},"futureKey":{"x":1}})");
  records::TermSettingsFile f = documents::load_term_settings(env.config, doc);
  EXPECT_EQ(f.libraries, std::vector<std::string>{"ok"});
  EXPECT_EQ(f.tmSourceFiles, (std::vector<std::string>{"a.tmx", "b.tmx"}));
  EXPECT_EQ(f.overrides.size(), 1u);
  EXPECT_TRUE(f.overrides.count("j"));
  // A rewrite carries the key this version does not know.
  ASSERT_TRUE(documents::update_file_asset_settings(env.config, doc, records::FasPatch{}).ok());
  EXPECT_NE(read_text(doc + ".termsettings.json").find("\"futureKey\":{\"x\":1}"), std::string::npos);
}

}  // namespace
}  // namespace linvo::app
