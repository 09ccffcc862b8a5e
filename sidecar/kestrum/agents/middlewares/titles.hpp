#pragma once
// A new thread's title after its first exchange (from a small title model, else cut from the
// user's text), and the merge of every system-role message of a request into the one leading
// system prompt that strict chat back ends require.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "sidecar/kestrum/config/agent_sections.hpp"
#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::agents::middlewares {

using graph::Json;

// The title model of a profile name (thinking off).
using TitleModelFactory = std::function<linvo::base::Result<std::shared_ptr<graph::ChatModel>>(const std::string& profile)>;

std::string strip_think_tags(const std::string& text);

// The user's own words in the text of a thread's first message, which is what a title is made
// from. A host that appends blocks of its own to the user's message installs a function that
// takes them out; none installed: the text as it is. Set once at start, before any run.
using TitleUserTextFn = std::function<std::string(const std::string& message_text)>;
TitleUserTextFn& title_user_text_slot();
// True for a message the dynamic context wrote as a reminder (by its metadata flag).
bool is_dynamic_context_reminder(const Json& message);

class TitleMiddleware final : public graph::AgentMiddleware {
 public:
  explicit TitleMiddleware(config::TitleConfig settings, TitleModelFactory factory = nullptr)
      : s_(std::move(settings)), factory_(std::move(factory)) {}
  std::string name() const override { return "TitleMiddleware"; }
  unsigned hooks() const override { return graph::kAfterModel; }
  std::vector<graph::ChatModel*> own_models() override;
  // The local title only; the asynchronous form asks the title model first.
  linvo::base::Result<Json> after_model(const Json& state, graph::RunScope& scope) override;
  graph::Task<Json> aafter_model(const Json& state, graph::RunScope& scope) override;

  bool should_generate_title(const Json& state, bool allow_partial_exchange = false) const;
  std::optional<std::string> generate_title_result(const Json& state, bool allow_partial_exchange = false) const;
  std::string fallback_title(const std::string& user_text) const;
  std::string parse_title(const Json& content) const;

 private:
  config::TitleConfig s_;
  TitleModelFactory factory_;
  std::mutex mu_;
  std::shared_ptr<graph::ChatModel> model_;
};

class SystemMessageCoalescingMiddleware final : public graph::AgentMiddleware {
 public:
  std::string name() const override { return "SystemMessageCoalescingMiddleware"; }
  unsigned hooks() const override { return graph::kWrapModelCall; }
  graph::Task<graph::ModelResponse> wrap_model_call(graph::ModelRequest request, graph::ModelHandler next) override;
  // Returns false when the request had no system-role message and stays as it is.
  static bool coalesce(graph::ModelRequest& request);
};

}  // namespace kestrum::agents::middlewares
