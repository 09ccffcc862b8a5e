// Permission decisions, batch decision inputs, clarification answers and the agent's event
// payloads to the front end.
#include <gtest/gtest.h>

#include "base/record.hpp"
#include "desktop/src/agent/records/permission.hpp"
#include "desktop/src/records/neighbour_records.hpp"
#include "desktop/tests/agent_records_test_util.hpp"

namespace linvo::app {
namespace {

using testing::GoldenRow;
using testing::run_golden;

// Pins the JSON texts and error messages of permission decisions, batch decision inputs and
// clarification answers, and the exact output of two payload writers. approve() and reject() build
// the values that the written-form tests compare against. The golden table goes through
// run_golden, which tries a row as text and as a parsed value, and the written decisions are read
// back both ways. Batch inputs and answers start from parsed values, so their errors carry no
// position. The payload test only writes.
agent::records::PermissionDecision approve() { return agent::records::PermissionDecision{agent::records::PermissionApprove{}}; }
agent::records::PermissionDecision reject(std::string m) { return agent::records::PermissionDecision{agent::records::PermissionReject{std::move(m)}}; }

TEST(AgentRecordsPermission, DecisionGoldenMessages) {
  // The object form ignores a member its variant does not have, so an approve with a message
  // passes, while the array form counts its elements and refuses ["approve","x"]. The tag is
  // case-sensitive. A column marks where reading stopped: 17 for "Approve" is the closing quote of
  // that value, and 2 for {} is the closing brace.
  const std::vector<GoldenRow> rows = {
      {R"({"type":"approve"})", ""},
      {R"({"type":"approve","message":"x"})", ""},
      {R"({"message":"no","type":"reject"})", ""},
      {R"({"type":"reject","message":""})", ""},
      {R"(["reject","why"])", ""},
      {R"(["approve"])", ""},
      {R"({"type":"Approve"})", "unknown variant `Approve`, expected `approve` or `reject`", 17},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier", 9},
      {R"({"type":"approve","type":"approve"})", "duplicate field `type`", 0, true},
      {R"({})", "missing field `type`", 2},
      {R"([])", "missing field `type`", 2},
      {R"("approve")", "invalid type: string \"approve\", expected internally tagged enum PermissionDecision", 9},
      {R"(null)", "invalid type: null, expected internally tagged enum PermissionDecision", 4},
      {R"({"type":"reject"})", "missing field `message`", 17},
      {R"({"type":"reject","message":"a","message":"b"})", "duplicate field `message`", 0, true},
      {R"(["reject"])", "invalid length 0, expected struct variant PermissionDecision::Reject with 1 element", 10},
      {R"(["approve","x"])", "invalid length 1, expected 0 elements in sequence", 15},
      {R"({"type":"reject","message":null})", "invalid type: null, expected a string"},
  };
  run_golden(rows, agent::records::permission_decision_deserialize, agent::records::permission_decision_from_value);
}

TEST(AgentRecordsPermission, DecisionWrittenForms) {
  EXPECT_EQ(agent::records::permission_decision_serialize_text(approve()), R"({"type":"approve"})");
  EXPECT_EQ(agent::records::permission_decision_serialize_text(reject("n\"o")), R"({"type":"reject","message":"n\"o"})");
  // This form is a parsed value, and nlohmann::json keeps object keys sorted, so message comes
  // before type here although the text writer puts type first.
  EXPECT_EQ(agent::records::permission_decision_serialize(reject("x")).dump(), R"({"message":"x","type":"reject"})");
  // The ignored message is dropped on reading, so writing the decision again gives the bare
  // approve form.
  auto a = agent::records::permission_decision_deserialize(R"({"type":"approve","message":"x"})");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(agent::records::permission_decision_serialize_text(*a), R"({"type":"approve"})");
  // An empty message must survive as a reject with an empty text and not turn into a missing
  // field.
  for (const auto& d : {approve(), reject(""), reject(std::string(agent::records::kPermissionExpired))}) {
    auto back = agent::records::permission_decision_deserialize(agent::records::permission_decision_serialize_text(d));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, d);
    auto from_value = agent::records::permission_decision_from_value(agent::records::permission_decision_serialize(d));
    ASSERT_TRUE(from_value.ok());
    EXPECT_EQ(*from_value, d);
  }
  std::vector<agent::records::PermissionDecision> batch = {approve(), reject("PERMISSION_EXPIRED")};
  auto back = agent::records::permission_decisions_deserialize(agent::records::permission_decisions_serialize_text(batch));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, batch);
  // The column counts from the start of the whole text, not of the element: the first object fills
  // columns 2 to 19, and the value "x" ends at 31.
  auto bad = agent::records::permission_decisions_deserialize(R"([{"type":"approve"},{"type":"x"}])");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "unknown variant `x`, expected `approve` or `reject` at line 1 column 31");
}

