#include <gtest/gtest.h>

#include "sidecar/kestrum/runtime/serialization.hpp"

namespace kestrum::runtime {
namespace {

Json hidden(Json content) {
  return Json{{"type", "human"}, {"id", "h1"}, {"content", std::move(content)}, {"additional_kwargs", {{"hide_from_ui", true}}}};
}

Json image(const std::string& url) { return Json{{"type", "image_url"}, {"image_url", {{"url", url}}}}; }

// The chunk a run's stream gives up is converted in place; the answer is the one the copying
// conversion gives for the same chunk, for every mode and shape.
TEST(Serialization, AChunkGivenUpSerializesAsTheCopiedOne) {
  const Json text_block = {{"type", "text"}, {"text", "看图"}};
  const Json state = {
      {"messages",
       {Json{{"type", "human"}, {"id", "u1"}, {"content", "请译成英文"}},
        hidden({text_block, image("data:image/png;base64,AAAA"), image("https://example.test/a.png"),
                Json{{"type", "image_url"}, {"image_url", "data:not-an-object"}}}),
        Json{{"type", "human"}, {"id", "u2"}, {"content", {image("data:image/png;base64,BBBB")}}},  // shown: kept
        hidden("plain text"), hidden({image("data:x")}), Json("not a message")}},
      {"title", "标题"},
      {"__pregel_tasks", {1, 2}},
      {"__interrupt__", Json::array()}};
  const std::vector<std::pair<Json, std::string>> cases = {
      {state, "values"},
      {Json{{"messages", "not a list"}, {"__pregel_x", 1}}, "values"},
      {Json{{"title", "t"}}, "values"},
      {Json::array({1, 2}), "values"},
      {Json("text"), "values"},
      {Json::array({Json{{"content", "好"}}, Json{{"langgraph_node", "model"}}}), "messages"},
      {Json::array({Json{{"content", "好"}}, Json("not metadata")}), "messages"},
      {Json::array({1, 2, 3}), "messages"},
      {Json{{"a", 1}}, "messages"},
      {state, "updates"},
      {state, "custom"},
      {state, ""},
  };
  for (const auto& [chunk, mode] : cases) {
    Json given_up = chunk;
    EXPECT_EQ(serialize(std::move(given_up), mode), serialize(chunk, mode)) << mode << ": " << chunk.dump();
  }

  // What both roads give for the state: internal channels dropped, only hidden messages' data images gone.
  const Json out = serialize(Json(state), "values");
  EXPECT_FALSE(out.contains("__pregel_tasks"));
  EXPECT_TRUE(out.contains("__interrupt__"));
  EXPECT_EQ(out["messages"][1]["content"],
            Json::array({text_block, image("https://example.test/a.png"),
                         Json{{"type", "image_url"}, {"image_url", "data:not-an-object"}}}));
  EXPECT_EQ(out["messages"][2], state["messages"][2]);
  EXPECT_EQ(out["messages"][4]["content"], Json::array());
  EXPECT_EQ(serialize(Json::array({1, Json("x")}), "messages"), Json::array({1, Json::object()}));
}

}  // namespace
}  // namespace kestrum::runtime
