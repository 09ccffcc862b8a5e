#pragma once
// Installed front-end bundles: where they lie, how the active one is found, and how it is
// verified before anything of it is shown.
//
// Layout of the bundle root (the directory "bundles" inside "frontend" of the application data
// directory):
//   slot-<n>/...                  the files of one installed bundle, n from 0 to 255
//   activation-<generation>.json  one activation record per activation, never rewritten
// An installation fills a fresh slot and then writes a new activation record with a higher
// generation, so a reader sees either the old or the new bundle, each complete.
//
// An activation record (members in this order):
//   generation  unsigned 64-bit, equal to the number in the record's file name
//   slot        unsigned 8-bit, the slot directory
//   version     unsigned 64-bit, the bundle's version number
//   entry       the entry page, a relative path inside the slot
//   digest      "sha256:" + 64 lowercase hex digits, the tree digest of the slot
//   signature   128 hex digits: the publisher's Ed25519 signature of bundle_signed_message
// The active record is the valid one with the highest generation; a record file that cannot be
// read as a record, or whose generation differs from its name, is not valid.
//
// Verification of the active bundle: the entry point is a normal relative path naming a regular
// file of the slot; the signature verifies with the update key (the setting
// LINVO_FE_UPDATE_PUBKEY, 64 hex digits, else the built-in key); and the tree digest of the slot,
// recomputed now, equals the recorded one. The tree digest covers every regular file of the slot
// (so a file added to the slot does not verify either), and a slot holding a symbolic link or
// anything but directories and regular files never verifies: the scheme must not serve a file
// reached through a link out of the slot.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"

namespace linvo::app::shell {
class App;
struct AppConfig;
}  // namespace linvo::app::shell

namespace linvo::app::update {

struct ActivationRecord {
  std::uint64_t generation = 0;
  std::uint8_t slot = 0;
  std::uint64_t version = 0;
  std::string entry;
  std::string digest;
  std::string signature;
};
const base::RecordMembers<ActivationRecord>& record_members(const ActivationRecord*);

struct ActiveBundle {
  ActivationRecord record;
  std::filesystem::path slot_dir;
  // The hex SHA-256 of each regular file of the slot by relative path, as hashed for the tree
  // digest that verified: what may be served of this bundle.
  std::map<std::string, std::string> file_hashes{};
};

inline constexpr std::string_view kFrontendFallbackWarning = "前端界面包校验失败,已回落内置界面:";

// app_data_dir/"frontend"/"bundles".
base::Result<std::filesystem::path> frontend_bundle_root(const shell::AppConfig& config);
std::filesystem::path slot_dir_of(const std::filesystem::path& root, std::uint8_t slot);
std::filesystem::path activation_path_of(const std::filesystem::path& root, std::uint64_t generation);

// "sha256:" + hex over the slot's regular files in byte order of their "/"-joined relative
// paths, each fed as path, NUL, the hex SHA-256 of its content, LF. Errors:
// "BUNDLE_SYMLINK:<path>", "BUNDLE_NOT_REGULAR:<path>", "BUNDLE_READ_FAILED:<detail>".
base::Result<std::string> bundle_tree_digest(const std::filesystem::path& slot_dir);

// The text the publisher signs.
std::string bundle_signed_message(const ActivationRecord& record);
// The update key: LINVO_FE_UPDATE_PUBKEY when set, else the built-in one. "BUNDLE_PUBKEY_INVALID".
base::Result<std::string> frontend_update_pubkey();

// The active record and its slot, checked in full. Errors: "NO_ACTIVE_FRONTEND" (no record at
// all), "NO_VALID_ACTIVATION", "BUNDLE_SLOT_MISSING:<slot>", "BUNDLE_ENTRY_INVALID:<reason>",
// "BUNDLE_ENTRY_MISSING:<entry>", "BUNDLE_PUBKEY_INVALID", "BUNDLE_SIGNATURE_INVALID",
// "BUNDLE_DIGEST_MISMATCH", "BUNDLE_VERSION_ROLLBACK:version=<v>,highest=<h>" (the active record's
// version is below that of another validly signed record of the root, or of one this process
// activated before: an older signed record published again must not bring an old front end
// back), and the tree digest's errors.
base::Result<ActiveBundle> frontend_verify_active(const std::filesystem::path& root);

// frontend_verify_active, done once per activation record: while the newest record file holds
// the same text as when its bundle verified, that verification (with its file hashes) is reused.
// For the scheme, which must not hash the whole slot for every request.
base::Result<ActiveBundle> frontend_verify_active_once(const std::filesystem::path& root);

// The verified active bundle, or none. No record at all gives none silently; any other failure
// gives none after the warning kFrontendFallbackWarning + the error text on standard error.
std::optional<ActiveBundle> frontend_active_bundle_or_builtin(const std::filesystem::path& root);

// Maps a request path to a relative path inside a bundle: leading slashes skipped, nothing left
// gives "index.html"; else only normal name components are taken ("/" separates them, repeated
// separators and inner "." components are dropped). Refusals: "relative path required",
// "path traversal is forbidden", "empty relative path".
base::Result<std::string> frontend_bundle_entry_path_checked(std::string_view path);
std::optional<std::string> frontend_bundle_entry_path(std::string_view path);

// {"mode":"embedded"} or {"mode":"active","bundleVersion":<version>}.
base::Result<nlohmann::json> fe_update_state(const shell::AppConfig& config);

}  // namespace linvo::app::update
