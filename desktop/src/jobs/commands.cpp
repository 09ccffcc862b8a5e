#include "desktop/src/jobs/commands.hpp"

#include "desktop/src/jobs/job_commands.hpp"

namespace linvo::app::jobs {

void register_jobs_commands(shell::CommandTable& table) {
  // A failed add is kept by the table and reported at start-up.
  (void)table.add(shell::CommandDefinition::async_command("translate_batch", translate_batch_params(), translate_batch_command));
  (void)table.add(shell::CommandDefinition::async_command("run_review", run_review_params(), run_review_command));
}

}  // namespace linvo::app::jobs
