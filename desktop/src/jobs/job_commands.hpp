#pragma once
// The command bodies of the translation and review jobs: their arguments as the front end sends
// them, and the hand-over of each job to the blocking pool, where it runs to its end. A job on a
// local agent first waits for a permit of AcpLimit without holding a thread.
#include <vector>

#include "desktop/src/shell/command.hpp"

namespace linvo::app::jobs {

std::vector<shell::Param> translate_batch_params();
void translate_batch_command(shell::Args args, shell::Reply reply);

std::vector<shell::Param> run_review_params();
void run_review_command(shell::Args args, shell::Reply reply);

}  // namespace linvo::app::jobs
