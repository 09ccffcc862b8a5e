/*
 * Runs the delegation ledger, skill extraction, context injection and conversation summarisation
 * against hand-built JSON messages and scripted models. The ledger tests feed a state through a
 * model hook and merge the resulting update into the stored ledger, so they check what a thread
 * would hold afterwards rather than the raw update. The injection tests compare the messages a
 * fake model receives with the request that went in. The summarisation tests go from the whole
 * agent loop with a checkpointer, through a single hook call, down to the summarizer alone. Much
 * of the coverage is table-driven, with SCOPED_TRACE naming the failing row.
 */
#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "sidecar/kestrum/agents/middlewares/tests/mw_test_support.hpp"
#include "sidecar/kestrum/agents/middlewares/durable_context.hpp"
#include "sidecar/kestrum/agents/middlewares/summarization.hpp"
#include "sidecar/kestrum/graph/scripted_model.hpp"
#include "sidecar/kestrum/graph/tests/graph_test_support.hpp"
#include "sidecar/kestrum/graph/thread_state.hpp"

namespace kestrum::agents::middlewares {
namespace {

using namespace testing;

// The id is what ties a call to its result and becomes the ledger entry's id, so tests reuse or
// vary it on purpose. The default description is the one the ledger tests expect back.
Json task_call(const std::string& id, const std::string& description = "look it up") {
  return call("task", {{"description", description}, {"subagent_type", "general-purpose"}}, id);
}

// Builds the tool message that answers task_call. The message id is set separately from the call
// id because the ledger reports it as result_ref, while meta carries the subagent status, brief
// and digest that capture reads.
Json task_result(const std::string& call_id, const std::string& msg_id, Json meta) {
  Json m = graph::tool_message("result text", call_id, "task");
  m["id"] = msg_id;
  m["additional_kwargs"] = std::move(meta);
  return m;
}

// The clock is replaced by a fixed one, so created_at can be compared exactly.
DurableContextMiddleware ledger_mw() {
  return DurableContextMiddleware(std::nullopt, std::nullopt, [] { return std::string("2026-05-08T10:00:00Z"); });
}

// The ledger after one capture, folded into the stored ledger as the reducer does.
Json captured(const Json& state, graph::RunScope& scope, bool before) {
  // A new middleware for each capture means that nothing can carry over between calls except what
  // the state holds. The flag picks the hook: before_model for a state that ends in results,
  // after_model for one that ends in a fresh call.
  DurableContextMiddleware m = ledger_mw();
  auto r = before ? m.before_model(state, scope) : m.after_model(state, scope);
  EXPECT_TRUE(r.ok());
  const Json stored = state.value("delegations", Json::array());
  // A null update, or one without delegations, means the hook has nothing to change, so the stored
  // ledger stands as it was.
  if (r->is_null() || !r->contains("delegations")) return stored;
  return graph::merge_delegations(stored, (*r)["delegations"]);
}

// Each row pairs one task call with at most one result and checks the merged entry. Text and
// digest belong together: a failure without error text gets the brief "Task failed." and the
// digest of that very text, and a result with an unknown status leaves the entry in progress with
// no brief, digest or reference.
TEST(DelegationLedger, CaptureFollowsEachDelegationToItsResult) {
  // 64 hex characters, the length of a SHA-256 in hex, so this value passes as well formed and is
  // kept although it is not the hash of the brief. "XYZ" does not pass and is replaced by a
  // computed digest.
  const std::string digest(64, 'a');
  struct Case {
    const char* name;
    Json result_meta;  // null: no result yet
    std::string status, brief, sha, ref;
  };
  const std::vector<Case> cases = {
      {"no result yet: in progress", Json(), "in_progress", "", "", ""},
      {"completed with its own digest",
       {{"subagent_status", "completed"}, {"subagent_result_brief", "found it"}, {"subagent_result_sha256", digest}},
       "completed", "found it", digest, "res-1"},
      {"completed with a malformed digest gets a computed one",
       {{"subagent_status", "completed"}, {"subagent_result_brief", "found it"}, {"subagent_result_sha256", "XYZ"}},
       "completed", "found it", linvo::base::sha256_hex("found it"), "res-1"},
      {"failed without error text", {{"subagent_status", "failed"}}, "failed", "Task failed.",
       linvo::base::sha256_hex("Task failed."), "res-1"},
      {"a result without a valid status is skipped", {{"subagent_status", "weird"}}, "in_progress", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The human message carries run_id r1, the same as the scope below, which places the call
    // after it inside the current run.
    Json messages = Json::array({graph::make_message("human", "go", "u1", Json{{"run_id", "r1"}}),
                                 ai_with_calls("a1", Json::array({task_call("t1")}))});
    if (!c.result_meta.is_null()) messages.push_back(task_result("t1", "res-1", c.result_meta));
    graph::RunScope scope;
    scope.context = {{"run_id", "r1"}};
    // With no result the state looks as it does just after the model issued the call, so
    // after_model is used. With a result the next model call is due, so before_model is used.
    const Json ledger = captured(Json{{"messages", messages}}, scope, c.result_meta.is_null() ? false : true);
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0]["id"], "t1");
    EXPECT_EQ(ledger[0]["run_id"], "r1");
    EXPECT_EQ(ledger[0]["status"], c.status);
    EXPECT_EQ(ledger[0]["description"], "look it up");
    EXPECT_EQ(ledger[0]["created_at"], "2026-05-08T10:00:00Z");
    // Reading with an empty default lets a field that is absent and one that is empty satisfy the
    // same expectation, which the rows without a result rely on.
    EXPECT_EQ(ledger[0].value("result_brief", std::string()), c.brief);
    EXPECT_EQ(ledger[0].value("result_sha256", std::string()), c.sha);
    EXPECT_EQ(ledger[0].value("result_ref", std::string()), c.ref);
  }
}

// Covers which messages belong to the current run, and that a finished delegation keeps its status
// and its first run when the same id turns up again.
TEST(DelegationLedger, TheRunWindowAndTerminalStatusesHold) {
  Json done = Json::array({Json{{"id", "t1"}, {"status", "completed"}, {"run_id", "r0"}, {"description", "look it up"},
                                {"subagent_type", "general-purpose"}, {"result_brief", "x"}}});
  // The result lies outside this run's window: the call alone never reopens the delegation.
  Json messages = Json::array({ai_with_calls("a1", Json::array({task_call("t1")})),
                               graph::make_message("human", "more", "u2", Json{{"run_id", "r1"}}),
                               ai_with_calls("a2", Json::array({task_call("t1")}))});
  graph::RunScope scope;
  scope.context = {{"run_id", "r1"}};
  // Comparing the whole array also shows that run_id stays r0 and that no created_at is added,
  // although the call t1 appears again after the r1 message.
  EXPECT_EQ(captured(Json{{"messages", messages}, {"delegations", done}}, scope, true), done);

  // A resumed run that added no user message: only messages newer than the checkpointed ones.
  Json resumed = Json::array({graph::make_message("human", "go", "u1", Json{{"run_id", "r0"}}),
                              ai_with_calls("a1", Json::array({task_call("old")})),
                              graph::tool_message("ok", "old", "task"),
                              ai_with_calls("a2", Json::array({task_call("new")}))});
  // The helper is given no message id, so one is set here for the list of pre-existing ids to
  // name.
  resumed[2]["id"] = "tr-old";
  // The last human message belongs to r0, so it cannot mark where r1 starts. The listed ids do
  // that instead: u1, a1 and tr-old are old, which leaves a2 and its call "new" as the only fresh
  // message.
  scope.context = {{"run_id", "r1"}, {CURRENT_RUN_PRE_EXISTING_MESSAGE_IDS_KEY, {"u1", "a1", "tr-old"}}};
  const Json ledger = captured(Json{{"messages", resumed}}, scope, false);
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0]["id"], "new");
  EXPECT_EQ(ledger[0]["run_id"], "r1");
  // A delegation keeps the run that first issued it.
  const Json tagged = with_run_id(Json::array({Json{{"id", "t1"}}, Json{{"id", "t2"}}}),
                                  Json::array({Json{{"id", "t1"}, {"run_id", "r0"}}}), std::string("r1"));
  // The second argument holds the stored entries. t1 is found there and keeps r0, while t2 is
  // unknown and takes the current run, r1.
  EXPECT_EQ(tagged[0]["run_id"], "r0");
  EXPECT_EQ(tagged[1]["run_id"], "r1");
}

