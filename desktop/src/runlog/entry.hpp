#pragma once
// One run-log record: the JSON line of "run-logs.jsonl", the reply of the detail view, the
// element of an export and the generic value that redaction works on. One struct per record, one
// member table each (entry.cpp), and the readers and writers of the whole entry beside them.
//
// Writing: keys in declaration order, none left out (an absent optional is null); the payload's
// "type" first; the generic "report" value with its object keys in ascending byte order.
// Reading (text and generic value alike): keys matched exactly; unknown keys skipped at every
// level; a missing required key, a repeated key, a wrong JSON type or an integer outside its
// type makes the whole entry unreadable; every record may also come as the array of its values
// in field order (the payload: its type word, then the variant's values).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "desktop/src/llm/reply_meta.hpp"

namespace linvo::base {
class JsonWriter;
}  // namespace linvo::base

namespace linvo::app::runlog {

// The limit, in characters, of every capped text of the run log.
inline constexpr std::size_t kRunLogTextLimit = 32000;

// A text cut to a number of characters (Unicode scalar values), and whether it was cut.
struct Capped {
  std::string text;
  bool truncated = false;
  bool operator==(const Capped&) const = default;
};
const base::RecordMembers<Capped>& record_members(const Capped*);

// The first `limit` characters of `text` (never splitting one), with the flag set when cut.
Capped capped_text(std::string_view text, std::size_t limit = kRunLogTextLimit);

// One examined segment that has at least one finding.
struct SegSnap {
  std::string mid;
  Capped src;
  Capped tgt;
  bool operator==(const SegSnap&) const = default;
};
const base::RecordMembers<SegSnap>& record_members(const SegSnap*);

struct EngineInfo {
  std::string provider;
  std::string model;
  std::uint32_t maxTokens = 0;
  bool operator==(const EngineInfo&) const = default;
};
const base::RecordMembers<EngineInfo>& record_members(const EngineInfo*);

struct PromptPart {
  Capped system;
  Capped user;
  bool operator==(const PromptPart&) const = default;
};
const base::RecordMembers<PromptPart>& record_members(const PromptPart*);

struct ResponsePart {
  Capped text;
  Capped thinking;
  llm::MetaJson meta;
  bool operator==(const ResponsePart&) const = default;
};
const base::RecordMembers<ResponsePart>& record_members(const ResponsePart*);

struct AgentPermissionDecision {
  std::string batchId;
  std::uint64_t itemIndex = 0;
  std::string toolName;
  std::string decision;
  bool operator==(const AgentPermissionDecision&) const = default;
};
const base::RecordMembers<AgentPermissionDecision>& record_members(const AgentPermissionDecision*);

struct AgentProvenance {
  std::string eventId;
  std::string chainId;
  std::string executionId;
  std::int64_t attemptNo = 0;
  std::string driverVersion;
  std::string driverDigest;
  std::vector<std::string> logicalModelCallIds;
  std::vector<AgentPermissionDecision> permissionDecisions;
  std::optional<std::string> toolCallId;
  std::optional<std::string> operationId;
  std::map<std::string, std::string> mcpToolResultHandles;
  std::optional<std::string> recoverySource;
  bool operator==(const AgentProvenance&) const = default;
};
const base::RecordMembers<AgentProvenance>& record_members(const AgentProvenance*);

struct AgentRunEvent {
  std::string eventType;
  std::int64_t revision = 0;
  std::optional<std::string> state;
  std::optional<std::string> toolName;
  bool operator==(const AgentRunEvent&) const = default;
};
const base::RecordMembers<AgentRunEvent>& record_members(const AgentRunEvent*);

// The three payload variants; the JSON tag word of each is "llm", "mechanical", "agent".
struct LlmPayload {
  EngineInfo engine;
  PromptPart prompt;
  ResponsePart response;
  bool operator==(const LlmPayload&) const = default;
};
const base::RecordMembers<LlmPayload>& record_members(const LlmPayload*);

// The report of a mechanical entry: any JSON value. A check hands over its own record of the
// report, which writes the text of that record's generic value (object keys in ascending byte
// order) without the value being built; an entry read back holds the value itself. Either way
// the entry's text, value and redaction are those of the value.
class ReportValue {
 public:
  // A report record as the check keeps it.
  class Source {
   public:
    virtual ~Source() = default;
    // Writes what `to_value()` holds, as the writer would write that value.
    virtual void write(base::JsonWriter& w) const = 0;
    virtual nlohmann::json to_value() const = 0;
    // Offers every string of the value to `rewrite` and puts the text it gives in its place;
    // `rewrite` may be called from several threads at once.
    virtual void rewrite_strings(const base::StringRewrite& rewrite) = 0;
    virtual std::unique_ptr<Source> clone() const = 0;
  };

