/*
 * Turns an ask_clarification tool call into a question for the user and ends the run there, or
 * tells the agent to carry on when the run forbids questions. wrap_tool_call picks out that one
 * tool and passes other calls along. answer then builds two forms of the same question, readable
 * text and a structured record, which share a request id. Both forms take their options from the
 * same normalising step, so numbers and labels agree.
 */
#include "sidecar/kestrum/agents/middlewares/clarification.hpp"

#include "base/hash.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"

namespace kestrum::agents::middlewares {

namespace {

// Strings come back without JSON quotes and null becomes "None"; other values use their JSON text,
// so 3 gives "3" and true gives "true".
std::string text_form(const Json& v) { return v.is_string() ? v.get<std::string>() : (v.is_null() ? "None" : v.dump()); }

std::string icon_for(const Json& type) {
  const std::string t = type.is_string() ? type.get<std::string>() : "";
  if (t == "ambiguous_requirement") return "\U0001F914";
  if (t == "approach_choice") return "\U0001F500";
  if (t == "risk_confirmation") return "\u26A0\uFE0F";
  if (t == "suggestion") return "\U0001F4A1";
  return "\u2753";
}

}  // namespace

// Deterministic, so repeating a call yields the same id. Without a call id, the first 16 hex
// digits of the text's SHA-256 stand in, and equal texts then share an id.
std::string stable_clarification_id(const std::string& id, const std::string& text) {
  if (!id.empty()) return "clarification:" + id;
  return "clarification:" + linvo::base::sha256_hex(text).substr(0, 16);
}

std::vector<std::string> normalize_clarification_options(const Json& options) {
  Json v = options;
  if (v.is_string()) {
    // Accepts a list sent as text: "[\"A\",\"B\"]" becomes two options, while "Yes" is not JSON
    // and stays one option. Passing false turns off exceptions, so a failed parse is reported by
    // is_discarded().
    Json parsed = Json::parse(v.get<std::string>(), nullptr, false);
    v = parsed.is_discarded() ? Json::array({v}) : parsed;
  }
  // Tested after parsing, so the text "null" also means no options.
  if (v.is_null()) return {};
  if (!v.is_array()) v = Json::array({v});
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(text_form(e));
  return out;
}

std::string format_clarification_message(const Json& args) {
  const Json a = args.is_object() ? args : Json::object();
  const std::string icon = icon_for(a.value("clarification_type", Json()));
  // The const a["question"] requires the key to exist; the string test before it guarantees that.
  const std::string question = a.value("question", Json()).is_string() ? a["question"].get<std::string>() : "";
  const Json ctx = a.value("context", Json());
  const std::string context = ctx.is_null() ? "" : text_form(ctx);
  std::vector<std::string> parts;
  // The icon leads the first line, whichever that is. Context "Two configs", question "Which?" and
  // options A and B give the icon with "Two configs", a blank line, "Which?", a blank line, "  1.
  // A" and "  2. B".
  if (!context.empty()) {
    parts.push_back(icon + " " + context);
    parts.push_back("");
    parts.push_back(question);
  } else {
    parts.push_back(icon + " " + question);
  }
  const auto options = normalize_clarification_options(a.value("options", Json()));
  if (!options.empty()) {
    parts.push_back("");
    for (std::size_t i = 0; i < options.size(); ++i) parts.push_back("  " + std::to_string(i + 1) + ". " + options[i]);
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
  return out;
}

graph::ToolOutput ClarificationMiddleware::answer(const graph::ToolCall& call, const Json& context) {
  // Only the JSON value true counts; 1 or "true" leaves clarification on, unlike the looser
  // truthy() used for the chain.
  if (context.is_object() && context.value("disable_clarification", Json()) == true) {
    mw_log(LogLevel::info, "ask_clarification suppressed (disable_clarification set); instructing agent to proceed");
    Json m = graph::tool_message(
        "Clarification is disabled for this run: no person is present to answer right away. Do not ask for "
        "confirmation. Proceed on your best judgment, carry out the requested action, and state the assumptions you "
        "made in your final answer.",
        call.id, "ask_clarification");
    // The fixed phrase matters only when the call has no id; it is hashed in its place.
    m["id"] = stable_clarification_id(call.id, "proceed-without-clarification");
    // No command is attached, so this is an ordinary tool result and does not send the run to its
    // end.
    return graph::ToolOutput{m, std::nullopt};
  }
  const Json args = call.args.is_object() ? call.args : Json::object();
  const std::string text = format_clarification_message(args);
  // The text must be formatted first, as the id may be derived from it.
  const std::string request_id = stable_clarification_id(call.id, text);
  const auto options = normalize_clarification_options(args.value("options", Json()));
  Json record = {{"version", 1},
                 {"kind", "human_input_request"},
                 {"source", "ask_clarification"},
                 {"request_id", request_id},
                 {"clarification_type", args.contains("clarification_type") && !args["clarification_type"].is_null()
                                            ? text_form(args["clarification_type"])
                                            : std::string("missing_info")},
                 {"question", args.value("question", Json()).is_string() ? args["question"].get<std::string>() : ""},
                 {"input_mode", options.empty() ? "free_text" : "choice_with_other"}};
  if (!call.id.empty()) record["tool_call_id"] = call.id;
  // An absent context leaves the key out, while an explicit null is kept as null.
  if (args.contains("context")) record["context"] = args["context"].is_null() ? Json() : Json(text_form(args["context"]));
  if (!options.empty()) {
    Json list = Json::array();
    // Ids count from 1 to match the printed numbers: the second option is "option-2" and "2." in
    // the text.
    for (std::size_t i = 0; i < options.size(); ++i)
      list.push_back({{"id", "option-" + std::to_string(i + 1)}, {"label", options[i]}, {"value", options[i]}});
    record["options"] = list;
  }
  Json m = graph::tool_message(text, call.id, "ask_clarification");
  m["id"] = request_id;
  m["artifact"] = {{"human_input", record}};
  mw_log(LogLevel::info, "Intercepted clarification request");
  graph::Command c;
  // The message travels in the state update, so the tool call has its reply recorded although the
  // run goes to "__end__"; the direct message of the output stays null.
  c.update = {{"messages", Json::array({m})}};
  c.goto_node = "__end__";
  return graph::ToolOutput{Json(), c};
}

graph::Task<graph::ToolOutput> ClarificationMiddleware::wrap_tool_call(graph::ToolRequest request, graph::ToolHandler next) {
  // For ask_clarification next is not called, so neither the inner wrappers nor the tool itself
  // run. Without a runtime the context is empty and the question is asked.
  if (request.call.name != "ask_clarification") co_return co_await next(std::move(request));
  co_return answer(request.call, request.runtime ? request.runtime->context : Json::object());
}

}  // namespace kestrum::agents::middlewares
