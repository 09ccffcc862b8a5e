#include "desktop/src/agent/timeline/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/db/purge_count.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/permission/batch_event.hpp"
#include "desktop/src/agent/timeline/assistant_text.hpp"
#include "desktop/src/agent/timeline/event_id.hpp"
#include "desktop/src/agent/timeline/messages.hpp"
#include "desktop/src/agent/timeline/saturating.hpp"
#include "desktop/src/agent/timeline/snapshot.hpp"

namespace linvo::app::agent::timeline {
namespace {

using agent::permission::PermissionBatchEvent;
using nlohmann::json;

constexpr std::string_view kConversationJoins =
    "JOIN acl_execution e ON e.execution_id = {X}.execution_id "
    "JOIN acl_turn t ON t.turn_id = e.turn_id "
    "JOIN acl_session s ON s.session_id = t.session_id ";

std::string joins_from(std::string_view alias) {
  std::string out(kConversationJoins);
  const auto at = out.find("{X}");
  out.replace(at, 3, alias);
  return out;
}

struct FirstSighting {
  std::string run_attempt_id;
  std::int64_t sort_key = 0;
  std::int64_t occurred_at = 0;
};

// What the event pass folds from one event to the next, as it stands after the last event read.
// It depends only on the events (append-only), the payloads they reference (permanent, but
// their content may be purged), the conversation's visible attempts and, of each, the fields
// the event items copy: so it is kept between reads and a later read goes on from it (see
// FoldMemo). The items' mutable provenance (call ids, decisions) is not part of it: it is filled
// in after the pass, as it stands at each read.
struct EventFold {
  std::int64_t last_ingest = std::numeric_limits<std::int64_t>::min();  // the last event read
  std::optional<std::string> last_payload_hash;                          // and its payload's hash
  std::int64_t events = 0;  // the conversation's events read, those of hidden attempts included
  // The ids of attempts whose events were passed over as not visible: the fold lacks them.
  std::unordered_set<std::string> passed_over;
  // The payloads whose content (or a snapshot's identity) was read: a purge of one of them
  // changes what the fold would be.
  std::vector<std::string> read_refs;
  ItemMap items;  // the event pass's own items, their ids distinct from the other passes'
  std::unordered_map<std::string, std::string> message_owner;
  std::unordered_map<std::string, FirstSighting> tool_first;
  std::unordered_map<std::string, FirstSighting> reasoning_first;
  std::unordered_map<std::string, AssistantTextAccumulator> accumulators;
  // The "values" snapshots in journal order, and the messages that earlier ones already held.
  SnapshotReader snapshots;
  std::unordered_set<std::string> snapshot_messages;
  // The payload hashes of snapshots read in this pass that hold message objects only in their
  // "messages": a later snapshot of the same hash (most steps of a run publish the state they
  // were handed unchanged) can add nothing, since every message it holds is in the set above
  // already, and is not read at all. A test road reads every one.
  std::unordered_set<std::string> pure_snapshots;
  // The last "values" snapshot of a hidden attempt passed over since a visible event, and that
  // attempt: the thread goes on past a clear, so the next turn's snapshots still hold the
  // cleared history. Its messages are counted as seen (and its message ids as the hidden
  // attempt's) before the next visible event, so that they do not come back as the new turn's.
  // Snapshots are cumulative: the last one holds what the earlier ones did.
  // Held like the snapshot reader's own texts: outside element_bytes, measured at each read.
  std::string hidden_snapshot_ref;
  std::string hidden_snapshot_attempt;
  // What the elements of the containers above hold (fold_bytes' measure without the containers'
  // own arrays), counted as each is added or changed: the memos' bound is kept without walking
  // the fold, which grows with the conversation, at every read.
  std::size_t element_bytes = 0;
};

// What a memo holds on the heap, roughly, by the layout of the standard containers: a string's
// buffer beyond its inline capacity, a hashed container's buckets and nodes (the element, the
// link to the next, the cached hash), an ordered one's nodes (the element and three links), and
// each allocation's header. The bound on the memos is kept in these bytes.
constexpr std::size_t kAllocation = 16;

std::size_t text_bytes(const std::string& s) { return string_heap_bytes(s); }
std::size_t text_bytes(const std::optional<std::string>& s) { return s ? text_bytes(*s) : 0; }

template <class T>
std::size_t vector_array_bytes(const std::vector<T>& v) {
  return v.capacity() > 0 ? v.capacity() * sizeof(T) + kAllocation : 0;
}

template <class T, class Each>
std::size_t vector_bytes(const std::vector<T>& v, Each each) {
  std::size_t n = vector_array_bytes(v);
  for (const auto& e : v) n += each(e);
  return n;
}

// A hashed container's bucket array, and one of its nodes without what its element holds.
template <class C>
std::size_t hashed_array_bytes(const C& c) {
  return c.bucket_count() * sizeof(void*) + kAllocation;
}

template <class C>
constexpr std::size_t kHashedNode = sizeof(typename C::value_type) + 2 * sizeof(void*) + kAllocation;

template <class C, class Each>
std::size_t hashed_bytes(const C& c, Each each) {
  std::size_t n = hashed_array_bytes(c);
  for (const auto& e : c) n += kHashedNode<C> + each(e);
  return n;
}

template <class C, class Each>
std::size_t ordered_bytes(const C& c, Each each) {
  std::size_t n = 0;
  for (const auto& e : c) n += sizeof(typename C::value_type) + 4 * sizeof(void*) + kAllocation + each(e);
  return n;
}

const auto kTextOnly = [](const std::string& s) { return text_bytes(s); };

std::size_t provenance_bytes(const runlog::AgentProvenance& p) {
  return text_bytes(p.eventId) + text_bytes(p.chainId) + text_bytes(p.executionId) + text_bytes(p.driverVersion) +
         text_bytes(p.driverDigest) + vector_bytes(p.logicalModelCallIds, kTextOnly) +
         vector_bytes(p.permissionDecisions,
                      [](const runlog::AgentPermissionDecision& d) {
                        return text_bytes(d.batchId) + text_bytes(d.toolName) + text_bytes(d.decision);
                      }) +
         text_bytes(p.toolCallId) + text_bytes(p.operationId) + text_bytes(p.recoverySource) +
         ordered_bytes(p.mcpToolResultHandles, [](const auto& e) { return text_bytes(e.first) + text_bytes(e.second); });
}

struct BodyBytes {
  std::size_t operator()(const AssistantDeltaBody& b) const { return text_bytes(b.delta) + text_bytes(b.errorDetail); }
  std::size_t operator()(const ReasoningBody& b) const { return text_bytes(b.text); }
  std::size_t operator()(const ToolActivityBody& b) const {
    const ToolActivity& a = b.activity;
    return text_bytes(a.tool) + text_bytes(a.phase) + text_bytes(a.brief) + text_bytes(a.result);
  }
  std::size_t operator()(const PermissionInterruptBody& b) const {
    const PermissionBatchEvent& e = b.batch;
    return text_bytes(e.event_id) + text_bytes(e.batch_id) + text_bytes(e.conversation_id) +
           text_bytes(e.execution_id) + text_bytes(e.state) +
           vector_bytes(e.items, [](const agent::permission::PermissionItemView& i) {
             return text_bytes(i.tool_name) + text_bytes(i.effect) + text_bytes(i.effect_source) + text_bytes(i.scope) +
                    text_bytes(i.risk);
           });
  }
  std::size_t operator()(const AttemptBoundaryBody& b) const {
    return text_bytes(b.phase) + text_bytes(b.state) + text_bytes(b.reason);
  }
  std::size_t operator()(const RecoveryBody& b) const { return text_bytes(b.gap_state) + text_bytes(b.source); }
  std::size_t operator()(const TerminalBody& b) const { return text_bytes(b.state) + text_bytes(b.error_code); }
};

std::size_t item_bytes(const TimelineItem& item) {
  return text_bytes(item.eventId) + text_bytes(item.conversationId) + text_bytes(item.executionId) +
         std::visit(BodyBytes{}, item.body) + provenance_bytes(item.provenance);
}

std::size_t accumulator_bytes(const AssistantTextAccumulator& a) {
  return vector_bytes(a.segments,
                      [](const AssistantSegment& s) {
                        return text_bytes(s.message_id) + text_bytes(s.text) + text_bytes(s.error_detail);
                      }) +
         vector_bytes(a.message_order, kTextOnly) + text_bytes(a.current) +
         hashed_bytes(a.entries, [](const auto& e) {
           return text_bytes(e.first) + text_bytes(e.second.full_text) +
                  vector_bytes(e.second.segments, [](std::size_t) { return std::size_t{0}; });
         });
}

// What an element of each of the fold's maps holds, the same for the walk and for the counts.
const auto kItemEntry = [](const auto& e) { return text_bytes(e.first) + item_bytes(e.second); };
const auto kOwnerEntry = [](const auto& e) { return text_bytes(e.first) + text_bytes(e.second); };
const auto kSightingEntry = [](const auto& e) { return text_bytes(e.first) + text_bytes(e.second.run_attempt_id); };
const auto kAccumulatorEntry = [](const auto& e) { return text_bytes(e.first) + accumulator_bytes(e.second); };

// The measure walked over the whole fold; the reads keep it as element_bytes plus the part below.
std::size_t fold_bytes(const EventFold& f) {
  return hashed_bytes(f.passed_over, kTextOnly) + vector_bytes(f.read_refs, kTextOnly) +
         hashed_bytes(f.items, kItemEntry) + hashed_bytes(f.message_owner, kOwnerEntry) +
         hashed_bytes(f.tool_first, kSightingEntry) + hashed_bytes(f.reasoning_first, kSightingEntry) +
         hashed_bytes(f.accumulators, kAccumulatorEntry) + f.snapshots.held_bytes() +
         hashed_bytes(f.snapshot_messages, kTextOnly) + hashed_bytes(f.pure_snapshots, kTextOnly) +
         text_bytes(f.hidden_snapshot_ref) + text_bytes(f.hidden_snapshot_attempt);
}

// The part of fold_bytes that is not the elements': the containers' arrays and what the snapshot
// reader holds, read off each in a few steps.
std::size_t fold_array_bytes(const EventFold& f) {
  return hashed_array_bytes(f.passed_over) + vector_array_bytes(f.read_refs) + hashed_array_bytes(f.items) +
         hashed_array_bytes(f.message_owner) + hashed_array_bytes(f.tool_first) +
         hashed_array_bytes(f.reasoning_first) + hashed_array_bytes(f.accumulators) + f.snapshots.held_bytes() +
         hashed_array_bytes(f.snapshot_messages) + hashed_array_bytes(f.pure_snapshots) +
         text_bytes(f.hidden_snapshot_ref) + text_bytes(f.hidden_snapshot_attempt);
}

// The fold's changes, each counting in element_bytes what it adds, measured on the element as
// stored (a string moved into another keeps that one's buffer when its own text is inline).

// Inserts into one of the fold's sets; true when the value was not in it.
template <class V>
bool fold_set_insert(EventFold& f, std::unordered_set<std::string>& set, V&& value) {
  const auto [it, fresh] = set.insert(std::forward<V>(value));
  if (fresh) f.element_bytes += kHashedNode<std::unordered_set<std::string>> + text_bytes(*it);
  return fresh;
}

void fold_ref_read(EventFold& f, const std::string& ref) {
  f.read_refs.push_back(ref);
  f.element_bytes += text_bytes(f.read_refs.back());
}

// timeline_item_upsert into the fold's items.
void fold_item_upsert(EventFold& f, TimelineItem item) {
  auto [it, fresh] = f.items.try_emplace(item.eventId);
  if (!fresh && item.revision <= it->second.revision) return;
  if (fresh) {
    f.element_bytes += kHashedNode<ItemMap> + text_bytes(it->first);
  } else {
    f.element_bytes -= item_bytes(it->second);
  }
  it->second = std::move(item);
  f.element_bytes += item_bytes(it->second);
}

// The first sighting kept under `id`, `sighting` when there was none.
const FirstSighting& fold_first_sighting(EventFold& f, std::unordered_map<std::string, FirstSighting>& map,
                                         const std::string& id, FirstSighting sighting) {
  const auto [it, fresh] = map.try_emplace(id, std::move(sighting));
  if (fresh) f.element_bytes += kHashedNode<std::unordered_map<std::string, FirstSighting>> + kSightingEntry(*it);
  return it->second;
}

// The working state of one read; dropped when the read returns, but for its fold.
struct ReadState {
  std::string conversation_id;
  std::vector<TimelineAttemptRow> rows;
  std::unordered_map<std::string, const TimelineAttemptRow*> attempts;
  CallIdMap call_ids;
  DecisionMap decisions;
  std::unordered_map<std::string, std::int64_t> batch_attempts;
  EventFold fold;
  // The fold's accumulators this read changed, and what each held before: their texts grow in
  // place, so they are measured again once the event pass is done (fold_accumulators_counted).
  std::unordered_map<const AssistantTextAccumulator*, std::size_t> accumulators_before;
  ItemMap items;  // every pass's items, the fold's merged in after the event pass
  bool skip_repeated_snapshots = true;
};

// The fold's accumulator of the attempt, made when missing, to be changed.
AssistantTextAccumulator& fold_accumulator(ReadState& st, const std::string& attempt) {
  auto [it, fresh] = st.fold.accumulators.try_emplace(attempt);
  if (fresh) st.fold.element_bytes += kHashedNode<decltype(st.fold.accumulators)> + kAccumulatorEntry(*it);
  if (!st.accumulators_before.count(&it->second))
    st.accumulators_before.emplace(&it->second, accumulator_bytes(it->second));
  return it->second;
}

void fold_accumulators_counted(ReadState& st) {
  for (const auto& [acc, before] : st.accumulators_before) st.fold.element_bytes += accumulator_bytes(*acc) - before;
  st.accumulators_before.clear();
}

// The call ids and decisions of the item's execution, as they stand at this read.
void provenance_fill_mutable(runlog::AgentProvenance& p, const CallIdMap& call_ids, const DecisionMap& decisions) {
  if (auto it = call_ids.find(p.executionId); it != call_ids.end()) {
    p.logicalModelCallIds = it->second;
  } else {
    p.logicalModelCallIds.clear();
  }
  if (auto it = decisions.find(p.executionId); it != decisions.end()) {
    p.permissionDecisions = it->second;
  } else {
    p.permissionDecisions.clear();
  }
}

// An item of the attempt's with the provenance's fixed part only (what the fold may keep).
TimelineItem fold_envelope(const ReadState& st, const TimelineAttemptRow& row, std::string event_id,
                           TimelineItemBody body) {
  TimelineItem item;
  item.provenance = timeline_provenance_new(row, event_id, {}, {});
  item.eventId = std::move(event_id);
  item.conversationId = st.conversation_id;
  item.executionId = row.execution_id;
  item.body = std::move(body);
  item.attemptNo = row.attempt_no;
  item.turnOrdinal = row.turn_ordinal;
  item.anchorSeq = row.input_event_seq;
  return item;
}

TimelineItem envelope(const ReadState& st, const TimelineAttemptRow& row, std::string event_id, TimelineItemBody body) {
  TimelineItem item = fold_envelope(st, row, std::move(event_id), std::move(body));
  provenance_fill_mutable(item.provenance, st.call_ids, st.decisions);
  return item;
}

// ---- reads ----

base::Result<void> read_call_ids(base::SqliteConnection& conn, ReadState& st) {
  return base::sql::each(conn,
      "SELECT l.execution_id, l.logical_call_id FROM logical_model_call l " + joins_from("l") +
          "WHERE s.conversation_id = ?1 ORDER BY l.execution_id, l.call_ordinal",
      [&](base::SqliteStatement& s) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto exec, s.get_text(0));
        LINVO_ASSIGN_OR_RETURN(auto call, s.get_text(1));
        st.call_ids[exec].push_back(std::move(call));
        return base::ok_result();
      },
      st.conversation_id);
}

