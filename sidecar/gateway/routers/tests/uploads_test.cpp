// The upload routes on a real uploads folder: names, limits and the clean-up of a refused
// request, listings, deletion, and the guards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/fs.hpp"
#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/gateway/routers/tests/stock_test_support.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"
#include "sidecar/kestrum/sandbox/provider.hpp"

namespace kestrum::gateway::routers {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// One part of a multipart body. Another field than "files" makes a part that the upload route does
// not count as a file.
struct Part {
  std::string name;  // empty: a part without a file name
  std::string bytes;
  std::string field = "files";
};

// Builds the body by hand: each part opens with the boundary line and its headers, then a blank
// line and the bytes, and the boundary with two more dashes closes the whole. Names are put in
// unescaped, so they must hold no quote, and the bytes must not contain the boundary.
std::pair<std::string, std::map<std::string, std::string>> form(const std::vector<Part>& parts) {
  const std::string b = "xXbOuNdArYxX";
  std::string body;
  for (const auto& p : parts) {
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
    if (!p.name.empty()) body += "; filename=\"" + p.name + "\"";
    body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.bytes + "\r\n";
  }
  body += "--" + b + "--\r\n";
  return {body, {{"content-type", "multipart/form-data; boundary=" + b}}};
}

// Hands out no sandbox and does not mount the thread folders.
class DetachedProvider final : public sandbox::SandboxProvider {
 public:
  linvo::base::Result<std::string> acquire(const std::optional<std::string>&, const std::optional<std::string>&) override {
    return std::string("remote-1");
  }
  // acquire succeeds and hands out an id, but there is no sandbox behind it. An upload thus gets
  // past the first step and fails at this one.
  std::shared_ptr<sandbox::Sandbox> get(const std::string&) override { return nullptr; }
  void release(const std::string&) override {}
};

// Each test runs the routes for the signed-in user alice on a temporary home directory. The home
// variable, the sandbox provider, the configuration and the thread access check are shared by the
// whole process, so SetUp installs all four and TearDown takes them back; one left in place would
// leak into the next test.
class UploadRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTRUM_HOME", dir_.path().c_str(), 1);
    sandbox::set_sandbox_provider(std::make_shared<sandbox::LocalSandboxProvider>());
    limits({});
    // Searching backwards from position 0 can only match at the start. For alice, "alice-t1" and
    // also "alice$t1" pass and "bob-t1" does not.
    auth::set_thread_access_check([](std::string t, std::string u, bool) -> boost::asio::awaitable<std::optional<bool>> {
      co_return t.rfind(u, 0) == 0;  // a thread is its owner's when its id starts with the owner's
    });
    mount_uploads(app_.app, services::RuntimeAccess{});
    app_.sign_in("alice");
  }
  void TearDown() override {
    auth::set_thread_access_check(nullptr);
    sandbox::reset_sandbox_provider();
    config::reset_app_config();
    ::unsetenv("KESTRUM_HOME");
  }
  // Replaces the whole configuration, so limits set earlier in a test do not carry over. The value
  // goes through its text because the configuration keeps its keys in order, which is another Json
  // type.
  void limits(Json uploads) {
    auto cfg = std::make_shared<config::AppConfig>();
    cfg->extra = config::JsonBox(nlohmann::ordered_json{{"uploads", nlohmann::ordered_json::parse(uploads.dump())}});
    config::set_app_config(cfg);
  }
  stock_testing::Answer upload(const std::vector<Part>& parts, const std::string& thread = "alice-t1") {
    auto [body, headers] = form(parts);
    return app_.call("POST", "/api/threads/" + thread + "/uploads", body, headers);
  }
  fs::path uploads(const std::string& user = "alice", const std::string& thread = "alice-t1") {
    return dir_.path() / "users" / user / "threads" / thread / "user-data" / "uploads";
  }
  // Lists every entry, names with a leading dot included, so a staging file left behind would
  // show. A missing folder gives an empty list through the error code, not an exception, and
  // sorting makes up for the unspecified order of directory entries.
  std::vector<std::string> stored() {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(uploads(), ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  runtime::testing::TempDir dir_;
  stock_testing::StockApp app_;
};

TEST_F(UploadRoutesTest, RepeatedNamesAreMadeUniqueAndDirectoriesDropped) {
  // Four parts but three files: the part without a file name is passed over without an error.
  auto a = upload({{"notes.txt", "one"}, {"notes.txt", "two"}, {"../../etc/claims.txt", "three"}, {"", "no name"}});
  ASSERT_EQ(a.status, 200) << a.body;
  Json j = a.json();
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["message"], "Successfully uploaded 3 file(s)");
  ASSERT_EQ(j["files"].size(), 3u);
  EXPECT_EQ(j["files"][0]["filename"], "notes.txt");
  EXPECT_FALSE(j["files"][0].contains("original_filename"));
  // The second notes.txt gets a number ahead of its extension, and the answer then names the
  // original too. For the first, whose name was kept, that entry is absent.
  EXPECT_EQ(j["files"][1]["filename"], "notes_1.txt");
  EXPECT_EQ(j["files"][1]["original_filename"], "notes.txt");
  EXPECT_EQ(j["files"][2]["filename"], "claims.txt");
  EXPECT_EQ(j["files"][2]["virtual_path"], "/mnt/user-data/uploads/claims.txt");
  EXPECT_EQ(j["files"][2]["artifact_url"], "/api/threads/alice-t1/artifacts/mnt/user-data/uploads/claims.txt");
  EXPECT_TRUE(j["files"][0]["markdown_file"].is_null());
  EXPECT_EQ(*linvo::base::read_file(uploads() / "notes_1.txt"), "two");
  EXPECT_EQ(stored(), (std::vector<std::string>{"claims.txt", "notes.txt", "notes_1.txt"}));
  // Group and others may read what was written.
  EXPECT_NE(fs::status(uploads() / "notes.txt").permissions() & fs::perms::others_read, fs::perms::none);
}