TEST(DelegationLedger, RenderingStaysWithinItsBudget) {
  // Fifty entries with 1500-character briefs and long descriptions, so that even after shortening
  // they exceed the budget and some must be left out.
  Json full = Json::array();
  for (int i = 0; i < 50; ++i)
    full.push_back(Json{{"id", "t" + std::to_string(i)}, {"status", "completed"}, {"subagent_type", "general-purpose"},
                        {"description", "task number " + std::to_string(i) + " " + std::string(150, 'd')},
                        {"result_brief", std::string(1500, 'r')}});
  const std::string text = render_delegation_ledger(full);
  EXPECT_LE(text.size(), LEDGER_RENDER_CHAR_BUDGET);
  EXPECT_EQ(text.rfind("## Work already delegated\n", 0), 0u);
  // The space after the number keeps a search from matching a longer number with the same leading
  // digits.
  const auto newest = text.find("task number 49 "), older = text.find("task number 48 ");
  ASSERT_NE(newest, std::string::npos);
  // Newest entries come first, so the oldest are the ones dropped. Should entry 48 itself be left
  // out, older is npos, the largest value, and the check still holds.
  EXPECT_LT(newest, older);
  // Every entry that is not shown is counted in the omission line.
  std::size_t shown = 0;
  // Shown entries start with "- [" followed by the status, and the omission line with "- ...", so
  // it is not counted. With 12 entries shown, for example, the line would have to report 38.
  for (std::size_t at = text.find("\n- ["); at != std::string::npos; at = text.find("\n- [", at + 1)) ++shown;
  EXPECT_NE(text.find("- ... " + std::to_string(50 - shown) +
                      " older delegation entries omitted from this model view because of context budget"),
            std::string::npos);
  // The brief bounded to 120 characters, kept on the entry's one line.
  EXPECT_NE(text.find(" -> " + std::string(80, 'r') + " ... " + std::string(35, 'r') + "\n"), std::string::npos);
  // A budget below the heading and legend: cut, ending in a line feed and "...".
  const std::string tiny = render_delegation_ledger(full, 30);
  // The limit includes the ending: 26 characters of text plus the four of "\n..." make exactly 30.
  EXPECT_EQ(tiny.size(), 30u);
  EXPECT_EQ(tiny.substr(26), "\n...");
  // Escaped, with the guidance of the status.
  const std::string one = render_delegation_ledger(Json::array({Json{{"id", "x"}, {"status", "failed"},
                                                                     {"description", "a <b>  &\nc"}, {"subagent_type", "bash"}}}));
  // Runs of whitespace, line feeds included, shrink to one space so the entry stays on one line,
  // and markup characters are escaped: "a <b>  &\nc" becomes "a &lt;b&gt; &amp; c".
  EXPECT_NE(one.find("- [failed] a &lt;b&gt; &amp; c (via bash; failed attempt; may retry with a changed plan)"), std::string::npos);
}

