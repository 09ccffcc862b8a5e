/*
 * Finds, reads and rewrites the extensions config as ordered JSON, so keys keep their file order
 * across an edit. A caller takes the path first, edits the document it read, then writes it whole,
 * which also reloads the loaded config.
 */
#include "sidecar/gateway/routers/extensions_document.hpp"

#include <filesystem>
#include <system_error>

#include "base/fs.hpp"
#include "base/random.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/kestrum/config/extensions_config.hpp"

namespace kestrum::gateway::routers {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

std::string extensions_document_path(const char* logger) {
  auto resolved = config::ExtensionsConfig::resolve_config_path();
  if (resolved && *resolved) return **resolved;
  // Reached when resolution fails as well as when it finds nothing; only the path is chosen here,
  // e.g. /srv/app gives /srv/extensions_config.json.
  const std::string path = (fs::current_path().parent_path() / "extensions_config.json").string();
  http::log_line(logger, http::LogLevel::info, "No existing extensions config found. Creating new config at: " + path);
  return path;
}

OJson loaded_skill_states() {
  OJson states = OJson::object();
  for (const auto& [skill, state] : config::get_extensions_config()->skills) states[skill] = {{"enabled", state.enabled}};
  return states;
}

linvo::base::Result<OJson> read_extensions_document(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return OJson::object();
  LINVO_ASSIGN_OR_RETURN(std::string text, linvo::base::read_file(path));
  // Parsing without exceptions yields a discarded value, so malformed text and a non-object top
  // level such as [] share the error below.
  OJson doc = OJson::parse(text, nullptr, false);
  if (!doc.is_object()) return linvo::base::Error("VALUE_ERROR", "invalid JSON in " + path);
  return doc;
}

linvo::base::Result<void> write_extensions_document(const std::string& path, const OJson& document) {
  linvo::base::DurableWrite how;
  how.temp_path = [&](int) { return fs::path(path + "." + linvo::base::random_hex(4) + ".tmp"); };
  LINVO_TRY(linvo::base::durable_write(path, document.dump(2, ' ', true), how));
  // An error here comes after the write succeeded, so the new document stays on disk.
  auto reloaded = config::reload_extensions_config(path);
  if (!reloaded) return std::move(reloaded).take_error();
  return {};
}

}  // namespace kestrum::gateway::routers
