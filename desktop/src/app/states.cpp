/*
 * Puts the program's shared states into the registry, then installs the agent runtime's stops,
 * which happens even when a registration failed. The result is true only when every registration
 * succeeded.
 */
#include "desktop/src/app/states.hpp"

#include <memory>

#include "desktop/src/acp/pool.hpp"
#include "desktop/src/agent/runtime_service/stop.hpp"
#include "desktop/src/auth/session.hpp"
#include "desktop/src/llm/acp_limit.hpp"
#include "desktop/src/llm/job_registry.hpp"
#include "desktop/src/shell/states.hpp"

namespace linvo::app {

bool register_assembly_states(shell::StateRegistry& states) {
  bool ok = states.manage(std::make_shared<llm::JobRegistry>());
  // manage stands left of `&& ok` on purpose: the other way round, one failure would skip the
  // later registrations.
  ok = states.manage(std::make_shared<llm::AcpLimit>()) && ok;
  ok = states.manage(std::make_shared<acp::AcpPool>()) && ok;
  ok = states.manage(std::make_shared<auth::SessionState>()) && ok;
  ok = states.manage(std::make_shared<shell::PetAgentState>()) && ok;
  ok = states.manage(std::make_shared<shell::RuntimeService>(shell::runtime_service_new())) && ok;
  // The exit gate and logout reach the agent runtime's stops through the shell.
  agent::runtime_service::runtime_install_stops();
  return ok;
}

}  // namespace linvo::app