base::Result<void> read_batch_attempts(base::SqliteConnection& conn, ReadState& st) {
  return base::sql::each(conn,
      "SELECT b.batch_id, a.attempt_no FROM permission_batch b "
      "JOIN acl_run_attempt a ON a.run_attempt_id = b.run_attempt_id " + joins_from("a") +
          "WHERE s.conversation_id = ?1",
      [&](base::SqliteStatement& s) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto batch, s.get_text(0));
        LINVO_ASSIGN_OR_RETURN(auto no, s.get_int64(1));
        st.batch_attempts[batch] = no;
        return base::ok_result();
      },
      st.conversation_id);
}

void fill_decisions(ReadState& st, const std::vector<PermissionBatchEvent>& batches) {
  for (const auto& b : batches) {
    auto& list = st.decisions[b.execution_id];
    for (const auto& item : b.items) {
      std::string decision = !item.decision ? "pending" : item.decision->approved() ? "approve" : "reject";
      list.push_back(runlog::AgentPermissionDecision{b.batch_id, item.item_index, item.tool_name, std::move(decision)});
    }
  }
}

// ---- attempt pass ----

void attempt_pass(ReadState& st) {
  for (const auto& row : st.rows) {
    const std::int64_t a = saturating_mul(row.attempt_no, 1000);
    {
      auto item = envelope(st, row, timeline_event_id("attempt-start", row.run_attempt_id),
                           AttemptBoundaryBody{"started", "RUNNING", row.reason});
      item.revision = 0;
      item.occurredAt = row.started_at;
      item.sortKey = a;
      item.subOrder = -1;
      timeline_item_upsert(st.items, std::move(item));
    }
    if (row.attempt_state != "CREATED" && row.attempt_state != "RUNNING") {
      const std::string phase = row.attempt_state == "INTERRUPTED" ? "interrupted" : "finished";
      auto item = envelope(st, row, timeline_event_id("attempt-boundary", row.run_attempt_id + ":" + phase),
                           AttemptBoundaryBody{phase, row.attempt_state, row.reason});
      item.revision = timeline_state_level(row.attempt_state);
      item.occurredAt = row.finished_at.value_or(row.execution_updated_at);
      item.sortKey = saturating_add(a, 900);
      item.subOrder = kI64Max - 100;
      timeline_item_upsert(st.items, std::move(item));
    }
    if (row.reason == "RECOVERY" && row.gap_state != "NONE") {
      const std::string source = timeline_recovery_source(row);
      auto item = envelope(st, row, timeline_event_id("recovery", row.run_attempt_id),
                           RecoveryBody{row.gap_state, source});
      item.provenance.recoverySource = source;
      item.revision = timeline_state_level(row.gap_state);
      item.occurredAt = row.cursor_updated_at.value_or(row.execution_updated_at);
      item.sortKey = saturating_add(a, 800);
      item.subOrder = kI64Max - 200;
      timeline_item_upsert(st.items, std::move(item));
    }
  }
}

