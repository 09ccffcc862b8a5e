#pragma once
// The provider the harness ships: a tool allowlist and denylist.
#include <optional>
#include <string>
#include <vector>

#include "sidecar/kestrum/guardrails/provider.hpp"

namespace kestrum::guardrails {

inline constexpr const char* kBuiltinModule = "kestrum.guardrails.builtin";
inline constexpr const char* kAllowlistProviderUse = "kestrum.guardrails.builtin:AllowlistProvider";

class AllowlistProvider final : public GuardrailProvider {
 public:
  // No allowlist allows every name; an empty one allows none. The denylist applies after it.
  explicit AllowlistProvider(std::optional<std::vector<std::string>> allowed_tools = std::nullopt,
                             std::optional<std::vector<std::string>> denied_tools = std::nullopt);
  std::string name() const override { return "allowlist"; }
  linvo::base::Result<GuardrailDecision> evaluate(const GuardrailRequest& request) override;

 private:
  std::optional<std::vector<std::string>> allowed_;
  std::vector<std::string> denied_;
};

// Registers AllowlistProvider under kAllowlistProviderUse; its settings are `allowed_tools` and
// `denied_tools` (lists of names, or null), and any other setting is refused. Idempotent.
void register_builtin_providers();

}  // namespace kestrum::guardrails
