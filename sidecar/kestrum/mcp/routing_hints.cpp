/*
 * Turns the routing metadata of tools into a prompt block that tells the model which tool to
 * prefer. One pass over the tools keeps the usable hints as (priority, name, keywords) tuples, a
 * sort fixes their order, and a second pass writes one sentence per hint. With no usable hint the
 * result is the empty string, without the surrounding tags.
 */
#include "sidecar/kestrum/mcp/routing_hints.hpp"

#include <algorithm>
#include <tuple>

#include "base/xml_text.hpp"
#include "sidecar/kestrum/mcp/mcp_tools.hpp"

namespace kestrum::mcp {

namespace {

// A fraction is cut toward zero, so 2.9 ranks as 2; a missing or non-numeric priority ranks as 0.
long long priority_of(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  return 0;
}

// Needs at least one keyword, which the caller ensures. One gives "a", two give "a, or b", three
// give "a, b, or c".
std::string keyword_list(const std::vector<std::string>& k) {
  if (k.size() == 1) return k[0];
  std::string out;
  for (std::size_t i = 0; i + 1 < k.size(); ++i) out += (i ? ", " : "") + k[i];
  return out + ", or " + k.back();
}

}  // namespace

std::string get_mcp_routing_hints_prompt_section(const std::vector<std::shared_ptr<graph::Tool>>& tools,
                                                 const std::set<std::string>& deferred_names) {
  std::vector<std::tuple<long long, std::string, std::vector<std::string>>> hints;
  for (const auto& t : tools) {
    if (!t) continue;
    auto routing = get_mcp_routing(*t);
    if (!routing || routing->value("mode", Json()) != Json("prefer")) continue;
    const Json kw = routing->value("keywords", Json());
    if (!kw.is_array() || kw.empty()) continue;
    std::vector<std::string> words;
    // A keyword that is not a string appears as its JSON text, so 5 becomes "5".
    for (const auto& k : kw) words.push_back(linvo::base::escape_xml_text(k.is_string() ? k.get<std::string>() : k.dump()));
    hints.emplace_back(priority_of(routing->value("priority", Json())), t->name(), std::move(words));
  }
  if (hints.empty()) return "";
  // Highest priority first, then by name, so the prompt does not depend on the order of `tools`
  // when names differ.
  std::stable_sort(hints.begin(), hints.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
    return std::get<1>(a) < std::get<1>(b);
  });
  std::string out = "<mcp_routing_hints>";
  for (const auto& [priority, name, words] : hints) {
    out += "\nWhen the user's request involves " + keyword_list(words) + ":";
    if (deferred_names.count(name)) out += "\n  use `tool_search` to fetch `" + linvo::base::escape_xml_text(name) + "`, then prefer that MCP tool.";
    else out += "\n  prefer the `" + linvo::base::escape_xml_text(name) + "` tool.";
  }
  return out + "\n</mcp_routing_hints>";
}

}  // namespace kestrum::mcp
