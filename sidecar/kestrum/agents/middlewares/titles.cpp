/*
 * Produces a conversation's title after its first exchange, and folds system messages into one
 * system prompt before a model call. Both title hooks pass through should_generate_title: the
 * plain one builds the title from the user's words, while the awaited one asks a model and falls
 * back to those words if that yields nothing. The title model is built on first need and shared
 * under mu_. Coalescing is independent of titles but uses the same reminder test to tell which
 * system texts supersede each other.
 */
#include "sidecar/kestrum/agents/middlewares/titles.hpp"

#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"
#include "sidecar/kestrum/agents/middlewares/text.hpp"

namespace kestrum::agents::middlewares {

namespace {

std::string rtrim(const std::string& s) {
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return e == std::string::npos ? "" : s.substr(0, e + 1);
}
// Collects text recursively through arrays and through "content" of objects without a string
// "text". Empty parts are skipped before the separator is added, so ["a", "", {"text": "b"}] gives
// "a\nb" with no blank line.
std::string nested_content_text(const Json& c) {
  if (c.is_string()) return c.get<std::string>();
  if (c.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& b : c) {
      const std::string t = nested_content_text(b);
      if (t.empty()) continue;
      out += (first ? "" : "\n") + t;
      first = false;
    }
    return out;
  }
  if (c.is_object()) {
    if (c.contains("text") && c["text"].is_string()) return c["text"];
    return c.contains("content") ? nested_content_text(c["content"]) : "";
  }
  return "";
}

// Unlike nested_content_text, drops nothing: a block without text is kept as its JSON dump, so a
// system message loses no content when merged.
std::string flatten(const Json& c) {
  if (c.is_string()) return c.get<std::string>();
  if (c.is_array()) {
    std::string out;
    for (std::size_t i = 0; i < c.size(); ++i) {
      const Json& b = c[i];
      const std::string t = b.is_string() ? b.get<std::string>()
                            : b.is_object() && b.contains("text") ? (b["text"].is_string() ? b["text"].get<std::string>() : b["text"].dump())
                                                                  : b.dump();
      out += (i ? "\n" : "") + t;
    }
    return out;
  }
  return c.is_null() ? "None" : c.dump();
}

// A reminder carried by a human message must not count as a user turn, or a first exchange would
// seem to have two and get no title.
bool is_title_user(const Json& m) { return is_type(m, "human") && !is_dynamic_context_reminder(m); }

std::string title_user_text(const Json& m) {
  std::string text = nested_content_text(m.value("content", Json()));
  const auto& own_words = title_user_text_slot();
  return own_words ? own_words(text) : text;
}

}  // namespace

// One slot for the whole process; while it is empty, title_user_text returns the message text
// unchanged.
TitleUserTextFn& title_user_text_slot() {
  static TitleUserTextFn fn;
  return fn;
}

// The match is non-greedy, so text between two think blocks survives; a block that is never closed
// stays in.
std::string strip_think_tags(const std::string& text) {
  static const auto& re = linvo::base::Regex::fixed("<think>.*?</think>", {.caseless = true, .dotall = true});
  return trim(re.replace_all(text, ""));
}

bool is_dynamic_context_reminder(const Json& m) {
  if (!m.is_object()) return false;
  // Looked at in place: this runs on every message of the conversation at every model call.
  const auto kw = m.find("additional_kwargs");
  if (kw == m.end() || !kw->is_object()) return false;
  const auto found = kw->find("dynamic_context_reminder");
  if (found == kw->end()) return false;
  const Json& v = *found;
  // Null, false, 0 and "" mean unset; any other value marks a reminder.
  return !(v.is_null() || v == false || v == 0 || (v.is_string() && v.get<std::string>().empty()));
}

// A failed build leaves model_ empty, so the next call tries again.
std::vector<graph::ChatModel*> TitleMiddleware::own_models() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!model_ && factory_ && s_.model_name) {
    auto m = factory_(*s_.model_name);
    if (m.ok()) model_ = *m;
  }
  return model_ ? std::vector<graph::ChatModel*>{model_.get()} : std::vector<graph::ChatModel*>{};
}

bool TitleMiddleware::should_generate_title(const Json& state, bool partial) const {
  if (!s_.enabled) return false;
  const Json t = state.value("title", Json());
  if (t.is_string() && !t.get<std::string>().empty()) return false;
  const Json& msgs = graph::messages_in(state);
  if (!msgs.is_array() || msgs.size() < (partial ? 1u : 2u)) return false;
  std::size_t users = 0, ais = 0;
  for (const auto& m : msgs) {
    if (is_title_user(m)) ++users;
    if (is_type(m, "ai")) ++ais;
  }
  // Exactly one user message limits titling to the first exchange; partial drops the need for an
  // answer.
  return users == 1 && (partial || ais >= 1);
}

// Lengths are in characters, not bytes. With max_chars 40, a longer text is cut to 37 plus "...",
// 40 in all; with max_chars 60 it is cut to 50 and the dots make 53.
std::string TitleMiddleware::fallback_title(const std::string& user) const {
  const std::size_t n = static_cast<std::size_t>(std::min<long long>(s_.max_chars, 50));
  if (linvo::base::utf8_count(user) > n)
    return rtrim(first_chars(user, static_cast<std::size_t>(std::min<long long>(static_cast<long long>(n), s_.max_chars - 3)))) + "...";
  return user.empty() ? "New Conversation" : user;
}

