/*
 * Assembles the ordered middleware list for a lead-agent run from the application configuration
 * and one run's request. build_middlewares takes the shared first part from
 * build_lead_runtime_middlewares and appends the rest. Position matters, since a lower index
 * stands further out. Application settings switch some entries on or off, while the merged run
 * view decides plan mode and subagents. Fallible steps return a Result, and the first failure
 * abandons the whole chain. The summary and title entries are given factories rather than models,
 * so a missing model client shows up when a factory is called.
 */
#include "sidecar/kestrum/agents/middleware_chain.hpp"

#include "base/random.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/agents/lead_agent.hpp"
#include "sidecar/kestrum/agents/memory.hpp"
#include "sidecar/kestrum/agents/middlewares/clarification.hpp"
#include "sidecar/kestrum/agents/middlewares/dangling_tool_calls.hpp"
#include "sidecar/kestrum/agents/middlewares/durable_context.hpp"
#include "sidecar/kestrum/agents/middlewares/dynamic_context.hpp"
#include "sidecar/kestrum/agents/middlewares/llm_error_handling.hpp"
#include "sidecar/kestrum/agents/middlewares/mcp_routing.hpp"
#include "sidecar/kestrum/agents/middlewares/sanitization.hpp"
#include "sidecar/kestrum/agents/middlewares/skill_activation.hpp"
#include "sidecar/kestrum/agents/middlewares/skill_tool_policy.hpp"
#include "sidecar/kestrum/agents/middlewares/stop_guards.hpp"
#include "sidecar/kestrum/agents/middlewares/thread_data.hpp"
#include "sidecar/kestrum/agents/middlewares/titles.hpp"
#include "sidecar/kestrum/agents/middlewares/todo.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_guards.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_results.hpp"
#include "sidecar/kestrum/agents/middlewares/view_image.hpp"
#include "sidecar/kestrum/guardrails/middleware.hpp"
#include "sidecar/kestrum/sandbox/middleware.hpp"

