/*
 * Reads token usage out of chat replies, either from one "usage" object or from a stream of events
 * arriving in arbitrary pieces. UsageObserver::feed gathers bytes, cuts off each finished event
 * and hands it to observe_event, which joins the data lines, parses them and passes a usage object
 * to connector_usage_parse. After the last feed, finish must be called so that a final event
 * without a separator is still seen. Problems do not stop the caller; they set flags to be asked
 * for afterwards.
 */
#include "desktop/src/agent/model_connector/usage.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace linvo::app::agent::model_connector {

namespace {

// A non-negative JSON integer.
std::optional<std::uint64_t> count_of(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Signed integers are stored apart from unsigned ones in nlohmann's JSON, so a non-negative
  // value held as signed is accepted here too. Floats such as 5.0 give none.
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::string_view trim_ascii_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<records::ModelUsage> connector_usage_parse(const nlohmann::json& usage) {
  if (!usage.is_object()) return std::nullopt;
  auto field = [&](const char* k) -> std::optional<std::uint64_t> {
    auto it = usage.find(k);
    if (it == usage.end()) return std::nullopt;
    return count_of(*it);
  };
  const auto prompt = field("prompt_tokens");
  const auto completion = field("completion_tokens");
  const auto total = field("total_tokens");
  if (!prompt || !completion || !total) return std::nullopt;
  // Tested before adding because unsigned addition wraps: a prompt of UINT64_MAX and a completion
  // of 1 would sum to 0 and match a total of 0.
  if (*prompt > UINT64_MAX - *completion) return std::nullopt;
  if (*total != *prompt + *completion) return std::nullopt;
  // Stays 0 when the details are missing or their count is unusable, so a cached count of -1 is
  // ignored, while one above the prompt refuses the whole usage.
  std::uint64_t cached = 0;
  if (auto d = usage.find("prompt_tokens_details"); d != usage.end() && !d->is_null()) {
    if (d->is_object()) {
      if (auto c = d->find("cached_tokens"); c != d->end())
        if (auto n = count_of(*c)) cached = *n;
    }
  }
  if (cached > *prompt) return std::nullopt;
  // The cached part is taken out of the prompt count: prompt 100, cached 30 and completion 20 give
  // {70, 30, 20}.
  return records::ModelUsage{*prompt - cached, cached, *completion};
}

void UsageObserver::feed(std::string_view bytes) {
  if (overflowed_) return;
  buffer_.append(bytes);
  std::size_t start = 0;
  // Where the search resumes: no separator begins before it (a separator is at most 4 bytes).
  std::size_t from = scan_from_;
  for (;;) {
    // The first position that begins a separator, "\n\n" tested before "\r\n\r\n".
    std::size_t at = std::string::npos, len = 0;
    for (std::size_t i = std::max(start, from); i < buffer_.size(); ++i) {
      if (buffer_.compare(i, 2, "\n\n") == 0) {
        at = i, len = 2;
        break;
      }
      if (buffer_.compare(i, 4, "\r\n\r\n") == 0) {
        at = i, len = 4;
        break;
      }
    }
    if (at == std::string::npos) break;
    observe_event(std::string_view(buffer_).substr(start, at - start));
    start = at + len;
  }
  buffer_.erase(0, start);
  // A separator may be split between pieces, with up to 3 of its 4 bytes already here. After
  // "data: x\r\n\r" (10 bytes) the next search starts at 7, and a following "\n" completes the
  // separator there.
  scan_from_ = buffer_.size() > 3 ? buffer_.size() - 3 : 0;
  // Measured after the finished events are removed, so a large piece made of many complete events
  // does not trip the cap.
  if (buffer_.size() > max_event_bytes_) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    overflowed_ = true;
    invalid_ = true;
  }
}

void UsageObserver::observe_event(std::string_view event) {
  if (!base::utf8_valid(event)) {
    invalid_ = true;
    return;
  }
  std::string joined;
  bool any = false;
  std::size_t pos = 0;
  while (pos <= event.size()) {
    std::size_t nl = event.find('\n', pos);
    std::string_view line = event.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("data:")) {
      std::string_view data = line.substr(5);
      while (!data.empty() && (data.front() == ' ' || data.front() == '\t')) data.remove_prefix(1);
      // Tests any rather than joined, so an empty first data line still contributes its line feed.
      if (any) joined.push_back('\n');
      joined.append(data);
      any = true;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // An event without data, such as a comment line, is skipped and marks nothing.
  if (joined.empty()) return;
  if (trim_ascii_ws(joined) == "[DONE]") {
    saw_done_ = true;
    return;
  }
  auto parsed = base::parse_json(joined);
  if (!parsed) {
    invalid_ = true;
    return;
  }
  const nlohmann::json& v = *parsed;
  if (!v.is_object()) return;
  auto u = v.find("usage");
  if (u == v.end() || u->is_null()) return;
  auto usage = connector_usage_parse(*u);
  if (!usage) {
    invalid_ = true;
  } else if (!usage_) {
    usage_ = usage;
  } else if (!(*usage_ == *usage)) {
    // An equal repeat is accepted. The first usage is kept even after a conflict, so usage() must
    // be read together with invalid().
    invalid_ = true;
  }
}

void UsageObserver::finish() {
  if (overflowed_ || buffer_.empty()) return;
  std::string rest = std::move(buffer_);
  // A moved-from string has unspecified content; clearing it makes a second finish() do nothing.
  buffer_.clear();
  scan_from_ = 0;
  observe_event(rest);
}

}  // namespace linvo::app::agent::model_connector
