#pragma once
// The process-wide Monocle telemetry exporter, set up once by the stock application's start hook
// from the MONOCLE_* variables. This build carries no Monocle telemetry package, so an enabled
// exporter is refused with a runtime error the start hook logs and goes past; with the variables
// unset nothing happens at all.
#include "base/result.hpp"

namespace kestrum::gateway::stock {

// False when Monocle tracing is off. Otherwise validates its settings (their error is returned),
// warns when an exporter sends trace data beyond the local ".monocle/" file, and fails with
// "RuntimeError:..." because the telemetry package is not installed.
linvo::base::Result<bool> setup_monocle_tracing_if_enabled();
// Whether the exporter was set up in this process.
bool is_monocle_setup_completed();

}  // namespace kestrum::gateway::stock
