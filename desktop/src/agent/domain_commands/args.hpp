#pragma once
// The argument records of the domain tools that have no record of their own in the agent records
// (dataset_profile and candidates_mine, draft_validate, draft_snapshot), and the one reader entry
// for every tool: a failed read is PARAM_INVALID with the reader's message and nothing else.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "desktop/src/agent/domain_commands/errors.hpp"
#include "desktop/src/agent/records/domain_args.hpp"

namespace linvo::app::agent::domain_commands {

struct ArtifactArgs {
  std::string artifact_id;
  bool operator==(const ArtifactArgs&) const = default;
};
const base::RecordMembers<ArtifactArgs>& record_members(const ArtifactArgs*);

struct DraftValidateArgs {
  std::string draft_id;
  bool operator==(const DraftValidateArgs&) const = default;
};
const base::RecordMembers<DraftValidateArgs>& record_members(const DraftValidateArgs*);

struct DraftSnapshotArgs {
  std::string draft_id;
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> page_size;
  bool operator==(const DraftSnapshotArgs&) const = default;
};
const base::RecordMembers<DraftSnapshotArgs>& record_members(const DraftSnapshotArgs*);

// Either the record or {"PARAM_INVALID", the reader's message}.
template <class T>
struct ArgsRead {
  std::optional<T> value;
  DomainCommandError error;
};

ArgsRead<ArtifactArgs> parse_artifact_args(const nlohmann::json& v);
ArgsRead<records::DatasetSampleArgs> parse_dataset_sample_args(const nlohmann::json& v);
ArgsRead<DraftSnapshotArgs> parse_draft_snapshot_args(const nlohmann::json& v);
ArgsRead<DraftValidateArgs> parse_draft_validate_args(const nlohmann::json& v);
ArgsRead<records::DraftCreateArgs> parse_draft_create_args(const nlohmann::json& v);
ArgsRead<records::DraftProposeArgs> parse_draft_propose_args(const nlohmann::json& v);
ArgsRead<records::DatasetIngestArgs> parse_dataset_ingest_args(const nlohmann::json& v);

}  // namespace linvo::app::agent::domain_commands
