#include "desktop/src/agent/model_connector/request_body.hpp"

#include <array>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/canonical_json.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "desktop/src/agent/model_connector/endpoint.hpp"

namespace linvo::app::agent::model_connector {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 5> kPrivateFields = {"request_id", "body", "base_url", "provider", "api_key"};

BodyRefusal invalid_body(std::string message) { return BodyRefusal{"invalid_request_body", std::move(message)}; }

// The checks of the body's members, on its whole value or on an object of the members they look
// at: true for a stream, false for a whole reply, or the refusal.
std::variant<bool, BodyRefusal> check_members(const json& body) {
  for (std::string_view k : kPrivateFields)
    if (body.contains(k)) return BodyRefusal{"private_connector_field", "private connector fields are rejected"};
  auto model = body.find("model");
  if (model == body.end() || !model->is_string() || model->get_ref<const std::string&>() != kConnectorModel)
    return BodyRefusal{"unsupported_model", "model must be linvo-agent-v1"};
  auto s = body.find("stream");
  if (s == body.end() || !s->is_boolean() || !s->get<bool>()) return false;
  auto so = body.find("stream_options");
  bool usage_on = false;
  if (so != body.end() && so->is_object()) {
    auto iu = so->find("include_usage");
    usage_on = iu != so->end() && iu->is_boolean() && iu->get<bool>();
  }
  if (!usage_on) return BodyRefusal{"stream_usage_required", "stream_options.include_usage must be true"};
  return true;
}

bool checked_member(std::string_view key) {
  if (key == "model" || key == "stream" || key == "stream_options") return true;
  for (std::string_view k : kPrivateFields)
    if (key == k) return true;
  return false;
}

std::variant<AdmittedBody, BodyRefusal> admit_through_value(std::string_view raw) {
  if (!base::utf8_valid(raw)) return invalid_body("request body must be UTF-8 JSON");
  // The canonical reading is the check of the body and its value at once: the value the
  // canonical text reads back as is the same value, so the text is not written out and read
  // again here.
  auto value = base::canonical_json_read(raw);
  if (!value) return invalid_body("canonicalize: " + value.error());
  if (!value->is_object()) return invalid_body("OpenAI body must be an object");
  auto checked = check_members(*value);
  if (auto* r = std::get_if<BodyRefusal>(&checked)) return std::move(*r);
  AdmittedBody body;
  body.canonical = base::canonical_json_string(*value);
  std::string compact = base::to_json_text(*value);
  if (compact != body.canonical) body.compact = std::move(compact);
  body.stream = std::get<bool>(checked);
  return body;
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool json_punctuation(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':';
}

// The text without the white space between its tokens, or none where a run of it stands between
// two bytes neither of which is punctuation: taking that run out could join two tokens into one
// ("[1 2]" into "[12]"). Every other run only separates, so the result has the same tokens as the
// text: it reads (or fails to read) as the text does, as the same value.
std::optional<std::string> without_spacing(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  const char* p = raw.data();
  const char* const end = p + raw.size();
  while (p < end) {
    if (*p == '"') {
      // A string, copied whole up to its closing quote (or to the end of a text that lacks one).
      const char* q = p + 1;
      while (q < end && *q != '"') q += (*q == '\\' && q + 1 < end) ? 2 : 1;
      q = q < end ? q + 1 : end;
      out.append(p, q);
      p = q;
      continue;
    }
    if (json_space(*p)) {
      const char* q = p;
      while (q < end && json_space(*q)) ++q;
      if (!out.empty() && q < end && !json_punctuation(out.back()) && !json_punctuation(*q)) return std::nullopt;
      p = q;
      continue;
    }
    out.push_back(*p++);
  }
  return out;
}

// `text`, which the scan found canonical, admitted with only the members the checks look at read;
// none when it is not to go to the cloud as it is, and the body takes the road through its value.
// `owned`, when given, holds `text` and is taken as the admitted text.
std::optional<std::variant<AdmittedBody, BodyRefusal>> admit_canonical(std::string_view text,
                                                                       const base::CanonicalScan& scan,
                                                                       std::string* owned = nullptr) {
  if (!scan.object || scan.compact_differs) return std::nullopt;
  json checked_members = json::object();
  for (const auto& m : scan.members) {
    if (!checked_member(m.key)) continue;
    auto v = base::canonical_json_read(m.value);
    if (!v) return std::nullopt;  // never: a canonical text's member reads
    checked_members[m.key] = std::move(*v);
  }
  auto checked = check_members(checked_members);
  if (auto* r = std::get_if<BodyRefusal>(&checked)) return std::move(*r);
  AdmittedBody body;
  if (owned) body.canonical = std::move(*owned);
  else body.canonical.assign(text);
  body.stream = std::get<bool>(checked);
  return body;
}

}  // namespace

std::variant<AdmittedBody, BodyRefusal> connector_admit_body(std::string_view raw) {
  // The agent writes its bodies with sorted keys and no white space, so a body is mostly its own
  // canonical text already: then that text is what the ledger hashes and the cloud receives, and
  // only the few members the checks look at are read, not a value of a few hundred KB at a long
  // conversation built, written twice and dropped.
  if (auto scan = base::canonical_json_scan(raw)) {
    if (auto admitted = admit_canonical(raw, *scan)) return std::move(*admitted);
    return admit_through_value(raw);
  }
  // A body whose only difference from its canonical text is white space between its tokens (a
  // client that writes ", " or indents) is that text once the white space is out: its value is
  // the same, and the scan of the text tells that it is canonical as a read and a writing of the
  // whole value would.
  if (auto tight = without_spacing(raw); tight && tight->size() < raw.size()) {
    if (auto scan = base::canonical_json_scan(*tight))
      if (auto admitted = admit_canonical(*tight, *scan, &*tight)) return std::move(*admitted);
  }
  return admit_through_value(raw);
}

std::variant<AdmittedBody, BodyRefusal> TEST_connector_admit_body_through_value(std::string_view raw) {
  return admit_through_value(raw);
}

}  // namespace linvo::app::agent::model_connector