TEST_F(UploadRoutesTest, LimitsRefuseTheRequestAndLeaveNothingBehind) {
  limits({{"max_file_size", 10}, {"max_total_size", 25}, {"max_files", 3}});
  struct Case {
    const char* name;
    std::vector<Part> parts;
    int status;
    std::string detail;
    std::vector<std::string> left;
  };
  // The cases share one folder and run in order, so a.bin from the first is expected in all that
  // follow. In the second, b.bin was already accepted when the 11 bytes of c.bin broke the limit
  // of 10, and it has to go as well. In the third, each file is within its limit, but 10 + 10 + 10
  // = 30 exceeds the total of 25.
  const std::vector<Case> cases = {
      {"file of exactly the limit", {{"a.bin", std::string(10, 'a')}}, 200, "", {"a.bin"}},
      {"one byte over, after an accepted file", {{"b.bin", "ok"}, {"c.bin", std::string(11, 'c')}}, 413,
       "File too large: c.bin", {"a.bin"}},
      {"request total over", {{"d.bin", std::string(10, 'd')}, {"e.bin", std::string(10, 'e')}, {"f.bin", std::string(10, 'f')}},
       413, "Total upload size too large", {"a.bin"}},
      {"too many files", {{"1", "x"}, {"2", "x"}, {"3", "x"}, {"4", "x"}}, 413, "Too many files: maximum is 3", {"a.bin"}},
      {"no files", {{"x.txt", "x", "other"}}, 400, "No files provided", {"a.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = upload(c.parts);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(a.detail(), c.detail);
    }
    EXPECT_EQ(stored(), c.left);  // no staging file either
  }
  EXPECT_EQ(app_.call("GET", "/api/threads/alice-t1/uploads/limits").json(),
            (Json{{"max_files", 3}, {"max_file_size", 10}, {"max_total_size", 25}}));
  // Legacy names count, and an invalid value falls back to its default.
  limits({{"max_file_count", 4}, {"max_single_file_size", "big"}});
  // max_file_count is taken for max_files. "big" is not a number, so the file size falls back to
  // 50 * 1024 * 1024 = 52428800 bytes, and the total, not given at all, to twice that.
  EXPECT_EQ(app_.call("GET", "/api/threads/alice-t1/uploads/limits").json(),
            (Json{{"max_files", 4}, {"max_file_size", 52428800}, {"max_total_size", 104857600}}));
}

TEST_F(UploadRoutesTest, AnUnsafeDestinationIsSkippedAndReported) {
  // The first upload creates the folder, which must exist before a link can be placed in it. The
  // target of the link does not exist, so writing through it would create outside.txt, and its
  // absence at the end shows that this did not happen.
  ASSERT_EQ(upload({{"seed.txt", "s"}}).status, 200);
  fs::create_symlink(dir_.path() / "outside.txt", uploads() / "link.txt");
  auto a = upload({{"link.txt", "evil"}, {"fine.txt", "ok"}});
  ASSERT_EQ(a.status, 200) << a.body;
  // One skipped file is enough to turn success off, although the status is 200 and the other file
  // was stored.
  EXPECT_EQ(a.json()["success"], false);
  EXPECT_EQ(a.json()["skipped_files"], Json::array({"link.txt"}));
  EXPECT_EQ(a.json()["message"], "Successfully uploaded 1 file(s); skipped 1 unsafe file(s)");
  EXPECT_FALSE(fs::exists(dir_.path() / "outside.txt"));
}

TEST_F(UploadRoutesTest, ListingAndDeletionStayInsideTheFolder) {
  ASSERT_EQ(upload({{"b.pdf", "%PDF"}, {"a.txt", "a"}}).status, 200);
  ASSERT_TRUE(linvo::base::append_file(uploads() / "b.md", "twin").ok());
  ASSERT_TRUE(linvo::base::append_file(uploads() / ".upload-left.part", "x").ok());
  fs::create_directory(uploads() / "sub");
  Json listed = app_.call("GET", "/api/threads/alice-t1/uploads/list").json();
  // Three are a.txt, b.md and b.pdf, sorted by name. The staging file and the directory are left
  // out.
  ASSERT_EQ(listed["count"], 3);
  EXPECT_EQ(listed["files"][0]["filename"], "a.txt");
  EXPECT_EQ(listed["files"][0]["extension"], ".txt");
  EXPECT_EQ(listed["files"][1]["filename"], "b.md");

  struct Case {
    std::string target;
    int status;
    std::string detail;
  };
  // The order matters: the first row deletes b.pdf and the second finds it gone. "sub" does exist
  // but is a directory, and is answered like a missing file.
  for (const Case& c : std::vector<Case>{{"b.pdf", 200, ""},
                                         {"b.pdf", 404, "File not found: b.pdf"},
                                         {"..", 400, "Invalid path"},
                                         {"sub", 404, "File not found: sub"}}) {
    SCOPED_TRACE(c.target);
    auto a = app_.call("DELETE", "/api/threads/alice-t1/uploads/" + c.target);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) EXPECT_EQ(a.json(), (Json{{"success", true}, {"message", "Deleted b.pdf"}}));
    else EXPECT_EQ(a.detail(), c.detail);
  }
  // The Markdown twin went with its document.
  EXPECT_FALSE(fs::exists(uploads() / "b.md"));
  EXPECT_TRUE(fs::exists(uploads() / "a.txt"));
}

