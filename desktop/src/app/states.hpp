#pragma once
// The states of assembly: registered once, in this order: JobRegistry, AcpLimit (llm/), AcpPool
// (acp/), SessionState (auth/), PetAgentState, RuntimeService (shell/states.hpp).
namespace linvo::app::shell {
class StateRegistry;
}  // namespace linvo::app::shell

namespace linvo::app {

// Registers the six states in their order. Returns false if any was registered already.
bool register_assembly_states(shell::StateRegistry& states);

}  // namespace linvo::app
