/*
 * Turns timeline items into the page's compact JSON and into run-log entries. On the page side,
 * the single-item writer and the array writer both go through write_item, which writes the shared
 * envelope and has write_body add the body's own keys, so the two outputs give an item the same
 * shape. On the run-log side, outcome_of reduces the body to a state, a tool name, a success flag
 * and an error, and the entry is built around that. Both sides take the kind word from
 * timeline_body_kind. The permission decision functions at the end stand apart and hand the record
 * to the base serialisers.
 */
#include "desktop/src/agent/timeline/item.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/overloaded.hpp"
#include "base/record.hpp"

namespace linvo::app::agent::timeline {
namespace {

// Writes null for an absent value, because the caller has already written the key and the writer
// needs a value after it.
void optional_string(base::JsonWriter& w, const std::optional<std::string>& s) {
  if (s)
    w.string(*s);
  else
    w.null();
}

// Runs inside the object write_item has opened, so a body key must not repeat an envelope key such
// as "revision" or "kind". std::visit needs a branch for each alternative: a new body type does
// not compile until it is handled here and in outcome_of.
void write_body(base::JsonWriter& w, const TimelineItemBody& body) {
  std::visit(base::Overloaded{
                 [&](const AssistantDeltaBody& b) {
                   w.key("delta");
                   w.string(b.delta);
                   w.key("replace");
                   w.boolean(b.replace);
                   // Left out altogether when absent, unlike brief, result and error_code, which
                   // are written as null.
                   if (b.errorDetail) {
                     w.key("errorDetail");
                     w.string(*b.errorDetail);
                   }
                 },
                 [&](const ReasoningBody& b) {
                   w.key("text");
                   w.string(b.text);
                   w.key("replace");
                   w.boolean(b.replace);
                 },
                 [&](const ToolActivityBody& b) {
                   w.key("activity");
                   w.begin_object();
                   w.key("tool");
                   w.string(b.activity.tool);
                   w.key("phase");
                   w.string(b.activity.phase);
                   w.key("ok");
                   w.boolean(b.activity.ok);
                   w.key("brief");
                   optional_string(w, b.activity.brief);
                   w.key("result");
                   optional_string(w, b.activity.result);
                   w.end_object();
                 },
                 [&](const PermissionInterruptBody& b) {
                   w.key("batch");
                   // The batch makes its own JSON text, put in as it stands; it has to be one
                   // complete value or the whole item becomes invalid JSON.
                   w.raw(agent::permission::batch_event_to_json(b.batch));
                 },
                 [&](const AttemptBoundaryBody& b) {
                   w.key("phase");
                   w.string(b.phase);
                   w.key("state");
                   w.string(b.state);
                   w.key("reason");
                   w.string(b.reason);
                 },
                 [&](const RecoveryBody& b) {
                   w.key("gap_state");
                   w.string(b.gap_state);
                   w.key("source");
                   w.string(b.source);
                 },
                 [&](const TerminalBody& b) {
                   w.key("state");
                   w.string(b.state);
                   w.key("error_code");
                   optional_string(w, b.error_code);
                 },
             },
             body);
}

void write_item(base::JsonWriter& w, const TimelineItem& item) {
  w.begin_object();
  w.key("eventId");
  w.string(item.eventId);
  w.key("conversationId");
  w.string(item.conversationId);
  w.key("executionId");
  w.string(item.executionId);
  w.key("attemptNo");
  w.i64(item.attemptNo);
  w.key("revision");
  w.i64(item.revision);
  w.key("occurredAt");
  w.i64(item.occurredAt);
  w.key("sortKey");
  w.i64(item.sortKey);
  w.key("turnOrdinal");
  w.i64(item.turnOrdinal);
  w.key("subOrder");
  w.i64(item.subOrder);
  w.key("anchorSeq");
  w.i64(item.anchorSeq);
  w.key("kind");
  w.string(timeline_body_kind(item.body));
  write_body(w, item.body);
  w.end_object();
}

// What the run log takes from a body. The defaults describe a body with nothing to report: no
// state, no tool, ok and no error.
struct Outcome {
  std::optional<std::string> state;
  std::optional<std::string> tool_name;
  bool ok = true;
  std::optional<std::string> error;
};

Outcome outcome_of(const TimelineItemBody& body) {
  return std::visit(base::Overloaded{
                        [](const AssistantDeltaBody&) { return Outcome{}; },
                        [](const ReasoningBody&) { return Outcome{}; },
                        [](const ToolActivityBody& b) {
                          // The ok flag decides the error, not the phase: a step with phase
                          // "denied" and ok false gives state "denied" and error "TOOL_FAILED".
                          return Outcome{b.activity.phase, b.activity.tool, b.activity.ok,
                                         b.activity.ok ? std::nullopt : std::optional<std::string>("TOOL_FAILED")};
                        },
                        [](const PermissionInterruptBody& b) {
                          // Exactly "CANCELLED" counts as not ok; a batch in another state, one
                          // still waiting included, is logged as ok.
                          const bool cancelled = b.batch.state == "CANCELLED";
                          return Outcome{b.batch.state, std::nullopt, !cancelled,
                                         cancelled ? std::optional<std::string>("PERMISSION_CANCELLED") : std::nullopt};
                        },
                        [](const AttemptBoundaryBody& b) {
                          const bool failed = b.state == "FAILED";
                          return Outcome{b.state, std::nullopt, !failed,
                                         failed ? std::optional<std::string>("ATTEMPT_FAILED") : std::nullopt};
                        },
                        [](const RecoveryBody& b) { return Outcome{b.gap_state, std::nullopt, true, std::nullopt}; },
                        [](const TerminalBody& b) {
                          // The test is the other way round from the attempt's: a state other than
                          // "COMPLETED" is not ok. The error code is passed on as it is, so an
                          // entry can be not ok and still have no error text.
                          return Outcome{b.state, std::nullopt, b.state == "COMPLETED", b.error_code};
                        },
                    },
                    body);
}

}  // namespace

std::string_view timeline_body_kind(const TimelineItemBody& body) {
  static constexpr std::string_view kinds[] = {"assistant_delta",  "reasoning", "tool_activity", "permission_interrupt",
                                               "attempt_boundary", "recovery",  "terminal"};
  // Checks the number of words, not their order. The words must stand in the order of the
  // variant's alternatives, since index() picks them: index 2 is ToolActivityBody and gives
  // "tool_activity".
  static_assert(std::size(kinds) == std::variant_size_v<TimelineItemBody>);
  return kinds[body.index()];
}

void timeline_item_json_write(const TimelineItem& item, std::string& out) {
  base::JsonWriter w;
  write_item(w, item);
  out += w.str();
}

std::string timeline_items_json(const std::vector<TimelineItem>& items) {
  base::JsonWriter w;
  w.begin_array();
  for (const auto& item : items) write_item(w, item);
  w.end_array();
  return w.take();
}

runlog::RunLogEntry timeline_item_to_run_log_entry(const TimelineItem& item) {
  const std::string kind(timeline_body_kind(item.body));
  // Not const, as its strings are moved into the entry below; do not read them after that.
  Outcome o = outcome_of(item.body);
  runlog::RunLogEntry e;
  e.id = "agent:" + item.eventId + ":" + std::to_string(item.revision);
  e.runId = item.executionId;
  e.kind = "agent";
  // The second attempt's tool step is labelled "tool_activity #2".
  e.label = kind + " #" + std::to_string(item.attemptNo);
  e.ts = item.occurredAt;
  // An item carries one moment, occurredAt, and no span to measure.
  e.durationMs = 0;
  e.ok = o.ok;
  e.error = std::move(o.error);
  e.payload = runlog::AgentPayload{item.provenance, runlog::AgentRunEvent{kind, item.revision, std::move(o.state), std::move(o.tool_name)}};
  return e;
}

// The decision's record writes all three forms in its declaration order.
std::string agent_permission_decision_json_compact(const runlog::AgentPermissionDecision& d) {
  return base::to_compact(d);
}

std::string agent_permission_decision_json_pretty(const runlog::AgentPermissionDecision& d) {
  return base::to_pretty(d);
}

nlohmann::ordered_json agent_permission_decision_json_value(const runlog::AgentPermissionDecision& d) {
  return base::to_ordered_value(d);
}

}  // namespace linvo::app::agent::timeline
