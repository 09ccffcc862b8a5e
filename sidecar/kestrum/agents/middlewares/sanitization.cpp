/*
 * Escapes a fixed list of prompt-like tags and replaces the user input markers in text bound for
 * the model. User messages are rewritten in the request just before the model call and end up
 * wrapped between the markers, with their former text kept in additional_kwargs. Results of the
 * listed remote tools take the other path: they are rewritten after the tool has run and are not
 * wrapped. Both paths share the same escaping helpers and leave blank text alone.
 */
#include "sidecar/kestrum/agents/middlewares/sanitization.hpp"

#include "base/regex.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"
#include "sidecar/kestrum/runtime/human_input.hpp"
#include "sidecar/kestrum/agents/middlewares/text.hpp"

namespace kestrum::agents::middlewares {

using linvo::base::Regex;

namespace {

// The word boundary keeps longer words such as "<prompts>" out, while the optional closing bracket
// lets an unfinished "<system" match as well. The static is built once, on first use.
const Regex& blocked_tag() {
  static const Regex re = Regex::fixed(
      "<\\s*/?\\s*(?:analysis|available-deferred-tools|available_skills|citations|clarification_system|"
      "critical_reminders|current_date|disabled_skills|durable_context_data|file_editing_workflow|"
      "goal_continuation|guidelines|ignore|important|instruction|mcp_routing_hints|memory|memory_tool_system|"
      "output_format|override|prompt|response_style|role|self_update|skill_index|skill_system|"
      "slash_skill_activation|soul|subagent_system|system|system-reminder|system_reminder|think|thinking_style|"
      "todo_list_system|tool_restrictions|uploaded_files|working_directory)\\b[^>]*>?",
      {.caseless = true});
  return re;
}

// Expects valid UTF-8, which sanitize_user_message and neutralize_untrusted_tags ensure by
// repairing the text first. Only brackets inside a match change: "a < b <system>" becomes "a < b
// &lt;system&gt;".
std::string escape_tags(const std::string& text) {
  const auto matches = blocked_tag().find_all(text, linvo::base::Utf8::trusted);
  if (matches.empty()) return text;
  std::string out;
  std::size_t at = 0;
  for (const auto& m : matches) {
    out.append(text, at, m.start() - at);
    out += replace_all(replace_all(std::string(m.str(text)), "<", "&lt;"), ">", "&gt;");
    at = m.end();
  }
  out.append(text, at, std::string::npos);
  return out;
}

// Markers inside the text are turned into plain bracketed labels, so they do not read as the
// boundary that sanitize_user_text puts around it.
std::string neutralize_markers(std::string s) {
  s = replace_all(std::move(s), BEGIN_USER_INPUT, "[BEGIN USER INPUT]");
  return replace_all(std::move(s), END_USER_INPUT, "[END USER INPUT]");
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

std::string valid_utf8(const std::string& s) { return linvo::base::utf8_valid(s) ? s : linvo::base::utf8_replace_invalid(s); }

// Blocks are rewritten one for one, so their number and order hold. Anything other than a string
// or a text block is copied as it is.
Json neutralize_content(const Json& c) {
  if (c.is_string()) return neutralize_untrusted_tags(c.get<std::string>());
  if (!c.is_array()) return c;
  Json out = Json::array();
  for (const auto& b : c) {
    if (b.is_string()) {
      out.push_back(neutralize_untrusted_tags(b.get<std::string>()));
    } else if (b.is_object() && b.value("type", Json()) == "text" && b.contains("text") && b["text"].is_string()) {
      Json nb = b;
      nb["text"] = neutralize_untrusted_tags(b["text"].get<std::string>());
      out.push_back(std::move(nb));
    } else {
      out.push_back(b);
    }
  }
  return out;
}

Json neutralize_message(const Json& m) {
  if (!m.is_object() || m.value("type", std::string()) != "tool") return m;
  Json c = neutralize_content(m.value("content", Json()));
  if (c == m.value("content", Json())) return m;
  Json out = m;
  out["content"] = std::move(c);
  return out;
}

// The sanitized form of one user message, or nothing when it stays as it is.
std::optional<Json> sanitize_user_message(const Json& m) {
  const Json c = m.value("content", Json());
  std::string text;
  std::optional<std::size_t> first, last;
  if (c.is_string()) {
    text = c.get<std::string>();
  } else if (c.is_array()) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < c.size(); ++i)
      if (c[i].is_object() && c[i].value("type", Json()) == "text" && c[i].contains("text") && c[i]["text"].is_string()) {
        parts.push_back(c[i]["text"].get<std::string>());
        if (!first) first = i;
        last = i;
      }
    if (!first) return std::nullopt;
    // All text blocks are treated as one text and so get one pair of markers. A tag split over two
    // blocks as "<" and "system>" is still caught, because the pattern allows the joining newline
    // after the bracket.
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "\n" : "") + parts[i];
  } else {
    return std::nullopt;
  }
  const std::string clean = sanitize_user_text(valid_utf8(text));
  // The comparison is with the text before UTF-8 repair, so a repair alone counts as a change.
  // Blank text and cleanly wrapped text come back equal and leave the message untouched.
  if (clean == text) return std::nullopt;
  Json content;
  if (c.is_string()) {
    content = clean;
  } else {
    content = Json::array();
    // The merged text takes the place of the first text block, and other blocks keep their order:
    // [image1, "a", image2, "b", image3] becomes [image1, merged, image2, image3].
    for (std::size_t i = 0; i < *first; ++i) content.push_back(c[i]);
    content.push_back(Json{{"type", "text"}, {"text", clean}});
    for (std::size_t i = *first + 1; i <= *last; ++i)
      if (!(c[i].is_object() && c[i].value("type", Json()) == "text")) content.push_back(c[i]);
    for (std::size_t i = *last + 1; i < c.size(); ++i) content.push_back(c[i]);
  }
  Json out = m;
  out["content"] = std::move(content);
  Json kw = m.value("additional_kwargs", Json::object());
  if (!kw.is_object()) kw = Json::object();
  // An original that is already stored as a string is kept, so a later pass does not overwrite it
  // with text that has been rewritten.
  if (!kw.contains("original_user_content") || !kw["original_user_content"].is_string()) {
    if (kw.contains("original_user_content"))
      mw_log(LogLevel::warning, "InputSanitizationMiddleware replaced non-string original_user_content metadata: type=" +
                                    std::string(kw["original_user_content"].type_name()));
    kw["original_user_content"] = text;
  }
  out["additional_kwargs"] = std::move(kw);
  return out;
}

}  // namespace

