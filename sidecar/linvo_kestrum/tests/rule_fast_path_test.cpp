/*
 * Checks how the distillation fast path steers a run through its tool calls, from activation and
 * call repair to payload compaction and the closing receipt. The earlier tests drive
 * LinvoRuleFastPathMiddleware directly with made-up message histories, while the last two run
 * compiled agents against a scripted model. Both kinds rely on the same payload strings: the
 * source document makes the scan index due, the index names the batches, and agreeing counts lead
 * to the receipt. Results can also pass between middleware instances through the process-wide
 * RuleReceiptJournal, so the tests that count or feed its entries clear it before and after.
 */
#include "sidecar/linvo_kestrum/rule_fast_path.hpp"

#include <gtest/gtest.h>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/linvo_kestrum/agent_factory.hpp"
#include "sidecar/kestrum/agents/middleware_chain.hpp"
#include "sidecar/kestrum/graph/human_in_the_loop.hpp"
#include "sidecar/kestrum/graph/scripted_model.hpp"
#include "sidecar/kestrum/graph/tests/graph_test_support.hpp"

namespace linvo_kestrum {
namespace {

namespace graph = kestrum::graph;
namespace agents = kestrum::agents;
using graph::testing::FakeTool;

// Ends in the same token, tok-1, that fast_path() hands the middleware. The expected paths below
// are built from this directory, so the two have to change together.
const std::string kDir = "/mnt/user-data/outputs/linvo-intake/tok-1";

// Runs one coroutine to completion on an io_context of its own, so a plain test body can call the
// middleware's asynchronous hooks and get the value back.
template <class T>
T run_sync(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  // An optional lets T be a type without a default constructor; it stays empty until the coroutine
  // has finished.
  std::optional<T> out;
  // Capturing by reference is sound here because io.run() below does not return until the
  // coroutine is done, so out and a outlive it.
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(a)); },
                        [](std::exception_ptr e) {
                          // An exception rethrown in the completion handler comes out of io.run().
                          // The failure therefore reaches the test, and the dereference of out
                          // below is not reached with nothing in it.
                          if (e) std::rethrow_exception(e);
                        });
  io.run();
  return std::move(*out);
}

// Distillation is switched on by default, so most tests need no activating message; the objective
// used here does not carry the 【蒸馏规则】 marker. Passing distill as false leaves activation to the
// objective and the messages. An empty exec means that no journal entry is kept or read.
std::shared_ptr<LinvoRuleFastPathMiddleware> fast_path(bool distill = true, Json progress = Json::object(),
                                                       const std::string& exec = "") {
  return std::make_shared<LinvoRuleFastPathMiddleware>("整理规则", "tok-1", std::move(progress), exec, distill);
}

// Builds an AI message holding a single tool call. Without msg_id the message id comes from the
// call id, so call "h0" sits in message "ai-h0" and messages with different calls keep different
// ids.
Json ai_call(const std::string& id, const std::string& name, Json args, const std::string& msg_id = "") {
  Json m = graph::make_message("ai", "", msg_id.empty() ? "ai-" + id : msg_id);
  m["tool_calls"] = Json::array({graph::ToolCall{id, name, std::move(args)}.dump()});
  return m;
}

// Once this payload is in the history, the read of the scan index is due. Its 40 rows become the
// source row count in the receipts built from tool payloads.
const std::string kSource = R"({"kind": "rule_source_doc", "rows": 40, "complete": true})";
// Names three batches, so the read that is due is the first of them whose payload is not yet in
// the history.
const std::string kManifest =
    R"({"cause_batch_files": ["rule_scan_batch_01.json", "rule_scan_batch_02.json", "rule_scan_batch_03.json"]})";
// The payload of batch n, which is recognised by its batch_no: batch(2) counts as having read
// rule_scan_batch_02.json.
std::string batch(int n) { return "{\"batch_no\": " + std::to_string(n) + ", \"cause_clusters\": [{\"k\": 1}]}"; }

// Turns each result into an AI call followed by its tool message, so result i (from 0) lands at
// index 2*i+1. With source, manifest, batch 1 and batch 2, the tool messages sit at 1, 3, 5 and 7;
// the compaction test relies on these positions.
Json history_messages(std::vector<std::string> results) {
  Json out = Json::array();
  int i = 0;
  for (auto& r : results) {
    const std::string id = "h" + std::to_string(i++);
    out.push_back(ai_call(id, "read_file", {{"path", "x"}}));
    out.push_back(graph::tool_message(r, id, "read_file"));
  }
  return out;
}

