/*
 * Builds the ordered middleware list a subagent runs with: it takes the lead agent's runtime list,
 * removes one entry by name and appends the others as the configuration and the request allow.
 * Each step pushes to the back, so the order of the statements is the order of the chain. A
 * failure to load the configuration or to build a part returns at once, and no partial list gets
 * out.
 */
#include "sidecar/kestrum/subagents/subagent_chain.hpp"

#include <algorithm>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/agents/middlewares/durable_context.hpp"
#include "sidecar/kestrum/agents/middlewares/stop_guards.hpp"
#include "sidecar/kestrum/agents/middlewares/titles.hpp"
#include "sidecar/kestrum/agents/middlewares/view_image.hpp"

namespace kestrum::subagents {

using linvo::base::Result;

Result<agents::MiddlewareList> build_subagent_runtime_middlewares(const SubagentChainRequest& q) {
  namespace mw = agents::middlewares;
  std::shared_ptr<const config::AppConfig> app = q.app_config;
  if (!app) {
    LINVO_ASSIGN_OR_RETURN(app, config::get_app_config());
  }
  const config::AppConfig& cfg = *app;
  LINVO_ASSIGN_OR_RETURN(agents::MiddlewareList c, agents::build_lead_runtime_middlewares(cfg, q.lazy_init));
  // A subagent has no uploads of its own: the parent's turn already listed them.
  c.erase(std::remove_if(c.begin(), c.end(), [](const auto& m) { return m->name() == "UploadsMiddleware"; }), c.end());

  std::optional<std::string> model = q.model_name;
  if (!model && !cfg.models.empty()) model = cfg.models.front().name;
  const auto* profile = model ? cfg.get_model_config(*model) : nullptr;
  // A null profile, from an empty model list or a failed lookup, simply adds no image middleware.
  if (profile && profile->supports_vision) c.push_back(std::make_shared<mw::ViewImageMiddleware>());
  if (q.mcp_routing) c.push_back(q.mcp_routing);
  if (cfg.loop_detection.enabled) c.push_back(mw::LoopDetectionMiddleware::from_config(cfg.loop_detection));
  // The per-type lookup also takes whether summarisation is on; without a type name the shared
  // subagent budget applies.
  const config::TokenBudgetConfig budget = q.agent_name
                                               ? cfg.subagents.get_token_budget_for(*q.agent_name, cfg.summarization.enabled)
                                               : cfg.subagents.token_budget;
  if (budget.enabled) c.push_back(mw::TokenBudgetMiddleware::from_config(budget));
  if (cfg.safety_finish_reason.enabled) {
    LINVO_ASSIGN_OR_RETURN(auto safety, mw::SafetyFinishReasonMiddleware::from_config(cfg.safety_finish_reason));
    c.push_back(std::move(safety));
  }
  c.push_back(std::make_shared<mw::DurableContextMiddleware>(cfg.skills.container_path,
                                                             cfg.summarization.skill_file_read_tool_names));
  if (cfg.summarization.enabled) {
    LINVO_ASSIGN_OR_RETURN(auto summarization, agents::create_summarization_middleware(cfg, std::nullopt, true));
    c.push_back(std::move(summarization));
  }
  // Pushed unconditionally and last, so it stays behind whatever the conditions above added.
  c.push_back(std::make_shared<mw::SystemMessageCoalescingMiddleware>());
  return c;
}

}  // namespace kestrum::subagents
