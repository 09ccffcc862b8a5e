// Asset layers (paths, receipts, stale saves, locks) and termbases and categories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "base/hash.hpp"
#include "base/record.hpp"
#include "desktop/src/files/file_lock.hpp"
#include "desktop/src/libraries/asset_layers.hpp"
#include "desktop/src/libraries/migration_slots.hpp"
#include "desktop/src/libraries/rule_libraries.hpp"
#include "desktop/src/libraries/termbases.hpp"
#include "desktop/tests/docs_test_env.hpp"
#include "desktop/tests/libraries_test_util.hpp"

namespace linvo::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::DocsEnv;
using testing::forbidden;
using testing::receipt;
using testing::required;
using testing::review_only;
using testing::term;
using testing::read_text;
using testing::write_text;

records::Asset named(std::string name, std::size_t terms = 0) {
  records::Asset a;
  a.name = std::move(name);
  for (std::size_t i = 0; i < terms; ++i) a.terms.push_back(term("s" + std::to_string(i), "t"));
  return a;
}

class AssetLayers : public ::testing::Test {
 protected:
  DocsEnv env;
  fs::path dir = env.app_data();

  records::Asset stored_at(const fs::path& p) {
    auto a = base::read_record_text<records::Asset>(read_text(p));
    EXPECT_TRUE(a) << a.error();
    return a ? *a : records::Asset{};
  }
};

TEST_F(AssetLayers, LayerPaths) {
  struct Case {
    std::string layer;
    std::optional<std::string> name, file_path;
    std::string want;  // a path relative to app data, an absolute path, or the refusal
  };
  const std::string assets = (dir / "assets").string();
  for (const Case& c : std::vector<Case>{
           {"lib", "tb_1", std::nullopt, assets + "/termbases/tb_1.json"},
           {"lib", std::nullopt, std::nullopt, "lib 层需要库 id"},
           {"lib", "  ", std::nullopt, "lib 层需要库 id"},
           {"lib", " abc", std::nullopt, "库 id 非法(仅 [A-Za-z0-9_-]{1,64})"},
           {"file", std::nullopt, "D:\\x\\a.sdlxliff", "D:\\x\\a.sdlxliff.assets.json"},
           {"file", std::nullopt, std::nullopt, "file 层需要 file_path"},
           {"file", std::nullopt, " ", "file 层需要 file_path"},
           {"global", "ignored", "ignored", assets + "/global.json"},
           {"Global", std::nullopt, std::nullopt, "未知 layer: Global"},
           {"category", "客户 A/B!", std::nullopt, assets + "/categories/客户 AB.json"},
           {"category", " x-_y ", std::nullopt, assets + "/categories/ x-_y .json"},
           {"category", "Café٣½.", std::nullopt, assets + "/categories/Café٣½.json"},
           {"category", "!!!", std::nullopt, "category name 非法"},
           {"category", "! !", std::nullopt, "category name 非法"},
           {"category", std::nullopt, std::nullopt, "category 需要 name"},
           {"category", "\t", std::nullopt, "category 需要 name"},
       }) {
    SCOPED_TRACE(c.layer + " " + c.name.value_or("-") + " " + c.file_path.value_or("-"));
    auto r = libraries::asset_layer_path(dir, libraries::AssetLayer{c.layer, c.name, c.file_path});
    EXPECT_EQ(r ? r->string() : r.error(), c.want);
  }
}

TEST_F(AssetLayers, LoadMissingIsNullAndUnparsableIsTheParseText) {
  libraries::AssetLayer lib{"lib", "nope", std::nullopt};
  auto missing = libraries::load_asset(env.config, lib);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  fs::create_directories(dir / "assets");
  write_text(dir / "assets" / "global.json", "{\"name\": 3}");
  auto broken = libraries::load_asset(env.config, libraries::AssetLayer{"global", std::nullopt, std::nullopt});
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error(), StartsWith("资产 JSON 解析失败: "));
  EXPECT_THAT(broken.error(), ::testing::HasSubstr(" at line 1 column"));
}

