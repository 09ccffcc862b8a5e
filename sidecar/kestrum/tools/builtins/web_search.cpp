/*
 * Runs a web search and answers with JSON text. The body merges the call's arguments with the
 * configured settings, normalises backend and region, and asks a client for hits. That client
 * comes from an installed factory or, without one, is the HTML client, which fetches a result page
 * and picks the hits out with regular expressions. Hits are JSON objects that the formatter maps
 * to title, url and content. The factory is the only mutable state shared between calls, and a
 * mutex guards it. Failures of the client are logged, and the answer then reads as a search
 * without results.
 */
#include "sidecar/kestrum/tools/builtins/web_search.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/diagnostic.hpp"
#include "base/regex.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "platform/http_client.hpp"
#include "sidecar/kestrum/tools/builtins/tool_support.hpp"

namespace kestrum::tools {

using linvo::base::Regex;
using linvo::base::Result;
using namespace support;

namespace {

void log_error(const std::string& text) { linvo::base::diagnostic("kestrum.community.ddg_search", "error", text); }

// A text made only of white space gives an empty string, which the callers use as the sign to
// apply a default.
std::string trim(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string::npos) return {};
  const auto b = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(a, b - a + 1);
}

// Encodes byte by byte in the form style: "a b&c" becomes "a+b%26c", and a UTF-8 "é" becomes
// "%C3%A9". The unsigned loop variable keeps std::isalnum defined and the shift correct for bytes
// above 127.
std::string percent_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The reverse of percent_encode. A "%" without two hex digits after it is kept as it is, so "100%"
// and "%zz" come through unchanged.
std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      // Skips the two digits; the loop's own step moves past the "%".
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Turns a piece of markup into plain text. Tags are removed before entities are decoded:
// "&lt;b&gt;" thus ends as the visible text "<b>" instead of being stripped as a tag. Each entity
// is decoded once, so "&amp;lt;" gives "&lt;".
std::string html_text(const std::string& html) {
  static const Regex& tags = Regex::fixed(R"(<[^>]*>)");
  std::string t = tags.replace_all(linvo::base::utf8_lossy(html), "");
  static const Regex& entity = Regex::fixed(R"(&(#x[0-9A-Fa-f]+|#[0-9]+|amp|lt|gt|quot|apos|nbsp);)");
  std::string out;
  std::size_t at = 0;
  for (const auto& m : entity.find_all(t)) {
    out.append(t, at, m.start() - at);
    const std::string e(*m.group(t, 1));
    if (e == "amp") out += '&';
    else if (e == "lt") out += '<';
    else if (e == "gt") out += '>';
    else if (e == "quot") out += '"';
    else if (e == "apos") out += '\'';
    else if (e == "nbsp") out += ' ';
    else {
      // The group still holds the "#": "#x41" is read as hex from position 2 and "#65" as decimal
      // from position 1, and both give "A".
      const unsigned long cp = e[1] == 'x' ? std::stoul(e.substr(2), nullptr, 16) : std::stoul(e.substr(1));
      // Zero, surrogates and values above 0x10FFFF are no characters that can be written as UTF-8
      // text, so such a reference is dropped.
      if (cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) linvo::base::utf8_append(out, static_cast<char32_t>(cp));
    }
    at = m.end();
  }
  // The rest after the last entity, or the whole text when there was none.
  out.append(t, at, std::string::npos);
  return trim(out);
}

// The target of a result link: the redirect's "uddg" parameter when it is one.
std::string link_target(const std::string& href_html) {
  // The attribute is decoded first, so that "&amp;" has become the "&" that ends the parameter
  // below. For "uddg=a%2Fb&amp;x=1" the result is "a/b".
  std::string href = html_text(href_html);
  auto q = href.find("uddg=");
  if (q != std::string::npos) {
    auto end = href.find('&', q);
    return percent_decode(href.substr(q + 5, end == std::string::npos ? std::string::npos : end - q - 5));
  }
  // A link without a scheme gets https.
  if (href.rfind("//", 0) == 0) return "https:" + href;
  return href;
}

// Maps the setting to the request's "kp" value. "moderate" and unknown words alike give "-1".
std::string safesearch_param(const std::string& level) {
  const std::string l = linvo::base::ascii_lower(level);
  if (l == "on" || l == "strict") return "1";
  if (l == "off") return "-2";
  return "-1";
}

// Search client that sends a GET-style query to one endpoint and reads the hits from the returned
// page. It holds only the endpoint, and each search creates its own HTTP client.
class HtmlSearchClient final : public SearchClient {
 public:
  explicit HtmlSearchClient(std::string endpoint) : endpoint_(std::move(endpoint)) {}

