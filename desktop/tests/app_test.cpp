// The shell's own commands, the managed states and the setup hook.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "base/random.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/app/states.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/app/exit.hpp"
#include "desktop/src/app/registry.hpp"
#include "desktop/src/shell/process_facts.hpp"
#include "desktop/src/app/setup.hpp"
#include "desktop/src/app/commands.hpp"
#include "desktop/src/app/dev_bridge.hpp"
#include "desktop/src/shell/states.hpp"
#include "desktop/src/runlog/store.hpp"
#include "desktop/src/tm/state.hpp"
#include "desktop/src/llm/job_registry.hpp"
#include "desktop/src/llm/acp_limit.hpp"
#include "desktop/src/acp/pool.hpp"
#include "desktop/src/auth/credentials.hpp"
#include "desktop/src/auth/session.hpp"
#include "platform/credential_store.hpp"
#include "desktop/src/shell/async_semaphore.hpp"
#include "desktop/tests/call_helpers.hpp"

namespace linvo::app {
namespace {

using testing::call;

class ShellCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    register_assembly_states(app.states());
    register_all_commands(table);
    app.set_exit_requester([this](int code) {
      exit_codes.push_back(code);
      return true;
    });
  }
  shell::App app{shell::AppConfig{}, 2, 2};
  shell::CommandTable table;
  std::vector<int> exit_codes;
};

TEST_F(ShellCommands, FactsOfTheRunningProgram) {
  auto v = call(app, table, "client_version");
  EXPECT_TRUE(v->ok);
  EXPECT_EQ(v->json, shell::Json(shell::client_version_text()).dump());
  auto cap = call(app, table, "acp_hard_cap", {{"ignored", 1}});
  EXPECT_EQ(cap->json, "6");
  auto ch = call(app, table, "release_channel");
  EXPECT_EQ(ch->json, shell::Json(shell::release_channel()).dump());
  EXPECT_TRUE(ch->json == "\"dev\"" || ch->json == "\"cloud-only-beta\"");
}

TEST_F(ShellCommands, CancelJobSetsTheFlagAndIgnoresUnknownIds) {
  auto flag = app.state<llm::JobRegistry>().register_job("j1");
  for (int i = 0; i < 2; ++i) {
    auto a = call(app, table, "cancel_job", {{"jobId", "j1"}});
    EXPECT_TRUE(a->ok);
    EXPECT_EQ(a->json, "null");
    EXPECT_TRUE(flag->aborted());
  }
  EXPECT_EQ(app.state<llm::JobRegistry>().size(), 1u);  // the entry stays
  EXPECT_EQ(call(app, table, "cancel_job", {{"jobId", "nope"}})->json, "null");
  EXPECT_EQ(call(app, table, "cancel_job", {{"jobId", 5}})->json,
            testing::as_rejection("invalid args `jobId` for command `cancel_job`: invalid type: integer `5`, expected a string"));
}

TEST_F(ShellCommands, DevBridgeDeliversOnceAndDropsTheRest) {
  auto fut = dev_bridge_register("req-1");
  EXPECT_EQ(call(app, table, "dev_bridge_result", {{"id", "req-1"}, {"out", "hello"}})->json, "null");
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(fut.get(), "hello");
  EXPECT_EQ(call(app, table, "dev_bridge_result", {{"id", "req-1"}, {"out", "again"}})->json, "null");
  { auto gone = dev_bridge_register("req-2"); }  // the receiver is gone
  EXPECT_EQ(call(app, table, "dev_bridge_result", {{"id", "req-2"}, {"out", "x"}})->json, "null");
  EXPECT_EQ(call(app, table, "dev_bridge_result", {{"id", "req-1"}})->json,
            testing::as_rejection("invalid args `out` for command `dev_bridge_result`: command dev_bridge_result missing "
                            "required key out"));
}

TEST_F(ShellCommands, FeRestartRequestsExitZeroAndMarksTheRelaunch) {
  EXPECT_EQ(call(app, table, "fe_restart", {{"app", "ignored"}})->json, "null");
  EXPECT_TRUE(relaunch_requested().load());
  EXPECT_EQ(exit_codes, std::vector<int>{0});
}

