/*
 * Turns environment strings into numeric bounds through one strict parser, and shapes error text
 * with two functions that depend on their arguments alone. No value is cached, so two calls may
 * see different settings. A body can be shortened first and redacted afterwards: a secret cut off
 * at the end is still replaced while at least five of its characters remain.
 */
#include "desktop/src/llm/call_limits.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/utf8.hpp"

namespace linvo::app::llm {

namespace {

std::uint64_t positive_setting(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  std::uint64_t n = 0;
  for (const char* p = v; *p; ++p) {
    if (*p < '0' || *p > '9') return fallback;
    // Leaves room for the largest digit, so n * 10 + 9 cannot wrap; a longer number gives the
    // default, not the maximum.
    if (n > (UINT64_MAX - 9) / 10) return fallback;
    n = n * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  return n == 0 ? fallback : n;
}

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::size_t kShortestRun = 5;  // runs of more than 4 characters

}  // namespace

std::chrono::seconds engine_stall_timeout() {
  std::uint64_t s = positive_setting("LINVO_ENGINE_STALL_TIMEOUT_SECS", kDefaultEngineStallSecs);
  // curl takes a long; a century is as good as for ever.
  return std::chrono::seconds(std::min<std::uint64_t>(s, 3'153'600'000ull));
}

std::uint64_t engine_max_reply_bytes() {
  return positive_setting("LINVO_ENGINE_MAX_REPLY_BYTES", kDefaultEngineMaxReplyBytes);
}

std::uint64_t acp_max_line_bytes() { return positive_setting("LINVO_ACP_MAX_LINE_BYTES", kDefaultAcpMaxLineBytes); }

std::string quoted_body(std::string_view body) {
  if (body.size() <= kQuotedBodyBytes) return std::string(body);
  std::size_t cut = kQuotedBodyBytes;
  while (cut > 0 && !base::utf8_is_boundary(body, cut)) --cut;
  return std::string(body.substr(0, cut)) + "…(" + std::to_string(body.size()) + " bytes)";
}

std::string redact_secret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  // A secret of three characters is matched at length three, since a run of five could never
  // occur.
  const std::size_t shortest = std::min(kShortestRun, secret.size());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // The longest piece of the secret that starts here.
    std::size_t best = 0;
    // Only starts that could still beat best are tried: with 20 of 24 characters matched, j stops
    // at 4.
    for (std::size_t j = 0; j + best < secret.size(); ++j) {
      std::size_t n = 0;
      while (i + n < text.size() && j + n < secret.size() && text[i + n] == secret[j + n]) ++n;
      best = std::max(best, n);
    }
    if (best >= shortest) {
      out.append(kRedacted);
      i += best;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace linvo::app::llm
