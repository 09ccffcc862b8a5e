/*
 * Runs the built-in user tools against real files of a sandbox thread and compares their exact
 * answers. Each test calls the tool's synchronous body with the fixture's runtime, then checks the
 * text and the state update, which stays null when the call is refused. Paths go in as virtual
 * ones under /mnt/user-data or as host paths, and the tables pin which form comes back out.
 */
#include "sidecar/kestrum/tools/builtins/user_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/graph/thread_state.hpp"
#include "sidecar/kestrum/tools/tests/tool_fixture.hpp"

namespace kestrum::tools {
namespace {

using ::testing::StartsWith;

class UserToolsTest : public testing::ToolFixture {
 protected:
  // Returns the whole answer, where the fixture's call() gives only the text; the tests here need
  // the state update as well.
  ToolAnswer run(const std::shared_ptr<FunctionTool>& tool, const Json& args) {
    ToolRuntime rt = runtime();
    return tool->definition().sync_body(rt, args);
  }
};

TEST_F(UserToolsTest, PresentFilesTable) {
  auto tool = make_present_files_tool();
  // Row one mixes a virtual and a host path, and both come out virtual. Row two shows that one
  // file outside the outputs refuses the whole call, including the valid path before it. The
  // outputs directory itself is accepted and becomes `/mnt/user-data/outputs/.`, while `..` gets
  // an error of its own, ahead of the outputs rule.
  struct Case {
    Json paths;
    std::string answer;
    Json artifacts;  // null: no update
  } cases[] = {
      {Json::array({"/mnt/user-data/outputs/a.md", outputs + "/b/c.txt"}), "Successfully presented files",
       Json::array({"/mnt/user-data/outputs/a.md", "/mnt/user-data/outputs/b/c.txt"})},
      {Json::array({"/mnt/user-data/outputs/a.md", "/mnt/user-data/workspace/x.md"}),
       "Error: Only files in /mnt/user-data/outputs can be presented: /mnt/user-data/workspace/x.md", Json()},
      {Json::array({outputs}), "Successfully presented files", Json::array({"/mnt/user-data/outputs/."})},
      {Json::array({"/mnt/user-data/outputs/../../x"}), "Error: Access denied: path traversal detected", Json()},
      {Json::array({"/etc/passwd"}), "Error: Only files in /mnt/user-data/outputs can be presented: /etc/passwd", Json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths.dump());
    ToolAnswer a = run(tool, {{"filepaths", c.paths}});
    EXPECT_EQ(a.text, c.answer);
    if (c.artifacts.is_null()) EXPECT_TRUE(a.update.is_null());
    else EXPECT_EQ(a.update["artifacts"], c.artifacts);
  }
  // Presenting a path twice keeps its first position.
  Json merged = graph::merge_artifacts(Json(), run(tool, {{"filepaths", {"/mnt/user-data/outputs/a", "/mnt/user-data/outputs/b"}}}).update["artifacts"]);
  // The second list arrives as b, a; both are already known, so the order stays a, b.
  merged = graph::merge_artifacts(merged, run(tool, {{"filepaths", {"/mnt/user-data/outputs/b", "/mnt/user-data/outputs/a"}}}).update["artifacts"]);
  EXPECT_EQ(merged, Json::array({"/mnt/user-data/outputs/a", "/mnt/user-data/outputs/b"}));
  // A runtime without any state. `/x` would also break the outputs rule, so the answer shows that
  // the missing state is reported first.
  ToolRuntime bare;
  EXPECT_EQ(tool->definition().sync_body(bare, {{"filepaths", {"/x"}}}).text, "Error: Thread runtime state is not available");
}

TEST_F(UserToolsTest, ViewImageTable) {
  // Eight signature bytes and four more, 12 in all, which is the size expected in the update at
  // the end.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  const std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + "jfif";
  std::ofstream(workspace + "/a.png", std::ios::binary) << png;
  // JPEG bytes under an upper-case .PNG name: the extension is matched without regard to case, and
  // the contents then contradict it.
  std::ofstream(workspace + "/b.PNG", std::ios::binary) << jpeg;
  // The signature is a genuine GIF one, so this file is refused for its extension and not for its
  // contents.
  std::ofstream(workspace + "/c.gif", std::ios::binary) << "GIF89a";
  // WebP needs the mark WEBP after the RIFF header and its size field, so these four bytes alone
  // do not count as an image.
  std::ofstream(workspace + "/d.webp", std::ios::binary) << "RIFF";
  std::ofstream(workspace + "/e.jpg", std::ios::binary) << "plain";
  // Valid PNG bytes without an extension: good contents do not make up for a missing suffix, and
  // the message shows an empty format.
  std::ofstream(workspace + "/noext", std::ios::binary) << png;
  // The directory has an accepted extension, so only its being a directory can cause the refusal.
  std::filesystem::create_directories(workspace + "/dir.png");
  auto tool = make_view_image_tool();
  // Besides the files above, the rows cover locations: /mnt/user-data is refused because it lies
  // above the three allowed directories, the skills tree because it lies outside them, and `..` is
  // reported as traversal.
  struct Case {
    std::string path, answer;
  } cases[] = {
      {"/mnt/user-data/workspace/a.png", "Successfully read image"},
      {"/mnt/user-data/workspace/b.PNG", "Error: Image contents are image/jpeg, but file extension indicates image/png"},
      {"/mnt/user-data/workspace/c.gif", "Error: Unsupported image format: .gif. Supported formats: .jpg, .jpeg, .png, .webp"},
      {"/mnt/user-data/workspace/noext", "Error: Unsupported image format: . Supported formats: .jpg, .jpeg, .png, .webp"},
      {"/mnt/user-data/workspace/d.webp", "Error: File contents do not match a supported image format"},
      {"/mnt/user-data/workspace/e.jpg", "Error: File contents do not match a supported image format"},
      {"/mnt/user-data/workspace/none.png", "Error: Image file not found: /mnt/user-data/workspace/none.png"},
      {"/mnt/user-data/workspace/dir.png", "Error: Path is not a file: /mnt/user-data/workspace/dir.png"},
      {"/mnt/user-data", "Error: Only image paths under /mnt/user-data/workspace, /mnt/user-data/uploads, "
                         "/mnt/user-data/outputs are allowed"},
      {"/mnt/skills/public/x.png", "Error: Only image paths under /mnt/user-data/workspace, /mnt/user-data/uploads, "
                                   "/mnt/user-data/outputs are allowed"},
      {"/mnt/user-data/workspace/../x.png", "Error: Access denied: path traversal detected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ToolAnswer a = run(tool, {{"image_path", c.path}});
    EXPECT_EQ(a.text, c.answer);
    // Ties the two halves of the answer together: an update exists exactly when the read
    // succeeded.
    EXPECT_EQ(a.update.is_null(), c.answer != "Successfully read image");
  }
  ToolAnswer ok = run(tool, {{"image_path", "/mnt/user-data/workspace/a.png"}});
  // The entry is keyed by the virtual path the caller used, while `actual_path` holds the host
  // file.
  EXPECT_EQ(ok.update["viewed_images"]["/mnt/user-data/workspace/a.png"],
            (Json{{"mime_type", "image/png"}, {"size", png.size()}, {"actual_path", workspace + "/a.png"}}));
}

TEST_F(UserToolsTest, ViewImageSizeLimit) {
  // The limit is inclusive: a file of 20971520 bytes passes and one of 20971521 is refused.
  std::string at_limit(VIEW_IMAGE_MAX_BYTES, '\0');
  // Overwrites three bytes without changing the length; these three are enough for the file to
  // count as a JPEG.
  at_limit.replace(0, 3, "\xff\xd8\xff");
  std::ofstream(uploads + "/max.jpg", std::ios::binary) << at_limit;
  at_limit.push_back('\0');
  std::ofstream(uploads + "/over.jpg", std::ios::binary) << at_limit;
  auto tool = make_view_image_tool();
  EXPECT_EQ(run(tool, {{"image_path", "/mnt/user-data/uploads/max.jpg"}}).text, "Successfully read image");
  EXPECT_EQ(run(tool, {{"image_path", "/mnt/user-data/uploads/over.jpg"}}).text,
            "Error: Image file is too large: 20971521 bytes. Maximum supported size is 20971520 bytes");
  // The state exists but has no thread data. The same file was accepted above, so only that gap
  // can explain the error.
  ToolRuntime no_data;
  no_data.state = Json::object();
  EXPECT_EQ(tool->definition().sync_body(no_data, {{"image_path", "/mnt/user-data/uploads/max.jpg"}}).text,
            "Error: Thread data not available for local sandbox");
}

TEST_F(UserToolsTest, AskClarificationEndsTheTurn) {
  auto tool = make_ask_clarification_tool();
  EXPECT_TRUE(tool->definition().return_direct);
  // The answer is a fixed text that does not contain the question; together with `return_direct`
  // the call ends the turn instead of going back to the model.
  EXPECT_EQ(run(tool, {{"question", "Which?"}, {"clarification_type", "approach_choice"}}).text,
            "Clarification request processed by middleware");
  // Arrays compare in order, so this pins the order of the required names as well as the names.
  EXPECT_EQ(tool->args_schema()["required"], Json::array({"question", "clarification_type"}));
}

}  // namespace
}  // namespace kestrum::tools
