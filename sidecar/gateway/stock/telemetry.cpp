/*
 * Decides from the tracing configuration whether Monocle can start, and while it is enabled the
 * answer is an error. Invalid settings are reported first, so a mistyped exporter is named before
 * the missing package. The warning about remote exporters is logged before that final error.
 */
#include "sidecar/gateway/stock/telemetry.hpp"

#include <string>
#include <vector>

#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/kestrum/config/tracing_config.hpp"

namespace kestrum::gateway::stock {

linvo::base::Result<bool> setup_monocle_tracing_if_enabled() {
  const auto tracing = config::get_tracing_config();
  if (!tracing->monocle.enabled) return false;
  LINVO_TRY(tracing->monocle.validate());
  const std::vector<std::string> exporters = tracing->monocle.exporter_list();
  std::string remote;
  // "file" and "console" stay local and are skipped: exporters file, okahu leave "okahu" in the
  // warning.
  for (const auto& e : exporters)
    if (e != "file" && e != "console") remote += (remote.empty() ? "" : ", ") + e;
  if (!remote.empty()) {
    std::string text = "Monocle exporters " + remote +
                       " send trace data (prompts, tool inputs and outputs, completions) beyond the local "
                       "\".monocle/\" file";
    if (tracing->langfuse.enabled) text += "; Langfuse spans are exported there too";
    http::log_line("app.gateway.app", http::LogLevel::warning, text);
  }
  return linvo::base::Error("RuntimeError",
                            "Monocle tracing is enabled (MONOCLE_TRACING) but the Monocle telemetry package is not "
                            "installed");
}

// Without the package the set-up never completes.
bool is_monocle_setup_completed() { return false; }

}  // namespace kestrum::gateway::stock
