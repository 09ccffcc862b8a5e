#pragma once
// Usage of a cloud chat-completions reply: the "usage" object of a whole reply, and the observer
// that finds it in a streamed reply as the bytes go by, without holding more than one event.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "desktop/src/agent/records/model_usage.hpp"

namespace linvo::app::agent::model_connector {

// The OpenAI "usage" object: prompt_tokens and completion_tokens non-negative integers,
// total_tokens their exact sum, prompt_tokens_details.cached_tokens (when an integer) at most
// prompt_tokens. Anything else gives none.
std::optional<records::ModelUsage> connector_usage_parse(const nlohmann::json& usage);

// One observer per streamed reply. Events are split at "\n\n" or "\r\n\r\n"; the "data:" lines of
// each are joined and read as JSON (or "[DONE]"). The first readable usage is kept; a later one
// that differs, an unreadable one, an event that is not UTF-8 or JSON marks the observer invalid.
//
// The bytes of one unfinished event are held at most `max_event_bytes`: a peer that never ends
// its event would otherwise grow the buffer without bound. Past the cap the observer drops the
// buffer, is invalid and `overflowed`, and ignores the rest of the reply.
class UsageObserver {
 public:
  static constexpr std::size_t kDefaultMaxEventBytes = 4 * 1024 * 1024;
  explicit UsageObserver(std::size_t max_event_bytes = kDefaultMaxEventBytes) : max_event_bytes_(max_event_bytes) {}

  void feed(std::string_view bytes);
  void observe_event(std::string_view event);
  // The end of the reply: a non-empty remainder is observed as the last event.
  void finish();

  const std::optional<records::ModelUsage>& usage() const { return usage_; }
  bool saw_done() const { return saw_done_; }
  bool invalid() const { return invalid_; }
  bool overflowed() const { return overflowed_; }

 private:
  std::size_t max_event_bytes_;
  std::string buffer_;
  std::size_t scan_from_ = 0;
  std::optional<records::ModelUsage> usage_;
  bool saw_done_ = false;
  bool invalid_ = false;
  bool overflowed_ = false;
};

}  // namespace linvo::app::agent::model_connector
