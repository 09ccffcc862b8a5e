/*
 * Turns the enabled MCP servers of the extensions config into tools for the graph and keeps them
 * in a process-wide cache. Loading asks the servers side by side for their tools, drops unusable
 * names and wraps the rest: stdio tools are made by the session pool, while HTTP and SSE tools
 * open a new session per call. A remote call runs through the interceptors, then the transport,
 * then the conversion into content blocks. get_cached_mcp_tools() first compares the config file's
 * path and signature with those stored at loading; one lock keeps loading single, another guards
 * the cache fields.
 */
#include "sidecar/kestrum/mcp/mcp_tools.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/hash.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/mcp/mcp_client.hpp"
#include "sidecar/kestrum/mcp/oauth.hpp"
#include "sidecar/kestrum/mcp/session_pool.hpp"
#include "sidecar/kestrum/net/loopback_http.hpp"
#include "sidecar/kestrum/reflection/reflection.hpp"

namespace kestrum::mcp {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using linvo::base::Error;
using linvo::base::Result;

namespace {

void log(int level, const std::string& message) { config::config_log(level, message); }

// Applied to the joined name of server and tool. The ranges are spelled out, so the locale has no
// say: "files_read" passes, "files_read.all" fails on the dot.
bool valid_tool_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Gives nothing when the context is not an object, lacks the key or holds something other than a
// string there.
std::optional<std::string> caller_scope_of(const graph::RunScope& scope) {
  if (!scope.context.is_object()) return std::nullopt;
  auto it = scope.context.find(CALLER_SCOPE_CONTEXT_KEY);
  if (it == scope.context.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Zero and negative values become 1 ms, so a time-out is never zero; 2.5 becomes 2500, and
// fractions of a millisecond are cut off.
std::chrono::milliseconds millis_of(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(std::max(0.001, seconds) * 1000.0));
}

// std::to_string writes six decimals, so stripping zeros stops at the point at the latest: 2500 ms
// goes from "2.500000" to "2.5", and 60000 ms from "60.000000" over "60." to "60".
std::string seconds_text(std::chrono::milliseconds ms) {
  const double s = static_cast<double>(ms.count()) / 1000.0;
  std::string t = std::to_string(s);
  while (!t.empty() && t.back() == '0') t.pop_back();
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t;
}

// One call in a session of its own (initialize, call, close) on a strand, so that a transport
// that reads a stream of its own never runs beside its caller.
asio::awaitable<Result<Json>> call_in_own_session(ServerParams params, std::optional<std::string> scope, std::string tool,
                                                  Json arguments, std::chrono::milliseconds timeout) {
  std::unique_ptr<McpSession> session = make_session(params, std::move(scope));
  auto opened = co_await session->open();
  // A failed open may already have started a child or a stream reader, so the session is closed on
  // this path too.
  if (!opened.ok()) {
    co_await session->close();
    co_return Error(opened.error());
  }
  Json call_params = Json::object();
  // The server knows only its own name for the tool, not the prefixed one under which the graph
  // lists it.
  call_params["name"] = tool;
  call_params["arguments"] = std::move(arguments);
  auto result = co_await session->request("tools/call", std::move(call_params), timeout);
  // The session ends with the call, also when the call was cut by its time-out.
  co_await session->close();
  co_return result;
}

// Leaves its result in the slot instead of returning it, so what gets spawned is a plain
// awaitable<void>. The slot lives in the frame of call_on_strand(), which waits for this coroutine
// to end.
asio::awaitable<void> call_into(std::optional<Result<Json>>* slot, ServerParams params, std::optional<std::string> scope,
                                McpCallRequest request, std::chrono::milliseconds timeout) {
  slot->emplace(co_await call_in_own_session(std::move(params), std::move(scope), request.tool_name,
                                             std::move(request.arguments), timeout));
}

asio::awaitable<Result<Json>> call_on_strand(ServerParams params, std::optional<std::string> scope, McpCallRequest request,
                                             std::chrono::milliseconds timeout) {
  // Headers set by an interceptor replace configured ones under the same key. `params` is a copy
  // for this call, so they do not carry over to the next.
  if (request.headers)
    for (const auto& [k, v] : *request.headers) params.headers[k] = v;
  auto ex = co_await asio::this_coro::executor;
  std::optional<Result<Json>> slot;
  // Named before they are awaited: GCC 12 mishandles temporaries in a co_await.
  auto task = call_into(&slot, std::move(params), std::move(scope), std::move(request), timeout);
  auto op = asio::co_spawn(asio::make_strand(ex), std::move(task), asio::use_awaitable);
  co_await std::move(op);
  // The co_await above rethrows what the spawned coroutine threw, so reaching this line means that
  // the slot was filled.
  co_return std::move(*slot);
}

// A tool of an HTTP or SSE server: every call is a session of its own.
class McpRemoteTool : public graph::Tool {
 public:
  // `name` is what the graph sees, such as "files_read"; `server_tool` is the server's own "read",
  // which goes into the call.
  McpRemoteTool(std::string name, std::string server, std::string server_tool, std::string description, Json schema,
                ServerParams params, std::chrono::milliseconds timeout, std::vector<McpInterceptor> interceptors)
      : name_(std::move(name)),
        server_(std::move(server)),
        server_tool_(std::move(server_tool)),
        description_(std::move(description)),
        schema_(std::move(schema)),
        params_(std::move(params)),
        timeout_(timeout),
        interceptors_(std::move(interceptors)) {}

  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  Json args_schema() const override { return schema_; }

  graph::Task<graph::ToolOutput> ainvoke(const graph::ToolCall& call, graph::RunScope& scope) override {
    // Arguments that are not an object are replaced by an empty one. Headers start unset for the
    // interceptors to fill, and the pointer to the scope holds because the whole chain is awaited
    // in this method.
    McpCallRequest req{server_, server_tool_, call.args.is_object() ? call.args : Json::object(), std::nullopt, &scope};
    ServerParams params = params_;
    const std::optional<std::string> caller = caller_scope_of(scope);
    const std::chrono::milliseconds timeout = timeout_;
    // Captures copies, so an interceptor may call on more than once: each time a new session
    // starts from the same params.
    McpCallHandler send = [params, caller, timeout](McpCallRequest r) { return call_on_strand(params, caller, std::move(r), timeout); };
    McpCallHandler handler = chain_interceptors(interceptors_, std::move(send));
    auto result = co_await handler(std::move(req));
    if (!result.ok()) {
      // The caller gets a sentence naming the tool and the limit in place of the transport's code;
      // other errors pass unchanged.
      if (linvo::base::Error(result.error()).is("HTTP_TIMEOUT"))
        co_return Error("MCP tool call '" + name_ + "' timed out after " + seconds_text(timeout_) +
                        " s; its MCP session was closed");
      co_return Error(result.error());
    }
    // A result that the server itself marks as an error turns into an error here, although the
    // transport succeeded.
    LINVO_CO_ASSIGN_OR_RETURN(auto converted, convert_call_result(*result));
    co_return mcp_tool_output(converted, call.id, name_);
  }

 private:
  std::string name_, server_, server_tool_, description_;
  Json schema_;
  ServerParams params_;
  std::chrono::milliseconds timeout_;
  std::vector<McpInterceptor> interceptors_;
};

// A coroutine with parameters by value: the interceptor and the next handler live in its frame,
// and so stay valid while it is suspended even if the handler that started it is gone.
asio::awaitable<Result<Json>> intercepted(McpInterceptor interceptor, McpCallHandler next, McpCallRequest request) {
  co_return co_await interceptor(std::move(request), std::move(next));
}

std::vector<McpInterceptor> load_interceptors(const config::ExtensionsConfig& ext) {
  std::vector<McpInterceptor> out;
  // Placed first, it becomes the outermost interceptor in chain_interceptors() and sees a request
  // before the configured ones.
  if (auto oauth = build_oauth_tool_interceptor(ext)) out.push_back(std::move(*oauth));
  const auto& extra = ext.extra.get();
  if (!extra.is_object() || !extra.contains("mcpInterceptors")) return out;
  const auto& value = extra["mcpInterceptors"];
  std::vector<std::string> paths;
  // A single string counts as a list of one. In a real list, entries that are not strings are
  // passed over without a message.
  if (value.is_string()) {
    paths.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& v : value)
      if (v.is_string()) paths.push_back(v.get<std::string>());
  } else {
    // A key that is present but null ends here as well, unlike a missing key, which is accepted
    // silently above.
    log(30, std::string("mcpInterceptors must be a list of strings, got ") +
                (value.is_number_integer() ? "int" : value.is_number() ? "float" : value.is_object() ? "dict" : value.type_name()) +
                "; skipping");
    return out;
  }
  for (const auto& path : paths) {
    auto attr = reflection::resolve_variable(path);
    if (!attr.ok()) {
      log(30, "Failed to load MCP interceptor " + path + ": " + attr.error());
      continue;
    }
    // The pointer form of any_cast gives null on a type mismatch instead of throwing. It asks for
    // exactly this type, so a builder stored as some other callable is turned away.
    const auto* builder = std::any_cast<McpInterceptorBuilder>(&attr->value);
    if (!builder) {
      log(30, "Builder " + path + " returned non-callable " + attr->type_name + "; skipping");
      continue;
    }
    auto built = (*builder)();
    // A builder may decline by returning nothing; this is not logged as a failure.
    if (!built) continue;
    out.push_back(std::move(*built));
    log(20, "Loaded MCP interceptor: " + path);
  }
  return out;
}

// `tools` set means that discovery succeeded, even with an empty list; otherwise `failure` holds
// the reason.
struct Discovered {
  std::optional<std::vector<Json>> tools;
  std::string failure;
};

// Writes into the caller's entry by reference, so that entry must neither move nor vanish before
// the coroutine ends.
asio::awaitable<void> discover_in_session(ServerParams params, Discovered& out) {
  std::unique_ptr<McpSession> session = make_session(params);
  auto opened = co_await session->open();
  if (!opened.ok()) {
    out.failure = opened.error();
    co_await session->close();
    co_return;
  }
  auto listed = co_await session->list_tools();
  // Closed before the listing is judged, so that success and failure both leave no session behind.
  co_await session->close();
  if (!listed.ok()) out.failure = listed.error();
  else out.tools = std::move(*listed);
}

// Each server gets its own strand: servers proceed beside each other, while the reader and the
// caller within one session take turns.
asio::awaitable<void> discover(ServerParams params, Discovered& out) {
  auto ex = co_await asio::this_coro::executor;
  auto task = discover_in_session(std::move(params), out);
  auto op = asio::co_spawn(asio::make_strand(ex), std::move(task), asio::use_awaitable);
  co_await std::move(op);
}

// ---- the cache ----

struct Signature {
  // Ticks of the file clock, only ever compared for equality. As all three fields take part in the
  // comparison, saving the file again with the same content also changes the signature.
  long long mtime = 0;
  std::uintmax_t size = 0;
  // Empty when the content could not be read; the time and size then have to suffice.
  std::optional<std::string> digest;
  bool operator==(const Signature&) const = default;
  std::string text() const {
    return "(" + std::to_string(mtime) + ", " + std::to_string(size) + ", " + (digest ? "'" + *digest + "'" : "None") + ")";
  }
};

// No path, a missing file or an unreadable modification time gives no signature at all, which
// is_stale() takes as no ground to reload. An unreadable size only counts as 0.
std::optional<Signature> signature_of(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  std::error_code ec;
  const auto status = fs::status(*path, ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  Signature s;
  s.size = fs::file_size(*path, ec);
  if (ec) s.size = 0;
  const auto t = fs::last_write_time(*path, ec);
  if (ec) return std::nullopt;
  s.mtime = static_cast<long long>(t.time_since_epoch().count());
  std::ifstream in(*path, std::ios::binary);
  if (in) {
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.bad()) s.digest = linvo::base::sha256_hex(content);
  }
  return s;
}

// A failed lookup and the absence of a config file look the same to the callers: no path.
std::optional<std::string> current_path() {
  auto p = config::ExtensionsConfig::resolve_config_path();
  if (!p.ok() || !*p) return std::nullopt;
  return **p;
}

// init_lock is held through a whole load, `state` only while fields are read or written. Whoever
// needs both takes init_lock first; the reverse order could deadlock.
struct Cache {
  std::mutex init_lock;
  std::mutex state;
  std::optional<std::vector<std::shared_ptr<graph::Tool>>> tools;
  bool initialized = false;
  std::optional<std::string> path;
  std::optional<Signature> signature;
};

Cache& cache() {
  static Cache c;
  return c;
}

bool is_stale() {
  auto& c = cache();
  std::optional<std::string> old_path;
  // The stored values are copied out under the lock, so the file is read and hashed without
  // holding up other users of the cache.
  std::optional<Signature> old_sig;
  {
    std::lock_guard<std::mutex> lock(c.state);
    // A cache that was never filled is not stale; get_cached_mcp_tools() loads it by its own
    // check.
    if (!c.initialized) return false;
    old_path = c.path;
    old_sig = c.signature;
  }
  const auto path = current_path();
  const auto sig = signature_of(path);
  // Comes before the path comparison: if the config file cannot be found now, or could not at
  // loading, the loaded tools stay in use.
  if (!old_sig || !sig) return false;
  if (old_path != path) {
    log(20, "MCP config path changed (" + old_path.value_or("None") + " -> " + path.value_or("None") + "), cache is stale");
    return true;
  }
  if (!(*old_sig == *sig)) {
    log(20, "MCP config content changed (signature " + old_sig->text() + " -> " + sig->text() + "), cache is stale");
    return true;
  }
  return false;
}

}  // namespace

// ---- metadata ----

std::shared_ptr<graph::Tool> tag_mcp_tool(std::shared_ptr<graph::Tool> tool) {
  if (!tool) return tool;
  // The cached tools are tagged when discovered and handed to every assembly, on several threads
  // at once and while other runs' graphs read their metadata: a tagged tool is left untouched.
  if (is_mcp_tool(*tool)) return tool;
  // Metadata that is not an object is replaced, as a key could not be set in it.
  if (!tool->metadata.is_object()) tool->metadata = Json::object();
  tool->metadata[MCP_TOOL_METADATA_KEY] = true;
  return tool;
}

bool is_mcp_tool(const graph::Tool& tool) {
  // Compares with a JSON true, so a missing key, the number 1 or the string "true" does not count
  // as the tag.
  return tool.metadata.is_object() && tool.metadata.value(MCP_TOOL_METADATA_KEY, Json()) == Json(true);
}

// Writes every time, without the early return of tag_mcp_tool(), so it belongs before a tool is
// shared between threads; get_mcp_tools() calls it while it still holds the only use of the tool.
std::shared_ptr<graph::Tool> tag_mcp_routing(std::shared_ptr<graph::Tool> tool, const Json& routing) {
  if (!tool) return tool;
  if (!tool->metadata.is_object()) tool->metadata = Json::object();
  tool->metadata[MCP_TOOL_ROUTING_METADATA_KEY] = routing;
  return tool;
}

std::optional<Json> get_mcp_routing(const graph::Tool& tool) {
  if (!is_mcp_tool(tool)) return std::nullopt;
  const Json r = tool.metadata.value(MCP_TOOL_ROUTING_METADATA_KEY, Json());
  // A missing mode means "off", and "off" is reported as no routing, so callers need not test for
  // it.
  if (!r.is_object() || r.value("mode", Json("off")) == Json("off")) return std::nullopt;
  return r;
}

// ---- parameters ----

Result<ServerParams> build_server_params(const std::string& name, const config::McpServerConfig& server) {
  ServerParams p;
  // An empty type means stdio. Below, only the fields of the chosen transport are copied: a url
  // given to a stdio server has no effect.
  p.transport = server.type.empty() ? "stdio" : server.type;
  if (p.transport == "stdio") {
    if (!server.command || server.command->empty())
      return Error("MCP server '" + name + "' with stdio transport requires 'command' field");
    p.command = server.command;
    p.args = server.args;
    p.env = server.env;
    return p;
  }
  if (p.transport == "sse" || p.transport == "http") {
    if (!server.url || server.url->empty())
      return Error("MCP server '" + name + "' with " + p.transport + " transport requires 'url' field");
    p.url = server.url;
    p.headers = server.headers;
    return p;
  }
  return Error("MCP server '" + name + "' has unsupported transport type: " + p.transport);
}

std::vector<std::pair<std::string, ServerParams>> build_servers_config(const config::ExtensionsConfig& extensions) {
  std::vector<std::pair<std::string, ServerParams>> out;
  const auto enabled = extensions.get_enabled_mcp_servers();
  if (enabled.empty()) {
    log(20, "No enabled MCP servers found");
    return out;
  }
  // A server with unusable settings is logged and left out; the others go on, and the load is not
  // marked as failed for it.
  for (const auto& [name, server] : enabled) {
    auto p = build_server_params(name, *server);
    if (!p.ok()) {
      log(40, "Failed to configure MCP server '" + name + "': " + p.error());
      continue;
    }
    log(20, "Configured MCP server: " + name);
    out.emplace_back(name, std::move(*p));
  }
  return out;
}

// ---- results ----

Result<McpToolResult> convert_call_result(const Json& result) {
  McpToolResult out;
  // A result without content, or one that is not an object, is treated as having no blocks.
  const Json content = result.is_object() ? result.value("content", Json::array()) : Json::array();
  if (content.is_array()) {
    for (const auto& item : content) {
      const std::string type = item.is_object() ? item.value("type", std::string()) : std::string();
      // Gives null when the type is missing, so the key "mime_type" is present in the block either
      // way.
      auto mime = [&](const Json& from) { return from.contains("mimeType") ? from["mimeType"] : Json(); };
      auto starts_image = [](const Json& m) { return m.is_string() && m.get<std::string>().rfind("image/", 0) == 0; };
      if (type == "text") {
        out.content.push_back({{"type", "text"}, {"text", item.value("text", Json(""))}});
      } else if (type == "image") {
        out.content.push_back({{"type", "image"}, {"base64", item.value("data", Json(""))}, {"mime_type", mime(item)}});
      } else if (type == "resource_link") {
        const Json m = mime(item);
        // The MIME type decides the kind of block: "image/png" makes an image, "application/pdf"
        // or no type at all makes a file.
        out.content.push_back({{"type", starts_image(m) ? "image" : "file"}, {"url", item.value("uri", Json(""))}, {"mime_type", m}});
      } else if (type == "resource" && item.contains("resource") && item["resource"].is_object()) {
        const Json& r = item["resource"];
        const Json m = mime(r);
        // Text wins when a resource carries both text and blob; with neither, the whole item is
        // kept as JSON text.
        if (r.contains("text")) out.content.push_back({{"type", "text"}, {"text", r["text"]}});
        else if (r.contains("blob"))
          out.content.push_back({{"type", starts_image(m) ? "image" : "file"}, {"base64", r["blob"]}, {"mime_type", m}});
        else out.content.push_back({{"type", "text"}, {"text", item.dump()}});
      } else {
        // An unknown kind, a malformed resource or an item that is not an object is passed on as
        // its JSON text, so the content is not lost.
        out.content.push_back({{"type", "text"}, {"text", item.dump()}});
      }
    }
  }
  // The text blocks become the error message, joined by newlines: "a" and "b" give "a\nb". Unknown
  // items count too, having been turned into text above. Without a text block, the converted
  // content is dumped as JSON.
  if (result.is_object() && result.value("isError", Json(false)) == Json(true)) {
    std::string text;
    bool any = false;
    for (const auto& b : out.content)
      if (b.value("type", std::string()) == "text") {
        text += (any ? "\n" : "") + (b["text"].is_string() ? b["text"].get<std::string>() : b["text"].dump());
        any = true;
      }
    return Error(any ? text : out.content.dump());
  }
  // A null is treated like a missing key and leaves the artifact at its default.
  if (result.is_object() && result.contains("structuredContent") && !result["structuredContent"].is_null())
    out.artifact = {{"structured_content", result["structuredContent"]}};
  return out;
}

graph::ToolOutput mcp_tool_output(const McpToolResult& result, const std::string& call_id, const std::string& tool_name) {
  graph::ToolOutput out;
  out.message = graph::tool_message(result.content, call_id, tool_name);
  // The key is set whether or not the server sent structured content.
  out.message["artifact"] = result.artifact;
  return out;
}

// ---- interceptors ----

McpCallHandler chain_interceptors(const std::vector<McpInterceptor>& interceptors, McpCallHandler innermost) {
  McpCallHandler handler = std::move(innermost);
  // Wraps from the last to the first, so the first in the list ends up outermost. With [A, B], B
  // is put around the innermost handler and A around B; a request passes A, B, innermost, and the
  // result returns through B, then A. An empty list gives the innermost handler itself.
  for (auto it = interceptors.rbegin(); it != interceptors.rend(); ++it)
    handler = [interceptor = *it, next = handler](McpCallRequest request) { return intercepted(interceptor, next, std::move(request)); };
  return handler;
}

// ---- loading ----

Result<McpLoadReport> get_mcp_tools() {
  LINVO_ASSIGN_OR_RETURN(config::ExtensionsConfig ext, config::ExtensionsConfig::from_file());
  auto servers = build_servers_config(ext);
  McpLoadReport report;
  if (servers.empty()) {
    log(20, "No enabled MCP servers configured");
    return report;
  }
  log(20, "Initializing MCP client with " + std::to_string(servers.size()) + " server(s)");
  std::map<std::string, std::string> oauth_headers;
  // Sized once, before the coroutines start: each keeps a reference to its element, which growing
  // the vector would invalidate.
  std::vector<Discovered> found(servers.size());
  // The discoveries are spawned detached and refer to `servers` and `found`, so this call must not
  // return before they have ended; `found` is read right after it.
  auto ran = net::run_to_end([&]() -> asio::awaitable<void> {
    // The token replaces a configured Authorization header. It is written into `servers` itself,
    // so the tools built below from the same params carry it too. Stdio servers send no headers
    // and are left out.
    oauth_headers = co_await get_initial_oauth_headers(ext);
    for (auto& [name, p] : servers)
      if (auto h = oauth_headers.find(name); h != oauth_headers.end() && (p.transport == "sse" || p.transport == "http"))
        p.headers["Authorization"] = h->second;
    auto ex = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < servers.size(); ++i)
      asio::co_spawn(ex, discover(servers[i].second, found[i]), asio::detached);
  });
  const auto interceptors = load_interceptors(ext);
  if (!ran.ok()) {
    log(40, "Failed to load MCP tools: " + ran.error());
    report.failed = true;
    return report;
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    // One server that fails does not hold back the tools of the others, but the report is marked,
    // which matters to initialize_mcp_tools() when nothing at all was loaded.
    if (!found[i].tools) {
      log(30, "Skipping MCP server '" + servers[i].first + "' after tool discovery failed: " + found[i].failure);
      report.failed = true;
    } else {
      total += found[i].tools->size();
    }
  }
  log(20, "Successfully loaded " + std::to_string(total) + " tool(s) from MCP servers");

  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (!found[i].tools) continue;
    const std::string& server = servers[i].first;
    const ServerParams& params = servers[i].second;
    const config::McpServerConfig* entry = ext.find_server(server);
    for (const auto& t : *found[i].tools) {
      const std::string tool = t.is_object() && t.contains("name") && t["name"].is_string() ? t["name"].get<std::string>() : "";
      // The server's name as a prefix keeps apart tools that two servers call the same. The joined
      // name is what gets checked, so a space in the server's name drops all of its tools.
      const std::string name = server + "_" + tool;
      if (!valid_tool_name(name)) {
        log(30, "Dropping MCP tool from server '" + server + "' with invalid name " + quoted(name) +
                    ": tool names must match ^[A-Za-z0-9_-]+$. A name outside this charset cannot be bound as a function "
                    "tool and could forge prompt structure when listed as a deferred tool.");
        continue;
      }
      // The entry's own value in seconds, else the default. Only the remote tools use this; a
      // pooled tool gets the entry's optional value as it is, so there an unset limit stays unset.
      const std::chrono::milliseconds timeout =
          entry && entry->tool_call_timeout ? millis_of(*entry->tool_call_timeout)
                                            : std::chrono::duration_cast<std::chrono::milliseconds>(DEFAULT_TOOL_CALL_TIMEOUT);
      // A missing schema, or one that is not an object, becomes an empty object; the tool itself
      // is kept.
      Json schema = t.value("inputSchema", Json::object());
      if (!schema.is_object()) schema = Json::object();
      const Json description = t.value("description", Json(""));
      const std::string text = description.is_string() ? description.get<std::string>() : "";
      std::shared_ptr<graph::Tool> obj;
      if (params.transport == "stdio") {
        obj = make_pooled_tool(name, server, tool, text, schema, params, interceptors,
                               entry ? entry->tool_call_timeout : std::nullopt);
      } else {
        obj = std::make_shared<McpRemoteTool>(name, server, tool, text, schema, params, timeout, interceptors);
      }
      tag_mcp_tool(obj);
      // Looked up by the server's own tool name, not by the prefixed one.
      const config::EffectiveRouting routing = config::resolve_effective_mcp_routing(entry, tool);
      // "off" is not stored, since get_mcp_routing() reads missing routing in the same way.
      if (routing.mode != "off")
        tag_mcp_routing(obj, Json{{"mode", routing.mode}, {"priority", routing.priority}, {"keywords", routing.keywords}});
      report.tools.push_back(std::move(obj));
    }
  }
  return report;
}

