#include <filesystem>
#include <set>
#include <fstream>

#include <gtest/gtest.h>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/agents/middlewares/tests/mw_test_support.hpp"
#include "sidecar/kestrum/agents/middlewares/llm_error_handling.hpp"
#include "sidecar/kestrum/agents/middlewares/clarification.hpp"
#include "sidecar/kestrum/agents/middlewares/dynamic_context.hpp"
#include "sidecar/kestrum/agents/middlewares/skill_activation.hpp"
#include "sidecar/kestrum/agents/middlewares/skill_tool_policy.hpp"
#include "sidecar/kestrum/agents/middlewares/summarization.hpp"
#include "sidecar/kestrum/agents/middlewares/todo.hpp"
#include "sidecar/kestrum/graph/scripted_model.hpp"
#include "sidecar/kestrum/graph/tests/graph_test_support.hpp"
#include "base/hash.hpp"
#include "base/random.hpp"
#include "sidecar/kestrum/runtime/compaction.hpp"

namespace kestrum::agents::middlewares {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Skills in a temporary tree: public/<name>/SKILL.md.
class TreeStorage final : public skills::SkillStorage {
 public:
  explicit TreeStorage(fs::path root) : root_(std::move(root)) {}
  // The flag is ignored and the whole list comes back, disabled skills included. That lets a test
  // tell the answer for a disabled skill from the one for a skill that isn't installed.
  linvo::base::Result<std::vector<skills::Skill>> load_skills(bool) const override { return skills; }
  // Paths shown to the model and stored in state start with this prefix, while the files
  // themselves lie under root_. The tests therefore expect /mnt/skills/public/<name>/SKILL.md, not
  // the temporary path.
  std::string get_container_root() const override { return "/mnt/skills"; }
  std::string get_skills_root_path() const override { return root_.string(); }
  // Public because the fixture and the tests edit entries in place. Position matters: index 0 is
  // linvo-cat, the first one SetUp adds.
  std::vector<skills::Skill> skills;

 private:
  fs::path root_;
};

// Gives each test four skills: linvo-cat is enabled and asks for secrets A and B, linvo-pet is
// disabled, other is enabled but opted out of autonomous secrets, and linked is enabled with a
// file that resolves outside the tree.
class SkillFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps tests that run at the same time apart, and makes sure TearDown
    // removes only what this test created.
    root = fs::temp_directory_path() / ("ctx-skills-" + linvo::base::uuid_v4());
    outside = fs::temp_directory_path() / ("ctx-outside-" + linvo::base::uuid_v4());
    // Only this directory is made here, because an ofstream doesn't create missing parents. The
    // skill root comes into being through the create_directories calls in add().
    fs::create_directories(outside);
    // Must come before the first add(), which appends to the storage's list.
    storage = std::make_shared<TreeStorage>(root);
    // The text holds <, > and & so that the activation test can see them escaped in the message.
    add("linvo-cat", "# Cat <rules> & more", true, {{"A", false}, {"B", false}});
    add("linvo-pet", "# Pet", false);
    add("other", "# Other", true, {{"A", false}});
    // back() is the skill just added, so this has to run before linked is appended further down.
    storage->skills.back().secrets_autonomous = false;
    // A SKILL.md that links out of the tree.
    fs::create_directories(root / "public" / "linked");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(outside / "SKILL.md") << "# stolen";
    fs::create_symlink(outside / "SKILL.md", root / "public" / "linked" / "SKILL.md");
    // This entry is filled in by hand instead of through add(), which would write a regular file
    // at the very path where the link has to go; create_symlink throws if something is already
    // there.
    skills::Skill linked;
    linked.name = "linked";
    linked.relative_path = "linked";
    linked.enabled = true;
    linked.skill_file = (root / "public" / "linked" / "SKILL.md").string();
    storage->skills.push_back(linked);
  }
  void TearDown() override {
    // remove_all deletes a symlink itself and doesn't follow it, so the target directory needs its
    // own call.
    fs::remove_all(root);
    fs::remove_all(outside);
  }
  // Writes the skill's file and appends its record, so disk and list agree. The order of calls
  // fixes the indexes that tests use.
  void add(const std::string& name, const std::string& text, bool enabled, std::vector<skills::SecretRequirement> secrets = {}) {
    fs::create_directories(root / "public" / name);
    std::ofstream(root / "public" / name / "SKILL.md") << text;
    skills::Skill s;
    s.name = name;
    s.enabled = enabled;
    s.relative_path = name;
    s.skill_file = (root / "public" / name / "SKILL.md").string();
    s.required_secrets = std::move(secrets);
    storage->skills.push_back(s);
  }
  // With no allow-list the enabled skills can all be activated; with one, a skill left out is
  // refused even though it is installed. The token "tok" is what a recorded slash source is
  // compared with later.
  std::shared_ptr<SkillActivationMiddleware> middleware(std::optional<std::set<std::string>> allow = std::nullopt) {
    SkillActivationOptions o;
    o.storage = storage;
    o.available_skills = std::move(allow);
    o.slash_source_owner_token = "tok";
    auto m = SkillActivationMiddleware::create(o);
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which doesn't compile in a
    // function that has a return type.
    EXPECT_TRUE(m.ok());
    return *m;
  }
  // The request keeps the scope and state as pointers, so the caller's objects must live until the
  // call has finished. The messages are copied.
  graph::ModelRequest request(const Json& messages, graph::RunScope* scope, const Json* state = nullptr) {
    graph::ModelRequest q;
    q.messages = messages;
    q.runtime = scope;
    q.state = state;
    return q;
  }

  fs::path root, outside;
  std::shared_ptr<TreeStorage> storage;
};

// A refused command yields a successful result whose last message is an ai message, and the
// handler isn't reached. Text that isn't treated as a skill command, such as /help or a name with
// a capital letter, goes to the model unchanged.
TEST_F(SkillFixture, SlashFailuresAnswerWithoutAModelCall) {
  struct Case {
    const char* text;
    std::string answer;  // empty: the model is called with the request unchanged
  };
  for (const auto& c : std::vector<Case>{
           {"/linvo-pet 喂猫", "Skill `/linvo-pet` is installed but disabled. Enable it before using slash activation."},
           {"/nope do it", "Skill `/nope` is not installed."},
           {"/other x", "Skill `/other` is not available for this agent."},
           {"/linked x", "Skill `/linked` could not be loaded safely. Please check the skill installation."},
           {"/help me", ""},
           {"/Linvo-cat upper case", ""},
           {"plain text", ""}}) {
    SCOPED_TRACE(c.text);
    // The list leaves out only "other", so its refusal comes from the list alone. linvo-pet and
    // linked are on it, which lets their cases reach the disabled check and the file check.
    auto m = middleware(std::set<std::string>{"linvo-cat", "linvo-pet", "linked"});
    FakeModel model{{Json("ok")}};
    // A new scope for each case, since the middleware notes an activation in the scope's context
    // and a shared one would carry it into the next case.
    graph::RunScope scope;
    const Json msgs = Json::array({graph::make_message("human", c.text, "u1")});
    auto r = run_sync(m->wrap_model_call(request(msgs, &scope), model.handler()));
    ASSERT_TRUE(r.ok());
    if (c.answer.empty()) {
      ASSERT_EQ(model.seen.size(), 1u);
      EXPECT_EQ(model.seen[0].messages, msgs);
    } else {
      EXPECT_TRUE(model.seen.empty());
      EXPECT_EQ(r->messages.back()["content"], c.answer);
      EXPECT_EQ(r->messages.back()["type"], "ai");
    }
  }
}

