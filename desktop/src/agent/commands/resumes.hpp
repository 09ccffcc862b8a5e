#pragma once
// The resumes of decided permission batches as this application dispatches them. A resume task
// runs on the sidecar client behind the running runtime's driver, announces the batches it
// settles to the page, and hands every further batch that became ready on at once; a turn does
// the same for the batches its run left ready. Only what nobody handed on waits for the
// reconcile loop's leftover pass.
#include <filesystem>
#include <string>

#include "desktop/src/agent/runtime_service/resume.hpp"

namespace linvo::app::shell {
class App;
}

namespace linvo::app::agent::commands {

runtime_service::ResumeTaskMaker pet_permission_resume_maker(shell::App& app);

// `kestrum_immediate_resume` of this application: silent while no runtime service is managed or
// no agent context was created; failures are its "[kestrum] immediate resume ..." lines.
void pet_immediate_resume(shell::App& app, std::string batch_id);
// `kestrum_leftover_resume` of this application over the agent database at `db_path`.
void pet_leftover_resume(shell::App& app, const std::filesystem::path& db_path, std::string batch_id);

}  // namespace linvo::app::agent::commands