// ---- event pass ----

struct EventRow {
  std::int64_t ingest_order = 0;
  std::string execution_id;
  std::string run_attempt_id;
  std::string event_type;
  std::string source;
  std::int64_t occurred_at = 0;
  std::optional<std::string> payload_hash;
  std::optional<std::string> content;
  // A "values" snapshot known by its stored content's identity, its text left in the store.
  std::optional<std::string> snapshot_id;
  std::string snapshot_ref;
};

// False when the message belongs to another attempt (a replay); claims it otherwise.
bool claim_message(ReadState& st, const std::string& id, const std::string& attempt) {
  if (id.starts_with("ai:")) return true;
  auto [it, fresh] = st.fold.message_owner.try_emplace(id, attempt);
  if (fresh) st.fold.element_bytes += kHashedNode<decltype(st.fold.message_owner)> + kOwnerEntry(*it);
  return fresh || it->second == attempt;
}

void on_tool_step(ReadState& st, const EventRow& ev, const TimelineAttemptRow& row, ToolStep step) {
  const std::string event_id = timeline_event_id("tool-activity", ev.execution_id + ":" + step.callId);
  const bool started = step.status == "started";
  if (started) {
    const auto it = st.fold.items.find(event_id);
    if (it != st.fold.items.end()) {
      const auto* body = std::get_if<ToolActivityBody>(&it->second.body);
      if (body && body->activity.phase != "started") return;
    }
    // Text after the call forms a new segment.
    assistant_close_current(fold_accumulator(st, ev.run_attempt_id));
  }
  const auto& first = fold_first_sighting(
      st.fold, st.fold.tool_first, event_id,
      FirstSighting{ev.run_attempt_id, saturating_add(saturating_mul(10, ev.ingest_order), 1), ev.occurred_at});
  auto item = fold_envelope(st, row, event_id,
                            ToolActivityBody{ToolActivity{step.toolName, step.status, step.ok, step.brief, step.result}});
  item.provenance.toolCallId = step.callId;
  item.provenance.recoverySource = event_source_recovery_source(ev.source);
  if (step.result) {
    if (auto parsed = base::parse_json(*step.result)) {
      collect_tool_result_handles(*parsed, item.provenance.mcpToolResultHandles);
      item.provenance.operationId = find_operation_id(*parsed);
    }
  }
  item.revision = saturating_add(saturating_mul(2, ev.ingest_order), started ? 0 : 1);
  item.occurredAt = first.occurred_at;
  item.sortKey = first.sort_key;
  item.subOrder = first.sort_key;
  fold_item_upsert(st.fold, std::move(item));
}

void on_reasoning(ReadState& st, const EventRow& ev, const TimelineAttemptRow& row, Reasoning r) {
  if (r.text.empty()) return;
  if (!claim_message(st, r.id, ev.run_attempt_id)) return;
  const std::string event_id =
      timeline_event_id("reasoning", ev.execution_id + ":" + std::to_string(row.attempt_no) + ":" + r.id);
  const auto& first = fold_first_sighting(
      st.fold, st.fold.reasoning_first, event_id,
      FirstSighting{ev.run_attempt_id, saturating_add(saturating_mul(10, ev.ingest_order), -1), ev.occurred_at});
  auto item = fold_envelope(st, row, event_id, ReasoningBody{std::move(r.text), true});
  item.revision = ev.ingest_order;
  item.occurredAt = first.occurred_at;
  item.sortKey = first.sort_key;
  item.subOrder = first.sort_key;
  fold_item_upsert(st.fold, std::move(item));
}

// A "values" snapshot keeps only the messages that no earlier snapshot of this read held: the
// rest repeat the history (earlier turns included) and would only be folded in again. The
// snapshot reader has already left out, unparsed, the messages shared with the previous
// snapshot; this catches the ones a rewritten history moved.
//
// The message objects the walk takes from a snapshot, in collect_message_objects' order, with
// those repeated messages left out; the snapshot itself is the memo's and stays as it is.
// `outside` tells whether any of them came from elsewhere than its "messages" list (the
// snapshot itself included).
struct SnapshotObjects {
  std::vector<const json*> objects;
  bool outside = false;
};

SnapshotObjects snapshot_message_objects(ReadState& st, const KnownSnapshot& snapshot) {
  const json& payload = snapshot.value;
  SnapshotObjects out;
  if (!payload.is_object()) {
    collect_message_objects(payload, out.objects);
    out.outside = true;
    return out;
  }
  if (is_message_object(payload)) {
    out.objects.push_back(&payload);
    out.outside = true;
  }
  for (const auto& [key, value] : payload.items()) {
    if (key == "messages" && value.is_array()) {
      const auto& texts = snapshot.message_texts;
      for (std::size_t i = 0; i < value.size(); ++i) {
        const json& m = value[i];
        const bool fresh = i < texts.size() ? fold_set_insert(st.fold, st.fold.snapshot_messages, texts[i])
                                            : fold_set_insert(st.fold, st.fold.snapshot_messages, base::to_json_text(m));
        if (fresh) collect_message_objects(m, out.objects);
      }
      continue;
    }
    const std::size_t before = out.objects.size();
    collect_message_objects(value, out.objects);
    if (out.objects.size() != before) out.outside = true;
  }
  return out;
}

