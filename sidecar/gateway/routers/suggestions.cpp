// Modules "input_polish" and "suggestions": one model call each outside any run, the draft in
// the composer rewritten into a clearer instruction, and a few follow-up questions proposed from
// the recent conversation. Neither creates a run, a thread or a stored message.
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "sidecar/gateway/http/body.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/routers/caller.hpp"
#include "sidecar/gateway/routers/stock_request.hpp"
#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/models/chat_model_factory.hpp"

namespace kestrum::gateway::routers {

namespace completion_routes {

using Json = nlohmann::json;
using linvo::base::Result;

constexpr const char* kPolishLogger = "kestrum.gateway.routers.input_polish";
constexpr const char* kSuggestLogger = "kestrum.gateway.routers.suggestions";

// Gives an owning copy of the trimmed view, so the result stays valid after the source string is
// gone; callers pass temporaries to it.
std::string trim(std::string_view s) { return std::string(linvo::base::unicode_trim(s)); }

// Removes every complete think block (any letter case, across lines). With `cut_unclosed`, an
// opening tag left without its end cuts the text there; otherwise it stays with what follows.
std::string remove_think_blocks(const std::string& text, bool cut_unclosed) {
  static const std::string open = "<think>", close = "</think>";
  std::string out;
  std::size_t pos = 0;
  // The search runs on a lowered copy while the slices come from the original, so kept text
  // retains its letter case. ASCII lowering doesn't change the length, so offsets found in one fit
  // the other.
  const std::string lower = linvo::base::ascii_lower(text);
  while (true) {
    const auto start = lower.find(open, pos);
    if (start == std::string::npos) break;
    // The first closing tag after an opening one ends the block; nesting isn't tracked. In
    // "A<think>x</think>B" the opening tag is at 1 and the closing tag at 9, so "A" is kept and
    // the scan resumes at 17 with "B".
    const auto end = lower.find(close, start + open.size());
    if (end == std::string::npos) {
      // For "A<think>x" this returns "A"; without the cut, the loop ends and the whole "A<think>x"
      // comes back.
      if (cut_unclosed) return out + text.substr(pos, start - pos);
      break;
    }
    out += text.substr(pos, start - pos);
    pos = end + close.size();
  }
  return out + text.substr(pos);
}

// Removes one code fence that wraps the whole text (first and last line open with backticks).
std::string remove_wrapping_fence(const std::string& text) {
  // Trimming first lets a fence count as wrapping despite blank space around it, and guarantees
  // that the last line isn't empty.
  const std::string t = trim(text);
  const auto first_end = t.find('\n');
  const auto last_start = t.rfind('\n');
  // A text without a line break can't hold an opening and a closing fence line, so it comes back
  // trimmed, backticks included.
  if (first_end == std::string::npos || t.rfind("```", 0) != 0) return t;
  if (t.compare(last_start + 1, 3, "```") != 0) return t;
  // Only the two fence lines exist, as in a "```json" line followed by a "```" line. Without this
  // case the length computed below would be -1, which wraps to a huge unsigned count.
  if (last_start == first_end) return "";
  // Drops the whole first line, language word included. For "```\nfoo\n```" the breaks are at 3
  // and 7, so three characters from 4 are taken: "foo". Blank space inside the fence is left to
  // the caller.
  return t.substr(first_end + 1, last_start - first_end - 1);
}

namespace asio = boost::asio;

// The configured model's answer, awaited where the handler runs (the model call is a coroutine).
asio::awaitable<Result<std::string>> default_call(OneShotRequest rq) {
  models::ChatModelOptions opts;
  opts.name = rq.model_name;
  opts.thinking_enabled = false;
  auto model = models::create_chat_model(opts);
  if (!model) co_return std::move(model).take_error();
  graph::ModelRequest call;
  call.model = *model;
  call.system_prompt = rq.system;
  call.messages.push_back(graph::make_message("human", rq.user));
  call.tags = {"nostream", rq.run_name};
  // The call takes a callback for partial output. This one discards what it gets, because only the
  // finished reply is used.
  std::function<asio::awaitable<void>(graph::Json)> ignore = [](graph::Json) -> asio::awaitable<void> { co_return; };
  auto invoked = (*model)->ainvoke(call, std::move(ignore));
  auto reply = co_await std::move(invoked);
  if (!reply) co_return std::move(reply).take_error();
  // The content is either a plain string or a list of typed parts. From a list only the "text"
  // parts are joined, in order and without a separator; any other shape yields an empty text,
  // which the answer functions treat as a failed call.
  const auto& c = (*reply)["content"];
  if (c.is_string()) co_return c.get<std::string>();
  std::string text;
  if (c.is_array())
    for (const auto& part : c)
      if (part.is_object() && part.value("type", "") == "text") text += part.value("text", "");
  co_return text;
}

// Runs the injected call if one is set, else the configured model, and turns a thrown
// std::exception into an ordinary error. Both routes can therefore choose their own failure answer
// in one place. The access object is held by reference and must outlive the awaited call.
asio::awaitable<Result<std::string>> call_model(const CompletionAccess& access, OneShotRequest rq) {
  std::optional<Result<std::string>> out;
  std::string failure;
  try {
    if (access.call) {
      // An injected call is a plain function: it runs to its end here without suspending the
      // coroutine.
      out.emplace(access.call(rq));
    } else {
      auto call = default_call(rq);
      out.emplace(co_await std::move(call));
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Still empty only when something was thrown before a result was stored; an error returned
  // normally is a stored result and passes through below.
  if (!out) co_return linvo::base::Error("MODEL_CALL_FAILED", failure);
  co_return std::move(*out);
}

http::Response no_config() { return http::detail_response(503, "Configuration not available"); }

// The order to output nothing but the draft matters: polish_answer strips only think blocks and
// one wrapping fence, so any explanation the model adds would reach the client as rewritten text.
const char* kPolishSystem =
    "You are Kestrum's pre-send prompt optimizer.\n"
    "Rewrite the user's rough draft into a clearer instruction for an AI agent before it is sent.\n"
    "Do not answer the task.\n"
    "Preserve the user's language, intent, entities, file paths, URLs, code blocks, and any leading slash command "
    "prefix exactly.\n"
    "Improve the draft by making the goal, scope, constraints, and desired output explicit when they are implied by "
    "the draft.\n"
    "For vague quality words such as 'better', 'good-looking', or 'polished', translate them into concrete but "
    "generic quality criteria.\n"
    "Do not invent facts, business context, tools, file names, dates, metrics, or user preferences that are not "
    "implied.\n"
    "Prefer one concise paragraph or a short bullet list. Keep it under 180 words unless the original draft is "
    "longer.\n"
    "Output only the rewritten draft, with no markdown wrapper, explanation, or alternatives.";

// The model request of a polish, or the answer that ends the route first.
std::variant<OneShotRequest, http::Response> polish_request(http::Request& req, std::string& draft_out) {
  auto cfg = config::get_app_config();
  if (!cfg) return no_config();
  // A reference into the configuration that cfg holds, so cfg has to stay in scope for as long as
  // settings is read.
  const config::InputPolishConfig& settings = (*cfg)->input_polish;
  linvo::base::ValidationIssues issues;
  std::string text;
  std::optional<std::string> locale, thread_id;
  if (auto v = http::read_json_body(req, issues)) {
    linvo::base::ObjectReader r(issues, *v, {std::string("body")});
    if (r.is_mapping()) {
      r.string("text", text, true);
      r.string("locale", locale);
      r.string("thread_id", thread_id);
    }
  }
  // Body errors are answered before the feature switch is looked at, so a malformed request gets
  // the validation answer even while polishing is disabled.
  if (!issues.empty()) return http::validation_response(issues);
  if (!settings.enabled) return http::detail_response(404, "Input polishing is disabled");
  const std::string draft = trim(text);
  if (draft.empty()) return http::detail_response(400, "Input text is required");
  // The limit applies to the trimmed draft and counts characters rather than bytes, so surrounding
  // blanks and multi-byte letters don't use it up. A draft of exactly max_chars passes.
  if (static_cast<std::int64_t>(linvo::base::utf8_count(draft)) > settings.max_chars)
    return http::detail_response(400, "Input text exceeds " + std::to_string(settings.max_chars) + " characters");

  // A locale that is missing or blank falls back to the draft's own language.
  const std::string hint = locale && !trim(*locale).empty() ? trim(*locale) : "same language as the draft";
  OneShotRequest rq{"input_polish", settings.model_name, kPolishSystem,
                    "Locale hint: " + hint + "\n\nRewrite this draft while preserving its intent:\n<draft>\n" + draft +
                        "\n</draft>",
                    thread_id};
  // The caller gets the trimmed draft, the same text the model sees, for the later comparison. It
  // is set only on success; on a refusal it stays empty.
  draft_out = draft;
  return rq;
}

http::Response polish_answer(const Result<std::string>& reply, const std::string& draft,
                             const std::optional<std::string>& thread_id) {
  // The order matters: a think block ahead of the fence would keep the text from starting with
  // backticks, so the fence would survive. The outer trim removes blank space that was inside the
  // fence.
  const std::string cleaned = reply ? trim(remove_wrapping_fence(remove_think_blocks(*reply, false))) : "";
  if (cleaned.empty()) {
    // The cause goes to the log only; the client gets the same 503 whether the call failed or the
    // reply was empty after cleaning.
    http::log_line(kPolishLogger, http::LogLevel::warning,
                   "Input polish failed for thread " + thread_id.value_or("") + ": " + (reply ? "empty result" : reply.error()));
    return http::detail_response(503, "Failed to polish input");
  }
  // The comparison is with the trimmed draft, so blank space around the user's input alone doesn't
  // count as a change.
  return json_answer(200, Json{{"rewritten_text", cleaned}, {"changed", cleaned != draft}});
}

// The draft lives in this coroutine's frame, so it is still there for the answer after the model
// call has suspended.
asio::awaitable<http::Response> polish(http::Request& req, const CompletionAccess& access) {
  std::string draft;
  auto prepared = polish_request(req, draft);
  if (auto* refused = std::get_if<http::Response>(&prepared)) co_return std::move(*refused);
  const OneShotRequest rq = std::get<OneShotRequest>(prepared);
  auto call = call_model(access, rq);
  auto reply = co_await std::move(call);
  co_return polish_answer(reply, draft, rq.thread_id);
}

// Builds one labelled entry per message, joined by line breaks: the pair "Human" and " hi "
// becomes "User: hi". Roles other than the four known ones keep their spelling as sent.
std::string format_conversation(const std::vector<std::pair<std::string, std::string>>& messages) {
  std::string out;
  for (const auto& [role, content] : messages) {
    const std::string r = linvo::base::ascii_lower(trim(role));
    const std::string who = r == "user" || r == "human" ? "User" : r == "assistant" || r == "ai" ? "Assistant" : role;
    if (!out.empty()) out += '\n';
    out += who + ": " + trim(content);
  }
  return trim(out);
}

// The questions of a reply, or none when it holds no list.
std::optional<std::vector<std::string>> parse_suggestions(const std::string& reply) {
  // An unclosed think block is cut here, since brackets in unfinished reasoning could otherwise be
  // taken for the list.
  const std::string text = remove_wrapping_fence(remove_think_blocks(reply, true));
  // Taking the first "[" and the last "]" tolerates prose around the list, as in "Sure: ["a"]
  // done". Prose with brackets of its own defeats it: "See [1]: ["a"]" gives "[1]: ["a"]", which
  // doesn't parse, so the result is none.
  const auto open = text.find('[');
  const auto close = text.rfind(']');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  // With exceptions turned off, bad JSON gives a discarded value, which the array check below
  // rejects.
  const Json list = Json::parse(text.substr(open, close - open + 1), nullptr, false);
  if (!list.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : list)
    if (item.is_string()) {
      const std::string s = trim(item.get<std::string>());
      if (!s.empty()) out.push_back(s);
    }
  // An empty list is a valid result and differs from none: suggest_answer logs a warning only for
  // none.
  return out;
}

// The model request of a suggestion, with the question count, or the answer that ends the route
// first.
std::variant<OneShotRequest, http::Response> suggest_request(http::Request& req, std::int64_t& n_out) {
  auto cfg = config::get_app_config();
  if (!cfg) return no_config();
  linvo::base::ValidationIssues issues;
  std::vector<std::pair<std::string, std::string>> messages;
  std::int64_t n = 3;
  std::optional<std::string> model_name;
  if (auto v = http::read_json_body(req, issues)) {
    linvo::base::ObjectReader r(issues, *v, {std::string("body")});
    if (r.is_mapping()) {
      // A body without messages is a validation error, whereas an empty list is accepted and gets
      // an empty answer below.
      if (!r.has("messages")) issues.add(r.at("messages"), "Field required", "missing");
      r.list("messages", [&](const linvo::base::VJson& m, const linvo::base::FieldPath& at) {
        linvo::base::ObjectReader mr(issues, m, at);
        std::string role, content;
        mr.string("role", role, true);
        mr.string("content", content, true);
        // Entries are collected even when a field was invalid; the issues check below returns
        // before they could be used.
        messages.emplace_back(role, content);
      });
      r.integer("n", n, {.min = 1, .max = 5});
      r.string("model_name", model_name);
    }
  }
  if (!issues.empty()) return http::validation_response(issues);
  const Json none{{"suggestions", Json::array()}};
  // Unlike polishing, a disabled feature is no error here: the client gets 200 with an empty list,
  // and no model is called.
  if (!(*cfg)->suggestions.enabled || messages.empty()) return json_answer(200, none);
  const std::string conversation = format_conversation(messages);
  if (conversation.empty()) return json_answer(200, none);
  const std::string count = std::to_string(n);
  // The model name comes from the request body, while polishing takes its own from the
  // configuration. The conversation too is what the client sent; the thread id from the path isn't
  // used to load stored messages.
  OneShotRequest rq{"suggest_agent", model_name,
                    "You are generating follow-up questions to help the user continue the conversation.\n"
                    "Based on the conversation below, produce EXACTLY " + count + " short questions the user might ask next.\n"
                    "Requirements:\n"
                    "- Questions must be relevant to the preceding conversation.\n"
                    "- Questions must be written in the same language as the user.\n"
                    "- Keep each question concise (ideally <= 20 words / <= 40 Chinese characters).\n"
                    "- Do NOT include numbering, markdown, or any extra text.\n"
                    "- Output MUST be a JSON array of strings only.\n",
                    "Conversation Context:\n" + conversation + "\n\nGenerate " + count + " follow-up questions",
                    req.path_params["thread_id"]};
  n_out = n;
  return rq;
}

// Suggestions are optional to the client, so a failed call or an unreadable reply is logged and
// still answered with 200 and an empty list.
http::Response suggest_answer(const Result<std::string>& reply, std::int64_t n) {
  const Json none{{"suggestions", Json::array()}};
  auto parsed = reply ? parse_suggestions(*reply) : std::nullopt;
  if (!parsed) {
    http::log_line(kSuggestLogger, http::LogLevel::warning,
                   "Failed to generate suggestions: " + (reply ? std::string("unparsable reply") : reply.error()));
    return json_answer(200, none);
  }
  Json out = Json::array();
  for (std::string s : *parsed) {
    // A line break inside a question becomes a space, so each suggestion stays on one line.
    std::replace(s.begin(), s.end(), '\n', ' ');
    s = trim(s);
    if (s.empty()) continue;
    // The model may ignore the requested count: with n = 3 and five questions the first three are
    // kept. Fewer than n are returned as they are.
    if (static_cast<std::int64_t>(out.size()) >= n) break;
    out.push_back(s);
  }
  return json_answer(200, Json{{"suggestions", out}});
}

asio::awaitable<http::Response> suggest(http::Request& req, const CompletionAccess& access) {
  std::int64_t n = 3;
  auto prepared = suggest_request(req, n);
  if (auto* refused = std::get_if<http::Response>(&prepared)) co_return std::move(*refused);
  const OneShotRequest rq = std::get<OneShotRequest>(prepared);
  auto call = call_model(access, rq);
  auto reply = co_await std::move(call);
  co_return suggest_answer(reply, n);
}

}  // namespace completion_routes

void mount_input_polish(http::App& app, const services::RuntimeAccess&, const CompletionAccess& access) {
  using namespace completion_routes;
  // The handler keeps its own copy of the access object, because the default argument is a
  // temporary that ends with the mounting call, while polish holds a reference to it across the
  // model call.
  app.add_route({"POST"}, "/api/input-polish", auth::require_permission("runs", "create", false, false,
                                                                    http::Handler([access](http::Request& r) {
                                                                      return polish(r, access);
                                                                    })));
}

void mount_suggestions(http::App& app, const services::RuntimeAccess&, const CompletionAccess& access) {
  using namespace completion_routes;
  // The configuration is fetched on each request, not once at mounting, and the reply reports the
  // same switch that suggest_request checks.
  app.add_route({"GET"}, "/api/suggestions/config", [](http::Request&) {
    auto cfg = config::get_app_config();
    if (!cfg) return no_config();
    return json_answer(200, Json{{"enabled", (*cfg)->suggestions.enabled}});
  });
  app.add_route({"POST"}, "/api/threads/{thread_id}/suggestions",
                auth::require_permission("threads", "read", true, false,
                                         http::Handler([access](http::Request& r) { return suggest(r, access); })));
}

}  // namespace kestrum::gateway::routers
