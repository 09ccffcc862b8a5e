#pragma once
// Users' links to accounts on messaging providers, in the channel_connections,
// channel_credentials and channel_conversations tables of the sidecar database. Credentials are
// held only as "fernet:v1:" cipher text; without a cipher they can be neither stored nor read.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/channels/channel_credential_cipher.hpp"
#include "sidecar/kestrum/channels/connection_lookup.hpp"
#include "sidecar/kestrum/runtime/database.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::channels {

struct ConnectionIdentity {
  std::string owner_user_id;
  std::string provider;
  std::optional<std::string> external_account_id, external_account_name, workspace_id, workspace_name, bot_user_id;
  nlohmann::json scopes = nlohmann::json::array();
  nlohmann::json capabilities = nlohmann::json::object();
  nlohmann::json metadata = nlohmann::json::object();
  std::string status = "connected";
};

struct ChannelCredentials {
  std::optional<std::string> access_token, refresh_token, token_type, expires_at, refresh_expires_at;
  nlohmann::json extra = nlohmann::json::object();
};

// A pending authorisation exchange of a provider's sign-in.
struct OAuthState {
  std::string owner_user_id;
  std::string provider;
  std::string state;  // the caller's value; only its hash is stored
  runtime::TimePoint expires_at;
  std::optional<std::string> code_verifier;  // stored encrypted, never handed back
  std::optional<std::string> nonce_hash, redirect_after;
  nlohmann::json requested_scopes = nlohmann::json::array();
  nlohmann::json metadata = nlohmann::json::object();
};

class ChannelConnectionRepository final : public ChannelConnectionLookup {
 public:
  ChannelConnectionRepository(std::shared_ptr<const runtime::Database> db,
                              std::optional<ChannelCredentialCipher> cipher = std::nullopt)
      : db_(std::move(db)), cipher_(std::move(cipher)) {}

  // A "connected" upsert takes the identity over: other owners' live connections of it are
  // revoked and their credentials deleted. Up to three attempts on an integrity conflict.
  linvo::base::Result<nlohmann::json> upsert_connection(const ConnectionIdentity& identity);
  // Latest updated first, then id descending.
  linvo::base::Result<std::vector<nlohmann::json>> list_connections(const std::string& owner_user_id);
  // Revokes the owner's connection and deletes its credentials; false when it is not the owner's.
  linvo::base::Result<bool> disconnect_connection(const std::string& connection_id, const std::string& owner_user_id);
  // Revokes every live connection of the provider and deletes their credentials; their count.
  linvo::base::Result<std::int64_t> disconnect_provider_connections(const std::string& provider);
  // Errors: "RUNTIME_ERROR:channel connection encryption key is required" without a cipher.
  linvo::base::Result<void> store_credentials(const std::string& connection_id, const ChannelCredentials& credentials);
  // Absent without a cipher, without a row, or when the values do not decrypt (logged).
  linvo::base::Result<std::optional<nlohmann::json>> get_credentials(const std::string& connection_id);

  // The lower-case hex SHA-256 of a state value: the key it is stored under.
  static std::string hash_state(const std::string& state);
  // A code verifier needs the cipher ("RUNTIME_ERROR:channel connection encryption key is required").
  linvo::base::Result<void> create_oauth_state(const OAuthState& state);
  // The same, unless the owner already has `max_pending` live states of the provider (false);
  // expired ones are deleted first. One transaction: the cap holds under concurrent sign-ins.
  linvo::base::Result<bool> create_oauth_state_within_cap(const OAuthState& state, int max_pending,
                                                          std::optional<runtime::TimePoint> now = std::nullopt);
  linvo::base::Result<std::int64_t> delete_expired_oauth_states(std::optional<runtime::TimePoint> now = std::nullopt);
  // With `active_only`, only states neither consumed nor expired count.
  linvo::base::Result<std::int64_t> count_oauth_states(const std::string& owner_user_id, const std::string& provider,
                                                       bool active_only = false,
                                                       std::optional<runtime::TimePoint> now = std::nullopt);
  // Single use: {owner_user_id, provider, requested_scopes, metadata, redirect_after} the first
  // time a live state of the provider is presented, nothing after (or for an expired, unknown or
  // other provider's state). Expired states of every user are deleted on the way.
  linvo::base::Result<std::optional<nlohmann::json>> consume_oauth_state(
      const std::string& provider, const std::string& state, std::optional<runtime::TimePoint> now = std::nullopt);

  linvo::base::Result<std::optional<nlohmann::json>> find_connection_by_external_identity(
      const std::string& provider, const std::string& external_account_id,
      const std::optional<std::string>& workspace_id) override;
  linvo::base::Result<std::optional<std::string>> get_thread_id(
      const std::string& connection_id, const std::string& external_conversation_id,
      const std::optional<std::string>& external_topic_id) override;
  linvo::base::Result<void> set_thread_id(const std::string& connection_id, const std::string& owner_user_id,
                                          const std::string& provider, const std::string& external_conversation_id,
                                          const std::string& thread_id,
                                          const std::optional<std::string>& external_topic_id) override;

 private:
  linvo::base::Result<void> insert_oauth_state(linvo::base::SqliteConnection& conn, const OAuthState& state);
  linvo::base::Result<std::vector<nlohmann::json>> select(const std::string& where, const std::vector<nlohmann::json>& args);
  std::shared_ptr<const runtime::Database> db_;
  std::optional<ChannelCredentialCipher> cipher_;
};

}  // namespace kestrum::channels
