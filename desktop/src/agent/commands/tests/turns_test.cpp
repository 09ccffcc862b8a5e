/*
 * Tests the path of a user turn, from the send command through session renewal, runtime launch and
 * the driver to the events the page receives. TurnsEnv replaces the clock, the renewal and the
 * launch in the process-wide turn world, while the turn itself runs through the default code
 * against a fake sidecar. Turns finish on another thread, so a test scripts the sidecar and sets a
 * latch before it sends, then waits before it reads events or rows. Other tests cover the event
 * texts, start sinks, permission resumes and the clarification questions that wait for an answer.
 */
#include "desktop/src/agent/commands/turns.hpp"

#include <latch>
#include <thread>

#include "base/base64.hpp"
#include "desktop/src/agent/commands/conversations.hpp"
#include "desktop/src/agent/commands/sinks.hpp"
#include "desktop/src/agent/commands/tests/commands_test_env.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/model_connector/launch.hpp"
#include "desktop/src/agent/runtime_service/state.hpp"
#include "desktop/src/auth/session.hpp"
#include "desktop/tests/fake_sidecar/fake_sidecar.hpp"

namespace linvo::app::testing {
namespace {

namespace cmd = agent::commands;
namespace rs = agent::runtime_service;
using agent::RuntimeAdmission;

// The fake sidecar and the driver are built with this same digest, as with the same nonce, version
// and token, so that both sides describe one sidecar.
const std::string kTurnDigest = "sha256:" + std::string(64, 'a');
// A fixed present, so that the expiry cases land exactly on the boundary however slowly the test
// runs.
constexpr std::int64_t kNow = 1'800'000'000;

// Builds a token in the three-part JWT form whose payload holds just the expiry. The first and
// last parts are fixed text, and the last is no real signature.
std::string token_expiring_at(std::int64_t exp) {
  std::string payload = base::base64_encode(R"({"exp":)" + std::to_string(exp) + "}");
  // JWT parts use the URL-safe alphabet without padding, so plain base64 output needs + and /
  // swapped and its trailing = removed.
  for (auto& ch : payload) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  while (!payload.empty() && payload.back() == '=') payload.pop_back();
  return "eyJhbGciOiJFZERTQSJ9." + payload + ".sig";
}

// Opens its own connection, so it counts what has been committed to the file. The query has to
// yield a row whose first column is an integer, which COUNT(*) does even for an empty table.
std::int64_t count_rows(const std::filesystem::path& db, const std::string& sql) {
  auto conn = agent::agent_db_connect(db);
  auto st = conn->sql().prepare(sql);
  EXPECT_TRUE(*st->step());
  return st->column_int64(0);
}

// The agent runtime over the fake sidecar, launched by the turn commands on demand.
struct TurnsEnv : CommandsEnv {
  FakeSidecar sidecar{{"boot-nonce-1", "1.0.0", kTurnDigest, "internal-token"}};
  // Atomic because the replaced hooks may be called on a thread other than the test's.
  std::atomic<int> refreshes{0};
  std::atomic<int> launches{0};
  // Empty unless a test wants to wait for a turn. A latch cannot be reset, so a new one is put in
  // place before each awaited send.
  std::optional<std::latch> turn_done;
  // Read when the launch hook runs, so a test has to set it before its first send.
  RuntimeAdmission admission = RuntimeAdmission::Active;
  std::string conversation;

