// The Secret Service back end of the credential store (libsecret over the session bus).
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/credential_store.hpp"

namespace linvo::platform {

namespace {

// One schema for every entry of the program: the service name and the entry name together
// identify an item, whatever collection it lives in.
const SecretSchema* credential_schema() {
  // Static because libsecret is handed a pointer to it on each call. The two attribute names must
  // match the literals passed by get, set and remove, and the null entry ends the list. With no
  // flags set, a lookup matches the schema name as well, so changing that name or an attribute
  // name makes items stored earlier unfindable.
  static const SecretSchema kSchema = {
      "com.linvo.translation.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// Takes ownership of `error`: the text is copied before the GError is freed, so the caller must
// not touch it afterwards. Null is accepted and gives "unknown failure".
std::string take_message(GError* error) {
  std::string m = error && error->message ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return m;
}

// Holds only the service name, with no connection or cached value. Each operation validates both
// names first, then makes a synchronous libsecret call without a cancellable, so the calling
// thread is blocked until that call returns.
class SecretServiceCredentialStore final : public CredentialStore {
 public:
  CredentialBackend backend() const override { return CredentialBackend::secret_service; }
  explicit SecretServiceCredentialStore(std::string service) : service_(std::move(service)) {}

  base::Result<std::optional<std::string>> get(std::string_view entry) override {
    if (auto r = check(entry); !r) return std::move(r).take_error();
    // A string_view need not end in NUL, but the C call needs one. The check above admits no NUL
    // inside the name, so c_str() passes it whole.
    std::string name(entry);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(credential_schema(), nullptr, &error, "service",
                                                            service_.c_str(), "entry", name.c_str(), nullptr);
    // The error has to be tested before the value: a null value means "no such entry" only when no
    // error was set.
    if (error) return base::Error{"keyring get: " + take_message(error)};
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Built from pointer and length, so a secret with NUL bytes inside comes back complete. The
    // copy must be made before the unref below, as `bytes` belongs to `value`.
    std::string out(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(out));
  }

  base::Result<void> set(std::string_view entry, std::string_view secret) override {
    if (auto r = check(entry); !r) return r;
    std::string name(entry);
    // The label is only for display in keyring tools; lookups go by the attributes. Service "app"
    // and entry "token" give "app token".
    std::string label = service_ + " " + name;
    // The explicit length lets the secret hold NUL bytes and lack a terminator.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    gboolean ok = secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                    value, nullptr, &error, "service", service_.c_str(), "entry",
                                                    name.c_str(), nullptr);
    // Released before the result is examined, so success and failure both drop the reference.
    secret_value_unref(value);
    if (!ok || error) return base::Error{"keyring set: " + take_message(error)};
    return {};
  }

  base::Result<void> remove(std::string_view entry) override {
    if (auto r = check(entry); !r) return r;
    std::string name(entry);
    GError* error = nullptr;
    // FALSE without an error means there was nothing to delete, which is success.
    (void)secret_password_clear_sync(credential_schema(), nullptr, &error, "service", service_.c_str(), "entry",
                                     name.c_str(), nullptr);
    if (error) return base::Error{"keyring delete: " + take_message(error)};
    return {};
  }

 private:
  base::Result<void> check(std::string_view entry) const {
    if (!credential_name_valid(service_)) return base::Error{"keyring entry: invalid service name"};
    if (!credential_name_valid(entry)) return base::Error{"keyring entry: invalid entry name"};
    return {};
  }
  std::string service_;
};

// Handles two reply shapes: "(b)" is the answer itself, the name having been sent in `args`, while
// "(as)" is a list searched for `name`. A failed call, a timeout (1000 ms) or any other reply type
// counts as false. A floating `args` is consumed by the call, so callers don't free it.
bool bus_names_contain(GDBusConnection* bus, const char* method, GVariant* args, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  if (!reply) {
    if (error) g_error_free(error);
    return false;
  }
  bool found = false;
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(b)"))) {
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    found = has;
  } else if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(as)"))) {
    GVariantIter* it = nullptr;
    // Borrowed from the reply through "&s", so leaving the loop early on a match leaves no string
    // to free; it must not be used after the reply is unreferenced.
    const gchar* each = nullptr;
    g_variant_get(reply, "(as)", &it);
    while (!found && g_variant_iter_loop(it, "&s", &each)) found = g_strcmp0(each, name) == 0;
    g_variant_iter_free(it);
  }
  g_variant_unref(reply);
  return found;
}

}  // namespace

// The name isn't validated here: an invalid service still yields a store, whose get, set and
// remove then each return an error.
std::unique_ptr<CredentialStore> make_secret_service_credential_store(std::string service) {
  return std::make_unique<SecretServiceCredentialStore>(std::move(service));
}

bool secret_service_offered() {
  // Only a bus that already runs counts: without an address or the per-user bus socket, GLib
  // could try to launch one of its own, which a headless run must never do.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An address that is set but empty counts as absent, and the socket check below decides.
  bool has_address = address && *address;
  if (!has_address) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (!runtime || !*runtime || !std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec)) return false;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  constexpr const char* kName = "org.freedesktop.secrets";
  // A running owner is asked for first; the list of startable services is fetched only if there is
  // none.
  bool offered = bus_names_contain(bus, "NameHasOwner", g_variant_new("(s)", kName), kName) ||
                 bus_names_contain(bus, "ListActivatableNames", nullptr, kName);
  // Drops only this function's reference; GLib shares the session connection within the process,
  // so it must not be closed here.
  g_object_unref(bus);
  return offered;
}

}  // namespace linvo::platform
