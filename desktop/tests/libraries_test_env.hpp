#pragma once
// A private application data directory for the library tests, with the program's credential
// store replaced by a file store inside it (tests never reach the desktop's Secret Service), and
// a scriptable store for the failure cases.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "desktop/src/auth/credentials.hpp"
#include "desktop/tests/docs_test_env.hpp"
#include "platform/credential_store.hpp"

namespace linvo::app::testing {

struct LibrariesEnv : DocsEnv {
  std::filesystem::path credentials = root / "credentials";
  std::shared_ptr<platform::CredentialStore> store = platform::make_file_credential_store(credentials, "linvo-login");
  auth::ScopedLoginCredentialStoreForTesting use_store{store};
  ScopedEnv env_key{"ANTHROPIC_API_KEY", std::nullopt};

  std::filesystem::path settings() const { return app_data() / "settings.json"; }
};

// An in-memory store whose operations can be made to fail or to lie on read-back.
class ScriptedStore final : public platform::CredentialStore {
 public:
  std::map<std::string, std::string> entries;
  std::optional<std::string> fail_get;  // the error text of every get
  std::optional<std::string> fail_set;  // the error text of every set (after the first fail_set_after)
  int fail_set_after = 0;
  std::optional<std::string> read_back; // what every get of an existing entry returns instead
  int sets = 0;
  platform::CredentialBackend kept_in = platform::CredentialBackend::files;

  platform::CredentialBackend backend() const override { return kept_in; }

  base::Result<std::optional<std::string>> get(std::string_view entry) override {
    if (fail_get) return base::Error{*fail_get};
    auto it = entries.find(std::string(entry));
    if (it == entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(read_back ? *read_back : it->second);
  }
  base::Result<void> set(std::string_view entry, std::string_view secret) override {
    ++sets;
    if (fail_set && sets > fail_set_after) return base::Error{*fail_set};
    entries[std::string(entry)] = std::string(secret);
    return {};
  }
  base::Result<void> remove(std::string_view entry) override {
    entries.erase(std::string(entry));
    return {};
  }
};

}  // namespace linvo::app::testing
