// Translation presets: file naming, saving and renaming with their refusals, the listing with
// warnings, importing a file the user chose and exporting through the save dialog.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "base/hash.hpp"
#include "base/unicode.hpp"
#include "desktop/src/libraries/presets.hpp"
#include "desktop/tests/libraries_test_env.hpp"

namespace linvo::app {
namespace {

namespace fs = std::filesystem;
using testing::LibrariesEnv;
using testing::read_text;
using testing::write_text;
using ::testing::StartsWith;

// The 32-bit hash prints as exactly eight digits, zero-padded, so the buffer holds eight
// characters plus the terminator. The tests build expected file names with it instead of quoting
// literal hashes.
std::string hex8(std::string_view t) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", base::fnv1a_32(t));
  return buf;
}

// GoogleTest builds a new fixture for each TEST_F, so no test sees another's presets. The fixture
// leaves the presets folder uncreated: tests that write there by hand first create it or save a
// preset. file_of() uses the production naming function, so it locates files but proves nothing
// about naming; PresetFileName checks that separately.
class Presets : public ::testing::Test {
 protected:
  LibrariesEnv env;
  fs::path dir() const { return env.app_data() / "presets"; }
  fs::path file_of(std::string_view name) const { return dir() / libraries::preset_file_name(name); }
  // The error_code constructor turns a missing folder into an empty list instead of an exception.
  // Directory order is unspecified, hence the sort.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The stored name is the filtered stem, a dash and a hash; the export name is the stem alone. For
// "a/b\c.d" the separators and the dot vanish, giving "abcd" plus the hash in the folder and
// "abcd.qzprompt" for export.
TEST(PresetFileName, KeepsLettersDigitsSpacesDashesAndUnderscoresOfTheTrimmedName) {
  struct Case {
    std::string name, stem, export_name;
  } cases[] = {
      {"  Patent CN→EN (claims) ", "Patent CNEN claims", "Patent CNEN claims.qzprompt"},
      {"专利_翻译-2024", "专利_翻译-2024", "专利_翻译-2024.qzprompt"},
      {"???", "", ""},
      {"  ", "", ""},
      {"Ⅻ½ 案", "Ⅻ½ 案", "Ⅻ½ 案.qzprompt"},          // numerals of every kind
      {"हिंदी", "हिंदी", "हिंदी.qzprompt"},  // vowel signs are alphabetic
      {"a/b\\c.d", "abcd", "abcd.qzprompt"},
      {"x\u094Dy", "xy", "xy.qzprompt"},  // a virama is no letter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hash covers the trimmed name before any character is dropped. That keeps "a!" and "a?"
    // apart although both have the stem "a", while " a\t" and "a" share one file.
    std::string t(base::unicode_trim(c.name));
    EXPECT_EQ(libraries::preset_file_name(c.name), c.stem + "-" + hex8(t) + ".qzprompt");
    EXPECT_EQ(libraries::preset_export_file_name(c.name), c.export_name.empty() ? "preset-" + hex8(t) + ".qzprompt" : c.export_name);
  }
  // The two stems differ only in case and would be one file on a file system that ignores case;
  // the differing hashes keep the presets separate there too.
  EXPECT_NE(libraries::preset_file_name("Claims"), libraries::preset_file_name("claims"));
  EXPECT_NE(libraries::preset_file_name("a!"), libraries::preset_file_name("a?")) << "names differing only in dropped characters";
  EXPECT_EQ(libraries::preset_file_name("a"), libraries::preset_file_name(" a\t"));
}

TEST_F(Presets, SaveTrimsTheNameAndOverwritesTheSameName) {
  auto saved = libraries::save_preset(env.config, records::Preset{"  Patent CN→EN (claims) ", " translate ", ""});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->name, "Patent CN→EN (claims)");
  EXPECT_EQ(saved->translateInstructions, " translate ") << "instructions are kept as given";
  fs::path f = file_of("Patent CN→EN (claims)");
  EXPECT_THAT(f.filename().string(), StartsWith("Patent CNEN claims-"));
  // The whole text is compared, which pins the field order, the two-space indent, the empty field
  // being written out and the absence of a final newline.
  EXPECT_EQ(read_text(f),
            "{\n  \"name\": \"Patent CN→EN (claims)\",\n  \"translateInstructions\": \" translate \",\n"
            "  \"reviewInstructions\": \"\"\n}");

