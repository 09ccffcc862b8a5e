#pragma once
// Secrets never stay in the run log: every entry passes the JSON redaction before the store keeps
// it, and again when it leaves the store (detail view, export). The secret part of a value becomes
// "[REDACTED]"; keys are never removed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "desktop/src/runlog/entry.hpp"

namespace linvo::app::runlog {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// Whether a member with this key holds a secret as a whole: the key's ASCII letters and digits,
// lower-cased, equal one of the sensitive names ("apiKey", "api_key", "client.secret",
// "AUTHORIZATION" all do; "myApiKey" and "tokens" do not).
bool is_sensitive_key(std::string_view key);

// A redacted copy of `value`:
// - a member whose key is sensitive gets the string "[REDACTED]", whatever its value;
// - a string that holds a JSON object or array is redacted as that value and comes back as its
//   compact text (keys sorted); a string that merely parses as a number, boolean or null is left
//   exactly as it is ("1.50" stays "1.50");
// - any other string has the secret parts of authorization headers, keyed tokens, passwords,
//   cookies, SMS codes, URL credentials and provider keys replaced; bytes that are not UTF-8
//   become U+FFFD first, so such a string can neither slip past the patterns nor make its line
//   unreadable.
nlohmann::json redact_json_value(const nlohmann::json& value);

// The pattern step alone, for one free text. A pattern runs only on a text that holds a word
// every match of it contains.
std::string redact_text(std::string_view text);
// The same step running every pattern on every text: the reference the word test is held to.
std::string redact_text_every_pattern(std::string_view text);

// The entry as it may leave the store: with `redacted`, the reasoning text of a model call is
// emptied; then the whole entry is redacted as redact_json_value redacts its value, member by
// member without building that value (no member key of an entry is sensitive, so this never
// fails).
base::Result<RunLogEntry> runlog_prepare_for_output(RunLogEntry entry, bool redacted);
// The same through the entry's value: redact_json_value, then the value read back as an entry.
// The reference the member-by-member road is held to in tests.
base::Result<RunLogEntry> runlog_prepare_for_output_as_value(RunLogEntry entry, bool redacted);

// The export text: the entries (oldest first) whose runId equals `run_id` byte for byte (all of
// them without a run id), each prepared with `redacted`, as one pretty JSON array; "[]" when
// nothing is selected.
std::string runlog_export_json(const std::vector<RunLogEntry>& entries, const std::optional<std::string>& run_id,
                               bool redacted);

// The same text written one entry at a time, for entries that are read back one by one: give it
// the selected entries in order, then take the text.
class RunLogExportWriter {
 public:
  RunLogExportWriter(std::optional<std::string> run_id, bool redacted);
  // Whether an entry of this runId belongs in the export.
  bool selects(const std::string& run_id) const { return !run_id_ || *run_id_ == run_id; }
  // Prepares one selected entry and writes it; one that cannot be prepared is left out rather
  // than exported unredacted.
  void add(RunLogEntry entry);
  std::string finish();

 private:
  std::optional<std::string> run_id_;
  bool redacted_;
  base::JsonWriter out_{base::JsonStyle::pretty};
};

}  // namespace linvo::app::runlog
