#include "linvo_kestrum/sidecar_parts.hpp"

#include "gateway/http/logging.hpp"

namespace linvo_kestrum {

StartSteps sidecar_start_steps() {
  StartSteps steps;
  steps.app_parts = [](const std::string&) {
    EmbeddedAppParts parts;
    parts.load_configuration = []() -> linvo::base::Result<void> {
      kestrum::http::configure_logging({});
      return {};
    };
    return parts;
  };
  return steps;
}

}  // namespace linvo_kestrum
