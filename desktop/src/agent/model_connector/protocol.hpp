#pragma once
// The line protocol between the desktop process and its model-connector worker: one compact JSON
// object per line on the worker's standard streams.
// - stdin, parent -> worker: `ConnectorWorkerConfig` first, then `ConnectorWorkerControl` lines;
// - stdout, worker -> parent: `ConnectorWorkerReady` first, then `ConnectorWorkerEvent` lines.
// Readers take the object in any member order (or an array in table order), skip unknown members,
// refuse a missing or repeated member and a wrong JSON type; writers emit the table order.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/record_fwd.hpp"
#include "base/result.hpp"

namespace linvo::app::agent::model_connector {

inline constexpr std::string_view kWorkerFlag = "--linvo-model-connector-worker";
inline constexpr std::string_view kReadyEvent = "linvo_model_connector_ready";
inline constexpr std::string_view kAccessExpiredEvent = "linvo_model_connector_access_expired";

struct ConnectorWorkerConfig {
  std::string cloud_base_url;
  std::string cloud_access_token;
  std::uint64_t access_generation = 0;
  std::string db_path;
  std::string loopback_token;
};

struct ConnectorWorkerReady {
  std::string event;
  std::uint32_t pid = 0;
  std::string address;  // "127.0.0.1:<port>"
};

struct ConnectorWorkerEvent {
  std::string event;
  std::uint64_t used_generation = 0;
};

struct ConnectorWorkerControl {
  std::string cloud_access_token;
  std::uint64_t access_generation = 0;
};

const base::RecordMembers<ConnectorWorkerConfig>& record_members(const ConnectorWorkerConfig*);
const base::RecordMembers<ConnectorWorkerReady>& record_members(const ConnectorWorkerReady*);
const base::RecordMembers<ConnectorWorkerEvent>& record_members(const ConnectorWorkerEvent*);
const base::RecordMembers<ConnectorWorkerControl>& record_members(const ConnectorWorkerControl*);

// Each reader takes one line's text (white space may follow the value); errors are the JSON
// reader's texts.
base::Result<ConnectorWorkerConfig> read_worker_config(std::string_view text);
base::Result<ConnectorWorkerReady> read_worker_ready(std::string_view text);
base::Result<ConnectorWorkerEvent> read_worker_event(std::string_view text);
base::Result<ConnectorWorkerControl> read_worker_control(std::string_view text);

// Compact JSON without the line feed.
std::string encode_worker_config(const ConnectorWorkerConfig& v);
std::string encode_worker_ready(const ConnectorWorkerReady& v);
std::string encode_worker_event(const ConnectorWorkerEvent& v);
std::string encode_worker_control(const ConnectorWorkerControl& v);

// The cloud base URL as the connector accepts it: `cloud_validate_base_url`, then a pure origin
// (path "/", no query, fragment, user or password). Returns the validated text (no trailing "/").
// Errors: "MODEL_CONNECTOR_SERVER_URL_INVALID:<reason>", "MODEL_CONNECTOR_SERVER_URL_MUST_BE_ORIGIN".
base::Result<std::string> connector_server_url_check(std::string_view url);

}  // namespace linvo::app::agent::model_connector
