/*
 * Builds the tracing configuration from environment variables and hands it out as a shared,
 * read-only snapshot. The first call to get_tracing_config reads the variables and stores the
 * result, and the other global functions work from that snapshot. Later changes of the environment
 * are seen only after reset_tracing_config. The validate methods check a provider's settings only
 * if it is enabled, and report the names of the variables that have to be set.
 */
#include "sidecar/kestrum/config/tracing_config.hpp"

#include <atomic>
#include <mutex>

#include "base/unicode.hpp"
#include "sidecar/kestrum/config/environment.hpp"

namespace kestrum::config {

using linvo::base::Error;
using linvo::base::Result;

namespace {


// The first variable set and not blank decides; later ones are not consulted.
bool flag(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (auto v = current_environment().get_trimmed(n)) {
      std::string l = linvo::base::ascii_lower(*v);
      // Any other text that is not blank means off, so "0" or "no" in the first variable overrules
      // "true" in a later one.
      return l == "1" || l == "on" || l == "yes" || l == "true";
    }
  }
  return false;
}

// Follows the same order of names as flag: the newer name comes first and the older one is a
// fallback. No value in any of them gives an empty optional.
std::optional<std::string> value(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (auto v = current_environment().get_trimmed(n)) return v;
  }
  return std::nullopt;
}

TracingConfig build() {
  TracingConfig t;
  t.langsmith.enabled = flag({"LANGSMITH_TRACING", "LANGCHAIN_TRACING_V2", "LANGCHAIN_TRACING"});
  t.langsmith.api_key = value({"LANGSMITH_API_KEY", "LANGCHAIN_API_KEY"});
  // Assigned only when a variable gives a value, so that the default already held by the struct is
  // kept otherwise. The same goes for the endpoint, the host and the exporters.
  if (auto p = value({"LANGSMITH_PROJECT", "LANGCHAIN_PROJECT"})) t.langsmith.project = *p;
  if (auto e = value({"LANGSMITH_ENDPOINT", "LANGCHAIN_ENDPOINT"})) t.langsmith.endpoint = *e;
  t.langfuse.enabled = flag({"LANGFUSE_TRACING"});
  t.langfuse.public_key = value({"LANGFUSE_PUBLIC_KEY"});
  t.langfuse.secret_key = value({"LANGFUSE_SECRET_KEY"});
  if (auto h = value({"LANGFUSE_BASE_URL"})) t.langfuse.host = *h;
  t.monocle.enabled = flag({"MONOCLE_TRACING"});
  if (auto e = value({"MONOCLE_EXPORTERS"})) t.monocle.exporters = *e;
  t.monocle.okahu_api_key = value({"OKAHU_API_KEY"});
  return t;
}

// Held while a snapshot is built or cleared. Readers that find a snapshot do not take it.
std::mutex g_mu;
// Null means not built yet.
std::atomic<std::shared_ptr<const TracingConfig>> g_tracing;

}  // namespace

Result<void> LangSmithTracingConfig::validate() const {
  if (!enabled || is_configured()) return {};
  return Error{"LangSmith tracing is enabled but LANGSMITH_API_KEY (or LANGCHAIN_API_KEY) is not set."};
}

bool LangfuseTracingConfig::is_configured() const {
  // A key that is present but empty counts as missing, as it does in validate.
  return enabled && public_key && !public_key->empty() && secret_key && !secret_key->empty();
}

Result<void> LangfuseTracingConfig::validate() const {
  if (!enabled) return {};
  std::string missing;
  if (!public_key || public_key->empty()) missing = "LANGFUSE_PUBLIC_KEY";
  // The separator is added only after a first name, so the text is either one name or
  // "LANGFUSE_PUBLIC_KEY, LANGFUSE_SECRET_KEY".
  if (!secret_key || secret_key->empty()) missing += (missing.empty() ? "" : ", ") + std::string("LANGFUSE_SECRET_KEY");
  if (missing.empty()) return {};
  return Error{"Langfuse tracing is enabled but required settings are missing: " + missing};
}

