#pragma once
// The guarded chat model's change to the request payload: every assistant message that carries no
// payload at all (no content, tool calls, function call, refusal or audio; reasoning text does not
// count) is removed before the request is sent. A silently idle turn can leave such a message in a
// thread, and replayed on every later call it makes the provider refuse the thread for good. The
// stored history is never touched. An assistant message with tool calls and empty text stays.
//
// The chat-model client calls `guard_request_payload` as its request hook, after it built the
// payload (and copied reasoning back into it) and before it sends it.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace linvo_kestrum {

using Json = nlohmann::json;

inline constexpr const char* GUARDED_CHAT_MODEL_CLASS_PATH = "linvo_kestrum.models_guard:LinvoGuardedChatDeepSeek";

bool assistant_payload_is_empty(const Json& message);

struct ScrubResult {
  Json kept = Json::array();
  Json dropped = Json::array();  // {"index", "shape"} per removed message; values never shown
};
ScrubResult scrub_empty_assistant_messages(const Json& messages);

// The thread id of a run configuration: configurable.thread_id when non-empty, else
// metadata.thread_id, as text; "unknown" otherwise.
std::string payload_thread_id(const Json& run_config);

// Scrubs payload["messages"] when it is a list; logs one warning when something was dropped.
Json guard_request_payload(Json payload, const Json& run_config);

}  // namespace linvo_kestrum
