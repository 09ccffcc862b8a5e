#pragma once
// The domain command dataset.ingest: seals one JSON-lines file that the agent wrote under its
// intake folder into a content-addressed artifact with provenance, inputs and an
// ARTIFACT_INGESTED receipt, answering an identical earlier ingest idempotently and retiring the
// open drafts of an artifact it supersedes. The intake file is never changed, moved or deleted.
//
// Ingest kinds and the artifact kinds they become: bilingual_units -> units, term_candidates ->
// candidates; rule_candidates, rule_source_doc, correction_pairs, correction_candidates keep their
// names. Runs synchronously (blocking file and database work); every step opens its own
// connection, and the unique indexes of the provenance table settle concurrent identical ingests.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "desktop/src/agent/dataset_ingest/scope.hpp"
#include "desktop/src/agent/records/domain_args.hpp"
#include "desktop/src/agent/store/artifacts.hpp"

namespace linvo::app::agent::dataset_ingest {

inline constexpr std::int64_t kIntakeFileMaxBytes = 33'554'432;
inline constexpr std::string_view kIngestNote =
    "已隔离封存并登记来源;下一步可 candidates.mine / corrections.mine / draft.create。";

// Present and absent are told apart; an empty text or list counts as present.
struct IngestExtraParams {
  std::optional<std::string> src_lang, tgt_lang, domain, source_role;
  std::optional<std::vector<OriginMapEntry>> origin_map;
};
// What the MCP dispatcher passes: the four texts of the arguments, never an origin map.
IngestExtraParams ingest_extra_from_args(const records::DatasetIngestArgs& args);

// The arguments' own src_lang, tgt_lang, domain and source_role are not read: `extra` carries them.
base::Result<nlohmann::json> domain_dataset_ingest(const std::filesystem::path& db_path,
                                                   const std::filesystem::path& state_dir,
                                                   const records::DatasetIngestArgs& args, const IngestExtraParams& extra);

// The file `name` in the folder `token` beneath `intake_dir`, opened without following a link at
// any level; its type and size are taken from the open descriptor. "INGEST_FILE_LOST: ..." or
// "INGEST_LIMIT_EXCEEDED: ...".
base::Result<std::string> ingest_read_intake_file(const std::filesystem::path& intake_dir, std::string_view token,
                                                  std::string_view name);

nlohmann::json ingest_result_json(const store::ArtifactRecord& record, std::uint64_t rows,
                                  std::string_view source_label, bool idempotent,
                                  const std::optional<std::string>& verification_status,
                                  const std::optional<std::string>& warning_code);

// {"canon":1,"mappingEngine":"1","parser":"1","toolSchema":"1"}: the producer of every artifact
// that the ingest and the data tools register.
nlohmann::json producer_version_record();

}  // namespace linvo::app::agent::dataset_ingest
