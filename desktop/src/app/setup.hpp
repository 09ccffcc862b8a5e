#pragma once
// Start-up work that needs the running application: the setup hook (run once on the main thread
// when the event loop is ready) and the start-up tasks.
#include "base/result.hpp"

namespace linvo::app::shell {
class App;
}  // namespace linvo::app::shell

namespace linvo::app {

// The setup hook. Returns the text of the step that failed; the program then ends.
base::Result<void> app_setup_hook(shell::App& app);

// Switches the window to an installed front-end bundle when one verifies (spawned by the hook).
void frontend_bundle_loader_task(shell::App& app);

}  // namespace linvo::app
