/*
 * Matches the newest user text against keywords configured per tool, and withholds deferred tools
 * until they are promoted. The two classes meet only through the `promoted` entry of the graph
 * state: the routing step returns it as a catalog hash with a list of names, and the filter reads
 * that shape back to decide which schemas to strip from a request and which calls to refuse. Both
 * need the same catalog hash, since an entry under another hash is ignored.
 */
#include "sidecar/kestrum/agents/middlewares/mcp_routing.hpp"

#include <algorithm>
#include <charconv>

#include "base/unicode.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"
#include "sidecar/kestrum/agents/middlewares/text.hpp"

namespace kestrum::agents::middlewares {

using linvo::base::Result;

namespace {

std::string fold(const std::string& s) { return linvo::base::unicode_to_lower(s); }

// Summaries and hidden messages can carry the human type too, so checking the type alone would let
// their text trigger a promotion.
bool is_real_user_message(const Json& m) {
  return is_type(m, "human") && m.value("name", Json()) != "summary" && !graph::is_hidden_message(m);
}

}  // namespace

// Clamping happens before the cast, so a negative top_k becomes 1 instead of a huge unsigned
// value. An index that is not an object leaves index_ empty, which turns before_model into a
// no-op.
McpRoutingMiddleware::McpRoutingMiddleware(const Json& index, std::string catalog_hash, long long top_k)
    : hash_(std::move(catalog_hash)), top_k_(static_cast<std::size_t>(std::clamp<long long>(top_k, 1, 5))) {
  if (!index.is_object()) return;
  for (const auto& [name, entry] : index.items()) {
    if (name.empty() || !entry.is_object()) continue;
    long long priority = 0;
    const Json p = entry.value("priority", Json());
    if (p.is_number_integer()) priority = p.get<long long>();
    else if (p.is_number()) priority = static_cast<long long>(p.get<double>());
    else if (p.is_string()) {
      const std::string t(linvo::base::unicode_trim(p.get<std::string>()));
      long long v = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      // The whole trimmed string must be a number: "7" gives 7, while "7x", "+7" and an
      // out-of-range value give 0.
      priority = ec == std::errc() && end == t.data() + t.size() ? v : 0;
    }
    Json keywords = Json::array();
    const Json k = entry.value("keywords", Json());
    if (k.is_array())
      for (const auto& w : k) {
        // A keyword that is not a string is matched by its JSON text, so the number 42 matches
        // "42" in a message.
        const std::string t(linvo::base::unicode_trim(w.is_string() ? w.get<std::string>() : w.dump()));
        if (!t.empty()) keywords.push_back(t);
      }
    if (keywords.empty()) continue;
    index_.push_back(Json{{"name", name}, {"priority", priority}, {"keywords", keywords}});
  }
}

// A null result means nothing is promoted on this step.
Result<Json> McpRoutingMiddleware::before_model(const Json& state, graph::RunScope&) {
  if (hash_.empty() || index_.empty()) return Json();
  const Json& messages = graph::messages_in(state);
  const Json* target = nullptr;
  for (std::size_t i = messages.size(); i-- > 0;)
    if (is_real_user_message(messages[i])) {
      target = &messages[i];
      break;
    }
  if (!target) return Json();
  const Json kw = target->value("additional_kwargs", Json::object());
  // The saved original text is preferred because the content may have been rewritten for the
  // model.
  const std::string text = kw.is_object() && kw.value("original_user_content", Json()).is_string()
                               ? kw["original_user_content"].get<std::string>()
                               : content_text(target->value("content", Json()));
  if (text.empty()) return Json();
  const std::string folded = fold(text);
  std::vector<std::pair<long long, std::string>> matches;
  // This is a case-folded substring test, so the keyword "sql" also matches inside "PostgreSQL".
  // The first hit ends the scan of an entry, which therefore adds at most one match.
  for (const auto& e : index_)
    for (const auto& w : e["keywords"])
      if (folded.find(fold(w.get<std::string>())) != std::string::npos) {
        matches.emplace_back(e["priority"].get<long long>(), e["name"].get<std::string>());
        break;
      }
  if (matches.empty()) return Json();
  // Ties are broken by name so that the cut at top_k is repeatable: with c at priority 9, b and a
  // at 5 and top_k 2, the result is c, a.
  std::sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  Json names = Json::array();
  for (std::size_t i = 0; i < matches.size() && i < top_k_; ++i) names.push_back(matches[i].second);
  mw_log(LogLevel::debug, "MCP routing promoted " + std::to_string(names.size()) + " tool(s) under catalog " +
                              hash_.substr(0, 8) + ": " + names.dump());
  return Json{{"promoted", {{"catalog_hash", hash_}, {"names", names}}}};
}

// With no state, or with a promotion under another hash, every deferred name stays hidden.
std::set<std::string> DeferredToolFilterMiddleware::hidden(const Json* state) const {
  std::set<std::string> promoted;
  if (state && state->is_object()) {
    const Json p = state->value("promoted", Json());
    if (p.is_object() && p.value("catalog_hash", Json()) == hash_ && p.value("names", Json()).is_array())
      for (const auto& n : p["names"])
        if (n.is_string()) promoted.insert(n.get<std::string>());
  }
  std::set<std::string> out;
  for (const auto& n : deferred_)
    if (!promoted.count(n)) out.insert(n);
  return out;
}

graph::Task<graph::ModelResponse> DeferredToolFilterMiddleware::wrap_model_call(graph::ModelRequest request,
                                                                               graph::ModelHandler next) {
  if (!deferred_.empty()) {
    const auto hide = hidden(request.state);
    if (!hide.empty()) {
      const auto before = request.tools.size();
      request.tools.erase(std::remove_if(request.tools.begin(), request.tools.end(),
                                         [&](const auto& t) { return t && !t->name().empty() && hide.count(t->name()); }),
                          request.tools.end());
      mw_log(LogLevel::debug, "deferred tool filter hid " + std::to_string(before - request.tools.size()) + " schema(s)");
    }
  }
  co_return co_await next(std::move(request));
}

// Filtering schemas does not stop the model from naming a tool it was not shown, so the call is
// checked again here. A refusal skips `next` and returns an error message the model can act on.
graph::Task<graph::ToolOutput> DeferredToolFilterMiddleware::wrap_tool_call(graph::ToolRequest request, graph::ToolHandler next) {
  if (!deferred_.empty() && hidden(request.state).count(request.call.name)) {
    const std::string id = request.call.id.empty() ? "missing_tool_call_id" : request.call.id;
    co_return graph::ToolOutput{
        graph::tool_message("Error: Tool '" + request.call.name +
                                "' is deferred and has not been promoted yet. Call tool_search first to expose and promote "
                                "this tool's schema, then retry.",
                            id, request.call.name, "error"),
        std::nullopt};
  }
  co_return co_await next(std::move(request));
}

}  // namespace kestrum::agents::middlewares
