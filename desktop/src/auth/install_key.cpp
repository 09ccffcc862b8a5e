/*
 * Keeps the installation's Ed25519 key and makes and checks the proofs signed with it. A key comes
 * from the credential store or, for one run, from memory; install_proof_add then signs a message
 * built from purpose, time and subject. install_proof_verify rebuilds the same message from its
 * own arguments and the time in the body, so both sides must agree on every byte of it.
 */
#include "desktop/src/auth/install_key.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/hash.hpp"

namespace linvo::app::auth {

namespace {

// Derives the public half from the seed, so only the seed needs storing. A seed of another length
// gives none.
std::optional<InstallKey> key_from_seed(std::string seed) {
  if (seed.size() != 32) return std::nullopt;
  std::string pub = base::ed25519_public_key(seed);
  if (pub.size() != 32) return std::nullopt;
  return InstallKey{std::move(seed), std::move(pub)};
}

std::optional<std::string> stored_text_member(const nlohmann::json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

base::Result<InstallKey> install_key_load_or_create(platform::CredentialStore& store) {
  LINVO_ASSIGN_OR_RETURN(auto stored, store.get(kInstallKeyEntry));
  if (stored) {
    // A value that fails to decode or has the wrong length falls through to the creation of a new
    // key, which overwrites it.
    if (auto seed = base::base64_decode(*stored)) {
      if (auto key = key_from_seed(std::move(seed.value()))) return std::move(*key);
    }
  }
  auto fresh = base::ed25519_generate();
  auto key = key_from_seed(std::move(fresh.private_key));
  if (!key) return base::Error{"keyring set: no key could be generated"};
  LINVO_TRY(store.set(kInstallKeyEntry, base::base64_encode(key->private_key)));
  return std::move(*key);
}

const InstallKey& install_key_ephemeral() {
  static const InstallKey kKey = [] {
    auto pair = base::ed25519_generate();
    return InstallKey{pair.private_key, pair.public_key};
  }();
  return kKey;
}

std::string install_proof_message(std::string_view purpose, std::int64_t ts, std::string_view subject) {
  std::string out = "linvo-install-proof/v1\n";
  out += purpose;
  out += '\n';
  out += std::to_string(ts);
  out += '\n';
  // The hash has a fixed length and no line breaks, so a subject that contains "\n" cannot shift
  // the lines of the message.
  out += base::sha256_hex(subject);
  return out;
}

void install_proof_add(const InstallKey& key, std::string_view purpose, std::string_view subject, std::int64_t ts,
                       nlohmann::json& body) {
  body["install_key"] = base::base64_encode(key.public_key);
  body["install_ts"] = ts;
  body["install_sig"] = base::base64_encode(base::ed25519_sign(key.private_key, install_proof_message(purpose, ts, subject)));
}

bool install_proof_verify(const nlohmann::json& body, std::string_view purpose, std::string_view subject,
                          std::int64_t now, std::int64_t max_age, std::string* key_out) {
  if (!body.is_object()) return false;
  auto key_text = stored_text_member(body, "install_key");
  auto sig_text = stored_text_member(body, "install_sig");
  auto ts_it = body.find("install_ts");
  if (!key_text || !sig_text || ts_it == body.end() || !ts_it->is_number_integer()) return false;
  const auto ts = ts_it->get<std::int64_t>();
  // The window is inclusive and open to both sides, which tolerates a fast clock: with now 1000
  // and max_age 300, times 700 to 1300 pass and 699 or 1301 fail.
  if (ts > now + max_age || ts < now - max_age) return false;
  auto key = base::base64_decode(*key_text);
  auto sig = base::base64_decode(*sig_text);
  if (!key || !sig) return false;
  if (!base::ed25519_verify(*key, install_proof_message(purpose, ts, subject), *sig)) return false;
  // The key was taken from the body itself, so success shows only that its holder signed. Whether
  // it is the expected key is for the caller to compare.
  if (key_out) *key_out = std::move(key.value());
  return true;
}

std::int64_t unix_now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

}  // namespace linvo::app::auth
