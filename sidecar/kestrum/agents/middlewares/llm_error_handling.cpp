/*
 * Puts retries, a circuit breaker and a readable reply around the model call. wrap_model_call
 * first asks check_circuit for leave, then awaits the next handler; an error's text is parsed into
 * a ModelErrorInfo, and classify_model_error decides whether another attempt makes sense. If so it
 * sleeps and loops, otherwise it answers with an ai message that explains the failure. The
 * breaker's state is shared by the calls on one instance and guarded by mu_; it moves from closed
 * to open to half open, and back to closed on a success.
 */
#include "sidecar/kestrum/agents/middlewares/llm_error_handling.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/regex.hpp"
#include "base/unicode.hpp"
#include "sidecar/kestrum/config/agent_sections.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"
#include "sidecar/kestrum/agents/middlewares/text.hpp"

namespace kestrum::agents::middlewares {

namespace {

// Plain, case-sensitive substring search, so callers pass text already in lower case.
bool contains_any(const std::string& text, std::initializer_list<const char*> pats) {
  for (const char* p : pats)
    if (text.find(p) != std::string::npos) return true;
  return false;
}

// Looks in the error's own code, then in the body's error.code, then in error.type; null and ""
// count as absent. A body of {"error": {"code": null, "type": "insufficient_quota"}} gives
// "insufficient_quota", and a numeric code 429 gives "429".
std::string code_text(const ModelErrorInfo& e) {
  auto present = [](const Json& v) { return !v.is_null() && !(v.is_string() && v.get<std::string>().empty()); };
  Json c = e.code;
  if (!present(c) && e.body.is_object() && e.body.contains("error") && e.body["error"].is_object()) {
    const Json& err = e.body["error"];
    if (err.contains("code") && present(err["code"])) c = err["code"];
    else if (err.contains("type")) c = err["type"];
  }
  if (!present(c)) return "none";
  return c.is_string() ? c.get<std::string>() : c.dump();
}

// Kinds worth a retry by name alone. chat_client_error assigns several of them, so the spellings
// must match.
const std::set<std::string>& transient_kinds() {
  static const std::set<std::string> k = {"ReadError", "APITimeoutError", "APIConnectionError", "InternalServerError",
                                          "RemoteProtocolError", "StreamChunkTimeoutError"};
  return k;
}

bool is_stream_drop(const ModelErrorInfo& e) { return e.kind == "StreamChunkTimeoutError"; }

// An HTTP date (IMF-fixdate) as Unix milliseconds.
std::optional<std::int64_t> http_date_ms(const std::string& v) {
  std::tm tm{};
  char wd[4], mon[4];
  int day, year, h, m, s;
  // All seven fields must be read. The widths of 3 leave room for the terminating null in the
  // four-byte buffers.
  if (std::sscanf(v.c_str(), "%3s, %d %3s %d %d:%d:%d GMT", wd, &day, mon, &year, &h, &m, &s) != 7) return std::nullopt;
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int mi = -1;
  for (int i = 0; i < 12; ++i)
    if (std::string(mon) == months[i]) mi = i;
  if (mi < 0) return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = mi;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return static_cast<std::int64_t>(timegm(&tm)) * 1000;
}

// The chat client's own failures carry no kind: read what kind of failure each is from its code,
// so that a status the provider may recover from or a connection that failed is retried, and a
// status's JSON body gives its error code. A stream that ended cleanly without its last chunk is
// no transport failure: it stays generic. The message stays the whole text.
bool chat_client_error(const linvo::base::Error& err, ModelErrorInfo& e) {
  // Every path that returns false does so before `e` is changed, so read_model_error can go on to
  // its last form with a clean record.
  const std::string detail(err.detail());
  if (err.is("MODEL_HTTP_ERROR")) {
    int status = 0;
    int used = 0;
    // %n stores the offset reached but is not counted in sscanf's result, so `used` is what shows
    // that the " - " matched. For "Error code: 503 - {...}" the status is 503 and `used` is 18,
    // where the body starts.
    if (std::sscanf(detail.c_str(), "Error code: %d - %n", &status, &used) < 1 || used == 0) return false;
    e.kind = "APIStatusError";
    e.status_code = status;
    const Json body = Json::parse(detail.substr(static_cast<std::size_t>(used)), nullptr, false);
    // A body that isn't JSON is left out; the message still holds its text.
    if (!body.is_discarded()) e.body = body;
  } else if (err.is("MODEL_CALL_FAILED")) {
    // The detail is itself an error text with its own code, so wrapping it again lets is() test
    // the inner code.
    const linvo::base::Error inner(detail);
    // A timeout while reading the response body is a dropped stream, which gets fewer attempts and
    // its own user message; other timeouts count as a request timeout.
    if (inner.is("HTTP_TIMEOUT"))
      e.kind = detail.find("(response body)") != std::string::npos ? "StreamChunkTimeoutError" : "APITimeoutError";
    else if (inner.is("HTTP_CONNECT_FAILED")) e.kind = "APIConnectionError";
    else if (inner.is("HTTP_IO")) e.kind = "ReadError";
    else if (inner.is("HTTP_PROTOCOL")) e.kind = "RemoteProtocolError";
    else return false;
  } else {
    return false;
  }
  e.message = err.text();
  return true;
}

}  // namespace

// Packs the fields as JSON into the error's detail, so that they survive a path that carries just
// text; read_model_error unpacks them. Absent optional fields are left out.
linvo::base::Error model_error(const ModelErrorInfo& info) {
  Json j = {{"kind", info.kind}, {"message", info.message}, {"headers", info.headers}};
  if (info.status_code) j["status_code"] = *info.status_code;
  if (!info.code.is_null()) j["code"] = info.code;
  if (!info.body.is_null()) j["body"] = info.body;
  return linvo::base::Error("MODEL_ERROR", j.dump());
}

// Tries three forms in turn: the JSON of model_error, the chat client's codes, then a leading
// "SomethingError:". "ReadError: connection lost" gives kind "ReadError" and message "connection
// lost". Text that fits none becomes the message and leaves the kind at its default.
ModelErrorInfo read_model_error(const std::string& text) {
  ModelErrorInfo e;
  linvo::base::Error err(text);
  if (err.is("MODEL_ERROR")) {
    // Parsing without exceptions yields a discarded value on bad JSON; that is no object, so
    // control falls through to the other forms.
    Json j = Json::parse(err.detail(), nullptr, false);
    if (j.is_object()) {
      e.kind = j.value("kind", std::string("Exception"));
      e.message = j.value("message", std::string());
      if (j.contains("status_code") && j["status_code"].is_number_integer()) e.status_code = j["status_code"].get<int>();
      e.code = j.value("code", Json());
      e.headers = j.value("headers", Json::object());
      e.body = j.value("body", Json());
      return e;
    }
  }
  if (chat_client_error(err, e)) return e;
  static const auto& re = linvo::base::Regex::fixed("^([A-Za-z_][A-Za-z0-9_.]*Error):\\s?");
  if (auto m = re.find(text)) {
    e.kind = std::string(*m->group(text, 1));
    e.message = text.substr(m->end());
  } else {
    e.message = text;
  }
  return e;
}

// The order decides. Quota and access words come before kind and status because waiting doesn't
// cure them: a 429 with code "insufficient_quota" is "quota" and final, while a 429 saying "slow
// down" is "transient" and retried. The code is searched for quota words alone; the other word
// lists look at the message.
ErrorVerdict classify_model_error(const ModelErrorInfo& e) {
  const std::string lower = linvo::base::unicode_to_lower(e.message);
  const std::string code = linvo::base::unicode_to_lower(code_text(e));
  const auto quota = {"insufficient_quota", "quota", "billing", "credit", "payment", "余额不足", "超出限额", "额度不足", "欠费"};
  if (contains_any(lower, quota) || contains_any(code, quota)) return {false, "quota"};
  if (contains_any(lower, {"authentication", "unauthorized", "invalid api key", "invalid_api_key", "permission",
                           "forbidden", "access denied", "无权", "未授权"}))
    return {false, "auth"};
  if (transient_kinds().count(e.kind)) return {true, "transient"};
  if (e.kind == "IndexError") return {true, "transient"};
  if (e.status_code) {
    for (int s : {408, 409, 425, 429, 500, 502, 503, 504})
      if (*e.status_code == s) return {true, "transient"};
  }
  // Reached when neither kind nor status settled it, so the provider's wording is the last hint
  // before "generic".
  if (contains_any(lower, {"server busy", "temporarily unavailable", "try again later", "please retry", "please try again",
                           "overloaded", "high demand", "rate limit", "负载较高", "服务繁忙", "稍后重试", "请稍后重试"}))
    return {true, "busy"};
  return {false, "generic"};
}

// Names giving milliseconds are tried first. "retry-after-ms: 1500" gives 1500, "retry-after: 2.5"
// gives 2500, and an HTTP date gives the time left until then, or 0 if it has passed.
std::optional<long long> retry_after_ms(const ModelErrorInfo& e, std::int64_t now_ms) {
  if (!e.headers.is_object()) return std::nullopt;
  for (const char* h : {"retry-after-ms", "Retry-After-Ms", "retry-after", "Retry-After"}) {
    if (!e.headers.contains(h)) continue;
    const Json& v = e.headers[h];
    std::string s = v.is_string() ? trim(v.get<std::string>()) : (v.is_number() ? v.dump() : "");
    // An empty value moves on to the next header, whereas one that is neither a number nor a date
    // ends the search with nothing.
    if (s.empty()) continue;
    const bool ms = std::string(h).find("ms") != std::string::npos || std::string(h).find("Ms") != std::string::npos;
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // strtod has to consume the whole string; otherwise a value that merely starts with digits
    // would pass as a number.
    if (end && *end == '\0' && std::isfinite(d)) return std::max(0LL, static_cast<long long>(d * (ms ? 1 : 1000)));
    if (auto at = http_date_ms(s)) return std::max<long long>(0, *at - now_ms);
    return std::nullopt;
  }
  return std::nullopt;
}

LLMErrorHandlingMiddleware::LLMErrorHandlingMiddleware(const config::CircuitBreakerConfig& s,
                                                       std::shared_ptr<runtime::Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<runtime::RealClock>()),
      threshold_(s.failure_threshold),
      recovery_sec_(s.recovery_timeout_sec) {}

// A dropped stream gets at most one retry, and a retry_max_attempts below 2 still holds.
int LLMErrorHandlingMiddleware::max_attempts_for(const ModelErrorInfo& e) {
  return is_stream_drop(e) ? std::min(2, retry_max_attempts) : retry_max_attempts;
}

// The provider's own wait wins, up to its separate cap. Otherwise the delay doubles per attempt: a
// base of 1000 and a cap of 8000 would give 1000, 2000, 4000, 8000 and then stay there. The loop
// stops once the cap is reached, so a high attempt number cannot overflow it.
long long LLMErrorHandlingMiddleware::build_retry_delay_ms(int attempt, const ModelErrorInfo& e) const {
  if (auto given = retry_after_ms(e, clock_->wall_ms())) return std::min(*given, retry_after_cap_ms);
  long long d = retry_base_delay_ms;
  for (int i = 1; i < attempt && d < retry_cap_delay_ms; ++i) d *= 2;
  return std::min(d, retry_cap_delay_ms);
}

std::string LLMErrorHandlingMiddleware::error_detail(const ModelErrorInfo& e) {
  const std::string t = trim(e.message);
  return t.empty() ? e.kind : t;
}

// The named reasons get fixed texts; any other reason, such as "generic", shows the error's own
// detail.
std::string LLMErrorHandlingMiddleware::user_message(const std::string& reason, const ModelErrorInfo& e) {
  if (reason == "quota")
    return "The configured LLM provider rejected the request because the account is out of quota, billing is "
           "unavailable, or usage is restricted. Please fix the provider account and try again.";
  if (reason == "auth")
    return "The configured LLM provider rejected the request because authentication or access is invalid. Please "
           "check the provider credentials and try again.";
  if (reason == "busy" || reason == "transient") {
    if (is_stream_drop(e))
      return "The model's streaming response was interrupted before it could finish. This usually happens when a "
             "single response or tool call is very large — please ask the assistant to split the work into smaller "
             "steps, or shorten the requested output, and try again.";
    return "The configured LLM provider is temporarily unavailable after multiple retries. Please wait a moment and "
           "continue the conversation.";
  }
  if (reason == "circuit_open")
    return "The configured LLM provider is currently unavailable due to continuous failures. Circuit breaker is "
           "engaged to protect the system. Please wait a moment before trying again.";
  return "LLM request failed: " + error_detail(e);
}

std::string LLMErrorHandlingMiddleware::circuit_state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

// Asks for leave and may change state, so call it once per model call. While open it refuses until
// open_until_; the first call after that turns the breaker half open and becomes the probe, and
// further calls are refused while probe_ is set.
bool LLMErrorHandlingMiddleware::check_circuit() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ == "open") {
    // The monotonic clock keeps changes to the system time from stretching or cutting the wait.
    if (clock_->monotonic() < open_until_) return false;
    state_ = "half_open";
    probe_ = false;
  }
  if (state_ == "half_open") {
    if (probe_) return false;
    probe_ = true;
  }
  return true;
}