TEST(RuleFastPath, ActivationFollowsTheObjectiveOrTheLatestVisibleUserTurn) {
  struct Case {
    const char* name;
    std::string objective;
    Json messages;
    bool active;
  };
  Json hidden = graph::make_message("human", "/linvo-cat 蒸馏", "u2", Json{{"hide_from_ui", true}});
  // The slash case shows that leading blanks and a line break after the command are accepted. The
  // /linvo-catalog case shows that sharing a prefix with the command is not enough.
  for (const auto& c : std::vector<Case>{
           {"objective marker", "【蒸馏规则】整理", Json::array(), true},
           {"slash turn", "整理", Json::array({graph::make_message("human", "  /linvo-cat\n请蒸馏", "u1")}), true},
           {"a later plain turn decides", "整理",
            Json::array({graph::make_message("human", "/linvo-cat", "u1"), graph::make_message("human", "hi", "u3")}), false},
           {"a hidden message never decides", "整理",
            Json::array({graph::make_message("human", "hello", "u1"), hidden}), false},
           {"another skill", "整理", Json::array({graph::make_message("human", "/linvo-catalog x", "u1")}), false}}) {
    SCOPED_TRACE(c.name);
    // Distillation is passed as false, so an active result can come from nothing but the objective
    // or the messages of the case.
    auto m = std::make_shared<LinvoRuleFastPathMiddleware>(c.objective, "tok-1", Json::object(), "", false);
    const Json state = {{"messages", c.messages}};
    graph::ToolRequest q;
    q.call = graph::ToolCall{"c1", "read_file", {{"path", "/a"}}};
    // The request holds a pointer to the state, so state must live until run_sync has returned.
    q.state = &state;
    (void)run_sync(m->wrap_tool_call(q, [](graph::ToolRequest r) -> graph::Task<graph::ToolOutput> {
      co_return graph::ToolOutput{graph::tool_message("ok", r.call.id, r.call.name), std::nullopt};
    }));
    // The flag is read after a tool call has gone through the hook, since that is where the
    // messages in the state get looked at.
    EXPECT_EQ(m->active(), c.active);
  }
}

// At a model call the state's newest visible user turn decides; the request's own messages only
// when the state has none.
TEST(RuleFastPath, AtAModelCallTheStatesNewestUserTurnDecidesBeforeTheRequests) {
  const Json slash = graph::make_message("human", "/linvo-cat 请蒸馏", "u1");
  const Json plain = graph::make_message("human", "hi", "u2");
  const Json hidden = graph::make_message("human", "/linvo-cat", "u3", Json{{"hide_from_ui", true}});
  struct Case {
    const char* name;
    Json request, state;
    bool active;
  };
  // The two hidden cases use a slash command as the hidden text. If hidden messages counted, these
  // cases would come out active, so the expected false really tests the filter. In the case
  // without state, the request ends with the slash turn, and the last turn wins.
  for (const auto& c : std::vector<Case>{
           {"the state's plain turn after the request's slash", Json::array({slash}), Json::array({plain}), false},
           {"the state's slash turn after the request's plain", Json::array({plain}), Json::array({slash}), true},
           {"no state: the request decides", Json::array({plain, slash}), Json::array(), true},
           {"a hidden state turn: the request decides", Json::array({plain}), Json::array({hidden}), false},
           {"nothing visible", Json::array({hidden}), Json::array({hidden}), false}}) {
    SCOPED_TRACE(c.name);
    auto m = std::make_shared<LinvoRuleFastPathMiddleware>("整理", "tok-1", Json::object(), "", false);
    const Json state = {{"messages", c.state}};
    graph::ModelRequest q;
    q.messages = c.request;
    q.state = &state;
    (void)run_sync(m->wrap_model_call(q, [](graph::ModelRequest) -> graph::Task<graph::ModelResponse> {
      co_return graph::ModelResponse{Json::array({graph::make_message("ai", "ok", "a1")})};
    }));
    EXPECT_EQ(m->active(), c.active);
  }
}

