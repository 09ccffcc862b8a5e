/*
 * Writes a user's clarification answer as versioned JSON and reads it back from message metadata,
 * where a record that fails a single check yields nothing rather than a partly filled answer.
 */
#include "sidecar/kestrum/runtime/human_input.hpp"

namespace kestrum::runtime {

namespace {
// Blank text counts as missing, so a string of spaces gives nothing, while accepted text is
// returned untrimmed: " yes " keeps its spaces.
std::optional<std::string> non_blank(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return std::nullopt;
  const std::string s = it->get<std::string>();
  if (s.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return std::nullopt;
  return s;
}
}  // namespace

nlohmann::json HumanInputResponse::dump() const {
  nlohmann::json out = {{"version", 1},           {"kind", "human_input_response"},
                        {"source", source},       {"request_id", request_id},
                        {"response_kind", response_kind}, {"value", value}};
  if (response_kind == "option" && option_id) out["option_id"] = *option_id;
  return out;
}

std::optional<HumanInputResponse> read_human_input_response(const nlohmann::json& metadata) {
  if (!metadata.is_object() || metadata.empty()) return std::nullopt;
  auto it = metadata.find(HUMAN_INPUT_RESPONSE_KEY);
  if (it == metadata.end() || !it->is_object()) return std::nullopt;
  const auto& r = *it;
  // A missing field becomes null here and so fails the comparison, which spares a separate
  // presence test.
  if (r.value("version", nlohmann::json()) != 1 || r.value("kind", nlohmann::json()) != "human_input_response")
    return std::nullopt;
  auto source = non_blank(r, "source"), request = non_blank(r, "request_id"), value = non_blank(r, "value");
  if (!source || !request || !value) return std::nullopt;
  const auto kind = r.value("response_kind", nlohmann::json());
  // An option_id sent along with a text answer is dropped.
  if (kind == "text") return HumanInputResponse{*source, *request, "text", std::nullopt, *value};
  if (kind == "option") {
    auto option = non_blank(r, "option_id");
    if (!option) return std::nullopt;
    return HumanInputResponse{*source, *request, "option", option, *value};
  }
  return std::nullopt;
}

}  // namespace kestrum::runtime
