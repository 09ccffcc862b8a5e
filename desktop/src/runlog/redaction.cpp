#include "desktop/src/runlog/redaction.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"

namespace linvo::app::runlog {

namespace {

// Keys compared after normalisation (ASCII letters and digits only, lower-cased). The first
// eleven name the credentials of the program and its peers; the rest name the other secrets that
// reach logs in practice (passwords, cookies, login codes, header forms of keys).
constexpr std::array<std::string_view, 20> kSensitiveKeys = {
    "token",        "apikey",        "mcptoken",       "credential", "accesstoken",
    "bearertoken",  "refreshtoken",  "clientsecret",   "authorization", "internaltoken",
    "connectortoken", "password",    "passwd",         "secret",     "cookie",
    "setcookie",    "smscode",       "idtoken",        "sessiontoken", "xapikey"};

// Each pattern keeps its group 1 and replaces the rest of the match.
const std::vector<base::Regex>& text_patterns() {
  static const std::vector<base::Regex> patterns = [] {
    std::vector<base::Regex> v;
    // An authorization header with the bearer scheme.
    v.push_back(base::Regex::fixed(R"((?i)(authorization\s*[:=]\s*bearer\s+)[A-Za-z0-9._~+/=-]+)"));
    // A named token field, quoted or not, in JSON, header, query or assignment form.
    v.push_back(base::Regex::fixed(
        R"((?i)(["']?(?:internal[_-]?token|mcp[_-]?token|connector[_-]?token|api[_-]?key)["']?\s*[:=]\s*["']?)[^"',}\s]+)"));
    v.push_back(base::Regex::fixed(
        R"((?i)(["']?(?:access[_-]?token|refresh[_-]?token|id[_-]?token|session[_-]?token|client[_-]?secret|password|passwd|sms[_-]?code)["']?\s*[:=]\s*["']?)[^"',}\s&]+)"));
    // A bare bearer credential, as error texts quote it: only a long run with a digit in it, so
    // that prose such as "radio bearer configuration" stays.
    v.push_back(base::Regex::fixed(R"((?i)(\bbearer\s+)(?=[A-Za-z0-9._~+/=-]*[0-9])[A-Za-z0-9._~+/=-]{16,})"));
    // Cookie headers: the whole value up to the end of the line or the closing quote.
    v.push_back(base::Regex::fixed(R"((?i)(["']?\b(?:set-)?cookie["']?\s*[:=]\s*["']?)[^\r\n"']+)"));
    // Credentials in URL query strings.
    v.push_back(base::Regex::fixed(
        R"((?i)([?&](?:access_token|refresh_token|id_token|token|api_key|apikey|key|client_secret|secret|password|code|sig|signature|auth)=)[^&#\s"']+)"));
    // Login codes quoted in text.
    v.push_back(base::Regex::fixed(
        R"((?i)((?:sms\s*code|verification\s*code|验证码|短信码)\s*(?:[:=：]|is|为|是)?\s*["']?)[0-9]{4,8}(?![0-9]))"));
    // Provider keys and signed tokens wherever they stand.
    v.push_back(base::Regex::fixed(R"((\bsk-)[A-Za-z0-9_-]{16,})"));
    v.push_back(base::Regex::fixed(R"(()\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]+)"));
    return v;
  }();
  return patterns;
}

std::string replace_keeping_group1(const base::Regex& re, std::string text) {
  auto matches = re.find_all(text, base::Utf8::trusted);
  if (matches.empty()) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& m : matches) {
    out.append(text, at, m.start() - at);
    if (auto g = m.group(text, 1)) out.append(*g);
    out.append(kRedacted);
    at = m.end();
  }
  out.append(text, at, std::string::npos);
  return out;
}

// Only an object or an array is taken as embedded JSON; a scalar text stays as written.
bool may_hold_json_container(std::string_view s) {
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{' || c == '[';
  }
  return false;
}

void redact_in_place(nlohmann::json& v);

void redact_string(nlohmann::json& v) {
  const std::string& s = v.get_ref<const std::string&>();
  if (may_hold_json_container(s)) {
    auto inner = base::parse_json(s);
    if (inner.ok() && (inner->is_object() || inner->is_array())) {
      redact_in_place(*inner);
      v = base::to_json_text(*inner);
      return;
    }
  }
  std::string redacted = redact_text(s);
  if (redacted != s) v = std::move(redacted);
}

void redact_in_place(nlohmann::json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (is_sensitive_key(it.key())) {
        it.value() = std::string(kRedacted);
      } else {
        redact_in_place(it.value());
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) redact_in_place(e);
  } else if (v.is_string()) {
    redact_string(v);
  }
}

}  // namespace

bool is_sensitive_key(std::string_view key) {
  std::string norm;
  norm.reserve(key.size());
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      norm += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      norm += c;
    }
  }
  for (auto name : kSensitiveKeys)
    if (norm == name) return true;
  return false;
}

std::string redact_text(std::string_view text) {
  std::string out = base::utf8_valid(text) ? std::string(text) : base::utf8_replace_invalid(text);
  for (const auto& re : text_patterns()) out = replace_keeping_group1(re, std::move(out));
  return out;
}

nlohmann::json redact_json_value(const nlohmann::json& value) {
  nlohmann::json copy = value;
  redact_in_place(copy);
  return copy;
}

base::Result<RunLogEntry> runlog_prepare_for_output(RunLogEntry entry, bool redacted) {
  if (redacted) {
    if (auto* llm = std::get_if<LlmPayload>(&entry.payload)) llm->response.thinking = Capped{};
  }
  nlohmann::json v = runlog_entry_to_value(entry);
  redact_in_place(v);
  return runlog_entry_from_value(v);
}

std::string runlog_export_json(const std::vector<RunLogEntry>& entries, const std::optional<std::string>& run_id,
                               bool redacted) {
  std::vector<RunLogEntry> selected;
  for (const auto& e : entries) {
    if (run_id && e.runId != *run_id) continue;
    // An entry that cannot be prepared is left out rather than exported unredacted.
    auto out = runlog_prepare_for_output(e, redacted);
    if (out.ok()) selected.push_back(std::move(out.value()));
  }
  return base::write_as(selected, base::JsonStyle::pretty);
}

}  // namespace linvo::app::runlog