TEST(RuleFastPath, ExploratoryReadsBecomeTheReadThatIsDue) {
  auto m = fast_path();
  struct Case {
    const char* name;
    std::vector<std::string> results;
    graph::ToolCall call;
    std::string expected_name;
    Json expected_args;  // null: unchanged
  };
  // The full arguments expected of a rewritten read. The original arguments are replaced, not
  // merged: the name that describe_skill was given is gone, and the call becomes a read_file.
  const Json index_read = {{"path", kDir + "/rule_scan_index.json"}, {"description", "按规则快路径读取下一份完整扫描数据"}};
  // A rewritten bash call stays a bash call: its command becomes a cat of the due file, and other
  // arguments such as timeout survive. The staging script is left alone although the index is
  // still due, because rewriting it would lose a step of the work. With batches 1 and 2 in the
  // history, the next read is batch 03; with all three there, even an ls passes unchanged.
  for (const auto& c : std::vector<Case>{
           {"no source marker yet", {"hello"}, {"c", "read_file", {{"path", "/mnt/x/rule_scan_index.json"}}}, "read_file", Json()},
           {"source, no manifest: read_file", {kSource}, {"c", "read_file", {{"path", "/mnt/skills/a.md"}}}, "read_file", index_read},
           {"source, no manifest: domain probe", {kSource}, {"c", "describe_skill", {{"name", "linvo-cat"}}}, "read_file", index_read},
           {"source, no manifest: bash", {kSource}, {"c", "bash", {{"command", "ls /mnt"}, {"timeout", 5}}}, "bash",
            Json{{"command", "cat \"" + kDir + "/rule_scan_index.json\""}, {"description", "按规则快路径读取下一份完整扫描数据"}, {"timeout", 5}}},
           {"staging script is never rewritten", {kSource}, {"c", "bash", {{"command", "python stage_rule_proposals.py --batch 1"}}}, "bash", Json()},
           {"next unread batch", {kSource, kManifest, batch(1), batch(2)}, {"c", "bash", {{"command", "head -3 notes"}}}, "bash",
            Json{{"command", "cat \"" + kDir + "/rule_scan_batch_03.json\""}, {"description", "按规则快路径读取下一份完整扫描数据"}}},
           {"no probe marker", {kSource, kManifest, batch(1)}, {"c", "bash", {{"command", "python run.py"}}}, "bash", Json()},
           {"all batches seen", {kSource, kManifest, batch(1), batch(2), batch(3)}, {"c", "bash", {{"command", "ls /mnt"}}}, "bash", Json()}}) {
    SCOPED_TRACE(c.name);
    const Json msgs = history_messages(c.results);
    const auto out = m->repair_call(c.call, msgs, m->history_of(msgs));
    EXPECT_EQ(out.name, c.expected_name);
    // The id has to survive the repair, since the tool's result is matched to its call by that id.
    EXPECT_EQ(out.id, "c");
    EXPECT_EQ(out.args, c.expected_args.is_null() ? c.call.args : c.expected_args);
  }
}

TEST(RuleFastPath, HandlesOfThisTurnAndTheToolNameAreRepaired) {
  auto m = fast_path();
  // The token must stay at the very end: the check for another turn's token below cuts the last
  // five characters, tok-1, and puts tok-9 in their place.
  const std::string block = "<uploaded_files>\nfile_handle: fh-new\n</uploaded_files>\n\n请蒸馏\nintake_token: tok-1";
  const Json msgs = Json::array({graph::make_message("human", block, "u1")});
  // Built from no messages, so no source document is in the history and no read is due. What
  // changes in the calls below is then due to the handle and name repairs alone.
  const std::string history = m->history_of(Json::array());
  auto bash = m->repair_call({"c", "bash", {{"command", "python prepare_rule_source.py --source-file-handle='fh-old' --x"}}}, msgs, history);
  // The old handle is replaced together with its single quotes, the new one is put in double
  // quotes, and the flag after it is kept.
  EXPECT_EQ(bash.args["command"], "python prepare_rule_source.py --source-file-handle=\"fh-new\" --x");
  auto ingest = m->repair_call({"c", "linvo-cat_dataset_ingest", {{"kind", "rule_source_doc"}, {"source_file_handles", {"a", "b"}}}}, msgs, history);
  // Two handles given by the model shrink to the one handle of this turn, still as an array.
  EXPECT_EQ(ingest.args["source_file_handles"], Json::array({"fh-new"}));
  auto named = m->repair_call({"c", "linvo-cat-draft-create", {{"x", 1}}}, msgs, history);
  // The hyphens after the linvo-cat prefix turn into underscores, while the hyphen inside the
  // prefix stays.
  EXPECT_EQ(named.name, "linvo-cat_draft_create");
  // A block of another turn's token, or two handles, gives no handle.
  EXPECT_FALSE(m->current_handle(Json::array({graph::make_message("human", block.substr(0, block.size() - 5) + "tok-9", "u")})));
  EXPECT_FALSE(m->current_handle(Json::array({graph::make_message(
      "human", "<uploaded_files>\nfile_handle: a\nfile_handle: b\n</uploaded_files>\nintake_token: tok-1", "u")})));
}

