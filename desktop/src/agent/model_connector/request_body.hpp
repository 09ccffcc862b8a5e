#pragma once
// The admission of a chat call's body: the agent's JSON text checked and read canonically, as the
// ledger hashes it and the cloud receives it. A refused body leaves no trace; every refusal is a
// 400 whose code and message are the reply's.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace linvo::app::agent::model_connector {

struct AdmittedBody {
  // The canonical text of the body's value (base/canonical_json.hpp), over which the ledger
  // takes the call's hash.
  std::string canonical;
  // The body as it goes to the cloud, the tree's compact writing of that value, when it is not
  // `canonical` (a float with a positive exponent, which the canonical form alone signs).
  std::optional<std::string> compact;
  bool stream = false;

  const std::string& upstream() const { return compact ? *compact : canonical; }
};

struct BodyRefusal {
  std::string code;
  std::string message;
};

// UTF-8 JSON, an object without the connector's private fields, "model" kConnectorModel, and a
// stream only with "stream_options": {"include_usage": true}.
std::variant<AdmittedBody, BodyRefusal> connector_admit_body(std::string_view raw);

// Test-only: the same through the body's whole value, the road every body took before a text
// that is canonical already was recognised as such, and that every other body still takes.
std::variant<AdmittedBody, BodyRefusal> TEST_connector_admit_body_through_value(std::string_view raw);

}  // namespace linvo::app::agent::model_connector
