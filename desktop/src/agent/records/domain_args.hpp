#pragma once
// Argument records of the agent's domain tool calls (read from the call's parsed `arguments`),
// and the paging cursor of draft snapshots (read from the JSON text inside its Base64 form).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "desktop/src/agent/records/patch.hpp"

namespace linvo::app::agent::records {

struct DatasetIngestArgs {
  std::string kind;
  std::string intake_path;
  std::string source_label;
  std::optional<std::string> supersedes_artifact_id;
  std::optional<nlohmann::json> verification_summary;  // any JSON; null reads as absent
  std::optional<std::vector<std::string>> source_file_handles;
  std::optional<std::string> src_lang;
  std::optional<std::string> tgt_lang;
  std::optional<std::string> domain;
  std::optional<std::string> source_role;
  bool operator==(const DatasetIngestArgs&) const = default;
};
const base::RecordMembers<DatasetIngestArgs>& record_members(const DatasetIngestArgs*);

struct SelectorArgs {
  std::optional<std::uint64_t> page;
  std::optional<std::vector<std::string>> sourceIds;
  bool operator==(const SelectorArgs&) const = default;
};
const base::RecordMembers<SelectorArgs>& record_members(const SelectorArgs*);

struct DatasetSampleArgs {
  std::string artifact_id;
  std::optional<SelectorArgs> selector;
  bool operator==(const DatasetSampleArgs&) const = default;
};
const base::RecordMembers<DatasetSampleArgs>& record_members(const DatasetSampleArgs*);

struct DraftCreateArgs {
  std::string kind;
  std::string source_artifact_id;
  bool operator==(const DraftCreateArgs&) const = default;
};
const base::RecordMembers<DraftCreateArgs>& record_members(const DraftCreateArgs*);

struct DraftProposeArgs {
  std::string draft_id;
  std::int64_t expected_revision = 0;
  Patch patch;
  bool operator==(const DraftProposeArgs&) const = default;
};
const base::RecordMembers<DraftProposeArgs>& record_members(const DraftProposeArgs*);

struct SnapshotCursor {
  std::string draft_id;
  std::int64_t snapshot_revision = 0;
  std::int64_t last_index = 0;  // the next page begins at last_index + 1
  bool operator==(const SnapshotCursor&) const = default;
};
const base::RecordMembers<SnapshotCursor>& record_members(const SnapshotCursor*);

base::Result<DatasetIngestArgs> dataset_ingest_args_from_value(const nlohmann::json& v);
base::Result<DatasetSampleArgs> dataset_sample_args_from_value(const nlohmann::json& v);
base::Result<SelectorArgs> selector_args_from_value(const nlohmann::json& v);
base::Result<DraftCreateArgs> draft_create_args_from_value(const nlohmann::json& v);
base::Result<DraftProposeArgs> draft_propose_args_from_value(const nlohmann::json& v);

// Both keys always, `page` first, an absent one as null: what the sampler is handed.
nlohmann::json selector_args_to_value(const SelectorArgs& s);

// The value checks the dispatcher makes after a successful read: the refusal message, or
// nothing when the arguments pass.
std::optional<std::string> draft_create_args_refusal(const DraftCreateArgs& a);
std::optional<std::string> dataset_ingest_args_refusal(const DatasetIngestArgs& a);
std::optional<std::string> dataset_sample_args_refusal(const DatasetSampleArgs& a);
std::optional<std::string> draft_propose_args_refusal(const DraftProposeArgs& a);

// The cursor's compact JSON (keys draft_id, snapshot_revision, last_index) in Base64.
std::string snapshot_cursor_encode(const SnapshotCursor& c);
// The cursor's JSON text; errors end with the line and column.
base::Result<SnapshotCursor> snapshot_cursor_from_json(std::string_view text);
// A cursor string as handed back by the agent: a Base64 or reading failure is "CURSOR_INVALID:"
// and the decoder's or reader's text.
base::Result<SnapshotCursor> snapshot_cursor_decode(std::string_view cursor);

}  // namespace linvo::app::agent::records
