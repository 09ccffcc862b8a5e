#pragma once
// The program's credential store: the entries of the user's own model keys, the account's session
// and the installation's key, under the one service name "linvo-login". Which back end serves it is
// decided once per process (see platform/credential_store.hpp); the file back end keeps its
// entries under the application data directory, in "credentials".
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "platform/credential_store.hpp"

namespace linvo::app::shell {
struct AppConfig;
}  // namespace linvo::app::shell

namespace linvo::app::auth {

inline constexpr std::string_view kLoginCredentialService = "linvo-login";

// The folder of the file back end: the application data directory joined with "credentials".
base::Result<std::filesystem::path> credential_files_root(const shell::AppConfig& config);

// A store for "linvo-login". Fails only when the file back end is chosen and the application
// data directory cannot be resolved ("keyring entry: " + the reason).
base::Result<std::shared_ptr<platform::CredentialStore>> login_credential_store(const shell::AppConfig& config);

// Makes the back-end choice now, so that it is made (and logged) at start rather than at the
// first key operation. Called by the setup hook.
void credential_store_init();

// Test hook: while an instance lives, login_credential_store returns `store` and never touches
// the desktop's Secret Service.
class ScopedLoginCredentialStoreForTesting {
 public:
  explicit ScopedLoginCredentialStoreForTesting(std::shared_ptr<platform::CredentialStore> store);
  ~ScopedLoginCredentialStoreForTesting();
  ScopedLoginCredentialStoreForTesting(const ScopedLoginCredentialStoreForTesting&) = delete;
  ScopedLoginCredentialStoreForTesting& operator=(const ScopedLoginCredentialStoreForTesting&) = delete;

 private:
  std::shared_ptr<platform::CredentialStore> previous_;
};

}  // namespace linvo::app::auth