TEST(AgentRecordsPermission, BatchInputsAndClarifications) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A negative index is an integer outside the range and gives "invalid value"; 1.5 is the wrong
  // kind of number and gives "invalid type". An empty error means the read must succeed.
  const std::vector<Case> inputs = {
      {R"({"itemIndex":0,"decision":{"type":"approve"},"x":1})", ""},
      {R"([2,{"type":"reject","message":"m"}])", ""},
      {R"({"itemIndex":-1,"decision":{"type":"approve"}})", "invalid value: integer `-1`, expected usize"},
      {R"({"itemIndex":1.5,"decision":{"type":"approve"}})", "invalid type: floating point `1.5`, expected usize"},
      {R"({"itemIndex":1})", "missing field `decision`"},
      {R"([1])", "invalid length 1, expected struct PermissionBatchDecisionInput with 2 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct PermissionBatchDecisionInput"},
  };
  for (const auto& c : inputs) {
    SCOPED_TRACE(c.text);
    auto r = agent::records::permission_batch_decision_input_from_value(testing::parse(c.text));
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error);
  }
  // One unreadable element fails the whole list, even though the element before it is good. The
  // message does not say which element failed.
  auto list = agent::records::permission_batch_decisions_from_value(testing::parse(R"([[0,["approve"]],[1,{"type":"nope"}]])"));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "unknown variant `nope`, expected `approve` or `reject`");

  // In array form the order is requestId, source, responseKind, optionId, value, readable. Three
  // elements report length 4, not 3: optionId may be absent, so the first gap that counts is
  // value, at index 4. The trailing readable may be left off.
  const std::vector<Case> answers = {
      {R"({"requestId":"r","source":"s","responseKind":"k","value":"v"})", ""},
      {R"({"requestId":"r","source":"s","responseKind":"k","optionId":null,"value":"v","readable":null})", ""},
      {R"(["r","s","k",null,"v"])", ""},
      {R"(["r","s","k","o","v","x"])", ""},
      {R"(["r","s","k"])", "invalid length 4, expected struct ClarificationAnswer with 6 elements"},
      {R"({"requestId":"r","source":"s","responseKind":"k","optionId":3,"value":"v"})",
       "invalid type: integer `3`, expected a string"},
      {R"({"requestId":"r","source":"s","responseKind":"k"})", "missing field `value`"},
  };
  for (const auto& c : answers) {
    SCOPED_TRACE(c.text);
    auto r = records::clarification_answer_from_value(testing::parse(c.text));
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error);
  }
}

TEST(AgentRecordsPermission, FrontEndPayloads) {
  // An absent optional is left out of the text, while an empty list is written as [], so the
  // reader can tell "not given" from "now empty".
  EXPECT_EQ(agent::records::shell_state_payload_serialize(agent::records::ShellStatePayload{"c1", std::nullopt, std::nullopt, std::nullopt}), R"({"conversationId":"c1"})");
  EXPECT_EQ(agent::records::shell_state_payload_serialize(agent::records::ShellStatePayload{"c1", std::nullopt, std::vector<agent::records::ShellTodoItem>{}, std::nullopt}),
            R"({"conversationId":"c1","todos":[]})");
  EXPECT_EQ(agent::records::shell_state_payload_serialize(
                agent::records::ShellStatePayload{"c1", "标题", std::vector<agent::records::ShellTodoItem>{{"do", "pending"}}, std::vector<std::string>{"a"}}),
            R"({"conversationId":"c1","title":"标题","todos":[{"content":"do","status":"pending"}],"artifacts":["a"]})");
  // Nothing is dropped for being empty or negative: the empty delta and attempt -1 are written as
  // they are.
  EXPECT_EQ(agent::records::stream_delta_payload_serialize(agent::records::StreamDeltaPayload{"c", "e", -1, "m", "reasoning", "", 7}),
            R"({"conversationId":"c","executionId":"e","attemptNo":-1,"messageKey":"m","channel":"reasoning","delta":"","seq":7})");
}

}  // namespace
}  // namespace linvo::app
