#pragma once
#include "desktop/src/shell/command.hpp"

namespace linvo::app::jobs {

// The translation and review jobs: translate_batch and run_review, both async.
void register_jobs_commands(shell::CommandTable& table);

}  // namespace linvo::app::jobs