// The former road over a snapshot of its own, kept for the road that reads every snapshot, which
// tests compare with: the repeated messages removed from the value, then the whole value walked.
void drop_repeated_snapshot_messages(ReadState& st, json& payload) {
  if (!payload.is_object()) return;
  const auto it = payload.find("messages");
  if (it == payload.end() || !it->is_array()) return;
  json kept = json::array();
  for (auto& m : *it) {
    if (fold_set_insert(st.fold, st.fold.snapshot_messages, base::to_json_text(m))) kept.push_back(std::move(m));
  }
  *it = std::move(kept);
}

// True when neither the snapshot itself nor any member of it but "messages", a list whose repeats
// are dropped above, is an object the message walk takes: the walk is run over the snapshot
// without that list.
bool messages_only_in_messages(const json& payload) {
  if (!payload.is_object()) return false;
  json rest = json::object();
  for (const auto& [key, value] : payload.items())
    if (key != "messages" || !value.is_array()) rest[key] = value;
  std::vector<const json*> found;
  collect_message_objects(rest, found);
  return found.empty();
}

// Takes in the hidden snapshot noted by the event pass: its messages as seen, its message ids as
// owned by its hidden attempt; nothing of it is shown. Both roads over snapshots read it as they
// read a visible one, so that they stay alike. A purged snapshot gives nothing.
base::Result<void> take_hidden_snapshot(ReadState& st, const SnapshotReader::Load& load,
                                        const std::function<base::Result<std::optional<std::string>>(const std::string&)>& content_of,
                                        base::SqliteStatement& identity) {
  EventFold& fold = st.fold;
  const std::string ref = std::exchange(fold.hidden_snapshot_ref, std::string());
  const std::string attempt = std::exchange(fold.hidden_snapshot_attempt, std::string());
  std::vector<TimelineMessage> messages;
  if (st.skip_repeated_snapshots) {
    identity.reset();
    LINVO_TRY(identity.bind(1, ref));
    LINVO_ASSIGN_OR_RETURN(bool found, identity.step());
    if (!found) return base::ok_result();
    LINVO_ASSIGN_OR_RETURN(auto kind, identity.get_text(2));
    if (kind != "text" && kind != "blob") return base::ok_result();
    LINVO_ASSIGN_OR_RETURN(auto hash, identity.get_text(0));
    LINVO_ASSIGN_OR_RETURN(auto size, identity.get_int64(1));
    fold_ref_read(fold, ref);
    LINVO_ASSIGN_OR_RETURN(auto snapshot, fold.snapshots.read_known(hash + ":" + std::to_string(size), ref, load));
    const SnapshotObjects found_objects = snapshot_message_objects(st, *snapshot);
    messages = timeline_messages_from_objects("values", snapshot->value, found_objects.objects);
  } else {
    LINVO_ASSIGN_OR_RETURN(auto content, content_of(ref));
    if (!content) return base::ok_result();
    LINVO_ASSIGN_OR_RETURN(auto payload, fold.snapshots.read(std::move(*content)));
    drop_repeated_snapshot_messages(st, payload);
    messages = timeline_messages_from_payload("values", payload);
  }
  for (const auto& m : messages) {
    if (const auto* am = std::get_if<AssistantMessage>(&m)) claim_message(st, am->id, attempt);
    if (const auto* r = std::get_if<Reasoning>(&m)) claim_message(st, r->id, attempt);
  }
  return base::ok_result();
}

base::Result<void> on_event(ReadState& st, EventRow ev, const SnapshotReader::Load& load) {
  const auto found = st.attempts.find(ev.run_attempt_id);
  if (found == st.attempts.end()) return base::ok_result();
  const TimelineAttemptRow& row = *found->second;
  if (row.execution_id != ev.execution_id) return base::Error{"ACL_TIMELINE_BINDING_MISMATCH"};
  if (!ev.content && !ev.snapshot_id) return base::ok_result();
  std::vector<TimelineMessage> messages;
  if (ev.event_type == "values" && st.skip_repeated_snapshots) {
    std::shared_ptr<const KnownSnapshot> snapshot;
    if (ev.snapshot_id) {
      LINVO_ASSIGN_OR_RETURN(snapshot, st.fold.snapshots.read_known(*ev.snapshot_id, ev.snapshot_ref, load));
    } else {
      LINVO_ASSIGN_OR_RETURN(auto value, st.fold.snapshots.read(std::move(*ev.content)));
      snapshot = std::make_shared<const KnownSnapshot>(KnownSnapshot{std::move(value), {}});
    }
    const SnapshotObjects found = snapshot_message_objects(st, *snapshot);
    if (ev.payload_hash && !found.outside) fold_set_insert(st.fold, st.fold.pure_snapshots, *ev.payload_hash);
    messages = timeline_messages_from_objects(ev.event_type, snapshot->value, found.objects);
  } else if (ev.event_type == "values") {
    LINVO_ASSIGN_OR_RETURN(auto payload, st.fold.snapshots.read(std::move(*ev.content)));
    drop_repeated_snapshot_messages(st, payload);
    if (ev.payload_hash && messages_only_in_messages(payload)) fold_set_insert(st.fold, st.fold.pure_snapshots, *ev.payload_hash);
    messages = timeline_messages_from_payload(ev.event_type, payload);
  } else {
    LINVO_ASSIGN_OR_RETURN(auto payload, base::parse_json(*ev.content));
    messages = timeline_messages_from_payload(ev.event_type, payload);
  }
  ev.content.reset();
  for (auto& m : messages) {
    if (auto* d = std::get_if<AssistantDelta>(&m)) {
      assistant_delta_append(fold_accumulator(st, ev.run_attempt_id), d->text, ev.ingest_order, ev.occurred_at);
    } else if (auto* am = std::get_if<AssistantMessage>(&m)) {
      if (!claim_message(st, am->id, ev.run_attempt_id)) continue;
      assistant_message_merge(fold_accumulator(st, ev.run_attempt_id), am->id, am->content, am->hasToolCalls,
                              am->errorDetail, ev.ingest_order, ev.occurred_at);
    } else if (auto* ts = std::get_if<ToolStep>(&m)) {
      on_tool_step(st, ev, row, std::move(*ts));
    } else if (auto* r = std::get_if<Reasoning>(&m)) {
      on_reasoning(st, ev, row, std::move(*r));
    }
  }
  return base::ok_result();
}

