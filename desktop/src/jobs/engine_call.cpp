/*
 * Turns an engine choice into one object that sends a job's batches, whichever of the three kinds
 * it is. prepare_batch_engine gathers what the kind needs (key, agent lease or base URL) and moves
 * it into an ApiEngine, AcpEngine or CloudEngine, which then owns it until the job drops the
 * engine. Each call forwards the request with its abort signal and reports failure in the returned
 * outcome; only the cloud engine can also fill in cloud_failure.
 */
#include "desktop/src/jobs/engine_call.hpp"

#include "desktop/src/acp/agent.hpp"
#include "desktop/src/acp/pool.hpp"
#include "desktop/src/auth/cloud_client.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/auth/session.hpp"

namespace linvo::app::jobs {
namespace {

// Applies to the request only: log_engine passes on the configured value, so an unset limit stays
// unset in the run log.
constexpr std::uint32_t kDefaultMaxTokens = 16000;

class ApiEngine final : public BatchEngine {
 public:
  ApiEngine(llm::Engine::Api e, std::string key, std::shared_ptr<platform::HttpClient> client)
      : e_(std::move(e)), key_(std::move(key)), client_(std::move(client)) {}
  EngineKind kind() const override { return EngineKind::api; }
  runlog::ModelCallEngine log_engine() const override { return runlog::ModelCallEngine::api(e_.provider, e_.model, e_.maxTokens); }
  EngineOutcome call(const EngineRequest& r) override {
    llm::ProviderCall call{key_, e_.provider.value_or("anthropic"), e_.model, e_.maxTokens.value_or(kDefaultMaxTokens),
                      r.system, r.user};
    return EngineOutcome{llm::provider_api_call(*client_, std::move(call), r.abort), std::nullopt};
  }

 private:
  llm::Engine::Api e_;
  std::string key_;
  std::shared_ptr<platform::HttpClient> client_;
};

// Holds a pool permit and a leased agent for as long as the engine lives, not just during a call.
// Members are destroyed in reverse order of declaration, so moving one changes the order of
// release.
class AcpEngine final : public BatchEngine {
 public:
  AcpEngine(llm::Engine::Acp e, acp::AcpLaunch launch, shell::OwnedPermit permit, acp::AcpLease lease)
      : e_(std::move(e)), launch_(std::move(launch)), permit_(std::move(permit)), lease_(std::move(lease)) {}
  EngineKind kind() const override { return EngineKind::acp; }
  runlog::ModelCallEngine log_engine() const override { return runlog::ModelCallEngine::acp(e_.command); }
  EngineOutcome call(const EngineRequest& r) override {
    // Both turn texts go along, since whether a session is fresh or kept depends on session_ and
    // shareSession, not on the caller.
    return EngineOutcome{acp::acp_call(launch_, lease_, session_, e_.shareSession, r.first_turn, r.follow_up, r.abort), std::nullopt};
  }

 private:
  llm::Engine::Acp e_;
  acp::AcpLaunch launch_;
  // Declared before the lease, so that the agent goes back to the pool before the permit is freed.
  shell::OwnedPermit permit_;
  acp::AcpLease lease_;
  // Kept across batches and empty before the first call.
  std::optional<std::string> session_;
};

class CloudEngine final : public BatchEngine {
 public:
  CloudEngine(llm::Engine::Cloud e, std::optional<std::string> base_url, std::shared_ptr<platform::HttpClient> client,
              std::shared_ptr<auth::SessionState> session)
      : e_(std::move(e)), base_url_(std::move(base_url)), client_(std::move(client)), session_(std::move(session)) {}
  EngineKind kind() const override { return EngineKind::cloud; }
  bool lacks_server_url() const override { return !base_url_.has_value(); }
  runlog::ModelCallEngine log_engine() const override { return runlog::ModelCallEngine::cloud(e_.model, e_.maxTokens); }
  EngineOutcome call(const EngineRequest& r) override {
    // Ends the call before any request is made. cloud_failure stays empty here, so this case is
    // recognised by lacks_server_url or by the error text.
    if (!base_url_) return EngineOutcome{base::Error{"bad_server_url"}, std::nullopt};
    llm::CloudCallOutcome got = auth::cloud_job_call(*client_, *session_, *base_url_, r.cloud, r.system, r.user, r.abort);
    if (got.ok()) return EngineOutcome{std::move(*got.reply), std::nullopt};
    // A failure without details becomes a default CloudJobError, so the conversion has a value to
    // work on.
    llm::CloudJobFailure failure = llm::job_error_from_cloud(got.error.value_or(llm::CloudJobError{}));
    // Copies the text before `failure` is moved into the outcome; reply and cloud_failure then
    // carry the same message.
    base::Error text{failure.text};
    return EngineOutcome{std::move(text), std::move(failure)};
  }

 private:
  llm::Engine::Cloud e_;
  std::optional<std::string> base_url_;
  std::shared_ptr<platform::HttpClient> client_;
  std::shared_ptr<auth::SessionState> session_;
};

}  // namespace

EngineKind engine_kind(const llm::Engine& engine) {
  if (engine.acp()) return EngineKind::acp;
  if (engine.cloud()) return EngineKind::cloud;
  return EngineKind::api;
}

// Takes the resources by value: what the chosen kind does not use is released on return, and so is
// everything after a failure.
base::Result<std::unique_ptr<BatchEngine>> prepare_batch_engine(const llm::Engine& engine, EngineResources res) {
  if (const auto* acp = engine.acp()) {
    // The same launch description is used for the checkout and for later calls, so it may be moved
    // into the engine only after the lease is obtained.
    acp::AcpLaunch launch{acp->command, acp->args, acp->timeoutSecs};
    auto lease = acp::acp_pool_checkout(res.pool, launch, res.cancel);
    if (!lease) return std::move(lease).take_error();  // the permit goes with `res`
    return std::unique_ptr<BatchEngine>(
        std::make_unique<AcpEngine>(*acp, std::move(launch), std::move(res.acp_permit), std::move(*lease)));
  }
  if (const auto* cloud = engine.cloud()) {
    std::optional<std::string> base_url;
    // A failure here is not returned: base_url stays empty and the engine is still built.
    if (auto url = auth::cloud_default_server_url()) base_url = std::move(*url);
    LINVO_ASSIGN_OR_RETURN(auto client, auth::cloud_http_client());
    return std::unique_ptr<BatchEngine>(
        std::make_unique<CloudEngine>(*cloud, std::move(base_url), std::move(client), std::move(res.session)));
  }
  // Relies on the engine being an API engine once the other two kinds are ruled out.
  const llm::Engine::Api& api = *engine.api();
  // The fallback provider must be the same as in ApiEngine::call, or the key of one provider would
  // be sent to another. A key failure returns before a client is created.
  LINVO_ASSIGN_OR_RETURN(std::string key, res.resolve_key(api.provider.value_or("anthropic")));
  LINVO_ASSIGN_OR_RETURN(auto client, llm::provider_http_client());
  return std::unique_ptr<BatchEngine>(std::make_unique<ApiEngine>(api, std::move(key), std::move(client)));
}

}  // namespace linvo::app::jobs
