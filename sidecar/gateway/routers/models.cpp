// Modules "models" and "features": what the gateway offers, read from the live configuration on
// every request, so an edit of the file shows in the next answer. Credentials and connection
// settings of the models are never answered.
#include "sidecar/gateway/routers/route_support.hpp"
#include "sidecar/kestrum/config/app_config.hpp"

namespace kestrum::gateway::routers {

namespace {

// The live configuration, or the 503 answer when it cannot be loaded.
std::variant<std::shared_ptr<const config::AppConfig>, http::Response> live_config() {
  // The file is read again through this call on every request, so two requests can see different
  // configurations. One handler should call it once and use that one result throughout.
  auto c = config::get_app_config();
  if (!c) {
    // The loader's reason goes to the log only; the client gets a fixed text.
    http::log_line("kestrum.gateway.routers.models", http::LogLevel::error, "Configuration not available: " + c.error());
    return http::detail_response(503, "Configuration not available");
  }
  return *c;
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Fields are picked by name rather than by converting the whole struct. A field added to
// ModelConfig therefore stays out of both model routes until it is listed here, which is what
// keeps credentials and connection settings from being answered.
Json model_response(const config::ModelConfig& m) {
  return Json{{"name", m.name},
              {"model", m.model},
              {"display_name", optional_text(m.display_name)},
              {"description", optional_text(m.description)},
              {"supports_thinking", m.supports_thinking},
              {"supports_reasoning_effort", m.supports_reasoning_effort}};
}

http::Response list_models(http::Request&) {
  auto c = live_config();
  if (auto* refused = std::get_if<http::Response>(&c)) return std::move(*refused);
  // The reference points into the object that the shared pointer inside `c` owns, so `c` must stay
  // alive and unmoved until the answer is built.
  const auto& cfg = *std::get<0>(c);
  // Starts as an array, so that a configuration without models answers [] and not null.
  Json models = Json::array();
  for (const auto& m : cfg.models) models.push_back(model_response(m));
  return json_answer(200, Json{{"models", models}, {"token_usage", {{"enabled", cfg.token_usage.enabled}}}});
}

http::Response get_model(http::Request& req) {
  auto c = live_config();
  if (auto* refused = std::get_if<http::Response>(&c)) return std::move(*refused);
  // `at` throws when the parameter is missing, so this handler may only be mounted on a path with
  // {model_name}.
  const std::string name = req.path_params.at("model_name");
  const auto* m = std::get<0>(c)->get_model_config(name);
  if (!m) return http::detail_response(404, "Model '" + name + "' not found");
  return json_answer(200, model_response(*m));
}

http::Response list_features(http::Request&) {
  auto c = live_config();
  if (auto* refused = std::get_if<http::Response>(&c)) return std::move(*refused);
  return json_answer(200, Json{{"agents_api", {{"enabled", std::get<0>(c)->agents_api.enabled}}}});
}

}  // namespace

void mount_models(http::App& app, const services::RuntimeAccess&) {
  app.add_route({"GET"}, "/api/models", list_models);
  app.add_route({"GET"}, "/api/models/{model_name}", get_model);
}

void mount_features(http::App& app, const services::RuntimeAccess&) { app.add_route({"GET"}, "/api/features", list_features); }

void mount_sidecar_modules(http::App& app, const services::RuntimeAccess& rt) {
  mount_models(app, rt);
  mount_features(app, rt);
  mount_artifacts(app, rt);
  mount_threads(app, rt);
  mount_feedback(app, rt);
  mount_thread_runs(app, rt);
  mount_runs(app, rt);
}

}  // namespace kestrum::gateway::routers