// Follows one user message through three model calls: the first fails, the second succeeds and
// still carries the activation, the third goes without it. An activation counts as delivered only
// once a call has succeeded.
TEST_F(SkillFixture, ActivationShowsTheSkillOncePerRunAndAgainAfterAFailedCall) {
  auto m = middleware();
  // The first scripted reply makes the handler return an error; the other two are ordinary
  // answers.
  FakeModel model{{Json("!APIConnectionError:reset"), Json("ok"), Json("ok")}};
  graph::RunScope scope;
  const Json msgs = Json::array({graph::make_message("ai", "earlier", "a0"), graph::make_message("human", "/linvo-cat", "u1")});
  EXPECT_FALSE(run_sync(m->wrap_model_call(request(msgs, &scope), model.handler())).ok());
  ASSERT_TRUE(run_sync(m->wrap_model_call(request(msgs, &scope), model.handler())).ok());
  ASSERT_TRUE(run_sync(m->wrap_model_call(request(msgs, &scope), model.handler())).ok());
  // The failed call is recorded too, so index 0 shows what the model was sent before the error.
  ASSERT_EQ(model.seen.size(), 3u);
  for (std::size_t i : {0u, 1u}) {
    SCOPED_TRACE(i);
    const Json& seen = model.seen[i].messages;
    // Two messages went in and three come out: the activation is placed directly before the user
    // message it belongs to, at index 1.
    ASSERT_EQ(seen.size(), 3u);
    const Json& a = seen[1];
    // The id is built from the user message's id, so both attempts produce the same one and not a
    // new id for each call.
    EXPECT_EQ(a["id"], "u1__slash_activation");
    EXPECT_EQ(a["additional_kwargs"], (Json{{"hide_from_ui", true}, {"slash_skill_activation", true},
                                            {"slash_skill_activation_target_id", "u1"}}));
    const std::string text = a["content"];
    // rfind with start position 0 can match only at the beginning, which makes this a starts-with
    // check.
    EXPECT_EQ(text.rfind("<slash_skill_activation>\n", 0), 0u);
    EXPECT_NE(text.find("No task text followed the slash command"), std::string::npos);
    EXPECT_NE(text.find("# Cat &lt;rules&gt; &amp; more"), std::string::npos);
    EXPECT_NE(text.find("path=\"/mnt/skills/public/linvo-cat/SKILL.md\""), std::string::npos);
    EXPECT_NE(text.find("editable=\"false\""), std::string::npos);
  }
  EXPECT_EQ(model.seen[2].messages, msgs);  // delivered: a later call of the run goes without it
  // The mark holds the id of the message that was activated, not a plain flag. That is why u2
  // below can activate again in the same scope.
  EXPECT_EQ(scope.context["__slash_skill_activation_run"], "u1");
  // A new user message with the same command activates again.
  FakeModel next{{Json("ok")}};
  Json later = msgs;
  later.push_back(graph::make_message("human", "/linvo-cat 再来", "u2"));
  ASSERT_TRUE(run_sync(m->wrap_model_call(request(later, &scope), next.handler())).ok());
  // Three messages plus one activation. It sits at index 2, right before u2, and the older command
  // in u1 gets none.
  EXPECT_EQ(next.seen[0].messages.size(), 4u);
  EXPECT_NE(next.seen[0].messages[2]["content"].get<std::string>().find("<user_request>\n再来\n</user_request>"), std::string::npos);
}

// The first half binds through a slash command and checks what is recorded and logged; the second
// half offers two sources that must not bind anything.
TEST_F(SkillFixture, SecretsBindToActiveSkillsAndTheAuditHoldsNamesOnly) {
  auto m = middleware();
  LogCapture logs;
  graph::RunScope scope;
  // A is both supplied and required, Z is supplied but required by no skill, and B is required but
  // not supplied. The binding must then hold A alone and the audit must list B as missing.
  scope.context = {{"secrets", {{"A", "value-of-a"}, {"Z", "unused"}}}};
  const Json msgs = Json::array({graph::make_message("human", "/linvo-cat go", "u1")});
  // The same message is sent twice in one scope. The second call no longer shows the activation,
  // yet the checks after the loop find the secret still bound.
  for (int i = 0; i < 2; ++i) {
    FakeModel model{{Json("ok")}};
    ASSERT_TRUE(run_sync(m->wrap_model_call(request(msgs, &scope), model.handler())).ok());
  }
  EXPECT_EQ(scope.context["__active_skill_secrets"], (Json{{"A", "value-of-a"}}));
  const Json audit = scope.context["__skill_secrets_binding_audit"];
  // In this brace notation a list of pairs that start with a string becomes an object, so
  // "missing" maps each skill to its missing names: {"linvo-cat": ["B"]}.
  EXPECT_EQ(audit, (Json{{"skills", {"linvo-cat"}}, {"secrets", {"A"}}, {"missing", {{"linvo-cat", {"B"}}}}}));
  EXPECT_EQ(audit.dump().find("value-of-a"), std::string::npos);
  int warnings = 0;
  for (const auto& l : logs.lines) {
    if (l.find("required secrets are missing") != std::string::npos) ++warnings;
    EXPECT_EQ(l.find("value-of-a"), std::string::npos);
  }
  EXPECT_EQ(warnings, 1);  // the second, identical binding records nothing new

  // A skill loaded into skill_context that opted out of autonomous secrets binds nothing; a
  // forged slash source (another chain's token) is not trusted.
  auto fresh = middleware();
  graph::RunScope other;
  // A is supplied and both named skills require it, so a binding would appear if either check were
  // skipped. The slash source fails because "forged" isn't "tok", and the loaded skill fails
  // because SetUp cleared its secrets_autonomous.
  other.context = {{"secrets", {{"A", "v"}}},
                   {"__slash_skill_secret_source", {{"path", "/mnt/skills/public/linvo-cat/SKILL.md"}, {"owner_token", "forged"}}}};
  const Json state = {{"skill_context", {{{"name", "other"}, {"path", "/mnt/skills/public/other/SKILL.md"}}}}};
  FakeModel model{{Json("ok")}};
  ASSERT_TRUE(run_sync(fresh->wrap_model_call(request(Json::array({graph::make_message("human", "hi", "u1")}), &other, &state),
                                              model.handler()))
                  .ok());
  EXPECT_FALSE(other.context.contains("__active_skill_secrets"));
  // Default options set neither a storage nor a token, and create answers that with an error
  // result instead of a middleware.
  EXPECT_FALSE(SkillActivationMiddleware::create({}).ok());
}