std::vector<std::shared_ptr<graph::Tool>> initialize_mcp_tools() {
  auto& c = cache();
  // Held for the whole load, so callers arriving together start one discovery: the rest wait here
  // and then find the cache filled by the check below.
  std::lock_guard<std::mutex> init(c.init_lock);
  {
    std::lock_guard<std::mutex> lock(c.state);
    if (c.initialized) {
      log(20, "MCP tools already initialized");
      return c.tools.value_or(std::vector<std::shared_ptr<graph::Tool>>{});
    }
  }
  log(20, "Initializing MCP tools...");
  auto loaded = get_mcp_tools();
  if (!loaded.ok()) {
    // Nothing is stored on this path, so the next call loads again.
    log(40, "Failed to lazy-initialize MCP tools: " + loaded.error());
    return {};
  }
  // A discovery that failed and left nothing is not kept: the next agent build tries again.
  if (loaded->failed && loaded->tools.empty()) return {};
  const auto path = current_path();
  {
    // Tools, flag, path and signature change under one lock, so is_stale() never compares values
    // from two different loads.
    std::lock_guard<std::mutex> lock(c.state);
    c.tools = loaded->tools;
    c.initialized = true;
    c.path = path;
    c.signature = signature_of(path);
  }
  log(20, "MCP tools initialized: " + std::to_string(loaded->tools.size()) + " tool(s) loaded (config path: " +
              path.value_or("None") + ")");
  return loaded->tools;
}