TEST_F(AssetLayers, FileLayerLivesBesideTheDocumentAndIsGuarded) {
  const fs::path doc = env.docs / "a.sdlxliff";
  libraries::AssetLayer layer{"file", std::nullopt, doc.string()};
  ASSERT_TRUE(libraries::save_asset(env.config, layer, named("doc layer")));
  EXPECT_EQ(stored_at(env.docs / "a.sdlxliff.assets.json").name, "doc layer");
  auto loaded = libraries::load_asset(env.config, layer);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->name, "doc layer");

  libraries::AssetLayer inside{"file", std::nullopt, (dir / "a.sdlxliff").string()};
  auto refused = libraries::save_asset(env.config, inside, named("x"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("HOST_PATH_"));
  EXPECT_FALSE(fs::exists(dir / "a.sdlxliff.assets.json"));
}

TEST_F(AssetLayers, SaveCarriesStoredReceiptsOverWhenItHasNone) {
  libraries::AssetLayer global{"global", std::nullopt, std::nullopt};
  records::Asset first = named("v1");
  first.assetOperations = {receipt("op1"), receipt("op2")};
  ASSERT_TRUE(libraries::save_asset(env.config, global, first));
  const fs::path file = dir / "assets" / "global.json";

  records::Asset second = named("v2");
  second.assetOperations = {receipt("op1"), receipt("op2"), receipt("op3")};
  ASSERT_TRUE(libraries::save_asset(env.config, global, second));
  ASSERT_TRUE(libraries::save_asset(env.config, global, named("v3")));
  EXPECT_EQ(stored_at(file).name, "v3");
  EXPECT_EQ(stored_at(file).assetOperations, second.assetOperations);
  EXPECT_EQ(read_text(file).find("\n  \"name\": \"v3\""), 1u) << "library files are pretty";
}

TEST_F(AssetLayers, SaveOverAnUnparsableFileReplacesIt) {
  fs::create_directories(dir / "assets");
  write_text(dir / "assets" / "global.json", "garbage");
  ASSERT_TRUE(libraries::save_asset(env.config, libraries::AssetLayer{"global", std::nullopt, std::nullopt}, named("fresh")));
  EXPECT_EQ(stored_at(dir / "assets" / "global.json").name, "fresh");
}

TEST_F(AssetLayers, SavePreparedFromAnOlderStateIsRefused) {
  libraries::AssetLayer lib{"lib", "tb", std::nullopt};
  const fs::path file = dir / "assets" / "termbases" / "tb.json";
  // The translator loaded v1 (with receipt op1); then the agent applied op2, changing v1 to v2.
  records::Asset v1 = named("v1", 1);
  v1.assetOperations = {receipt("op1")};
  records::Asset v2 = named("v2", 2);
  v2.assetOperations = {receipt("op1"), receipt("op2", libraries::asset_content_digest(v1), libraries::asset_content_digest(v2))};
  fs::create_directories(file.parent_path());
  write_text(file, records::serialize_asset_library_pretty(v2));

  struct Case {
    const char* what;
    records::Asset given;
    bool refused;
  };
  records::Asset edited_stale = named("v1 edited", 1);
  edited_stale.assetOperations = {receipt("op1")};
  records::Asset edited_current = named("v2 edited", 2);
  edited_current.assetOperations = v2.assetOperations;
  records::Asset reverted = v1;
  reverted.assetOperations.clear();
  for (const Case& c : std::vector<Case>{{"receipts lack the stored op2", edited_stale, true},
                                         {"the content op2 replaced, without receipts", reverted, true},
                                         {"receipts include op2", edited_current, false}}) {
    SCOPED_TRACE(c.what);
    const std::string before = read_text(file);
    auto r = libraries::save_asset(env.config, lib, c.given);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error(), StartsWith("修订冲突:"));
      EXPECT_THAT(r.error(), ::testing::HasSubstr("op2"));
      EXPECT_EQ(read_text(file), before);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(stored_at(file).name, c.given.name);
    }
  }
  // An edit without receipts that is not the replaced content keeps the receipts.
  ASSERT_TRUE(libraries::save_asset(env.config, lib, named("new edit", 5)));
  EXPECT_EQ(stored_at(file).assetOperations, v2.assetOperations);
}

