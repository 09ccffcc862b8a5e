// translate_batch and run_review as the front end calls them: arguments, the result's JSON, the
// events reaching the window, and the local-agent permit given back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/src/app/states.hpp"
#include "desktop/src/app/registry.hpp"
#include "desktop/src/shell/process_facts.hpp"
#include "desktop/src/tm/state.hpp"
#include "desktop/src/llm/job_registry.hpp"
#include "desktop/src/llm/acp_limit.hpp"
#include "desktop/src/auth/session.hpp"
#include "desktop/tests/call_helpers.hpp"
#include "desktop/tests/jobs_test_env.hpp"
#include "desktop/tests/support/headless_shell.hpp"

namespace linvo::app {
namespace {

namespace fs = std::filesystem;
using testing::Json;
using ::testing::HasSubstr;

// A window that only records the events sent to it.
class RecordingShell final : public testing::HeadlessShell {
 public:
  // The lock lets events be recorded on one thread while names() reads them on another.
  void emit(std::string name, std::string payload) override {
    std::lock_guard lk(mu);
    events.emplace_back(std::move(name), Json::parse(payload));
  }

  // Returns a copy in order of arrival, repeats included, so tests can compare whole sequences
  // after the lock is released.
  std::vector<std::string> names() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& [n, p] : events) out.push_back(n);
    return out;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
};

class JobCommands : public ::testing::Test {
 protected:
  // The states are registered first because the session is set on one of them. The translation
  // memory and the run log are placed under the temporary root of env, and the session gives the
  // cloud engine a signed-in user.
  void SetUp() override {
    register_assembly_states(app.states());
    app.states().manage<tm::TmState>(tm::tm_state_new((env.root / "tm.sqlite").string()));
    app.states().manage<runlog::RunLogStore>(std::make_shared<runlog::RunLogStore>(runlog::RunLogStore::start(env.root / "run-logs.jsonl", app.runtime())));
    app.state<auth::SessionState>().set_session(auth::CloudSession{"tok-1", "refresh-1"});
    app.attach_shell(&shell);
    register_all_commands(table);
  }
  // Detaches the window while both objects still exist, before the fixture's members are
  // destroyed.
  void TearDown() override { app.attach_shell(nullptr); }

  // A complete set of arguments for translate_batch; tests vary the engine or damage single keys.
  // The two segments are written differently on purpose, one as an object and one as an array in
  // the order mid, src, plain, and both forms must be accepted. They share the plain text, though
  // the second source has a trailing space.
  Json translate_payload(Json engine) {
    return {{"jobId", "j1"},
            {"segs", Json::array({{{"mid", "1"}, {"src", "一"}, {"plain", "一"}}, {"2", "一 ", "一"}})},
            {"sourceLang", "zh"},
            {"targetLang", "en"},
            {"engine", std::move(engine)},
            {"batchSize", 5},
            {"terms", Json::array()},
            {"rules", ""},
            {"translateInstructions", ""},
            {"tmQuery", Json::array({false, 0.8, 3, nullptr})},
            {"styleRefs", Json::array()},
            {"styleEnabled", true},
            {"styleRefsTruncated", false},
            {"styleRefsTotal", 0},
            {"styleRefsTaggedSkipped", false}};
  }

