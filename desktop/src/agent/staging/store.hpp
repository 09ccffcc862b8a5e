#pragma once
// Host files handed to the companion agent, copied once into "agent-staging" beside the agent
// database and sealed with their SHA-256 under a random handle of one conversation. Every later
// use goes through the handle and re-checks the sealed copy; the host path is never read again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::base {
template <class T>
class RecordMembers;
}

namespace linvo::app::agent::staging {

inline constexpr std::uint64_t kStagingMaxBytes = 134217728;  // 128 MiB
inline constexpr std::int64_t kStagingExpiryMs = 259200000;   // 72 hours

struct StagedFile {
  std::string handle;
  std::string conversation_id;
  std::optional<std::string> segment_id;
  std::string display_name;
  std::string staging_path;
  std::int64_t size = 0;
  std::optional<std::string> content_hash;
  std::string state;
  std::int64_t refcount = 0;
  std::optional<std::string> sealed_view_path;
};
// The front end's StagedFileHandle form (camelCase, in declaration order, absent values as null).
const base::RecordMembers<StagedFile>& record_members(const StagedFile*);
std::string staged_file_handle_to_json(const StagedFile& f);

enum class StagingLimitType {
  FileBytes, ZipUncompressed, ZipEntries, ZipRatio, Records, Cells, Cols, CellBytes, XmlDepth, ElementAttrs,
  TaskIntermediateBytes, PasteBytes, FreeDisk, AppQuota, WorkerTimeout, WorkerOutput, WorkerRss, WorkerCrashed,
  ParseError,
};
std::string_view limit_type_text(StagingLimitType t);

struct StagingLimit {
  StagingLimitType limit_type = StagingLimitType::FileBytes;
  std::uint64_t processed = 0;
  std::optional<std::string> last_pos;
  std::optional<std::uint64_t> total;
  std::optional<std::string> detail;
};
std::string limit_to_json(const StagingLimit& l);

base::Result<StagedFile> stage_file(const std::filesystem::path& db_path, std::string_view conversation_id,
                                            const std::optional<std::string>& segment_id,
                                            const std::filesystem::path& source, std::string_view display_name);
base::Result<StagedFile> staged_file_write_and_seal(const std::filesystem::path& db_path,
                                                    std::string_view conversation_id,
                                                    const std::optional<std::string>& segment_id,
                                                    std::string_view display_name, std::string_view bytes);
base::Result<std::filesystem::path> agent_staging_dir(const std::filesystem::path& db_path);
std::optional<std::string> staged_file_sealed_view_path(std::string_view staging_path, std::string_view display_name);
// "CAPABILITY_DENIED: 未知 file_handle" for an unknown handle and one of another conversation
// alike; "HANDLE_UNAVAILABLE: state=<state>" for CREATING and DELETED rows. Moves last_access.
base::Result<StagedFile> staged_file_load_for_conversation(const std::filesystem::path& db_path,
                                                           std::string_view conversation_id, std::string_view handle);
// The sealed bytes, only while they still hash to content_hash.
base::Result<std::string> staged_file_hash_check(const StagedFile& f);

}  // namespace linvo::app::agent::staging
