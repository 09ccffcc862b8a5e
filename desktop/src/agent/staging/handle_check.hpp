#pragma once
// The check that binds a staged host file to an ingested artifact: the handle must belong to the
// conversation, be SEALED or PINNED, and its file must still hash to the stored content hash.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::app::agent::staging {

struct StagedHandleHash {
  std::string handle;
  std::string raw_hash;  // SHA-256 of the staged file's bytes
};

// Touches the row's last access. Errors start "INGEST_STAGED_HANDLE_INVALID: ".
base::Result<StagedHandleHash> ingest_staged_handle_check(const std::filesystem::path& db_path,
                                                          std::string_view conversation_id, std::string_view handle);

}  // namespace linvo::app::agent::staging