  testing::LibrariesEnv env;
  testing::FakeCloud cloud;
  // Member order matters here: the URL needs the running cloud, and it must be in the environment
  // before app is built. The shell stands before app so that it is destroyed after it.
  testing::ScopedEnv url{"LINVO_SERVER_URL", cloud.base_url()};
  RecordingShell shell;
  shell::App app{shell::AppConfig{}, 2, 2};
  shell::CommandTable table;
};

TEST_F(JobCommands, TranslateBatchResolvesWithTheResultAndItsEventsReachTheWindow) {
  // The only scripted answer translates segment 1. Segment 2 has the same plain text and must
  // still appear in the result, with the same translation.
  cloud.script({testing::FakeCloud::success(R"({"1":"T:一"})")});
  Json r = testing::call_ok(app, table, "translate_batch", translate_payload({{"kind", "cloud"}}));
  EXPECT_EQ(r["status"], "done");
  EXPECT_EQ(r["result"], (Json{{"1", "T:一"}, {"2", "T:一"}}));
  EXPECT_EQ(r["styleRefMeta"], (Json{{"truncated", false}, {"totalRefs", 0}, {"usedRefs", 0}, {"taggedSkipped", false},
                                     {"punctConflict", nullptr}}));
  EXPECT_FALSE(r.contains("styleTrace"));
  // Compares the full sequence, so an additional, missing or reordered event fails the test.
  EXPECT_EQ(shell.names(), (std::vector<std::string>{"translation-progress", "translation-progress",
                                                     "translation-batch-ledger", "batch-result", "job-progress"}));
}

TEST_F(JobCommands, ArgumentsAreReadInOrderWithTheShellsText) {
  struct Case {
    std::string drop;  // the key left out
    std::string wrong;  // or the key given a wrong value
  };
  // Exactly one field is set in each case. The first erases tmQuery; the other two put -1 where an
  // object and a batch size are expected, and the error must name the key concerned.
  for (const auto& c : std::vector<Case>{{"tmQuery", ""}, {"", "engine"}, {"", "batchSize"}}) {
    SCOPED_TRACE(c.drop + c.wrong);
    // On the cloud-only channel this engine kind is refused with a different message, so getting
    // the argument error there shows that the arguments are read before the engine is judged.
    Json p = translate_payload({{"kind", "api"}});
    if (!c.drop.empty()) p.erase(c.drop);
    if (!c.wrong.empty()) p[c.wrong] = -1;
    const std::string key = c.drop.empty() ? c.wrong : c.drop;
    EXPECT_THAT(testing::call_rejected(app, table, "translate_batch", p),
                HasSubstr("invalid args `" + key + "` for command `translate_batch`: "));
  }
  EXPECT_EQ(cloud.server().request_count(), 0u);
}

TEST_F(JobCommands, TheProviderEngineIsRefusedOnTheCloudOnlyChannelBeforeAnyEvent) {
  // The refusal exists only on this channel, so elsewhere the test is skipped rather than passed.
  if (shell::release_channel() != "cloud-only-beta") GTEST_SKIP() << "this process runs on the " << shell::release_channel() << " channel";
  EXPECT_EQ(testing::call_rejected(app, table, "translate_batch", translate_payload({{"kind", "api"}})),
            "本版本仅支持灵沃托管模型");
  EXPECT_TRUE(shell.names().empty());
  // The refusal comes before the job is registered, so no entry for j1 stays behind that nobody
  // would finish.
  EXPECT_FALSE(app.state<llm::JobRegistry>().contains("j1"));
}

TEST_F(JobCommands, ALocalAgentJobGivesItsPermitBack) {
  Json engine = {{"kind", "acp"}, {"command", LINVO_FAKE_ACP_AGENT}, {"args", Json::array()}, {"timeoutSecs", 10}};
  Json r = testing::call_ok(app, table, "translate_batch", translate_payload(engine));
  EXPECT_EQ(r["status"], "error");  // the fake agent echoes the prompt, which is no translation
  // The job ended in an error, and its permit must come back on that path too; a permit kept by
  // each failed job would in the end leave none for later ones.
  EXPECT_EQ(app.state<llm::AcpLimit>().available(), llm::AcpLimit::kPermits);
}

TEST_F(JobCommands, RunReviewResolvesWithTheReviewResult) {
  const fs::path doc = env.docs / "a.sdlxliff";
  // Works on a copy because the run writes a backup next to the document, which would otherwise
  // land in the fixtures folder.
  fs::copy_file(fs::path(LINVO_FIXTURES_DIR) / "two_segments.sdlxliff", doc);
  Json payload = {{"jobId", "r1"},
                  {"path", doc.string()},
                  {"segs", Json::array({{{"mid", "1"}, {"src", "一"}, {"tgt", "one"}, {"tgtPlain", "one"}}})},
                  {"sourceLang", "zh"},
                  {"targetLang", "en"},
                  {"engine", {{"kind", "cloud"}}},
                  {"batchSize", 0},
                  {"terms", Json::array()},
                  {"rules", ""},
                  {"reviewInstructions", ""},
                  {"reviewOnly", Json::array()}};
  Json r = testing::call_ok(app, table, "run_review", payload);
  EXPECT_EQ(r["status"], "done");
  EXPECT_EQ(r["findings"], Json::array());
  EXPECT_EQ(r["reviewOnlyTotal"], 0);
  // The backup name is the full file name with a suffix added, here a.sdlxliff.firstpass.bak.
  EXPECT_TRUE(fs::exists(doc.string() + ".firstpass.bak"));
  auto names = shell.names();
  EXPECT_EQ(names.front(), "job-progress");
  // Only the first event is fixed; review-findings may come anywhere after it, and it is sent even
  // though the list of findings is empty.
  EXPECT_THAT(names, ::testing::Contains("review-findings"));
}

}  // namespace
}  // namespace linvo::app
