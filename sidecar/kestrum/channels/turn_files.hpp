#pragma once
// The files of a chat turn: the inbound files of a message stored in the thread's uploads folder
// (read by the channel's reader), the block that tells the agent about them, and the agent's
// presented output files resolved into attachments for the platform. All of it is blocking file
// and network work: the manager runs it on the file-IO pool. No file problem stops a turn: the
// file is skipped and logged.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sidecar/kestrum/channels/records.hpp"
#include "sidecar/kestrum/config/paths.hpp"

namespace linvo::platform {
class HttpClient;
}

namespace kestrum::channels {

struct StoredFile {
  std::string filename;
  std::uint64_t size = 0;
  std::string path;  // "/mnt/user-data/uploads/<name>"
  bool is_image = false;
};

// Reads one platform file descriptor; nothing when there is no data. A failure is an error.
using InboundFileReader = std::function<linvo::base::Result<std::optional<std::string>>(
    const nlohmann::json& descriptor, const linvo::platform::HttpClient& http)>;
// The reader of a channel: a registered one, else the HTTP reader ("wecom" and "wechat" are
// registered from the start).
const InboundFileReader& inbound_file_reader(const std::string& channel);
void register_inbound_file_reader(const std::string& channel, InboundFileReader reader);

// Stores the message's files in the thread's uploads folder for the storage user, under safe
// names that collide neither with each other nor with the files already there.
std::vector<StoredFile> store_inbound_files(const InboundMessage& message, const std::string& thread_id,
                                            const std::optional<std::string>& storage_user,
                                            const config::Paths& paths);
// The "<uploaded_files>" block of the stored files.
std::string uploaded_files_block(const std::vector<StoredFile>& files);
// "0.0 KB", "1.5 KB", "2.0 MB".
std::string format_upload_size(std::uint64_t bytes);

struct Delivery {
  std::string text;
  std::vector<ResolvedAttachment> attachments;
};
// Only existing files inside the thread's outputs folder become attachments; the others are
// named in a presented-files line, before the names of the attached ones.
Delivery prepare_delivery(std::string text, const std::vector<std::string>& presented, const std::string& thread_id,
                          const std::optional<std::string>& storage_user, const config::Paths& paths);

// The MIME type of a file name; "application/octet-stream" when unknown.
std::string guess_mime_type(std::string_view filename);

}  // namespace kestrum::channels
