#pragma once
// The parts the program starts with: the policy surface writers, the routers and the run
// runtime that this tree provides. The run runtime joins the start-up hook here, before the
// ready line (EmbeddedAppParts::start_runtime / stop_runtime).
#include "sidecar/linvo_kestrum/entry.hpp"

namespace linvo_kestrum {

StartSteps sidecar_start_steps();

}  // namespace linvo_kestrum
