#pragma once
// Images the model asked to see: once every call of an assistant message that used `view_image`
// has answered, the next model call is preceded by one hidden user message holding every image
// viewed so far in the thread as inline data. An image whose file changed since the tool saw it
// is not shown.
#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::agents::middlewares {

using graph::Json;

inline constexpr long long MAX_IMAGE_BYTES = 20971520;

class ViewImageMiddleware final : public graph::AgentMiddleware {
 public:
  std::string name() const override { return "ViewImageMiddleware"; }
  unsigned hooks() const override { return graph::kBeforeModel; }
  linvo::base::Result<Json> before_model(const Json& state, graph::RunScope& scope) override;
  // "data:<mime>;base64,..." of a file of exactly `size` bytes, at most 20 MiB; else nothing.
  static std::optional<std::string> read_image_as_data_url(const std::string& path, const std::string& mime, long long size);
};

}  // namespace kestrum::agents::middlewares
