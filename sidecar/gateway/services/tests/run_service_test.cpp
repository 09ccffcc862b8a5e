/*
 * Checks the steps that turn a run-creation request into a run configuration, and the refusals
 * they give. Most tests pass JSON straight to one step and compare the resulting JSON or the exact
 * error text, so they need no runtime loop and no run record. The checkpoint tests first store a
 * small history through a shared helper, then run the check against SQLite, in-memory and failing
 * savers. The goal evaluator test replaces a process-wide model slot and turns tracing on through
 * the environment, with a loopback server as collector; its fixture puts the slot back and resets
 * the tracing configuration.
 */
#include "sidecar/gateway/services/run_service.hpp"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/random.hpp"
#include "sidecar/kestrum/agents/lead_agent.hpp"
#include "sidecar/kestrum/config/tests/config_fixture.hpp"
#include "sidecar/kestrum/config/tracing_config.hpp"
#include "sidecar/kestrum/graph/agent.hpp"
#include "sidecar/kestrum/graph/sqlite_saver.hpp"
#include "sidecar/kestrum/graph/scripted_model.hpp"
#include "sidecar/kestrum/net/loopback_http.hpp"
#include "sidecar/kestrum/net/tests/fake_http_server.hpp"

namespace kestrum::gateway::services {
namespace {

using ::testing::ElementsAre;

// Null and an empty array both fall back to "values". A bare string becomes a list of one, and a
// list keeps its order and its names: "messages-tuple" comes out untranslated.
TEST(RunService, StreamModesNormalise) {
  EXPECT_THAT(normalize_stream_modes(nullptr), ElementsAre("values"));
  EXPECT_THAT(normalize_stream_modes(Json::array()), ElementsAre("values"));
  EXPECT_THAT(normalize_stream_modes("updates"), ElementsAre("updates"));
  EXPECT_THAT(normalize_stream_modes(Json::array({"messages-tuple", "values"})), ElementsAre("messages-tuple", "values"));
}

// Only a positive JSON integer counts as a limit: 250 stays, and 5000 is cut to the ceiling of
// 1000. The boolean true, the string "50", the float 50.0, 0 and -3 are not refused but replaced
// by the default of 100.
TEST(RunService, RecursionLimitIsClampedToTheCeiling) {
  struct Case {
    Json given;
    int want;
  } cases[] = {{true, 100}, {5000, 1000}, {"50", 100}, {0, 100}, {-3, 100}, {50.0, 100}, {250, 250}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.dump());
    auto config = build_run_config("t1", Json{{"recursion_limit", c.given}}, nullptr, std::nullopt, 1000);
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ((*config)["recursion_limit"], c.want);
    EXPECT_EQ((*config)["configurable"]["thread_id"], "t1");
  }
}

// The id is normalised before it is used, here to lower case with the underscore turned into a
// hyphen, and the one result goes to three places that must agree.
TEST(RunService, CustomAssistantNamesTheAgentEverywhere) {
  auto config = build_run_config("t1", nullptr, nullptr, std::string("My_Agent"), 1000);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ((*config)["configurable"]["agent_name"], "my-agent");
  EXPECT_EQ((*config)["context"]["agent_name"], "my-agent");
  EXPECT_EQ((*config)["run_name"], "my-agent");

  // The default assistant is no custom agent, so neither an agent name nor a run name is set for
  // it.
  auto lead = build_run_config("t1", nullptr, nullptr, std::string("lead_agent"), 1000);
  ASSERT_TRUE(lead.ok());
  EXPECT_FALSE((*lead)["configurable"].contains("agent_name"));
  EXPECT_FALSE(lead->contains("run_name"));

  // The space and the exclamation mark survive normalisation, so the id is refused. The message
  // quotes the id as the caller wrote it, not the normalised form.
  auto bad = build_run_config("t1", nullptr, nullptr, std::string("bad id!"), 1000);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "VALUE_ERROR:Invalid assistant_id 'bad id!': must contain only letters, digits, and hyphens after "
            "normalization.");
}

