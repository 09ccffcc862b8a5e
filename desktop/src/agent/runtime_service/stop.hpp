#pragma once
// The stops of exit and logout. The full stop closes the admission, lets in-flight turn and
// resume tasks finish until the drain deadline, marks what is left in the ledger, and tears the
// components down; the reduced stop only tears the components down.
#include <chrono>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/agent/runtime_service/state.hpp"

namespace linvo::app::agent::runtime_service {

base::Result<void> runtime_shutdown_on_exit(const shell::RuntimeService& service, std::chrono::milliseconds drain);
std::vector<std::string> runtime_stop_components(const shell::RuntimeService& service);

// Plugs both stops into the shell's exit gate and logout.
void runtime_install_stops();

}  // namespace linvo::app::agent::runtime_service
