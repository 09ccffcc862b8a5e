/*
 * Turns the gated tool calls of the newest assistant message into one approval question and
 * applies the answers. after_model collects the calls that check holds back, takes ready-made
 * errors from the refusal callback, asks about the rest through scope.interrupt and passes each
 * answer to decide. Approvals are recorded in the run scope, where check looks them up; rejections
 * come back as error tool messages.
 */
#include "sidecar/kestrum/graph/human_in_the_loop.hpp"

#include <algorithm>

namespace kestrum::graph {

using linvo::base::Error;
using linvo::base::Result;

HumanInTheLoopMiddleware::HumanInTheLoopMiddleware(std::map<std::string, InterruptOnConfig> interrupt_on,
                                                   std::string description_prefix, Refusal refusal)
    : interrupt_on_(std::move(interrupt_on)), prefix_(std::move(description_prefix)), refusal_(std::move(refusal)) {}

ToolCallGate::Verdict HumanInTheLoopMiddleware::check(const ToolCall& call, const RunScope& scope) const {
  if (!interrupt_on_.count(call.name) || scope.is_approved(call)) return Verdict::run;
  return Verdict::needs_approval;
}

// Both arrays grow in the same pass, so entry k of each describes calls[k]; after_model pairs
// decision k with pending[k] on that basis. A tool without an entry in interrupt_on_ is offered
// approve and reject.
Json HumanInTheLoopMiddleware::approval_request(const std::vector<ToolCall>& calls) const {
  Json requests = Json::array(), reviews = Json::array();
  for (const auto& c : calls) {
    requests.push_back(Json{{"name", c.name},
                            {"args", c.args},
                            {"description", prefix_ + "\n\nTool: " + c.name + "\nArgs: " + c.args.dump()}});
    auto it = interrupt_on_.find(c.name);
    reviews.push_back(Json{{"action_name", c.name},
                           {"allowed_decisions", it == interrupt_on_.end() ? std::vector<std::string>{"approve", "reject"}
                                                                           : it->second.allowed_decisions}});
  }
  return Json{{"action_requests", requests}, {"review_configs", reviews}};
}

// An empty optional means approved; a filled one holds the error tool message that answers the
// rejected call.
Result<std::optional<Json>> HumanInTheLoopMiddleware::decide(const ToolCall& call, const Json& decision) const {
  // A decision that is not an object yields an empty type, which then has to pass the same lookup
  // in the allowed list.
  const std::string type = decision.is_object() ? decision.value("type", std::string()) : std::string();
  auto it = interrupt_on_.find(call.name);
  const auto& allowed = it == interrupt_on_.end() ? std::vector<std::string>{"approve", "reject"}
                                                  : it->second.allowed_decisions;
  if (std::find(allowed.begin(), allowed.end(), type) == allowed.end())
    return Error("INVALID_RESUME", "Unexpected human decision '" + type + "' for tool '" + call.name +
                                       "'; allowed: approve, reject");
  // From here every allowed type other than "approve" counts as a rejection, so a further kind of
  // decision needs a branch of its own before this point.
  if (type == "approve") return std::optional<Json>();
  std::string text = "User rejected the tool call for `" + call.name + "` with id " + call.id;
  if (decision.contains("message") && decision["message"].is_string() && !decision["message"].get<std::string>().empty())
    text = decision["message"].get<std::string>();
  return std::optional<Json>(tool_message(text, call.id, call.name, "error"));
}

Result<Json> HumanInTheLoopMiddleware::after_model(const Json& state, RunScope& scope) {
  const Json messages = state.value("messages", Json::array());
  if (!messages.is_array() || messages.empty() || messages.back().value("type", "") != "ai") return Json();
  // Calls that check lets run enter neither list; a gated call goes to exactly one of them.
  std::vector<ToolCall> pending;
  Json rejected = Json::array();
  for (auto& c : tool_calls_of(messages.back())) {
    if (check(c, scope) != Verdict::needs_approval) continue;
    // An empty std::function throws when called, hence the test of refusal_ first.
    if (auto refused = refusal_ ? refusal_(c, scope) : std::nullopt) rejected.push_back(std::move(*refused));
    else pending.push_back(std::move(c));
  }
  // With nothing left to ask, the run is not interrupted; null means there is no state update.
  if (pending.empty()) return rejected.empty() ? Json() : Json{{"messages", rejected}};
  auto resume = scope.interrupt(approval_request(pending));
  if (!resume) return Json();
  // A resume value without a decisions array counts as zero decisions, which never matches because
  // pending is not empty here.
  const Json decisions = resume->is_object() ? resume->value("decisions", Json()) : Json();
  const std::size_t given = decisions.is_array() ? decisions.size() : 0;
  // The count is checked before any decision is applied: two pending calls and one decision end in
  // an error with neither call approved.
  if (given != pending.size())
    return Error("INVALID_RESUME", "Number of human decisions (" + std::to_string(given) +
                                       ") does not match number of hanging tool calls (" +
                                       std::to_string(pending.size()) + ").");
  for (std::size_t k = 0; k < pending.size(); ++k) {
    auto d = decide(pending[k], decisions[k]);
    if (!d.ok()) return Error(d.error());
    // The first star unwraps the Result, the second the optional; refusals gathered earlier and
    // rejections made here share one array.
    if (*d) rejected.push_back(**d);
    else scope.approve_tool_call(pending[k]);
  }
  if (rejected.empty()) return Json();
  return Json{{"messages", rejected}};
}

}  // namespace kestrum::graph
