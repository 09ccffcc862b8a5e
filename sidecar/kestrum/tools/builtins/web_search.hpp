#pragma once
// The web_search tool over a keyless text search. The search client sits behind a small
// interface; the built-in one reads DuckDuckGo's HTML result page from the endpoint that the
// tool entry's `endpoint` extra, else KESTRUM_WEB_SEARCH_ENDPOINT, names (its public address
// otherwise). Every failure ends in the "No results found" answer.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sidecar/kestrum/tools/tool_runtime.hpp"

namespace kestrum::tools {

inline constexpr const char* DEFAULT_WEB_SEARCH_ENDPOINT = "https://html.duckduckgo.com/html/";

struct SearchRequest {
  std::string query;
  std::string region = "wt-wt";
  std::string safesearch = "moderate";
  long long max_results = 5;
  std::string backend = "auto";
  int timeout_seconds = 30;
};

// One hit as the client reports it: "title", "href" or "link", "body" or "snippet".
using SearchHit = Json;

class SearchClient {
 public:
  virtual ~SearchClient() = default;
  virtual linvo::base::Result<std::vector<SearchHit>> text(const SearchRequest& request) = 0;
};

// The built-in keyless client over an HTML result page at `endpoint`.
std::shared_ptr<SearchClient> make_html_search_client(std::string endpoint);
// Each call builds its own client through this factory; tests install their own. An empty
// factory restores the built-in one.
using SearchClientFactory = std::function<std::shared_ptr<SearchClient>()>;
void set_search_client_factory(SearchClientFactory factory);

// Settings normalisation.
std::string normalize_backend(const Json& backend);
// The region the search is made with, for this backend and query.
std::string search_region(const std::string& region, const std::string& backend, const std::string& query);

// The answer text for a query's hits.
std::string format_search_answer(const std::string& query, const std::vector<SearchHit>& hits);

std::shared_ptr<FunctionTool> make_web_search_tool();

}  // namespace kestrum::tools