// The policy acts at two points that must agree: it filters the tools offered to the model, and it
// refuses a call to a tool that isn't allowed. The end of the test covers a third point, the
// results of tool_search.
TEST_F(SkillFixture, TheToolPolicyRestrictsAndFailsClosed) {
  // Index 0 is linvo-cat. It now declares bash alone, while other keeps no declaration at all,
  // which means something different from an empty one.
  storage->skills[0].allowed_tools = std::vector<std::string>{"bash"};
  SkillToolPolicyOptions o;
  o.storage = storage;
  o.slash_source_owner_token = "tok";
  auto m = *SkillToolPolicyMiddleware::create(o);
  EXPECT_FALSE(SkillToolPolicyMiddleware::create({}).ok());
  // Collects into a set, so the comparison doesn't depend on the order in which tools are offered.
  auto names = [](const std::vector<std::shared_ptr<graph::Tool>>& tools) {
    std::set<std::string> out;
    for (auto& t : tools) out.insert(t->name());
    return out;
  };
  std::vector<std::shared_ptr<graph::Tool>> tools;
  for (const char* n : {"bash", "write_file", "read_file", "tool_search"}) tools.push_back(std::make_shared<graph::testing::FakeTool>(n));
  // context goes into the run scope and carries the slash source; state is the graph state and
  // carries the loaded skills. The two ways for a skill to become active are thus tested
  // separately.
  struct Case {
    const char* name;
    Json context;
    Json state;
    std::set<std::string> expected;
  };
  const Json slash = {{"__slash_skill_secret_source", {{"path", "/mnt/skills/public/linvo-cat/SKILL.md"}, {"owner_token", "tok"}}}};
  const Json forged = {{"__slash_skill_secret_source", {{"path", "/mnt/skills/public/linvo-cat/SKILL.md"}, {"owner_token", "x"}}}};
  const Json loaded = {{"skill_context", {{{"name", "linvo-cat"}, {"path", "/mnt/skills/public/linvo-cat/SKILL.md"}}}}};
  const Json unknown = {{"skill_context", {{{"name", "gone"}, {"path", "/mnt/skills/public/gone/SKILL.md"}}}}};
  const Json undeclared = {{"skill_context", {{{"name", "other"}, {"path", "/mnt/skills/public/other/SKILL.md"}}}}};
  // read_file and tool_search stay in each expected set although linvo-cat declares only bash. A
  // skill that can't be found leaves just those two, while a known skill without a declaration
  // leaves all four. The mismatched token counts as no active skill, so nothing is restricted
  // there.
  for (const auto& c : std::vector<Case>{
           {"slash skill", slash, Json::object(), {"bash", "read_file", "tool_search"}},
           {"forged slash source is passive", forged, Json::object(), {"bash", "write_file", "read_file", "tool_search"}},
           {"loaded skill", Json::object(), loaded, {"bash", "read_file", "tool_search"}},
           {"unknown skill fails closed", Json::object(), unknown, {"read_file", "tool_search"}},
           {"no declaration: unrestricted", Json::object(), undeclared, {"bash", "write_file", "read_file", "tool_search"}}}) {
    SCOPED_TRACE(c.name);
    graph::RunScope scope;
    scope.context = c.context;
    graph::ModelRequest q;
    q.tools = tools;
    q.runtime = &scope;
    // Points into the table row, which lives as long as the loop, because the range-for keeps the
    // temporary vector alive.
    q.state = &c.state;
    FakeModel model{{Json("ok")}};
    ASSERT_TRUE(run_sync(m->wrap_model_call(q, model.handler())).ok());
    EXPECT_EQ(names(model.seen[0].tools), c.expected);
    // The tool calls of that response are judged by the same decision.
    auto out = run_sync(m->wrap_tool_call(tool_request("write_file", Json::object(), "w1", &c.state, &scope),
                                          tool_answer(graph::tool_message("wrote", "w1", "write_file"))));
    ASSERT_TRUE(out.ok());
    // One expected set drives both checks: write_file runs exactly in the cases where the model
    // was offered it.
    if (c.expected.count("write_file")) {
      EXPECT_EQ(out->message["content"], "wrote");
    } else {
      // A refusal is an ordinary tool message with status "error", not a failed result, so the
      // outcome above is ok in these cases too.
      EXPECT_EQ(out->message["content"], "Error: Tool 'write_file' is not allowed by the active skill policy.");
      EXPECT_EQ(out->message["status"], "error");
    }
  }
  // tool_search may only promote allowed tools.
  graph::RunScope scope;
  scope.context = slash;
  graph::Command found;
  // The result names tools in two places, the promoted list and the JSON text the model reads, and
  // in two shapes, with the name at the top or inside "function". write_file has to vanish from
  // both places.
  found.update = {{"promoted", {{"names", {"bash", "write_file"}}}},
                  {"messages", Json::array({graph::tool_message(R"([{"name": "bash"}, {"function": {"name": "write_file"}}])", "s1", "tool_search")})}};
  auto searched = run_sync(m->wrap_tool_call(tool_request("tool_search", Json::object(), "s1", nullptr, &scope),
                                             [found](graph::ToolRequest) -> graph::Task<graph::ToolOutput> {
                                               // The message field stays null because the command
                                               // carries the result.
                                               co_return graph::ToolOutput{Json(), found};
                                             }));
  ASSERT_TRUE(searched.ok() && searched->command);
  EXPECT_EQ(searched->command->update["promoted"]["names"], Json::array({"bash"}));
  // Both sides are parsed, so spacing in the rewritten text doesn't matter.
  EXPECT_EQ(Json::parse(searched->command->update["messages"][0]["content"].get<std::string>()), Json::parse(R"([{"name": "bash"}])"));
  // Plain text can't be filtered entry by entry, so the result is replaced by an error instead of
  // being passed on.
  auto odd = run_sync(m->wrap_tool_call(tool_request("tool_search", Json::object(), "s2", nullptr, &scope),
                                        tool_answer(graph::tool_message("plain", "s2", "tool_search"))));
  EXPECT_EQ(odd->message["status"], "error");
}

// ---- todo ----

Json todo(const std::string& content, const std::string& status) { return Json{{"content", content}, {"status", status}}; }

TEST(Todo, ContextLossReminderAppearsOnceWhileTheListIsOutOfView) {
  TodoMiddleware m;
  graph::RunScope scope;
  Json state = {{"messages", Json::array({graph::make_message("human", "go", "h1")})},
                {"todos", {todo("a", "completed"), todo("b", "pending")}}};
  auto r = m.before_model(state, scope);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ((*r)["messages"].size(), 1u);
  const Json reminder = (*r)["messages"][0];
  EXPECT_EQ(reminder["name"], "todo_reminder");
  EXPECT_EQ(reminder["additional_kwargs"]["hide_from_ui"], true);
  // Finished items are listed here too, one "- [status] content" line each, unlike the completion
  // reminder in the next test, which shows open items only.
  EXPECT_NE(reminder["content"].get<std::string>().find("\n\n- [completed] a\n- [pending] b\n\n"), std::string::npos);
  // before_model only returns an update and doesn't change the state. The test merges it by hand,
  // and the reminder now in the list is what silences the next call.
  state["messages"].push_back(reminder);
  EXPECT_TRUE(m.before_model(state, scope)->is_null());
  Json in_view = state;
  // The list is replaced, so the earlier reminder is gone and it is the write_todos call alone
  // that keeps a new one away.
  in_view["messages"] = Json::array({ai_with_calls("a1", Json::array({call("write_todos", {{"todos", Json::array()}}, "w")}))});
  EXPECT_TRUE(m.before_model(in_view, scope)->is_null());
  EXPECT_TRUE(m.before_model(Json{{"messages", Json::array()}}, scope)->is_null());
}

// When the model gives a final answer with open items, after_model asks for a jump back to the
// model, and the following wrap_model_call attaches the reminder. The limit is counted per thread
// and run.
TEST(Todo, OpenItemsSendTheModelBackAtMostTwicePerRun) {
  TodoMiddleware m;
  graph::RunScope scope;
  scope.context = {{"thread_id", "t1"}, {"run_id", "r1"}};
  const Json todos = {todo("a", "completed"), todo("b", "in_progress"), todo("c", "completed")};
  const Json final_answer = {{"messages", Json::array({graph::make_message("ai", "done", "a1")})}, {"todos", todos}};
  struct Case {
    const char* name;
    Json state;
  };
  // Four copies of the final answer, each changed in one respect that must stop the reminder:
  // pending calls, a finish reason that announces calls without listing them, a list that is all
  // done, and an empty list.
  Json with_calls = final_answer;
  with_calls["messages"][0]["tool_calls"] = Json::array({call("bash", Json::object(), "c1")});
  Json finish_calls = final_answer;
  finish_calls["messages"][0]["response_metadata"] = {{"finish_reason", "tool_calls"}};
  Json all_done = final_answer;
  all_done["todos"] = Json::array({todo("a", "completed")});
  Json empty = final_answer;
  empty["todos"] = Json::array();
  for (const auto& c : std::vector<Case>{{"tool calls", with_calls}, {"finish reason tool_calls", finish_calls},
                                         {"all completed", all_done}, {"empty list", empty}}) {
    SCOPED_TRACE(c.name);
    // These calls use the same middleware and scope as the ones below, so this also shows that a
    // null answer doesn't use up one of the two reminders.
    EXPECT_TRUE(m.after_model(c.state, scope)->is_null());
  }
  EXPECT_EQ(*m.after_model(final_answer, scope), (Json{{"jump_to", "model"}}));
  FakeModel model{{Json("ok"), Json("ok")}};
  graph::ModelRequest q;
  q.runtime = &scope;
  q.system_prompt = "static";
  // The jump itself carries no text. The reminder reaches the model only through this wrapper, as
  // the last message of the request.
  ASSERT_TRUE(run_sync(m.wrap_model_call(q, model.handler())).ok());
  const Json note = model.seen[0].messages.back();
  EXPECT_EQ(note["name"], "todo_completion_reminder");
  const std::string text = note["content"];
  EXPECT_NE(text.find("\n\n- [in_progress] b\n\n"), std::string::npos);
  // Items a and c are completed and must not appear; only b is still open.
  EXPECT_EQ(text.find("[completed]"), std::string::npos);
  EXPECT_EQ(model.seen[0].system_prompt, std::string("static\n\n") + PLAN_MODE_SYSTEM_PROMPT);
  EXPECT_EQ(*m.after_model(final_answer, scope), (Json{{"jump_to", "model"}}));
  EXPECT_TRUE(m.after_model(final_answer, scope)->is_null());  // a third time ends the run
  // A new run of the thread starts afresh.
  graph::RunScope next;
  next.context = {{"thread_id", "t1"}, {"run_id", "r2"}};
  ASSERT_TRUE(m.before_agent(Json::object(), next).ok());
  // r2 shares the thread with r1, and before_agent drops what was kept for r1, including the
  // reminder that the second jump left undelivered.
  EXPECT_EQ(m.tracked_keys(), 0u);
  EXPECT_EQ(*m.after_model(final_answer, next), (Json{{"jump_to", "model"}}));
  ASSERT_TRUE(m.after_agent(Json::object(), next).ok());
  // after_agent drops the run's own entry, so a long-lived middleware doesn't grow with the number
  // of runs.
  EXPECT_EQ(m.tracked_keys(), 0u);
}