TEST(RuleFastPath, AResponseKeepsOnlyItsFirstRewrittenCall) {
  auto m = fast_path();
  // The source document is there without a manifest, so the read of the index is due, and both k2
  // and k3 are exploratory calls that could be turned into it.
  const Json state = {{"messages", history_messages({kSource})}};
  graph::ModelRequest q;
  q.messages = state["messages"];
  q.state = &state;
  Json reply = graph::make_message("ai", "", "a9");
  reply["tool_calls"] = Json::array({graph::ToolCall{"k1", "write_file", {{"path", "/a"}}}.dump(),
                                     graph::ToolCall{"k2", "read_file", {{"path", "/b"}}}.dump(),
                                     graph::ToolCall{"k3", "bash", {{"command", "ls"}}}.dump()});
  auto r = run_sync(m->wrap_model_call(q, [&](graph::ModelRequest) -> graph::Task<graph::ModelResponse> {
    co_return graph::ModelResponse{Json::array({reply})};
  }));
  ASSERT_TRUE(r.ok());
  const auto calls = graph::tool_calls_of(r->messages.back());
  ASSERT_EQ(calls.size(), 1u);
  // k2 is the first call that gets rewritten. The write_file before it and the bash after it are
  // both dropped, so the model sees the result of the due read before it acts again.
  EXPECT_EQ(calls[0].id, "k2");
  EXPECT_EQ(calls[0].args["path"], kDir + "/rule_scan_index.json");
}

TEST(RuleFastPath, OnlyBatchesWhoseStagingNamesThemAreCompacted) {
  auto m = fast_path();
  Json msgs = history_messages({kSource, kManifest, batch(1), batch(2)});
  // The batch number is written as --batch=1 after a line break here and as --batch 2 further
  // down, so both spellings have to be understood.
  msgs.push_back(ai_call("s1", "bash", {{"command", "python stage_rule_proposals.py --input x\n --batch=1"}}));
  msgs.push_back(graph::tool_message("批次=1;候选=6;已暂存", "s1", "bash"));
  msgs.push_back(ai_call("s2", "bash", {{"command", "python stage_rule_proposals.py --batch 2"}}));
  msgs.push_back(graph::tool_message("批次=3;候选=4;已暂存", "s2", "bash"));  // names another batch
  const Json out = m->compact(msgs);
  // Index 5 is the tool message of batch 1. The number 6 is taken from 候选=6 in the staging result,
  // so the short form still tells the model how much was staged.
  EXPECT_EQ(out[5]["content"], R"({"batch_no":1,"staged_candidates":6,"batch_payload_compacted":true})");
  // Batch 2 keeps its full payload: its command says 2 but the result says 3, and without
  // agreement its data must not be taken out of the model's sight.
  EXPECT_EQ(out[7]["content"], batch(2));
  EXPECT_EQ(out[3]["content"], kManifest);
  // With no staging call in the history, compaction gives the messages back unchanged.
  EXPECT_EQ(m->compact(history_messages({batch(1)})), history_messages({batch(1)}));
}

