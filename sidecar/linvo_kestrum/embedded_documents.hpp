#pragma once
// The two documents the sidecar writes into its state directory at every start, "config.yaml"
// and "extensions_config.json", generated from constants and the supervisor's environment.
// Neither ever holds a secret: secrets stay in the environment view and the documents name
// them as "$VAR". The written text is frozen in memory so that restorations put back exactly
// those bytes, whatever the environment says later.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/config/environment.hpp"

namespace linvo_kestrum {

using kestrum::config::Environment;

// The linvo-cat MCP entry and skill switches (shared with the lead agent). Errors:
// "Linvo MCP URL must be http://127.0.0.1:PORT/mcp", "Linvo MCP token must be supervisor-injected".
linvo::base::Result<nlohmann::ordered_json> build_extensions_config(const std::string& mcp_url,
                                                                    const std::string& mcp_token);

// Checks the summarisation section of a generated document (see the guard's messages).
linvo::base::Result<void> assert_summarization_live(const nlohmann::ordered_json& section);

// The config.yaml tree for `state_dir`, with the connector profiles from `env`.
linvo::base::Result<nlohmann::ordered_json> build_embedded_config(const std::string& state_dir,
                                                                  const Environment& env);
linvo::base::Result<nlohmann::ordered_json> build_embedded_config(const std::string& state_dir);
// The rendered config.yaml text (sorted keys).
linvo::base::Result<std::string> render_embedded_config(const std::string& state_dir, const Environment& env);

// Creates `state_dir` when needed, writes config.yaml owner-only, freezes the text; returns the path.
linvo::base::Result<std::string> write_embedded_config(const std::string& state_dir);

// The extensions_config.json text; puts the MCP authorization header value into `exports` under
// LINVO_MCP_AUTHORIZATION_TOKEN (the document holds only the placeholder).
linvo::base::Result<std::string> build_extensions_document(const Environment& env, Environment& exports);
linvo::base::Result<std::string> build_extensions_document();
linvo::base::Result<std::string> write_embedded_extensions_config(const std::string& state_dir, const Environment& env,
                                                                  Environment& exports);
linvo::base::Result<std::string> write_embedded_extensions_config(const std::string& state_dir);

// Restores both documents to their frozen text (or a fresh rendering when none was frozen) and
// owner-only mode; returns the drifted names, "config.yaml" before "extensions_config.json".
// Equal content with mode 0600 writes nothing.
linvo::base::Result<std::vector<std::string>> reconcile_embedded_configs(const std::string& state_dir);

// Writes `text` to an owner-only temporary file in the target's folder and renames it over the
// target, so a reader sees the old or the whole new text. With `refuse_link`, a symbolic link at
// the target fails the write (ELOOP) instead of being replaced.
linvo::base::Result<void> write_owner_only(const std::string& path, const std::string& text, bool refuse_link);

// The frozen text of a document path (absolute), or empty when none.
std::optional<std::string> frozen_document(const std::string& path);
void TEST_clear_frozen_documents();

}  // namespace linvo_kestrum