// Folds the conversation's events after the fold's last one into it, in journal order.
base::Result<void> event_pass(base::SqliteConnection& conn, ReadState& st) {
  EventFold& fold = st.fold;
  // The events are sorted without their payloads and each payload is then read by its key: sorting
  // them with the payloads joined in copied every "values" snapshot of the conversation into the
  // sort's temporary tree (tens of MB, spilled to disk) on every read. The statements read inside
  // the read's transaction.
  LINVO_ASSIGN_OR_RETURN(auto stmt, base::sql::prepare(conn,
      "SELECT ev.ingest_order, ev.execution_id, ev.run_attempt_id, ev.event_type, ev.source, ev.occurred_at, "
      "ev.payload_ref, ev.payload_hash FROM acl_event ev " + joins_from("ev") +
          "WHERE s.conversation_id = ?1 AND ev.ingest_order > ?2 ORDER BY ev.ingest_order",
      st.conversation_id, fold.last_ingest));
  LINVO_ASSIGN_OR_RETURN(auto payload, base::sql::prepare(conn,
      "SELECT content FROM sensitive_blob WHERE blob_ref = ?1"));
  // A snapshot's identity without its content: typeof() does not load a value that spans pages.
  LINVO_ASSIGN_OR_RETURN(auto identity, base::sql::prepare(conn,
      "SELECT content_hash, size, typeof(content) FROM sensitive_blob WHERE blob_ref = ?1"));
  // `remember`: the ref goes into the fold's list (a snapshot's text loaded later is there already).
  auto read_content = [&](const std::string& ref, bool remember) -> base::Result<std::optional<std::string>> {
    payload.reset();
    LINVO_TRY(payload.bind(1, ref));
    LINVO_ASSIGN_OR_RETURN(bool found, payload.step());
    if (!found) return std::optional<std::string>();
    std::optional<std::string> content;
    if (payload.column_type(0) == base::SqliteType::text) {
      LINVO_ASSIGN_OR_RETURN(content, payload.get_optional_text(0));
    } else {
      LINVO_ASSIGN_OR_RETURN(content, payload.get_optional_blob(0));
    }
    if (content && remember) fold_ref_read(fold, ref);
    return content;
  };
  const SnapshotReader::Load load = [&](const std::string& ref) -> base::Result<std::string> {
    LINVO_ASSIGN_OR_RETURN(auto content, read_content(ref, false));
    // Inside the one read transaction a snapshot found a moment ago is still there.
    if (!content) return base::Error{"ACL_TIMELINE_SNAPSHOT_MISSING"};
    return std::move(*content);
  };
  for (;;) {
    LINVO_ASSIGN_OR_RETURN(bool more, stmt.step());
    if (!more) {
      fold_accumulators_counted(st);
      return base::ok_result();
    }
    EventRow ev;
    LINVO_ASSIGN_OR_RETURN(ev.ingest_order, stmt.get_int64(0));
    LINVO_ASSIGN_OR_RETURN(ev.execution_id, stmt.get_text(1));
    LINVO_ASSIGN_OR_RETURN(ev.run_attempt_id, stmt.get_text(2));
    fold.last_ingest = ev.ingest_order;
    LINVO_ASSIGN_OR_RETURN(fold.last_payload_hash, stmt.get_optional_text(7));
    ++fold.events;
    // Hidden turns' events are skipped before their payload is even copied; of their snapshots
    // only where the last one is kept is noted.
    if (!st.attempts.count(ev.run_attempt_id)) {
      LINVO_ASSIGN_OR_RETURN(auto type, stmt.get_text(3));
      if (type == "values" && !stmt.column_is_null(6)) {
        LINVO_ASSIGN_OR_RETURN(auto ref, stmt.get_text(6));
        fold.hidden_snapshot_ref = std::move(ref);
        fold.hidden_snapshot_attempt = ev.run_attempt_id;
      }
      fold_set_insert(fold, fold.passed_over, std::move(ev.run_attempt_id));
      continue;
    }
    if (!fold.hidden_snapshot_ref.empty()) {
      LINVO_TRY(take_hidden_snapshot(st, load, [&](const std::string& ref) { return read_content(ref, true); }, identity));
    }
    LINVO_ASSIGN_OR_RETURN(ev.event_type, stmt.get_text(3));
    LINVO_ASSIGN_OR_RETURN(ev.source, stmt.get_text(4));
    LINVO_ASSIGN_OR_RETURN(ev.occurred_at, stmt.get_int64(5));
    ev.payload_hash = fold.last_payload_hash;
    // A snapshot repeating one already read goes on without its payload: the binding is still
    // checked.
    const bool repeated = st.skip_repeated_snapshots && ev.event_type == "values" && ev.payload_hash &&
                          fold.pure_snapshots.count(*ev.payload_hash);
    if (!repeated && !stmt.column_is_null(6)) {
      LINVO_ASSIGN_OR_RETURN(auto ref, stmt.get_text(6));
      if (st.skip_repeated_snapshots && ev.event_type == "values") {
        identity.reset();
        LINVO_TRY(identity.bind(1, ref));
        LINVO_ASSIGN_OR_RETURN(bool found, identity.step());
        std::string kind = "null";
        if (found) {
          LINVO_ASSIGN_OR_RETURN(kind, identity.get_text(2));
        }
        if (kind == "text" || kind == "blob") {
          LINVO_ASSIGN_OR_RETURN(auto hash, identity.get_text(0));
          LINVO_ASSIGN_OR_RETURN(auto size, identity.get_int64(1));
          ev.snapshot_id = hash + ":" + std::to_string(size);
          fold_ref_read(fold, ref);
          ev.snapshot_ref = std::move(ref);
        } else if (kind != "null") {
          LINVO_ASSIGN_OR_RETURN(ev.content, read_content(ref, true));
        }
      } else {
        LINVO_ASSIGN_OR_RETURN(ev.content, read_content(ref, true));
      }
    }
    LINVO_TRY(on_event(st, std::move(ev), load));
  }
}

void assistant_items(ReadState& st) {
  for (const auto& [attempt_id, acc] : st.fold.accumulators) {
    const auto found = st.attempts.find(attempt_id);
    if (found == st.attempts.end()) continue;
    const TimelineAttemptRow& row = *found->second;
    for (const auto& seg : acc.segments) {
      if (seg.text.empty()) continue;
      const std::string key = row.execution_id + ":" + std::to_string(row.attempt_no) + ":" + seg.message_id + ":" +
                              std::to_string(seg.ordinal);
      auto item = envelope(st, row, timeline_event_id("assistant", key),
                           AssistantDeltaBody{seg.text, true, seg.error_detail});
      item.revision = seg.last_ingest;
      item.occurredAt = seg.first_occurred_at;
      item.sortKey = saturating_mul(10, seg.first_ingest);
      item.subOrder = item.sortKey;
      timeline_item_upsert(st.items, std::move(item));
    }
  }
}

bool run_ended(const TimelineAttemptRow& row) {
  const auto& a = row.attempt_state;
  const auto& e = row.execution_state;
  return a == "CANCELLED" || a == "UNKNOWN" || a == "FAILED" || e == "FAILED" || e == "UNKNOWN" ||
         e == "COMPLETED" || e == "CANCELLED";
}

void finish_tools(ReadState& st) {
  for (const auto& [event_id, first] : st.fold.tool_first) {
    const auto it = st.items.find(event_id);
    if (it == st.items.end()) continue;
    auto* body = std::get_if<ToolActivityBody>(&it->second.body);
    if (!body || body->activity.phase != "started") continue;
    const auto row = st.attempts.find(first.run_attempt_id);
    if (row == st.attempts.end() || !run_ended(*row->second)) continue;
    body->activity.phase = "interrupted";
    body->activity.ok = false;
    it->second.revision = saturating_add(it->second.revision, 1);
  }
}

// ---- permission and terminal passes ----

base::Result<void> permission_pass(ReadState& st, std::vector<PermissionBatchEvent>& batches) {
  for (auto& b : batches) {
    const auto n_it = st.batch_attempts.find(b.batch_id);
    const std::int64_t n = n_it == st.batch_attempts.end() ? 1 : n_it->second;
    const TimelineAttemptRow* row = timeline_attempt_find(st.rows, b.execution_id, n);
    if (!row) return base::Error{"PERMISSION_TIMELINE_ATTEMPT_NOT_FOUND"};
    const std::int64_t revision = b.revision;
    const std::int64_t created = b.created_at;
    std::string event_id = timeline_event_id("permission", b.batch_id);
    auto item = envelope(st, *row, std::move(event_id), PermissionInterruptBody{std::move(b)});
    item.attemptNo = n;
    item.revision = revision;
    item.occurredAt = created;
    item.sortKey = saturating_add(saturating_mul(n, 1000), 700);
    item.subOrder = kI64Max - 300;
    timeline_item_upsert(st.items, std::move(item));
  }
  return base::ok_result();
}

void terminal_pass(ReadState& st) {
  std::unordered_set<std::string> done;
  for (auto it = st.rows.rbegin(); it != st.rows.rend(); ++it) {
    const auto& row = *it;
    const auto& s = row.execution_state;
    if (s != "FAILED" && s != "COMPLETED" && s != "CANCELLED") continue;
    if (!done.insert(row.execution_id).second) continue;
    std::optional<std::string> code;
    if (s == "FAILED") code = row.run_status.value_or("EXECUTION_FAILED");
    auto item = envelope(st, row, timeline_event_id("terminal", row.execution_id), TerminalBody{s, code});
    item.revision = row.execution_revision;
    item.occurredAt = row.execution_updated_at;
    item.sortKey = saturating_add(kI64Max - 1000, row.attempt_no);
    item.subOrder = kI64Max;
    timeline_item_upsert(st.items, std::move(item));
  }
}

}  // namespace