TEST(RunService, ContextWinsOverConfigurableAndDropsDunderKeys) {
  // Both sections are given on purpose: once a context is present, the caller's configurable is
  // dropped whole, so "a" disappears and only the server's thread id is left there.
  Json request = {{"configurable", {{"a", 1}, {"thread_id", "other"}}},
                  {"context", {{"__secret", 1}, {"linvo_execution_id", "e1"}}},
                  {"tags", {"x"}}};
  auto config = build_run_config("t1", request, Json{{"m", 1}}, std::nullopt, 1000);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ((*config)["configurable"], (Json{{"thread_id", "t1"}}));
  // Only the key with the leading double underscore is removed; linvo_execution_id passes, and the
  // thread id is added to the context as well.
  EXPECT_EQ((*config)["context"], (Json{{"linvo_execution_id", "e1"}, {"thread_id", "t1"}}));
  EXPECT_EQ((*config)["tags"], Json::array({"x"}));
  EXPECT_EQ((*config)["metadata"], (Json{{"m", 1}}));

  // Without a context the caller's configurable is kept, but its thread_id "other" still gives way
  // to the "t1" of the call. A request cannot point its run at another thread this way.
  auto plain = build_run_config("t1", Json{{"configurable", {{"a", 1}, {"thread_id", "other"}}}}, nullptr, std::nullopt, 1000);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)["configurable"], (Json{{"a", 1}, {"thread_id", "t1"}}));

  // A context that is not an object is an error rather than being ignored. Its code is
  // VALUE_ERROR, so a client would see the generic 500 and not a 400.
  EXPECT_TRUE(build_run_config("t1", Json{{"context", 5}}, nullptr, std::nullopt, 1000).is("VALUE_ERROR"));
}

TEST(RunService, ContextOverridesNeverReplaceRequestConfigValues) {
  // The context already holds a value for thinking_enabled, while the other override keys are
  // absent from both sections.
  Json config = {{"context", {{"thinking_enabled", false}}}, {"configurable", {{"thread_id", "t1"}}}};
  merge_run_context_overrides(config,
                              Json{{"thinking_enabled", true}, {"mode", "pro"}, {"github_token", "g"},
                                   {"non_interactive", true}, {"user_id", "u"}, {"other", 1}},
                              false);
  // The value from the request's config stays false although the override says true: the merge
  // fills gaps only.
  EXPECT_EQ(config["context"]["thinking_enabled"], false);
  // An ordinary override such as mode is written to both sections, whereas the token below goes
  // into the context alone and must stay out of configurable.
  EXPECT_EQ(config["context"]["mode"], "pro");
  EXPECT_EQ(config["configurable"]["mode"], "pro");
  EXPECT_EQ(config["context"]["github_token"], "g");
  EXPECT_FALSE(config["configurable"].contains("github_token"));
  // The last argument of the merge was false, so this internal-only key is dropped without an
  // error. The unknown key "other" goes the same way, since just a known set of keys is copied.
  EXPECT_FALSE(config["context"].contains("non_interactive"));
  EXPECT_EQ(config["context"]["user_id"], "u");
  EXPECT_FALSE(config["context"].contains("other"));

  // For an internal caller the merge leaves the flag in place. Stripping then removes it from both
  // sections, which matters because a copy left in either one would still reach the run.
  Json internal = {{"context", {{"non_interactive", true}}}, {"configurable", {{"non_interactive", true}}}};
  merge_run_context_overrides(internal, Json{{"non_interactive", true}}, true);
  EXPECT_EQ(internal["context"]["non_interactive"], true);
  strip_internal_context_keys(internal);
  EXPECT_FALSE(internal["context"].contains("non_interactive"));
  EXPECT_FALSE(internal["configurable"].contains("non_interactive"));
}

TEST(RunService, ServerOwnedMessageKeysAreKeptOnlyForInternalCallers) {
  // The innermost braces make one message object and the pair around them makes the array. With
  // one level fewer, nlohmann::json would read the role and content pairs as a single object
  // instead of a list.
  Json input = {{"messages",
                 {{{"role", "user"},
                   {"content", "你好"},
                   {"additional_kwargs", {{"original_user_content", "raw"}, {"keep", 1}}}}}}};
  auto external = normalize_input(input, false);
  ASSERT_TRUE(external.ok());
  const Json& m = (*external)["messages"][0];
  // The caller's role "user" becomes the graph's message type "human"; the content is unchanged.
  EXPECT_EQ(m["type"], "human");
  EXPECT_EQ(m["content"], "你好");
  // Only the server-owned key is taken out; the caller's own "keep" remains, so additional_kwargs
  // is filtered and not cleared.
  EXPECT_EQ(m["additional_kwargs"], (Json{{"keep", 1}}));
  auto internal = normalize_input(input, true);
  ASSERT_TRUE(internal.ok());
  EXPECT_EQ((*internal)["messages"][0]["additional_kwargs"]["original_user_content"], "raw");
  EXPECT_EQ(input["messages"][0]["additional_kwargs"]["original_user_content"], "raw");  // the caller's copy stays
}

