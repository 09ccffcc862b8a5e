/*
 * Checks the pure functions behind a channel turn: how run settings are resolved from layers, how
 * the reply, a clarification and presented files are read from a final state, and how streamed
 * chunks become text. Inputs are JSON values built in place, so no agent, network or file is
 * involved. Only the streaming test carries state from one call to the next, and there the order
 * of the calls matters.
 */
#include "sidecar/kestrum/channels/turn_replies.hpp"

#include <gtest/gtest.h>

namespace kestrum::channels {
namespace {

using nlohmann::json;

// Channel and user match the "github" and "U1" keys of the session layers below, so a test gets
// its overrides through the layers or through `metadata`.
InboundMessage message(json metadata = json::object()) {
  InboundMessage m;
  m.channel_name = "github";
  m.chat_id = "c";
  m.user_id = "U1";
  m.metadata = std::move(metadata);
  return m;
}

TEST(TurnReplies, RunSettingsLayerSessionsAndApplyThePolicy) {
  SessionLayers layers;
  layers.default_session = {{"config", {{"recursion_limit", 120}}}, {"context", {{"thinking_enabled", false}}}};
  layers.channel_sessions["github"] = {{"users", {{"U1", {{"assistant_id", "My_Agent"}}}}}};
  const auto* policy = channel_run_policy("github");
  auto s = resolve_run_settings(message(), "t-1", layers, std::string("owner-1"), policy);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->assistant_id, "lead_agent");
  // A custom agent does not replace the assistant: the run stays on lead_agent, and the name
  // travels in the context, lowercased and with the underscore made a hyphen, My_Agent to
  // my-agent.
  EXPECT_EQ(s->context["agent_name"], "my-agent");
  EXPECT_EQ(s->context["thinking_enabled"], false);
  EXPECT_EQ(s->context["user_id"], "owner-1");
  EXPECT_EQ(s->context["channel_user_id"], "U1");
  EXPECT_EQ(s->config["configurable"], (json{{"checkpoint_ns", ""}, {"thread_id", "t-1"}}));
  EXPECT_EQ(s->config["recursion_limit"], 250);  // raised to the policy's default

  auto own = resolve_run_settings(message({{"github", {{"recursion_limit", 40}}}}), "t-1", {}, std::nullopt, policy);
  ASSERT_TRUE(own.ok());
  // A limit given in the message's own github metadata is kept though it is below the policy's
  // 250, unlike the session default of 120 above.
  EXPECT_EQ(own->config["recursion_limit"], 40);
  // Without an owner the key is left out, not set to an empty value.
  EXPECT_FALSE(own->context.contains("user_id"));

  for (auto [id, error] : {std::pair<const char*, const char*>{"my agent",
                                                               "INVALID_CHANNEL_SESSION_CONFIG:Invalid channel session "
                                                               "assistant_id 'my agent'. Use 'lead_agent' or a custom "
                                                               "agent name containing only letters, digits, and hyphens."},
                           {"  ", nullptr}}) {
    SCOPED_TRACE(id);
    auto r = resolve_run_settings(message({{"assistant_id", id}}), "t", {}, std::nullopt, nullptr);
    if (error == nullptr) {
      ASSERT_TRUE(r.ok());  // a blank id is the lead agent
      EXPECT_EQ(r->assistant_id, "lead_agent");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), error);
    }
  }
}

TEST(TurnReplies, StatesGiveReplyClarificationAndPresentedFiles) {
  const json human{{"type", "human"}, {"content", "translate"}};
  const json hidden{{"type", "human"}, {"content", "reminder"}, {"additional_kwargs", {{"hide_from_ui", true}}}};
  // The first path is outside the outputs folder on purpose: presented_files reports what the
  // agent named, unfiltered, and the check on the folder belongs to prepare_delivery.
  const json present = json::parse(R"({"type": "ai", "content": "", "tool_calls": [{"name": "present_files",
      "args": {"filepaths": ["/mnt/user-data/uploads/a.txt", "/mnt/user-data/outputs/b.pdf"]}}]})");
  // Text blocks and bare strings are joined without a separator and the image block adds nothing,
  // so the reply is "Done" plus ".", that is "Done.".
  const json answer = json::parse(R"({"type": "ai", "content": [{"type": "text", "text": "Done"}, {"type": "image"}, "."]})");
  const json ask{{"type", "tool"}, {"name", "ask_clarification"}, {"content", "Which termbase?"}};
  struct Case {
    const char* name;
    json state;
    std::string reply;
    bool clarification;
    std::vector<std::string> files;
  } cases[] = {
      {"text blocks of the last answer", json{{"messages", {human, present, answer}}}, "Done.", false,
       {"/mnt/user-data/uploads/a.txt", "/mnt/user-data/outputs/b.pdf"}},
      {"a clarification question", json::array({human, ask}), "Which termbase?", true, {}},
      {"a hidden human message does not end the turn", json::array({human, answer, hidden}), "Done.", false, {}},
      {"nothing since the user spoke", json::array({answer, human}), "", false, {}},
      {"not a state", json("x"), "", false, {}},
  };
  // All three readers run on every state, so each case also shows what the other two return. A
  // state may be an object with "messages" or the bare message array.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reply_text_of_state(c.state), c.reply);
    EXPECT_EQ(ends_with_clarification(c.state), c.clarification);
    EXPECT_EQ(presented_files(c.state), c.files);
  }
  // Only the last part of each path is shown, and the heading turns plural from two files on.
  EXPECT_EQ(presented_files_line({"/mnt/user-data/outputs/a.txt"}), "Created File: 📎 a.txt");
  EXPECT_EQ(presented_files_line({"/x/a.txt", "/y/b.pdf"}), "Created Files: 📎 a.txt、b.pdf");
}

TEST(TurnReplies, StreamedChunksFoldIntoOneTextPerMessage) {
  // One object for the whole test: each expected text depends on the chunks folded before it.
  StreamText s;
  EXPECT_EQ(s.fold(json::array({{{"type", "AIMessageChunk"}, {"content", "Hel"}, {"id", "m1"}}, json::object()})), "Hel");
  EXPECT_EQ(s.fold(json::array({{{"type", "AIMessageChunk"}, {"content", "lo"}, {"id", "m1"}}, json::object()})), "Hello");
  // A cumulative snapshot replaces; a tool message is ignored; a bare text joins the current one.
  EXPECT_EQ(s.fold(json::array({{{"content", "Hello world"}, {"id", "m1"}}, json::object()})), "Hello world");
  // No value means that there is nothing new to show; the text so far is kept, as the next line
  // proves.
  EXPECT_FALSE(s.fold(json::array({{{"type", "tool"}, {"content", "raw tool output"}}, json::object()})).has_value());
  EXPECT_EQ(s.fold(json("!")), "Hello world!");
  // A message wrapped in "kwargs" is read like a plain one, and the new id m2 starts a new text
  // instead of extending m1's.
  EXPECT_EQ(s.fold(json::array({{{"kwargs", {{"content", "Other"}, {"id", "m2"}}}}, json::object()})), "Other");
}

}  // namespace
}  // namespace kestrum::channels
