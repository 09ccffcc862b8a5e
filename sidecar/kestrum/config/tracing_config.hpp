/*
 * Groups the settings of three run-tracing providers into one TracingConfig, which callers receive
 * as a shared pointer to const: they can read it but not alter it, and a pointer already held
 * keeps its settings alive whatever happens later. Each provider is off until its enabled flag is
 * set and reports its own check as a Result.
 */
#pragma once
// Run tracing to outside services, configured from the environment only and built once
// (under a lock) until reset_tracing_config.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace kestrum::config {

struct LangSmithTracingConfig {
  bool enabled = false;
  std::optional<std::string> api_key;
  std::string project = "kestrum";
  std::string endpoint = "https://api.smith.langchain.com";
  // A key that is present but empty counts as missing, so enabled with api_key "" still gives
  // false.
  bool is_configured() const { return enabled && api_key && !api_key->empty(); }
  linvo::base::Result<void> validate() const;
};

struct LangfuseTracingConfig {
  bool enabled = false;
  std::optional<std::string> public_key;
  std::optional<std::string> secret_key;
  std::string host = "https://cloud.langfuse.com";
  bool is_configured() const;
  linvo::base::Result<void> validate() const;
};

struct MonocleTracingConfig {
  bool enabled = false;
  std::string exporters = "file";
  std::optional<std::string> okahu_api_key;
  std::vector<std::string> exporter_list() const;
  linvo::base::Result<void> validate() const;
};

struct TracingConfig {
  LangSmithTracingConfig langsmith;
  LangfuseTracingConfig langfuse;
  MonocleTracingConfig monocle;
};

std::shared_ptr<const TracingConfig> get_tracing_config();
std::vector<std::string> get_enabled_tracing_providers();
std::vector<std::string> get_explicitly_enabled_tracing_providers();
bool is_tracing_enabled();
bool is_monocle_tracing_enabled();
linvo::base::Result<void> validate_enabled_tracing_providers();
void reset_tracing_config();

}  // namespace kestrum::config
