/*
 * Checks the message rewriting done around a model call and after a tool call. The execution
 * authority strips intake blocks that belong to other executions and appends a reminder of the
 * current facts, and a separate function reduces a first message to its title text. A tool result
 * is reclassified by what its text says, and the request guard drops assistant messages with
 * nothing to send. These work on JSON messages in memory, so no model or tool runs, and several
 * rows check input that must come through unchanged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/linvo_kestrum/execution_authority.hpp"
#include "sidecar/linvo_kestrum/models_guard.hpp"
#include "sidecar/kestrum/graph/message.hpp"

namespace linvo_kestrum {
namespace {

namespace graph = kestrum::graph;
using ::testing::HasSubstr;

// The current token is tok-now throughout, so tok-old in a message marks another execution.
// Progress is given with b before a, so that the reminder test can see it sorted. EXPECT is used
// because ASSERT cannot return from a function that has a result.
std::shared_ptr<LinvoExecutionAuthorityMiddleware> authority() {
  auto m = LinvoExecutionAuthorityMiddleware::create("exec-1", "tok-now", "整理 \"术语\"", Json{{"b", 2}, {"a", "阶段一"}});
  EXPECT_TRUE(m.ok());
  return *m;
}

// Builds a human message the way it arrives: an optional uploads block, the words 请处理, then the
// intake block with its token line. The words are what should remain once both blocks are removed.
std::string turn(const std::string& token, bool uploads) {
  std::string t = uploads ? "<uploaded_files>\n/mnt/user-data/uploads/a.xlsx\n</uploaded_files>\n请处理" : "请处理";
  return t + "\n\n---\n[灵沃数据入境·本回合凭证(系统注入,非用户输入)]\nintake_token: " + token + "\nseq: 3\n说明";
}

// The token line decides. A message that holds the current token, or no token at all, is left
// whole, uploads included; one that holds only another token loses both blocks and keeps its id.
TEST(ExecutionAuthority, DropsOnlyOtherExecutionsIntakeBlocks) {
  auto m = authority();
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // empty: unchanged
  };
  // An old block followed by a line with the current token: one match is enough to keep the whole
  // message.
  const std::string both = turn("tok-old", false) + "\nintake_token: tok-now";
  for (const auto& c : std::vector<Case>{{"current token keeps everything", turn("tok-now", true), ""},
                                         {"an older token loses uploads and the block", turn("tok-old", true), "请处理"},
                                         {"both tokens: left alone", both, ""},
                                         {"no token line: left alone", "普通消息", ""}}) {
    SCOPED_TRACE(c.name);
    const Json msg = graph::make_message("human", c.text, "u1");
    const Json out = m->sanitize_message(msg);
    EXPECT_EQ(out["content"], c.expected.empty() ? c.text : c.expected);
    EXPECT_EQ(out["id"], "u1");
  }
}

// The reminder comes last and is marked hidden from the interface. The objective is written as a
// JSON string, so its inner quotes are escaped and it cannot break the line layout.
TEST(ExecutionAuthority, AppendsOneHiddenReminderWithSortedProgress) {
  auto m = authority();
  const Json prepared = m->prepare_messages(Json::array({graph::make_message("human", "hi", "u1")}));
  ASSERT_EQ(prepared.size(), 2u);
  const Json& r = prepared.back();
  EXPECT_EQ(r["name"], "linvo_execution_authority");
  EXPECT_EQ(r["additional_kwargs"]["hide_from_ui"], true);
  const std::string text = r["content"];
  EXPECT_THAT(text, HasSubstr("execution_id: exec-1\nintake_token: tok-now\noriginal_user_objective: \"整理 \\\"术语\\\"\"\n"));
  EXPECT_THAT(text, HasSubstr("\nprogress: {\"a\": \"阶段一\", \"b\": 2}\n</linvo_execution_authority>"));
  // The opening tag must be at position 0 and the text must not end in a newline.
  EXPECT_EQ(text.rfind("<linvo_execution_authority>\n", 0), 0u);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(m->reminder_message(), r);  // the same facts give the same text
  // An objective made only of spaces is refused when the middleware is created.
  EXPECT_FALSE(LinvoExecutionAuthorityMiddleware::create("e", "t", "  ", Json()).ok());
}

// The model call's list is edited in place; it must equal each message's sanitised copy, in
// order, and the reminder after them, whatever the messages hold.
TEST(ExecutionAuthority, PreparedListIsEachMessageSanitisedThenTheReminder) {
  auto m = authority();
  Json stale_ai = graph::make_message("ai", turn("tok-old", true), "a1");
  // Content given as a list of parts, not a string, with an old token inside one part.
  Json list_content = graph::make_message("human", "", "u4");
  list_content["content"] = Json::array({{{"type", "text"}, {"text", turn("tok-old", false)}}});
  // Mixes the shapes a list may hold, including an AI message and a bare string, so the in-place
  // edit is tried on entries that are not human messages or not messages at all.
  const Json messages = Json::array({graph::make_message("human", turn("tok-old", true), "u1"), stale_ai,
                                     graph::make_message("human", turn("tok-now", false), "u2"), "not a message",
                                     list_content, graph::make_message("human", turn("tok-old", false), "u5")});
  Json expected = Json::array();
  for (const auto& msg : messages) expected.push_back(m->sanitize_message(msg));
  expected.push_back(m->reminder_message());
  // The expected list comes from sanitize_message itself, so this proves only that the two routes
  // agree. The literal checks on entries 0 and 5 pin the result, at the first and the last
  // message.
  EXPECT_EQ(m->prepare_messages(messages), expected);
  EXPECT_EQ(expected[0]["content"], "请处理");
  EXPECT_EQ(expected[5]["content"], "请处理");
  // Anything but a list gives the reminder alone.
  EXPECT_EQ(m->prepare_messages(Json::object()), Json::array({m->reminder_message()}));
}

// The first message as the desktop sends it (and as the sidecar's upload middleware leaves it):
// the title keeps the translator's words only.
TEST(ExecutionAuthority, TitleTextIsTheTranslatorsOwnWords) {
  // The title function is given no current token, so it has to remove the intake block whatever
  // its token is.
  const std::string intake =
      "\n\n---\n[灵沃数据入境·本回合凭证(系统注入,非用户输入)]\nintake_token: 0123456789abcdef0123456789abcdef\n凭证序号: 1";
  const std::string desktop_uploads =
      "<uploaded_files>\n本回合上传的文件(本段由灵沃系统注入;副本只读):\n\n- glossary.csv (0.0 KB)\n"
      "  file_handle: 0726e670f52afc58e07208e6e121b9ff\n  Path: /mnt/user-data/uploads/glossary.csv\n</uploaded_files>\n\n";
  const std::string sidecar_uploads = "<uploaded_files>\nThe following files were uploaded in this message:\n</uploaded_files>\n\n";
  const std::string attachment = "\n\n[附件] glossary.csv file_handle=0726e670f52afc58e07208e6e121b9ff";
  struct Case {
    std::string text, title;
  };
  // The third row stacks the pieces: an uploads block, a skill command, a second uploads block,
  // the words, an attachment line and the intake block, leaving only 整理这份术语表. The row after the
  // comment shows that position matters, as the same markers inside a sentence are kept.
  const std::vector<Case> cases = {
      {"看看工作区" + intake, "看看工作区"},
      {"看看工作区", "看看工作区"},
      {sidecar_uploads + "/linvo-cat\n" + desktop_uploads + "整理这份术语表" + attachment + intake, "整理这份术语表"},
      {"/linvo-cat\n整理术语" + intake, "整理术语"},
      // Text that only looks like a block in the middle of the words stays.
      {"比较 <uploaded_files> 和 /linvo-cat 的写法", "比较 <uploaded_files> 和 /linvo-cat 的写法"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(linvo_title_user_text(c.text), c.title);
  }
}

// Only the last line's exit code counts, with a trailing newline ignored: "out", "Exit Code: 2" is
// an error, while "Exit Code: 1" followed by more output stays a success. A leading "Error:"
// counts for bash alone, even after spaces, and the content is not altered.
TEST(BashExitStatus, FailuresReportedInTheTextBecomeErrors) {
  struct Case {
    const char* name;
    const char* tool;
    std::string content;
    std::string status;
  };
  for (const auto& c : std::vector<Case>{{"non-zero last line", "bash", "out\nExit Code: 2\n", "error"},
                                         {"zero last line", "bash", "out\nExit Code: 0", "success"},
                                         {"non-zero earlier line", "bash", "Exit Code: 1\nmore output", "success"},
                                         {"tool-level failure", "bash", "  Error: sandbox down", "error"},
                                         {"another tool", "read_file", "Error: no such file", "success"}}) {
    SCOPED_TRACE(c.name);
    const Json msg = graph::tool_message(c.content, "c1", c.tool);
    const Json out = LinvoBashExitStatusMiddleware::classify(msg);
    EXPECT_EQ(out["status"], c.status);
    EXPECT_EQ(out["content"], c.content);
  }
}

// Empty means no text, tool call, refusal or other kind of item. Null text counts as empty, and
// reasoning alone does not save a message. Other roles are kept even when empty.
TEST(ModelsGuard, ScrubsOnlyAssistantMessagesWithoutAnyPayload) {
  struct Case {
    const char* name;
    Json message;
    bool dropped;
  };
  const Json call = Json::array({Json{{"id", "c"}, {"type", "function"}}});
  for (const auto& c : std::vector<Case>{
           {"empty text", Json{{"role", "assistant"}, {"content", ""}}, true},
           {"empty text with a tool call", Json{{"role", "assistant"}, {"content", ""}, {"tool_calls", call}}, false},
           {"two empty text items", Json{{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", ""}}, {{"text", nullptr}}}}}, true},
           {"an image item", Json{{"role", "assistant"}, {"content", {{{"type", "image_url"}}}}}, false},
           {"reasoning only", Json{{"role", "assistant"}, {"content", nullptr}, {"reasoning_content", "think"}}, true},
           {"an empty list", Json{{"role", "assistant"}, {"content", Json::array()}}, true},
           {"a refusal", Json{{"role", "assistant"}, {"content", ""}, {"refusal", "no"}}, false},
           {"an empty user message", Json{{"role", "user"}, {"content", ""}}, false},
           {"an empty tool message", Json{{"role", "tool"}, {"content", ""}}, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assistant_payload_is_empty(c.message), c.dropped);
  }
  // The bare 7 is not a message, yet it is kept, so two of the three entries remain.
  const Json messages = Json::array({Json{{"role", "user"}, {"content", "hi"}}, Json{{"role", "assistant"}, {"content", ""}}, 7});
  auto r = scrub_empty_assistant_messages(messages);
  EXPECT_EQ(r.kept.size(), 2u);
  ASSERT_EQ(r.dropped.size(), 1u);
  // The index is the position in the original list, and the shape records types and lengths
  // instead of text: "assistant" has nine characters, so its role appears as str<9>.
  EXPECT_EQ(r.dropped[0], (Json{{"index", 1}, {"shape", {{"content", "str<0>"}, {"role", "str<9>"}}}}));
  EXPECT_EQ(python_json(r.dropped[0]["shape"]), "{\"content\": \"str<0>\", \"role\": \"str<9>\"}");

  const Json clean = Json{{"model", "m"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
  // A payload with nothing to drop comes back equal, and a null config is accepted.
  EXPECT_EQ(guard_request_payload(clean, Json()), clean);
  const Json guarded = guard_request_payload(Json{{"messages", messages}}, Json{{"configurable", {{"thread_id", "t9"}}}});
  EXPECT_EQ(guarded["messages"].size(), 2u);
  // A numeric thread id is turned into text, and a missing one becomes a fixed word, so the caller
  // gets a string either way.
  EXPECT_EQ(payload_thread_id(Json{{"metadata", {{"thread_id", 5}}}}), "5");
  EXPECT_EQ(payload_thread_id(Json()), "unknown");
}

}  // namespace
}  // namespace linvo_kestrum
