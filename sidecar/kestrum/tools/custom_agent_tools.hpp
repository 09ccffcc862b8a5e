#pragma once
// The two tools that write a custom agent's files (SOUL.md and config.yaml under the user's
// agent directory): `setup_agent` creates the agent in the bootstrap conversation, `update_agent`
// lets an existing custom agent change its own persona and settings. Both answer with a tool
// message and never raise; `update_agent` marks its refusals and failures with status "error".
//
// A failed setup leaves no half-made new directory. An update stages every file beside its
// target first and then renames them into place, config.yaml before SOUL.md, so a failure leaves
// both files as they were unless the answer reports a partial update. Hand-written fields of
// config.yaml outside the managed ones are carried over unchanged.
#include <functional>
#include <memory>
#include <string>

#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::tools {

std::shared_ptr<graph::Tool> make_setup_agent_tool();
std::shared_ptr<graph::Tool> make_update_agent_tool();

// Test seam: stands in for the rename that installs a staged file (0, or -1 with errno set);
// nullptr restores the system call.
using AgentFileRename = int (*)(const char* from, const char* to);
void TEST_set_agent_file_rename(AgentFileRename rename);

}  // namespace kestrum::tools