TEST_F(AssetLayers, TermbaseWritesWaitForTheLibraryLock) {
  ASSERT_TRUE(libraries::save_asset(env.config, libraries::AssetLayer{"lib", "tb", std::nullopt}, named("v1", 1)));
  struct Case {
    const char* what;
    std::function<base::Result<void>()> write;
  };
  const shell::AppConfig config = env.config;
  const fs::path data = dir;
  for (const Case& c : std::vector<Case>{
           {"save_asset", [config] { return libraries::save_asset(config, libraries::AssetLayer{"lib", "tb", std::nullopt}, named("v2", 2)); }},
           {"delete_termbase", [data] { return libraries::delete_termbase(data, "tb"); }}}) {
    SCOPED_TRACE(c.what);
    auto lock = files::rulelib_file_lock("tb");
    std::unique_lock hold(*lock);
    auto pending = std::async(std::launch::async, c.write);
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout)
        << "wrote while the agent's lock was held";
    hold.unlock();
    EXPECT_TRUE(pending.get());
  }
  EXPECT_FALSE(fs::exists(dir / "assets" / "termbases" / "tb.json"));
}

// ---- termbases and categories ----

class Termbases : public AssetLayers {
 protected:
  fs::path tb = libraries::termbases_dir(dir);
  fs::path cats = libraries::categories_dir(dir);
  void SetUp() override {
    fs::create_directories(tb);
    fs::create_directories(cats);
  }
};

TEST_F(Termbases, ListingNamesCountsAndSkips) {
  write_text(tb / "b.json", records::serialize_asset_library_pretty(named("Beta", 2)));
  write_text(tb / "blank.json", records::serialize_asset_library_pretty(named("   ", 1)));
  write_text(tb / "spaced.json", records::serialize_asset_library_pretty(named(" Alpha ", 0)));
  write_text(tb / "broken.json", "{");
  write_text(tb / "upper.JSON", records::serialize_asset_library_pretty(named("Upper")));
  std::vector<std::string> got;
  const auto all = libraries::list_termbases(dir).value();
  for (const auto& i : all) got.push_back(i.id + "/" + i.name + "/" + std::to_string(i.count));
  EXPECT_THAT(got, ElementsAre("spaced/ Alpha /0", "blank/(未命名)/1", "b/Beta/2", "broken/broken/0"));
  // A file that does not parse stays listed with the reason, so it can be seen and deleted.
  const auto listed = libraries::list_termbases(dir).value();
  EXPECT_THAT(listed.back().error.value_or(""), StartsWith("资产 JSON 解析失败: "));
  EXPECT_FALSE(listed.front().error.has_value());
}

TEST_F(Termbases, EqualNamesKeepTheDirectoryOrder) {
  for (const char* id : {"x1", "x2", "x3", "x4"}) write_text(tb / (std::string(id) + ".json"), records::serialize_asset_library_pretty(named("X")));
  std::vector<std::string> listed;
  const auto all = libraries::list_termbases(dir).value();
  for (const auto& i : all) listed.push_back(i.id);
  EXPECT_EQ(listed, libraries::json_file_stems(tb).value());
}

