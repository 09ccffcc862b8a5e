/*
 * Opens the credential store for the login service, with a process-wide override that tests can
 * put in front of it. login_credential_store looks at the override first, under its mutex, and
 * only without one opens the platform's chosen back end. The scoped test class swaps the override
 * in and restores the previous one when destroyed.
 */
#include "desktop/src/auth/credentials.hpp"

#include <mutex>
#include <string>

#include "desktop/src/shell/process_facts.hpp"

namespace linvo::app::auth {

namespace {

struct Override {
  std::mutex mu;
  std::shared_ptr<platform::CredentialStore> store;
};

Override& test_override() {
  static Override o;
  return o;
}

}  // namespace

base::Result<std::filesystem::path> credential_files_root(const shell::AppConfig& config) {
  auto dir = shell::app_data_dir(config);
  if (!dir) return std::move(dir).take_error();
  return *dir / "credentials";
}

base::Result<std::shared_ptr<platform::CredentialStore>> login_credential_store(const shell::AppConfig& config) {
  {
    auto& o = test_override();
    std::lock_guard lk(o.mu);
    if (o.store) return o.store;
  }
  // Stays empty for a back end other than files, so a data directory that cannot be resolved does
  // not stop those.
  std::filesystem::path root;
  if (platform::chosen_credential_backend() == platform::CredentialBackend::files) {
    auto r = credential_files_root(config);
    if (!r) return base::Error{"keyring entry: " + r.error()};
    root = std::move(r.value());
  }
  return std::shared_ptr<platform::CredentialStore>(
      platform::open_credential_store(std::string(kLoginCredentialService), root));
}

void credential_store_init() { (void)platform::chosen_credential_backend(); }

ScopedLoginCredentialStoreForTesting::ScopedLoginCredentialStoreForTesting(
    std::shared_ptr<platform::CredentialStore> store) {
  auto& o = test_override();
  std::lock_guard lk(o.mu);
  // Keeping the earlier override lets scopes nest, provided they end in reverse order.
  previous_ = std::move(o.store);
  o.store = std::move(store);
}

ScopedLoginCredentialStoreForTesting::~ScopedLoginCredentialStoreForTesting() {
  auto& o = test_override();
  std::lock_guard lk(o.mu);
  o.store = std::move(previous_);
}

}  // namespace linvo::app::auth
