#pragma once
// The credential store: small secrets (the user's provider keys, account tokens) kept apart from
// every document the program writes, as named entries under one service name.
//
// Two back ends:
//   - the desktop's Secret Service through libsecret, used when the session bus offers it;
//   - files: one file per entry, mode 0600, in the folder `<root>/<service>` of mode 0700 (the
//     root itself is made 0700 too). Used when no Secret Service is there, and in tests.
// Which one a process uses is decided once (`chosen_credential_backend`) and logged as one line
// on standard error; after that every store opened by `open_credential_store` is of that kind.
//
// Values are stored and returned byte for byte. Error texts never contain a secret:
//   "keyring entry: <detail>"   the entry cannot be opened (a bad name, an unusable folder);
//   "keyring get: <detail>", "keyring set: <detail>", "keyring delete: <detail>"
//                               the operation itself failed.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::platform {

enum class CredentialBackend { secret_service, files };

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The text stored under `entry`, or none when there is no such entry.
  virtual base::Result<std::optional<std::string>> get(std::string_view entry) = 0;
  // Creates or replaces the entry.
  virtual base::Result<void> set(std::string_view entry, std::string_view secret) = 0;
  // Deleting an entry that does not exist succeeds.
  virtual base::Result<void> remove(std::string_view entry) = 0;
  // Where the entries are kept, so that a status shown to the user names the right place.
  virtual CredentialBackend backend() const = 0;
};

const char* credential_backend_name(CredentialBackend backend);

// Service and entry names: 1 to 128 ASCII letters, digits, '.', '_' or '-', not starting with
// '.' (the file back end uses them as file names).
bool credential_name_valid(std::string_view name);

// The file back end for `service` under `root`. Folders are made on the first write.
std::unique_ptr<CredentialStore> make_file_credential_store(std::filesystem::path root, std::string service);

// The Secret Service back end for `service`; it talks to the bus on each call.
std::unique_ptr<CredentialStore> make_secret_service_credential_store(std::string service);

// True when a session bus is reachable and a Secret Service owns, or can be started for, the
// name "org.freedesktop.secrets". Never starts a bus of its own.
bool secret_service_offered();

// Decided on the first call (secret_service when offered, files otherwise) and logged once.
CredentialBackend chosen_credential_backend();

// A store of the chosen back end for `service`; `file_root` is used by the file back end only.
std::unique_ptr<CredentialStore> open_credential_store(std::string service, const std::filesystem::path& file_root);

}  // namespace linvo::platform