  TurnsEnv() {
    // Starts from the default world and overrides single members, so whatever is not replaced here
    // behaves as in the application.
    cmd::TurnWorld w = cmd::turn_world_default();
    w.now_seconds = [] { return kNow; };
    // Stands in for the cloud: counts the call and installs a session whose token is good for
    // another hour.
    w.refresh_session = [this](shell::App&, auth::SessionState& s) -> base::Result<void> {
      ++refreshes;
      s.set_session(auth::CloudSession{token_expiring_at(kNow + 3600), "refresh", "u1", "138****0000"});
      return {};
    };
    w.resolve_launch = [this](const std::filesystem::path&, const std::filesystem::path&)
        -> base::Result<rs::RuntimeLaunchConfig> {
      rs::RuntimeLaunchConfig c;
      c.agent_db_path = db_path();
      c.config_dir = data_dir;
      c.state_dir = state_dir;
      return c;
    };
    w.deps.now = [] { return std::chrono::steady_clock::now(); };
    // Probing the runtime and pushing an access token succeed without doing anything.
    w.deps.probe = [](rs::Runtime&) -> base::Result<void> { return {}; };
    w.deps.push_access = [](rs::Runtime&, const std::string&, std::uint64_t) -> base::Result<void> { return {}; };
    // Does a launch without starting a process: opens the store, brings the ledger to the
    // admission the test wants, connects a driver to the fake sidecar and records the sidecar in
    // the runtime state. An error at any step is returned as the launch's error.
    w.deps.launch = [this](rs::RuntimeLaunchConfig config, const shell::RuntimeService& service, const std::string&,
                           std::uint64_t) -> base::Result<rs::LaunchResult> {
      ++launches;
      LINVO_ASSIGN_OR_RETURN(auto store, agent::runtime_store_open(config.agent_db_path));
      LINVO_ASSIGN_OR_RETURN(auto control, agent::ledger_read_runtime_control(store));
      // The ledger is told the owner, epoch and admission just read along with the new admission.
      // The local copy is then updated too, because it goes into the launch result and would
      // otherwise disagree with the ledger.
      if (control.admission != admission) {
        LINVO_TRY(agent::ledger_set_admission(store, control.owner, control.epoch, control.admission, admission));
        control.admission = admission;
      }
      LINVO_ASSIGN_OR_RETURN(auto d, agent::driver::create({sidecar.base_url(), "internal-token", "boot-nonce-1",
                                                                "1.0.0", kTurnDigest}));
      rs::LaunchResult r;
      r.runtime = std::make_unique<rs::Runtime>();
      r.runtime->store = store;
      r.driver = std::make_shared<cmd::KestrumRunDriver>(std::move(d), store);
      r.control = control;
      LINVO_TRY(rs::runtime_state_record_sidecar(service, {"explicit-executable", "/fake", "/", "1.0.0", kTurnDigest}));
      return r;
    };
    // inner copies the default function before the assignment replaces it; calling w.run_turn from
    // inside would not reach the default. The latch is counted down after inner returns, so a test
    // that waits on it sees the whole turn done.
    w.run_turn = [this, inner = w.run_turn](shell::App& app, std::shared_ptr<rs::RunDriver> d, cmd::TurnHandover turn) {
      inner(app, std::move(d), std::move(turn));
      if (turn_done) turn_done->count_down();
    };
    cmd::pet_set_turn_world(std::move(w));
    // Signed in with an hour left, so a plain send needs no renewal.
    session().set_session(auth::CloudSession{token_expiring_at(kNow + 3600), "refresh", "u1", "138****0000"});
    auto conv = cmd::pet_create_conversation(app, pet(), std::nullopt);
    EXPECT_TRUE(conv.ok()) << error_of(conv);
    // A failed creation leaves an empty id and a recorded failure instead of an exception from the
    // parser.
    conversation = nlohmann::json::parse(conv.ok() ? *conv : "{}").value("id", "");
  }
  // The installed hooks capture this and the world is not tied to the app, so the default has to
  // be put back before the environment is gone.
  ~TurnsEnv() { cmd::pet_set_turn_world(cmd::turn_world_default()); }

