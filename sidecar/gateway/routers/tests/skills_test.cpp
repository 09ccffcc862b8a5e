// The skill routes over a skills tree of their own: listings per user, enabled states in the
// extensions document and in the user's state file, and screened edits, deletion, history and
// rollback of custom skills.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/fs.hpp"
#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/gateway/routers/tests/stock_test_support.hpp"
#include "sidecar/kestrum/agents/prompt.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/extensions_config.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"
#include "sidecar/kestrum/skills/user_storage.hpp"
#include "sidecar/kestrum/skillscan/tests/test_support.hpp"

namespace kestrum::gateway::routers {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::HasSubstr;

// Builds a whole SKILL.md: front matter with the name and a derived description, then the body and
// a closing newline. Tests compare returned contents with this exact text, so a change in its
// spacing shows up in the edit and rollback checks as well.
std::string skill_text(const std::string& name, const std::string& body = "Body") {
  return "---\nname: " + name + "\ndescription: The " + name + " skill\n---\n" + body + "\n";
}

// Each test gets a fresh temporary directory, environment and mounted app. The process-wide
// settings, storages and loader hook are set in SetUp and cleared in TearDown, so tests can run in
// one process without seeing each other's skills.
class SkillRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTRUM_HOME", dir_.path().c_str(), 1);
    // The document is seeded with an environment reference and a key named note, because the test
    // of switching states checks what a rewrite does with both: the reference must stay unexpanded
    // and the extra key must go.
    extensions_ = dir_.path() / "extensions_config.json";
    ASSERT_TRUE(linvo::base::append_file(extensions_, R"({"mcpServers": {"docs": {"url": "http://127.0.0.1:9/mcp",
      "headers": {"Authorization": "$DOCS_TOKEN"}}}, "note": "dropped"})").ok());
    ::setenv("KESTRUM_EXTENSIONS_CONFIG_PATH", extensions_.c_str(), 1);
    ::setenv("DOCS_TOKEN", "secret-value", 1);
    // The resets follow the environment changes, so that whatever an earlier test left loaded is
    // dropped before the routes look at this test's directory.
    config::reset_extensions_config();
    auto cfg = std::make_shared<config::AppConfig>();
    cfg->skills.path = (dir_.path() / "skills").string();
    config::set_app_config(cfg);
    skills::reset_skill_storage();
    skills::reset_user_skill_storage();
    // Puts an empty list in place of the global skills loader, so the prompt side sees no skills
    // from outside this fixture. TearDown removes the hook with a null loader.
    agents::TEST_set_global_skills_loader([] { return linvo::base::Result<std::vector<skills::Skill>>(std::vector<skills::Skill>{}); });
    put("public/report", skill_text("report"));
    put("custom/old-notes", skill_text("old-notes"));  // shared custom: legacy for a user
    SkillsAccess access;
    // Stands in for the screening model. It ignores its input and reads the decision member when
    // it is called, not when it is mounted, so a test can switch between allow, warn and block
    // from one request to the next.
    access.moderation = [this](Json) -> boost::asio::awaitable<linvo::base::Result<std::string>> {
      co_return Json{{"decision", decision}, {"reason", "reviewed"}}.dump();
    };
    mount_skills(app_.app, services::RuntimeAccess{}, access);
    app_.sign_in("alice", "admin");
  }
  // Undoes what SetUp left in process-wide state. The environment variables go last, after the
  // storages and settings that were set up while they were in force.
  void TearDown() override {
    agents::TEST_set_global_skills_loader(nullptr);
    skills::reset_user_skill_storage();
    skills::reset_skill_storage();
    config::reset_app_config();
    config::reset_extensions_config();
    for (const char* v : {"KESTRUM_HOME", "KESTRUM_EXTENSIONS_CONFIG_PATH", "DOCS_TOKEN"}) ::unsetenv(v);
  }
  // The relative path is category and name, as in public/report. ASSERT_TRUE returns from this
  // helper only, so after a failed write the test body still goes on.
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories(dir_.path() / "skills" / rel);
    ASSERT_TRUE(linvo::base::append_file(dir_.path() / "skills" / rel / "SKILL.md", text).ok());
  }
  // Writes into the user's own tree directly, not through a route, so the skill starts without
  // history. Call it before the first request, or reset the user storage afterwards as the listing
  // test does.
  void own_skill(const std::string& user, const std::string& name, const std::string& text) {
    const fs::path d = dir_.path() / "users" / user / "skills" / "custom" / name;
    fs::create_directories(d);
    ASSERT_TRUE(linvo::base::append_file(d / "SKILL.md", text).ok());
  }
  // Flattens a listing to entries such as report:public and keeps the order of the response, so
  // ElementsAre checks the order as well as the contents.
  std::vector<std::string> names(const stock_testing::Answer& a) {
    std::vector<std::string> out;
    const Json j = a.json();
    for (const auto& s : j["skills"]) out.push_back(s["name"].get<std::string>() + ":" + s["category"].get<std::string>());
    return out;
  }
  // Entries come oldest first: index 0 is the first change made and back() the latest. The request
  // runs as whichever user is signed in at that moment.
  Json history(const std::string& name) { return app_.call("GET", "/api/skills/custom/" + name + "/history").json()["history"]; }

  // Declared first and so destroyed last, which keeps the directory in place until the app is
  // gone.
  runtime::testing::TempDir dir_;
  fs::path extensions_;
  std::string decision = "allow";
  stock_testing::StockApp app_;
};

