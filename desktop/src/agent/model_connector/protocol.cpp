/*
 * Maps the worker's four message structs to and from JSON text and checks the cloud base URL. Each
 * struct has a member table returned by a record_members overload, and the generic record code in
 * base reads and writes the struct by that table. The read and encode functions are thin typed
 * entries to that code, so a change to a message's form belongs in its table. The URL check runs
 * the shared cloud validation first, then lets curl parse the result and accepts nothing beyond an
 * origin.
 */
#include "desktop/src/agent/model_connector/protocol.hpp"

#include <curl/curl.h>

#include <memory>

#include "base/record.hpp"
#include "desktop/src/auth/cloud_client.hpp"

namespace linvo::app::agent::model_connector {

// The pointer has no name and is never read: its type alone selects the overload, so a null
// pointer of the right type will do.
const base::RecordMembers<ConnectorWorkerConfig>& record_members(const ConnectorWorkerConfig*) {
  using R = ConnectorWorkerConfig;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; C++ makes this initialisation happen once even when threads race. The order of the
  // required() calls is the table order, so moving one changes the emitted text and how an array
  // is read.
  static const auto members = base::RecordMembers<R>("ConnectorWorkerConfig")
                                  .required("cloud_base_url", &R::cloud_base_url)
                                  .required("cloud_access_token", &R::cloud_access_token)
                                  .required("access_generation", &R::access_generation)
                                  .required("db_path", &R::db_path)
                                  .required("loopback_token", &R::loopback_token)
                                  .build();
  return members;
}

const base::RecordMembers<ConnectorWorkerReady>& record_members(const ConnectorWorkerReady*) {
  using R = ConnectorWorkerReady;
  static const auto members = base::RecordMembers<R>("ConnectorWorkerReady")
                                  .required("event", &R::event)
                                  .required("pid", &R::pid)
                                  .required("address", &R::address)
                                  .build();
  return members;
}

const base::RecordMembers<ConnectorWorkerEvent>& record_members(const ConnectorWorkerEvent*) {
  using R = ConnectorWorkerEvent;
  static const auto members = base::RecordMembers<R>("ConnectorWorkerEvent")
                                  .required("event", &R::event)
                                  .required("used_generation", &R::used_generation)
                                  .build();
  return members;
}

const base::RecordMembers<ConnectorWorkerControl>& record_members(const ConnectorWorkerControl*) {
  using R = ConnectorWorkerControl;
  static const auto members = base::RecordMembers<R>("ConnectorWorkerControl")
                                  .required("cloud_access_token", &R::cloud_access_token)
                                  .required("access_generation", &R::access_generation)
                                  .build();
  return members;
}

base::Result<ConnectorWorkerConfig> read_worker_config(std::string_view text) {
  return base::read_record_text<ConnectorWorkerConfig>(text);
}
base::Result<ConnectorWorkerReady> read_worker_ready(std::string_view text) {
  return base::read_record_text<ConnectorWorkerReady>(text);
}
base::Result<ConnectorWorkerEvent> read_worker_event(std::string_view text) {
  return base::read_record_text<ConnectorWorkerEvent>(text);
}
base::Result<ConnectorWorkerControl> read_worker_control(std::string_view text) {
  return base::read_record_text<ConnectorWorkerControl>(text);
}

std::string encode_worker_config(const ConnectorWorkerConfig& v) { return base::to_compact(v); }
std::string encode_worker_ready(const ConnectorWorkerReady& v) { return base::to_compact(v); }
std::string encode_worker_event(const ConnectorWorkerEvent& v) { return base::to_compact(v); }
std::string encode_worker_control(const ConnectorWorkerControl& v) { return base::to_compact(v); }

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
};

// True when the part is present and not empty.
bool has_part(CURLU* u, CURLUPart part) {
  CurlText t;
  // Any error counts as absent, including the one curl returns for a part the URL does not have.
  if (curl_url_get(u, part, &t.p, 0) != CURLUE_OK) return false;
  return t.p != nullptr && *t.p != '\0';
}

}  // namespace

base::Result<std::string> connector_server_url_check(std::string_view url) {
  auto validated = auth::cloud_validate_base_url(url);
  if (!validated) return base::Error{"MODEL_CONNECTOR_SERVER_URL_INVALID:" + validated.error()};
  // The parsed handle serves only to inspect the parts; the text returned at the end is the
  // validator's, not one rebuilt by curl.
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return base::Error{"MODEL_CONNECTOR_SERVER_URL_INVALID:out of memory"};
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, validated->c_str(), 0); rc != CURLUE_OK)
    return base::Error{std::string("MODEL_CONNECTOR_SERVER_URL_INVALID:") + curl_url_strerror(rc)};
  CurlText path;
  const bool path_ok = curl_url_get(u.get(), CURLUPART_PATH, &path.p, 0) == CURLUE_OK && path.p != nullptr &&
                       std::string_view(path.p) == "/";
  if (!path_ok || has_part(u.get(), CURLUPART_QUERY) || has_part(u.get(), CURLUPART_FRAGMENT) ||
      has_part(u.get(), CURLUPART_USER) || has_part(u.get(), CURLUPART_PASSWORD))
    return base::Error{"MODEL_CONNECTOR_SERVER_URL_MUST_BE_ORIGIN"};
  return std::move(validated.value());
}

}  // namespace linvo::app::agent::model_connector