bool timeline_item_before(const TimelineItem& a, const TimelineItem& b) {
  if (a.turnOrdinal != b.turnOrdinal) return a.turnOrdinal < b.turnOrdinal;
  if (a.attemptNo != b.attemptNo) return a.attemptNo < b.attemptNo;
  if (a.subOrder != b.subOrder) return a.subOrder < b.subOrder;
  if (a.occurredAt != b.occurredAt) return a.occurredAt < b.occurredAt;
  return a.eventId < b.eventId;
}

std::int64_t timeline_state_level(std::string_view s) {
  if (s == "NONE" || s == "CREATED") return 0;
  if (s == "RUNNING" || s == "GAP_DETECTED") return 1;
  if (s == "INTERRUPTED" || s == "RECOVERY_REQUIRED") return 2;
  if (s == "FAILED" || s == "COMPLETED" || s == "CANCELLED" || s == "RECOVERED_CHECKPOINT") return 3;
  return 4;
}

std::string timeline_recovery_source(const TimelineAttemptRow& row) {
  if (row.gap_state == "RECOVERY_REQUIRED") return row.run_status.value_or("run_status");
  if (row.gap_state == "GAP_DETECTED") return "sse_gap";
  if (row.gap_state == "RECOVERED_CHECKPOINT") return "checkpoint_and_run_journal";
  return "none";
}

runlog::AgentProvenance timeline_provenance_new(const TimelineAttemptRow& row, const std::string& event_id,
                                        const CallIdMap& call_ids, const DecisionMap& decisions) {
  runlog::AgentProvenance p;
  p.eventId = event_id;
  p.chainId = row.execution_id;
  p.executionId = row.execution_id;
  p.attemptNo = row.attempt_no;
  p.driverVersion = row.driver_version;
  p.driverDigest = row.driver_digest;
  if (auto it = call_ids.find(row.execution_id); it != call_ids.end()) p.logicalModelCallIds = it->second;
  if (auto it = decisions.find(row.execution_id); it != decisions.end()) p.permissionDecisions = it->second;
  return p;
}

void timeline_item_upsert(ItemMap& items, TimelineItem item) {
  auto [it, fresh] = items.try_emplace(item.eventId);
  if (fresh || item.revision > it->second.revision) it->second = std::move(item);
}

const TimelineAttemptRow* timeline_attempt_find(const std::vector<TimelineAttemptRow>& rows,
                                                std::string_view execution_id, std::int64_t attempt_no) {
  for (const auto& r : rows)
    if (r.execution_id == execution_id && r.attempt_no == attempt_no) return &r;
  return nullptr;
}

std::optional<std::string> event_source_recovery_source(std::string_view source) {
  if (source == "CHECKPOINT") return "checkpoint";
  if (source == "RUN_STATUS") return "run_journal";
  return std::nullopt;
}

std::optional<std::string> find_operation_id(const json& value) {
  if (value.is_array()) {
    for (const auto& e : value)
      if (auto t = find_operation_id(e)) return t;
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  for (const auto& [key, v] : value.items()) {
    std::string norm;
    for (char c : key)
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) norm += base::ascii_lower(c);
    if (norm == "operationid" && v.is_string()) return v.get<std::string>();
    if (auto t = find_operation_id(v)) return t;
  }
  return std::nullopt;
}

base::Result<std::vector<TimelineAttemptRow>> timeline_attempt_rows_read(base::SqliteConnection& conn,
                                                                         std::string_view conversation_id) {
  std::vector<TimelineAttemptRow> rows;
  LINVO_TRY(base::sql::each(conn,
      "SELECT e.execution_id, e.state, e.revision, e.updated_at, a.run_attempt_id, a.attempt_no, a.reason, "
      "a.state, a.started_at, a.finished_at, e.driver_version, e.driver_digest, COALESCE(c.gap_state, 'NONE'), "
      "c.run_status, c.updated_at, t.turn_ordinal, m.event_seq "
      "FROM acl_run_attempt a " + joins_from("a") +
          "JOIN conversation cv ON cv.id = s.conversation_id "
          "JOIN message m ON m.id = t.input_message_id "
          "LEFT JOIN acl_event_cursor c ON c.run_attempt_id = a.run_attempt_id "
          "WHERE s.conversation_id = ?1 AND m.event_seq >= cv.visible_from_seq "
          // The execution id only breaks ties, so that two reads list equal rows alike.
          "ORDER BY e.created_at, a.attempt_no, e.execution_id",
      [&](base::SqliteStatement& s) -> base::Result<void> {
        TimelineAttemptRow r;
        LINVO_ASSIGN_OR_RETURN(r.execution_id, s.get_text(0));
        LINVO_ASSIGN_OR_RETURN(r.execution_state, s.get_text(1));
        LINVO_ASSIGN_OR_RETURN(r.execution_revision, s.get_int64(2));
        LINVO_ASSIGN_OR_RETURN(r.execution_updated_at, s.get_int64(3));
        LINVO_ASSIGN_OR_RETURN(r.run_attempt_id, s.get_text(4));
        LINVO_ASSIGN_OR_RETURN(r.attempt_no, s.get_int64(5));
        LINVO_ASSIGN_OR_RETURN(r.reason, s.get_text(6));
        LINVO_ASSIGN_OR_RETURN(r.attempt_state, s.get_text(7));
        LINVO_ASSIGN_OR_RETURN(r.started_at, s.get_int64(8));
        LINVO_ASSIGN_OR_RETURN(r.finished_at, s.get_optional_int64(9));
        LINVO_ASSIGN_OR_RETURN(r.driver_version, s.get_text(10));
        LINVO_ASSIGN_OR_RETURN(r.driver_digest, s.get_text(11));
        LINVO_ASSIGN_OR_RETURN(r.gap_state, s.get_text(12));
        LINVO_ASSIGN_OR_RETURN(r.run_status, s.get_optional_text(13));
        LINVO_ASSIGN_OR_RETURN(r.cursor_updated_at, s.get_optional_int64(14));
        LINVO_ASSIGN_OR_RETURN(r.turn_ordinal, s.get_int64(15));
        LINVO_ASSIGN_OR_RETURN(r.input_event_seq, s.get_int64(16));
        rows.push_back(std::move(r));
        return base::ok_result();
      },
      conversation_id));
  return rows;
}

namespace {

// ---- the fold's memo ----

// An attempt as the event pass used it: the fields its items copy and its binding check reads.
struct FoldAttempt {
  std::string execution_id;
  std::int64_t attempt_no = 0;
  std::int64_t turn_ordinal = 0;
  std::int64_t input_event_seq = 0;
  std::string driver_version;
  std::string driver_digest;
  bool operator==(const FoldAttempt&) const = default;
};

FoldAttempt fold_attempt(const TimelineAttemptRow& r) {
  return FoldAttempt{r.execution_id, r.attempt_no, r.turn_ordinal, r.input_event_seq, r.driver_version,
                     r.driver_digest};
}

// The fold after a read's event pass, with what it was folded under.
struct FoldMemo {
  std::int64_t schema_version = 0;
  // The count of bodies purged in the file as the fold's read saw it (none: the file had no count).
  std::optional<std::int64_t> purges;
  std::unordered_map<std::string, FoldAttempt> attempts;  // by run attempt id
  EventFold fold;
};

std::size_t attempts_bytes(const std::unordered_map<std::string, FoldAttempt>& attempts) {
  return hashed_bytes(attempts, [](const auto& e) {
    return text_bytes(e.first) + text_bytes(e.second.execution_id) + text_bytes(e.second.driver_version) +
           text_bytes(e.second.driver_digest);
  });
}

// The memo's bytes by a walk over its whole fold: what the count below must give.
std::size_t fold_memo_bytes(const FoldMemo& memo) {
  return sizeof(FoldMemo) + kAllocation + fold_bytes(memo.fold) + attempts_bytes(memo.attempts);
}

// The same from the fold's counted elements, in steps that do not grow with the fold (the
// attempts are as many as the read has just read and made into the memo).
std::size_t fold_memo_counted_bytes(const FoldMemo& memo) {
  return sizeof(FoldMemo) + kAllocation + memo.fold.element_bytes + fold_array_bytes(memo.fold) +
         attempts_bytes(memo.attempts);
}

// A database file and a conversation. The file is known by its device, inode and birth time: a
// file made in the place of a freed one can be given its inode number, and a copy of the same
// history passes every check the fold makes, but it is born later. Where the file system tells
// no birth, both are 0 and the inode alone tells the file apart. The change and modification
// times cannot serve: SQLite's own writes to the file move them.
struct FoldKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t birth_sec = 0;
  std::uint32_t birth_nsec = 0;
  std::string conversation_id;
  auto operator<=>(const FoldKey&) const = default;
};