TEST_F(UploadRoutesTest, GuardsThreadIdsAndSandboxRefusals) {
  // Another user's thread is missing for the caller.
  auto foreign = upload({{"a.txt", "a"}}, "bob-t1");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.detail(), "Thread bob-t1 not found");
  // This id starts with "alice" and so passes the ownership check; it is the form of the id that
  // is refused, with 400.
  auto bad = upload({{"a.txt", "a"}}, "alice$t1");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(bad.detail(), "Invalid thread_id: 'alice$t1'");
  EXPECT_EQ(app_.call("GET", "/api/threads/alice$t1/uploads/list").status, 400);
  // With reading alone allowed, uploading and deleting are refused, each naming the permission it
  // lacks. All are given back below, or the next upload would stop here and not reach the sandbox.
  app_.permissions = {"threads:read"};
  EXPECT_EQ(upload({{"a.txt", "a"}}).detail(), "Permission denied: threads:write");
  EXPECT_EQ(app_.call("DELETE", "/api/threads/alice-t1/uploads/a.txt").detail(), "Permission denied: threads:delete");
  app_.permissions = auth::all_permissions();

  sandbox::set_sandbox_provider(std::make_shared<DetachedProvider>());
  auto detached = upload({{"a.txt", "a"}});
  EXPECT_EQ(detached.status, 500);
  EXPECT_EQ(detached.detail(), "Failed to acquire sandbox");
  // None of the refused uploads left a file, the one that failed on the sandbox included.
  EXPECT_EQ(stored(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrum::gateway::routers
