// Module "mcp": an administrator reads and replaces the MCP server section of the extensions
// document. Every value that may hold a credential is masked on the way out, and a masked value
// sent back keeps the stored one, so toggling a server never wipes its secrets.
#include <mutex>
#include <set>

#include "base/unicode.hpp"
#include "sidecar/gateway/http/body.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/routers/caller.hpp"
#include "sidecar/gateway/routers/extensions_document.hpp"
#include "sidecar/gateway/routers/stock_request.hpp"
#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/kestrum/config/environment.hpp"
#include "sidecar/kestrum/mcp/mcp_tools.hpp"

namespace kestrum::gateway::routers {

namespace mcp_routes {

using OJson = nlohmann::ordered_json;
using linvo::base::Error;
using linvo::base::Result;

constexpr const char* kLogger = "kestrum.gateway.routers.mcp";
// The mask functions write this marker and merge_masked_map and merge_extra look for it, so both
// sides have to share the one constant. The refusal messages spell the marker out in their own
// text.
constexpr const char* kMasked = "***";

// ---- sensitive keys ----

std::string normalize_key(const std::string& key) {
  // Brings the spellings of a key to lower-case words joined by single underscores: "clientSecret"
  // gives "client_secret", "APIKey" gives "api_key" and "X-API-Key" gives "x_api_key". The first
  // pass splits "APIKey" before "Key"; the second is needed for "accessKEY", where no lower-case
  // letter follows the K.
  std::string a;  // "_" before a capitalised word that follows any character
  for (std::size_t i = 0; i < key.size(); ++i) {
    // The cast to unsigned char is required: the character functions are undefined for negative
    // char values, which bytes outside ASCII can be.
    const bool cap_word = std::isupper(static_cast<unsigned char>(key[i])) && i + 1 < key.size() &&
                          std::islower(static_cast<unsigned char>(key[i + 1]));
    if (i > 0 && cap_word) a += '_';
    a += key[i];
  }
  std::string b;  // "_" between a lower-case letter or digit and an upper-case letter
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i > 0 && std::isupper(static_cast<unsigned char>(a[i])) &&
        (std::islower(static_cast<unsigned char>(a[i - 1])) || std::isdigit(static_cast<unsigned char>(a[i - 1]))))
      b += '_';
    b += a[i];
  }
  std::string c;
  for (char ch : b) {
    const char l = linvo::base::ascii_lower(ch);
    // Everything but ASCII letters and digits becomes an underscore, and a run of them collapses
    // into one, so "X-API-_Key" from the first pass still ends up with single separators.
    const bool keep = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9');
    if (keep) c += l;
    else if (c.empty() || c.back() != '_') c += '_';
  }
  // Outer underscores go, so "__token__" becomes "token". A key with no letter or digit leaves
  // nothing and gives the empty string, which matches no sensitive word.
  const auto first = c.find_first_not_of('_');
  if (first == std::string::npos) return "";
  return c.substr(first, c.find_last_not_of('_') - first + 1);
}

// Decides by the key's name alone, on whole words: "github_token" matches through "token", while
// "max_tokens" and "tokenizer" do not. mask_deep and merge_extra both rely on this answer, so a
// change to the word list alters what is masked and what may be restored together.
bool is_sensitive_key(const std::string& key) {
  static const std::set<std::string> words{"api_key", "apikey",     "access_key", "private_key",  "client_secret",
                                           "secret",  "token",      "password",   "passwd",       "credential",
                                           "credentials", "authorization", "bearer"};
  const std::string n = normalize_key(key);
  // A word matches at underscore boundaries; the two-part words span one boundary.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= n.size()) {
    const auto end = n.find('_', start);
    parts.push_back(n.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (words.count(parts[i])) return true;
    // Joins neighbouring parts to find the two-part words: "x_api_key" splits into x, api and key,
    // and matches at "api" + "_" + "key".
    if (i + 1 < parts.size() && words.count(parts[i] + "_" + parts[i + 1])) return true;
  }
  return false;
}

// ---- the server model ----

const std::vector<std::string>& server_fields() {
  // Keys listed here are handled by name in mask_server and merge_server; any other key goes
  // through the generic path that judges it by its name. Adding a field here takes it out of that
  // path, so it then needs its own default in full_server and, if it holds secrets, its own
  // masking and merging.
  static const std::vector<std::string> f{"enabled", "type",  "command", "args",  "env",   "url",
                                          "headers", "oauth", "description", "routing", "tools", "tool_call_timeout"};
  return f;
}
bool is_server_field(const std::string& k) {
  const auto& f = server_fields();
  return std::find(f.begin(), f.end(), k) != f.end();
}