// Read by path: a descriptor of our own on the file would drop, once closed, every POSIX lock
// this process holds on it, SQLite's own connections' locks among them.
std::optional<FoldKey> fold_key(const std::filesystem::path& db_path, std::string_view conversation_id) {
  FoldKey key;
  key.conversation_id = std::string(conversation_id);
  struct statx x {};
  if (::statx(AT_FDCWD, db_path.c_str(), 0, STATX_INO | STATX_BTIME, &x) == 0) {
    key.device = static_cast<std::uint64_t>(makedev(x.stx_dev_major, x.stx_dev_minor));
    key.inode = x.stx_ino;
    if (x.stx_mask & STATX_BTIME) {
      key.birth_sec = x.stx_btime.tv_sec;
      key.birth_nsec = x.stx_btime.tv_nsec;
    }
    return key;
  }
  // A kernel or sandbox without statx.
  struct stat info {};
  if (::stat(db_path.c_str(), &info) != 0) return std::nullopt;
  key.device = static_cast<std::uint64_t>(info.st_dev);
  key.inode = static_cast<std::uint64_t>(info.st_ino);
  return key;
}

// The memos of the conversations read last. A read takes its conversation's memo out (a read
// beside it on the same conversation then reads in full) and puts the fold it ends with back.
// A few conversations at most, and at most kMaxBytes in all (fold_memo_counted_bytes), the least
// recently read dropped first; a memo larger than that alone is not kept. The fold of a long
// conversation, 210 turns of 20 events with short tool results, holds 1.3 MB (the timeline
// benchmark measures it); each tool result kept is at most 32,000 characters, so 200 of them at
// that size add about 6.4 MB: the bound keeps such a conversation's fold with room for others
// beside it. A memo unread for a minute is dropped by a thread of its own, which ends when none
// is left, so that an idle program holds no fold.
class FoldMemos {
 public:
  static constexpr std::size_t kMaxMemos = 4;
  static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;
  static constexpr std::chrono::seconds kIdle{60};
  using Clock = std::chrono::steady_clock;

  ~FoldMemos() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
  }

  std::unique_ptr<FoldMemo> take(const FoldKey& key) {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    auto memo = std::move(it->second.memo);
    erase_locked(it);
    return memo;
  }

  // `bytes`: the memo's fold_memo_counted_bytes.
  void put(FoldKey key, std::unique_ptr<FoldMemo> memo, std::size_t bytes) {
    std::unique_lock lock(mu_);
    if (stop_ || bytes > max_bytes_) return;
    auto [put_at, fresh] = entries_.try_emplace(std::move(key));
    if (!fresh) bytes_ -= put_at->second.bytes;
    put_at->second = Entry{std::move(memo), Clock::now(), bytes};
    bytes_ += bytes;
    while (entries_.size() > kMaxMemos || bytes_ > max_bytes_) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it != put_at && (oldest == entries_.end() || it->second.used < oldest->second.used)) oldest = it;
      erase_locked(oldest);
    }
    if (!sweeping_) {
      // A sweeper that has ended has let go of the lock for good: joining it here cannot wait on us.
      if (sweeper_.joinable()) sweeper_.join();
      try {
        sweeper_ = std::thread([this] { sweep_loop(); });
        sweeping_ = true;
      } catch (const std::system_error&) {
        entries_.clear();  // nothing would drop them: none is kept
        bytes_ = 0;
      }
    }
  }

  // Drops the memos unread since `now` - kIdle; how many are left.
  std::size_t drop_idle(Clock::time_point now) {
    std::lock_guard lock(mu_);
    drop_idle_locked(now);
    return entries_.size();
  }

  // `max_bytes` bounds the memos from then on.
  void clear(std::size_t max_bytes) {
    std::lock_guard lock(mu_);
    entries_.clear();
    bytes_ = 0;
    max_bytes_ = max_bytes;
  }

  std::pair<std::size_t, std::size_t> size_and_bytes() {
    std::lock_guard lock(mu_);
    return {entries_.size(), bytes_};
  }

  // The held memos' bytes by the walk over each, for tests that compare it with the counts.
  std::size_t walked_bytes() {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [key, e] : entries_) n += fold_memo_bytes(*e.memo);
    return n;
  }

 private:
  struct Entry {
    std::unique_ptr<FoldMemo> memo;
    Clock::time_point used;
    std::size_t bytes = 0;
  };

  void erase_locked(std::map<FoldKey, Entry>::iterator it) {
    bytes_ -= it->second.bytes;
    entries_.erase(it);
  }

  void drop_idle_locked(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      const auto at = it++;
      if (now - at->second.used >= kIdle) erase_locked(at);
    }
  }

  void sweep_loop() {
    std::unique_lock lock(mu_);
    while (!stop_ && !entries_.empty()) {
      auto oldest = Clock::time_point::max();
      for (const auto& [key, e] : entries_) oldest = std::min(oldest, e.used);
      cv_.wait_until(lock, oldest + kIdle);
      drop_idle_locked(Clock::now());
    }
    sweeping_ = false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<FoldKey, Entry> entries_;
  std::size_t bytes_ = 0;  // the entries' bytes
  std::size_t max_bytes_ = kMaxBytes;
  std::thread sweeper_;
  bool sweeping_ = false;
  bool stop_ = false;
};

FoldMemos& fold_memos() {
  static FoldMemos memos;
  return memos;
}

std::atomic<std::uint64_t> g_memos_taken{0};
std::atomic<std::uint64_t> g_memos_refused{0};
// Tests only: runs once the read's connection is made, before the memo's key is checked again.
std::function<void()> g_after_connect;

// True when folding the conversation's events up to the memo's last one, under this read's
// attempts, would give the memo's fold: the schema is the one it was folded under, every attempt
// it folded is visible with the same fields, no attempt visible now had events it passed over,
// the conversation holds as many events up to its last one (the journal is append-only and
// numbered upwards, so a new event comes after it), the last one is the same, and no payload it
// read was purged. No body purged in the file since the memo's read (the count of purges is the
// same) answers the last in one row; otherwise each payload read is looked at (a purge only
// empties a row's content: its type is read, never its bytes), so that a purge of bodies the fold
// never read refuses nothing.
// A memo that read a purged payload is refused whole, and goes with the refusal: what the payload
// added cannot be taken back out of the fold alone, since the events after it were folded on top
// of it (its messages claimed for its attempt, its snapshot's messages counted as seen so that
// later snapshots passed over them, its text merged into the reply, its tool step's first
// sighting); only folding every event after it again undoes that, which is the read in full.
base::Result<bool> fold_memo_fits(base::SqliteConnection& conn, const ReadState& st, const FoldMemo& memo,
                                  std::int64_t schema_version, std::optional<std::int64_t> purges) {
  if (memo.schema_version != schema_version) return false;
  for (const auto& [id, seen] : memo.attempts) {
    const auto now = st.attempts.find(id);
    if (now == st.attempts.end() || fold_attempt(*now->second) != seen) return false;
  }
  for (const auto& [id, row] : st.attempts)
    if (!memo.attempts.count(id) && memo.fold.passed_over.count(id)) return false;
  LINVO_ASSIGN_OR_RETURN(auto count, base::sql::integer(conn,
      "SELECT COUNT(*) FROM acl_event ev " + joins_from("ev") + "WHERE s.conversation_id = ?1 AND ev.ingest_order <= ?2",
      st.conversation_id, memo.fold.last_ingest));
  if (count.value_or(0) != memo.fold.events) return false;
  if (memo.fold.events > 0) {
    LINVO_ASSIGN_OR_RETURN(auto hash, base::sql::text(conn,
        "SELECT payload_hash FROM acl_event WHERE ingest_order = ?1", memo.fold.last_ingest));
    if (hash != memo.fold.last_payload_hash) return false;
  }
  if (purges && memo.purges == purges) return true;
  // One statement over the list: its rows are found by key, as a statement stepped for each
  // ref would, without a call into SQLite for each.
  std::string refs = "[";
  for (const auto& ref : memo.fold.read_refs) {
    if (refs.size() > 1) refs += ',';
    base::append_json_string(refs, ref);
  }
  refs += ']';
  LINVO_ASSIGN_OR_RETURN(auto held, base::sql::integer(conn,
      "SELECT COUNT(*) FROM json_each(?1) j JOIN sensitive_blob b ON b.blob_ref = j.value "
      "WHERE typeof(b.content) <> 'null'", refs));
  return held.value_or(-1) == static_cast<std::int64_t>(memo.fold.read_refs.size());
}

