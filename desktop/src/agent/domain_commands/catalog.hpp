#pragma once
// The eight domain tools offered to the companion agent, their English one-liners, and the
// command policy that says which callers may run which domain command. All constants: each use
// builds the catalog afresh.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace linvo::app::agent::domain_commands {

enum class Risk { R0, R1, R2 };
enum class HandleType { Artifact, Draft, Intake };
enum class RevisionPrecondition { ArtifactContentHash, CurrentDraftRevision, ExpectedDraftRevision, IntakeFileHash };
enum class FingerprintPrecondition { CurrentArtifactAndRules, CurrentDraftAndRules, CurrentIntakeAndRules };
enum class CallerKind { Model, Ui, Mcp, Reconciler };

std::string_view risk_text(Risk r);
std::string_view handle_type_text(HandleType h);  // "artifact", "draft", "intake"
std::string_view revision_precondition_text(RevisionPrecondition p);
std::string_view fingerprint_precondition_text(FingerprintPrecondition p);
std::string_view caller_kind_text(CallerKind c);  // "model", "ui", "mcp", "reconciler"

struct DomainToolDefinition {
  std::string_view mcp_name;
  std::string_view command;
  nlohmann::json input_schema;
  Risk risk = Risk::R0;
  std::vector<HandleType> handle_types;
  RevisionPrecondition revision_precondition = RevisionPrecondition::ArtifactContentHash;
  FingerprintPrecondition fingerprint_precondition = FingerprintPrecondition::CurrentArtifactAndRules;
  std::vector<std::string_view> error_codes;
};

std::vector<DomainToolDefinition> domain_tool_catalog();
// The seven common codes, then the tool's own in order, none twice.
std::vector<std::string_view> domain_tool_error_codes(const std::vector<std::string_view>& own);
// The one-liner of a dotted command; "Linvo CAT domain command." for any other text.
std::string_view mcp_tool_descriptions(std::string_view command);

// The first entry whose MCP name or dotted command is `name`, byte for byte.
std::optional<DomainToolDefinition> domain_tool_find(std::string_view name);

struct CommandPolicy {
  std::string_view command;
  std::vector<CallerKind> allowed_callers;
};

struct CommandPolicyOutcome {
  enum class Kind { Allowed, Forbidden, Unknown, CallerDenied };
  Kind kind = Kind::Unknown;
  std::optional<CommandPolicy> row;  // for Allowed
  std::string command;
  std::string_view caller;  // for CallerDenied
};

CommandPolicyOutcome domain_command_policy(std::string_view command, CallerKind caller);

}  // namespace linvo::app::agent::domain_commands