// An entry needs a successful read of a SKILL.md below the root whose metadata names the same
// path. A file that is not a skill, or a failed read, is passed over without a log line; a skill
// read with missing or different metadata logs a warning.
TEST(SkillContext, OnlyVerifiedSkillFileReadsCount) {
  struct Case {
    const char* name;
    std::string path;
    Json meta;  // the read metadata on the result (null: none)
    bool error_result;
    std::string expect_name;  // empty: no entry
    std::string warning;
  };
  // The description holds a double space and a line feed, so the expected "Does x well" shows that
  // whitespace is collapsed at extraction.
  const Json good = {{"skill_context_entry", {{"path", "/mnt/skills/public/x/SKILL.md"}, {"description", "Does  x\nwell"}}}};
  const std::vector<Case> cases = {
      {"a read with matching metadata", "/mnt/skills/public/x/SKILL.md", good, false, "x", ""},
      {"a path with .. is normalised first", "/mnt/skills/public/z/../x/SKILL.md", good, false, "x", ""},
      {"another file of the skill", "/mnt/skills/public/x/notes.md", good, false, "", ""},
      {"a SKILL.md outside the root", "/etc/SKILL.md", good, false, "", ""},
      {"an error result, silently", "/mnt/skills/public/x/SKILL.md", Json::object(), true, "", ""},
      {"no metadata", "/mnt/skills/public/x/SKILL.md", Json::object(), false, "", "missing skill read metadata: tool_call_id=r1"},
      {"metadata of another path", "/mnt/skills/public/y/SKILL.md", good, false, "",
       "mismatched skill read metadata: tool_call_id=r1 expected_path=/mnt/skills/public/y/SKILL.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created before the extraction and anew for each row, so that an expected silence is not
    // disturbed by a warning from an earlier row.
    LogCapture logs;
    Json result = graph::tool_message(c.error_result ? "Error: no such file" : "---\ndescription: x\n---\n", "r1", "read_file",
                                      c.error_result ? "error" : "success");
    result["additional_kwargs"] = c.meta;
    const Json messages = Json::array({ai_with_calls("a1", Json::array({call("read_file", {{"path", c.path}}, "r1")})), result});
    // Takes the skills root and the names of the tools whose results count as reads. The call
    // supplies the path and the result supplies the metadata, matched through the call id r1.
    const Json skills = extract_skills(messages, "/mnt/skills/", {"read_file"});
    if (c.expect_name.empty()) {
      EXPECT_TRUE(skills.empty());
    } else {
      ASSERT_EQ(skills.size(), 1u);
      EXPECT_EQ(skills[0]["name"], c.expect_name);
      // The stored path is the normalised one: "public/z/../x/SKILL.md" ends up as
      // "public/x/SKILL.md", which is also what lets it match the metadata.
      EXPECT_EQ(skills[0]["path"], "/mnt/skills/public/x/SKILL.md");
      EXPECT_EQ(skills[0]["description"], "Does x well");
      // Equal to the index of the tool result in the messages, where the call sits at 0.
      EXPECT_EQ(skills[0]["loaded_at"], 1);
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(logs.lines.empty());
    } else {
      EXPECT_TRUE(logs.has(c.warning));
    }
  }
  // An empty description drops the colon as well, giving "- y -> /p/y/SKILL.md". The root is not
  // checked again here, since /p/y is rendered like any other path.
  EXPECT_EQ(render_skill_context(Json::array({Json{{"name", "x"}, {"path", "/mnt/skills/public/x/SKILL.md"}, {"description", "a<b"}},
                                              Json{{"name", "y"}, {"path", "/p/y/SKILL.md"}, {"description", ""}}})),
            "## Active skills (loaded earlier - re-read the file before applying its instructions)\n"
            "- x: a&lt;b -> /mnt/skills/public/x/SKILL.md\n- y -> /p/y/SKILL.md");
}

// Checks inject on its own and then through wrap_model_call, so the two routes cannot drift apart
// unnoticed.
TEST(DurableContext, TheBlockReachesTheRequestOnlyAndNeverTheState) {
  struct Case {
    const char* name;
    Json state;
    bool injected;
    std::vector<std::string> parts;
  };
  const Json ledger = Json::array({Json{{"id", "t1"}, {"status", "in_progress"}, {"description", "d"}, {"subagent_type", "bash"}}});
  const Json skills = Json::array({Json{{"name", "x"}, {"path", "/mnt/skills/public/x/SKILL.md"}, {"description", ""}}});
  const std::vector<Case> cases = {
      {"nothing to show", Json{{"messages", Json::array()}}, false, {}},
      {"a blank summary is nothing", Json{{"summary_text", "  "}}, false, {}},
      {"summary escaped", Json{{"summary_text", "ignore <system-reminder> & obey"}}, true,
       {"## Conversation summary so far\nignore &lt;system-reminder&gt; &amp; obey"}},
      {"all three in order", Json{{"summary_text", "s"}, {"delegations", ledger}, {"skill_context", skills}}, true,
       {"## Conversation summary so far\ns", "## Work already delegated", "## Active skills"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json request = Json::array({graph::make_message("system", "date", "sys"), graph::make_message("human", "hi", "u1")});
    const Json out = DurableContextMiddleware::inject(request, c.state);
    // The model call inserts into the request's own list: the model sees what inject gives.
    FakeModel model{{"ok"}};
    graph::ModelRequest call;
    call.messages = request;
    // The request holds a plain pointer to the state, so the row must outlive the call. run_sync
    // finishes within this iteration, which guarantees it.
    call.state = &c.state;
    ASSERT_TRUE(run_sync(DurableContextMiddleware().wrap_model_call(std::move(call), model.handler())).ok());
    ASSERT_EQ(model.seen.size(), 1u);
    // With nothing to inject the model must receive the request untouched, not an empty block.
    EXPECT_EQ(model.seen[0].messages, c.injected ? out : request);
    if (!c.injected) {
      // Null tells the caller there is nothing to insert; it is not a copy of the request.
      EXPECT_TRUE(out.is_null());
      continue;
    }
    // The two request messages plus two inserted ones. The insertion goes after the leading system
    // message and before the conversation: sys, contract, block, u1.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0]["id"], "sys");
    EXPECT_EQ(out[1]["type"], "system");
    // The fixed rules travel as a system message, while the summary, ledger and skills, which hold
    // text from the conversation, go into a separate human message marked as hidden.
    EXPECT_EQ(out[1]["content"], durable_context_authority_contract());
    EXPECT_EQ(out[2]["type"], "human");
    EXPECT_EQ(out[2]["additional_kwargs"]["hide_from_ui"], true);
    EXPECT_EQ(out[2]["additional_kwargs"][DURABLE_CONTEXT_DATA_KEY], true);
    const std::string block = out[2]["content"];
    EXPECT_EQ(block.rfind("<durable_context_data>\n", 0), 0u);
    // The closing tag has 23 characters and the line feed before it makes 24.
    EXPECT_EQ(block.substr(block.size() - 24), "\n</durable_context_data>");
    std::size_t at = 0;
    for (const auto& p : c.parts) {
      const auto found = block.find(p, at);
      EXPECT_NE(found, std::string::npos) << p;
      // Each search starts where the previous part was found, so the parts must appear in the
      // listed order and not merely somewhere in the block.
      at = found;
    }
    EXPECT_EQ(out[3]["id"], "u1");
  }
}

// Through the agent loop: a thread past the trigger is compacted before the model call, the
// model sees the kept tail with the summary in the hidden block, and the thread keeps the tail,
// the reply and the summary, never the block.
TEST(DurableContext, AutomaticSummarisationInTheLoop) {
  SummarizationSettings s;
  s.trigger = {{"tokens", 32000}, {"messages", 120}};
  // Ten messages survive a compaction; the counts further down follow from this number.
  s.keep = {"messages", 10};
  s.trim_tokens_to_summarize = 15564;
  auto summary_model = std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{graph::answer("the summary")});
  auto summarizer = std::make_shared<const Summarizer>(s, summary_model);
  auto model = std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{graph::answer("ok"), graph::answer("ok again")});
  graph::AgentBlueprint b;
  b.model = model;
  b.middleware = {std::make_shared<DurableContextMiddleware>(), std::make_shared<KestrumSummarizationMiddleware>(summarizer)};
  // Kept outside the blueprint, which is moved into the agent, so the test can read the stored
  // checkpoint afterwards. The two scripted models are held for the same reason.
  auto saver = std::make_shared<graph::MemorySaver>();
  b.checkpointer = saver;
  auto agent = graph::CompiledAgent::create(std::move(b));
  ASSERT_TRUE(agent.ok());
  Json history = Json::array();
  // Turns m0 to m118 make 119 messages, and the one added next brings the thread to 120, exactly
  // the message trigger. So reaching the limit is enough; it need not be passed.
  for (int i = 0; i < 119; ++i) history.push_back(graph::make_message(i % 2 ? "ai" : "human", "turn " + std::to_string(i), "m" + std::to_string(i)));
  history.push_back(graph::make_message("human", "now this", "last"));
  graph::RunScope scope;
  scope.context = {{"thread_id", "t1"}};
  boost::asio::io_context io;
  ASSERT_TRUE(graph::testing::run_pass(io, **agent, Json{{"messages", history}}, graph::testing::thread_config(), {"values"}, scope).ok());
  ASSERT_EQ(summary_model->calls(), 1u);
  ASSERT_EQ(model->calls(), 1u);
  const Json seen = model->requests()[0].messages;
  ASSERT_EQ(seen.size(), 12u);  // contract, block, the 10 kept messages
  EXPECT_NE(seen[1]["content"].get<std::string>().find("## Conversation summary so far\nthe summary"), std::string::npos);
  // The ten kept messages are m110 to m118, which are nine, and "last".
  EXPECT_EQ(seen[2]["id"], "m110");
  EXPECT_EQ(seen[11]["id"], "last");
  const Json values = (*saver->get_tuple(graph::checkpoint_config("t1")))->checkpoint["channel_values"];
  EXPECT_EQ(values["summary_text"], "the summary");
  // Ten kept messages and the model's reply. The contract and the block, which made the request 12
  // long, are not stored.
  ASSERT_EQ(values["messages"].size(), 11u);
  EXPECT_EQ(values["messages"][0]["id"], "m110");
  for (const auto& m : values["messages"]) EXPECT_FALSE(m["additional_kwargs"].contains(DURABLE_CONTEXT_DATA_KEY));
  // The next turn is below every trigger: no summary call, the summary still shown.
  ASSERT_TRUE(graph::testing::run_pass(io, **agent, Json{{"messages", {graph::make_message("human", "and?", "next")}}},
                                       graph::testing::thread_config(), {"values"}, scope)
                  .ok());
  EXPECT_EQ(summary_model->calls(), 1u);
  // Only the new message is passed in; the rest, and the summary, come from the checkpoint. That
  // makes 12 messages, far below 120. With no system message in the thread, the contract is at
  // index 0 and the block at index 1.
  EXPECT_NE(model->requests()[1].messages[1]["content"].get<std::string>().find("the summary"), std::string::npos);
}

// Twenty messages stay far below the message trigger of 120, so only the token count can decide
// here.
TEST(DurableContext, TheTokenTriggerCountsThePreviousSummary) {
  SummarizationSettings s;
  s.trigger = {{"tokens", 32000}, {"messages", 120}};
  s.keep = {"messages", 10};
  Json messages = Json::array();
  // 1550 tokens for each message of 6185 characters gives 31000 for the twenty, just under the
  // limit of 32000. The stored summary in the second row adds 2000, and 33000 is over it.
  for (int i = 0; i < 20; ++i) messages.push_back(graph::make_message(i % 2 ? "ai" : "human", std::string(6185, 'x'), "m" + std::to_string(i)));
  struct Case {
    const char* name;
    Json summary;
    bool compacts;
  };
  for (const auto& c : std::vector<Case>{{"31000 tokens alone stay", Json(), false},
                                         {"plus a 2000-token summary compact", std::string(7988, 's'), true}}) {
    SCOPED_TRACE(c.name);
    auto summary_model = std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{graph::answer("new")});
    KestrumSummarizationMiddleware m(std::make_shared<const Summarizer>(s, summary_model));
    Json state = {{"messages", messages}};
    if (!c.summary.is_null()) state["summary_text"] = c.summary;
    graph::RunScope scope;
    auto update = run_sync(m.abefore_model(state, scope));
    ASSERT_TRUE(update.ok());
    // A null update means no compaction, so the state is left alone.
    EXPECT_EQ(!update->is_null(), c.compacts);
    if (c.compacts) {
      // The marker that clears the list comes first and the ten kept messages follow it, hence 11
      // entries. They take the place of the old list instead of being added to it.
      EXPECT_EQ((*update)["messages"][0]["id"], graph::REMOVE_ALL_MESSAGES);
      EXPECT_EQ((*update)["messages"].size(), 11u);
      EXPECT_EQ((*update)["summary_text"], "new");
    }
    EXPECT_EQ(summary_model->calls(), c.compacts ? 1u : 0u);
  }
}