  Result<std::vector<SearchHit>> text(const SearchRequest& r) override {
    linvo::platform::HttpClientOptions o;
    // The whole request is limited by the caller's timeout, while connecting has its own limit of
    // 10 seconds. The body limit is 8 MiB.
    o.total_timeout = std::chrono::seconds(r.timeout_seconds);
    o.connect_timeout = std::chrono::seconds(10);
    o.max_body_bytes = 8u << 20;
    // The search service is outside the machine, and the sidecar's outbound guard closes the
    // process's socket layer to everything but loopback: this client, and only this one, opens
    // its connections around that layer.
    o.connect_past_socket_check = true;
    LINVO_ASSIGN_OR_RETURN(auto client, linvo::platform::HttpClient::create(o));
    linvo::platform::HttpRequest req;
    // The endpoint may already carry a query string, in which case the parameters are joined with
    // "&". Query and region are encoded, so their characters cannot break the parameter list.
    req.url = endpoint_ + (endpoint_.find('?') == std::string::npos ? "?" : "&") + "q=" + percent_encode(r.query) +
              "&kl=" + percent_encode(r.region) + "&kp=" + safesearch_param(r.safesearch);
    req.headers.push_back({"user-agent", "Mozilla/5.0 (X11; Linux x86_64) kestrum-sidecar"});
    auto res = client->send(req);
    if (!res.ok()) return linvo::base::Error("search request failed: " + res.failure().description);
    if (res.value().head.status != 200)
      return linvo::base::Error("search backend answered " + std::to_string(res.value().head.status));
    return parse(res.value().body, r.max_results);
  }