// Closes the breaker from whatever state it is in and zeroes the count, so failures_ counts
// failures with no success in between.
void LLMErrorHandlingMiddleware::record_success() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != "closed" || failures_ > 0) mw_log(LogLevel::info, "Circuit breaker reset (Closed). LLM service recovered.");
  failures_ = 0;
  open_until_ = 0;
  state_ = "closed";
  probe_ = false;
}

void LLMErrorHandlingMiddleware::record_failure() {
  std::lock_guard<std::mutex> lock(mu_);
  // One failed probe reopens the breaker for another full wait, without regard to the threshold.
  if (state_ == "half_open") {
    open_until_ = clock_->monotonic() + static_cast<double>(recovery_sec_);
    state_ = "open";
    probe_ = false;
    mw_log(LogLevel::error, "Circuit breaker probe failed (Open). Will probe again after " + std::to_string(recovery_sec_) + "s.");
    return;
  }
  // With a threshold of 3, the third failure opens the breaker. Calls admitted earlier can still
  // fail while it is open; each of those moves open_until_ later, and the inner test keeps the
  // trip from being logged again.
  ++failures_;
  if (failures_ >= threshold_) {
    open_until_ = clock_->monotonic() + static_cast<double>(recovery_sec_);
    if (state_ != "open") {
      state_ = "open";
      probe_ = false;
      mw_log(LogLevel::error, "Circuit breaker tripped (Open). Threshold reached (" + std::to_string(threshold_) +
                                  "). Will probe after " + std::to_string(recovery_sec_) + "s.");
    }
  }
}