// The tool returns a command that sets the whole list. Two writes in one model turn would each
// claim to be the full list, so after_model refuses them before they run.
TEST(Todo, WriteTodosReplacesTheListAndParallelWritesAreRefused) {
  TodoMiddleware m;
  ASSERT_EQ(m.tools().size(), 1u);
  auto tool = m.tools()[0];
  EXPECT_EQ(tool->name(), "write_todos");
  graph::RunScope scope;
  auto out = run_sync(tool->ainvoke(graph::ToolCall{"w1", "write_todos", {{"todos", {todo("a", "pending")}}}}, scope));
  ASSERT_TRUE(out.ok() && out->command);
  EXPECT_EQ(out->command->update["todos"], Json::array({todo("a", "pending")}));
  EXPECT_EQ(out->command->update["messages"][0]["tool_call_id"], "w1");
  // "later" is not an accepted status. The call itself succeeds and its message carries the error,
  // which gives the model something to correct.
  auto bad = run_sync(tool->ainvoke(graph::ToolCall{"w2", "write_todos", {{"todos", {todo("a", "later")}}}}, scope));
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->message["status"], "error");
  const Json twice = {{"messages", Json::array({ai_with_calls("a1", Json::array({call("write_todos", Json::object(), "x"),
                                                                                 call("write_todos", Json::object(), "y")}))})}};
  auto refused = m.after_model(twice, scope);
  // Each of the two calls gets its own answer, so no call is left without a result.
  ASSERT_EQ((*refused)["messages"].size(), 2u);
  EXPECT_EQ((*refused)["messages"][1]["status"], "error");
}

// Through a chain with the model-call error handling outside: the attempt that failed and its
// retry both carry the activation message, and both carry the completion reminder.
TEST_F(SkillFixture, ARetryCarriesTheActivationAndTheReminderAgain) {
  // The error kind matters, because the handler has to treat it as worth a retry. The text form is
  // what a scripted turn takes as its failure.
  const std::string transient = model_error([] {
    ModelErrorInfo e;
    e.kind = "APIConnectionError";
    e.message = "reset by peer";
    return e;
  }()).text();
  // The five turns become requests 0 to 4. Request 0 fails and 1 repeats it, answering while item
  // a is open; the jump back leads to 2, which fails, and 3, which completes the list; 4 is the
  // final answer.
  std::vector<graph::ScriptedTurn> turns;
  turns.push_back(graph::ScriptedTurn{.fail = transient});
  turns.push_back(graph::answer("done early"));
  turns.push_back(graph::ScriptedTurn{.fail = transient});
  turns.push_back(graph::call_tool("write_todos", {{"todos", {todo("a", "completed")}}}, "w1"));
  turns.push_back(graph::answer("all done"));
  auto model = std::make_shared<graph::ScriptedChatModel>(turns);
  auto clock = std::make_shared<RecordingClock>();
  // The order of the list is the order of nesting. A retry by the first entry calls the two after
  // it again, and that is how the second attempt gets its extra messages.
  std::vector<std::shared_ptr<graph::AgentMiddleware>> chain = {std::make_shared<LLMErrorHandlingMiddleware>(config::CircuitBreakerConfig{}, clock), middleware(),
                          std::make_shared<TodoMiddleware>()};
  graph::AgentBlueprint b;
  b.model = model;
  b.middleware = chain;
  b.system_prompt = "You help.";
  b.checkpointer = std::make_shared<graph::MemorySaver>();
  auto agent = graph::CompiledAgent::create(std::move(b));
  ASSERT_TRUE(agent.ok()) << agent.error();
  graph::RunScope scope;
  scope.context = {{"thread_id", "t1"}, {"run_id", "r1"}};
  boost::asio::io_context io;
  const Json input = {{"messages", Json::array({graph::make_message("human", "/linvo-cat 整理", "u1")})},
                      {"todos", {todo("a", "in_progress")}}};
  ASSERT_TRUE(graph::testing::run_pass(io, **agent, input, graph::testing::thread_config(), {"values"}, scope).ok());
  const auto seen = model->requests();
  // Checked first because the assertions below index into this list, and a missing retry or jump
  // would shift the positions.
  ASSERT_EQ(seen.size(), 5u);
  auto has = [&](std::size_t i, const std::function<bool(const Json&)>& pred) {
    return std::any_of(seen[i].messages.begin(), seen[i].messages.end(), pred);
  };
  auto activation = [](const Json& m) { return is_slash_skill_activation_reminder(m); };
  auto reminder = [](const Json& m) { return m["name"] == "todo_completion_reminder"; };
  EXPECT_TRUE(has(0, activation));
  EXPECT_TRUE(has(1, activation));
  // Request 1 succeeded and so delivered the activation; from here on it stays out, even in a
  // retry.
  EXPECT_FALSE(has(2, activation));
  EXPECT_FALSE(has(1, reminder));
  EXPECT_TRUE(has(2, reminder));
  EXPECT_TRUE(has(3, reminder));
  // The reminder was delivered with request 3, and the write_todos call made there completed the
  // only open item.
  EXPECT_FALSE(has(4, reminder));
}

}  // namespace
}  // namespace kestrum::agents::middlewares

namespace kestrum::agents::middlewares {
namespace {

// Runs one pass of an agent whose chain is the dynamic-context middleware alone and returns the
// thread's messages after it.
Json run_with_date(std::shared_ptr<graph::MemorySaver> saver, const std::string& date, Json input_messages) {
  // Model, agent and middleware are new on each call, and only the saver is shared. Whatever the
  // middleware knows about an earlier day must therefore come from the stored messages.
  auto model = std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{graph::answer("ok")});
  graph::AgentBlueprint b;
  b.model = model;
  // The date is captured by value, so the provider doesn't depend on the caller's string. No
  // memory provider is given, which is why these groups have no memory message.
  b.middleware = {std::make_shared<DynamicContextMiddleware>([date] { return date; })};
  b.checkpointer = saver;
  auto agent = graph::CompiledAgent::create(std::move(b));
  EXPECT_TRUE(agent.ok());
  graph::RunScope scope;
  std::vector<graph::testing::Chunk> chunks;
  boost::asio::io_context io;
  EXPECT_TRUE(graph::testing::run_pass(io, **agent, {{"messages", std::move(input_messages)}}, graph::testing::thread_config(),
                                       {"values"}, scope, &chunks)
                  .ok());
  // In "values" mode each chunk holds the full state, so the last one is the state at the end of
  // the pass.
  return chunks.back().data["messages"];
}

// Keeps the order of the messages and expects a string id on each one; ids_in further down
// collects a set and skips messages without an id.
std::vector<std::string> ids(const Json& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m["id"]);
  return out;
}

