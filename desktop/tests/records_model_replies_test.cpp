// Model replies of correction merging: one table of tricky replies.
#include <gtest/gtest.h>

#include "desktop/src/records/model_replies.hpp"

namespace linvo::app {
namespace {

// Only the first balanced object in a reply is read, so the second {"groups":[{}]} adds nothing
// and prose in braces, such as {this}, causes a parse failure. Columns count from the start of
// that object, not of the reply: {this} fails at column 2. After any failure there are no groups
// and one report line.
TEST(MergeReply, TrickyReplies) {
  // A group may leave out any member, as the entry with only a `note` shows, and unknown keys are
  // skipped at any depth. A positional group has at most eight elements; the ninth, "x", is
  // refused at column 44, where it starts. A plain string for `report` is not wrapped into a list.
  struct Case {
    const char* reply;
    std::size_t groups;
    std::vector<std::string> report;
  } cases[] = {
      {"好的:\n```json\n{\"groups\":[{\"name\":\"术语\",\"memberIds\":[1,2]}],\"report\":[\"r1\"]}\n```\n以上。", 1,
       {"r1"}},
      {"{\"groups\":[]} {\"groups\":[{}]}", 0, {}},
      {"{}", 0, {}},
      {"no json here", 0, {records::kReplyNoJsonObject}},
      {"{\"groups\":[{\"name\":\"x\"", 0, {records::kReplyNoJsonObject}},
      {"see {this} first {\"groups\":[]}", 0,
       {std::string(records::kMergeParseFailed) + "key must be a string at line 1 column 2"}},
      {"{\"groups\":null}", 0,
       {std::string(records::kMergeParseFailed) + "invalid type: null, expected a sequence at line 1 column 14"}},
      {"{\"groups\":[{\"memberIds\":[-1]}]}", 0,
       {std::string(records::kMergeParseFailed) + "invalid value: integer `-1`, expected u32 at line 1 column 27"}},
      {"{\"groups\":[{\"memberIds\":[1.5]}]}", 0,
       {std::string(records::kMergeParseFailed) + "invalid type: floating point `1.5`, expected u32 at line 1 column 28"}},
      {"{\"groups\":[{\"memberIds\":[4294967296]}]}", 0,
       {std::string(records::kMergeParseFailed) + "invalid value: integer `4294967296`, expected u32 at line 1 column 35"}},
      {"{\"groups\":[{\"name\":\"a\",\"name\":\"b\"}]}", 0,
       {std::string(records::kMergeParseFailed) + "duplicate field `name` at line 1 column 29"}},
      {"{\"report\":\"one line\"}", 0,
       {std::string(records::kMergeParseFailed) + "invalid type: string \"one line\", expected a sequence at line 1 column 20"}},
      {"{\"groups\":[[\"名\",\"term\"]],\"extra\":{\"deep\":[[{}]]}}", 1, {}},
      {"{\"groups\":[[\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",[],\"n\",\"x\"]]}", 0,
       {std::string(records::kMergeParseFailed) + "trailing characters at line 1 column 44"}},
      {"{\"note\":\"brace } inside\",\"groups\":[{\"note\":\"say \\\"}\\\"\"}]}", 1, {}},
  };
  for (const auto& c : cases) {
    records::MergeResult r = records::merge_reply_to_result(c.reply);
    EXPECT_EQ(r.groups.size(), c.groups) << c.reply;
    EXPECT_EQ(r.report, c.report) << c.reply;
  }
}

TEST(MergeReply, WrittenBackWithEveryKey) {
  // Two positional elements fill `name` and `kind`. The other members are written back as empty
  // strings or an empty list, so the reader of the output finds every key.
  records::MergeResult r = records::merge_reply_to_result(R"({"groups":[["名","term"]]})");
  EXPECT_EQ(records::serialize_merge_result(r),
            R"({"groups":[{"name":"名","kind":"term","reprOld":"","reprNew":"","coreOld":"","coreNew":"",)"
            R"("memberIds":[],"note":""}],"report":[]})");
  // Member ids keep their order and duplicates; nothing is sorted or merged at this stage. Both
  // ends of the u32 range are accepted.
  records::MergeResult ids = records::merge_reply_to_result(R"({"groups":[{"memberIds":[0,4294967295,0]}]})");
  ASSERT_EQ(ids.groups.size(), 1u);
  EXPECT_EQ(ids.groups[0].memberIds, (std::vector<std::uint32_t>{0, 4294967295u, 0}));
  // The failure message travels in the ordinary `report` list, so the serialized form has the same
  // shape for failed and successful replies.
  EXPECT_EQ(records::serialize_merge_result(records::merge_reply_to_result("nothing")),
            R"({"groups":[],"report":["未从模型输出中找到 JSON 对象"]})");
}

}  // namespace
}  // namespace linvo::app
