#pragma once
// `create_chat_model`: every chat-model client of the sidecar is built here from a named model
// profile of config.yaml. The profile's `use` names the client class in the `use` registry; the
// profile becomes the constructor settings, adjusted for the thinking mode asked for and for the
// client family (endpoint key, stream chunk gap, stream usage), and unknown keys are reported in
// the log and passed on.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::config {
struct AppConfig;
}

namespace kestrum::models {

using Json = nlohmann::json;

// What a chat-model class registers as its factory in the `use` registry. The family of a class
// is told by its bases: "BaseChatModel" for every chat model, "BaseChatOpenAI" for the
// OpenAI-compatible ones, "CodexChatModel" for the Codex client.
struct ChatModelClass {
  std::function<linvo::base::Result<std::shared_ptr<graph::ChatModel>>(Json settings)> construct;
  std::vector<std::string> fields;  // declared field names and aliases; empty: none exposed
  bool declares_api_base = false;
  bool declares_stream_usage = false;
};

inline constexpr const char* BASE_CHAT_MODEL = "BaseChatModel";
inline constexpr const char* OPENAI_COMPATIBLE_FAMILY = "BaseChatOpenAI";
inline constexpr const char* CODEX_CHAT_MODEL = "CodexChatModel";
inline constexpr double DEFAULT_STREAM_CHUNK_TIMEOUT = 240.0;

// The `use` texts of our client classes.
inline constexpr const char* CHAT_OPENAI_PATH = "kestrum.models.openai_compatible:ChatOpenAI";
inline constexpr const char* CHAT_DEEPSEEK_PATH = "kestrum.models.openai_compatible:ChatDeepSeek";
inline constexpr const char* PATCHED_DEEPSEEK_PATH = "kestrum.models.patched_deepseek:PatchedChatDeepSeek";
inline constexpr const char* PATCHED_OPENAI_PATH = "kestrum.models.patched_openai:PatchedChatOpenAI";

// Registers the classes above in the `use` registry (idempotent).
void register_model_classes();
// The registry entry of a class derived from PatchedChatDeepSeek (the overlay's guarded client):
// `construct` builds the subclass from the settings.
void register_deepseek_subclass(const std::string& module_path, const std::string& class_name,
                                std::function<linvo::base::Result<std::shared_ptr<graph::ChatModel>>(Json)> construct);

struct ChatModelOptions {
  std::optional<std::string> name;  // none: the first profile
  bool thinking_enabled = false;
  std::shared_ptr<const config::AppConfig> app_config;  // none: the process configuration
  bool attach_tracing = true;
  Json kwargs = Json::object();  // the caller's construction arguments (e.g. reasoning_effort)
};

// The class and the final constructor arguments of one construction (what create_chat_model
// hands to the class); exposed for the settings tests.
struct PreparedChatModel {
  std::string class_name;
  ChatModelClass cls;
  Json settings = Json::object();
};
linvo::base::Result<PreparedChatModel> prepare_chat_model(const ChatModelOptions& options);

linvo::base::Result<std::shared_ptr<graph::ChatModel>> create_chat_model(const ChatModelOptions& options);

// Points the lead agent's model slot at create_chat_model (registering the classes first).
void install_chat_model_factory();

}  // namespace kestrum::models