TEST(ReleaseChannel, OnlyDevTrimmedIsDev) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"dev", "dev"},          {"  dev\t", "dev"},        {"\u3000dev\u00a0", "dev"}, {"DEV", "cloud-only-beta"},
      {"prod", "cloud-only-beta"}, {"   ", "cloud-only-beta"}, {"", "cloud-only-beta"},  {nullptr, "cloud-only-beta"},
      {"d\xffv", "cloud-only-beta"}, {"de v", "cloud-only-beta"}};
  for (const auto& [env, want] : cases) EXPECT_EQ(shell::release_channel_from(env), want) << (env ? env : "(unset)");
}

TEST(ClientVersion, FirstValueStays) {
  shell::SetOnceText t;
  EXPECT_EQ(t.get_or("0.1.0"), "0.1.0");
  t.set("7.7.7");
  t.set("8.8.8");
  EXPECT_EQ(t.get_or("0.1.0"), "7.7.7");
}

TEST(ManagedStates, RegisteredInOrderWithEmptyStartValues) {
  shell::StateRegistry states;
  ASSERT_TRUE(register_assembly_states(states));
  const std::vector<std::type_index> want = {typeid(llm::JobRegistry), typeid(llm::AcpLimit),      typeid(acp::AcpPool),
                                             typeid(auth::SessionState), typeid(shell::PetAgentState), typeid(shell::RuntimeService)};
  EXPECT_EQ(states.order(), want);
  EXPECT_FALSE(register_assembly_states(states));  // a second registration changes nothing
  EXPECT_EQ(states.get<llm::JobRegistry>(), states.get<llm::JobRegistry>());
  EXPECT_FALSE(states.get<auth::SessionState>()->access_token().has_value());
  EXPECT_EQ(states.get<auth::SessionState>()->access_generation(), 0u);
  EXPECT_EQ(states.get<llm::AcpLimit>()->available(), 6u);
  auto rt = *states.get<shell::RuntimeService>();
  EXPECT_EQ(shell::runtime_state_phase(rt).value(), shell::RuntimePhase::DORMANT);
  EXPECT_EQ(rt.active_driver->value, nullptr);
  EXPECT_EQ(rt.in_flight->load(), 0u);
}

TEST(ManagedStates, RuntimeServiceClonesShareEveryHandle) {
  shell::RuntimeService a = shell::runtime_service_new();
  shell::RuntimeService b = shell::runtime_service_clone(a);
  shell::RuntimeService fresh = shell::runtime_service_new();
  shell::runtime_set_phase(b, shell::RuntimePhase::READY);
  EXPECT_EQ(shell::runtime_state_phase(a).value(), shell::RuntimePhase::READY);
  EXPECT_EQ(shell::runtime_state_phase(fresh).value(), shell::RuntimePhase::DORMANT);
  b.in_flight->store(3);
  EXPECT_EQ(a.in_flight->load(), 3u);
  a.phase->poisoned.store(true);
  EXPECT_EQ(shell::runtime_state_phase(b).error(), "KESTRUM_RUNTIME_STATE_POISONED");
}

TEST(ManagedStates, SemaphoreHandsPermitsToWaitersInOrder) {
  shell::AsyncSemaphore s(1);
  EXPECT_TRUE(s.try_acquire());
  std::vector<int> order;
  s.acquire([&] { order.push_back(1); });
  s.acquire([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty());
  s.release();
  EXPECT_EQ(order, std::vector<int>{1});
  s.release();
  s.release();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(s.available(), 1u);
  s.release();  // never above the total
  EXPECT_EQ(s.available(), 1u);
}

TEST(AgentSwitch, OnlyTheJsonValueTrueSwitchesItOn) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {R"({"state":{"petAgentEnabled":true}})", true},
      {R"({"state":{"petAgentEnabled":"true"}})", false},
      {R"({"state":{"petAgentEnabled":1}})", false},
      {R"({"state":{"petAgentEnabled":null}})", false},
      {R"({"state":{"petAgentEnabled":false}})", false},
      {R"({"state":{}})", false},
      {R"({"state":"petAgentEnabled"})", false},
      {R"({"state":[true]})", false},
      {R"([1])", false},
      {R"({"state":{"petAgentEnabled":true})", false},
      {std::nullopt, false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(shell::json_pet_agent_enabled(text), want) << text.value_or("(none)");
}

class SetupHook : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("linvo-setup-" + base::random_hex(8));
    std::filesystem::create_directories(root);
    const char* old = std::getenv("XDG_DATA_HOME");
    saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("XDG_DATA_HOME", root.c_str(), 1);
  }
  void TearDown() override {
    if (saved) {
      setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    std::filesystem::remove_all(root);
  }
  std::filesystem::path root;
  std::optional<std::string> saved;
};