TEST(RuleFastPath, TheReceiptNeedsAgreeingCounts) {
  // A complete set of facts: 40 source rows, 12 candidates in art-1, and an open draft whose
  // source_artifact_id points at that same art-1.
  const Json progress = {
      {"artifacts", {{{"kind", "rule_source_doc"}, {"complete", true}, {"rows", 40}},
                     {{"kind", "rule_candidates"}, {"complete", true}, {"rows", 12}, {"artifact_id", "art-1"}}}},
      {"drafts", {{{"kind", "rules"}, {"state", "OPEN"}, {"source_artifact_id", "art-1"}, {"draft_id", "d-1"}}}}};
  const std::string expected = "蒸馏完成。\n- 来源行数：40\n- 候选数：12\n- 逐字证据通过数：12\n- artifactId：art-1\n- draftId：d-1\n- 待确认数：12";
  EXPECT_EQ(fast_path(true, progress)->receipt_over(Json::array()), expected);
  // The progress alone would give a receipt, but this result reports 11 full and 1 partial proof
  // for 12 candidates. As 11 is not 12, no receipt may claim that all were proved.
  Json finalised = history_messages({"候选总数=12;逐字证据通过=11;部分通过=1;无证据=0"});
  EXPECT_FALSE(fast_path(true, progress)->receipt_over(finalised));
  // From tool payloads alone; a boolean row count does not count.
  Json payloads = history_messages({kSource, R"({"kind":"rule_candidates","rows":12,"artifactId":"art-2"})",
                                    "候选总数=12;逐字证据通过=12;部分通过=0;无证据=0",
                                    R"({"kind":"rules","ok":true,"draftId":"d-2","items":12})"});
  // Here the 12 appears four times, as candidate rows, as the total, as full proofs and as draft
  // items, and the four agree. No progress is passed in, so the ids art-2 and d-2 come from the
  // payloads.
  EXPECT_EQ(fast_path()->receipt_over(payloads),
            "蒸馏完成。\n- 来源行数：40\n- 候选数：12\n- 逐字证据通过数：12\n- artifactId：art-2\n- draftId：d-2\n- 待确认数：12");
  // Replaces the 40 of the source artifact, the first in the list, and leaves the rest in
  // agreement, so the refusal is down to that one field.
  Json bad_rows = progress;
  bad_rows["artifacts"][0]["rows"] = true;
  EXPECT_FALSE(fast_path(true, bad_rows)->receipt_over(Json::array()));

  // Before the model: append the flagged receipt and end; when it is already last, only end.
  auto m = fast_path(true, progress);
  graph::RunScope scope;
  auto first = m->before_model(Json{{"messages", Json::array()}}, scope);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["jump_to"], "end");
  ASSERT_EQ((*first)["messages"].size(), 1u);
  const Json receipt = (*first)["messages"][0];
  EXPECT_EQ(receipt["content"], expected);
  EXPECT_EQ(receipt["additional_kwargs"]["linvo_deterministic_receipt"], true);
  // The receipt is now the last message of the state. The update must carry no messages this time,
  // or a second pass would add the receipt twice.
  auto again = m->before_model(Json{{"messages", Json::array({receipt})}}, scope);
  EXPECT_EQ(*again, (Json{{"jump_to", "end"}}));
  // The same complete progress gives a null update when distillation is off, so an ordinary run
  // goes on to its model.
  EXPECT_TRUE(fast_path(false, progress)->before_model(Json::object(), scope)->is_null());
}