  // This name is already trimmed, yet it must reach the file of the padded name saved above,
  // replacing its content rather than adding a second file.
  ASSERT_TRUE(libraries::save_preset(env.config, records::Preset{"Patent CN→EN (claims)", "", "review now"}).ok());
  EXPECT_THAT(read_text(f), ::testing::HasSubstr("review now"));
  ASSERT_TRUE(libraries::save_preset(env.config, records::Preset{"claims", "x", ""}).ok());
  ASSERT_TRUE(libraries::save_preset(env.config, records::Preset{"Claims", "y", ""}).ok());
  ASSERT_TRUE(libraries::save_preset(env.config, records::Preset{"???", "z", ""}).ok());
  // Five saves leave four files, because the second one overwrote the first. files() lists
  // everything in the folder, so a leftover temporary would raise the count.
  EXPECT_EQ(files().size(), 4u) << "no temporary file is left";
  EXPECT_TRUE(fs::exists(dir() / ("-" + hex8("???") + ".qzprompt")));
}

// Each refusal must leave the disk as it was, so the two occupied targets are read again after the
// loop.
TEST_F(Presets, SaveRefusals) {
  // A real hash collision is impractical to construct, so victim's file is copied to the path
  // where "other" would be stored. The save can notice this only by reading the name inside the
  // file already there.
  ASSERT_TRUE(libraries::save_preset(env.config, records::Preset{"victim", "keep me", ""}).ok());
  // A file whose name collides with another preset's, and a corrupt one.
  fs::copy_file(file_of("victim"), file_of("other"));
  write_text(file_of("broken"), "{not json");
  struct Case {
    records::Preset preset;
    std::string error;
  } cases[] = {
      {{" \t", "x", ""}, "预设名不能为空"},
      {{"n", " ", "\n"}, "预设至少包含一段指令"},
      {{"other", "x", ""}, "与现有预设的文件名冲突,请换一个名称"},
      {{"broken", "x", ""}, "目标位置已有损坏的预设文件"},
  };
  // Blank means whitespace only: a tab as the name, or a space and a newline as the two
  // instructions, is refused. One instruction with content is enough, as the other tests save
  // presets with the second left empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(libraries::save_preset(env.config, c.preset).error(), c.error);
  }
  EXPECT_THAT(read_text(file_of("other")), ::testing::HasSubstr("keep me"));
  EXPECT_EQ(read_text(file_of("broken")), "{not json");
}

TEST_F(Presets, ListShowsUsablePresetsSortedAndWarnsAboutTheRest) {
  auto empty = libraries::list_presets(env.config);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->presets.empty() && empty->warnings.empty()) << "no folder lists nothing";

  ASSERT_TRUE(libraries::save_preset(env.config, records::Preset{"b", "t", ""}).ok());
  ASSERT_TRUE(libraries::save_preset(env.config, records::Preset{"B", "", "r"}).ok());
  ASSERT_TRUE(libraries::save_preset(env.config, records::Preset{"a", "t", "r"}).ok());
  // Both hand-written files have the right extension but are unusable: x has a blank instruction
  // and no other, y lacks the name. Each must yield a warning instead of failing the whole
  // listing.
  write_text(dir() / "x.qzprompt", R"({"name":"a2","translateInstructions":" "})");
  write_text(dir() / "y.qzprompt", R"({"translateInstructions":"t"})");
  // The listing takes only the exact lower-case extension. These two are passed over without a
  // warning, which the count of two below confirms; an import, in contrast, accepts .json and
  // ignores case.
  write_text(dir() / "ignored.json", R"({"name":"json","translateInstructions":"t"})");
  write_text(dir() / "ignored.QZPROMPT", R"({"name":"caps","translateInstructions":"t"})");
  write_text(dir() / "untrimmed.qzprompt", R"({"name":"  c ","translateInstructions":"t"})");

  auto listed = libraries::list_presets(env.config);
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> names;
  for (const auto& p : listed->presets) names.push_back(p.name);
  // By bytes a space (0x20) comes before "B" (0x42), then "a" (0x61) and "b" (0x62). The leading
  // spaces of "  c " therefore put it first, which also shows that listing does not trim.
  EXPECT_EQ(names, (std::vector<std::string>{"  c ", "B", "a", "b"})) << "byte order, names exactly as read";
  std::vector<std::string> warnings = listed->warnings;
  std::sort(warnings.begin(), warnings.end());
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "x: 空名或无指令内容");
  EXPECT_THAT(warnings[1], StartsWith("y: missing field `name`"));
}

