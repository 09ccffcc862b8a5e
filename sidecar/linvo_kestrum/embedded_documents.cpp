/*
 * Builds the sidecar's two configuration documents, writes them, and puts them back when they
 * drift. Connector and MCP settings come from an environment, are validated and rendered to text;
 * a writer stores that text on disk and then freezes it in a process-wide map keyed by absolute
 * path. Restoration compares the disk with the frozen text and rewrites only what differs. Writers
 * and restoration run under the restoration mutex, while the map has its own lock, taken inside
 * the first; code that needs both has to keep that order.
 */
#include "sidecar/linvo_kestrum/embedded_documents.hpp"

#include <arpa/inet.h>

#include <filesystem>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_layout.hpp"
#include "sidecar/kestrum/config/yaml_document.hpp"
#include "sidecar/linvo_kestrum/surface_fs.hpp"

namespace linvo_kestrum {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;
using linvo::base::Error;
using linvo::base::Result;

namespace {

constexpr const char* kConfigName = "config.yaml";
constexpr const char* kExtensionsName = "extensions_config.json";
constexpr const char* kMcpAuthVar = "LINVO_MCP_AUTHORIZATION_TOKEN";

std::mutex g_frozen_mu;
// The caller must hold g_frozen_mu, since the returned reference points at the shared map itself.
std::map<std::string, std::string>& frozen() {
  static std::map<std::string, std::string> m;
  return m;
}

void freeze(const std::string& path, const std::string& text) {
  std::lock_guard lock(g_frozen_mu);
  frozen()[path] = text;
}

// Gives each file one map key: "/s/./config.yaml" and "/s/x/../config.yaml" both become
// "/s/config.yaml". The clean-up is textual and resolves no symbolic links. A relative path
// depends on the working directory, so a change of directory between freezing and lookup would
// miss the entry.
std::string absolute(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return (ec ? fs::path(p) : a).lexically_normal().string();
}

// The parts of an http URL, as a strict splitter sees them.
struct UrlParts {
  std::string scheme, userinfo, host, port, path, query, fragment;
  bool has_userinfo = false, has_port = false, has_query = false, has_fragment = false, bracketed = false;
};

std::optional<UrlParts> split_url(const std::string& url) {
  UrlParts u;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  u.scheme = url.substr(0, scheme_end);
  std::string rest = url.substr(scheme_end + 3);
  if (auto h = rest.find('#'); h != std::string::npos) {
    u.has_fragment = true;
    u.fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    u.has_query = true;
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "" : rest.substr(slash);
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    u.has_userinfo = true;
    u.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:80" gives host "::1"
  // and port "80". Only a port may follow the closing bracket, so "[::1]x" gives no result.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.bracketed = true;
    u.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      u.has_port = true;
      u.port = after.substr(1);
    }
  } else {
    // Without brackets the last colon starts the port, so a bare "::1" splits into host ":" and
    // port "1", and the loopback test then fails.
    auto colon = authority.rfind(':');
    if (colon != std::string::npos) {
      u.has_port = true;
      u.port = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
    }
    u.host = authority;
  }
  return u;
}

bool valid_port(const std::string& p) {
  // The length limit and the digit scan come before stoi, which throws on empty text and on
  // numbers too large for int. Five digits reach 99999 at most, which the range test then cuts to
  // 65535. Leading zeros pass: "00080" is 80.
  if (p.empty() || p.size() > 5) return false;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
  }
  int v = std::stoi(p);
  return v >= 1 && v <= 65535;
}