// Three runs on one thread, each adding a user message and an answer. Day one adds a reminder, the
// same day adds none and the next day adds one, so the list grows from 3 to 5 to 8 messages.
TEST(DynamicContext, TheDateReminderSwapsInPlaceOncePerDay) {
  auto saver = std::make_shared<graph::MemorySaver>();
  const std::string d1 = "2026-05-08, Friday", d2 = "2026-05-09, Saturday";
  Json after = run_with_date(saver, d1, Json::array({graph::make_message("human", "hello", "a", Json{{"run_id", "r1"}})}));
  ASSERT_EQ(after.size(), 3u);
  // The reminder takes over the id "a", so it replaces the user's message at its position, and the
  // user's text follows as a__user. The answer's id is generated, so it is read from the result.
  EXPECT_EQ(ids(after), (std::vector<std::string>{"a", "a__user", after[2]["id"]}));
  EXPECT_EQ(after[0]["type"], "system");
  EXPECT_EQ(after[0]["content"], "<system-reminder>\n<current_date>" + d1 + "</current_date>\n</system-reminder>");
  EXPECT_EQ(after[0]["additional_kwargs"]["reminder_date"], d1);
  EXPECT_EQ(after[1]["content"], "hello");
  EXPECT_EQ(after[1]["additional_kwargs"]["run_id"], "r1");  // the whole metadata travels
  EXPECT_FALSE(after[1]["additional_kwargs"].contains("dynamic_context_reminder"));
  // Same day: nothing new.
  after = run_with_date(saver, d1, Json::array({graph::make_message("human", "<current_date>x</current_date>", "b")}));
  // The text of b contains a current_date tag with another value. If tags in user text counted as
  // a date, a new reminder would follow and the list would have 6 messages.
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[3]["id"], "b");
  EXPECT_EQ(after[3]["type"], "human");
  // Next day: a date update around the newest user message, without memory.
  after = run_with_date(saver, d2, Json::array({graph::make_message("human", "again", "c")}));
  // The five stored messages plus the reminder, the user message and the answer. The reminder from
  // day one stays where it was.
  ASSERT_EQ(after.size(), 8u);
  EXPECT_EQ(after[5]["id"], "c");
  EXPECT_EQ(after[5]["additional_kwargs"]["reminder_date"], d2);
  EXPECT_EQ(after[6]["id"], "c__user");
}

// Calls inject directly. It returns null when there is no message to attach to or the date is
// already known, and otherwise the group that replaces the target message.
TEST(DynamicContext, TargetsAndDatesAreFoundByMetadataOnly) {
  DynamicContextMiddleware m([] { return std::string("2026-05-08, Friday"); }, [] { return std::string("  <memory>\nfacts\n</memory> "); });
  Json summary = graph::make_message("human", "old", "s");
  summary["name"] = "summary";
  EXPECT_TRUE(m.inject(Json::array()).is_null());
  // Neither message is a valid target: one is named "summary", and the other has the __user suffix
  // of a message that was already split.
  EXPECT_TRUE(m.inject(Json::array({summary, graph::make_message("human", "x", "y__user")})).is_null());
  const Json group = m.inject(Json::array({graph::make_message("human", "hi", "X")}));
  EXPECT_EQ(ids(group), (std::vector<std::string>{"X", "X__memory", "X__user"}));
  // The provider's text had spaces on both sides; they are trimmed.
  EXPECT_EQ(group[1]["content"], "<memory>\nfacts\n</memory>");
  // Only the date message carries a date key, so a memory message can't be mistaken for a record
  // of the day.
  EXPECT_FALSE(group[1]["additional_kwargs"].contains("reminder_date"));
  // An older system reminder without the date key counts by its tag; a memory message never does.
  Json old = graph::make_message("system", "<current_date>2026-05-08, Friday</current_date>", "o",
                                 Json{{"dynamic_context_reminder", true}});
  EXPECT_TRUE(m.inject(Json::array({old, graph::make_message("human", "hi", "h")})).is_null());
  Json memory_only = graph::make_message("human", "<current_date>2026-05-08, Friday</current_date>", "o__memory",
                                         Json{{"dynamic_context_reminder", true}});
  // The flagged memory message contains today's date tag and still doesn't count, so the full
  // group of three is produced.
  EXPECT_EQ(ids(m.inject(Json::array({memory_only, graph::make_message("human", "hi", "h")}))),
            (std::vector<std::string>{"h", "h__memory", "h__user"}));
}

}  // namespace
}  // namespace kestrum::agents::middlewares

namespace kestrum::agents::middlewares {
namespace {

// Messages alternate between human at even and ai at odd positions, with ids made of the prefix
// and the index. Equal lengths make token totals a simple product.
Json filler(std::size_t n, std::size_t chars, const std::string& prefix = "m") {
  Json out = Json::array();
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(graph::make_message(i % 2 ? "ai" : "human", std::string(chars, 'x'), prefix + std::to_string(i)));
  return out;
}

// Either trigger is enough on its own: 32000 tokens or 120 messages. A compaction keeps the last
// 10 messages unless the cut has to move.
SummarizationSettings sidecar_settings() {
  SummarizationSettings s;
  s.trigger = {{"tokens", 32000}, {"messages", 120}};
  s.keep = {"messages", 10};
  s.trim_tokens_to_summarize = 15564;
  return s;
}

TEST(Summarization, TriggersCountThePreviousSummary) {
  SummarizerBase base(sidecar_settings());
  // 6185 / 4 rounded up is 1547, and the 3 tokens that an empty message costs bring it to 1550.
  // Twenty of them stay 1000 below the limit.
  const Json messages = filler(20, 6185);  // 1550 tokens each, 31000 in all
  ASSERT_EQ(count_tokens_approximately(messages), 31000);
  EXPECT_FALSE(base.prepare_compaction(Json{{"messages", messages}}, false));
  // The summary adds 7988 / 4 + 3 = 2000 tokens, which takes 31000 to 33000 and over the limit of
  // 32000. The messages alone didn't fire.
  auto plan = base.prepare_compaction(Json{{"messages", messages}, {"summary_text", std::string(7988, 's')}}, false);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->total_tokens, 33000);
  EXPECT_EQ(plan->to_summarize.size(), 10u);
  EXPECT_EQ(plan->preserved.size(), 10u);
  EXPECT_EQ(plan->preserved[0]["id"], "m10");
  // These short messages come nowhere near the token limit, so it is the count that fires, and
  // exactly 120 is enough.
  auto by_count = base.prepare_compaction(Json{{"messages", filler(120, 4)}}, false);
  ASSERT_TRUE(by_count);
  EXPECT_EQ(by_count->preserved.size(), 10u);
  // Too few messages for the keep policy: nothing, even when forced.
  EXPECT_FALSE(base.prepare_compaction(Json{{"messages", filler(10, 4)}}, true));
}

// A message list stored whole through the state route may hold null: it counts as an empty
// message (3 tokens), whether the check fires or not, and a compaction that goes on summarises it.
TEST(Summarization, ANullMessageCountsAsAnEmptyOne) {
  SummarizerBase base(sidecar_settings());
  Json messages = filler(11, 4);
  // Placed at the front so that it falls in the part to be summarised: 12 messages less the 10
  // kept leave two, the null and m0.
  messages.insert(messages.begin(), Json(nullptr));
  EXPECT_EQ(count_tokens_approximately(messages), count_tokens_approximately(filler(11, 4)) + 3);
  EXPECT_FALSE(base.prepare_compaction(Json{{"messages", messages}}, false));
  auto plan = base.prepare_compaction(Json{{"messages", messages}}, true);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->total_tokens, count_tokens_approximately(filler(11, 4)) + 3);
  ASSERT_EQ(plan->to_summarize.size(), 2u);
  // The null comes out as an object with an id, so later steps can treat it like any other
  // message.
  EXPECT_TRUE(plan->to_summarize[0].is_object());
  EXPECT_TRUE(plan->to_summarize[0].contains("id"));
  EXPECT_EQ(plan->preserved.size(), 10u);
}

