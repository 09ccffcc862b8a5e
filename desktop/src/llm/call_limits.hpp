#pragma once
// The bounds every engine call runs under, and the two treatments an error text gets before it
// leaves a call: a quoted reply body is cut short, and the secret that was sent is blotted out.
//
// The bounds are settings read from the environment at each call, so that a slow gateway or a
// big model can be given room without a new build:
//   LINVO_ENGINE_STALL_TIMEOUT_SECS  silence that ends a model request (default 300 seconds);
//   LINVO_ENGINE_MAX_REPLY_BYTES     the largest reply body kept (default 64 MiB);
//   LINVO_ACP_MAX_LINE_BYTES         the longest line a local agent may send (default 64 MiB).
// A value that is not a positive decimal integer falls back to the default.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace linvo::app::llm {

inline constexpr std::uint64_t kDefaultEngineStallSecs = 300;
inline constexpr std::uint64_t kDefaultEngineMaxReplyBytes = 64ull << 20;
inline constexpr std::uint64_t kDefaultAcpMaxLineBytes = 64ull << 20;
// The most of a reply body an error text quotes.
inline constexpr std::size_t kQuotedBodyBytes = 4096;

std::chrono::seconds engine_stall_timeout();
std::uint64_t engine_max_reply_bytes();
std::uint64_t acp_max_line_bytes();

// `body` itself when it is at most kQuotedBodyBytes, else its first bytes up to a character
// boundary followed by "…(<n> bytes)".
std::string quoted_body(std::string_view body);

// `text` with every occurrence of `secret`, and every run of more than 4 consecutive characters
// of it, replaced by "[REDACTED]", so that neither the whole key nor a recognisable piece of it
// (a provider echoing "sk-ab...wxyz") leaves in an error. An empty secret changes nothing.
std::string redact_secret(std::string_view text, std::string_view secret);

}  // namespace linvo::app::llm