TEST_F(SetupHook, DataDirFollowsXdgThenHome) {
  shell::AppConfig cfg;
  EXPECT_EQ(shell::app_data_dir(cfg).value(), root / "com.linvo.translation");
  setenv("XDG_DATA_HOME", "relative/dir", 1);  // not absolute: ignored
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(shell::app_data_dir(cfg).value(), std::filesystem::path(home) / ".local/share/com.linvo.translation");
}

TEST_F(SetupHook, RunsWithAndWithoutSettingsAndCreatesNothing) {
  shell::App app{shell::AppConfig{}, 2, 2};
  register_assembly_states(app.states());
  EXPECT_TRUE(app_setup_hook(app).ok());
  EXPECT_FALSE(std::filesystem::exists(root / "com.linvo.translation"));
  ASSERT_NE(app.states().get<tm::TmState>(), nullptr);
  EXPECT_EQ(app.states().get<tm::TmState>()->db_path, (root / "com.linvo.translation" / "tm.sqlite").string());
  EXPECT_EQ(shell::client_version_text(), "0.1.0");
  std::filesystem::create_directories(root / "com.linvo.translation");
  std::ofstream(root / "com.linvo.translation" / "settings.json") << R"({"state":{"petAgentEnabled":true}})";
  EXPECT_TRUE(app_setup_hook(app).ok());
}