TEST(Summarization, TheCutKeepsCallsWithTheirResultsAndRescuesReminders) {
  SummarizerBase base(sidecar_settings());
  Json messages = filler(8, 4);
  Json call_msg = ai_with_calls("a-call", Json::array({call("bash", Json::object(), "c1"), call("bash", Json::object(), "c2")}));
  messages.push_back(call_msg);
  messages.push_back(graph::tool_message("r1", "c1", "bash"));
  messages.push_back(graph::tool_message("r2", "c2", "bash"));
  for (auto& m : filler(8, 4, "t")) messages.push_back(m);  // 19 messages: a plain cut at 9 would part c2
  auto plan = base.prepare_compaction(Json{{"messages", messages}}, true);
  ASSERT_TRUE(plan);
  // 19 less 10 puts the cut at 9, on the first tool result. It moves back by one to the message
  // that made the calls, so 11 messages are kept and 8 summarised.
  EXPECT_EQ(plan->preserved[0]["id"], "a-call");
  EXPECT_EQ(plan->to_summarize.size(), 8u);

  // Only the first two carry the reminder flag. The third belongs to them through its id, X__user,
  // and has to be kept with them.
  Json with_reminders = Json::array({graph::make_message("system", "<system-reminder>d</system-reminder>", "X",
                                                         Json{{"dynamic_context_reminder", true}, {"reminder_date", "d"}}),
                                     graph::make_message("human", "memory", "X__memory", Json{{"dynamic_context_reminder", true}}),
                                     graph::make_message("human", "hi", "X__user")});
  for (auto& m : filler(14, 4)) with_reminders.push_back(m);
  plan = base.prepare_compaction(Json{{"messages", with_reminders}}, true);
  ASSERT_TRUE(plan);
  std::vector<std::string> front;
  for (std::size_t i = 0; i < 3; ++i) front.push_back(plan->preserved[i]["id"]);
  EXPECT_EQ(front, (std::vector<std::string>{"X", "X__memory", "X__user"}));
  // 17 messages put the cut at 7. Three of those seven are the reminder group and move to the
  // front of the kept part, which leaves 4.
  EXPECT_EQ(plan->to_summarize.size(), 4u);
  // Only reminders and their peers before the cut: nothing to summarise.
  Json only = Json::array({with_reminders[0], with_reminders[1], with_reminders[2]});
  for (auto& m : filler(10, 4)) only.push_back(m);
  // 13 messages put the cut at 3, exactly after the reminder group. With the group rescued nothing
  // is left to summarise, so even a forced call returns no plan.
  EXPECT_FALSE(base.prepare_compaction(Json{{"messages", only}}, true));
}

TEST(Summarization, BoundedTextsAndBudgets) {
  const std::string hundred = std::string(95, 'a') + "bcdef";
  // The marker takes 5 of the 30 characters. The other 25 are split into 20 from the start and 5
  // from the end.
  EXPECT_EQ(bound_text(hundred, 30), std::string(20, 'a') + "\n...\n" + "bcdef");
  // With so small a limit there is no marker and no tail, just the first characters.
  EXPECT_EQ(bound_text(hundred, 10), std::string(10, 'a'));
  EXPECT_EQ(bound_text(hundred, 0), "");
  EXPECT_EQ(bound_text("short", 30), "short");
  SummarizationSettings s = sidecar_settings();
  // A budget of one token for the whole input, to show that neither section is squeezed down to
  // nothing.
  s.trim_tokens_to_summarize = 1;
  SummarizerBase tiny(s);
  auto text = tiny.build_summary_input_text("Human: <b>hello there</b>", std::string("old summary text"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("<existing_summary>\n", 0), 0u);
  EXPECT_NE(text->find("\n</existing_summary>\n\n<new_messages>\n"), std::string::npos);
  // "Huma" is the first four characters of the new messages, and "text" below is the last four of
  // the old summary.
  EXPECT_NE(text->find("Huma"), std::string::npos);  // at least one token of each section
  EXPECT_NE(text->find("text"), std::string::npos);
  // Without new text and without an old summary there is nothing to ask for, so no input is built.
  EXPECT_FALSE(tiny.build_summary_input_text("", std::nullopt));
  SummarizerBase wide(sidecar_settings());
  // With no old summary its section is left out altogether, and < in the messages is escaped so it
  // can't be read as one of the section tags.
  EXPECT_EQ(*wide.build_summary_input_text("Human: a<b", std::nullopt), "<new_messages>\nHuman: a&lt;b\n</new_messages>");
}

TEST(Summarization, AFailingSummaryModelChangesNothing) {
  auto failing = std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{graph::ScriptedTurn{.fail = "boom"}});
  Summarizer s(sidecar_settings(), failing);
  LogCapture logs;
  auto r = run_sync(s.acompact_state(Json{{"messages", filler(20, 4)}}, nullptr, true));
  ASSERT_TRUE(r.ok());
  // Success with an empty optional means that nothing was compacted. The caller carries on with
  // the state as it was instead of failing the turn.
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(logs.has("Summary generation failed; skipping compaction this turn"));
  auto ok_model = std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{graph::answer("  the summary ")});
  Summarizer good(sidecar_settings(), ok_model);
  auto done = run_sync(good.acompact_state(Json{{"messages", filler(20, 4)}, {"summary_text", "before"}}, nullptr, true));
  ASSERT_TRUE(done.ok() && done->has_value());
  // The model's answer had spaces on both sides; they are trimmed before it becomes the summary.
  EXPECT_EQ((*done)->summary_text, "the summary");
  const std::string prompt = ok_model->requests()[0].messages[0]["content"];
  EXPECT_NE(prompt.find("<existing_summary>\nbefore\n</existing_summary>"), std::string::npos);
  const Json update = Summarizer::compaction_update(**done);
  EXPECT_EQ(update["messages"][0]["id"], graph::REMOVE_ALL_MESSAGES);
  // The remove-all marker plus the 10 kept messages. The marker comes first, so it clears the old
  // list and the messages after it form the new one.
  EXPECT_EQ(update["messages"].size(), 11u);
  EXPECT_EQ(update["summary_text"], "the summary");
}

// The plan with the ids it gave to messages that had none written as "<fresh>": each road draws
// its own, so only their presence compares. A given id must be a non-empty string.
Json comparable(const std::optional<CompactionPlan>& plan, const std::set<std::string>& given) {
  // The absence of a plan becomes a text, which can't equal the object built for a real plan, so
  // the two outcomes never compare as the same.
  if (!plan) return Json("no compaction");
  const auto part = [&](const Json& messages) {
    Json out = Json::array();
    for (Json m : messages) {
      // value() throws on anything but an object, so a message that is still null is caught here
      // first.
      const Json id = m.is_object() ? m.value("id", Json()) : Json();
      if (!id.is_string() || id.get<std::string>().empty()) return Json("a message without an id");
      // Only ids that weren't in the input are blanked. A changed or misplaced original id still
      // shows up as a difference.
      if (!given.count(id.get<std::string>())) m["id"] = "<fresh>";
      out.push_back(std::move(m));
    }
    return out;
  };
  return Json{{"to_summarize", part(plan->to_summarize)},
              {"preserved", part(plan->preserved)},
              {"previous_summary", plan->previous_summary ? Json(*plan->previous_summary) : Json()},
              {"total_tokens", plan->total_tokens}};
}

// Messages without an id are skipped, so any id they receive later counts as fresh in
// comparable().
std::set<std::string> ids_in(const Json& messages) {
  std::set<std::string> out;
  for (const auto& m : messages)
    if (auto id = graph::message_id(m)) out.insert(*id);
  return out;
}

// Messages of every kind the count and the cut read differently.
Json assorted_messages() {
  // Twelve unusual messages, twelve plain ones, one with two calls and its results, then four
  // more: 31 in all. The text mixes Chinese and ASCII, so counting bytes instead of characters
  // would change the totals.
  Json out = Json::array();
  out.push_back(graph::make_message("system", "你是翻译助手。", "sys"));
  out.push_back(graph::make_message("human", "第一段：请把这段话译成英文", "h1"));
  out.push_back(ai_with_calls("a1", Json::array({call("read_file", Json{{"path", "/mnt/a.txt"}}, "c1")}), "读一下文件"));
  out.push_back(graph::tool_message("文件内容 " + std::string(300, 'z'), "c1", "read_file"));
  out.push_back(ai_with_calls("a2", Json::array(), "no calls, an empty list"));
  // Content as a list with three kinds of part: a text block, a bare string, and a block that
  // isn't text.
  Json blocks = graph::make_message("human", Json::array({Json{{"type", "text"}, {"text", "块一"}}, "块二",
                                                          Json{{"type", "image_url"}, {"image_url", "x"}}}),
                                    "h2");
  out.push_back(blocks);
  out.push_back(graph::make_message("ai", Json(nullptr), "a3"));
  Json without_content = graph::make_message("ai", "", "a4");
  // A missing content key and the null content just above are different cases, and both have to be
  // counted without an error.
  without_content.erase("content");
  out.push_back(without_content);
  out.push_back(graph::make_message("ai", Json{{"odd", "content"}}, "a5"));
  Json no_id = graph::make_message("human", "no id here", "x");
  no_id.erase("id");
  out.push_back(no_id);
  Json empty_id = graph::make_message("ai", "an empty id", "x");
  empty_id["id"] = "";
  out.push_back(empty_id);
  out.push_back(Json(nullptr));
  for (auto& m : filler(12, 40, "f")) out.push_back(m);
  // Sits at index 24. Keeping 6 of 31 messages puts the cut at 25, on r2, between this message and
  // its results; that is the case "a cut inside the calls".
  out.push_back(ai_with_calls("a6", Json::array({call("bash", Json{{"cmd", "ls"}}, "c2"), call("bash", Json::object(), "c3")})));
  out.push_back(graph::tool_message("r2", "c2", "bash"));
  out.push_back(graph::tool_message("r3", "c3", "bash"));
  for (auto& m : filler(4, 8, "g")) out.push_back(m);
  return out;
}