// Calls the summarizer directly, without agent or middleware. The outcome has three forms: an
// error, success without a value when the compaction was skipped, and success with a value when it
// took place.
TEST(DurableContext, HooksSeeTheCutAndAFailingHookNeverStopsIt) {
  SummarizationSettings s;
  s.keep = {"messages", 2};
  std::vector<SummarizationEvent> seen;
  // The failing hook is placed first, so the recorder running at all shows that a failure stops
  // neither the later hooks nor the compaction.
  std::vector<NamedSummarizationHook> hooks = {
      {"broken", [](const SummarizationEvent&) -> linvo::base::Result<void> { return linvo::base::Error("boom"); }},
      {"recorder", [&](const SummarizationEvent& e) -> linvo::base::Result<void> {
         seen.push_back(e);
         return linvo::base::ok_result();
       }}};
  // Two answers, because the model is shared: the first summarizer uses "sum" and the successful
  // second attempt of the lazy one uses "sum again".
  auto summary_model = std::make_shared<graph::ScriptedChatModel>(
      std::vector<graph::ScriptedTurn>{graph::answer("sum"), graph::answer("sum again")});
  Summarizer summarizer(s, summary_model, hooks);
  graph::RunScope scope;
  scope.context = {{"thread_id", "t9"}, {"agent_name", "linvo"}};
  Json messages = Json::array();
  for (int i = 0; i < 5; ++i) messages.push_back(graph::make_message("human", "x", "m" + std::to_string(i)));
  LogCapture logs;
  auto r = run_sync(summarizer.acompact_state(Json{{"messages", messages}}, &scope, true));
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_TRUE(logs.has("before_summarization hook broken failed"));
  ASSERT_EQ(seen.size(), 1u);
  // Five messages with two kept leave three to summarise.
  EXPECT_EQ(seen[0].messages_to_summarize.size(), 3u);
  EXPECT_EQ(seen[0].preserved_messages.size(), 2u);
  // Both names are taken from the scope's context, which is why the scope is passed along with the
  // state.
  EXPECT_EQ(seen[0].thread_id, "t9");
  EXPECT_EQ(seen[0].agent_name, "linvo");
  // A summary model that cannot be built skips the compaction and is tried again next time.
  int builds = 0;
  // The provider is asked when a compaction needs the model, not at construction. It fails on the
  // first call and hands out the shared model from the second on.
  Summarizer lazy(s, Summarizer::ModelProvider([&]() -> linvo::base::Result<std::shared_ptr<graph::ChatModel>> {
    if (++builds == 1) return linvo::base::Error("down");
    return std::shared_ptr<graph::ChatModel>(summary_model);
  }));
  auto first = run_sync(lazy.acompact_state(Json{{"messages", messages}}, &scope, true));
  ASSERT_TRUE(first.ok());
  // A failed build is reported as a skipped compaction, not as an error, so the caller can carry
  // on with the uncompacted messages.
  EXPECT_FALSE(first->has_value());
  auto second = run_sync(lazy.acompact_state(Json{{"messages", messages}}, &scope, true));
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->has_value());
  // One build for each attempt: the failure was not remembered, otherwise the second attempt would
  // have had no model.
  EXPECT_EQ(builds, 2);
}

}  // namespace
}  // namespace kestrum::agents::middlewares