TEST_F(SetupHook, TheAgentSwitchDecidesWhetherTheAgentDatabaseIsPrepared) {
  const auto data = root / "com.linvo.translation";
  struct Case {
    const char* name;
    const char* settings;
    bool db_in_the_way;  // a folder where the database file belongs
    bool hook_ok;
    bool db_file;
  };
  const std::vector<Case> cases = {
      {"switch on", R"({"state":{"petAgentEnabled":true}})", false, true, true},
      {"the word true", R"({"state":{"petAgentEnabled":"true"}})", false, true, false},
      {"switch off", R"({"state":{"petAgentEnabled":false}})", false, true, false},
      {"not json", R"({"state":)", false, true, false},
      {"database cannot be opened", R"({"state":{"petAgentEnabled":true}})", true, false, false},
      {"off, database in the way", R"({"state":{}})", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(data);
    std::ofstream(data / "settings.json") << c.settings;
    if (c.db_in_the_way) std::filesystem::create_directories(data / "agent.sqlite");
    shell::App app{shell::AppConfig{}, 2, 2};
    register_assembly_states(app.states());
    auto r = app_setup_hook(app);
    EXPECT_EQ(r.ok(), c.hook_ok) << (r.ok() ? "" : r.error());
    EXPECT_EQ(std::filesystem::is_regular_file(data / "agent.sqlite"), c.db_file);
    // The states of the hook are registered before the agent step, whatever it does.
    EXPECT_NE(app.states().get<tm::TmState>(), nullptr);
    EXPECT_NE(app.states().get<runlog::RunLogStore>(), nullptr);
  }
}

// The companion agent's commands on a real agent database, called as the page calls them: a
// create and the list after it without waiting in between. The list sees every create before it,
// and each call is answered once, a refused argument and an unknown name with their own texts.
TEST_F(SetupHook, AgentCallsMadeWithoutWaitingTakeEffectInCallOrder) {
  const auto data = root / "com.linvo.translation";
  std::filesystem::create_directories(data);
  std::ofstream(data / "settings.json") << R"({"state":{"petAgentEnabled":true}})";
  shell::App app{shell::AppConfig{}, 2, 2};
  register_assembly_states(app.states());
  ASSERT_TRUE(app_setup_hook(app).ok());
  shell::CommandTable table;
  register_all_commands(table);
  struct Sent {
    std::string name;
    shell::Json payload;
    std::shared_ptr<testing::Answer> answer = std::make_shared<testing::Answer>();
  };
  std::vector<Sent> sent = {
      {"pet_create_conversation", {{"title", "一"}}},
      {"pet_create_conversation", {{"title", 7}}},
      {"pet_create_conversation", {{"title", "二"}}},
      {"pet_list_conversations", shell::Json::object()},
      {"pet_no_such_command", shell::Json::object()},
      {"pet_create_conversation", {{"title", "三"}}},
      {"pet_list_conversations", shell::Json::object()},
  };
  for (auto& s : sent) shell::handle_invocation(app, table, testing::make_call(s.name, shell::Payload::json(s.payload), s.answer));
  for (auto& s : sent) ASSERT_TRUE(s.answer->wait()) << s.name;
  ASSERT_TRUE(app.wait_queued_writes(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  for (auto& s : sent) {
    std::lock_guard lk(s.answer->mu);
    EXPECT_EQ(s.answer->count, 1) << s.name;
  }
  auto titles = [](const std::string& json) {
    std::multiset<std::string> out;
    for (const auto& c : shell::Json::parse(json)) out.insert(c.at("title").get<std::string>());
    return out;
  };
  for (std::size_t i : {0u, 2u, 5u}) EXPECT_TRUE(sent[i].answer->ok) << sent[i].answer->json;
  EXPECT_EQ(sent[1].answer->json, testing::as_rejection("invalid args `title` for command `pet_create_conversation`: "
                                                        "invalid type: integer `7`, expected a string"));
  EXPECT_EQ(sent[4].answer->json, testing::as_rejection("Command pet_no_such_command not found"));
  ASSERT_TRUE(sent[3].answer->ok) << sent[3].answer->json;
  EXPECT_EQ(titles(sent[3].answer->json), (std::multiset<std::string>{"一", "二"}));
  ASSERT_TRUE(sent[6].answer->ok) << sent[6].answer->json;
  EXPECT_EQ(titles(sent[6].answer->json), (std::multiset<std::string>{"一", "二", "三"}));
}

TEST_F(SetupHook, AnOlderBuildsKeysAndLooseModesAreTakenCareOfAtStart) {
  const auto data = root / "com.linvo.translation";
  std::filesystem::create_directories(data);
  std::ofstream(data / "settings.json") << R"({"anthropicKey":"sk-ant-old","state":{"theme":"dark"}})";
  std::ofstream(data / "run-logs.jsonl") << "";
  ::chmod(data.c_str(), 0755);
  ::chmod((data / "settings.json").c_str(), 0644);
  ::chmod((data / "run-logs.jsonl").c_str(), 0644);
  // A memory its owner made read-only loses the others' access, never gains a write.
  std::ofstream(data / "tm.sqlite") << "";
  ::chmod((data / "tm.sqlite").c_str(), 0444);
  std::shared_ptr<platform::CredentialStore> store = platform::make_file_credential_store(root / "creds", "linvo-login");
  auth::ScopedLoginCredentialStoreForTesting hook(store);
  shell::App app{shell::AppConfig{}, 2, 2};
  register_assembly_states(app.states());
  ASSERT_TRUE(app_setup_hook(app).ok());
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(data), 0700u);
  EXPECT_EQ(mode(data / "settings.json"), 0600u);
  EXPECT_EQ(mode(data / "run-logs.jsonl"), 0600u);
  EXPECT_EQ(mode(data / "tm.sqlite"), 0400u);
  auto moved = store->get("byok_anthropic");
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(moved->value_or(""), "sk-ant-old");
  std::ifstream f(data / "settings.json");
  std::string left((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(left.find("sk-ant-old"), std::string::npos);
}

TEST_F(SetupHook, AnAgentDatabaseOfANewerBuildLeavesTheAgentOffNotTheWorkbench) {
  const auto data = root / "com.linvo.translation";
  std::filesystem::create_directories(data);
  std::ofstream(data / "settings.json") << R"({"state":{"petAgentEnabled":true}})";
  {
    auto raw = base::SqliteConnection::open((data / "agent.sqlite").string());
    ASSERT_TRUE(raw.ok()) << raw.error();
    ASSERT_TRUE(raw->exec("CREATE TABLE schema_migration (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL);"
                          "INSERT INTO schema_migration VALUES (99, 1);")
                    .ok());
  }
  const auto size = std::filesystem::file_size(data / "agent.sqlite");
  shell::App app{shell::AppConfig{}, 2, 2};
  register_assembly_states(app.states());
  auto r = app_setup_hook(app);
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(std::filesystem::file_size(data / "agent.sqlite"), size);
  EXPECT_FALSE(std::filesystem::exists(data / "agent.sqlite-wal"));
}

}  // namespace
}  // namespace linvo::app