  auth::SessionState& session() { return app.state<auth::SessionState>(); }
  base::Result<void> send(const std::string& text, std::optional<std::string> skill = std::nullopt) {
    return cmd::pet_send_message(app, pet(), runtime(), session(), conversation, text, skill, std::nullopt);
  }
  std::int64_t user_messages() {
    return count_rows(db_path(), "SELECT COUNT(*) FROM message WHERE role = 'user'");
  }
};

// The page's two run events, byte for byte: members in their places, the sidecar's ill-formed
// UTF-8 replaced once per ill-formed sequence, unreported parts left out, a reported empty list kept.
TEST(TurnEvents, TheStreamDeltaAndShellStateForms) {
  // E5 A5 is the start of a three-byte character cut off at the end of the delta: the complete
  // character before it stays, and the two left-over bytes become one U+FFFD.
  EXPECT_EQ(cmd::stream_delta_json({"c1", "e1", 2, "m", "content", "\xE4\xBD\xA0\xE5\xA5", 7}),
            "{\"conversationId\":\"c1\",\"executionId\":\"e1\",\"attemptNo\":2,\"messageKey\":\"m\","
            "\"channel\":\"content\",\"delta\":\"\xE4\xBD\xA0\xEF\xBF\xBD\",\"seq\":7}");
  EXPECT_EQ(cmd::shell_state_json({"c1", std::nullopt, std::nullopt, std::nullopt}), R"({"conversationId":"c1"})");
  agent::driver::ShellState full{"c1", "T\xFF", std::vector<agent::driver::TodoItem>{{"a", "pending"}, {"b", "done"}},
                                 std::vector<std::string>{}};
  EXPECT_EQ(cmd::shell_state_json(full),
            "{\"conversationId\":\"c1\",\"title\":\"T\xEF\xBF\xBD\",\"todos\":[{\"content\":\"a\","
            "\"status\":\"pending\"},{\"content\":\"b\",\"status\":\"done\"}],\"artifacts\":[]}");
}

TEST(TurnCommands, TheTokenIsRenewedAtSixtySecondsLeftButNotAtSixtyOne) {
  TurnsEnv env;
  // Seconds left on the token against expected renewals: at 61 the token is kept, at 60 it is
  // renewed, and a token at or past its expiry is renewed as well.
  const std::vector<std::pair<std::int64_t, int>> cases = {{61, 0}, {60, 1}, {0, 1}, {-5, 1}};
  for (const auto& [left, refreshed] : cases) {
    SCOPED_TRACE(left);
    env.refreshes = 0;
    // Set again in each round, because a renewal in the round before has left a token with an hour
    // to go.
    env.session().set_session(auth::CloudSession{token_expiring_at(kNow + left), "refresh", "u1", ""});
    ASSERT_TRUE(cmd::pet_cloud_session_fresh(env.app, env.session()).ok());
    EXPECT_EQ(env.refreshes.load(), refreshed);
  }
  env.refreshes = 0;
  env.session().set_session(std::nullopt);
  ASSERT_TRUE(cmd::pet_cloud_session_fresh(env.app, env.session()).ok());
  EXPECT_EQ(env.refreshes.load(), 1) << "no session: a renewal is attempted";
}

TEST(TurnCommands, ADrainingRuntimeRefusesTheTurnAndRecordsNothing) {
  TurnsEnv env;
  env.admission = RuntimeAdmission::Draining;
  auto r = env.send("你好");
  ASSERT_FALSE(r.ok());
  // The error names the admission, then the owner and epoch, so the caller can tell which runtime
  // refused.
  EXPECT_THAT(r.error(), ::testing::MatchesRegex("AGENT_RUNTIME_RETRY:DRAINING:KESTRUM2@[0-9]+"));
  EXPECT_EQ(env.user_messages(), 0);
  // The refusal is based on the admission of a runtime that was launched for this send; what must
  // not happen is that the user's message is stored.
  EXPECT_EQ(env.launches.load(), 1);
}

TEST(TurnCommands, SkillLabelsMapByteForByte) {
  EXPECT_EQ(cmd::pet_skill_for_label(std::string("蒸馏规则")), "distill");
  EXPECT_EQ(cmd::pet_skill_for_label(std::string("挖术语")), "mine_terms");
  // The skill's own name is not a label, so it falls back to chat like other unknown text.
  EXPECT_EQ(cmd::pet_skill_for_label(std::string("distill")), "chat");
  EXPECT_EQ(cmd::pet_skill_for_label(std::nullopt), "chat");
}

TEST(TurnCommands, ASentTurnStreamsThroughTheSinksAndTheModelTitleRenamesTheConversation) {
  TurnsEnv env;
  // Scripted before the send, since the run may start at once. The messages frame should come out
  // as a stream delta, and the values frame, which carries a title, as a shell state and a rename.
  env.sidecar.script_run({"r1", "success",
                          FakeStream::frames({{"messages", "1-1", nlohmann::json::parse(R"([{"type":"ai","id":"m1","content":"你好"}])")},
                                              {"values", "1-2", {{"title", "模型标题"}}}}),
                          {}, {}, {}});
  env.turn_done.emplace(1);
  ASSERT_TRUE(env.send("翻译这段").ok());
  env.turn_done->wait();
  EXPECT_EQ(env.user_messages(), 1);
  bool delta = false, shell = false, renamed = false;
  // The three events are looked for independently, so their order and any further events do not
  // matter.
  for (const auto& [name, payload] : env.shell.take()) {
    auto j = nlohmann::json::parse(payload);
    if (name == "pet-stream-delta" && j.value("delta", "") == "你好") {
      delta = true;
      EXPECT_EQ(payload.rfind("{\"conversationId\":", 0), 0u);
    }
    if (name == "pet-shell-state") shell = true;
    if (name == "pet-conversation-updated" && j.value("title", "") == "模型标题") renamed = true;
  }
  EXPECT_TRUE(delta);
  EXPECT_TRUE(shell);
  EXPECT_TRUE(renamed);
  // A user title is kept against the model's later proposals.
  ASSERT_TRUE(cmd::pet_rename_conversation(env.app, env.pet(), env.conversation, "我的标题").ok());
  auto store = cmd::pet_agent_state_get(env.app);
  ASSERT_NE(store, nullptr);
  // Drops the events recorded so far, including any from the rename, so that the next take holds
  // just what the proposal causes.
  env.shell.take();
  agent::driver::ShellState proposal;
  proposal.conversation_id = env.conversation;
  proposal.title = "另一个模型标题";
  cmd::emit_shell_state(env.app, *store, proposal);
  auto events = env.shell.take();
  // The proposal still reaches the page as a shell state, but a lone event means no conversation
  // update followed: the user's title stands.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "pet-shell-state");
}

// The sidecar's record of a run that stopped at one interrupt asking for `tool`.
nlohmann::json interrupted_row(const std::string& run, const std::string& tool) {
  using nlohmann::json;
  // The human message carries the run id that ties this checkpoint to its run. The tool is named
  // twice, in the model's tool call and in the interrupt's action request, and both have to agree.
  return {{"checkpoint_id", "C1"},
          {"values",
           {{"messages", json::array({{{"type", "human"}, {"additional_kwargs", {{"run_id", run}}}},
                                      {{"type", "ai"}, {"tool_calls", json::array({{{"id", "tc1"}, {"name", tool}}})}}})}}},
          {"interrupts", json::array({{{"id", "i1"},
                                       {"value", {{"action_requests", json::array({{{"name", tool},
                                                                                    {"args", {{"path", "/mnt/user-data"}}}}})}}}}})}};
}

TEST(TurnCommands, ABatchThatPassesByItselfResumesAtOnceNotAtTheReconcileLoop) {
  TurnsEnv env;
  // Granted before the send, because the permission is needed when the first run stops at its
  // interrupt.
  ASSERT_TRUE(cmd::pet_set_conversation_full_access(env.app, env.pet(), env.conversation, true).ok());
  // The first run stops at a read-only tool, which full access lets pass; the resume run ends.
  std::atomic<int> creates{0};
  // Counts run creations and answers history requests itself; nullopt hands all other requests
  // back to the fake sidecar. Before the second creation the history shows r1 stopped at "ls",
  // afterwards it shows r2 with no interrupts, which is what lets the batch end.
  env.sidecar.set_override([&](const FakeSidecarRequest& r) -> std::optional<FakeSidecarReply> {
    const auto route = FakeSidecar::route_of(r);
    if (route == "create") ++creates;
    if (route != "history") return std::nullopt;
    nlohmann::json rows = creates.load() < 2
                              ? nlohmann::json::array({interrupted_row("r1", "ls")})
                              : nlohmann::json::array({{{"checkpoint_id", "C2"},
                                                        {"values", {{"messages", nlohmann::json::array({{{"type", "human"},
                                                            {"additional_kwargs", {{"run_id", "r2"}}}}})}}},
                                                        {"interrupts", nlohmann::json::array()}}});
    return FakeSidecarReply{200, {{"Content-Type", "application/json"}}, rows.dump(), true};
  });
  // One script for each run: r1 ends interrupted, r2 is the resume.
  env.sidecar.script_run({"r1", "interrupted", FakeStream::frames({}), {}, {}, {}});
  env.sidecar.script_run({"r2", "success", FakeStream::frames({}), {}, {}, {}});
  env.turn_done.emplace(1);
  ASSERT_TRUE(env.send("列出文件").ok());
  env.turn_done->wait();
  // The reconcile loop of these tests never runs a pass: only the turn's own hand-over can have
  // dispatched the resume. It runs on the blocking pool; its end is the batch's last state.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string state;
  // The deadline just bounds a failing test. CANCELLED also ends the loop, so a wrong final state
  // is reported at once and not after a minute.
  while (std::chrono::steady_clock::now() < deadline) {
    auto conn = agent::agent_db_connect(env.db_path());
    auto st = conn->sql().prepare("SELECT state FROM permission_batch");
    // No row yet means the batch has not been written; the state stays empty and the loop tries
    // again.
    state = *st->step() ? st->column_text(0) : "";
    if (state == "RESUMED" || state == "CANCELLED") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(state, "RESUMED");
  // One creation for the user's turn and one for the resume; a third would mean the batch was
  // dispatched twice.
  EXPECT_EQ(creates.load(), 2);
}

TEST(TurnCommands, EveryStartGetsTheRefreshHookAndTheSinksOnceTheContextExists) {
  CommandsEnv env;
  auto& session = env.app.state<auth::SessionState>();
  session.set_session(auth::CloudSession{"access-1", "refresh", "u1", "138****0000"});
  auto before = cmd::pet_runtime_start_sinks(env.app, env.runtime());
  // The delta sink is available without an agent context, whereas the shell state sink appears
  // once the gate has been passed below.
  EXPECT_NE(before.stream_delta, nullptr);
  EXPECT_EQ(before.shell_state, nullptr);  // no agent context yet
  // The hook is read back from the runtime service's slot, the place where asking for the sinks
  // has left it.
  auto hook = rs::runtime_hook_slot(env.runtime())->get();
  ASSERT_NE(hook, nullptr);
  // A generation already passed answers from the session, without any cloud request.
  auto renewed = (*hook)(session.access_generation() - 1).get();
  ASSERT_TRUE(renewed.ok()) << renewed.error();
  EXPECT_EQ(renewed->cloud_access_token, "access-1");

  ASSERT_TRUE(cmd::pet_agent_acquire(env.app, env.pet()).ok());
  auto after = cmd::pet_runtime_start_sinks(env.app, env.runtime());
  EXPECT_NE(after.shell_state, nullptr);
}

TEST(TurnCommands, ClarificationAnswersBecomeTurnsWithTheResponseRecord) {
  // By position: request id, source, response kind, value, option id, readable text. The null at
  // the end reads as absent, unlike an empty text.
  const auto array_form = nlohmann::json::parse(R"(["q1","ask_user","option","是","o1",null])");
  auto a = cmd::clarification_answer_from_value(array_form);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->optionId, std::optional<std::string>("o1"));
  EXPECT_FALSE(a->readable.has_value());
  EXPECT_EQ(cmd::clarification_metadata(*a).dump(),
            R"({"hide_from_ui":true,"human_input_response":{"kind":"human_input_response","option_id":"o1",)"
            R"("request_id":"q1","response_kind":"option","source":"ask_user","value":"是","version":1}})");
  auto no_option = cmd::clarification_answer_from_value(
      nlohmann::json::parse(R"({"requestId":"q1","source":"s","responseKind":"text","value":"v","readable":""})"));
  ASSERT_TRUE(no_option.ok());
  // A missing option leaves its key out of the record altogether; it is not written as null.
  EXPECT_FALSE(cmd::clarification_metadata(*no_option).at("human_input_response").contains("option_id"));
  // Only objects and arrays are accepted as answers; a bare text or number is an error.
  EXPECT_FALSE(cmd::clarification_answer_from_value(nlohmann::json("text")).ok());
  EXPECT_FALSE(cmd::clarification_answer_from_value(nlohmann::json(3)).ok());

  TurnsEnv env;
  env.turn_done.emplace(1);
  ASSERT_TRUE(cmd::pet_submit_clarification(env.app, env.pet(), env.runtime(), env.session(), env.conversation,
                                            *no_option, std::nullopt)
                  .ok());
  env.turn_done->wait();
  // The empty readable text is what the message holds.
  auto msgs = cmd::pet_list_messages(env.app, env.pet(), env.conversation, std::nullopt, std::nullopt);
  ASSERT_TRUE(msgs.ok());
  auto list = nlohmann::json::parse(*msgs);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("body"), "");
}

// The question the agent asked is waiting until the conversation is cleared; the thread goes on
// past the clear, so the next turn's state still holds it unanswered, and only what the agent
// asks after the clear waits then.
TEST(TurnCommands, AClearedConversationHasNoQuestionFromBeforeTheClear) {
  TurnsEnv env;
  // Builds the tool message by which the agent asks the user something; the request id is what the
  // checks below compare.
  const auto request = [](const std::string& id, const std::string& question) {
    return nlohmann::json{{"type", "tool"},
                          {"artifact", {{"human_input", {{"kind", "human_input_request"}, {"request_id", id},
                                                         {"question", question}, {"source", "ask_clarification"}}}}}};
  };
  // The whole thread, which keeps growing through the test: each run reports all messages so far,
  // as a thread that outlives the clear does.
  auto history = nlohmann::json::array({{{"type", "human"}, {"content", "翻译这段"}}, request("q1", "哪个术语?")});
  const auto run_with = [&](const std::string& run, const nlohmann::json& messages) {
    env.sidecar.script_run({run, "success", FakeStream::frames({{"values", "1-1", {{"messages", messages}}}}), {}, {}, {}});
  };
  const auto turn = [&](const std::string& text) {
    env.turn_done.emplace(1);
    // An ASSERT inside a lambda leaves only the lambda, so a failed send skips the wait here but
    // does not end the test.
    ASSERT_TRUE(env.send(text).ok());
    env.turn_done->wait();
  };
  // Gives the id of the waiting question, or the text "null" when there is none; a failed call is
  // recorded and also gives "null".
  const auto waiting = [&] {
    auto r = cmd::pet_open_clarification(env.app, env.pet(), env.conversation);
    EXPECT_TRUE(r.ok()) << error_of(r);
    if (!r.ok() || *r == "null") return std::string("null");
    return nlohmann::json::parse(*r).value("requestId", "");
  };

  run_with("r1", history);
  turn("翻译这段");
  EXPECT_EQ(waiting(), "q1");
  ASSERT_TRUE(cmd::pet_clear_conversation(env.app, env.pet(), env.conversation).ok());
  EXPECT_EQ(waiting(), "null");

  history.push_back({{"type", "human"}, {"content", "换个话题"}});
  history.push_back({{"type", "ai"}, {"content", "好的"}});
  run_with("r2", history);
  turn("换个话题");
  // q1 is still in the reported state without an answer, but it was asked before the clear and
  // must not come back.
  EXPECT_EQ(waiting(), "null");

  history.push_back({{"type", "human"}, {"content", "再译一段"}});
  history.push_back(request("q2", "用哪种译法?"));
  run_with("r3", history);
  turn("再译一段");
  // q1 and q2 are both unanswered in this state; the one asked after the clear is the one that
  // waits.
  EXPECT_EQ(waiting(), "q2");
}

}  // namespace
}  // namespace linvo::app::testing
