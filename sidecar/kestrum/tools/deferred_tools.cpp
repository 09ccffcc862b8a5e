/*
 * Keeps the full schemas of MCP tools out of the prompt until the model asks for them. The setup
 * step collects the MCP tools in a catalog and builds a tool_search tool over it; the prompt
 * section lists only their names. A search answers with the matching schemas and puts the promoted
 * names into the state together with the catalog's hash. The routing middleware is built with that
 * same hash, so both sides refer to one catalog.
 */
#include "sidecar/kestrum/tools/deferred_tools.hpp"

#include <algorithm>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/regex.hpp"
#include "base/unicode.hpp"
#include "base/xml_text.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/mcp/mcp_tools.hpp"
#include "sidecar/kestrum/tools/tool_runtime.hpp"

namespace kestrum::tools {

using linvo::base::Error;
using linvo::base::Regex;
using linvo::base::Result;
using Json = graph::Json;

namespace {

// With nlohmann's default handler, dumping a string that is not valid UTF-8 throws. Replacing the
// bad bytes keeps a tool's odd description from failing the whole search.
constexpr auto kReplaceInvalid = Json::error_handler_t::replace;

}  // namespace

// Named, so that the helpers below never meet same-named ones of a neighbour in a unity build.
namespace deferred_search {
namespace {

std::string trimmed(std::string_view s) { return std::string(linvo::base::unicode_trim(s)); }

std::string searchable_text(const graph::Tool& t) { return t.name() + " " + t.description(); }

// The model's query as a pattern, or as a literal text when it is not one. Queries come from
// the model, so they pass the same gate and limits as every pattern written from outside.
Regex query_pattern(const std::string& query) {
  const linvo::base::RegexOptions caseless{.caseless = true};
  // A query such as "send(" does not compile because of its open parenthesis, so it is escaped
  // below and searched for as plain text.
  if (auto re = Regex::compile_user(query, caseless); re.ok()) return std::move(*re);
  return std::move(*Regex::compile_user(Regex::escape(query), caseless));
}

// Matches that cannot be evaluated within the limits count as none.
std::size_t count_matches(const Regex& re, const std::string& text) {
  auto all = re.try_find_all(text, linvo::base::Utf8::validate);
  return all.ok() ? all->size() : 0;
}
bool matches(const Regex& re, const std::string& text) {
  auto m = re.try_is_match(text, linvo::base::Utf8::validate);
  return m.ok() && *m;
}

// The first MAX_RESULTS of `scored`, highest score first, catalog order among equals.
ToolList best(std::vector<std::pair<std::size_t, std::shared_ptr<graph::Tool>>> scored) {
  // The sort has to be stable: tools with equal scores keep the catalog order they arrived in,
  // which makes the cut at MAX_RESULTS repeatable.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  ToolList out;
  for (auto& [score, tool] : scored) {
    if (out.size() == MAX_RESULTS) break;
    out.push_back(std::move(tool));
  }
  return out;
}

// Splits at commas and trims each part. "Read, Edit,,Grep" gives "Read", "Edit", "" and "Grep";
// empty text gives one empty name.
std::vector<std::string> split_select(const std::string& rest) {
  std::vector<std::string> names;
  std::size_t from = 0;
  for (;;) {
    const auto comma = rest.find(',', from);
    names.push_back(trimmed(std::string_view(rest).substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return names;
}

bool is_query_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "word rest" split at the first run of white space, the leading one skipped.
std::pair<std::string, std::string> first_word(const std::string& text) {
  // Traced on "slack  send me ": b is 0, e stops at 5 after "slack", r skips both blanks to 7, and
  // the rest loses its trailing blank, giving "slack" and "send me". With no second word the rest
  // is empty.
  std::size_t b = 0;
  while (b < text.size() && is_query_space(text[b])) ++b;
  std::size_t e = b;
  while (e < text.size() && !is_query_space(text[e])) ++e;
  std::size_t r = e;
  while (r < text.size() && is_query_space(text[r])) ++r;
  std::string rest = text.substr(r);
  while (!rest.empty() && is_query_space(rest.back())) rest.pop_back();
  return {text.substr(b, e - b), rest};
}

}  // namespace
}  // namespace deferred_search

namespace ds = deferred_search;

Json function_schema(const graph::Tool& tool) {
  Json params = tool.args_schema();
  // Keeps "parameters" an object even for a tool whose schema is something else.
  if (!params.is_object()) params = Json::object();
  return Json{{"name", tool.name()}, {"description", tool.description()}, {"parameters", params}};
}

void DeferredToolCatalog::compute() const {
  // names_ and hash_ are filled on first use, exactly once even when several threads ask together.
  // Later readers need no lock because nothing here changes them afterwards. Entries of tools_
  // must not be null; build_deferred_tool_setup filters them.
  std::call_once(once_, [this] {
    Json entries = Json::array();
    std::vector<std::pair<std::string, Json>> sorted;
    for (const auto& t : tools_) {
      names_.insert(t->name());
      sorted.emplace_back(t->name(), Json{{"name", t->name()}, {"schema", function_schema(*t)}});
    }
    // Sorting by name makes the hash independent of the order in which the tools were supplied:
    // catalogs [b, a] and [a, b] hash alike. A changed name, description or parameter schema goes
    // into the hashed text.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [name, entry] : sorted) entries.push_back(std::move(entry));
    // nlohmann's object keeps its keys sorted, so the text is the sorted-keys form.
    hash_ = linvo::base::sha256_hex(linvo::base::dump_replacing_invalid(entries)).substr(0, 16);
  });
}

const std::set<std::string>& DeferredToolCatalog::names() const {
  compute();
  return names_;
}

const std::string& DeferredToolCatalog::hash() const {
  compute();
  return hash_;
}

// Tries three forms in turn: "select:" with exact names, "+word" with a required name part, and
// otherwise a pattern over name and description. A blank query finds nothing.
ToolList DeferredToolCatalog::search(const std::string& raw) const {
  const std::string query = ds::trimmed(raw);
  if (query.empty()) return {};
  if (query.rfind("select:", 0) == 0) {
    // Skips the 7 characters of "select:". Names must match exactly, case included. Results come
    // in catalog order, without the MAX_RESULTS limit, and a name asked for twice yields its tool
    // once.
    const auto wanted = ds::split_select(query.substr(7));
    ToolList out;
    for (const auto& t : tools_)
      if (std::find(wanted.begin(), wanted.end(), t->name()) != wanted.end()) out.push_back(t);
    return out;
  }
  if (query[0] == '+') {
    const auto [word, rest] = ds::first_word(query.substr(1));
    // A lone "+" names no required word. Without this check the empty needle would be found in
    // each tool name.
    if (word.empty()) return {};
    const std::string needle = linvo::base::unicode_to_lower(word);
    std::vector<std::pair<std::size_t, std::shared_ptr<graph::Tool>>> scored;
    std::optional<Regex> order;
    if (!rest.empty()) order = ds::query_pattern(rest);
    for (const auto& t : tools_) {
      if (linvo::base::unicode_to_lower(t->name()).find(needle) == std::string::npos) continue;
      // The rest of the query only ranks and does not filter. For "+slack send" a tool with
      // "slack" in its name but no "send" anywhere stays in with score 0. Without a rest all
      // scores are 0 and catalog order decides.
      scored.emplace_back(order ? ds::count_matches(*order, ds::searchable_text(*t)) : 0, t);
    }
    return ds::best(std::move(scored));
  }
  const Regex re = ds::query_pattern(query);
  std::vector<std::pair<std::size_t, std::shared_ptr<graph::Tool>>> scored;
  for (const auto& t : tools_) {
    if (!ds::matches(re, ds::searchable_text(*t))) continue;
    // A match in the name itself outranks one found only with the description. For "issue",
    // create_issue scores 2 and a tool that merely mentions issues scores 1.
    scored.emplace_back(ds::matches(re, t->name()) ? 2 : 1, t);
  }
  return ds::best(std::move(scored));
}

std::shared_ptr<graph::Tool> build_tool_search_tool(std::shared_ptr<const DeferredToolCatalog> catalog) {
  ToolDefinition d;
  d.name = "tool_search";
  d.description =
      "Fetches full schema definitions for deferred tools so they can be called.\n\n"
      "Deferred tools appear by name in <available-deferred-tools> in the system prompt. Until fetched, only the "
      "name is known: there is no parameter schema, so the tool cannot be invoked. This tool takes a query, matches "
      "it against the deferred tool list, and returns the matched tools' complete definitions. Once a tool's schema "
      "appears in that result, it is callable.\n\n"
      "Query forms:\n"
      "- \"select:Read,Edit,Grep\" - fetch these exact tools by name\n"
      "- \"notebook jupyter\" - keyword search, up to the best matches\n"
      "- \"+slack send\" - require \"slack\" in the name, rank by the remaining terms";
  d.args_schema = Json{{"type", "object"},
                       {"properties",
                        {{"query",
                          {{"type", "string"},
                           {"description", "Query to find deferred tools. Use \"select:<tool_name>\" for direct "
                                           "selection, or keywords to search."}}}}},
                       {"required", Json::array({"query"})}};
  // The closure shares ownership of the catalog, so the catalog lives as long as the tool does. A
  // missing or non-text query becomes empty and finds nothing.
  d.async_body = [catalog](ToolRuntime&, Json args) -> boost::asio::awaitable<ToolAnswer> {
    const std::string query = args.contains("query") && args["query"].is_string() ? args["query"].get<std::string>() : "";
    const ToolList found = catalog->search(query);
    Json names = Json::array();
    Json schemas = Json::array();
    for (const auto& t : found) {
      names.push_back(t->name());
      schemas.push_back(function_schema(*t));
    }
    ToolAnswer a;
    a.text = found.empty() ? "No tools found matching: " + query : schemas.dump(2, ' ', false, kReplaceInvalid);
    // Written even when nothing was found, with an empty list of names. The hash tells which
    // catalog the names belong to.
    a.update = Json{{"promoted", {{"catalog_hash", catalog->hash()}, {"names", names}}}};
    co_return a;
  };
  return make_tool(std::move(d));
}

DeferredToolSetup build_deferred_tool_setup(const ToolList& candidates, bool enabled) {
  // Both early returns give a default setup without a search tool, so callers need not tell
  // "switched off" from "no MCP tools".
  if (!enabled) return {};
  ToolList deferred;
  for (const auto& t : candidates)
    if (t && mcp::is_mcp_tool(*t)) deferred.push_back(t);
  if (deferred.empty()) return {};
  auto catalog = std::make_shared<const DeferredToolCatalog>(std::move(deferred));
  return DeferredToolSetup{build_tool_search_tool(catalog), catalog->names(), catalog->hash()};
}

Result<DeferredAssembly> assemble_deferred_tools(const ToolList& candidates, bool enabled) {
  DeferredAssembly out{candidates, build_deferred_tool_setup(candidates, enabled)};
  // Uses the same MCP test that fills the catalog, so it checks the setup's result. An empty set
  // despite MCP candidates is an error, because going on would expose their full schemas.
  if (enabled && out.setup.deferred_names.empty() &&
      std::any_of(candidates.begin(), candidates.end(), [](const auto& t) { return t && mcp::is_mcp_tool(*t); }))
    return Error("tool_search enabled and MCP candidates exist, but no deferred set was recovered - refusing to bind "
                 "MCP schemas (fail-closed).");
  // Appended behind the candidates, which all stay in the list, deferred ones included.
  if (out.setup.tool_search_tool) out.tools.push_back(out.setup.tool_search_tool);
  return out;
}

// Builds an index from tool name to priority and keywords, for deferred tools whose routing mode
// is "prefer" and which have at least one usable keyword. Returns null when there is no catalog or
// no such tool.
std::shared_ptr<agents::middlewares::McpRoutingMiddleware> build_mcp_routing_middleware(const ToolList& tools,
                                                                                       const DeferredToolSetup& setup,
                                                                                       long long top_k) {
  if (!setup.catalog_hash || setup.deferred_names.empty()) return nullptr;
  Json index = Json::object();
  for (const auto& t : tools) {
    if (!t || !setup.deferred_names.count(t->name())) continue;
    const auto routing = mcp::get_mcp_routing(*t);
    if (!routing || routing->value("mode", Json()) != Json("prefer")) continue;
    Json keywords = Json::array();
    const Json raw = routing->value("keywords", Json());
    if (raw.is_array())
      for (const auto& k : raw)
        if (k.is_string() && !ds::trimmed(k.get<std::string>()).empty()) keywords.push_back(ds::trimmed(k.get<std::string>()));
    if (keywords.empty()) continue;
    if (routing->contains("auto_promote_top_k"))
      config::config_log(10, "Ignoring per-tool auto_promote_top_k for " + t->name() + "; tool_search.auto_promote_top_k applies");
    const Json p = routing->value("priority", Json());
    // Fractions are cut towards zero, so 2.9 becomes 2. A missing or non-numeric priority counts
    // as 0.
    const long long priority = p.is_number_integer() ? p.get<long long>() : p.is_number() ? static_cast<long long>(p.get<double>()) : 0;
    index[t->name()] = Json{{"priority", priority}, {"keywords", keywords}};
  }
  if (index.empty()) return nullptr;
  return std::make_shared<agents::middlewares::McpRoutingMiddleware>(index, *setup.catalog_hash, top_k);
}

std::string get_deferred_tools_prompt_section(const std::set<std::string>& deferred_names) {
  if (deferred_names.empty()) return "";
  std::string out = "<available-deferred-tools>";
  // The set iterates in sorted order, so equal sets give identical text. Escaping keeps a name
  // containing "<" from breaking the surrounding element.
  for (const auto& n : deferred_names) out += "\n" + linvo::base::escape_xml_text(n);
  return out + "\n</available-deferred-tools>";
}

}  // namespace kestrum::tools
