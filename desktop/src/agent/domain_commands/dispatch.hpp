#pragma once
// One MCP tool call as one domain command: catalog lookup, command policy for the MCP caller,
// argument reading and checks, handle checks, the command itself, and the "ok": false mapping.
// Runs synchronously on a blocking thread; writes nothing itself.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "desktop/src/agent/domain_commands/handles.hpp"

namespace linvo::app::agent::domain_commands {

// The endpoint always hands the caller's grant; a call without one is refused as out of scope
// (no call may act on a conversation it did not prove it belongs to).
DomainOutcome<nlohmann::json> domain_dispatch(const McpServerState& state, std::string_view tool_name,
                                              nlohmann::json arguments, const Caller& caller);

DomainOutcome<nlohmann::json> domain_draft_create(const std::filesystem::path& db_path,
                                                  std::string_view conversation_id, std::string_view kind,
                                                  std::string_view source_artifact_id);
DomainOutcome<nlohmann::json> domain_draft_validate(const std::filesystem::path& db_path,
                                                    std::string_view conversation_id, std::string_view draft_id);

// An object whose "ok" is the boolean false becomes its error ("error" string or
// DOMAIN_COMMAND_FAILED; "message" string or the code); any other value passes.
DomainOutcome<nlohmann::json> domain_result_test(nlohmann::json value);

}  // namespace linvo::app::agent::domain_commands