// A shared custom skill is listed as legacy only while the user has no custom skill of their own.
// Once alice owns drafting, old-notes leaves her listing and the public skill stays.
TEST_F(SkillRoutesTest, ListingsShowPublicLegacyAndOwnSkillsPerUser) {
  auto all = app_.call("GET", "/api/skills");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_THAT(names(all), ::testing::ElementsAre("old-notes:legacy", "report:public"));
  EXPECT_EQ(all.json()["skills"][1],
            (Json{{"name", "report"}, {"description", "The report skill"}, {"license", nullptr}, {"category", "public"},
                  {"enabled", true}, {"editable", false}}));
  EXPECT_EQ(app_.call("GET", "/api/skills/custom").json()["skills"], Json::array());  // no legacy ones

  own_skill("alice", "drafting", skill_text("drafting"));
  // The listings above ran before drafting was on disk, so the storage is reset to have the next
  // request look at the tree again.
  skills::reset_user_skill_storage();
  EXPECT_THAT(names(app_.call("GET", "/api/skills")), ::testing::ElementsAre("drafting:custom", "report:public"));
  EXPECT_THAT(names(app_.call("GET", "/api/skills/custom")), ::testing::ElementsAre("drafting:custom"));
  EXPECT_EQ(app_.call("GET", "/api/skills/drafting").json()["editable"], true);
  EXPECT_EQ(app_.call("GET", "/api/skills/nothing").detail(), "Skill 'nothing' not found");
}

