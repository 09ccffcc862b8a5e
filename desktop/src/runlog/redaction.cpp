#include "desktop/src/runlog/redaction.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/regex.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "engine/src/parallel_read.hpp"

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

// One secret pattern and the texts that every match of it contains: a text holding none of them
// cannot match, and the pattern is not run on it (almost every text of a log holds none).
// `caseless` literals are compared with the text's ASCII letters lowered, as the pattern's (?i)
// compares them.
struct SecretPattern {
  base::Regex re;
  std::vector<std::string_view> any_of;
  bool caseless = true;
};

// Each pattern keeps its group 1 and replaces the rest of the match.
const std::vector<SecretPattern>& text_patterns() {
  static const std::vector<SecretPattern> patterns = [] {
    std::vector<SecretPattern> v;
    // An authorization header with the bearer scheme.
    v.push_back({base::Regex::fixed(R"((?i)(authorization\s*[:=]\s*bearer\s+)[A-Za-z0-9._~+/=-]+)"), {"authorization"}});
    // A named token field, quoted or not, in JSON, header, query or assignment form.
    v.push_back({base::Regex::fixed(
                     R"((?i)(["']?(?:internal[_-]?token|mcp[_-]?token|connector[_-]?token|api[_-]?key)["']?\s*[:=]\s*["']?)[^"',}\s]+)"),
                 {"token", "key"}});
    v.push_back({base::Regex::fixed(
                     R"((?i)(["']?(?:access[_-]?token|refresh[_-]?token|id[_-]?token|session[_-]?token|client[_-]?secret|password|passwd|sms[_-]?code)["']?\s*[:=]\s*["']?)[^"',}\s&]+)"),
                 {"token", "secret", "passw", "code"}});
    // A bare bearer credential, as error texts quote it: only a long run with a digit in it, so
    // that prose such as "radio bearer configuration" stays.
    v.push_back({base::Regex::fixed(R"((?i)(\bbearer\s+)(?=[A-Za-z0-9._~+/=-]*[0-9])[A-Za-z0-9._~+/=-]{16,})"), {"bearer"}});
    // Cookie headers: the whole value up to the end of the line or the closing quote.
    v.push_back({base::Regex::fixed(R"((?i)(["']?\b(?:set-)?cookie["']?\s*[:=]\s*["']?)[^\r\n"']+)"), {"cookie"}});
    // Credentials in URL query strings.
    v.push_back({base::Regex::fixed(
                     R"((?i)([?&](?:access_token|refresh_token|id_token|token|api_key|apikey|key|client_secret|secret|password|code|sig|signature|auth)=)[^&#\s"']+)"),
                 {"="}});
    // Login codes quoted in text.
    v.push_back({base::Regex::fixed(
                     R"((?i)((?:sms\s*code|verification\s*code|验证码|短信码)\s*(?:[:=：]|is|为|是)?\s*["']?)[0-9]{4,8}(?![0-9]))"),
                 {"code", "验证码", "短信码"}});
    // Provider keys and signed tokens wherever they stand.
    v.push_back({base::Regex::fixed(R"((\bsk-)[A-Za-z0-9_-]{16,})"), {"sk-"}, false});
    v.push_back({base::Regex::fixed(R"(()\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]+)"), {"eyJ"}, false});
    return v;
  }();
  return patterns;
}

// Whether the text holds a character that caseless matching takes for an ASCII letter: the Kelvin
// sign for a "k", the long s for an "s".
bool holds_caseless_stand_in(std::string_view text) {
  return text.find("\xE2\x84\xAA") != std::string_view::npos || text.find("\xC5\xBF") != std::string_view::npos;
}

// Whether the pattern may match the text; `stand_in` is holds_caseless_stand_in(text), looked for
// once per text rather than once per pattern. A text with a stand-in is always searched by the
// caseless patterns.
bool may_match(const SecretPattern& p, std::string_view text, std::string_view lowered, bool stand_in) {
  if (p.caseless && stand_in) return true;
  for (std::string_view lit : p.any_of)
    if ((p.caseless ? lowered : text).find(lit) != std::string_view::npos) return true;
  return false;
}

// Whether some pattern may match the text; the lowered copy is a buffer of the thread's own.
bool any_pattern_may_match(std::string_view text) {
  thread_local std::string lowered;
  lowered.assign(text);
  for (char& c : lowered) c = base::ascii_lower(c);
  const bool stand_in = holds_caseless_stand_in(text);
  for (const auto& p : text_patterns())
    if (may_match(p, text, lowered, stand_in)) return true;
  return false;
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

// The redacted form of one string, or nothing when it stays as it is.
std::optional<std::string> redacted_string(const std::string& s) {
  if (may_hold_json_container(s)) {
    auto inner = base::parse_json(s);
    if (inner.ok() && (inner->is_object() || inner->is_array())) {
      redact_in_place(*inner);
      return base::to_json_text(*inner);
    }
  }
  // Almost every text of a log is valid and holds no pattern's word: it is left without a copy.
  if (base::utf8_valid(s) && !any_pattern_may_match(s)) return std::nullopt;
  std::string redacted = redact_text(s);
  if (redacted != s) return redacted;
  return std::nullopt;
}

void redact_string(nlohmann::json& v) {
  if (auto r = redacted_string(v.get_ref<const std::string&>())) v = std::move(*r);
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

// ---- the entry's members, redacted where they are ----
// Each string is redacted as redact_in_place redacts the string it becomes in the entry's value,
// under the same key. A member that holds a record, a list or a number is never replaced whole:
// no such member of these records has a key that is sensitive.
class RedactStrings final : public base::StringRewrite {
 public:
  std::optional<std::string> string(std::string_view key, const std::string& s) const override {
    if (is_sensitive_key(key)) return std::string(kRedacted);
    return redacted_string(s);
  }
  void value(std::string_view key, nlohmann::json& v) const override {
    if (is_sensitive_key(key)) {
      v = std::string(kRedacted);
    } else {
      redact_in_place(v);
    }
  }
};

// Segment copies per piece of their redaction, at least: about a millisecond's worth.
constexpr std::size_t kPieceSegments = 256;

void redact_entry(RunLogEntry& e) {
  // A whole document's check keeps thousands of segment copies: they are taken out of the walk
  // and redacted in pieces on the piece threads, each as the walk would have redacted it.
  auto* mech = std::get_if<MechanicalPayload>(&e.payload);
  const std::size_t pieces = mech ? engine::pieces_of_at_least(mech->finding_segs.size(), kPieceSegments) : 1;
  if (pieces == 1) {
    base::rewrite_strings(e, RedactStrings{});
    return;
  }
  std::vector<SegSnap> segs = std::exchange(mech->finding_segs, {});
  base::rewrite_strings(e, RedactStrings{});
  engine::run_pieces(pieces, [&](std::size_t k) {
    const RedactStrings redact;
    for (std::size_t i = segs.size() * k / pieces, end = segs.size() * (k + 1) / pieces; i < end; ++i)
      base::rewrite_strings(segs[i], redact);
  });
  mech->finding_segs = std::move(segs);
}

}  // namespace

bool is_sensitive_key(std::string_view key) {
  // Every key of every value passes here: the normalised form is built on the stack, and a key
  // longer than the longest name once normalised is no name.
  constexpr std::size_t kLongest = [] {
    std::size_t n = 0;
    for (auto name : kSensitiveKeys) n = std::max(n, name.size());
    return n;
  }();
  char norm[kLongest];
  std::size_t len = 0;
  for (char c : key) {
    char folded = 0;
    if (c >= 'A' && c <= 'Z') {
      folded = static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      folded = c;
    } else {
      continue;
    }
    if (len == kLongest) return false;
    norm[len++] = folded;
  }
  const std::string_view normalised(norm, len);
  for (auto name : kSensitiveKeys)
    if (normalised == name) return true;
  return false;
}

std::string redact_text(std::string_view text) {
  std::string out = base::utf8_valid(text) ? std::string(text) : base::utf8_replace_invalid(text);
  std::string lowered = base::ascii_lower(out);
  bool stand_in = holds_caseless_stand_in(out);
  for (const auto& p : text_patterns()) {
    if (!may_match(p, out, lowered, stand_in)) continue;
    std::string next = replace_keeping_group1(p.re, out);
    if (next == out) continue;
    out = std::move(next);
    lowered = base::ascii_lower(out);
    stand_in = holds_caseless_stand_in(out);
  }
  return out;
}

std::string redact_text_every_pattern(std::string_view text) {
  std::string out = base::utf8_valid(text) ? std::string(text) : base::utf8_replace_invalid(text);
  for (const auto& p : text_patterns()) out = replace_keeping_group1(p.re, std::move(out));
  return out;
}

nlohmann::json redact_json_value(const nlohmann::json& value) {
  nlohmann::json copy = value;
  redact_in_place(copy);
  return copy;
}

namespace {

void empty_reasoning(RunLogEntry& entry, bool redacted) {
  if (!redacted) return;
  if (auto* llm = std::get_if<LlmPayload>(&entry.payload)) llm->response.thinking = Capped{};
}

}  // namespace

base::Result<RunLogEntry> runlog_prepare_for_output(RunLogEntry entry, bool redacted) {
  empty_reasoning(entry, redacted);
  redact_entry(entry);
  return entry;
}

base::Result<RunLogEntry> runlog_prepare_for_output_as_value(RunLogEntry entry, bool redacted) {
  empty_reasoning(entry, redacted);
  nlohmann::json v = runlog_entry_to_value(entry);
  redact_in_place(v);
  return runlog_entry_from_value(v);
}

std::string runlog_export_json(const std::vector<RunLogEntry>& entries, const std::optional<std::string>& run_id,
                               bool redacted) {
  RunLogExportWriter out(run_id, redacted);
  for (const auto& e : entries)
    if (out.selects(e.runId)) out.add(e);
  return out.finish();
}

RunLogExportWriter::RunLogExportWriter(std::optional<std::string> run_id, bool redacted)
    : run_id_(std::move(run_id)), redacted_(redacted) {
  out_.begin_array();
}

void RunLogExportWriter::add(RunLogEntry entry) {
  auto out = runlog_prepare_for_output(std::move(entry), redacted_);
  if (out.ok()) base::Codec<RunLogEntry>::write(out_, out.value());
}

std::string RunLogExportWriter::finish() {
  out_.end_array();
  return out_.take();
}

}  // namespace linvo::app::runlog