 private:
  // Finds the result links and gives each one the snippet that follows it. A limit of zero or
  // below means no limit.
  static std::vector<SearchHit> parse(const std::string& page, long long max_results) {
    static const Regex& link =
        Regex::fixed(R"re(<a\b[^>]*class="[^"]*\bresult__a\b[^"]*"[^>]*href="([^"]*)"[^>]*>(.*?)</a>)re",
                     linvo::base::RegexOptions{.caseless = true, .dotall = true});
    // The same link with href written before class, since a single pattern fixes the order of the
    // attributes. Both patterns must keep the address in group 1 and the title in group 2, because
    // the loop reads either.
    static const Regex& link_href_first =
        Regex::fixed(R"re(<a\b[^>]*href="([^"]*)"[^>]*class="[^"]*\bresult__a\b[^"]*"[^>]*>(.*?)</a>)re",
                     linvo::base::RegexOptions{.caseless = true, .dotall = true});
    static const Regex& snippet = Regex::fixed(R"re(<[a-z]+\b[^>]*class="[^"]*\bresult__snippet\b[^"]*"[^>]*>(.*?)</(?:a|div|td|span)>)re",
                                               linvo::base::RegexOptions{.caseless = true, .dotall = true});
    const std::string text = linvo::base::utf8_lossy(page);
    std::vector<linvo::base::Match> links = link.find_all(text);
    // The second pattern is a fallback for the whole page: it runs only when the first finds
    // nothing.
    if (links.empty()) links = link_href_first.find_all(text);
    std::vector<SearchHit> hits;
    for (std::size_t i = 0; i < links.size(); ++i) {
      if (max_results > 0 && static_cast<long long>(hits.size()) >= max_results) break;
      // The snippet must start before the next link. Without this bound, a result that has no
      // snippet would take the one of its successor; here it simply gets no "body".
      const std::size_t next = i + 1 < links.size() ? links[i + 1].start() : text.size();
      SearchHit h = Json::object();
      h["title"] = html_text(std::string(*links[i].group(text, 2)));
      h["href"] = link_target(std::string(*links[i].group(text, 1)));
      if (auto s = snippet.find(text, links[i].end()); s && s->start() < next) h["body"] = html_text(std::string(*s->group(text, 1)));
      hits.push_back(std::move(h));
    }
    return hits;
  }

  std::string endpoint_;
};

// Created on first use, as is the factory below, so that neither depends on the order in which
// static objects of other files are initialised.
std::mutex& factory_mu() {
  static std::mutex m;
  return m;
}
SearchClientFactory& factory() {
  static SearchClientFactory f;
  return f;
}

// Order of precedence: the tool's configuration, then the environment variable, then the built-in
// default. Empty values count as not set.
std::string endpoint_setting(const Json& extras) {
  if (extras.contains("endpoint") && extras["endpoint"].is_string() && !extras["endpoint"].get<std::string>().empty())
    return extras["endpoint"].get<std::string>();
  if (const char* e = std::getenv("KESTRUM_WEB_SEARCH_ENDPOINT"); e && *e) return e;
  return DEFAULT_WEB_SEARCH_ENDPOINT;
}

std::shared_ptr<SearchClient> new_client(const Json& extras) {
  {
    // The factory runs while the lock is held, so it must not call set_search_client_factory: the
    // mutex is not recursive.
    std::lock_guard l(factory_mu());
    if (factory()) return factory()();
  }
  return make_html_search_client(endpoint_setting(extras));
}

bool in(char32_t c, char32_t a, char32_t b) { return c >= a && c <= b; }

// Guesses a region from the script of the query, and the order of the tests decides mixed text.
// Kana and Hangul come before the Han range, because Japanese and Korean text may contain Han
// characters: "東京の天気" gives "jp-ja" through its "の", while "東京" alone gives "cn-zh". Text with
// none of these scripts gives "us-en".
std::string inferred_region(const std::string& query) {
  const std::u32string q = linvo::base::utf8_to_u32(linvo::base::utf8_lossy(query));
  auto any = [&](auto pred) { return std::any_of(q.begin(), q.end(), pred); };
  if (any([](char32_t c) { return in(c, 0x3040, 0x30FF) || in(c, 0x31F0, 0x31FF); })) return "jp-ja";
  if (any([](char32_t c) { return in(c, 0xAC00, 0xD7AF) || in(c, 0x1100, 0x11FF) || in(c, 0x3130, 0x318F); })) return "kr-ko";
  if (any([](char32_t c) { return in(c, 0x3400, 0x9FFF); })) return "cn-zh";
  if (any([](char32_t c) { return in(c, 0x0400, 0x04FF); })) return "ru-ru";
  if (any([](char32_t c) { return in(c, 0x0370, 0x03FF); })) return "gr-el";
  if (any([](char32_t c) { return in(c, 0x0590, 0x05FF); })) return "il-he";
  if (any([](char32_t c) { return in(c, 0x0600, 0x06FF); })) return "xa-ar";
  return "us-en";
}

// Lets settings be written without quotes: the number -1 becomes "-1". Null gives an empty string
// and so leads to the default.
std::string setting_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump();
}

// Collects the request in steps: arguments, then configured settings, then normalising. The region
// comes last, because it depends on the final backend and on the query.
ToolAnswer web_search_body(ToolRuntime&, const Json& args) {
  SearchRequest r;
  r.query = arg_text(args, "query");
  // The fallback matches the default that the schema in make_web_search_tool announces; change
  // both together.
  r.max_results = arg_int(args, "max_results").value_or(5);
  Json backend = "auto";
  Json region = "wt-wt", safesearch = "moderate";
  const Json extras = tool_extras("web_search");
  // A configured limit replaces the one the model asked for.
  if (extras.contains("max_results") && extras["max_results"].is_number()) r.max_results = extras["max_results"].get<long long>();
  if (extras.contains("region")) region = extras["region"];
  if (extras.contains("safesearch")) safesearch = extras["safesearch"];
  if (extras.contains("backend")) backend = extras["backend"];
  r.backend = normalize_backend(backend);
  r.safesearch = trim(setting_text(safesearch));
  if (r.safesearch.empty()) r.safesearch = "moderate";
  // Trimmed and lowered first, since search_region compares the text exactly with "wt-wt".
  r.region = linvo::base::ascii_lower(trim(setting_text(region)));
  if (r.region.empty()) r.region = "wt-wt";
  r.region = search_region(r.region, r.backend, r.query);

  std::vector<SearchHit> hits;
  // A missing client, a returned error and an exception all leave the hits empty, so the model
  // gets a regular answer and the cause goes to the log.
  try {
    auto client = new_client(extras);
    if (!client) {
      log_error("The web-search client is not available");
    } else if (auto found = client->text(r); !found.ok()) {
      log_error("Failed to search web: " + found.error());
    } else {
      hits = std::move(*found);
    }
  } catch (const std::exception& e) {
    log_error(std::string("Failed to search web: ") + e.what());
  }
  return ToolAnswer{format_search_answer(r.query, hits), Json()};
}

}  // namespace

std::shared_ptr<SearchClient> make_html_search_client(std::string endpoint) {
  return std::make_shared<HtmlSearchClient>(std::move(endpoint));
}

// Applies to clients made from then on; a search already under way keeps its own. An empty factory
// brings back the HTML client.
void set_search_client_factory(SearchClientFactory f) {
  std::lock_guard l(factory_mu());
  factory() = std::move(f);
}

// Reduces a string, a list or null to one comma-separated string that is never empty. Blank items
// are left out: [" a ", "", "wikipedia"] becomes "a,wikipedia", and a list of blanks becomes
// "auto".
std::string normalize_backend(const Json& backend) {
  if (backend.is_null()) return "auto";
  if (backend.is_array()) {
    std::string out;
    for (const auto& item : backend) {
      std::string t = trim(setting_text(item));
      if (t.empty()) continue;
      out += (out.empty() ? "" : ",") + t;
    }
    return out.empty() ? "auto" : out;
  }
  std::string t = trim(setting_text(backend));
  return t.empty() ? "auto" : t;
}

// Adapts the region when one of the listed backends is "all", "auto" or "wikipedia", whatever its
// case; otherwise the region is returned unchanged. With the default settings, "wt-wt" and "auto",
// the region is therefore inferred from the query.
std::string search_region(const std::string& region, const std::string& backend, const std::string& query) {
  bool encyclopedia = false;
  std::size_t start = 0;
  for (;;) {
    auto comma = backend.find(',', start);
    const std::string part = linvo::base::ascii_lower(trim(backend.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (part == "all" || part == "auto" || part == "wikipedia") encyclopedia = true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (!encyclopedia) return region;
  if (region == "wt-wt") return inferred_region(query);
  // The part after the first dash is treated as a language and corrected where needed: "jp-jp"
  // becomes "jp-ja" and "hk-tzh" becomes "hk-zh". A region without a dash has no language part and
  // gives "us-en".
  const auto dash = region.find('-');
  if (dash == std::string::npos) return "us-en";
  std::string lang = region.substr(dash + 1);
  if (lang == "jp") lang = "ja";
  else if (lang == "kr") lang = "ko";
  else if (lang == "tzh") lang = "zh";
  else if (lang == "wt") lang = "en";
  return region.substr(0, dash) + "-" + lang;
}

// Writes the answer with its keys in a fixed order, which is why it uses ordered_json. Non-ASCII
// characters stay readable instead of being escaped.
std::string format_search_answer(const std::string& query, const std::vector<SearchHit>& hits) {
  using OJson = nlohmann::ordered_json;
  // The JSON writer throws on invalid UTF-8, so query and hit texts are repaired before they are
  // stored.
  const std::string q = linvo::base::utf8_lossy(query);
  if (hits.empty()) return "{\"error\": \"No results found\", \"query\": " + OJson(q).dump(-1, ' ', false) + "}";
  OJson results = OJson::array();
  // Takes the first key that holds a non-empty string, which lets clients name a field either way,
  // such as "href" or "link". If neither does, the field is an empty string, so every result has
  // all three keys.
  auto pick = [](const Json& h, const char* a, const char* b) -> std::string {
    for (const char* k : {a, b}) {
      if (!k) continue;
      if (h.is_object() && h.contains(k) && h[k].is_string() && !h[k].get<std::string>().empty())
        return linvo::base::utf8_lossy(h[k].get<std::string>());
    }
    return {};
  };
  for (const auto& h : hits) {
    OJson r = OJson::object();
    r["title"] = pick(h, "title", nullptr);
    r["url"] = pick(h, "href", "link");
    r["content"] = pick(h, "body", "snippet");
    results.push_back(std::move(r));
  }
  OJson out = OJson::object();
  out["query"] = q;
  // Counts the hits listed in this answer, after any limit.
  out["total_results"] = hits.size();
  out["results"] = std::move(results);
  return out.dump(2, ' ', false);
}

std::shared_ptr<FunctionTool> make_web_search_tool() {
  ToolDefinition s;
  s.name = "web_search";
  s.description = "Search the web for current information, news, articles and facts.";
  // Only the query is required. The configuration can still override the limit given here.
  s.args_schema = schema({{"query", "string", "Search keywords. Use specific keywords for better results."},
                          {"max_results", "integer", "Maximum number of results to return.", false, Json{{"default", 5}}}});
  s.sync_body = web_search_body;
  return make_tool(std::move(s));
}

}  // namespace kestrum::tools