TEST_F(SkillRoutesTest, SwitchingStatesWritesTheRightDocument) {
  auto off = app_.call("PUT", "/api/skills/report", Json{{"enabled", false}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.json()["enabled"], false);
  Json doc = Json::parse(*linvo::base::read_file(extensions_));
  // The comparison is exact: only the switched skill gets an entry, and skills left at their
  // default are not written out.
  EXPECT_EQ(doc["skills"], (Json{{"report", {{"enabled", false}}}}));
  // The stored server keeps its environment reference, and no other key survives.
  EXPECT_EQ(doc["mcpServers"]["docs"]["headers"]["Authorization"], "$DOCS_TOKEN");
  EXPECT_FALSE(doc.contains("note"));

  // A legacy skill's state is the user's own.
  EXPECT_EQ(app_.call("PUT", "/api/skills/old-notes", Json{{"enabled", false}}).json()["enabled"], false);
  // Bob reads the same legacy skill that alice has just switched off and still finds it enabled,
  // which shows that her change did not go to a shared document.
  app_.sign_in("bob", "admin");
  EXPECT_EQ(app_.call("GET", "/api/skills/old-notes").json()["enabled"], true);

  struct Case {
    const char* name;
    std::string role, target;
    Json body;
    int status;
  };
  // Each refusal has its own status: 403 for the role, 404 for the name and 422 for a body without
  // the enabled field. The signed-in user is replaced for each case.
  for (const Case& c : std::vector<Case>{{"not an administrator", "user", "report", Json{{"enabled", true}}, 403},
                                         {"unknown skill", "admin", "nothing", Json{{"enabled", true}}, 404},
                                         {"missing state", "admin", "report", Json::object(), 422}}) {
    SCOPED_TRACE(c.name);
    app_.sign_in("bob", c.role);
    EXPECT_EQ(app_.call("PUT", "/api/skills/" + c.target, c.body).status, c.status);
  }
  // The last case left bob signed in as an administrator, so the role is set back before the
  // refusal text is checked.
  app_.sign_in("bob", "user");
  EXPECT_EQ(app_.call("PUT", "/api/skills/report", Json{{"enabled", true}}).detail(),
            "Admin privileges required to manage skills.");
}

TEST_F(SkillRoutesTest, EditsAreValidatedScreenedAndJournalled) {
  own_skill("alice", "drafting", skill_text("drafting", "v1"));
  // An empty block means that screening allows the edit, and an empty detail means that only the
  // status is compared.
  struct Case {
    const char* name;
    std::string target, content, block;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"front-matter name differs", "drafting", skill_text("other"), "", 400,
       "Frontmatter name 'other' must match requested skill name 'drafting'."},
      {"built-in skill", "report", skill_text("report"), "", 400, ""},
      {"unknown skill", "ghost", skill_text("ghost"), "", 404, "Custom skill 'ghost' not found."},
      {"screening blocks", "drafting", skill_text("drafting", "v2"), "block", 400,
       "Security scan blocked the edit: reviewed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case, so a blocking decision cannot carry over into the next one. Only the last
    // case gets as far as being refused by screening; the others are refused although the decision
    // is allow.
    decision = c.block.empty() ? "allow" : c.block;
    auto a = app_.call("PUT", "/api/skills/custom/" + c.target, Json{{"content", c.content}});
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(a.detail(), c.detail);
    }
  }
  EXPECT_EQ(history("drafting"), Json::array());  // nothing of the refused edits was written

  decision = "warn";  // a warning passes
  auto ok = app_.call("PUT", "/api/skills/custom/drafting", Json{{"content", skill_text("drafting", "v2")}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["content"], skill_text("drafting", "v2"));
  EXPECT_EQ(ok.json()["category"], "custom");
  Json h = history("drafting");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["action"], "human_edit");
  // An entry keeps the text from before the change: after the edit from v1 to v2 it holds v1.
  // Rollback depends on this.
  EXPECT_EQ(h[0]["prev_content"], skill_text("drafting", "v1"));
  EXPECT_EQ(h[0]["scanner"]["decision"], "warn");
  EXPECT_TRUE(h[0].contains("ts"));
  EXPECT_EQ(app_.call("GET", "/api/skills/custom/drafting").json()["content"], skill_text("drafting", "v2"));
}