TEST_F(Presets, RenameMovesTheFileAndRefusesToOverwrite) {
  ASSERT_TRUE(libraries::save_preset(env.config, records::Preset{"old", "t", "r"}).ok());
  ASSERT_TRUE(libraries::save_preset(env.config, records::Preset{"taken", "t2", ""}).ok());

  // The new name trims to the old one, so the preset's own file must not count as a name already
  // taken.
  auto same = libraries::rename_preset(env.config, "old", "  old ");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->name, "old");

  struct Case {
    std::string from, to, error;
  } cases[] = {{"old", "  ", "新名不能为空"}, {"never", "x", "预设不存在"}, {"old", "taken", "已存在同名预设"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(libraries::rename_preset(env.config, c.from, c.to).error(), c.error);
  }
  // Taken after the refused renames and before the successful one, so an equal count later means
  // one file went, one came and nothing else stayed behind.
  auto before = files();

  auto moved = libraries::rename_preset(env.config, " old", "new name");
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(moved->name, "new name");
  EXPECT_EQ(moved->reviewInstructions, "r");
  EXPECT_FALSE(fs::exists(file_of("old")));
  // Moving the file is not enough: the listing takes the name from the JSON, so a rename must
  // rewrite that field as well.
  EXPECT_THAT(read_text(file_of("new name")), ::testing::HasSubstr("\"name\": \"new name\""));
  EXPECT_EQ(files().size(), before.size());

  ASSERT_TRUE(libraries::delete_preset(env.config, "new name").ok());
  EXPECT_FALSE(fs::exists(file_of("new name")));
  // Deleting is idempotent: a name without a file, even the empty name, counts as success, so
  // callers need not check first.
  EXPECT_TRUE(libraries::delete_preset(env.config, "never saved").ok());
  EXPECT_TRUE(libraries::delete_preset(env.config, "").ok());
}