std::string neutralize_untrusted_tags(const std::string& text) {
  if (blank(text)) return text;
  // Repair has to come first, since the tag search works on valid UTF-8.
  return neutralize_markers(escape_tags(valid_utf8(text)));
}

std::string sanitize_user_text(const std::string& text) {
  if (blank(text)) return text;
  const std::string escaped = escape_tags(text);
  const std::string b = BEGIN_USER_INPUT, e = END_USER_INPUT;
  // The length check keeps the two markers from overlapping and the subtractions below from
  // wrapping around. Text that already has the outer pair keeps it and gets no second one; only
  // markers between them are replaced.
  if (escaped.size() >= b.size() + e.size() && escaped.rfind(b, 0) == 0 &&
      escaped.compare(escaped.size() - e.size(), e.size(), e) == 0) {
    const std::string inside = escaped.substr(b.size(), escaped.size() - b.size() - e.size());
    const std::string clean = neutralize_markers(inside);
    if (clean == inside) return escaped;
    return b + clean + e;
  }
  return b + "\n" + neutralize_markers(escaped) + "\n" + e;
}

// A hidden message counts only when its additional_kwargs hold a readable human input response,
// since that too is an answer from the user.
bool is_genuine_user_message(const Json& m) {
  if (!is_type(m, "human")) return false;
  if (m.value("name", Json()) == "summary") return false;
  if (!graph::is_hidden_message(m)) return true;
  return runtime::read_human_input_response(m.value("additional_kwargs", Json::object())).has_value();
}

namespace {

// The sanitized form of each genuine user message that changes, by its place in the list.
std::vector<std::pair<std::size_t, Json>> sanitized_users(const Json& messages) {
  std::vector<std::pair<std::size_t, Json>> out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!is_genuine_user_message(messages[i])) continue;
    if (auto clean = sanitize_user_message(messages[i])) out.emplace_back(i, std::move(*clean));
  }
  return out;
}

}  // namespace

// Works on a copy and leaves the caller's list unchanged, unlike wrap_model_call, which writes
// into its own request.
Json InputSanitizationMiddleware::sanitize_messages(const Json& messages) {
  if (!messages.is_array()) return messages;
  auto changed = sanitized_users(messages);
  if (changed.empty()) return messages;
  Json out = messages;
  for (auto& [i, m] : changed) out[i] = std::move(m);
  return out;
}

graph::Task<graph::ModelResponse> InputSanitizationMiddleware::wrap_model_call(graph::ModelRequest request,
                                                                              graph::ModelHandler next) {
  // The sanitized messages replace their originals in the request's own list once every one of
  // them is made, so a failure leaves the request as it came.
  try {
    // The loop's range is computed in full before the first assignment, which is what makes the
    // replacement all or nothing.
    if (request.messages.is_array())
      for (auto& [i, m] : sanitized_users(request.messages)) request.messages[i] = std::move(m);
  } catch (const std::exception& e) {
    mw_log(LogLevel::warning, std::string("Input guardrail processing failed; passing original request to model: ") + e.what());
  }
  // This stands outside the try block so that an exception from the model call is not taken for a
  // sanitizing failure.
  co_return co_await next(std::move(request));
}

// Results of a tool not named here pass through unchanged, so a new tool that fetches remote
// content has to be added to this list.
bool ToolResultSanitizationMiddleware::is_remote_tool(const std::string& name) {
  return name == "web_fetch" || name == "web_search" || name == "web_capture" || name == "image_search";
}

// A result can carry messages in its command's state update as well as directly, so both places
// are handled.
graph::ToolOutput ToolResultSanitizationMiddleware::neutralize(graph::ToolOutput result) {
  if (result.command) {
    Json& u = result.command->update;
    if (u.is_object() && u.contains("messages") && u["messages"].is_array())
      for (auto& m : u["messages"]) m = neutralize_message(m);
  }
  if (result.message.is_object()) result.message = neutralize_message(result.message);
  return result;
}

graph::Task<graph::ToolOutput> ToolResultSanitizationMiddleware::wrap_tool_call(graph::ToolRequest request,
                                                                               graph::ToolHandler next) {
  // The name has to be read before the request is moved into `next`.
  const bool remote = is_remote_tool(request.call.name);
  auto r = co_await next(std::move(request));
  // A failed call has no output to rewrite, so its error is passed on as it came.
  if (!r.ok() || !remote) co_return r;
  co_return neutralize(std::move(r).value());
}

}  // namespace kestrum::agents::middlewares
