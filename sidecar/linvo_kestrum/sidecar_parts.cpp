#include "linvo_kestrum/sidecar_parts.hpp"

#include "gateway/http/logging.hpp"
#include "kestrum/config/app_config.hpp"
#include "kestrum/config/environment.hpp"
#include "linvo_kestrum/embedded_documents.hpp"
#include "linvo_kestrum/errors.hpp"
#include "linvo_kestrum/policy_gate.hpp"
#include "linvo_kestrum/policy_surface.hpp"

namespace linvo_kestrum {

using linvo::base::Result;

namespace {

// The document and tree writers report plain texts; the failure line names a kind: refusals of
// the supervisor's values are invalid values, failed file operations system errors.
template <class T>
Result<void> kinded(Result<T> r) {
  if (r.ok()) return {};
  const std::string& t = r.error();
  if (error_message(t) != t) return linvo::base::Error{t};
  return t.rfind("cannot ", 0) == 0 ? os_error(t) : invalid_value(t);
}

Result<void> write_policy_surface(const std::string& state_dir) {
  LINVO_TRY(kinded(write_embedded_config(state_dir)));
  LINVO_TRY(kinded(install_bundled_skills(state_dir)));
  LINVO_TRY(kinded(install_linvo_persona(state_dir)));
  LINVO_TRY(kinded(write_embedded_extensions_config(state_dir)));
  return {};
}

Result<void> load_configuration() {
  auto config = kestrum::config::get_app_config();
  if (!config) return invalid_value(config.error());
  const auto& c = **config;
  kestrum::http::LoggingSettings s;
  s.enhance_enabled = c.logging.enhance.enabled;
  s.enhance_format = c.logging.enhance.format;
  s.level = static_cast<kestrum::http::LogLevel>(kestrum::config::logging_level_from_config(c.log_level));
  kestrum::http::configure_logging(s);
  return {};
}

}  // namespace

StartSteps sidecar_start_steps() {
  StartSteps steps;
  steps.write_policy_surface = write_policy_surface;
  steps.app_parts = [](const std::string&) {
    EmbeddedAppParts parts;
    parts.load_configuration = load_configuration;
    parts.gate = default_policy_gate_calls();
    return parts;
  };
  return steps;
}

}  // namespace linvo_kestrum