namespace kestrum::agents {

using graph::kAfterAgent;
using graph::kAfterModel;
using graph::kBeforeAgent;
using graph::kBeforeModel;
using graph::kWrapModelCall;
using graph::kWrapToolCall;
using linvo::base::Error;
using linvo::base::Result;

bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  // Unsigned integers also take this branch; the conversion to long long keeps a nonzero value
  // nonzero, so even very large ones count as true.
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// The merge is shallow and works on a copy, leaving the run configuration untouched. With
// configurable {"a": 1, "b": 2} and context {"b": 3} the view is {"a": 1, "b": 3}; a nested object
// under a shared key is replaced whole. Sections that are absent or not objects are skipped, so
// the result is an object in every case and callers can use value() on it, which throws on other
// JSON types.
Json merged_run_view(const Json& run_config) {
  Json view = Json::object();
  if (!run_config.is_object()) return view;
  if (auto c = run_config.find("configurable"); c != run_config.end() && c->is_object()) view = *c;
  if (auto c = run_config.find("context"); c != run_config.end() && c->is_object())
    for (auto& [k, v] : c->items()) view[k] = v;
  return view;
}

namespace {

// Matches on what name() returns and gives the first position if a name occurs twice; absent names
// give nullopt, which is distinct from index 0.
std::optional<std::size_t> index_of(const MiddlewareList& chain, const std::string& name) {
  for (std::size_t i = 0; i < chain.size(); ++i)
    if (chain[i]->name() == name) return i;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> chain_names(const MiddlewareList& chain) {
  std::vector<std::string> out;
  for (const auto& m : chain) out.push_back(m->name());
  return out;
}

// Passes when either middleware is absent, because there is then no order to keep. Indices 11 and
// 12 pass; if the two appends were swapped, progress at 12 and error handling at 11 would fail.
Result<void> check_tool_progress_order(const MiddlewareList& chain) {
  auto progress = index_of(chain, "ToolProgressMiddleware");
  auto error = index_of(chain, "ToolErrorHandlingMiddleware");
  if (progress && error && *progress > *error)
    return Error("ToolProgressMiddleware must be outer (index " + std::to_string(*progress) +
                 ") of ToolErrorHandlingMiddleware (index " + std::to_string(*error) +
                 ") — check middleware append order");
  return linvo::base::ok_result();
}

// The names are compared, not the types, so a routing middleware that reports another name() is
// not found here and the check passes.
Result<void> check_mcp_routing_order(const MiddlewareList& chain) {
  auto routing = index_of(chain, "McpRoutingMiddleware");
  auto filter = index_of(chain, "DeferredToolFilterMiddleware");
  if (routing && filter && *routing > *filter)
    return Error("McpRoutingMiddleware must be installed before DeferredToolFilterMiddleware (routing index " +
                 std::to_string(*routing) + ", deferred filter index " + std::to_string(*filter) + ")");
  return linvo::base::ok_result();
}

Result<MiddlewareList> build_lead_runtime_middlewares(const config::AppConfig& cfg, bool lazy_init) {
  return build_lead_runtime_middlewares(cfg, lazy_init, nullptr);
}

// The append order below is the nesting order, so moving a line changes which middleware wraps
// which. Optional entries shift the later indices: ToolErrorHandling stands at 12 with everything
// enabled and at 9 with the guardrail, ReadBeforeWrite and ToolProgress all left out. Code that
// needs a position should look it up by name.
Result<MiddlewareList> build_lead_runtime_middlewares(const config::AppConfig& cfg, bool lazy_init,
                                                      std::shared_ptr<runtime::Clock> clock) {
  namespace mw = middlewares;
  MiddlewareList c;
  c.push_back(std::make_shared<mw::InputSanitizationMiddleware>());
  c.push_back(mw::ToolOutputBudgetMiddleware::from_app_config(cfg));
  c.push_back(std::make_shared<mw::ToolResultSanitizationMiddleware>());
  c.push_back(std::make_shared<mw::ThreadDataMiddleware>(std::nullopt, lazy_init));
  LINVO_ASSIGN_OR_RETURN(auto uploads, mw::UploadsMiddleware::create());
  c.push_back(std::move(uploads));
  c.push_back(std::make_shared<sandbox::SandboxMiddleware>(lazy_init));
  c.push_back(std::make_shared<mw::DanglingToolCallMiddleware>());
  c.push_back(std::make_shared<mw::LLMErrorHandlingMiddleware>(cfg.circuit_breaker, std::move(clock)));
  {
    // Success with a null pointer means no guardrail applies; the test below keeps that null out
    // of the list, where later calls to name() would dereference it.
    LINVO_ASSIGN_OR_RETURN(auto guardrail, guardrails::build_guardrail_middleware(cfg.guardrails));
    if (guardrail) c.push_back(std::move(guardrail));
  }
  c.push_back(std::make_shared<mw::SandboxAuditMiddleware>());
  // The file reader is taken from the lead agent's slots during the build, so the slot has to be
  // filled before the chain is built.
  if (cfg.read_before_write.enabled)
    c.push_back(std::make_shared<mw::ReadBeforeWriteMiddleware>(lead_agent_slots().read_current_file));
  if (cfg.tool_progress.enabled) c.push_back(mw::ToolProgressMiddleware::from_config(cfg.tool_progress));
  c.push_back(std::make_shared<mw::ToolErrorHandlingMiddleware>(&cfg));
  // Runs after both entries are in place, as the check passes trivially while one of them is
  // missing.
  if (auto r = check_tool_progress_order(c); !r.ok()) return Error(r.error());
  return c;
}

middlewares::SummarizationSettings summarization_settings(const config::AppConfig& cfg) {
  middlewares::SummarizationSettings s;
  const auto& sc = cfg.summarization;
  // Without configured triggers s.trigger stays as the settings type initialises it. An
  // unsupported trigger is dropped alone: a "messages" trigger of 50 next to one of another type
  // still yields {"messages", 50}.
  if (sc.trigger)
    for (const auto& t : *sc.trigger) {
      // A share of the model's input limit cannot be evaluated: the connector declares none.
      if (t.type != "tokens" && t.type != "messages") {
        middlewares::mw_log(middlewares::LogLevel::warning, "summarization trigger of type '" + t.type + "' is not supported; ignored");
        continue;
      }
      s.trigger.push_back({t.type, static_cast<long long>(t.value)});
    }
  // A keep policy of another type is not carried over, which leaves the default keep of
  // SummarizationSettings in force.
  if (sc.keep.type == "tokens" || sc.keep.type == "messages") s.keep = {sc.keep.type, static_cast<long long>(sc.keep.value)};
  s.trim_tokens_to_summarize = sc.trim_tokens_to_summarize ? std::optional<long long>(*sc.trim_tokens_to_summarize) : std::nullopt;
  s.summary_prompt = sc.summary_prompt;
  return s;
}

SummaryModelFactory installed_summary_model_factory(std::shared_ptr<const config::AppConfig> app) {
  // Both captures are owned by the returned function: the shared pointer keeps the configuration
  // alive for as long as the factory exists, and the creator is held as its own copy.
  return [app = std::move(app), create = lead_agent_slots().create_chat_model](
             const std::optional<std::string>& profile) -> Result<std::shared_ptr<graph::ChatModel>> {
    // The missing creator is reported on the call, not when the factory is made, so a chain can be
    // built before any model client is installed.
    if (!create) return Error("NO_MODEL_CLIENT", "no chat-model factory is installed");
    ChatModelRequest r;
    // An explicit profile wins, then the first configured model, then an empty name. The fallback
    // is evaluated even when a profile is given, so the null and empty tests must stay in front of
    // front().
    r.name = profile.value_or(app && !app->models.empty() ? app->models.front().name : std::string());
    r.thinking_enabled = false;
    r.app_config = app;
    return create(r);
  };
}

Result<std::shared_ptr<middlewares::KestrumSummarizationMiddleware>> create_summarization_middleware(
    const config::AppConfig& cfg, std::optional<middlewares::ContextSize> keep, bool skip_memory_flush,
    SummaryModelFactory model) {
  // Disabled summarisation is a successful null, not an error, so a caller has to test the pointer
  // before adding it to a chain.
  if (!cfg.summarization.enabled) return std::shared_ptr<middlewares::KestrumSummarizationMiddleware>();
  middlewares::SummarizationSettings settings = summarization_settings(cfg);
  if (keep) settings.keep = *keep;
  // Only a reference to the configuration is available here, so the default factory gets its own
  // copy to share; later changes to the caller's object do not reach it.
  if (!model) model = installed_summary_model_factory(std::make_shared<const config::AppConfig>(cfg));
  // Wraps the factory into a provider without arguments by fixing the configured profile name.
  // Both are captured by value because the provider outlives this call.
  middlewares::Summarizer::ModelProvider provider = [model, name = cfg.summarization.model_name] { return model(name); };
  std::vector<middlewares::NamedSummarizationHook> hooks;
  if (cfg.memory.enabled && !skip_memory_flush)
    hooks.push_back({"memory_flush_hook", memory::memory_flush_hook(cfg.memory, nullptr)});
  auto summarizer = std::make_shared<const middlewares::Summarizer>(std::move(settings), std::move(provider), std::move(hooks));
  return std::make_shared<middlewares::KestrumSummarizationMiddleware>(std::move(summarizer));
}

Result<MiddlewareList> build_middlewares(const ChainRequest& q) {
  // This test must precede the dereference below; it is the one field of the request that the
  // build cannot do without.
  if (!q.app_config) return Error("NO_APP_CONFIG", "the chain needs the application configuration");
  const config::AppConfig& cfg = *q.app_config;
  const Json view = merged_run_view(q.config);
  namespace mw = middlewares;
  // Lazy initialisation is fixed to true for the lead chain; ThreadData and Sandbox both receive
  // it.
  LINVO_ASSIGN_OR_RETURN(MiddlewareList c, build_lead_runtime_middlewares(cfg, true, q.clock));
  c.push_back(std::make_shared<mw::DynamicContextMiddleware>());
  {
    // One owner token per build, shared by activation and the skill tool policy, so a slash
    // source written by another chain (or forged into the context) is never trusted.
    const std::string token = linvo::base::random_hex(24);
    // Activation and tool policy get the same skills, configuration and user as well as the same
    // token, so keep the two option blocks in step when changing one.
    mw::SkillActivationOptions o;
    o.available_skills = q.available_skills;
    o.app_config = q.app_config;
    o.user_id = q.user_id;
    o.slash_source_owner_token = token;
    LINVO_ASSIGN_OR_RETURN(auto activation, mw::SkillActivationMiddleware::create(std::move(o)));
    c.push_back(std::move(activation));
    mw::SkillToolPolicyOptions p;
    p.available_skills = q.available_skills;
    p.app_config = q.app_config;
    p.user_id = q.user_id;
    p.slash_source_owner_token = token;
    LINVO_ASSIGN_OR_RETURN(auto policy, mw::SkillToolPolicyMiddleware::create(std::move(p)));
    c.push_back(std::move(policy));
  }
  c.push_back(std::make_shared<mw::DurableContextMiddleware>(cfg.skills.container_path,
                                                             cfg.summarization.skill_file_read_tool_names));
  // The guard also keeps a null out of the list, since create_summarization_middleware returns one
  // when summarisation is off.
  if (cfg.summarization.enabled) {
    LINVO_ASSIGN_OR_RETURN(auto summarization, create_summarization_middleware(cfg, std::nullopt, false, q.summary_model));
    c.push_back(std::move(summarization));
  }
  // A missing key reads as null and therefore as false, so plan mode is off unless the run asks
  // for it.
  if (truthy(view.value("is_plan_mode", Json())))
    c.push_back(std::make_shared<mw::TodoMiddleware>());
  if (cfg.token_usage.enabled) c.push_back(std::make_shared<mw::TokenUsageMiddleware>(lead_agent_slots().subagent_usage));
  {
    auto app = q.app_config;
    // Unlike the default summary factory, this one reads the slot on each call, so a creator
    // installed after the build is used. The captured shared pointer keeps the configuration
    // alive.
    mw::TitleModelFactory title_model = [app](const std::string& profile) -> Result<std::shared_ptr<graph::ChatModel>> {
      const auto& create = lead_agent_slots().create_chat_model;
      if (!create) return Error("NO_MODEL_CLIENT", "no chat-model factory is installed");
      ChatModelRequest r;
      r.name = profile;
      r.thinking_enabled = false;
      r.app_config = app;
      return create(r);
    };
    c.push_back(std::make_shared<mw::TitleMiddleware>(cfg.title, std::move(title_model)));
  }
  // Added even when memory is disabled, because the middleware checks that itself; only tool mode
  // leaves it out.
  if (!cfg.memory.should_use_memory_tools()) c.push_back(std::make_shared<memory::MemoryMiddleware>(q.agent_name, cfg.memory));
  // The lookup can give null, in which case the model is treated as having no vision.
  const auto* profile = cfg.get_model_config(q.model_name);
  if (profile && profile->supports_vision) c.push_back(std::make_shared<mw::ViewImageMiddleware>());
  if (q.mcp_routing) c.push_back(q.mcp_routing);
  // Routing is appended just above, so the check holds today; it guards against later reordering.
  // Without deferred names there is no filter and nothing to compare.
  if (!q.deferred_names.empty()) {
    c.push_back(std::make_shared<mw::DeferredToolFilterMiddleware>(q.deferred_names, q.deferred_catalog_hash));
    if (auto r = check_mcp_routing_order(c); !r.ok()) return Error(r.error());
  }
  c.push_back(std::make_shared<mw::SystemMessageCoalescingMiddleware>());
  if (truthy(view.value("subagent_enabled", Json()))) {
    // Only JSON integers override the default: a missing key, the text "5" or 5.0 all leave
    // max_concurrent_subagents at 3.
    auto limit = [&](const char* key, long long dflt) {
      const Json v = view.value(key, Json());
      return v.is_number_integer() ? v.get<long long>() : dflt;
    };
    c.push_back(std::make_shared<mw::SubagentLimitMiddleware>(limit("max_concurrent_subagents", 3),
                                                              limit("max_total_subagents", cfg.subagents.max_total_per_run)));
  }
  if (cfg.loop_detection.enabled) c.push_back(mw::LoopDetectionMiddleware::from_config(cfg.loop_detection));
  if (cfg.token_budget.enabled) c.push_back(mw::TokenBudgetMiddleware::from_config(cfg.token_budget));
  // Null entries are skipped, since the chain's users call through each pointer.
  for (const auto& m : q.custom)
    if (m) c.push_back(m);
  c.push_back(std::make_shared<mw::TerminalResponseMiddleware>());
  if (cfg.safety_finish_reason.enabled) {
    LINVO_ASSIGN_OR_RETURN(auto safety, mw::SafetyFinishReasonMiddleware::from_config(cfg.safety_finish_reason));
    c.push_back(std::move(safety));
  }
  // The last place is the innermost one, so the tool-call wrappers added earlier stand around the
  // interception of ask_clarification.
  c.push_back(std::make_shared<mw::ClarificationMiddleware>());
  return c;
}

}  // namespace kestrum::agents