// The thread's title rides with the input as it is, for the title channel.
TEST(RunService, TheInputMayCarryTheThreadsTitle) {
  auto r = normalize_input(Json{{"messages", {{{"role", "user"}, {"content", "你好"}}}}, {"title", "译者的标题"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["title"], "译者的标题");
  EXPECT_EQ((*r)["messages"][0]["type"], "human");
}

// Each refusal is compared as full text, because the part after the code is the detail the client
// is shown. In the last row the first message is valid and the second lacks a role, so the index
// in the error has to be 1: it is the position in the caller's list.
TEST(RunService, GraphInputRefusals) {
  struct Case {
    Json input;
    std::string error;
  } cases[] = {
      {Json{{"messages", Json::array()}, {"goto", "x"}},
       "HTTP_400:Unsupported input key 'goto': graph input may only carry messages, todos and title"},
      {Json{{"messages", Json::array()}, {"title", 5}}, "HTTP_400:Invalid input.title: a title must be a string"},
      {Json{{"messages", {{{"role", "wizard"}, {"content", "x"}}}}},
       "HTTP_400:Invalid message at input.messages[0]: Unexpected message type: 'wizard'. Use one of 'human', 'user', "
       "'ai', 'assistant', 'system', 'developer' or 'tool'."},
      {Json{{"messages", {{{"role", "user"}, {"content", "ok"}}, {{"content", "x"}}}}},
       "HTTP_400:Invalid message at input.messages[1]: Message dict must contain 'role' and 'content' keys, got "
       "{\"content\":\"x\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    auto r = normalize_input(c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(*normalize_input(nullptr), Json::object());
  EXPECT_TRUE(normalize_input(Json{{"todos", Json::array()}}).ok());
}

TEST(RunService, InternalCallerContextIsStampedByTheServer) {
  // The config arrives with identity claims already in it, in both sections, to show that what a
  // caller writes there does not survive the stamping.
  Json config = {{"context", {{"is_internal", false}, {"user_role", "admin"}}},
                 {"configurable", {{"authz_attributes", 1}}}};
  // The fields are positional: user id, system role, authentication source, owner override, OAuth
  // provider, OAuth id. The third one, "internal", is what makes internal() true; the role in
  // second place does not.
  RunCaller internal{"default", "internal", "internal", std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(inject_authenticated_user_context(config, internal, Json{{"channel_user_id", "c1"}}).ok());
  // The claimed false is overwritten with the server's own finding, and the claimed role and
  // authorisation attributes are removed.
  EXPECT_EQ(config["context"]["is_internal"], true);
  EXPECT_EQ(config["context"]["channel_user_id"], "c1");
  EXPECT_FALSE(config["context"].contains("user_role"));
  EXPECT_FALSE(config["configurable"].contains("authz_attributes"));

  Json other = Json::object();
  // An ordinary session user sends the same channel_user_id as the internal caller above. This
  // time it is left out, and the user id and OAuth provider come from the authenticated caller.
  RunCaller user{"u1", "user", "session", std::nullopt, std::string("github"), std::string("9")};
  ASSERT_TRUE(inject_authenticated_user_context(other, user, Json{{"channel_user_id", "c1"}}).ok());
  EXPECT_EQ(other["context"]["user_id"], "u1");
  EXPECT_EQ(other["context"]["is_internal"], false);
  EXPECT_FALSE(other["context"].contains("channel_user_id"));
  EXPECT_EQ(other["context"]["oauth_provider"], "github");

  // There is no object to stamp the identity into, so the step fails instead of letting the run go
  // on without it.
  Json broken = {{"context", 3}};
  EXPECT_TRUE(inject_authenticated_user_context(broken, user, nullptr).is("TYPE_ERROR"));
}

TEST(RunService, RefusalsBecomeTheirAnswers) {
  auto r = refusal_response(http_error(409, "Thread t already has an active run"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"detail":"Thread t already has an active run"})");
  // A code outside the HTTP family gives a plain text body without the detail, so internal error
  // text does not reach the client.
  auto generic = refusal_response(linvo::base::make_error("VALUE_ERROR", "x"));
  EXPECT_EQ(generic.status, 500);
  EXPECT_EQ(generic.body, "Internal Server Error");
  // These are the statuses the service refuses with. Each one has to survive the way from number
  // to error code and back to the answer's status.
  for (int status : {400, 404, 409, 500, 501, 503}) {
    const auto refusal = http_error(status, "why");
    EXPECT_EQ(refusal.text(), "HTTP_" + std::to_string(status) + ":why");
    EXPECT_EQ(refusal_response(refusal).status, status);
  }
  // A text that merely reads like a refusal is none: its code was not given by this layer.
  EXPECT_EQ(refusal_response(linvo::base::Error("HTTP_4XX:x")).status, 500);
}

// A saver whose every read and write fails.
class FailingSaver final : public graph::Checkpointer {
 public:
  linvo::base::Result<std::optional<graph::CheckpointTuple>> get_tuple(const Json&) override { return fail(); }
  linvo::base::Result<std::vector<graph::CheckpointTuple>> list(const Json&, const graph::CheckpointListOptions&) override {
    return fail();
  }
  linvo::base::Result<Json> put(const Json&, const Json&, const Json&, const Json&) override { return fail(); }
  linvo::base::Result<void> put_writes(const Json&, const std::vector<graph::PendingWrite>&, const std::string&) override {
    return fail();
  }
  linvo::base::Result<void> delete_thread(const std::string&) override { return fail(); }

 private:
  // Returns a bare Error, which converts to the Result type of each override, so one helper serves
  // them all.
  static linvo::base::Error fail() { return linvo::base::make_error("SQLITE_ERROR", "disk I/O error"); }
};

// Thread t1 holds two checkpoints in the root namespace and one in "sub"; t2 holds none.
struct StoredCheckpoints {
  // Ids as stored: `latest` has `older` as its parent, and `sub` starts a history of its own.
  std::string older, latest, sub;
};

// Fills a saver through its public put, so the same history can be laid down in either kind of
// saver. A failed put is reported by an EXPECT and does not stop the helper.
StoredCheckpoints store_checkpoints(graph::Checkpointer& saver) {
  StoredCheckpoints ids;
  const auto put = [&](const std::string& ns, const Json& parent, Json values) {
    Json cp = graph::empty_checkpoint();
    cp["channel_values"] = std::move(values);
    Json config = graph::checkpoint_config("t1", ns);
    // The parent is named by the checkpoint_id of the config handed to put; the new checkpoint's
    // own id is already inside `cp`. A null parent leaves the key out and starts a new history.
    if (parent.is_string()) config["configurable"]["checkpoint_id"] = parent;
    auto stored = saver.put(config, cp, Json{{"step", 1}}, Json::object());
    EXPECT_TRUE(stored.ok()) << stored.error();
    return cp["id"].get<std::string>();
  };
  const Json messages = Json::array({graph::make_message("human", "第一段", "h1"), graph::make_message("ai", "one", "a1")});
  ids.older = put("", nullptr, Json{{"messages", messages}, {"title", "旧"}});
  ids.latest = put("", ids.older, Json{{"messages", messages}, {"title", "新"}});
  // Written after both root checkpoints, so a check that ignored the namespace would take this one
  // for the thread's latest.
  ids.sub = put("sub", nullptr, Json{{"messages", messages}});
  return ids;
}

// The check that a named checkpoint exists reads the thread's latest where it is the one named,
// and the named one otherwise: on a table of requests, over both savers, the answer and the run
// configuration are the ones of the former road, which read the named checkpoint whole.
TEST(RunService, TheCheckpointCheckAnswersAsTheWholeReadDid) {
  // The random name keeps test processes running side by side from sharing one database file.
  const auto file = std::filesystem::temp_directory_path() / ("run-service-cp-" + linvo::base::uuid_v4() + ".db");
  auto opened = graph::SqliteSaver::open(file.string());
  ASSERT_TRUE(opened.ok()) << opened.error();
  struct Saver {
    const char* name;
    std::shared_ptr<graph::Checkpointer> saver;
  };
  const std::vector<Saver> savers = {{"sqlite", std::make_shared<graph::SqliteSaver>(std::move(*opened))},
                                     {"memory", std::make_shared<graph::MemorySaver>()}};
  for (const auto& sv : savers) {
    SCOPED_TRACE(sv.name);
    const StoredCheckpoints ids = store_checkpoints(*sv.saver);
    // The defaults let a row state only what differs: thread t1, no id, a null checkpoint and an
    // empty configuration. Rows are filled by position, so the order of the fields matters.
    struct Case {
      std::string name;
      std::string thread = "t1";
      std::optional<std::string> checkpoint_id;
      Json checkpoint;
      Json config = Json::object();
    };
    // The rows cover both places an id can come from, the body and its checkpoint object, and the
    // cases where thread or namespace disagree with it. For example, `ids.sub` exists on t1, but
    // the row that names it without a namespace looks for it under the root.
    const std::vector<Case> cases = {
        {"nothing named"},
        {"the latest by id", "t1", ids.latest},
        {"an older one by id", "t1", ids.older},
        {"an unknown id", "t1", std::string("no-such-checkpoint")},
        {"an id on a thread without checkpoints", "t2", ids.latest},
        {"the latest in the checkpoint", "t1", std::nullopt, Json{{"thread_id", "t1"}, {"checkpoint_id", ids.latest}}},
        {"the checkpoint's id wins over the body's", "t1", ids.older, Json{{"checkpoint_id", ids.latest}}},
        {"an empty id in the checkpoint keeps the body's", "t1", ids.older, Json{{"checkpoint_id", ""}}},
        {"another namespace's latest", "t1", std::nullopt, Json{{"checkpoint_id", ids.sub}, {"checkpoint_ns", "sub"}}},
        {"the root's latest under another namespace", "t1", std::nullopt,
         Json{{"checkpoint_id", ids.latest}, {"checkpoint_ns", "sub"}}},
        {"another namespace's under the root", "t1", ids.sub},
        {"a checkpoint map", "t1", ids.latest, Json{{"checkpoint_map", {{"", ids.latest}}}}},
        {"another thread's checkpoint", "t1", ids.latest, Json{{"thread_id", "t2"}}},
        {"a checkpoint that is no object", "t1", ids.latest, Json("text")},
        {"a configurable that is no object", "t1", ids.latest, nullptr, Json{{"configurable", 7}}},
        {"a configuration kept beside", "t1", ids.latest, nullptr, Json{{"configurable", {{"mode", "pro"}}}, {"x", 1}}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      RunCreateRequest body;
      body.checkpoint_id = c.checkpoint_id;
      body.checkpoint = c.checkpoint;
      // Each road gets its own copy, because both write into the configuration they are given.
      Json now = c.config, before = c.config;
      const auto answer = apply_checkpoint_to_run_config(now, body, c.thread, sv.saver.get());
      const auto former = TEST_former_apply_checkpoint_to_run_config(before, body, c.thread, sv.saver.get());
      // Success is folded into the string "ok", so one comparison covers a differing outcome as
      // well as a differing error text.
      EXPECT_EQ(answer.ok() ? std::string("ok") : answer.error(), former.ok() ? std::string("ok") : former.error());
      // Compared after refusals too: whatever a refused request leaves in its configuration has to
      // match as well.
      EXPECT_EQ(now, before);
    }
  }
  // No saver, or one that fails: the same refusals.
  RunCreateRequest body;
  body.checkpoint_id = "c1";
  FailingSaver failing;
  // A null saver stands for a checkpointer that is not there and gives 503; one whose reads fail
  // gives 500. The casts give both list elements the same pointer type, without which the loop's
  // list would not compile.
  for (graph::Checkpointer* saver : {static_cast<graph::Checkpointer*>(nullptr), static_cast<graph::Checkpointer*>(&failing)}) {
    Json now = Json::object(), before = Json::object();
    const auto answer = apply_checkpoint_to_run_config(now, body, "t1", saver);
    const auto former = TEST_former_apply_checkpoint_to_run_config(before, body, "t1", saver);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), former.error());
    // The saver's own "disk I/O error" must not show through; the client gets the fixed detail.
    EXPECT_EQ(answer.error(), saver ? "HTTP_500:Failed to validate checkpoint" : "HTTP_503:Checkpointer not available");
    EXPECT_EQ(now, before);
  }
  // With an error_code the removal does not throw, so a file that cannot be deleted is left behind
  // instead of failing the test.
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

// The check of the latest checkpoint parses it once, and the run's own read of the latest that
// follows it takes that parse (a read leaving the messages out would have it parsed again).
TEST(RunService, TheCheckpointCheckLeavesItsParseToTheRunsRead) {
  const auto file = std::filesystem::temp_directory_path() / ("run-service-kept-" + linvo::base::uuid_v4() + ".db");
  auto opened = graph::SqliteSaver::open(file.string());
  ASSERT_TRUE(opened.ok()) << opened.error();
  graph::SqliteSaver& saver = *opened;
  const StoredCheckpoints ids = store_checkpoints(saver);
  RunCreateRequest body;
  body.checkpoint_id = ids.latest;
  Json config = Json::object();
  // The counter runs for the saver's whole life, so the checks below use the difference from this
  // point.
  const std::uint64_t parses = saver.TEST_latest_parses();
  ASSERT_TRUE(apply_checkpoint_to_run_config(config, body, "t1", &saver).ok());
  EXPECT_EQ(saver.TEST_latest_parses() - parses, 1u);
  // The empty list asks for nothing to be left out, so this read can be served from the parse the
  // check has just made; the count stays at one.
  auto run_read = saver.latest_tuple_leaving_out(graph::checkpoint_config("t1"), {});
  ASSERT_TRUE(run_read.ok() && *run_read);
  EXPECT_EQ(saver.TEST_latest_parses() - parses, 1u);
  EXPECT_EQ((*run_read)->checkpoint["channel_values"]["messages"].size(), 2u);
  // An older checkpoint is read by its id, and the latest is not parsed again for it.
  body.checkpoint_id = ids.older;
  ASSERT_TRUE(apply_checkpoint_to_run_config(config, body, "t1", &saver).ok());
  EXPECT_EQ(saver.TEST_latest_parses() - parses, 1u);
  // The configuration is reused from the first check, so this also shows that the earlier id is
  // replaced.
  EXPECT_EQ(config["configurable"]["checkpoint_id"], ids.older);
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

// The goal evaluator is called outside the agent's middleware chain, so with tracing enabled it
// reports its own calls, under its own trace name; with tracing off the factory's model is the
// plain one and the collector hears nothing.
struct GoalEvaluatorTracing : kestrum::config::testing::ConfigTest {
  // Writes a configuration whose only model profile is "zh-en", the one a factory without a model
  // name has to fall back to.
  GoalEvaluatorTracing() {
    write_config(std::string(kestrum::config::testing::kSandbox) + "models:\n  - name: zh-en\n    use: a:b\n    model: x\n");
    // The slot is shared by the whole process, and the test puts in a lambda that refers to its
    // own local variables. It has to be put back before another test could call it.
    saved_ = agents::lead_agent_slots().create_chat_model;
    config::reset_tracing_config();
  }
  ~GoalEvaluatorTracing() override {
    agents::lead_agent_slots().create_chat_model = saved_;
    config::reset_tracing_config();
  }
  agents::CreateChatModelFn saved_;
};

TEST_F(GoalEvaluatorTracing, EvaluatorCallsReachTheCollectorOnlyWhenTracingIsOn) {
  // One server plays both tracing backends and tells them apart by path: /smith for LangSmith and
  // /fuse for Langfuse, the prefixes set in the environment below. A request to another path gets
  // a 500.
  net::testing::FakeHttpServer collector([](const net::testing::CapturedRequest& r) {
    if (r.target == "/fuse/api/public/ingestion") return net::testing::http_reply(207, "application/json", "{}");
    if (r.target == "/smith/runs") return net::testing::http_reply(202, "application/json", "{}");
    return net::testing::http_reply(500, "text/plain", "no");
  });
  const Json goal = {{"objective", "Translate claim 1"}, {"status", "active"}};
  const Json messages = Json::array({{{"type", "human"}, {"content", "翻译权利要求1"}},
                                     {{"type", "ai"}, {"content", "Claim 1: A device comprising..."}}});
  // The pass without tracing has to come first: the variables are set in the second pass and stay
  // set for the rest of the loop.
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "tracing on" : "tracing off");
    if (on) {
      env().set("LANGSMITH_TRACING", "true");
      env().set("LANGSMITH_API_KEY", "ls-key");
      env().set("LANGSMITH_ENDPOINT", collector.url("/smith"));
      env().set("LANGFUSE_TRACING", "true");
      env().set("LANGFUSE_PUBLIC_KEY", "pk");
      env().set("LANGFUSE_SECRET_KEY", "sk");
      env().set("LANGFUSE_BASE_URL", collector.url("/fuse"));
      // Drops the tracing settings held from before, so that the variables just set take effect.
      config::reset_tracing_config();
    }
    std::shared_ptr<graph::ChatModel> plain;
    std::optional<agents::ChatModelRequest> asked;
    // Stands in for the real model creation: it records what was asked for and keeps the model it
    // made, so the checks below can look at both.
    agents::lead_agent_slots().create_chat_model =
        [&](const agents::ChatModelRequest& r) -> linvo::base::Result<std::shared_ptr<graph::ChatModel>> {
      asked = r;
      plain = std::make_shared<graph::ScriptedChatModel>(
          std::vector<graph::ScriptedTurn>{{R"({"satisfied": true, "blocker": "none", "reason": "done", "evidence_summary": "claim 1"})"}},
          "zh-en-model");
      return plain;
    };
    http::TraceMetadataArgs trace;
    trace.thread_id = "thread-9";
    trace.user_id = "u-1";
    trace.assistant_id = "lead_agent";
    // The factory is made and called at once. The trace still names "lead_agent" as the assistant,
    // which the recorded metadata further down must not repeat.
    auto model = goal_evaluator_model_factory(std::nullopt, trace)();
    ASSERT_TRUE(model.ok()) << model.error();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->name, "zh-en");
    EXPECT_FALSE(asked->thinking_enabled);
    if (!on) {
      // The very same object comes back, so with tracing off nothing is wrapped around the model.
      EXPECT_EQ(*model, plain);
    }

    // An optional, because a Result has no default value to start from; it also shows whether the
    // coroutine got as far as storing one.
    std::optional<linvo::base::Result<runtime::GoalEvaluation>> evaluated;
    ASSERT_TRUE(net::run_to_end([&]() -> boost::asio::awaitable<void> {
                  evaluated.emplace(co_await runtime::evaluate_goal_completion(goal, messages, *model));
                }).ok());
    ASSERT_TRUE(evaluated && evaluated->ok()) << (evaluated ? evaluated->error() : "no result");
    EXPECT_TRUE((**evaluated).satisfied);

    // Read without waiting, so both reports must have arrived by the time run_to_end returns. The
    // count of two below also relies on the first pass having sent nothing, since the collector
    // serves both passes.
    const auto seen = collector.requests();
    if (!on) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/smith/runs");
    const Json run = Json::parse(seen[0].body);
    // The run carries the model's own name, "zh-en-model", while the tag checked below carries the
    // profile name, "zh-en".
    EXPECT_EQ(run["name"], "zh-en-model");
    EXPECT_THAT(run["inputs"]["messages"][1]["content"].get<std::string>(), ::testing::HasSubstr("Translate claim 1"));
    EXPECT_THAT(run["outputs"]["messages"][0]["content"].get<std::string>(), ::testing::HasSubstr("\"satisfied\": true"));
    const Json metadata = run["extra"]["metadata"];
    // The evaluator's name replaces the assistant given in the trace, while the thread and the
    // user are passed on as session id and user id. Its calls thus stay with the conversation but
    // can be told apart from the agent's.
    EXPECT_EQ(metadata["langfuse_trace_name"], "goal_evaluator");
    EXPECT_EQ(metadata["langfuse_session_id"], "thread-9");
    EXPECT_EQ(metadata["langfuse_user_id"], "u-1");
    EXPECT_EQ(metadata["langfuse_tags"], Json::array({"model:zh-en"}));
    EXPECT_EQ(seen[1].target, "/fuse/api/public/ingestion");
    EXPECT_EQ(Json::parse(seen[1].body)["batch"][0]["body"]["name"], "goal_evaluator");
  }
}

}  // namespace
}  // namespace kestrum::gateway::services