TEST_F(Presets, ImportChecksExtensionSizeContentAndName) {
  auto put = [&](const std::string& name, const std::string& text) {
    fs::path p = env.docs / name;
    write_text(p, text);
    return p.string();
  };
  // Both instructions are empty, which a save would refuse. The import accepts this text all the
  // same, since of the fields it insists only on a name, which it trims.
  const std::string ok_text = R"({"name":"  imported ","translateInstructions":"","reviewInstructions":""})";
  // The limit is inclusive. The JSON replaces as many spaces as it is long, so the text stays at
  // 1048576 bytes, and trailing spaces are valid JSON. One more space makes 1048577 and is refused
  // for size alone.
  std::string exact(1048576, ' ');
  exact.replace(0, ok_text.size(), ok_text);
  struct Case {
    std::string file, text, error;  // empty error: accepted
  } cases[] = {
      {"a.txt", ok_text, "仅支持 .qzprompt/.json 文件"},
      {"noext", ok_text, "仅支持 .qzprompt/.json 文件"},
      {"a.QZPROMPT", ok_text, ""},
      {"a.JSON", ok_text, ""},
      {"exact.json", exact, ""},
      {"big.json", exact + " ", "文件过大(>1MB)"},
      {"bad.json", "{\"translateInstructions\":\"t\"}", "预设文件格式无效(需含 name 字段)"},
      {"blank.json", R"({"name":" "})", "预设缺少 name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = libraries::read_preset_file(env.config, put(c.file, c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->name, "imported");
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_FALSE(fs::exists(dir())) << "an import stores nothing";
  // Inside the application data directory the read guard refuses.
  fs::create_directories(env.app_data());
  // The same text was accepted from the documents folder, so the location is the only possible
  // ground for this refusal.
  write_text(env.app_data() / "p.json", ok_text);
  EXPECT_THAT(libraries::read_preset_file(env.config, (env.app_data() / "p.json").string()).error(), StartsWith("HOST_PATH_"));
}

TEST_F(Presets, ExportCopiesTheStoredTextToTheChosenPlace) {
  fs::create_directories(dir());
  // The three spaces after the comma would not survive parsing and writing again, so the byte
  // comparison below proves that the export copies the text.
  write_text(file_of("mine"), "{\"name\":\"mine\",   \"translateInstructions\":\"t\"}");
  std::string offered;
  fs::path target = env.docs / "out.qzprompt";
  // The chooser plays the save dialog: it receives the suggested name and returns a path, an empty
  // optional for a cancelled dialog, or an error. Recording its argument lets the test check the
  // suggestion, which carries no hash.
  auto chooser = [&](const std::string& def) -> base::Result<std::optional<std::string>> {
    offered = def;
    return std::optional<std::string>(target.string());
  };
  auto r = libraries::export_preset(env.config, "mine", chooser);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(offered, "mine.qzprompt");
  EXPECT_EQ(read_text(target), read_text(file_of("mine"))) << "the stored text, byte for byte";
  // The listing of the target's folder must hold the exported file alone, so a temporary written
  // beside it has to be gone by now.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(env.docs)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"out.qzprompt"});

  auto cancel = [](const std::string&) -> base::Result<std::optional<std::string>> { return std::optional<std::string>(); };
  // Cancelling is a success holding false, distinct from a failure; an error from the dialog
  // itself is passed on unchanged.
  EXPECT_FALSE(*libraries::export_preset(env.config, "mine", cancel));
  auto broken = [](const std::string&) -> base::Result<std::optional<std::string>> { return base::Error{"dialog failed"}; };
  EXPECT_EQ(libraries::export_preset(env.config, "mine", broken).error(), "dialog failed");
  EXPECT_EQ(libraries::export_preset(env.config, "absent", chooser).error(), "预设不存在");

  auto into_side_file = [&](const std::string&) -> base::Result<std::optional<std::string>> {
    return std::optional<std::string>((env.docs / "doc.sdlxliff.draft.json").string());
  };
  // The chosen path is refused even though no such file exists yet: the path rules look at the
  // name, and the refusal must come before anything is created.
  EXPECT_THAT(libraries::export_preset(env.config, "mine", into_side_file).error(), StartsWith("HOST_PATH_"));
  EXPECT_FALSE(fs::exists(env.docs / "doc.sdlxliff.draft.json"));
}

// The save dialog lists the folder's files beside the name it offers: one picked there in haste
// lost its content under the preset's JSON.
TEST_F(Presets, ExportRefusesATargetOfAKindTheTranslatorKeeps) {
  fs::create_directories(dir());
  write_text(file_of("mine"), "{\"name\":\"mine\",\"translateInstructions\":\"t\"}");
  struct Case {
    std::string file;
    bool refused;
  };
  // The extension decides, whatever its case, as "memory.TMX" shows. Other files, including one
  // without an extension, may be overwritten.
  const Case cases[] = {
      {"locked.sdlxliff", true}, {"memory.TMX", true},   {"terms.xlsx", true},   {"claims.xlf", true},
      {"old.qzprompt", false},   {"preset.json", false}, {"no_extension", false}, {"notes.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path target = env.docs / c.file;
    // Every target exists beforehand with known content, so a refusal can be shown to keep it and
    // an accepted export to replace it.
    write_text(target, "what the translator keeps");
    auto chooser = [&](const std::string&) -> base::Result<std::optional<std::string>> {
      return std::optional<std::string>(target.string());
    };
    auto r = libraries::export_preset(env.config, "mine", chooser);
    if (c.refused) {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error(), StartsWith("未保存:所选的“" + c.file + "”是双语文件或资源文件("));
      EXPECT_EQ(read_text(target), "what the translator keeps");
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(read_text(target), read_text(file_of("mine")));
    }
  }
  // The folder now holds the targets of all the cases, so leftovers are sought by the prefix of
  // their names. Accepted and refused exports are covered alike.
  std::vector<std::string> temporaries;
  for (const auto& e : fs::directory_iterator(env.docs))
    if (e.path().filename().string().starts_with(".linvo-preset-")) temporaries.push_back(e.path().filename().string());
  EXPECT_THAT(temporaries, ::testing::IsEmpty());
}

}  // namespace
}  // namespace linvo::app