TEST_F(Termbases, Delete) {
  write_text(tb / "broken.json", "{");
  struct Case {
    std::string id;
    std::string error;  // empty: success
  };
  for (const Case& c : std::vector<Case>{{"broken", ""},
                                         {"missing", ""},
                                         {" broken", "库 id 非法(仅 [A-Za-z0-9_-]{1,64})"},
                                         {"   ", "lib 层需要库 id"}}) {
    SCOPED_TRACE(c.id);
    auto r = libraries::delete_termbase(dir, c.id);
    EXPECT_EQ(r ? "" : r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(tb / "broken.json"));
}

TEST_F(Termbases, CategoriesAreListedInByteOrder) {
  for (const char* n : {"中文", "alpha", "Zeta", "Beta"}) write_text(cats / (std::string(n) + ".json"), "not even read");
  write_text(cats / "upper.JSON", "{}");
  EXPECT_THAT(libraries::list_category_files(dir).value(), ElementsAre("Beta", "Zeta", "alpha", "中文"));
}

TEST_F(Termbases, CategoryTermbaseIds) {
  EXPECT_EQ(libraries::category_termbase_id(""), "cat_811c9dc5");
  EXPECT_EQ(libraries::category_termbase_id(" ABC "), "cat_1a47e90b");  // FNV-1a 32 of "abc"
  EXPECT_EQ(libraries::category_termbase_id("\u3000Ü"), "cat_" + base::fnv1a_32_hex("ü"));
  EXPECT_TRUE(libraries::validate_library_id(libraries::category_termbase_id("电子")));
}

TEST_F(Termbases, CategoryMigrationCopiesTermsOnce) {
  records::Asset rich = named("ignored name", 2);
  rich.forbidden.push_back(forbidden("stays behind"));
  rich.description = "stays behind";
  write_text(cats / "Auto.json", records::serialize_asset_library_pretty(rich));
  write_text(cats / " auto .json", records::serialize_asset_library_pretty(named("", 1)));
  write_text(cats / "empty.json", records::serialize_asset_library_pretty(named("", 0)));
  write_text(cats / "broken.json", "{");
  const std::string id = libraries::category_termbase_id("auto");

  auto first = libraries::migrate_category_termbases(dir);
  std::vector<std::string> got;
  for (const auto& m : first) got.push_back(m.name + "=" + m.id);
  EXPECT_THAT(got, ElementsAre(" auto =" + id, "Auto=" + id));
  records::Asset made = stored_at(tb / (id + ".json"));
  EXPECT_EQ(made.name, " auto ") << "the first category in sorted order writes it";
  EXPECT_EQ(made.terms.size(), 1u);
  EXPECT_TRUE(made.forbidden.empty());
  EXPECT_TRUE(made.description.empty());
  EXPECT_EQ(stored_at(cats / "Auto.json"), rich) << "categories are never changed";

  const auto written_at = fs::last_write_time(tb / (id + ".json"));
  auto second = libraries::migrate_category_termbases(dir);
  EXPECT_EQ(second.size(), first.size());
  for (std::size_t i = 0; i < second.size(); ++i) EXPECT_EQ(second[i].id, first[i].id);
  EXPECT_EQ(fs::last_write_time(tb / (id + ".json")), written_at);

  fs::remove(tb / (id + ".json"));
  libraries::migrate_category_termbases(dir);
  EXPECT_TRUE(fs::exists(tb / (id + ".json"))) << "a deleted termbase comes back from its category";
}

TEST_F(Termbases, CategoryIdTakenByAnotherCategoryIsNotReused) {
  const std::string id = libraries::category_termbase_id("auto");
  write_text(tb / (id + ".json"), records::serialize_asset_library_pretty(named("another category", 3)));
  libraries::record_migration_source(tb, id, "another category");
  write_text(cats / "auto.json", records::serialize_asset_library_pretty(named("", 1)));

  auto r = libraries::migrate_category_termbases(dir);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].id, id + "-2");
  EXPECT_EQ(stored_at(tb / (id + ".json")).terms.size(), 3u);
  EXPECT_EQ(stored_at(tb / (id + "-2.json")).name, "auto");
  EXPECT_EQ(libraries::list_termbases(dir).value().size(), 2u) << "source records are not listed";
}

}  // namespace
}  // namespace linvo::app
