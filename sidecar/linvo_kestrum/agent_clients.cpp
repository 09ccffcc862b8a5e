#include "sidecar/linvo_kestrum/agent_clients.hpp"

#include "sidecar/linvo_kestrum/models_guard.hpp"
#include "sidecar/kestrum/models/chat_client.hpp"
#include "sidecar/kestrum/models/chat_model_factory.hpp"
#include "sidecar/kestrum/tools/tool_assembly.hpp"

namespace linvo_kestrum {

namespace {

// The guarded client: the reasoning replay of its base first, then the scrub of assistant entries
// that carry nothing, so that a silent turn never poisons the thread's later calls.
class LinvoGuardedChatDeepSeek final : public kestrum::models::PatchedChatDeepSeek {
 public:
  explicit LinvoGuardedChatDeepSeek(Json settings) : PatchedChatDeepSeek(std::move(settings)) {}
  Json build_request_body(const kestrum::graph::ModelRequest& request, bool stream) const override {
    Json run_config = Json::object();
    if (request.runtime && request.runtime->context.is_object() && request.runtime->context.contains("thread_id"))
      run_config["configurable"] = {{"thread_id", request.runtime->context["thread_id"]}};
    return guard_request_payload(PatchedChatDeepSeek::build_request_body(request, stream), run_config);
  }
};

}  // namespace

void install_agent_clients() {
  const std::string path = GUARDED_CHAT_MODEL_CLASS_PATH;
  const auto colon = path.rfind(':');
  kestrum::models::register_model_classes();
  kestrum::models::register_deepseek_subclass(
      path.substr(0, colon), path.substr(colon + 1),
      [](Json settings) -> linvo::base::Result<std::shared_ptr<kestrum::graph::ChatModel>> {
        auto model = std::make_shared<LinvoGuardedChatDeepSeek>(std::move(settings));
        // The endpoint is checked the way the base class checks it.
        auto probe = kestrum::models::PatchedChatDeepSeek::create(model->settings());
        if (!probe.ok()) return std::move(probe).take_error();
        return std::shared_ptr<kestrum::graph::ChatModel>(model);
      });
  kestrum::models::install_chat_model_factory();
  kestrum::tools::install_tool_assembly();
}

}  // namespace linvo_kestrum
