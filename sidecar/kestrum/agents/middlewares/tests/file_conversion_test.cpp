// Markdown twins: without converters nothing is written; the sparse-PDF fallback and the setting.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/agents/middlewares/file_conversion.hpp"

namespace kestrum::agents::middlewares {
namespace {

namespace fs = std::filesystem;

// Each test works in its own randomly named directory holding a four-byte report.pdf, so parallel
// runs don't collide. The converters are set through a free function and belong to no fixture
// object, so they have to be reset here and not just dropped with the test.
class Conversion : public ::testing::Test {
 protected:
  Conversion() : dir_(fs::temp_directory_path() / ("conv-" + linvo::base::random_hex(8))) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "report.pdf") << "%PDF";
  }
  ~Conversion() override {
    // Clears the converters a test installed. Without this, WithoutConvertersNothingIsWritten
    // would depend on the order of the tests.
    set_document_converters({});
    fs::remove_all(dir_);
  }
  config::AppConfig with_setting(const std::string& value) {
    config::AppConfig c;
    c.extra = config::JsonBox(nlohmann::ordered_json{{"uploads", {{"pdf_converter", value}}}});
    return c;
  }
  fs::path dir_;
};

TEST_F(Conversion, WithoutConvertersNothingIsWritten) {
  EXPECT_FALSE(convert_file_to_markdown((dir_ / "report.pdf").string(), nullptr));
  EXPECT_FALSE(fs::exists(dir_ / "report.md"));
  EXPECT_FALSE(convert_file_to_markdown((dir_ / "missing.docx").string(), nullptr));
}

TEST_F(Conversion, SparsePdfOutputFallsBackUnderAutoOnly) {
  DocumentConverters c;
  c.pdf = [](const std::string&) -> linvo::base::Result<std::string> { return std::string(400, 'p'); };
  c.general = [](const std::string&) -> linvo::base::Result<std::string> { return std::string("general"); };
  // 400 characters over 10 pages are 40 per page, which counts as sparse, so the general converter
  // takes over under auto.
  c.pdf_pages = [](const std::string&) -> linvo::base::Result<int> { return 10; };
  set_document_converters(c);
  const auto twin = dir_ / "report.md";
  struct Case {
    const char* setting;
    std::string want;
  };
  // "AUTO " shows that case and blanks are ignored, and an unknown setting behaves like auto. An
  // explicit "pdf" keeps the sparse text. The three passes write the same twin, so each one must
  // replace what the pass before it left.
  for (const Case& k : {Case{"AUTO ", "general"}, Case{"pdf", std::string(400, 'p')}, Case{"nonsense", "general"}}) {
    SCOPED_TRACE(k.setting);
    auto cfg = with_setting(k.setting);
    auto out = convert_file_to_markdown((dir_ / "report.pdf").string(), &cfg);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, twin.string());
    std::ifstream in(twin);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), k.want);
  }
  // Without a page count, 200 characters are enough to keep the PDF converter's text.
  c.pdf_pages = nullptr;
  set_document_converters(c);
  auto cfg = with_setting("auto");
  ASSERT_TRUE(convert_file_to_markdown((dir_ / "report.pdf").string(), &cfg));
  std::ifstream in(twin);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(400, 'p'));
}

}  // namespace
}  // namespace kestrum::agents::middlewares