// The two edits leave entry 0 holding v1 and entry 1 holding v2, while the skill itself is at v3.
// Rolling back to index 0 therefore gives v1, the text from before the first edit.
TEST_F(SkillRoutesTest, RollbackRestoresAnEarlierContentAndBringsADeletedSkillBack) {
  own_skill("alice", "drafting", skill_text("drafting", "v1"));
  ASSERT_EQ(app_.call("PUT", "/api/skills/custom/drafting", Json{{"content", skill_text("drafting", "v2")}}).status, 200);
  ASSERT_EQ(app_.call("PUT", "/api/skills/custom/drafting", Json{{"content", skill_text("drafting", "v3")}}).status, 200);
  EXPECT_EQ(app_.call("POST", "/api/skills/custom/drafting/rollback", Json{{"history_index", 5}}).detail(),
            "history_index is out of range");
  // A blocked rollback is journalled and changes nothing.
  decision = "block";
  auto blocked = app_.call("POST", "/api/skills/custom/drafting/rollback", Json{{"history_index", 0}});
  EXPECT_EQ(blocked.status, 400);
  EXPECT_EQ(blocked.detail(), "Rollback blocked by security scanner: reviewed");
  // Two edits and the blocked rollback make three entries, so the out-of-range request before them
  // added none. A blocked edit differs: it leaves no entry at all.
  EXPECT_EQ(history("drafting").size(), 3u);
  EXPECT_EQ(app_.call("GET", "/api/skills/custom/drafting").json()["content"], skill_text("drafting", "v3"));
  decision = "allow";
  auto first = app_.call("POST", "/api/skills/custom/drafting/rollback", Json{{"history_index", 0}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["content"], skill_text("drafting", "v1"));
  // The new entry points to its source by timestamp: its rollback_from_ts equals the ts of entry
  // 0.
  EXPECT_EQ(history("drafting").back()["rollback_from_ts"], history("drafting")[0]["ts"]);

  ASSERT_EQ(app_.call("DELETE", "/api/skills/custom/drafting").json(), (Json{{"success", true}}));
  EXPECT_EQ(app_.call("GET", "/api/skills/custom/drafting").status, 404);
  EXPECT_EQ(history("drafting").back()["action"], "human_delete");
  // The history outlives the deleted skill, and that is what makes this possible. No index is
  // sent, and the text that returns is v1, the one the skill had when it was deleted.
  auto back = app_.call("POST", "/api/skills/custom/drafting/rollback", Json::object());
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.json()["content"], skill_text("drafting", "v1"));

  // Messages are compared exactly: this one has no full stop, while the edit route's message for
  // the same unknown skill ends with one.
  EXPECT_EQ(app_.call("GET", "/api/skills/custom/ghost/history").detail(), "Custom skill 'ghost' not found");
  EXPECT_EQ(app_.call("POST", "/api/skills/custom/ghost/rollback", Json::object()).status, 404);
  // A public skill answers 400 here, as it does for an edit, and not the 404 of an unknown name.
  EXPECT_EQ(app_.call("DELETE", "/api/skills/custom/report").status, 400);
  auto reload = app_.call("POST", "/api/skills/reload", Json::object());
  ASSERT_EQ(reload.status, 200) << reload.body;
  EXPECT_EQ(reload.json()["scope"], "process");
}

TEST_F(SkillRoutesTest, InstallTakesAnArchiveFromTheThreadsFiles) {
  // The request names the archive as mnt/user-data/outputs/drafting.skill. For alice and thread t1
  // that resolves to this directory, so the user and thread parts must match the sign-in and the
  // thread_id below.
  const fs::path outputs = dir_.path() / "users" / "alice" / "threads" / "t1" / "user-data" / "outputs";
  fs::create_directories(outputs);
  skillscan::testing::build_zip(outputs / "drafting.skill", {{"drafting/SKILL.md", skill_text("drafting")}});
  const Json body{{"thread_id", "t1"}, {"path", "mnt/user-data/outputs/drafting.skill"}};
  auto a = app_.call("POST", "/api/skills/install", body);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["skill_name"], "drafting");
  EXPECT_EQ(app_.call("GET", "/api/skills/drafting").json()["category"], "custom");
  struct Case {
    const char* name;
    Json body;
    int status;
    const char* detail;  // null: not looked at
  };
  // The first case relies on the install above: the same body now meets an existing skill and
  // gives 409. The traversal path starts with the required prefix and is refused for climbing out
  // of it, while the last path lacks the prefix and gets 400.
  for (const Case& c : std::vector<Case>{
           {"already installed", body, 409, nullptr},
           {"missing archive", Json{{"thread_id", "t1"}, {"path", "mnt/user-data/outputs/none.skill"}}, 404, nullptr},
           {"traversal", Json{{"thread_id", "t1"}, {"path", "mnt/user-data/../../../../etc/passwd"}}, 403,
            "Access denied: path traversal detected"},
           {"outside the user data", Json{{"thread_id", "t1"}, {"path", "etc/drafting.skill"}}, 400,
            "Path must start with /mnt/user-data"}}) {
    SCOPED_TRACE(c.name);
    auto a = app_.call("POST", "/api/skills/install", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.detail) {
      EXPECT_EQ(a.detail(), c.detail);
    }
  }
  // The same body gave an administrator 409, so 403 here shows that the role is checked before the
  // archive is dealt with.
  app_.sign_in("alice", "user");
  EXPECT_EQ(app_.call("POST", "/api/skills/install", body).status, 403);
}

}  // namespace
}  // namespace kestrum::gateway::routers