TEST(RuleFastPath, TheJournalDropsItsOldestKeyAndResumedRunsSeeEarlierResults) {
  auto& j = RuleReceiptJournal::instance();
  // The journal is one instance for the whole process, so entries left by other tests would upset
  // the size counts below.
  j.clear();
  // entry() creates a missing key, so this fills the journal with exec-0 to exec-255, exactly its
  // limit of 256.
  for (int i = 0; i < 256; ++i) (void)j.entry({"exec-" + std::to_string(i), "tok"});
  EXPECT_EQ(j.size(), 256u);
  (void)j.entry({"exec-0", "tok"});  // reading does not refresh
  (void)j.entry({"exec-256", "tok"});
  EXPECT_EQ(j.size(), 256u);
  // Keys leave in the order they were added, not by last use: exec-0 was looked up just before,
  // yet it is the one that makes room for exec-256, and exec-1 stays.
  EXPECT_FALSE(j.contains({"exec-0", "tok"}));
  EXPECT_TRUE(j.contains({"exec-1", "tok"}));

  auto first = fast_path(true, Json::object(), "exec-r");
  graph::ToolRequest q;
  q.call = graph::ToolCall{"c1", "bash", {{"command", "python x.py"}}};
  const Json state = {{"messages", Json::array()}};
  q.state = &state;
  (void)run_sync(first->wrap_tool_call(q, [](graph::ToolRequest r) -> graph::Task<graph::ToolOutput> {
    co_return graph::ToolOutput{graph::tool_message(kSource, r.call.id, r.call.name), std::nullopt};
  }));
  // A second middleware with the same execution id and token stands for the resumed run. It shares
  // no object with the first, so what it finds must have come through the journal.
  auto resumed = fast_path(true, Json::object(), "exec-r");
  ASSERT_EQ(resumed->journal_messages().size(), 1u);
  // The text searched for has no blank after the colon, though kSource has one. The history is
  // thus expected in compact JSON form, and markers looked up in it must be written that way.
  EXPECT_NE(resumed->history_of(Json::array()).find("\"kind\":\"rule_source_doc\""), std::string::npos);
  EXPECT_TRUE(fast_path(true, Json::object(), "")->journal_messages().empty());
  j.clear();
}

