/*
 * Follows a tool result from the moment the tool ends until the model sees it. The tests cover the
 * record that classifies a result, the turning of raised errors into messages, the size budget
 * with its saved files and previews, and the progress gate that warns about and then blocks a
 * failing tool. Handlers and models are canned: a tool answer or an error goes in, and the changed
 * message or the request seen by the fake model is compared. The record lives in the message's
 * `additional_kwargs`, and most tests read it back through `meta_of`.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "sidecar/kestrum/agents/middlewares/tests/mw_test_support.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_output_synopsis.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_results.hpp"

namespace kestrum::agents::middlewares {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A const lookup has no fallback for a missing key, so pass only messages that already carry a
// record.
Json meta_of(const Json& m) { return m["additional_kwargs"][TOOL_META_KEY]; }

// Rows whose text fits more than one rule fix the order of the rules. "connection refused;
// permission denied" must come out as transient, and "no results found" is a partial success or an
// error depending only on the status the tool gave.
TEST(ToolResultMeta, ClassifiesResultsByTheFirstMatchingRule) {
  struct Case {
    const char* what;
    Json content;
    std::string status;
    std::string want_status;
    // Held as JSON and not as a string, because a result without an error has null here.
    Json want_type;
    std::string want_source;
  };
  const std::vector<Case> cases = {
      {"4010 is not the word 401", "Error: code 4010 happened", "success", "error", "unknown", "tool_return"},
      {"401 followed by a colon", "Error: 401: nope", "success", "error", "auth", "tool_return"},
      {"a no-error JSON error value", R"({"error": "none", "results": [1]})", "success", "success", nullptr, "content_analysis"},
      {"an error object without keywords", R"({"error": {"code": 7}})", "success", "error", "unknown", "tool_return"},
      {"an error status over JSON without error", R"({"items": []})", "error", "error", "unknown", "tool_return"},
      {"rule 3 before rule 5", "Error: connection refused; permission denied", "success", "error", "transient", "tool_return"},
      {"no results found as success", "no results found for x", "success", "partial_success", nullptr, "content_analysis"},
      {"no results found as error", "no results found for x", "error", "error", "no_results", "tool_return"},
      {"blocks with success", Json::array({Json{{"type", "text"}, {"text", "x"}}}), "success", "success", nullptr, "content_analysis"},
      {"blocks with error", Json::array({Json{{"type", "text"}, {"text", "x"}}}), "error", "error", "unknown", "tool_return"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json m = graph::tool_message(c.content, "c1", "t", c.status);
    normalize_tool_message(m);
    const Json rec = meta_of(m);
    EXPECT_EQ(rec["status"], c.want_status);
    EXPECT_EQ(rec["error_type"], c.want_type);
    EXPECT_EQ(rec["source"], c.want_source);
    // Whatever the classifier writes must also be accepted by the strict reader.
    EXPECT_TRUE(ToolResultMeta::from_json(rec).has_value());
  }
  Json stamped = graph::tool_message("ok", "c1", "t");
  normalize_tool_message(stamped);
  normalize_tool_message(stamped);  // an earlier record wins
  EXPECT_EQ(meta_of(stamped)["status"], "success");
  stamp_exception_meta(stamped, "TimeoutError: slow");  // a raised error replaces it
  EXPECT_EQ(meta_of(stamped)["error_type"], "transient");
  EXPECT_EQ(meta_of(stamped)["source"], "exception");
  Json extra = meta_of(stamped);
  // One unknown key is enough for the reader to refuse the whole record.
  extra["more"] = 1;
  EXPECT_FALSE(ToolResultMeta::from_json(extra).has_value());
}

// A model message names its tool calls in the parsed list, in the raw provider data and,
// indirectly, in the finish reason. A clone with fewer calls has to change all of them together,
// or they would contradict each other.
TEST(ToolResultMeta, CloneKeepsRawCallsConsistentAndBoundedDictEvictsFirstInserted) {
  Json m = ai_with_calls("a1", Json::array({call("x", Json::object(), "i1"), call("y", Json::object(), "i2")}));
  m["additional_kwargs"] = {{"tool_calls", Json::array({Json{{"id", "i1"}}, Json{{"id", "i2"}}})}, {"function_call", {{"name", "x"}}}};
  m["response_metadata"] = {{"finish_reason", "tool_calls"}};
  // With no call left, the raw list and the older `function_call` entry both go, and the finish
  // reason turns from "tool_calls" to "stop".
  const Json none = clone_ai_message_with_tool_calls(m, Json::array());
  EXPECT_FALSE(none["additional_kwargs"].contains("tool_calls"));
  EXPECT_FALSE(none["additional_kwargs"].contains("function_call"));
  EXPECT_EQ(none["response_metadata"]["finish_reason"], "stop");
  // Keeps the second call only. The raw entries are matched by id, so `i2` stays and `i1` goes,
  // and the finish reason remains "tool_calls" as a call is still open.
  const Json one = clone_ai_message_with_tool_calls(m, Json::array({m["tool_calls"][1]}));
  EXPECT_EQ(one["additional_kwargs"]["tool_calls"], Json::array({Json{{"id", "i2"}}}));
  EXPECT_EQ(one["response_metadata"]["finish_reason"], "tool_calls");
  EXPECT_EQ(m["tool_calls"].size(), 2u);  // the original is untouched

  BoundedDict<std::string, int> d(2);
  d.set("a", 1);
  d.set("b", 2);
  // Setting "a" again changes its value but not its place. With room for two, "c" therefore pushes
  // out "a", the first inserted, where an order by last use would have dropped "b".
  d.set("a", 3);
  EXPECT_EQ(d.size(), 2u);
  d.set("c", 4);
  EXPECT_FALSE(d.contains("a"));
  EXPECT_TRUE(d.contains("b"));
  EXPECT_TRUE(d.contains("c"));
}

TEST(ToolErrorHandling, TurnsFailuresIntoErrorResultsWithRecords) {
  ToolErrorHandlingMiddleware mw;
  // Makes a handler that ends in an error with the given text. The text lives in the lambda object
  // and not in the coroutine's frame, so the handler has to last until `run_sync` returns; a
  // temporary in the same expression does.
  auto failing = [](std::string text) {
    return [text](graph::ToolRequest) -> graph::Task<graph::ToolOutput> { co_return linvo::base::Error(text); };
  };
  auto r = run_sync(mw.wrap_tool_call(tool_request("web_search", {{"query", "x"}}), failing("TimeoutError: slow")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->message["content"], "Error: Tool 'web_search' failed with TimeoutError: slow. " + std::string(TOOL_RECOVERY_HINT));
  EXPECT_EQ(r->message["status"], "error");
  EXPECT_EQ(meta_of(r->message)["error_type"], "transient");
  EXPECT_EQ(meta_of(r->message)["source"], "exception");

  // Two gaps at once: an empty call id gets a placeholder, and an error with a class but no
  // message repeats the class name as its detail.
  r = run_sync(mw.wrap_tool_call(tool_request("x", {}, ""), failing("ValueError:")));
  EXPECT_EQ(r->message["tool_call_id"], "missing_tool_call_id");
  EXPECT_NE(r->message["content"].get<std::string>().find("failed with ValueError: ValueError."), std::string::npos);

  // The detail of 600 characters is shortened to 500: 497 of its own and three dots.
  r = run_sync(mw.wrap_tool_call(tool_request("x", {}), failing("BoomError: " + std::string(600, 'e'))));
  EXPECT_NE(r->message["content"].get<std::string>().find(std::string(497, 'e') + "..."), std::string::npos);

  // The `task` tool has its own wording, and its message also carries a `subagent_status`.
  r = run_sync(mw.wrap_tool_call(tool_request("task", {}), failing("RuntimeError: child died")));
  const std::string task = r->message["content"];
  EXPECT_EQ(task.rfind("Task failed. Error: RuntimeError: child died.", 0), 0u);
  EXPECT_EQ(r->message["additional_kwargs"]["subagent_status"], "failed");

  // The same SKILL.md text is read from two places. Under `/mnt/skills` its front matter
  // description is added to the message; under `/mnt/user-data` it is not, so the path decides and
  // not the content.
  Json skill = graph::tool_message("---\nname: s\ndescription: Does things\n---\nbody", "c1", "read_file");
  r = run_sync(mw.wrap_tool_call(tool_request("read_file", {{"path", "/mnt/skills/public/s/SKILL.md"}}), tool_answer(skill)));
  EXPECT_EQ(r->message["additional_kwargs"][SKILL_CONTEXT_ENTRY_KEY]["description"], "Does things");
  EXPECT_EQ(meta_of(r->message)["status"], "success");
  r = run_sync(mw.wrap_tool_call(tool_request("read_file", {{"path", "/mnt/user-data/s/SKILL.md"}}), tool_answer(skill)));
  EXPECT_FALSE(r->message["additional_kwargs"].contains(SKILL_CONTEXT_ENTRY_KEY));
}

// Supplies a temporary folder as the thread's outputs path, the place where oversized results are
// saved.
class BudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestrum-mw-" + linvo::base::random_hex(8));
    fs::create_directories(dir_);
    state_ = {{"messages", Json::array()}, {"thread_data", {{"outputs_path", dir_.string()}}}};
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Text of exactly n bytes made of short lines. The number in each line is the length so far, so
  // no two lines are alike; the last line may be cut in the middle.
  static std::string lines(std::size_t n) {
    std::string s;
    while (s.size() < n) s += "line of output number " + std::to_string(s.size()) + "\n";
    return s.substr(0, n);
  }
  // Empty when nothing was ever saved. The order of the entries is up to the file system, so index
  // the result only when a single file is expected.
  std::vector<fs::path> saved() const {
    std::vector<fs::path> out;
    if (fs::exists(dir_ / ".tool-results"))
      for (const auto& e : fs::directory_iterator(dir_ / ".tool-results")) out.push_back(e.path());
    return out;
  }
  fs::path dir_;
  Json state_;
};

// The limits are tested from both sides: 12000 characters stay in the message and 12001 go to a
// file. Truncation is the fallback for results that cannot be saved, and it only shows above
// 30000, which is why the 20000 case comes back whole.
TEST_F(BudgetTest, SavesOversizedResultsAndTruncatesWhatCannotBeSaved) {
  struct Case {
    const char* what;
    std::string tool;
    std::size_t size;
    bool outputs;
    BudgetSettings settings;
    bool saved;
    std::optional<std::size_t> max_len;  // the result is cut to at most this
  };
  // A folder that climbs out of the outputs path makes the save fail.
  BudgetSettings bad_subdir;
  bad_subdir.storage_subdir = "../escape";
  const std::vector<Case> cases = {
      {"exactly 12000 stays", "bash", 12000, true, {}, false, std::nullopt},
      {"12001 is saved", "bash", 12001, true, {}, true, std::nullopt},
      {"40000 without outputs is truncated", "web_fetch", 40000, false, {}, false, 30000},
      {"20000 whose save failed stays whole", "bash", 20000, true, bad_subdir, false, std::nullopt},
      {"read_file is exempt", "read_file", 40000, true, {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what an earlier case saved, as the count below expects at most one file.
    fs::remove_all(dir_ / ".tool-results");
    ToolOutputBudgetMiddleware mw(c.settings);
    const std::string text = lines(c.size);
    // Without `thread_data` in the state there is no outputs path to save to.
    Json st = c.outputs ? state_ : Json{{"messages", Json::array()}};
    Json msg = graph::tool_message(text, "c1", c.tool);
    // A foreign entry that must survive when the content is replaced.
    msg["additional_kwargs"] = {{"keep", 1}};
    auto r = run_sync(mw.wrap_tool_call(tool_request(c.tool, {}, "c1", &st), tool_answer(msg)));
    ASSERT_TRUE(r.ok());
    const std::string out = r->message["content"];
    EXPECT_EQ(r->message["additional_kwargs"]["keep"], 1);
    EXPECT_EQ(saved().size(), c.saved ? 1u : 0u);
    if (c.saved) {
      // The file is named after the tool, and the message points to it by its virtual path, not by
      // the host folder.
      const std::string file = saved()[0].filename().string();
      EXPECT_EQ(file.rfind("bash-", 0), 0u);
      EXPECT_EQ(file.substr(file.size() - 4), ".log");
      EXPECT_NE(out.find("/mnt/user-data/outputs/.tool-results/" + file), std::string::npos);
      // 12001 characters at four to a token give 3000.
      EXPECT_NE(out.find("~3000 tokens"), std::string::npos);
      std::ifstream in(saved()[0]);
      // The file holds the full text, so nothing is lost by the shorter message.
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    } else if (c.max_len) {
      EXPECT_LE(out.size(), *c.max_len);
      EXPECT_NE(out.find("chars omitted from web_fetch output"), std::string::npos);
      // The marker starts with two line feeds of its own, so the character before it is the last
      // one of the kept head.
      EXPECT_EQ(out[out.find("\n\n[...") - 1], '\n');  // the head ends at a line break
    } else {
      EXPECT_EQ(out, text);
    }
  }
  // A limit of 100 leaves no room for the requested head, tail and marker, so just the first 100
  // characters remain.
  EXPECT_EQ(truncate_head_tail(std::string(500, 'x'), "t", 100, 8000, 3000), std::string(100, 'x'));
}

// Old results are shortened on the way to the model only. The fake model sees at most 30000
// characters, the small result passes unchanged, and the caller's request still equals the copy
// taken before the call.
TEST_F(BudgetTest, HistoryResultsAreCutOnlyInTheRequest) {
  ToolOutputBudgetMiddleware mw;
  FakeModel model{{"ok"}};
  graph::ModelRequest q;
  q.messages = Json::array({graph::make_message("human", "hi", "h1"), graph::tool_message(lines(40000), "c1", "bash"),
                            graph::tool_message("small", "c2", "bash")});
  const Json before = q.messages;
  ASSERT_TRUE(run_sync(mw.wrap_model_call(q, model.handler())).ok());
  EXPECT_LE(model.seen[0].messages[1]["content"].get<std::string>().size(), 30000u);
  EXPECT_EQ(model.seen[0].messages[2], before[2]);
  EXPECT_EQ(q.messages, before);
}

TEST(Synopsis, RecognisesKindsAndShapes) {
  struct Case {
    const char* what;
    std::string text;
    std::string kind;
    std::string contains;  // a line of the rendered preview
  };
  std::string csv = "id,name,score\n";
  // Five data rows are the fewest shown to count as a table; `csv4` below has the same header and
  // one row less.
  for (int i = 0; i < 5; ++i) csv += std::to_string(i) + ",n" + std::to_string(i) + ",1.5\n";
  std::string csv4 = "id,name,score\n";
  for (int i = 0; i < 4; ++i) csv4 += std::to_string(i) + ",n,1\n";
  std::string spaced = "first name,score\n";
  // Six rows would be enough for a table, so only the blank in the header cell can turn this one
  // down.
  for (int i = 0; i < 6; ++i) spaced += "a b,1\n";
  std::string log;
  // Every line has the form "KEY: value", which would pass for YAML if upper-case keys were
  // accepted.
  for (int i = 0; i < 100; ++i) log += "INFO: request " + std::to_string(i) + " served\n";
  std::string code = "import os\nfrom x import y\n\nclass Parser:\n    pass\n\ndef run():\n    return 1\n";
  const std::vector<Case> cases = {
      {"json with stray characters", R"([{"a":1},{"a":2},{"a":3}] xx)", "json", "Trailing non-JSON characters after first value: 2"},
      {"nested json", R"({"a":{"b":{"c":{"d":{"e":{"f":1}}}}}})", "json", "$.a.b.c.d: object keys 1; keys e"},
      {"array of arrays", "[[[1]]]", "json", "shape: array(len=1, first=[array(len=1, first=[...])])"},
      {"five consistent rows", csv, "csv", "CSV table with 5 data rows and 3 columns."},
      {"four rows are no table", csv4, "!csv", ""},
      {"a header cell with a space", spaced, "text", ""},
      {"upper-case log keys are no YAML", log, "text", ""},
      {"yaml mapping", "name: x\nversion: 2\nitems:\n  - 1\n  - 2\nmeta:\n  a: 1\n", "yaml", "items: array"},
      {"xml", "<root a=\"1\"><item/><item/><other/></root>", "xml", "item: 2"},
      {"xml with an entity declaration", "<!DOCTYPE r [<!ENTITY x \"boom\">]><r>&x;</r>", "text", ""},
      {"code", code, "code", "imports: os, x"},
      {"empty", "", "unknown", "Empty output:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto s = build_tool_output_synopsis(c.text, "tool");
    // A leading "!" in the table means any kind but the one named after it.
    if (c.kind[0] == '!') EXPECT_NE(s.kind, c.kind.substr(1));
    else EXPECT_EQ(s.kind, c.kind);
    if (!c.contains.empty()) {
      EXPECT_NE(render_tool_output_preview(c.text, "tool", "/p", 2000, 1000).find(c.contains), std::string::npos);
    }
  }
  // 6000000 bytes divided by 1048576 are 5.72, shown as 5.7 MB. No kind is recognised, so the
  // sample is simply the first and the last 420 characters.
  const std::string big(6000000, 'a');
  const auto s = build_tool_output_synopsis(big);
  EXPECT_EQ(s.title, "Oversized output");
  EXPECT_NE(s.summary[0].find("(5.7 MB)"), std::string::npos);
  EXPECT_EQ(s.sample, std::string(420, 'a') + "\n...\n" + std::string(420, 'a'));
  std::string prose;
  while (prose.size() < 40000) prose += "Plain words in a sentence that goes on.\n";
  // Plain prose is previewed by its head and tail sample alone, with no separate opening excerpt.
  const std::string preview = render_tool_output_preview(prose, "web_fetch", "/p", 2000, 1000);
  EXPECT_EQ(preview.find("Opening excerpt"), std::string::npos);
  EXPECT_NE(preview.find("Raw sample (head + tail"), std::string::npos);
}

// Walks one tool of one thread through its phases: repeated transient failures block it, the next
// model call receives a hint, and a new agent pass opens it again.
TEST(ToolProgress, WarnsOnRepeatedProblemsAndBlocksWhatTheModelCannotFix) {
  ToolProgressMiddleware mw;
  graph::RunScope scope;
  scope.context = {{"thread_id", "t1"}, {"run_id", "r1"}};
  // The result gets its record here, before the middleware sees it, as it would after the
  // classifying step.
  auto result = [](const std::string& text, const std::string& status) {
    Json m = graph::tool_message(text, "c", "web_search", status);
    return normalize_tool_message(m);
  };
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(run_sync(mw.wrap_tool_call(tool_request("web_search", {}, "c", nullptr, &scope),
                                           tool_answer(result("Error: connection timed out", "error"))))
                    .ok());
  EXPECT_EQ(mw.phase_of("t1", "web_search"), "blocked");
  // The handler would answer "fine", but the blocked tool's message comes back in its place.
  auto r = run_sync(mw.wrap_tool_call(tool_request("web_search", {}, "c", nullptr, &scope), tool_answer(result("fine", "success"))));
  EXPECT_EQ(r->message["content"], "[TOOL_BLOCKED] Repeated transient failures — try a different approach.");
  FakeModel model{{"ok"}};
  graph::ModelRequest q;
  q.runtime = &scope;
  ASSERT_TRUE(run_sync(mw.wrap_model_call(q, model.handler())).ok());
  // The hint is the last message of the request, although the request itself held none.
  const Json note = model.seen[0].messages.back();
  EXPECT_EQ(note["name"], "progress_hint");
  EXPECT_EQ(note["content"], "[PROGRESS HINT] The tool encountered repeated transient failures. Consider using a different tool or strategy.");
  // The scope still has the same `run_id`, so it is the start of the pass that resets the tool,
  // not a changed id.
  ASSERT_TRUE(mw.before_agent(Json::object(), scope).ok());
  EXPECT_EQ(mw.phase_of("t1", "web_search"), "active");
}

}  // namespace
}  // namespace kestrum::agents::middlewares