// How a read treats the fold's memo: `remember` takes it when it fits and keeps the fold after;
// `full` neither takes nor keeps one.
enum class FoldRoad { remember, full };

base::Result<std::vector<TimelineItem>> timeline_read(const std::filesystem::path& db_path,
                                                      std::string_view conversation_id, bool skip_repeated_snapshots,
                                                      FoldRoad road) {
  { LINVO_TRY(agent::agent_db_open(db_path)); }
  const agent::RuntimeStore store{db_path};
  {
    LINVO_ASSIGN_OR_RETURN(auto one, agent::runtime_store_connect(store));
    LINVO_ASSIGN_OR_RETURN(auto exists, base::sql::integer(one.sql(),
        "SELECT EXISTS (SELECT 1 FROM conversation WHERE id = ?1)", conversation_id));
    if (!exists || *exists == 0) return base::Error{"CONVERSATION_NOT_FOUND"};
  }
  LINVO_ASSIGN_OR_RETURN(auto batches, agent::permission::batches_for_conversation(store, conversation_id));
  // The memo's key names the file the connection reads only when the path held the same file
  // before the connection was made and after: a file replaced in between could otherwise have
  // its read filed under the other one, or take the other one's fold.
  std::optional<FoldKey> key = road == FoldRoad::remember ? fold_key(db_path, conversation_id) : std::nullopt;
  LINVO_ASSIGN_OR_RETURN(auto two, agent::runtime_store_connect(store));
  base::SqliteConnection& conn = two.sql();
  if (g_after_connect) g_after_connect();
  if (key && fold_key(db_path, conversation_id) != key) key.reset();
  // The attempts, the memo's checks and the events are read in one snapshot of the database.
  LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(conn, base::SqliteTxMode::deferred));

  ReadState st;
  st.conversation_id = std::string(conversation_id);
  st.skip_repeated_snapshots = skip_repeated_snapshots;
  LINVO_ASSIGN_OR_RETURN(st.rows, timeline_attempt_rows_read(conn, conversation_id));
  if (st.rows.empty()) return std::vector<TimelineItem>{};

  std::unordered_set<std::string> executions;
  for (const auto& r : st.rows) executions.insert(r.execution_id);
  std::erase_if(batches, [&](const PermissionBatchEvent& b) { return !executions.count(b.execution_id); });

  LINVO_TRY(read_call_ids(conn, st));
  LINVO_TRY(read_batch_attempts(conn, st));
  fill_decisions(st, batches);
  for (const auto& r : st.rows) st.attempts.emplace(r.run_attempt_id, &r);

  LINVO_ASSIGN_OR_RETURN(auto schema_version, base::sql::integer(conn, "PRAGMA schema_version"));
  std::optional<std::int64_t> purges;
  if (key) {
    LINVO_ASSIGN_OR_RETURN(purges, agent::agent_purge_count(conn));
    if (auto memo = fold_memos().take(*key)) {
      LINVO_ASSIGN_OR_RETURN(bool fits, fold_memo_fits(conn, st, *memo, schema_version.value_or(0), purges));
      if (fits) {
        st.fold = std::move(memo->fold);
        ++g_memos_taken;
      } else {
        ++g_memos_refused;
      }
    }
  }

  attempt_pass(st);
  LINVO_TRY(event_pass(conn, st));
  LINVO_TRY(tx.commit());
  // The fold stays as it is for the memo; its items are merged as copies, their mutable
  // provenance as it stands now.
  for (const auto& [id, item] : st.fold.items) {
    TimelineItem copy = item;
    provenance_fill_mutable(copy.provenance, st.call_ids, st.decisions);
    timeline_item_upsert(st.items, std::move(copy));
  }
  assistant_items(st);
  finish_tools(st);
  LINVO_TRY(permission_pass(st, batches));
  terminal_pass(st);

  // Kept only when the file at the path is still the one the read began on.
  if (key && fold_key(db_path, conversation_id) == key) {
    auto memo = std::make_unique<FoldMemo>();
    memo->schema_version = schema_version.value_or(0);
    memo->purges = purges;
    for (const auto& r : st.rows) memo->attempts.emplace(r.run_attempt_id, fold_attempt(r));
    memo->fold = std::move(st.fold);
    memo->fold.snapshots.shed();
    const std::size_t bytes = fold_memo_counted_bytes(*memo);
    fold_memos().put(*key, std::move(memo), bytes);
  }

  // Sorted by reference, then moved once: an item is large, and sorting the items themselves
  // moved each many times. Ids are distinct, so the order is total and the same either way.
  std::vector<TimelineItem*> order;
  order.reserve(st.items.size());
  for (auto& [id, item] : st.items) order.push_back(&item);
  std::sort(order.begin(), order.end(),
            [](const TimelineItem* a, const TimelineItem* b) { return timeline_item_before(*a, *b); });
  std::vector<TimelineItem> out;
  out.reserve(order.size());
  for (TimelineItem* item : order) out.push_back(std::move(*item));
  return out;
}

}  // namespace

base::Result<std::vector<TimelineItem>> conversation_timeline_read(const std::filesystem::path& db_path,
                                                                   std::string_view conversation_id) {
  return timeline_read(db_path, conversation_id, true, FoldRoad::remember);
}

base::Result<std::vector<TimelineItem>> TEST_conversation_timeline_read_every_snapshot(
    const std::filesystem::path& db_path, std::string_view conversation_id) {
  return timeline_read(db_path, conversation_id, false, FoldRoad::full);
}

base::Result<std::vector<TimelineItem>> TEST_conversation_timeline_read_in_full(const std::filesystem::path& db_path,
                                                                               std::string_view conversation_id) {
  return timeline_read(db_path, conversation_id, true, FoldRoad::full);
}

TimelineFoldMemoStats TEST_timeline_fold_memo_stats() {
  const auto [held, bytes] = fold_memos().size_and_bytes();
  return TimelineFoldMemoStats{held, bytes, g_memos_taken.load(), g_memos_refused.load()};
}

std::size_t TEST_timeline_fold_memo_walked_bytes() { return fold_memos().walked_bytes(); }

void TEST_timeline_fold_memo_clear(std::size_t max_bytes) {
  fold_memos().clear(max_bytes == 0 ? FoldMemos::kMaxBytes : max_bytes);
}

void TEST_timeline_after_connect(std::function<void()> hook) { g_after_connect = std::move(hook); }

std::size_t TEST_timeline_fold_memo_drop_idle(std::chrono::steady_clock::time_point now) {
  return fold_memos().drop_idle(now);
}

}  // namespace linvo::app::agent::timeline
