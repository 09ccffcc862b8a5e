/*
 * Serves the warm-up command: the arguments are read into an AcpLaunch on the calling thread, and
 * a blocking job then runs acp_warmup on the shared pool and answers through reply, with null or
 * with the error.
 */
#include "desktop/src/acp/warmup.hpp"

#include "desktop/src/acp/agent.hpp"
#include "desktop/src/acp/pool.hpp"
#include "desktop/src/shell/app.hpp"

namespace linvo::app::acp {

std::vector<shell::Param> acp_warmup_params() {
  return {shell::app_param(), shell::state_param<AcpPool>("pool"), shell::arg("command", shell::ArgKind::text()),
          shell::arg("args", shell::ArgKind::list(shell::ArgKind::text())), shell::opt_arg("timeoutSecs", shell::ArgKind::u64())};
}

void acp_warmup_command(shell::Args args, shell::Reply reply) {
  AcpLaunch launch;
  launch.command = args.text("command");
  for (const auto& a : args.json("args")) launch.args.push_back(a.get<std::string>());
  // When the argument is absent, the launch keeps its default time-out. The value is not part of
  // the pool key, so it never decides which idle agent matches.
  if (args.has("timeoutSecs")) launch.timeoutSecs = args.u64("timeoutSecs");
  auto pool = args.state_ptr<AcpPool>("pool");
  // Starting and initialising an agent waits on the process: not on an async worker.
  args.app().runtime().spawn_blocking([launch = std::move(launch), pool = std::move(pool), reply = std::move(reply)] {
    auto warmed = acp_warmup(pool, launch);
    if (warmed)
      reply(shell::Json());
    else
      reply(std::move(warmed).take_error());
  });
}

}  // namespace linvo::app::acp