  ReportValue() = default;
  ReportValue(nlohmann::json value) : value_(std::move(value)) {}  // NOLINT: a value is a report
  explicit ReportValue(std::unique_ptr<Source> source) : source_(std::move(source)) {}
  ReportValue(const ReportValue& other)
      : value_(other.value_), source_(other.source_ ? other.source_->clone() : nullptr) {}
  ReportValue(ReportValue&&) noexcept = default;
  ReportValue& operator=(const ReportValue& other) {
    if (this != &other) *this = ReportValue(other);
    return *this;
  }
  ReportValue& operator=(ReportValue&&) noexcept = default;

  // The check's record, or null when the report is a value.
  Source* source() const { return source_.get(); }
  // The value (built from the record when there is one).
  nlohmann::json to_value() const { return source_ ? source_->to_value() : value_; }
  // The value held when there is no record.
  nlohmann::json& value() { return value_; }
  const nlohmann::json& value() const { return value_; }

  bool operator==(const ReportValue& other) const {
    if (!source_ && !other.source_) return value_ == other.value_;
    return to_value() == other.to_value();
  }

 private:
  nlohmann::json value_;
  std::unique_ptr<Source> source_;
};

struct MechanicalPayload {
  std::uint32_t seg_count = 0;
  std::vector<std::string> enabled_rules;
  ReportValue report;
  std::vector<SegSnap> finding_segs;
  bool operator==(const MechanicalPayload&) const = default;
};
const base::RecordMembers<MechanicalPayload>& record_members(const MechanicalPayload*);

struct AgentPayload {
  AgentProvenance provenance;
  AgentRunEvent event;
  bool operator==(const AgentPayload&) const = default;
};
const base::RecordMembers<AgentPayload>& record_members(const AgentPayload*);

using RunLogPayload = std::variant<LlmPayload, MechanicalPayload, AgentPayload>;

// "llm", "mechanical" or "agent".
std::string_view payload_type_word(const RunLogPayload& p);

struct RunLogEntry {
  std::string id;
  std::string runId;
  std::string kind;
  std::string label;
  std::int64_t ts = 0;
  std::uint64_t durationMs = 0;
  bool ok = false;
  std::optional<std::string> error;
  RunLogPayload payload;
  bool operator==(const RunLogEntry&) const = default;
};
const base::RecordMembers<RunLogEntry>& record_members(const RunLogEntry*);

// The list item of the run log, built from a kept entry; written only, never read.
struct RunLogSummary {
  std::string id;
  std::string runId;
  std::string kind;
  std::string label;
  std::int64_t ts = 0;
  std::uint64_t durationMs = 0;
  bool ok = false;
  std::optional<std::string> error;
  std::string type;
  std::string searchText;
  bool operator==(const RunLogSummary&) const = default;
};
const base::RecordMembers<RunLogSummary>& record_members(const RunLogSummary*);

// The characters of a model call's user prompt that the summary keeps for searching.
inline constexpr std::size_t kSummarySearchChars = 120;

RunLogSummary runlog_summarize(const RunLogEntry& entry);

// ---- whole entries ----

// One JSON object without a line break.
std::string runlog_entry_compact(const RunLogEntry& entry);
// Two spaces per level, ": " after keys, "[]" and "{}" when empty.
std::string runlog_entry_pretty(const RunLogEntry& entry);
// The entry as a generic value of the same shape.
nlohmann::json runlog_entry_to_value(const RunLogEntry& entry);
// Reads one entry from one line of JSON text (only white space may follow the record).
base::Result<RunLogEntry> runlog_entry_from_text(std::string_view text);
base::Result<RunLogEntry> runlog_entry_from_value(const nlohmann::json& value);

std::string runlog_summary_compact(const RunLogSummary& summary);
nlohmann::json runlog_summary_to_value(const RunLogSummary& summary);

// Milliseconds since 1970-01-01T00:00:00Z by the wall clock; 0 when the clock reads earlier.
std::int64_t runlog_now_ms();

}  // namespace linvo::app::runlog
