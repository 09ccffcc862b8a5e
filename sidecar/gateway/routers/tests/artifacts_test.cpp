// Module "artifacts": files of a thread's user data by virtual path, and members of ".skill"
// archives.
#include <zip.h>

#include <filesystem>
#include <fstream>

#include "sidecar/gateway/routers/tests/route_fixture.hpp"

namespace kestrum::gateway::routers {
namespace {

using namespace route_testing;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Files are placed straight into the outputs directory of alice's thread "t" and fetched through
// the artifact route, so the tests cover how a virtual path maps to disk as well as the headers
// and bytes that come back.
class ArtifactsTest : public ::testing::Test {
 protected:
  // The thread is created through the API while alice is signed in, which makes it hers; the last
  // check of the first test relies on that.
  void SetUp() override {
    sc_->session_user = "alice";
    ASSERT_EQ(sc_->call("POST", "/api/threads", R"({"thread_id":"t"})").status, 200);
    outputs_ = dir_.path() / "home" / "users" / "alice" / "threads" / "t" / "user-data" / "outputs";
    fs::create_directories(outputs_);
  }
  // Binary mode keeps each byte as given. The stream is a temporary, so the file is closed before
  // the next statement sends a request.
  void write(const std::string& name, const std::string& bytes) { std::ofstream(outputs_ / name, std::ios::binary) << bytes; }
  void archive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& members) {
    int err = 0;
    zip_t* z = zip_open((outputs_ / name).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& [m, bytes] : members) {
      // libzip does not copy a buffer source, and it reads the data when zip_close writes the
      // archive. The bytes therefore need an address that stays valid past this loop step, which
      // kept_ provides.
      auto* copy = new std::string(bytes);
      zip_source_t* src = zip_source_buffer(z, copy->data(), copy->size(), 0);
      // On success the archive takes over the source, so src is not freed here.
      ASSERT_GE(zip_file_add(z, m.c_str(), src, ZIP_FL_OVERWRITE), 0);
      kept_.emplace_back(copy);
    }
    ASSERT_EQ(zip_close(z), 0);
  }
  // The rest is appended as it is, so a case may carry a query such as "?download=true".
  Answer get(const std::string& rest) { return sc_->call("GET", "/api/threads/t/artifacts/" + rest); }