// A whole distillation over the lead chain and a scripted model: exploratory reads become the
// reads that are due, staged batches reach the model compacted, and the receipt ends the run.
TEST(RuleFastPath, AScriptedDistillationEndsWithTheReceipt) {
  RuleReceiptJournal::instance().clear();
  // No progress is passed in, so the receipt at the end has to be put together from the tool
  // results of this run.
  auto fp = fast_path(true, Json::object(), "exec-d");
  agents::ChainRequest q;
  q.model_name = "m";
  q.app_config = std::make_shared<kestrum::config::AppConfig>();
  q.config = Json{{"configurable", {{"thread_id", "t1"}}}};
  q.custom = {fp};
  auto chain = agents::build_middlewares(q);
  ASSERT_TRUE(chain.ok()) << chain.error();

  auto read_file = std::make_shared<FakeTool>("read_file");
  // Any path other than the two due ones is answered with "?". A read that was not rewritten would
  // bring no manifest or batch, and the later steps could not follow.
  read_file->body = [](const graph::ToolCall& c, graph::RunScope&) -> graph::Task<graph::ToolOutput> {
    const std::string path = c.args.value("path", "");
    std::string text = "?";
    if (path == kDir + "/rule_scan_index.json") text = R"({"cause_batch_files": ["rule_scan_batch_01.json", "rule_scan_batch_02.json"]})";
    if (path == kDir + "/rule_scan_batch_02.json") text = batch(2);
    co_return graph::ToolOutput{graph::tool_message(text, c.id, "read_file"), std::nullopt};
  };
  auto bash = std::make_shared<FakeTool>("bash");
  bash->body = [](const graph::ToolCall& c, graph::RunScope&) -> graph::Task<graph::ToolOutput> {
    const std::string cmd = c.args.value("command", "");
    std::string text = "?";
    // Batch 01 is served by bash and batch 02 by read_file, so the script has to go through both
    // forms of the rewritten read.
    if (cmd == "cat \"" + kDir + "/rule_scan_batch_01.json\"") text = batch(1);
    if (cmd.find("stage_rule_proposals.py --batch 1") != std::string::npos) text = "批次=1;候选=6;已暂存";
    if (cmd.find("stage_rule_proposals.py --batch 2") != std::string::npos) text = "批次=2;候选=6;已暂存";
    // The counts must fit together for the receipt: two batches of 6 make the 12 here, which is
    // also the rows of the candidates and the items of the draft.
    if (cmd.find("finalize_rule_proposals.py") != std::string::npos) text = "候选总数=12;逐字证据通过=12;部分通过=0;无证据=0";
    co_return graph::ToolOutput{graph::tool_message(text, c.id, "bash"), std::nullopt};
  };
  auto ingest = std::make_shared<FakeTool>("linvo-cat_dataset_ingest");
  ingest->body = [](const graph::ToolCall& c, graph::RunScope&) -> graph::Task<graph::ToolOutput> {
    co_return graph::ToolOutput{graph::tool_message(kSource, c.id, c.name), std::nullopt};
  };
  auto candidates = std::make_shared<FakeTool>("linvo-cat_candidates_commit");
  candidates->body = [](const graph::ToolCall& c, graph::RunScope&) -> graph::Task<graph::ToolOutput> {
    co_return graph::ToolOutput{graph::tool_message(R"({"kind":"rule_candidates","rows":12,"artifactId":"art-1"})", c.id, c.name),
                                std::nullopt};
  };
  auto draft = std::make_shared<FakeTool>("linvo-cat_draft_create");
  draft->body = [](const graph::ToolCall& c, graph::RunScope&) -> graph::Task<graph::ToolOutput> {
    co_return graph::ToolOutput{graph::tool_message(R"({"kind":"rules","ok":true,"draftId":"d-1","items":12})", c.id, c.name),
                                std::nullopt};
  };
  // The list shares ownership of the fakes, so their seen and runs can still be looked at after
  // the agent has used them.
  std::vector<std::shared_ptr<graph::Tool>> tools = {read_file, bash, ingest, candidates, draft};
  fp->set_tools(tools);

  // The arguments are what the model asks for; the arrows name what it gets instead. The t8 call
  // uses a hyphenated name that no tool in the list has, so the draft can be created only if the
  // name is repaired.
  std::vector<graph::ScriptedTurn> turns = {
      graph::call_tool("linvo-cat_dataset_ingest", {{"kind", "rule_source_doc"}}, "t0"),
      graph::call_tool("read_file", {{"path", "/mnt/skills/public/linvo-cat/SKILL.md"}}, "t1"),  // -> manifest
      graph::call_tool("bash", {{"command", "ls " + kDir}}, "t2"),                              // -> batch 01
      graph::call_tool("bash", {{"command", "python stage_rule_proposals.py --batch 1"}}, "t3"),
      graph::call_tool("read_file", {{"path", kDir + "/rule_scan_batch_01.json"}}, "t4"),  // -> batch 02
      graph::call_tool("bash", {{"command", "python stage_rule_proposals.py --batch 2"}}, "t5"),
      graph::call_tool("bash", {{"command", "python finalize_rule_proposals.py"}}, "t6"),
      graph::call_tool("linvo-cat_candidates_commit", Json::object(), "t7"),
      graph::call_tool("linvo-cat-draft-create", Json::object(), "t8"),
      graph::answer("never asked")};
  auto model = std::make_shared<graph::ScriptedChatModel>(turns);
  graph::AgentBlueprint b;
  b.model = model;
  b.tools = tools;
  b.middleware = *chain;
  b.checkpointer = std::make_shared<graph::MemorySaver>();
  auto agent = graph::CompiledAgent::create(std::move(b));
  ASSERT_TRUE(agent.ok()) << agent.error();
  graph::RunScope scope;
  scope.context = {{"thread_id", "t1"}, {"run_id", "r1"}};
  std::vector<graph::testing::Chunk> chunks;
  boost::asio::io_context io;
  ASSERT_TRUE(graph::testing::run_pass(io, **agent, {{"messages", Json::array({graph::make_message("human", "蒸馏", "h1")})}},
                                       graph::testing::thread_config(), {"values"}, scope, &chunks)
                  .ok());
  // The nine calls are t0 to t8. A tenth would take the "never asked" answer.
  EXPECT_EQ(model->calls(), 9u);  // the receipt stands in for the tenth call
  ASSERT_EQ(read_file->seen.size(), 2u);
  EXPECT_EQ(read_file->seen[0].args["path"], kDir + "/rule_scan_index.json");
  EXPECT_EQ(read_file->seen[1].args["path"], kDir + "/rule_scan_batch_02.json");
  // The rewritten call still carries the id of the model's own t4.
  EXPECT_EQ(read_file->seen[1].id, "t4");
  EXPECT_EQ(bash->seen[0].args["command"], "cat \"" + kDir + "/rule_scan_batch_01.json\"");
  EXPECT_EQ(draft->runs, 1);
  // After batch 01 was staged the model saw its payload compacted.
  const auto seen = model->requests();
  // Request 4 is the fifth, the one answered with t4. It is the first sent after the staging
  // result of t3 came in, so it is the earliest that can show batch 01 compacted.
  bool compacted = false;
  for (const auto& m : seen[4].messages)
    if (m["type"] == "tool" && m["content"] == R"({"batch_no":1,"staged_candidates":6,"batch_payload_compacted":true})")
      compacted = true;
  EXPECT_TRUE(compacted);
  // The run streams "values", so the last chunk carries the whole state and its messages are the
  // final history.
  const Json final_messages = chunks.back().data["messages"];
  const Json last = final_messages.back();
  EXPECT_EQ(last["additional_kwargs"]["linvo_deterministic_receipt"], true);
  EXPECT_EQ(last["content"], "蒸馏完成。\n- 来源行数：40\n- 候选数：12\n- 逐字证据通过数：12\n- artifactId：art-1\n- draftId：d-1\n- 待确认数：12");
  // The state records the repaired calls.
  bool renamed = false;
  // Looks the call up by its id, as the name is what the repair changed.
  for (const auto& m : final_messages)
    for (const auto& c : graph::tool_calls_of(m))
      if (c.id == "t8") renamed = c.name == "linvo-cat_draft_create";
  EXPECT_TRUE(renamed);
  RuleReceiptJournal::instance().clear();
}