std::string TitleMiddleware::parse_title(const Json& content) const {
  std::string t = trim(strip_think_tags(nested_content_text(content)));
  // Double quotes are stripped before single ones, so "'Trip plan'" in both kinds becomes Trip
  // plan.
  for (char q : {'"', '\''}) {
    std::size_t b = 0, e = t.size();
    while (b < e && t[b] == q) ++b;
    while (e > b && t[e - 1] == q) --e;
    t = t.substr(b, e - b);
  }
  // Clamped at 0 because a negative limit would turn into a huge unsigned count.
  return first_chars(t, static_cast<std::size_t>(std::max<long long>(0, s_.max_chars)));
}

std::optional<std::string> TitleMiddleware::generate_title_result(const Json& state, bool partial) const {
  if (!should_generate_title(state, partial)) return std::nullopt;
  for (const auto& m : state["messages"])
    if (is_title_user(m)) return fallback_title(title_user_text(m));
  return std::nullopt;
}

linvo::base::Result<Json> TitleMiddleware::after_model(const Json& state, graph::RunScope&) {
  auto local = generate_title_result(state);
  return local ? Json{{"title", *local}} : Json();
}

graph::Task<Json> TitleMiddleware::aafter_model(const Json& state, graph::RunScope&) {
  if (!should_generate_title(state)) co_return Json();
  std::string user, assistant;
  for (const auto& m : state["messages"]) {
    if (user.empty() && is_title_user(m)) user = title_user_text(m);
    // Takes the first answer that still has text once its thinking is removed, passing over
    // messages without any.
    if (assistant.empty() && is_type(m, "ai")) assistant = strip_think_tags(nested_content_text(m.value("content", Json())));
  }
  std::optional<std::string> title;
  std::shared_ptr<graph::ChatModel> model;
  if (s_.model_name && factory_) {
    // The lock ends with this block; the local shared pointer keeps the model alive across the
    // co_await, which runs unlocked.
    std::lock_guard<std::mutex> lock(mu_);
    if (!model_) {
      auto made = factory_(*s_.model_name);
      if (made.ok()) model_ = *made;
      else mw_log(LogLevel::debug, "Title model unavailable: " + made.error());
    }
    model = model_;
  }
  if (model) {
    std::string prompt = replace_all(s_.prompt_template, "{max_words}", std::to_string(s_.max_words));
    prompt = replace_all(prompt, "{user_msg}", first_chars(user, 500));
    prompt = replace_all(prompt, "{assistant_msg}", first_chars(assistant, 500));
    graph::ModelRequest q;
    q.model = model;
    q.messages = Json::array({graph::make_message("human", prompt, "")});
    q.tags = {"middleware:title", "nostream"};
    auto answer = co_await model->ainvoke(q, nullptr);
    if (answer.ok()) {
      const std::string t = parse_title(answer->value("content", Json()));
      if (!t.empty()) title = t;
    } else {
      mw_log(LogLevel::debug, "Title generation failed: " + answer.error());
    }
  }
  // Reached with no title when there is no model, the call failed or its answer was empty, so a
  // model failure never fails the run.
  if (!title) title = fallback_title(user);
  co_return Json{{"title", *title}};
}

bool SystemMessageCoalescingMiddleware::coalesce(graph::ModelRequest& request) {
  if (!request.messages.is_array()) return false;
  struct Part {
    std::string text;
    bool reminder;
  };
  std::vector<Part> parts;
  bool any = false;
  for (const auto& m : request.messages)
    if (is_type(m, "system")) any = true;
  // Without a system message the request is left exactly as it came.
  if (!any) return false;
  // The existing prompt goes first, so it leads the merged text.
  if (request.system_prompt) parts.push_back({*request.system_prompt, false});
  // The other messages move to the new list: the request's list is replaced by it.
  Json rest = Json::array();
  for (auto& m : request.messages) {
    if (is_type(m, "system")) parts.push_back({flatten(m.value("content", Json())), is_dynamic_context_reminder(m)});
    else rest.push_back(std::move(m));
  }
  std::size_t reminders = 0;
  for (const auto& p : parts) reminders += p.reminder;
  std::string merged;
  std::size_t seen = 0;
  bool first = true;
  for (const auto& p : parts) {
    // Only the last reminder is kept: with three, seen reaches 1 and 2 and those are skipped, then
    // 3 passes. Other parts keep their order.
    if (p.reminder && ++seen < reminders) continue;
    merged += (first ? "" : "\n\n") + p.text;
    first = false;
  }
  request.system_prompt = merged;
  request.messages = std::move(rest);
  return true;
}

graph::Task<graph::ModelResponse> SystemMessageCoalescingMiddleware::wrap_model_call(graph::ModelRequest request,
                                                                                    graph::ModelHandler next) {
  // The result is ignored, since the request goes on whether or not it was changed.
  coalesce(request);
  co_return co_await next(std::move(request));
}

}  // namespace kestrum::agents::middlewares
