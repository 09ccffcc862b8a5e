#include <gtest/gtest.h>

#include "sidecar/kestrum/runtime/serialization.hpp"

namespace kestrum::runtime {
namespace {

Json hidden(Json content) {
  return Json{{"type", "human"}, {"id", "h1"}, {"content", std::move(content)}, {"additional_kwargs", {{"hide_from_ui", true}}}};
}

Json image(const std::string& url) { return Json{{"type", "image_url"}, {"image_url", {{"url", url}}}}; }

// What a run's stream sends of a state and of a messages pair.
TEST(Serialization, ValuesDropInternalChannelsAndHiddenDataImages) {
  const Json text_block = {{"type", "text"}, {"text", "看图"}};
  const Json state = {
      {"messages",
       {Json{{"type", "human"}, {"id", "u1"}, {"content", "请译成英文"}},
        hidden({text_block, image("data:image/png;base64,AAAA"), image("https://example.test/a.png"),
                Json{{"type", "image_url"}, {"image_url", "data:not-an-object"}}}),
        // One-element lists spelled as arrays: a braced single value is the value itself for clang.
        Json{{"type", "human"}, {"id", "u2"}, {"content", Json::array({image("data:image/png;base64,BBBB")})}},  // shown: kept
        hidden("plain text"), hidden(Json::array({image("data:x")})), Json("not a message")}},
      {"title", "标题"},
      {"__pregel_tasks", {1, 2}},
      {"__interrupt__", Json::array()}};
  // The state's values: internal channels dropped, only hidden messages' data images gone.
  const Json out = serialize(state, "values");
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