std::vector<std::string> MonocleTracingConfig::exporter_list() const {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Equality is allowed on purpose: after a trailing comma start equals the size, substr then
  // gives an empty item and the loop ends through the missing comma.
  while (start <= exporters.size()) {
    auto comma = exporters.find(',', start);
    std::string item = exporters.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto b = item.find_first_not_of(" \t\r\n");
    // For " file" b is 1 and the last character sits at 4, so 4 - 1 + 1 = 4 characters are taken.
    // Items of blanks alone never get here.
    if (b != std::string::npos) out.push_back(item.substr(b, item.find_last_not_of(" \t\r\n") - b + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<void> MonocleTracingConfig::validate() const {
  if (!enabled) return {};
  static const char* allowed[] = {"file", "console", "okahu", "s3", "blob", "gcs"};
  std::string unknown;
  bool okahu = false;
  for (const auto& e : exporter_list()) {
    bool known = false;
    // The comparison is exact, so "File" would be reported as unknown.
    for (const char* a : allowed) known = known || e == a;
    if (!known) unknown += (unknown.empty() ? "" : ", ") + e;
    okahu = okahu || e == "okahu";
  }
  // All unknown names are gathered into one message, and they come before the check of the okahu
  // key.
  if (!unknown.empty()) {
    return Error{"MONOCLE_EXPORTERS has unknown exporter(s): " + unknown +
                 ". Allowed: file, console, okahu, s3, blob, gcs."};
  }
  if (okahu && (!okahu_api_key || okahu_api_key->empty())) {
    return Error{"Monocle 'okahu' exporter is selected but OKAHU_API_KEY is not set."};
  }
  return {};
}

std::shared_ptr<const TracingConfig> get_tracing_config() {
  if (auto v = g_tracing.load()) return v;
  std::lock_guard lock(g_mu);
  // Another thread may have built the snapshot while this one waited for the lock. Without the
  // second look it would be built twice and callers could hold different instances.
  if (auto v = g_tracing.load()) return v;
  auto v = std::make_shared<const TracingConfig>(build());
  g_tracing.store(v);
  // The caller shares ownership, so its snapshot stays valid and unchanged even if the cache is
  // reset meanwhile.
  return v;
}

// Lists LangSmith and Langfuse when they are ready for use, in this fixed order. Monocle has its
// own query below.
std::vector<std::string> get_enabled_tracing_providers() {
  auto t = get_tracing_config();
  std::vector<std::string> out;
  if (t->langsmith.is_configured()) out.emplace_back("langsmith");
  if (t->langfuse.is_configured()) out.emplace_back("langfuse");
  return out;
}

// Looks at the flags alone, so a provider with missing keys appears here but not in
// get_enabled_tracing_providers.
std::vector<std::string> get_explicitly_enabled_tracing_providers() {
  auto t = get_tracing_config();
  std::vector<std::string> out;
  if (t->langsmith.enabled) out.emplace_back("langsmith");
  if (t->langfuse.enabled) out.emplace_back("langfuse");
  return out;
}

bool is_tracing_enabled() { return !get_enabled_tracing_providers().empty(); }
bool is_monocle_tracing_enabled() { return get_tracing_config()->monocle.enabled; }

// Covers the two providers of the lists above. If both are incomplete, the LangSmith error is the
// one returned.
Result<void> validate_enabled_tracing_providers() {
  auto t = get_tracing_config();
  LINVO_TRY(t->langsmith.validate());
  LINVO_TRY(t->langfuse.validate());
  return {};
}

void reset_tracing_config() {
  // Without the lock, a build already under way could store its older values just after the cache
  // was cleared.
  std::lock_guard lock(g_mu);
  g_tracing.store(nullptr);
}

}  // namespace kestrum::config