// Lays the given values over the defaults. Since the JSON type is ordered, an overridden key keeps
// its default position and unknown keys follow at the end. The argument must be an object, which
// full_server checks; an explicit null replaces the default.
OJson full_oauth(const OJson& o) {
  OJson out{{"enabled", true},
            {"token_url", ""},
            {"grant_type", "client_credentials"},
            {"client_id", nullptr},
            {"client_secret", nullptr},
            {"refresh_token", nullptr},
            {"scope", nullptr},
            {"audience", nullptr},
            {"token_field", "access_token"},
            {"token_type_field", "token_type"},
            {"expires_in_field", "expires_in"},
            {"default_token_type", "Bearer"},
            {"refresh_skew_seconds", 60},
            {"extra_token_params", OJson::object()}};
  for (auto it = o.begin(); it != o.end(); ++it) out[it.key()] = it.value();
  return out;
}

OJson full_routing(const OJson& r) {
  OJson out{{"mode", "off"}, {"priority", 0}, {"keywords", OJson::array()}};
  // Null or any other non-object gives the plain defaults; full_server uses this to build its own
  // default by passing a null value.
  if (!r.is_object()) return out;
  for (auto it = r.begin(); it != r.end(); ++it) out[it.key()] = it.value();
  // Holds the priority within 0 to 100: 250 becomes 100 and -5 becomes 0. A fractional number is
  // cut to an integer first, so 7.9 becomes 7.
  if (out["priority"].is_number()) out["priority"] = std::clamp<std::int64_t>(out["priority"].get<std::int64_t>(), 0, 100);
  return out;
}

// Every field with its default, then the extra keys as stored.
OJson full_server(const OJson& s) {
  OJson out{{"enabled", true},       {"type", "stdio"},        {"command", nullptr}, {"args", OJson::array()},
            {"env", OJson::object()}, {"url", nullptr},         {"headers", OJson::object()},
            {"oauth", nullptr},       {"description", ""},      {"routing", full_routing(OJson())},
            {"tools", OJson::object()}, {"tool_call_timeout", nullptr}};
  // Given keys win over the defaults, even when null, so the nested blocks are completed only
  // afterwards: oauth just when it is an object, as null means there is none, and routing in every
  // case.
  for (auto it = s.begin(); it != s.end(); ++it) out[it.key()] = it.value();
  if (out["oauth"].is_object()) out["oauth"] = full_oauth(out["oauth"]);
  out["routing"] = full_routing(out["routing"]);
  return out;
}

OJson mask_deep(const OJson& v) {
  if (v.is_object()) {
    OJson out = OJson::object();
    // A sensitive key hides its whole value, whatever its type, without descending into it. Other
    // keys are searched further down, so {"auth": {"token": "t1", "user": "a"}} keeps "user" and
    // masks only "token".
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = is_sensitive_key(it.key()) ? OJson(kMasked) : mask_deep(it.value());
    return out;
  }
  if (v.is_array()) {
    OJson out = OJson::array();
    for (const auto& item : v) out.push_back(mask_deep(item));
    return out;
  }
  return v;
}

OJson mask_server(const OJson& stored) {
  // Filling in the defaults first guarantees that env, headers and oauth exist for the lookups
  // below, and gives the reader the same set of fields for each server.
  OJson s = full_server(stored);
  // Every value is masked here regardless of its key, because variable and header names are free
  // text and the word list could miss one.
  for (const char* map : {"env", "headers"})
    if (s[map].is_object())
      for (auto it = s[map].begin(); it != s[map].end(); ++it) it.value() = kMasked;
  // These two secrets are shown as null, not as the marker, whether or not one is stored.
  // merge_server is the counterpart: it reads null as "keep the stored value" and an empty string
  // as "clear it".
  if (s["oauth"].is_object()) {
    s["oauth"]["client_secret"] = nullptr;
    s["oauth"]["refresh_token"] = nullptr;
  }
  for (auto it = s.begin(); it != s.end(); ++it)
    if (!is_server_field(it.key())) it.value() = is_sensitive_key(it.key()) ? OJson(kMasked) : mask_deep(it.value());
  return s;
}

OJson masked_servers(const OJson& servers) {
  OJson out = OJson::object();
  if (servers.is_object())
    for (auto it = servers.begin(); it != servers.end(); ++it) out[it.key()] = mask_server(it.value());
  return out;
}

// ---- validation ----