// Takes literal addresses only: inet_pton looks up no names, so "localhost" fails, as does the
// short form "127.1". In brackets only the IPv6 loopback ::1 passes.
bool loopback_literal(const UrlParts& u) {
  if (u.bracketed) {
    in6_addr a6{};
    return inet_pton(AF_INET6, u.host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  if (inet_pton(AF_INET, u.host.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

// The path is left unchecked, unlike the MCP URL's, but the port must be written out even when it
// is 80. The test of u comes first because the others dereference it.
Result<void> check_connector_url(const std::string& url) {
  auto u = split_url(url);
  if (!u || u->scheme != "http" || !loopback_literal(*u) || !u->has_port || !valid_port(u->port) ||
      u->has_userinfo || u->has_query || u->has_fragment) {
    return Error{"model connector URL must be a loopback HTTP URL"};
  }
  return {};
}

// The connector profiles differ only in name, token limit and the call kind placed in the default
// headers; they share one URL and one token variable.
OrderedJson connector_profile(const char* name, int max_tokens, const char* call_kind, const std::string& url) {
  OrderedJson p = OrderedJson::object();
  p["name"] = name;
  p["use"] = "linvo_kestrum.models_guard:LinvoGuardedChatDeepSeek";
  p["model"] = "linvo-agent-v1";
  p["api_key"] = "$LINVO_MODEL_CONNECTOR_TOKEN";
  p["api_base"] = url;
  p["base_url"] = url;
  p["max_retries"] = 0;
  p["max_tokens"] = max_tokens;
  p["stream_usage"] = true;
  p["supports_thinking"] = true;
  p["when_thinking_enabled"] = {{"extra_body", {{"thinking", {{"type", "enabled"}}}}}};
  p["when_thinking_disabled"] = {{"extra_body", {{"thinking", {{"type", "disabled"}}}}}};
  p["default_headers"] = {{"X-Linvo-Call-Kind", call_kind}};
  return p;
}

OrderedJson tool(const char* name, const char* group, const char* use, int max_results = 0) {
  OrderedJson t = OrderedJson::object();
  t["name"] = name;
  t["group"] = group;
  t["use"] = use;
  // Zero means "no limit given": the key is left out instead of being written as 0.
  if (max_results > 0) t["max_results"] = max_results;
  return t;
}


// Splits the result in two: the returned text carries a placeholder, while exports receives the
// real header value. Callers may pass one object as both env and exports. If the layout step at
// the end fails, exports has already been changed.
Result<std::string> render_extensions(const Environment& env, Environment& exports) {
  auto url = env.get_trimmed("LINVO_MCP_URL");
  auto token = env.get_trimmed("LINVO_MCP_TOKEN");
  // Both or neither: one value alone is an error, and neither gives a document with no servers but
  // the same skill switches.
  if (url.has_value() != token.has_value()) return Error{"Linvo MCP URL and token must be provided together"};
  OrderedJson doc;
  if (url) {
    LINVO_ASSIGN_OR_RETURN(doc, build_extensions_config(*url, *token));
  } else {
    doc = OrderedJson::object();
    doc["mcpServers"] = OrderedJson::object();
    doc["skills"] = {{"linvo-cat", {{"enabled", true}}}, {"linvo-pet", {{"enabled", false}}}};
  }
  // Every server's header would go into the same variable, so this works for a single
  // Authorization value; build_extensions_config produces one server. A second server with a
  // different token would need its own variable.
  for (auto& [name, server] : doc["mcpServers"].items()) {
    (void)name;
    auto h = server.find("headers");
    if (h == server.end() || !h->is_object()) continue;
    auto a = h->find("Authorization");
    if (a == h->end() || !a->is_string()) continue;
    std::string value = a->get<std::string>();
    if (value.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    // The loader substitutes whole values only, so the variable carries "Bearer " as well.
    exports.set(kMcpAuthVar, value);
    *a = std::string("$") + kMcpAuthVar;
  }
  // Rendering has to follow the replacement above, or the token itself would end up in the text.
  LINVO_ASSIGN_OR_RETURN(std::string text, linvo::base::write_json_layout(doc, linvo::base::document_layout()));
  return text + "\n";
}

// A regular owner-only file whose text, read with CRLF line ends as LF, is `expected`.
bool document_matches(SurfaceFs& sfs, const std::string& path, const SurfaceFs::Stat& st, const std::string& expected) {
  // The kind is tested before reading, so only a regular file is opened. A mode other than 0600
  // counts as drift even when the text is equal.
  if (st.kind != SurfaceFs::Kind::regular || st.mode != 0600) return false;
  auto cur = sfs.read(path);
  if (!cur) return false;
  const std::string& text = *cur;
  std::string normalised;
  normalised.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops '\r' only directly before '\n': "a\r\nb" becomes "a\nb", while a lone '\r' stays and
    // makes the texts differ.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalised.push_back(text[i]);
  }
  return normalised == expected;
}

// The caller must hold the restoration mutex. Documents are handled one after the other and the
// first error ends the run, so config.yaml may already be restored when an error about the
// extensions document is returned.
Result<std::vector<std::string>> reconcile_locked(const std::string& state_dir) {
  auto& sfs = detail::surface_fs();
  std::vector<std::string> drifted;
  for (const char* name : {kConfigName, kExtensionsName}) {
    std::string path = absolute((fs::path(state_dir) / name).string());
    std::string expected;
    // Frozen text wins over a new rendering, so later environment changes do not reach a restored
    // document. Text rendered in the other branches is not frozen here; the next call renders
    // again.
    if (auto f = frozen_document(path)) {
      expected = *f;
    } else if (std::string(name) == kConfigName) {
      LINVO_ASSIGN_OR_RETURN(expected, render_embedded_config(state_dir, kestrum::config::current_environment()));
    } else {
      LINVO_ASSIGN_OR_RETURN(expected, render_extensions(kestrum::config::current_environment(),
                                                         kestrum::config::current_environment()));
    }
    auto st = sfs.lstat(path);
    // lstat describes the link itself, not its target. After the unlink the state is read again,
    // so the name normally counts as missing, fails the match and is written as a regular file.
    if (st.kind == SurfaceFs::Kind::symlink) {
      sfs.unlink(path);
      st = sfs.lstat(path);
    }
    if (document_matches(sfs, path, st, expected)) continue;
    // Links may be replaced here, hence false; the start-up writers pass true. The name joins the
    // result only after its write succeeded.
    LINVO_TRY(write_owner_only(path, expected, false));
    drifted.emplace_back(name);
  }
  return drifted;
}

}  // namespace

Result<OrderedJson> build_extensions_config(const std::string& mcp_url, const std::string& mcp_token) {
  auto u = split_url(mcp_url);
  if (!u || u->scheme != "http" || u->bracketed || u->host != "127.0.0.1" || !u->has_port || !valid_port(u->port) ||
      u->path != "/mcp" || u->has_userinfo || u->has_query || u->has_fragment) {
    return Error{"Linvo MCP URL must be http://127.0.0.1:PORT/mcp"};
  }
  if (mcp_token.find_first_not_of(" \t\r\n") == std::string::npos) {
    return Error{"Linvo MCP token must be supervisor-injected"};
  }
  OrderedJson server = OrderedJson::object();
  server["description"] = "Linvo authoritative CAT domain commands";
  server["enabled"] = true;
  server["headers"] = {{"Authorization", "Bearer " + mcp_token}};
  server["routing"] = {{"keywords", OrderedJson::array({"术语", "客户改动", "规则", "草稿", "CAT"})},
                       {"mode", "prefer"},
                       {"priority", 100}};
  server["transport"] = "http";
  server["url"] = mcp_url;
  OrderedJson doc = OrderedJson::object();
  doc["mcpServers"] = {{"linvo-cat", server}};
  doc["skills"] = {{"linvo-cat", {{"enabled", true}}}, {"linvo-pet", {{"enabled", false}}}};
  return doc;
}

Result<void> assert_summarization_live(const OrderedJson& section) {
  if (!section.is_object()) return Error{"summarization 配置缺失:长会话上下文压缩不得默认关闭"};
  auto enabled = section.find("enabled");
  // Only the boolean true passes; 1 or the string "true" is refused.
  if (enabled == section.end() || !enabled->is_boolean() || !enabled->get<bool>()) {
    return Error{"summarization.enabled 必须为 True(压缩关闭=历史无界增长)"};
  }
  // A single trigger and a list are brought to one form: {"type":"tokens","value":32000} is
  // treated like a list holding it. Nulls are dropped, so [null] is refused as empty, just like a
  // missing key.
  OrderedJson triggers = OrderedJson::array();
  if (auto t = section.find("trigger"); t != section.end()) {
    if (t->is_array()) {
      for (const auto& e : *t) {
        if (!e.is_null()) triggers.push_back(e);
      }
    } else if (!t->is_null()) {
      triggers.push_back(*t);
    }
  }
  if (triggers.empty()) return Error{"summarization.trigger 不得为空:仅写 enabled 不写 trigger,压缩永不触发"};
  for (const auto& e : triggers) {
    if (!e.is_object()) return Error{"summarization.trigger 条目必须为 {type, value} 映射"};
    auto type = e.find("type");
    // Serves the error message only: a missing type reads None, a string appears in single quotes,
    // and another kind appears as its JSON text.
    std::string kind = type == e.end() ? "None" : type->is_string() ? "'" + type->get<std::string>() + "'" : type->dump();
    if (type == e.end() || !type->is_string() || (*type != "tokens" && *type != "messages")) {
      return Error{"summarization.trigger 仅接受 tokens/messages 型(收到 " + kind +
                   ";fraction 需模型 profile,自定义 wire model 恒失效)"};
    }
    auto value = e.find("value");
    // The number kind is tested before the conversion, so "120" and 120.0 fail without get being
    // called. An unsigned value beyond the int64 range turns negative when converted and is
    // refused too.
    bool positive_int = value != e.end() && (value->is_number_integer() || value->is_number_unsigned()) &&
                        value->get<std::int64_t>() > 0;
    if (!positive_int) return Error{"summarization.trigger 的 value 必须为正整数"};
  }
  return {};
}

// Without the connector variables the models list stays empty and the rest of the document is
// unchanged. A URL without a token, or the reverse, is an error.
Result<OrderedJson> build_embedded_config(const std::string& state_dir, const Environment& env) {
  auto url = env.get_trimmed("LINVO_MODEL_CONNECTOR_URL");
  auto token = env.get_trimmed("LINVO_MODEL_CONNECTOR_TOKEN");
  if (url.has_value() != token.has_value()) return Error{"model connector profile must provide all required fields"};
  OrderedJson models = OrderedJson::array();
  if (url) {
    LINVO_TRY(check_connector_url(*url));
    models.push_back(connector_profile("linvo-connector", 65536, "main", *url));
    // The title and summarization sections below refer to this profile and the next by name, so a
    // rename has to be made in both places.
    models.push_back(connector_profile("linvo-connector-title", 512, "title", *url));
    models.push_back(connector_profile("linvo-connector-summarize", 4096, "summarize", *url));
  }
  // Made absolute so that the skills and database paths in the document do not depend on the
  // working directory of whoever reads it.
  const std::string state = absolute(state_dir);
  OrderedJson doc = OrderedJson::object();
  doc["models"] = std::move(models);
  doc["title"] = {{"enabled", true},
                  {"max_chars", 16},
                  {"model_name", "linvo-connector-title"},
                  {"prompt_template",
                   "为下面这次对话生成一个不超过 16 个汉字的简洁标题,概括本次任务主题。只输出标题,不要引号、标点或解释,"
                   "专有名词保留原文。\n用户:{user_msg}\n助手:{assistant_msg}"}};
  doc["summarization"] = {{"enabled", true},
                          {"model_name", "linvo-connector-summarize"},
                          {"trigger", OrderedJson::array({{{"type", "tokens"}, {"value", 32000}},
                                                   {{"type", "messages"}, {"value", 120}}})},
                          {"keep", {{"type", "messages"}, {"value", 10}}},
                          {"trim_tokens_to_summarize", 15564}};
  doc["tool_groups"] = OrderedJson::array();
  for (const char* g : {"web", "file:read", "file:write", "bash"}) doc["tool_groups"].push_back({{"name", g}});
  // Each tool's group has to match a name in tool_groups above.
  doc["tools"] = OrderedJson::array({
      tool("web_search", "web", "kestrum.community.ddg_search.tools:web_search_tool", 5),
      tool("ls", "file:read", "kestrum.sandbox.tools:ls_tool"),
      tool("read_file", "file:read", "kestrum.sandbox.tools:read_file_tool"),
      tool("glob", "file:read", "kestrum.sandbox.tools:glob_tool", 200),
      tool("grep", "file:read", "kestrum.sandbox.tools:grep_tool", 100),
      tool("write_file", "file:write", "kestrum.sandbox.tools:write_file_tool"),
      tool("str_replace", "file:write", "kestrum.sandbox.tools:str_replace_tool"),
      tool("bash", "bash", "kestrum.sandbox.tools:bash_tool"),
  });
  doc["skills"] = {{"path", (fs::path(state) / "skills").string()}, {"deferred_discovery", true}};
  doc["database"] = {{"backend", "sqlite"}, {"sqlite_dir", (fs::path(state) / "data").string()}};
  doc["run_events"] = {{"backend", "db"}};
  doc["stream_bridge"] = {{"type", "memory"}, {"queue_maxsize", 256}};
  doc["memory"] = {{"enabled", false}, {"injection_enabled", false}, {"manager_class", "noop"},
                   {"backend_config", OrderedJson::object()}};
  doc["scheduler"] = {{"enabled", false}};
  doc["sandbox"] = {{"use", "kestrum.sandbox.local:LocalSandboxProvider"}, {"allow_host_bash", true}};
  // Checks the section just built, so an edit to its constants that turns compression off or
  // empties the trigger fails here, before anything is written.
  LINVO_TRY(assert_summarization_live(doc["summarization"]));
  return doc;
}

Result<OrderedJson> build_embedded_config(const std::string& state_dir) {
  return build_embedded_config(state_dir, kestrum::config::current_environment());
}

Result<std::string> render_embedded_config(const std::string& state_dir, const Environment& env) {
  LINVO_ASSIGN_OR_RETURN(OrderedJson doc, build_embedded_config(state_dir, env));
  return kestrum::config::write_yaml_sorted(doc);
}

Result<void> write_owner_only(const std::string& path, const std::string& text, bool refuse_link) {
  auto& sfs = detail::surface_fs();
  // The link has to be caught before the replacement, because a rename puts the new file in the
  // link's place without any error.
  if (refuse_link && sfs.lstat(path).kind == SurfaceFs::Kind::symlink) {
    return detail::file_call_failure("write", path, kFailedPath, detail::error_text(ELOOP));
  }
  return detail::replace_through_temp(sfs, path, text, 0600);
}

Result<std::string> write_embedded_config(const std::string& state_dir) {
  std::error_code ec;
  fs::create_directories(state_dir, ec);
  if (ec) return detail::file_call_failure("create", state_dir, kFailedPath, ec.message());
  LINVO_ASSIGN_OR_RETURN(std::string text, render_embedded_config(state_dir, kestrum::config::current_environment()));
  std::string path = absolute((fs::path(state_dir) / kConfigName).string());
  std::lock_guard lock(detail::restoration_mutex());
  LINVO_TRY(write_owner_only(path, text, true));
  // Freezing comes after the write, so a failed write leaves the earlier frozen text in force. It
  // happens under the restoration mutex, so no restoration can run between the two steps and put
  // the older text back.
  freeze(path, text);
  return path;
}

Result<std::string> build_extensions_document(const Environment& env, Environment& exports) {
  return render_extensions(env, exports);
}

// Uses the current environment as source and target, so the authorization variable becomes
// available there for the placeholder.
Result<std::string> build_extensions_document() {
  auto& env = kestrum::config::current_environment();
  return render_extensions(env, env);
}

Result<std::string> write_embedded_extensions_config(const std::string& state_dir, const Environment& env,
                                                     Environment& exports) {
  std::error_code ec;
  fs::create_directories(state_dir, ec);
  if (ec) return detail::file_call_failure("create", state_dir, kFailedPath, ec.message());
  // exports is filled before the file is written and keeps the value even if the write then fails.
  LINVO_ASSIGN_OR_RETURN(std::string text, render_extensions(env, exports));
  std::string path = absolute((fs::path(state_dir) / kExtensionsName).string());
  std::lock_guard lock(detail::restoration_mutex());
  LINVO_TRY(write_owner_only(path, text, true));
  freeze(path, text);
  return path;
}

Result<std::string> write_embedded_extensions_config(const std::string& state_dir) {
  auto& env = kestrum::config::current_environment();
  return write_embedded_extensions_config(state_dir, env, env);
}

Result<std::vector<std::string>> reconcile_embedded_configs(const std::string& state_dir) {
  std::lock_guard lock(detail::restoration_mutex());
  return reconcile_locked(state_dir);
}

namespace detail {
// For callers that already hold the restoration mutex; reconcile_embedded_configs would try to
// lock it a second time.
Result<std::vector<std::string>> reconcile_embedded_configs_locked(const std::string& state_dir) {
  return reconcile_locked(state_dir);
}

// Only reads, and does not take the restoration mutex itself, so without that lock the answer may
// be outdated when used. A symbolic link gives false, since its kind is not regular.
bool embedded_configs_in_place(const std::string& state_dir) {
  auto& sfs = surface_fs();
  for (const char* name : {kConfigName, kExtensionsName}) {
    const std::string path = absolute((fs::path(state_dir) / name).string());
    // Without a frozen text the restoration renders one, which may fail: leave that to it.
    const auto expected = frozen_document(path);
    if (!expected || !document_matches(sfs, path, sfs.lstat(path), *expected)) return false;
  }
  return true;
}
}  // namespace detail

// Returns a copy made under the lock, so the caller can use it after the map changes. The path
// must be spelled as `absolute` produces it, or nothing is found.
std::optional<std::string> frozen_document(const std::string& path) {
  std::lock_guard lock(g_frozen_mu);
  auto it = frozen().find(path);
  if (it == frozen().end()) return std::nullopt;
  return it->second;
}

// Afterwards a restoration renders from the current environment until a writer freezes text again.
void TEST_clear_frozen_documents() {
  std::lock_guard lock(g_frozen_mu);
  frozen().clear();
}

}  // namespace linvo_kestrum
