#pragma once
// The user message of one turn as the sidecar's agent reads it: the uploaded-files block in
// front, the turn text, and the intake note with the turn's token at the end (with the data
// skill's activation line first for a skill run), and the run body input around it. Attachments
// are copied into the thread's uploads before anything is sent, failing closed: a turn whose
// attachments cannot all be copied is not sent at all.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "desktop/src/agent/ledger/store.hpp"

namespace linvo::app::agent::driver {

struct StagedUploadCopy {
  std::string handle;
  std::string display_name;
  std::string file_name;  // the copy's name in the uploads folder ("-1" added on a clash)
  std::int64_t size = 0;
};

struct StagedCopyResult {
  std::vector<StagedUploadCopy> copies;
  std::vector<std::string> failed_handles;
  std::vector<std::filesystem::path> leftovers;  // copies of this call that could not be removed again
};

// Copies the sealed staged files named in the turn text into `uploads_dir`, checking the
// destination and each file's content hash. The staging module supplies it; without one every
// handle counts as failed, so no turn goes out with attachments it could not carry.
using StagedFilesCopier = std::function<StagedCopyResult(const std::filesystem::path& db_path,
                                                         std::string_view conversation_id,
                                                         const std::filesystem::path& uploads_dir,
                                                         std::string_view turn_text)>;

std::string intake_note(std::string_view token, std::int64_t created_at);

base::Result<std::vector<StagedUploadCopy>> stage_attachments(
    const RuntimeStore& store, std::string_view execution_id, std::string_view thread_id,
    const std::optional<std::filesystem::path>& state_dir, std::string_view turn_text, const StagedFilesCopier& copier);

// "ATTACHMENT_STAGE_FAILED:<failed>:<up to four handles>:<notice>".
std::string attachment_stage_failed_error(const std::vector<std::string>& handles, std::size_t failed,
                                          std::size_t leftover);
// That failure, carrying its notice for attachment_stage_failure_notice.
base::Error attachment_stage_failure(const std::vector<std::string>& handles, std::size_t failed,
                                     std::size_t leftover);
std::string uploaded_files_note(const std::vector<StagedUploadCopy>& copies);

struct AttachmentNotice {
  std::string code;
  std::string message;
};
// The code and notice of a turn that failed in staging; none for any other outcome.
std::optional<AttachmentNotice> attachment_stage_failure_notice(const base::Result<void>& failed);

// The title of the execution's conversation when the translator gave it (renamed it), which the
// turn hands to the thread so that the sidecar makes no title of its own; none for a
// conversation under its default or the model's title, and when the title cannot be read (the
// sidecar then titles the thread as it would, which the store keeps from replacing the
// translator's).
std::optional<std::string> translator_title(const RuntimeStore& store, std::string_view execution_id);

struct UserTurnInput {
  std::string turn_text;
  std::string intake_note;
  std::vector<StagedUploadCopy> copies;
  std::optional<nlohmann::json> message_attributes;
  bool skill_activation = false;
  std::optional<std::string> title;  // translator_title
};
// {"input": {"messages": [...]}, "on_disconnect": "continue", "stream_mode": ["values", "messages"]},
// the input with "title" when the turn has one.
nlohmann::json user_turn_body(const UserTurnInput& in);

}  // namespace linvo::app::agent::driver