std::vector<std::shared_ptr<graph::Tool>> get_cached_mcp_tools() {
  // Called before `state` is taken, because is_stale() and the reset lock it themselves and a
  // std::mutex cannot be locked twice by one thread.
  if (is_stale()) {
    log(20, "MCP cache is stale, resetting for re-initialization...");
    reset_mcp_tools_cache();
  }
  {
    auto& c = cache();
    std::lock_guard<std::mutex> lock(c.state);
    // The list is copied but the tools in it are shared. If another thread fills the cache between
    // this check and the load, initialize_mcp_tools() notices it in its own check.
    if (c.initialized) return c.tools.value_or(std::vector<std::shared_ptr<graph::Tool>>{});
  }
  log(20, "MCP tools not initialized, performing lazy initialization...");
  return initialize_mcp_tools();
}

// Drops only the cache's references: a graph that still holds tools from the old list keeps them
// alive.
void reset_mcp_tools_cache() {
  auto& c = cache();
  {
    std::lock_guard<std::mutex> lock(c.state);
    c.tools.reset();
    c.initialized = false;
    c.path.reset();
    c.signature.reset();
  }
  // The fields are cleared first and the lock is released, so a caller arriving while the pool
  // closes is not blocked on `state` and does not get the old list.
  close_pool_and_reset();
  log(20, "MCP tools cache reset");
}

}  // namespace kestrum::mcp
