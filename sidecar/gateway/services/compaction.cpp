/*
 * Turns the summarisation settings into a compactor: it builds a summariser with a provider that
 * asks the installed factory for the configured model, then binds the requested retention to it.
 */
#include "sidecar/gateway/services/compaction.hpp"

#include <cmath>

#include "sidecar/kestrum/agents/middleware_chain.hpp"
#include "sidecar/kestrum/agents/middlewares/summarization.hpp"
#include "sidecar/kestrum/config/app_config.hpp"

namespace kestrum::gateway::services {

runtime::StateCompactor configured_state_compactor(const nlohmann::json& keep) {
  auto config = config::get_app_config();
  if (!config || !(*config)->summarization.enabled) return nullptr;
  const config::AppConfig& cfg = **config;
  auto model = agents::installed_summary_model_factory(*config);
  // Holds its own copies of the factory and the model name, so it does not refer back to cfg.
  agents::middlewares::Summarizer::ModelProvider provider = [model, name = cfg.summarization.model_name] {
    return model(name);
  };
  auto summarizer =
      std::make_shared<const agents::middlewares::Summarizer>(agents::summarization_settings(cfg), std::move(provider));
  std::optional<agents::middlewares::ContextSize> size;
  if (keep.is_object()) {
    const std::string type = keep.value("type", "");
    // Other types leave size unset. The value is rounded, so 2.5 messages become 3.
    if (type == "tokens" || type == "messages")
      size = agents::middlewares::ContextSize{type, static_cast<long long>(std::llround(keep.value("value", 0.0)))};
  }
  return agents::middlewares::Summarizer::state_compactor(std::move(summarizer), size);
}

}  // namespace kestrum::gateway::services