std::set<std::string> stdio_allowlist() {
  // The built-in names are always present; the environment variable can only add to them. With
  // "node, ,python" the result is node, npx, python and uvx: items are trimmed and blank ones
  // skipped.
  std::set<std::string> allowed{"npx", "uvx"};
  if (auto extra = config::current_environment().get_non_empty("KESTRUM_MCP_STDIO_COMMAND_ALLOWLIST")) {
    std::string_view rest = *extra;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string item(linvo::base::unicode_trim(rest.substr(0, comma)));
      if (!item.empty()) allowed.insert(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return allowed;
}

// Returns the refusal text, or none when the server may be stored. Only stdio servers are checked,
// and a missing type counts as stdio, in line with the default in full_server. The enabled flag
// plays no part, so a disabled server has to pass as well.
std::optional<std::string> check_stdio(const std::string& name, const OJson& server) {
  std::string type = linvo::base::ascii_lower(server.contains("type") && server["type"].is_string() ? server["type"].get<std::string>() : "stdio");
  if (type != "stdio") return std::nullopt;
  const std::string command = server.contains("command") && server["command"].is_string() ? server["command"].get<std::string>() : "";
  if (linvo::base::unicode_trim(command).empty())
    return "MCP server '" + name + "' with stdio transport requires a command.";
  // Refuses outer white space, path separators, shell characters and inner blanks, so "npx -y"
  // fails here. As this runs before the allowlist, an allowlist entry that is itself a path can
  // never match.
  const bool single = std::string(linvo::base::unicode_trim(command)) == command &&
                      command.find_first_of("/\\;|&$<>`\n\r \t\f\v") == std::string::npos;
  if (!single)
    return "MCP server '" + name + "' command must be a single executable name; put parameters in args instead.";
  const auto allowed = stdio_allowlist();
  if (!allowed.count(command)) {
    std::string list;
    for (const auto& a : allowed) list += (list.empty() ? "" : ", ") + a;
    return "MCP server '" + name + "' uses disallowed stdio command '" + command + "'. Allowed commands: " + list +
           ". Configure KESTRUM_MCP_STDIO_COMMAND_ALLOWLIST to extend this list.";
  }
  return std::nullopt;
}

// The request's servers, type-checked; problems go to the issues.
OJson read_update(const http::Request& req, linvo::base::ValidationIssues& issues) {
  OJson servers = OJson::object();
  auto body = http::read_json_body(req, issues);
  // An empty object is returned on failure too, and it looks just like a valid request for no
  // servers. The caller must therefore look at the issues before using the result.
  if (!body) return servers;
  linvo::base::ObjectReader r(issues, *body, {std::string("body")});
  if (!r.is_mapping()) return servers;
  if (!r.has("mcp_servers")) {
    issues.add(r.at("mcp_servers"), "Field required", "missing");
    return servers;
  }
  r.entries("mcp_servers", [&](const std::string& name, const linvo::base::VJson& v, const linvo::base::FieldPath& at) {
    linvo::base::ObjectReader s(issues, v, at);
    if (!s.is_mapping()) return;
    // The locals from here on exist only so that the reader can check types; their values are
    // dropped. What is passed on is the entry as it was sent, which lets merge_server tell a field
    // that was left out from one sent with its default value.
    bool enabled = true;
    std::optional<std::string> command, url, description;
    std::vector<std::string> args;
    std::map<std::string, std::string> env, headers;
    std::string type = "stdio";
    s.boolean("enabled", enabled);
    s.choice("type", type, {"stdio", "sse", "http"});
    s.string("command", command);
    s.string_list("args", args);
    s.string_map("env", env);
    s.string("url", url);
    s.string_map("headers", headers);
    s.string("description", description);
    std::optional<double> timeout;
    s.number("tool_call_timeout", timeout);
    if (const auto* routing = s.get("routing"); routing && !routing->is_null()) {
      linvo::base::ObjectReader rr(issues, *routing, s.at("routing"));
      std::string mode = "off";
      std::int64_t priority = 0;
      std::vector<std::string> keywords;
      rr.choice("mode", mode, {"off", "prefer"});
      rr.integer("priority", priority);
      rr.string_list("keywords", keywords);
      // Called for the routing block only. The server object has no such call, and its extra keys
      // travel on in the copied entry to be merged by merge_extra.
      rr.forbid_unread();
    }
    // Null is accepted for oauth, being the value full_server gives a server without it. The check
    // on tools below has no such exception, since its default is an empty object.
    if (const auto* o = s.get("oauth"); o && !o->is_null() && !o->is_object())
      issues.add(s.at("oauth"), "Input should be a valid dictionary", "dict_type");
    if (const auto* t = s.get("tools"); t && !t->is_object())
      issues.add(s.at("tools"), "Input should be a valid dictionary", "dict_type");
    // Goes through text to convert the reader's JSON type into the ordered one used for the
    // document.
    servers[name] = OJson::parse(v.dump());
  });
  return servers;
}

// ---- merging ----

Result<OJson> merge_masked_map(const OJson& sent, const OJson& stored, const char* what) {
  // The result holds only the keys that were sent, so leaving one out deletes it. With {A: x, B:
  // y} stored, sending {A: "***", C: z} gives {A: x, C: z}.
  OJson out = OJson::object();
  for (auto it = sent.begin(); it != sent.end(); ++it) {
    if (it.value() == kMasked) {
      // Without a stored value there is nothing to restore, and the marker itself would be saved
      // as the credential; the request fails instead.
      if (!stored.is_object() || !stored.contains(it.key()))
        return Error(std::string("Cannot set ") + what + " '" + it.key() + "' to masked value '***'; provide a real value.");
      out[it.key()] = stored[it.key()];
    } else {
      out[it.key()] = it.value();
    }
  }
  return out;
}

Result<OJson> merge_extra(const std::string& key, const OJson& sent, const OJson* stored) {
  // The marker counts only under a sensitive key, the same test by which mask_deep sets it; under
  // another key "***" is an ordinary value.
  if (sent == kMasked && is_sensitive_key(key)) {
    if (!stored)
      return Error("Cannot set extra config key '" + key + "' to masked value '***'; provide a real value.");
    return *stored;
  }
  // Descends in step with the stored object, so a marker deep inside finds its own counterpart.
  // Nested keys that were not sent are dropped, unlike the extra keys at server level, which
  // merge_server puts back.
  if (stored && sent.is_object() && stored->is_object()) {
    OJson out = OJson::object();
    for (auto it = sent.begin(); it != sent.end(); ++it) {
      const OJson* s = stored->contains(it.key()) ? &(*stored)[it.key()] : nullptr;
      LINVO_ASSIGN_OR_RETURN(out[it.key()], merge_extra(it.key(), it.value(), s));
    }
    return out;
  }
  // Items have no name, so position is the only link between a sent item and its stored one; they
  // are paired only when both arrays have the same length.
  if (stored && sent.is_array() && stored->is_array() && sent.size() == stored->size()) {
    OJson out = OJson::array();
    for (std::size_t i = 0; i < sent.size(); ++i) {
      LINVO_ASSIGN_OR_RETURN(OJson item, merge_extra(key, sent[i], &(*stored)[i]));
      out.push_back(std::move(item));
    }
    return out;
  }
  return sent;
}

Result<OJson> merge_server(const OJson& sent, const OJson& stored) {
  // Starts from what was sent, so type, command, args, url, env, headers and oauth do not come
  // back when left out; full_server then gives them defaults. put_config relies on this for type
  // and command, as check_stdio has seen only the sent values.
  OJson out = sent;
  if (sent.contains("env") && sent["env"].is_object()) {
    LINVO_ASSIGN_OR_RETURN(out["env"], merge_masked_map(sent["env"], stored.value("env", OJson::object()), "env key"));
  }
  if (sent.contains("headers") && sent["headers"].is_object()) {
    LINVO_ASSIGN_OR_RETURN(out["headers"],
                           merge_masked_map(sent["headers"], stored.value("headers", OJson::object()), "header"));
  }
  if (sent.contains("oauth") && sent["oauth"].is_object() && stored.contains("oauth") && stored["oauth"].is_object()) {
    for (const char* secret : {"client_secret", "refresh_token"}) {
      const OJson v = sent["oauth"].value(secret, OJson());
      // A missing secret is treated like null and takes the stored one, an empty string clears it
      // to null, and any other value stays as sent.
      if (v.is_null()) out["oauth"][secret] = stored["oauth"].value(secret, OJson());
      else if (v == "") out["oauth"][secret] = nullptr;
    }
  }
  for (const char* kept : {"routing", "tools"})
    if (!sent.contains(kept) && stored.contains(kept)) out[kept] = stored[kept];
  // Extra keys that were left out are restored, so a client that knows only the named fields does
  // not erase them. It also means that omission cannot remove such a key.
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    if (is_server_field(it.key())) continue;
    if (!sent.contains(it.key())) out[it.key()] = it.value();
  }
  for (auto it = sent.begin(); it != sent.end(); ++it) {
    if (is_server_field(it.key())) continue;
    // The contains test has to come first: indexing a const JSON object with an absent key is
    // undefined.
    const OJson* s = stored.contains(it.key()) ? &stored[it.key()] : nullptr;
    LINVO_ASSIGN_OR_RETURN(out[it.key()], merge_extra(it.key(), it.value(), s));
  }
  return out;
}

http::Handler admin_only(http::SyncHandler h) {
  // The admin test runs inside the handler given to require_auth, so authentication comes before
  // it. Each route of this module is wrapped this way.
  return auth::require_auth([h = std::move(h)](http::Request& r) {
    if (!is_admin(r)) return http::detail_response(403, "Admin privileges required to manage MCP configuration.");
    return h(r);
  });
}

std::mutex& update_lock() {
  // A function-local static is initialised once, even when several threads arrive first together.
  // The mutex covers only the updates made by put_config in this process.
  static std::mutex mu;
  return mu;
}

http::Response get_config(http::Request&) {
  // Reads the loaded configuration, whereas put_config merges against the document read from its
  // path. A missing section gives an empty object, and masked_servers does the same for one that
  // is not an object.
  const OJson source = config::get_extensions_config()->source.get();
  const OJson servers = source.is_object() && source.contains("mcpServers") ? source["mcpServers"] : OJson::object();
  return ordered_answer(200, OJson{{"mcp_servers", masked_servers(servers)}});
}

http::Response put_config(http::Request& req) {
  linvo::base::ValidationIssues issues;
  const OJson sent = read_update(req, issues);
  // Type problems and disallowed commands are answered before the lock is taken and before the
  // document is read.
  if (!issues.empty()) return http::validation_response(issues);
  for (auto it = sent.begin(); it != sent.end(); ++it)
    if (auto refused = check_stdio(it.key(), it.value())) return http::detail_response(400, *refused);

  // Held until the function returns, so that reading, merging and writing form one step. Without
  // it, two updates could start from the same document and the later write would discard the
  // earlier one.
  std::lock_guard lock(update_lock());
  const std::string path = extensions_document_path(kLogger);
  auto stored = read_extensions_document(path);
  if (!stored) return http::detail_response(500, "Failed to update MCP configuration: " + stored.error());
  const OJson stored_servers =
      stored->contains("mcpServers") && (*stored)["mcpServers"].is_object() ? (*stored)["mcpServers"] : OJson::object();
  OJson servers = OJson::object();
  // Only servers in the request reach the new section, so one that is left out is removed. A
  // refused merge returns before anything is written, leaving the document as it was.
  for (auto it = sent.begin(); it != sent.end(); ++it) {
    if (!stored_servers.contains(it.key())) {
      servers[it.key()] = full_server(it.value());
      continue;
    }
    auto merged = merge_server(it.value(), stored_servers[it.key()]);
    if (!merged) return http::detail_response(400, merged.error());
    servers[it.key()] = full_server(*merged);
  }
  // Other top-level keys are carried over as stored. The two sections left out here are added
  // last: the servers from the merge, and the skills from the loaded states, not from the document
  // just read.
  OJson doc = OJson::object();
  for (auto it = stored->begin(); it != stored->end(); ++it)
    if (it.key() != "mcpServers" && it.key() != "skills") doc[it.key()] = it.value();
  doc["mcpServers"] = servers;
  doc["skills"] = loaded_skill_states();
  if (auto w = write_extensions_document(path, doc); !w)
    return http::detail_response(500, "Failed to update MCP configuration: " + w.error());
  http::log_line(kLogger, http::LogLevel::info, "MCP configuration updated and saved to: " + path);
  // The answer goes through get_config, so the caller gets the masked form and never the secrets
  // just merged in.
  http::Response reply = get_config(req);
  // Reached only after a successful write, so a refused or failed update leaves the cached tools
  // alone.
  mcp::reset_mcp_tools_cache();
  return reply;
}

}  // namespace mcp_routes

void mount_mcp_config(http::App& app, const services::RuntimeAccess&) {
  using namespace mcp_routes;
  app.add_route({"GET"}, "/api/mcp/config", admin_only(get_config));
  app.add_route({"PUT"}, "/api/mcp/config", admin_only(put_config));
  // Clears the cache without touching the document or taking the update lock.
  app.add_route({"POST"}, "/api/mcp/cache/reset", admin_only([](http::Request&) {
    mcp::reset_mcp_tools_cache();
    return ordered_answer(200, OJson{{"success", true}, {"message", "MCP tools cache reset. Tools will reload on next use."}});
  }));
}

}  // namespace kestrum::gateway::routers