// Frees the probe slot without judging the provider: the state stays half open and the next call
// may probe.
void LLMErrorHandlingMiddleware::release_half_open_probe() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ == "half_open") probe_ = false;
}

namespace {

// An ordinary response holding one ai message, so the graph carries on as after a normal reply;
// the metadata flag is what tells it apart.
graph::ModelResponse fallback(const std::string& text, const std::string& type, const std::string& reason,
                              const std::string& detail) {
  Json kw = {{"kestrum_error_fallback", true}, {"error_type", type}, {"error_reason", reason}, {"error_detail", detail}};
  graph::ModelResponse r;
  r.messages.push_back(graph::make_message("ai", text, "", kw));
  return r;
}

}  // namespace

graph::Task<graph::ModelResponse> LLMErrorHandlingMiddleware::wrap_model_call(graph::ModelRequest request,
                                                                             graph::ModelHandler next) {
  if (!check_circuit())
    co_return fallback(user_message("circuit_open", {}), "CircuitBreakerOpen", "circuit_open", "LLM circuit breaker is open");
  graph::RunScope* scope = request.runtime;
  for (int attempt = 1;; ++attempt) {
    // C++ doesn't allow co_await inside a catch handler, so the handlers just store an error and
    // the retry sleep runs after them.
    std::optional<linvo::base::Result<graph::ModelResponse>> attempt_result;
    try {
      // The request is not moved from, because a retry sends it again.
      attempt_result.emplace(co_await next(request));
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;  // the run was cancelled
      // The "SystemError: " prefix is in the form read_model_error splits off as the kind. This
      // handler must stand before the std::exception one, which would also catch a system_error.
      attempt_result.emplace(linvo::base::Error(std::string("SystemError: ") + e.what()));
    } catch (const std::exception& e) {
      attempt_result.emplace(linvo::base::Error(std::string("RuntimeError: ") + e.what()));
    }
    auto r = std::move(*attempt_result);
    if (r.ok()) {
      record_success();
      co_return r;
    }
    // An interrupted run gets its error back unchanged, with no retry, no replacement message and
    // no failure counted.
    if (scope && scope->interrupted()) {
      release_half_open_probe();
      co_return r;
    }
    const ModelErrorInfo e = read_model_error(r.error());
    const ErrorVerdict v = classify_model_error(e);
    const std::string detail = error_detail(e);
    // Attempts count from 1: with retry_max_attempts at 3, failures 1 and 2 sleep and loop, and
    // the third is answered below.
    if (v.retriable && attempt < max_attempts_for(e)) {
      const long long wait = build_retry_delay_ms(attempt, e);
      mw_log(LogLevel::warning, "Transient LLM error on attempt " + std::to_string(attempt) + "/" +
                                    std::to_string(retry_max_attempts) + "; retrying in " + std::to_string(wait) +
                                    "ms: " + detail);
      if (scope) {
        // Whole seconds for display, at least 1: 400 ms shows as 1s. In the default rounding mode
        // halves go to the even number, so 2500 ms shows as 2s; the sleep itself uses the exact
        // wait.
        const long long secs = std::max(1LL, static_cast<long long>(std::nearbyint(static_cast<double>(wait) / 1000.0)));
        scope->write_custom(Json{{"type", "llm_retry"},
                                 {"attempt", attempt},
                                 {"max_attempts", retry_max_attempts},
                                 {"wait_ms", wait},
                                 {"reason", v.reason},
                                 {"message", "LLM request retry " + std::to_string(attempt) + "/" +
                                                 std::to_string(retry_max_attempts) + ": " +
                                                 (v.reason == "busy" ? "provider is busy"
                                                                     : "provider request failed temporarily") +
                                                 ". Retrying in " + std::to_string(secs) + "s."}});
      }
      co_await clock_->sleep(static_cast<double>(wait) / 1000.0);
      continue;
    }
    mw_log(LogLevel::warning, "LLM call failed after " + std::to_string(attempt) + " attempt(s): " + detail);
    // The breaker counts calls, not attempts: three failed attempts in one call add one failure.
    // Quota, access and generic errors don't count towards opening it; they just free the probe
    // slot.
    if (v.retriable) record_failure();
    else release_half_open_probe();
    co_return fallback(user_message(v.reason, e), e.kind, v.reason, detail);
  }
}

}  // namespace kestrum::agents::middlewares