// The plan read in place is the plan of the former road, which copied the list first: the same
// decision, the same parts in the same order, the same count, on a table of states.
TEST(Summarization, ThePlanReadInPlaceIsTheFormerPlan) {
  const Json assorted = assorted_messages();
  Json reminders = Json::array({graph::make_message("system", "<system-reminder>d</system-reminder>", "X",
                                                    Json{{"dynamic_context_reminder", true}, {"reminder_date", "d"}}),
                                graph::make_message("human", "memory", "X__memory", Json{{"dynamic_context_reminder", true}}),
                                graph::make_message("human", "hi", "X__user")});
  // A reminder without an id: it has to be rescued by its flag alone and is given an id on the
  // way.
  Json id_less_reminder = graph::make_message("human", "memory", "x", Json{{"dynamic_context_reminder", true}});
  id_less_reminder.erase("id");
  reminders.push_back(id_less_reminder);
  for (auto& m : assorted) reminders.push_back(m);
  // The same ids, another text: a count must follow the message, not its id.
  Json changed = filler(20, 6185);
  Json same_ids_longer = changed;
  // 6400 / 4 + 3 = 1603 tokens each, 32060 in all, just over the limit, while the 6185-character
  // versions with the same ids stop at 31000.
  for (auto& m : same_ids_longer) m["content"] = std::string(6400, 'y');

  SummarizationSettings by_tokens = sidecar_settings();
  by_tokens.keep = {"tokens", 120};
  // An empty keep leaves the choice to the settings, and force skips the triggers but not the
  // search for a cut. Most rows use the default settings.
  struct Case {
    std::string name;
    Json state;
    bool force;
    std::optional<ContextSize> keep;
    SummarizationSettings settings = sidecar_settings();
  };
  const std::vector<Case> cases = {
      {"under the thresholds", Json{{"messages", filler(20, 40)}}, false, std::nullopt},
      {"over the token threshold", Json{{"messages", filler(30, 6185)}}, false, std::nullopt},
      {"at the message threshold", Json{{"messages", filler(120, 4)}}, false, std::nullopt},
      {"just under the token threshold", Json{{"messages", changed}}, false, std::nullopt},
      {"the same ids with longer texts", Json{{"messages", same_ids_longer}}, false, std::nullopt},
      {"a summary takes it over", Json{{"messages", changed}, {"summary_text", std::string(7988, 's')}}, false,
       std::nullopt},
      {"a summary under the threshold", Json{{"messages", filler(20, 40)}, {"summary_text", "摘要"}}, false,
       std::nullopt},
      {"a summary that is no text", Json{{"messages", filler(20, 40)}, {"summary_text", 7}}, true, std::nullopt},
      {"every kind, forced", Json{{"messages", assorted}}, true, std::nullopt},
      {"every kind, unforced", Json{{"messages", assorted}}, false, std::nullopt},
      {"every kind, keep by tokens", Json{{"messages", assorted}}, true, ContextSize{"tokens", 60}},
      {"every kind, keep nothing", Json{{"messages", assorted}}, true, ContextSize{"messages", 0}},
      {"every kind, a cut inside the calls", Json{{"messages", assorted}}, true, ContextSize{"messages", 6}},
      {"every kind, tokens in the settings", Json{{"messages", assorted}}, true, std::nullopt, by_tokens},
      {"reminders rescued", Json{{"messages", reminders}}, true, std::nullopt},
      {"too few to cut", Json{{"messages", filler(10, 4)}}, true, std::nullopt},
      {"no messages", Json::object(), true, std::nullopt},
      {"messages that are no list", Json{{"messages", "text"}}, true, std::nullopt},
      {"no state", Json(nullptr), true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each row, so nothing held from one state can influence the next.
    SummarizerBase base(c.settings);
    // The last rows have no list, a text in its place, or no state at all. The result is still
    // iterated below, so it has to be usable in those cases too.
    const Json& messages = graph::messages_in(c.state);
    EXPECT_EQ(count_tokens_approximately(messages), TEST_former_count_tokens_approximately(messages));
    // Counting each message alone names the one that differs, and finds errors that would cancel
    // out in the total.
    for (const auto& m : messages)
      EXPECT_EQ(count_tokens_approximately(Json::array({m})), TEST_former_count_tokens_approximately(Json::array({m})))
          << m.dump();
    const auto given = ids_in(messages);
    const Json now = comparable(base.prepare_compaction(c.state, c.force, c.keep), given);
    EXPECT_EQ(now, comparable(base.TEST_former_prepare_compaction(c.state, c.force, c.keep), given));
  }
  // The table holds both answers.
  SummarizerBase base(sidecar_settings());
  EXPECT_FALSE(base.prepare_compaction(Json{{"messages", changed}}, false));
  EXPECT_TRUE(base.prepare_compaction(Json{{"messages", same_ids_longer}}, false));
}

// A hook sees the plan's lists while it runs, and the compaction goes on with them whole after it.
TEST(Summarization, HooksSeeThePlanAndTheResultKeepsIt) {
  auto model = std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{graph::answer("sum")});
  // The hooks note only the sizes, as a pair of messages to summarise and messages to keep.
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  const auto record = [&](const SummarizationEvent& e) -> linvo::base::Result<void> {
    seen.emplace_back(e.messages_to_summarize.size(), e.preserved_messages.size());
    return linvo::base::ok_result();
  };
  const auto failing = [](const SummarizationEvent&) -> linvo::base::Result<void> {
    return linvo::base::make_error("HOOK", "refused");
  };
  // The failing hook stands between two recorders. Both must run, which shows that a refusal
  // neither stops the later hooks nor the compaction.
  Summarizer s(sidecar_settings(), model, {{"first", record}, {"failing", failing}, {"last", record}});
  LogCapture logs;
  const Json state = Json{{"messages", filler(25, 4)}};
  auto done = run_sync(s.acompact_state(state, nullptr, true));
  ASSERT_TRUE(done.ok() && done->has_value());
  // 25 messages less the 10 kept leave 15, and both recorders see the same split.
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::size_t>>{{15, 10}, {15, 10}}));
  EXPECT_TRUE(logs.has("before_summarization hook failing failed"));
  // Planning the same state again gives comparable lists because all filler messages have ids, so
  // no fresh ones are drawn.
  const auto plan = s.prepare_compaction(state, true);
  ASSERT_TRUE(plan);
  EXPECT_EQ((*done)->messages_to_summarize, plan->to_summarize);
  EXPECT_EQ((*done)->preserved_messages, plan->preserved);
  const std::string prompt = model->requests()[0].messages[0]["content"];
  EXPECT_NE(prompt.find("Human: xxxx\nAI: xxxx"), std::string::npos);
  // The update that takes the kept messages is the one that copies them.
  const Json copied = Summarizer::compaction_update(**done);
  // The moving call comes last because it may empty the result's lists; nothing reads them
  // afterwards.
  EXPECT_EQ(Summarizer::compaction_update(std::move(**done)), copied);
  EXPECT_EQ(copied["messages"].size(), 11u);
}

}  // namespace
}  // namespace kestrum::agents::middlewares

