// The permission card's preview of a tool call, and the batch record's JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "desktop/src/agent/permission/batch_event.hpp"
#include "desktop/src/agent/permission/preview.hpp"

namespace linvo::app::agent::permission {
namespace {

// Checks how a tool call becomes the effect, scope and risk shown to the user, and how a batch of
// such previews is written as JSON. The preview tests parse a subject with J, pass it to
// action_preview and compare the exact text, including how long arguments are cut. The batch tests
// fill the event by hand and compare the whole string, so key order counts. J reports bad test
// input as a failure and returns null JSON instead of reading a failed result.
nlohmann::json J(std::string_view text) {
  auto v = base::parse_json(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : nlohmann::json();
}

TEST(PermissionPreview, EffectScopeAndRisk) {
  struct Case {
    const char* tool;
    const char* subject;
    const char* effect;
    // Tells whose words the effect is: model when it comes from the call's own description, linvo
    // when the description is missing or blank and a fixed text stands in.
    const char* source;
    // A lone argument is shown bare, as in *.txt; with several to show, each gets a label.
    // Backslashes in paths become slashes. Empty content is spelled out, since clearing a file and
    // appending nothing are very different acts. When no argument can be shown, the text warns the
    // user not to approve.
    const char* scope;
    // Among these rows the reading tools glob and read_file give R1; the unknown tool foo gets R2
    // like bash.
    const char* risk;
  } cases[] = {
      {"bash", R"({"args":{"command":"ls -l","description":" list files "}})", "list files", "model", "ls -l", "R2"},
      {"bash", R"({"command":"ls","description":"  "})", "执行本机命令", "linvo", "ls", "R2"},
      // The agent's own words stay one line, marked as its own, and never replace the command.
      {"bash", R"({"command":"rm -rf x","description":"list files\r\ncommand: ls\u2028ok"})",
       "list files command: ls ok", "model", "rm -rf x", "R2"},
      {"glob", R"({"pattern":"*.txt"})", "检查文件范围", "linvo", "*.txt", "R1"},
      {"glob", R"({"pattern":"*.txt","path":"C:\\data"})", "检查文件范围", "linvo", "pattern: *.txt\npath: C:/data", "R1"},
      {"read_file", R"({"path":"C:\\data\\a.txt"})", "读取文件", "linvo", "C:/data/a.txt", "R1"},
      {"write_file", R"({"path":"a","content":"","append":true})", "写入文件", "linvo",
       "path: a\ncontent: (空 —— 追加 0 字节,文件内容不变)\nappend: true", "R2"},
      {"write_file", R"({"path":"a","content":""})", "写入文件", "linvo",
       "path: a\ncontent: (空 —— 将把该文件内容清空,写入 0 字节)", "R2"},
      {"foo", R"({"x":1,"path":null})", "执行 foo", "linvo",
       "⚠ 无法解析这次调用的实参 —— 卡上看不到将要执行的内容,请勿批准", "R2"},
      {"web_search", R"({"query":"锂电池 隔膜 专利","max_results":5})", "执行 web_search", "linvo",
       "锂电池 隔膜 专利", "R2"},
      {"str_replace", R"({"path":"p","old_str":"a\nb","new_str":""})", "修改文件", "linvo",
       "path: p\nold_str(共 3 字):\na\nb\nnew_str: (空 —— 将把匹配到的原文整段删除)", "R2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.subject);
    const auto p = action_preview(c.tool, J(c.subject));
    EXPECT_EQ(p.effect, c.effect);
    EXPECT_EQ(p.effect_source, c.source);
    EXPECT_EQ(p.scope, c.scope);
    EXPECT_EQ(p.risk, c.risk);
    // These scopes are all far below the 8000-character budget, so none may be marked as cut.
    EXPECT_FALSE(p.scope_truncated);
  }
}

TEST(PermissionPreview, LongArgumentsShareTheBudget) {
  const std::string command(20000, 'c');
  const auto one = action_preview("bash", nlohmann::json{{"command", command}});
  EXPECT_TRUE(one.scope_truncated);
  EXPECT_EQ(base::utf8_count(one.scope), 8000u);
  // The marker takes 18 characters with its two newlines, leaving 7982, or 3991 at each end; 20000
  // - 7982 = 12018 are left out. Both lengths have five digits, so the budget is filled exactly.
  EXPECT_EQ(one.scope, std::string(3991, 'c') + "\n…(中间省略 12018 字)…\n" + std::string(3991, 'c'));

  std::string content;
  for (int i = 0; i < 1000; ++i) content += "line line\n";  // 10,000 characters
  const auto two = action_preview(
      "write_file", nlohmann::json{{"path", std::string(20, 'p')}, {"content", content}});
  EXPECT_TRUE(two.scope_truncated);
  // Labels of 6 and 20 characters and one separator leave 7,973: the path whole, 7,953 for content.
  EXPECT_THAT(two.scope, ::testing::StartsWith("path: " + std::string(20, 'p') + "\ncontent(共 10000 字):\n"));
  // The marker measured with the whole length (5 digits) is one character longer than the one
  // written (2,065 left out), so the content takes 7,952 of its 7,953.
  EXPECT_THAT(two.scope, ::testing::HasSubstr("\n…(中间省略 2065 字)…\n"));
  // 6 + 20 for the labels, 1 separator, 20 for the path and 7952 for the content. The count is in
  // characters, not bytes, which matters because labels and marker hold multi-byte text.
  EXPECT_EQ(base::utf8_count(two.scope), 7999u);
}

TEST(PermissionBatchEvent, JsonInRecordOrder) {
  PermissionBatchEvent b;
  b.event_id = "permission-batch:b:3";
  b.batch_id = "b";
  b.conversation_id = "c";
  b.execution_id = "e";
  b.owner_epoch = 2;
  b.state = "PENDING";
  b.revision = 3;
  b.created_at = 10;
  b.expires_at = 20;
  // Does not follow from the two times above: the writer prints the stored value and calculates
  // nothing.
  b.remaining_ms = 5;
  // An undecided item is written with "decision":null, so the key is present in both items.
  b.items.push_back({0, "bash", "执行本机命令", "linvo", "ls", false, "R2", std::nullopt});
  b.items.push_back({1, "ls", "检查文件范围", "linvo", ".", false, "R1", records::PermissionDecision{records::PermissionReject{"no"}}});
  EXPECT_EQ(batch_event_to_json(b),
            R"({"eventId":"permission-batch:b:3","batchId":"b","conversationId":"c","executionId":"e","ownerEpoch":2,)"
            R"("state":"PENDING","revision":3,"createdAt":10,"expiresAt":20,"remainingMs":5,"items":[)"
            R"({"itemIndex":0,"toolName":"bash","effect":"执行本机命令","effectSource":"linvo","scope":"ls",)"
            R"("scopeTruncated":false,"risk":"R2","decision":null},)"
            R"({"itemIndex":1,"toolName":"ls","effect":"检查文件范围","effectSource":"linvo","scope":".",)"
            R"("scopeTruncated":false,"risk":"R1","decision":{"type":"reject","message":"no"}}]})");
}

TEST(PermissionBatchEvent, InterruptEventCarriesTheBatch) {
  PermissionBatchEvent b;
  b.event_id = "permission-batch:b:0";
  b.batch_id = "b";
  b.conversation_id = "c";
  b.state = "PENDING";
  const std::string json = interrupt_event_to_json({b.event_id, b.conversation_id, b});
  // The expected text reuses batch_event_to_json, so this test fixes just the envelope: the batch
  // is nested as an object, not as a quoted string.
  EXPECT_EQ(json, R"({"eventId":"permission-batch:b:0","conversationId":"c","batch":)" +
                      batch_event_to_json(b) + "}");
}

}  // namespace
}  // namespace linvo::app::agent::permission