  runtime::testing::TempDir dir_;
  // Members are built in this order: dir_ first because the next two take its path, then the home
  // directory, then the sidecar. Destruction runs the other way round.
  HomeDir home_{dir_.path() / "home"};
  std::unique_ptr<Sidecar> sc_ = std::make_unique<Sidecar>(dir_.path());
  fs::path outputs_;
  std::vector<std::unique_ptr<std::string>> kept_;
};

TEST_F(ArtifactsTest, ServesFilesByTypeAndNeverRunsActiveContent) {
  write("notes.txt", "hello");
  write("page.html", "<script>1</script>");
  write("README", "plain words");
  // The length is given because a string built from the bare literal would end at the zero byte.
  write("blob.bin", std::string("a\0b", 3));
  write("résumé.png", std::string("\x89PNG\0", 5));
  // An empty type, disposition or body is not checked, and a body needs only to occur in the
  // answer. HTML is sent as an attachment so that a browser saves it instead of running it. In the
  // encoded file name "é" is the UTF-8 pair C3 A9, hence "%C3%A9". The path with ".." has the
  // right prefix and fails for leaving the tree; "etc/passwd" already fails on the prefix.
  struct Case {
    std::string path;
    int status;
    std::string type, disposition, body;
  } cases[] = {
      {"mnt/user-data/outputs/notes.txt", 200, "text/plain; charset=utf-8", "", "hello"},
      {"mnt/user-data/outputs/page.html", 200, "text/html; charset=utf-8", "attachment; filename*=UTF-8''page.html", ""},
      {"mnt/user-data/outputs/notes.txt?download=true", 200, "text/plain; charset=utf-8",
       "attachment; filename*=UTF-8''notes.txt", ""},
      {"mnt/user-data/outputs/README", 200, "text/plain; charset=utf-8", "", "plain words"},
      {"mnt/user-data/outputs/blob.bin", 200, "application/octet-stream", "inline; filename*=UTF-8''blob.bin", ""},
      {"mnt/user-data/outputs/résumé.png", 200, "image/png", "inline; filename*=UTF-8''r%C3%A9sum%C3%A9.png", ""},
      {"mnt/user-data/outputs/none.txt", 404, "", "", "Artifact not found: mnt/user-data/outputs/none.txt"},
      {"mnt/user-data/outputs", 400, "", "", "Path is not a file: mnt/user-data/outputs"},
      {"mnt/user-data/../../../../etc/passwd", 403, "", "", "Access denied: path traversal detected"},
      {"etc/passwd", 400, "", "", "Path must start with /mnt/user-data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = get(c.path);  // as the server hands the path over: percent-decoded
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.type.empty()) {
      EXPECT_EQ(a.headers.get("Content-Type"), c.type);
    }
    if (!c.disposition.empty()) {
      EXPECT_EQ(a.headers.get("Content-Disposition"), c.disposition);
    }
    if (!c.body.empty()) {
      EXPECT_THAT(a.body, HasSubstr(c.body));
    }
  }
  EXPECT_EQ(get("mnt/user-data/outputs/page.html").body, "<script>1</script>");  // streamed whole

  // Bob gets the same status as for a file that does not exist.
  sc_->session_user = "bob";
  EXPECT_EQ(get("mnt/user-data/outputs/notes.txt").status, 404);  // not his thread
}

TEST_F(ArtifactsTest, ServesOneMemberOfASkillArchiveWithinTheLimit) {
  // 17 * 1024 * 1024 is 17,825,792 bytes of one letter. They deflate to a small fraction of that,
  // so the 413 below depends on the unpacked size, not on the size of the archive.
  archive("pack.skill", {{"pack/SKILL.md", "# Skill"}, {"pack/icon.svg", "<svg/>"}, {"big.txt", std::string(17 * 1024 * 1024, 'x')}});
  write("fake.skill", "not a zip");
  // SKILL.md and icon.svg are stored below "pack/" but asked for without it, while big.txt lies at
  // the top, so the lookup handles both. A file that is not a zip answers like a missing member; a
  // missing archive has a message of its own.
  struct Case {
    std::string path;
    int status;
    std::string detail;
  } cases[] = {
      {"mnt/user-data/outputs/pack.skill/SKILL.md", 200, "# Skill"},
      {"mnt/user-data/outputs/pack.skill/icon.svg", 200, "<svg/>"},
      {"mnt/user-data/outputs/pack.skill/big.txt", 413, "Skill archive member is too large to preview"},
      {"mnt/user-data/outputs/pack.skill/none.md", 404, "File 'none.md' not found in skill archive"},
      {"mnt/user-data/outputs/fake.skill/SKILL.md", 404, "File 'SKILL.md' not found in skill archive"},
      {"mnt/user-data/outputs/gone.skill/SKILL.md", 404, "Skill file not found: mnt/user-data/outputs/gone.skill"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = get(c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_THAT(a.body, HasSubstr(c.detail));
    if (c.status == 200) {
      EXPECT_EQ(a.headers.get("Cache-Control"), "private, max-age=300");
    }
  }
  // An SVG can carry script, so it is sent as an attachment, like the HTML page in the test above.
  EXPECT_EQ(get("mnt/user-data/outputs/pack.skill/icon.svg").headers.get("Content-Disposition"),
            "attachment; filename*=UTF-8''icon.svg");
  EXPECT_EQ(get("mnt/user-data/outputs/pack.skill/SKILL.md").headers.get("Content-Type"), "text/markdown; charset=utf-8");
}

}  // namespace
}  // namespace kestrum::gateway::routers
