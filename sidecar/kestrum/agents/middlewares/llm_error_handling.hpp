#pragma once
// Model-call resilience: transient provider failures are retried with back-off (announced on the
// custom stream as "llm_retry"), a circuit breaker stops calling a provider that keeps failing,
// and a call that cannot succeed becomes a visible assistant message carrying the
// "kestrum_error_fallback" marker, which ends the run with status error instead of an exception.
//
// Model errors are error values. A model client reports the attributes the classification reads
// by `model_error` ("MODEL_ERROR:" + a JSON object); any other error text counts as an error of
// the kind named before its first ":" when that is an identifier ending in "Error" (else
// "Exception"), with the rest as its text.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "sidecar/kestrum/graph/agent.hpp"
#include "sidecar/kestrum/runtime/clock.hpp"

namespace kestrum::config {
struct CircuitBreakerConfig;
}

namespace kestrum::agents::middlewares {

using graph::Json;

struct ModelErrorInfo {
  std::string kind = "Exception";  // the error's kind, e.g. "APITimeoutError", "StreamChunkTimeoutError"
  std::string message;
  std::optional<int> status_code;
  Json code;                         // the provider's error code, null when absent
  Json headers = Json::object();     // response headers
  Json body;                         // the response body, null when absent
};
linvo::base::Error model_error(const ModelErrorInfo& info);
ModelErrorInfo read_model_error(const std::string& error_text);

struct ErrorVerdict {
  bool retriable = false;
  std::string reason;  // quota, auth, transient, busy, generic
};
ErrorVerdict classify_model_error(const ModelErrorInfo& e);
// The provider-given delay in ms, if any, read from the retry-after headers.
std::optional<long long> retry_after_ms(const ModelErrorInfo& e, std::int64_t now_wall_ms);

class LLMErrorHandlingMiddleware final : public graph::AgentMiddleware {
 public:
  static constexpr int retry_max_attempts = 3;
  static constexpr long long retry_base_delay_ms = 1000;
  static constexpr long long retry_cap_delay_ms = 8000;
  // A provider-given delay is honoured up to this bound, so a hostile or broken header cannot
  // stall a run for hours.
  static constexpr long long retry_after_cap_ms = 60000;

  // `clock` null: the real clock.
  explicit LLMErrorHandlingMiddleware(const config::CircuitBreakerConfig& settings,
                                      std::shared_ptr<runtime::Clock> clock = nullptr);
  std::string name() const override { return "LLMErrorHandlingMiddleware"; }
  unsigned hooks() const override { return graph::kWrapModelCall; }
  graph::Task<graph::ModelResponse> wrap_model_call(graph::ModelRequest request, graph::ModelHandler next) override;

  long long build_retry_delay_ms(int attempt, const ModelErrorInfo& e) const;
  static int max_attempts_for(const ModelErrorInfo& e);
  static std::string user_message(const std::string& reason, const ModelErrorInfo& e);
  static std::string error_detail(const ModelErrorInfo& e);

  std::string circuit_state() const;
  bool check_circuit();
  void record_success();
  void record_failure();
  void release_half_open_probe();

 private:
  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex mu_;
  long long threshold_;
  long long recovery_sec_;
  long long failures_ = 0;
  double open_until_ = 0;
  std::string state_ = "closed";
  bool probe_ = false;
};

}  // namespace kestrum::agents::middlewares
