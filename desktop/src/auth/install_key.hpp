#pragma once
// The installation's signing key and the proofs made with it.
//
// Every installation holds one Ed25519 key of its own, kept in the credential store of
// "linvo-login" under the entry "install_key" (the raw 32-byte private seed in standard base64).
// Login and renewal requests carry a proof made with it; the cloud binds a session to the key
// that proved its login and renews it only for a proof by that same key, so a refresh token
// copied off the machine is of no use elsewhere.
//
// A proof is three members added to the request's JSON body:
//   "install_key": the raw 32-byte public key, standard base64;
//   "install_ts":  the signing time, whole Unix seconds;
//   "install_sig": the 64-byte Ed25519 signature, standard base64, of the text
//       "linvo-install-proof/v1\n" + purpose + "\n" + install_ts (decimal) + "\n"
//       + lowercase hex SHA-256 of the subject
//     with purpose "login" (subject: phone + "\n" + challenge id) or "refresh" (subject: the
//     refresh token sent).
// The cloud refuses a proof it cannot verify, or one older than five minutes, with 401 and the
// code "install_proof_invalid".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "platform/credential_store.hpp"

namespace linvo::app::auth {

inline constexpr std::string_view kInstallKeyEntry = "install_key";

struct InstallKey {
  std::string private_key;  // raw 32-byte seed
  std::string public_key;   // raw 32 bytes
};

// Loads the key kept in `store`, or creates one and stores it. A stored value that is not a
// key (not base64 of 32 bytes) is replaced by a new key: nothing could be proved with it.
// Failure: the store's error text (also when it refuses to keep a new key, so that no proof is
// made with a key the next run would not have).
base::Result<InstallKey> install_key_load_or_create(platform::CredentialStore& store);

// A key of this run only, for a program without a credential store: its session is held in
// memory only too. The same key for every call in the process.
const InstallKey& install_key_ephemeral();

// The text that a proof signs (see above).
std::string install_proof_message(std::string_view purpose, std::int64_t ts, std::string_view subject);

// Adds the three proof members to `body` (an object), signed at `ts` (Unix seconds).
void install_proof_add(const InstallKey& key, std::string_view purpose, std::string_view subject, std::int64_t ts,
                       nlohmann::json& body);

// The cloud's check of a proof in `body`: true when its members are there and well formed, the
// signature holds for `purpose`/`subject`, and install_ts lies within `max_age` seconds of `now`.
// On success `key_out` gets the proving public key (raw).
bool install_proof_verify(const nlohmann::json& body, std::string_view purpose, std::string_view subject,
                          std::int64_t now, std::int64_t max_age, std::string* key_out = nullptr);

// Whole Unix seconds of the wall clock; 0 for a clock before 1970.
std::int64_t unix_now_seconds();

}  // namespace linvo::app::auth