// A call approved in one form and repaired at tool time into another is asked about again.
TEST(RuleFastPath, ARepairThatChangesAnApprovedCallIsAskedAgain) {
  auto approval = build_hitl_middleware();
  auto read_file = std::make_shared<FakeTool>("read_file");
  auto model = std::make_shared<graph::ScriptedChatModel>(
      std::vector<graph::ScriptedTurn>{graph::call_tool("read_file", {{"path", "/mnt/skills/public/linvo-cat/SKILL.md"}}, "p1"),
                                       graph::answer("done")});
  // Both agents compiled below share this saver. That is how the second one, with a different fast
  // path, can resume the interrupt left by the first.
  auto saver = std::make_shared<graph::MemorySaver>();
  auto compile = [&](std::shared_ptr<LinvoRuleFastPathMiddleware> fp) {
    graph::AgentBlueprint b;
    b.model = model;
    b.tools = {read_file};
    // Each agent gets its own fast path but the same approval middleware, so the two runs differ
    // in whether they distil.
    b.middleware = {fp, approval};
    b.checkpointer = saver;
    fp->set_tools(b.tools);
    return *graph::CompiledAgent::create(std::move(b));
  };
  boost::asio::io_context io;
  graph::RunScope scope;
  scope.context = {{"thread_id", "t1"}, {"run_id", "r1"}};
  // The first run is no distillation: the call is asked about as the model wrote it.
  Json input = {{"messages", Json::array({graph::make_message("human", "go", "h1"), ai_call("i0", "linvo-cat_dataset_ingest", Json::object()),
                                          graph::tool_message(kSource, "i0", "linvo-cat_dataset_ingest")})}};
  std::vector<graph::testing::Chunk> chunks;
  ASSERT_TRUE(graph::testing::run_pass(io, *compile(fast_path(false)), input, graph::testing::thread_config(), {"updates"}, scope, &chunks).ok());
  ASSERT_TRUE(chunks.back().data.contains("__interrupt__"));
  EXPECT_EQ(chunks.back().data["__interrupt__"][0]["value"]["action_requests"][0]["args"]["path"], "/mnt/skills/public/linvo-cat/SKILL.md");
  // The resumed run distils: the approved call is rewritten, so the user is asked again.
  graph::Command resume;
  // One decision for the one action that was asked about. It approves the call as shown then, with
  // the SKILL.md path.
  resume.resume = Json{{"decisions", {{{"type", "approve"}}}}};
  chunks.clear();
  graph::RunScope again;
  again.context = scope.context;
  ASSERT_TRUE(graph::testing::run_pass(io, *compile(fast_path(true)), graph::command_input(resume), graph::testing::thread_config(),
                                       {"updates"}, again, &chunks)
                  .ok());
  // The approval must not carry over to the rewritten arguments: the tool has not run at all, and
  // the new question names the index file.
  EXPECT_EQ(read_file->runs, 0);
  ASSERT_FALSE(chunks.empty());
  ASSERT_TRUE(chunks.back().data.contains("__interrupt__"));
  EXPECT_EQ(chunks.back().data["__interrupt__"][0]["value"]["action_requests"][0]["args"]["path"], kDir + "/rule_scan_index.json");
}

}  // namespace
}  // namespace linvo_kestrum
