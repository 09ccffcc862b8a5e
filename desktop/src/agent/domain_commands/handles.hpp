#pragma once
// The checks before a domain command touches a handle the agent names: the handle exists, its
// conversation has a live execution of this runtime epoch, and the caller's scope is that same
// conversation; for an artifact its content is verified, for a draft its revision and bodies. Both
// kinds of check digest the rule assets (termbases and rule libraries) as the rules fingerprint.
// Nothing here writes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/agent/domain_commands/outcome.hpp"
#include "desktop/src/agent/domain_commands/state.hpp"
#include "desktop/src/agent/store/artifacts.hpp"
#include "desktop/src/agent/store/intake.hpp"

namespace linvo::app::agent::domain_commands {

using Caller = std::optional<store::IntakeGrant>;

// The handle kinds map to fixed queries; no caller text ever becomes part of a statement.
enum class HandleKind { Artifact, Draft };

struct ArtifactInput {
  std::string conversation_id;
  std::string handle_type = "artifact";
  std::string handle_id;
  std::string handle_revision, content_hash, source_content_hash;  // the stored content hash
  std::string rules_fingerprint;
  std::string src_lang, tgt_lang;
  std::optional<std::string> handle_kind;
  std::optional<std::string> mapping_revision;
  std::optional<bool> complete;
  store::ArtifactRecord artifact;
  std::string content;
};

// The conversation that owns the handle.
DomainOutcome<std::string> domain_caller_scope_check(const std::filesystem::path& db_path, const Caller& caller,
                                                     HandleKind kind, std::string_view handle_id);
// The intake path's token must be a grant of the caller's own execution (a token without a grant
// is left to the ingest, which refuses it).
DomainOutcome<Unit> domain_intake_grant(const std::filesystem::path& db_path, const Caller& caller,
                                        std::string_view intake_path);
DomainOutcome<ArtifactInput> domain_artifact_input(const McpServerState& state, const Caller& caller,
                                                   std::string_view artifact_id);
// The draft's conversation, after the revision (when expected), item bodies, source artifact
// and rule reads all pass.
DomainOutcome<std::string> domain_draft_revision(const McpServerState& state, const Caller& caller,
                                                 std::string_view draft_id, std::optional<std::int64_t> expected);

DomainOutcome<std::string> domain_rules_read(const McpServerState& state);
// The fingerprint over both roots. A file that vanishes between the listing and its read (the
// temporary file of an atomic write) makes the whole digest start over once. `after_listing`
// runs after each listing: a seam for tests.
DomainOutcome<std::string> domain_rules_fingerprint(const std::filesystem::path& termbase_root,
                                                    const std::filesystem::path& rulelib_root,
                                                    const std::function<void(int attempt)>& after_listing = {});
// Appends every file below `root`; a missing root adds nothing, a symbolic link below it fails.
DomainOutcome<Unit> domain_asset_tree_walk(const std::filesystem::path& root,
                                           std::vector<std::filesystem::path>& out);

}  // namespace linvo::app::agent::domain_commands