namespace kestrum::agents::middlewares {
namespace {

// Works on a stored thread without running an agent: reads the latest checkpoint, compacts its
// messages and writes one new checkpoint that carries the other channels over.
TEST(Compaction, OneCheckpointHoldsTheTailAndTheSummary) {
  graph::MemorySaver saver;
  Json cp = graph::empty_checkpoint();
  cp["channel_values"] = {{"messages", filler(40, 4)}, {"goal", {{"objective", "ship"}}}};
  cp["channel_versions"] = {{"messages", 3}, {"goal", 2}};
  ASSERT_TRUE(saver.put(graph::checkpoint_config("t1"), cp, Json{{"step", 7}}, Json{{"messages", 3}}).ok());
  // The three Chinese characters take 9 bytes in UTF-8, so the string is 1206 bytes long. The
  // expected 1200 shows that the metadata counts characters.
  const std::string summary = std::string(1197, 'x') + "摘要。";  // 1200 characters
  auto model = std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{graph::answer(summary)});
  auto summarizer = std::make_shared<Summarizer>(sidecar_settings(), model);
  auto r = run_sync(runtime::compact_thread_context(saver, "t1", Summarizer::state_compactor(summarizer), std::string("u1")));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->compacted);
  // 40 messages less the 10 kept, so the first one left is m30.
  EXPECT_EQ(r->removed_message_count, 30);
  EXPECT_EQ(r->preserved_message_count, 10);
  auto latest = saver.get_tuple(graph::checkpoint_config("t1"));
  ASSERT_TRUE(latest.ok() && *latest);
  EXPECT_EQ((*latest)->checkpoint["id"], *r->checkpoint_id);
  const Json values = (*latest)->checkpoint["channel_values"];
  EXPECT_EQ(values["messages"].size(), 10u);
  EXPECT_EQ(values["messages"][0]["id"], "m30");
  EXPECT_EQ(values["summary_text"], summary);
  EXPECT_EQ(values["goal"]["objective"], "ship");
  // One more than the step stored with the first checkpoint.
  EXPECT_EQ((*latest)->metadata["step"], 8);
  EXPECT_EQ((*latest)->metadata["writes"]["manual_compaction"]["summary_text"]["chars"], 1200);
  // The digest is taken over the summary's text, so a stored summary can be matched against this
  // record.
  EXPECT_EQ((*latest)->metadata["writes"]["manual_compaction"]["summary_text"]["sha256"], linvo::base::sha256_hex(summary));
  ASSERT_EQ(saver.list(graph::checkpoint_config("t1"))->size(), 2u);  // exactly one new checkpoint

  // Nothing to cut: no model call, nothing written.
  graph::MemorySaver small;
  Json few = graph::empty_checkpoint();
  // Five messages are fewer than the 10 to keep, so there is no place to cut.
  few["channel_values"] = {{"messages", filler(5, 4)}};
  ASSERT_TRUE(small.put(graph::checkpoint_config("t2"), few, Json{{"step", "x"}}, Json::object()).ok());
  // This model has no scripted turns at all, and the call count below confirms that it wasn't
  // asked.
  auto idle = std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{});
  auto none = run_sync(runtime::compact_thread_context(small, "t2", Summarizer::state_compactor(std::make_shared<Summarizer>(sidecar_settings(), idle))));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->compacted);
  EXPECT_EQ(none->reason, "not_enough_messages");
  EXPECT_EQ(idle->calls(), 0u);
  EXPECT_EQ(small.list(graph::checkpoint_config("t2"))->size(), 1u);
  // A null compactor is an error, unlike having nothing to cut, which is a success with compacted
  // set to false.
  auto disabled = run_sync(runtime::compact_thread_context(small, "t2", nullptr));
  EXPECT_FALSE(disabled.ok());
  // The one scripted answer of this summarizer is already used up; the missing checkpoint has to
  // be reported before any model call.
  auto missing = run_sync(runtime::compact_thread_context(small, "nope", Summarizer::state_compactor(summarizer)));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("Thread nope checkpoint not found"), std::string::npos);
}

}  // namespace
}  // namespace kestrum::agents::middlewares

namespace kestrum::agents::middlewares {
namespace {

// Checks the message text a user reads, the structured record beside it, and the id they share,
// for options given as a JSON list, as plain text, as null and not at all.
TEST(Clarification, TheRecordAndItsStableId) {
  struct Case {
    const char* name;
    Json args;
    std::string id;
    std::string text;
    std::string mode;
    std::size_t options;
  };
  // A text that parses as a JSON list gives its entries as options, any other text becomes a
  // single option, and null gives none. Having options selects "choice_with_other". Context goes
  // before the question, and an unknown type gets the same sign as a missing one.
  for (const auto& c : std::vector<Case>{
           {"json list options", {{"question", "Which?"}, {"clarification_type", "approach_choice"}, {"options", "[\"A\", \"B\"]"}},
            "c1", "\U0001F500 Which?\n\n  1. A\n  2. B", "choice_with_other", 2},
           {"text options", {{"question", "Which?"}, {"options", "not json"}}, "c1", "\u2753 Which?\n\n  1. not json",
            "choice_with_other", 1},
           {"null options, context", {{"question", "Q"}, {"options", nullptr}, {"context", "Because"}}, "c1",
            "\u2753 Because\n\nQ", "free_text", 0},
           {"unknown type", {{"question", "Q"}, {"clarification_type", "odd"}}, "c1", "\u2753 Q", "free_text", 0}}) {
    SCOPED_TRACE(c.name);
    auto out = ClarificationMiddleware::answer(graph::ToolCall{c.id, "ask_clarification", c.args}, Json::object());
    ASSERT_TRUE(out.command);
    // The jump to the end node stops the run, so the user's reply can start the next one.
    EXPECT_EQ(out.command->goto_node, "__end__");
    const Json m = out.command->update["messages"][0];
    EXPECT_EQ(m["content"], c.text);
    // Built from the call id, so answering the same call again gives the same message id and not a
    // second message.
    EXPECT_EQ(m["id"], "clarification:c1");
    const Json rec = m["artifact"]["human_input"];
    EXPECT_EQ(rec["request_id"], "clarification:c1");
    EXPECT_EQ(rec["input_mode"], c.mode);
    // The key may be absent when there are no options, which counts as 0 here.
    EXPECT_EQ(rec.contains("options") ? rec["options"].size() : 0u, c.options);
    EXPECT_EQ(rec["kind"], "human_input_request");
  }
  auto typed = ClarificationMiddleware::answer(graph::ToolCall{"c1", "ask_clarification", {{"question", "Q"}, {"clarification_type", "odd"}, {"context", nullptr}}}, Json::object());
  const Json rec = typed.command->update["messages"][0]["artifact"]["human_input"];
  // The record keeps the type as it was given, although the text falls back to the default sign. A
  // null context is treated the same way: kept in the record, left out of the text.
  EXPECT_EQ(rec["clarification_type"], "odd");
  EXPECT_TRUE(rec.contains("context") && rec["context"].is_null());
  EXPECT_EQ(typed.command->update["messages"][0]["content"], "\u2753 Q");
  // Without a call id: a digest of the text, the same for the same text.
  const std::string a = stable_clarification_id("", "\u2753 Q"), b = stable_clarification_id("", "\u2753 Q");
  EXPECT_EQ(a, b);
  // The prefix is followed by 16 characters of the digest.
  EXPECT_EQ(a.size(), std::string("clarification:").size() + 16);
  // Disabled: the agent goes on; other tools pass through.
  auto off = ClarificationMiddleware::answer(graph::ToolCall{"c2", "ask_clarification", {{"question", "Q"}}},
                                             Json{{"disable_clarification", true}});
  // No command means no jump to the end, so the model gets an ordinary tool message and continues.
  EXPECT_FALSE(off.command);
  EXPECT_EQ(off.message["id"], "clarification:c2");
  // The artifact may be missing or not an object, so each step is checked before the next one
  // looks inside it.
  EXPECT_FALSE(off.message.contains("artifact") && off.message["artifact"].is_object() && off.message["artifact"].contains("human_input"));
  ClarificationMiddleware mw;
  // The wrapper acts only on ask_clarification; a bash call reaches its handler and the answer
  // comes back unchanged.
  auto passed = run_sync(mw.wrap_tool_call(tool_request("bash", Json::object()), tool_answer(graph::tool_message("ran", "c1", "bash"))));
  EXPECT_EQ(passed->message["content"], "ran");
}

}  // namespace
}  // namespace kestrum::agents::middlewares
