/*
 * Runs one goal step as a chain of gates, each of which can end it with no further turn. The
 * stored goal is read first, then the newest checkpoint, whose id and visible messages become the
 * baseline that later reads are compared with. The evaluator runs with no lock held, so its
 * verdict is applied only after the thread has been read again and still holds the same goal.
 * Writes go through the thread's goal lock and name the checkpoint they build on. An input for
 * another turn comes back only when the raised continuation count is stored and the visible
 * conversation still equals the baseline.
 */
#include "sidecar/kestrum/runtime/goal_continuation.hpp"

#include <boost/asio.hpp>

#include "base/diagnostic.hpp"
#include "base/unicode.hpp"
#include "sidecar/kestrum/runtime/file_io.hpp"
#include "sidecar/kestrum/runtime/run_manager.hpp"
#include "sidecar/kestrum/runtime/serialization.hpp"

namespace kestrum::runtime {

namespace asio = boost::asio;
using linvo::base::Error;
using linvo::base::Result;

namespace {

void warn(const std::string& text) { linvo::base::diagnostic_line("WARNING kestrum.runtime.goals: " + text); }

Json messages_of(const graph::CheckpointTuple& t) {
  const Json m = t.checkpoint.value("channel_values", Json::object()).value("messages", Json::array());
  return m.is_array() ? m : Json::array();
}

// Prefers the id in the config and falls back to the checkpoint's own, the same order
// write_thread_goal uses. The two must agree, or a write would report a conflict although nothing
// moved. An empty result means no usable id.
std::string checkpoint_id_of(const graph::CheckpointTuple& t) {
  const Json id = t.config.value("configurable", Json::object()).value("checkpoint_id", Json());
  if (id.is_string()) return id.get<std::string>();
  const Json own = t.checkpoint.value("id", Json());
  return own.is_string() ? own.get<std::string>() : "";
}

// Joins string items and string "text" fields without a separator; other blocks add nothing, so
// content made only of such blocks counts as empty.
std::string text_of(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (const auto& b : content) {
      if (b.is_string()) out += b.get<std::string>();
      else if (b.is_object() && b.value("text", Json()).is_string()) out += b["text"].get<std::string>();
    }
  return out;
}

bool is_aborted(const GoalStep& s) { return s.aborted && s.aborted(); }

// A failed read is logged and a thread without a checkpoint is not, but both give nothing, which
// callers take as a reason to stop.
std::optional<graph::CheckpointTuple> latest(GoalStep& s) {
  auto t = s.checkpointer->get_tuple(graph::checkpoint_config(s.thread_id));
  if (!t.ok()) {
    warn("Failed to read the latest checkpoint of thread " + s.thread_id + ": " + t.error());
    return std::nullopt;
  }
  if (!*t) return std::nullopt;
  return **t;
}

Json goal_of(const graph::CheckpointTuple& t) { return t.checkpoint.value("channel_values", Json::object()).value("goal", Json()); }

Json continuation_input(const Json& goal, const GoalEvaluation& e) {
  return Json{{"messages", Json::array({make_goal_continuation_message(goal, e)})}};
}

// The blocker names and keys must stay in step with parse_goal_evaluation_response: a blocker it
// does not know becomes "missing_evidence", which ends the continuation instead of allowing it.
const char* kEvaluatorSystem =
    "You are a strict completion evaluator. Decide from the visible conversation evidence alone whether the active "
    "goal is fully satisfied. Assume no change of files, commands, tests or outside state that the conversation does "
    "not show. Fail closed with blocker \"missing_evidence\" when the evidence is too weak. Use \"needs_user_input\" "
    "when the assistant waits on the user, \"run_failed\" when the turn failed, \"external_wait\" when work waits on "
    "an outside system, \"goal_not_met_yet\" when useful autonomous work can continue, and \"none\" only when the goal "
    "is satisfied. Output exactly one JSON object with the keys \"satisfied\" (boolean), \"blocker\", \"reason\" and "
    "\"evidence_summary\" (texts).";

}  // namespace

// The counters, "updated_at" and "last_evaluation" are left out on purpose: recording an
// evaluation changes them, yet it is still the same goal. The creation time tells apart a goal
// that was cleared and set again with the same words.
bool goal_instance_matches(const Json& a, const Json& b) {
  if (!a.is_object() || !b.is_object()) return false;
  if (a.value("status", Json()) != "active" || b.value("status", Json()) != "active") return false;
  return a.value("objective", Json()) == b.value("objective", Json()) && a.value("created_at", Json()) == b.value("created_at", Json());
}

bool has_durable_goal_turn_receipt(const graph::CheckpointTuple& t) {
  if (checkpoint_id_of(t).empty() || !t.pending_writes.empty()) return false;
  std::optional<std::string> last_kind;
  for (const auto& m : messages_of(t)) {
    if (!m.is_object() || graph::is_hidden_message(m)) continue;
    const std::string type = m.value("type", std::string());
    if (type != "human" && type != "ai") continue;
    // Messages without text do not move the result. After a human "fix it" and an assistant
    // message that has no text, the last kind is still "human", so there is no receipt.
    if (linvo::base::unicode_trim(text_of(m.value("content", Json()))).empty()) continue;
    last_kind = type;
  }
  // With no qualifying message the optional is empty and compares unequal to "ai", giving false.
  return last_kind == "ai";
}

namespace goal_continuation_parts {
// Takes the evaluator's chunks and drops them: its answer is read whole. A function, not a lambda:
// the caller's coroutine frame holds the sink's temporary, and g++ warns of a frame member
// without linkage (-Wsubobject-linkage).
asio::awaitable<void> drop_chunk(Json) { co_return; }
}  // namespace goal_continuation_parts

asio::awaitable<Result<GoalEvaluation>> evaluate_goal_completion(const Json& goal, const Json& messages,
                                                                 std::shared_ptr<graph::ChatModel> model) {
  const std::string conversation = format_visible_conversation(messages);
  // Both tests are needed, since a conversation with only user text is not empty but proves
  // nothing. They come before the null check on the model, so a thread without evidence gets an
  // evaluation even when no model is configured.
  if (conversation.empty() || !has_visible_assistant_evidence(messages)) {
    GoalEvaluation e;
    e.satisfied = false;
    e.blocker = "missing_evidence";
    e.reason = "No visible assistant evidence is available yet.";
    e.evidence_summary = "";
    co_return e;
  }
  if (!model) co_return Error("NO_MODEL", "no goal evaluator model");
  graph::ModelRequest q;
  q.model = model;
  q.messages = Json::array();
  q.messages.push_back(graph::make_message("system", kEvaluatorSystem));
  q.messages.push_back(graph::make_message("human", "Active goal:\n" + goal.value("objective", std::string()) +
                                                         "\n\nVisible conversation evidence:\n" + conversation +
                                                         "\n\nIs the active goal fully satisfied?"));
  q.tags = {"nostream"};
  // Named before it is awaited: g++ 12 destroys temporaries of a co_await expression twice.
  auto invoking = model->ainvoke(q, goal_continuation_parts::drop_chunk);
  LINVO_CO_ASSIGN_OR_RETURN(auto reply, co_await std::move(invoking));
  co_return parse_goal_evaluation_response(text_of(reply.value("content", Json())));
}

// The goal passed in serves only to identify the instance. The evaluation is attached to the goal
// read again under the lock, so fields changed since the caller's read are kept.
asio::awaitable<std::optional<Json>> persist_goal_evaluation(GoalStep& s, const Json& goal_read, const GoalEvaluation& e,
                                                             long long no_progress, std::optional<long long> continuation,
                                                             std::string reason, std::string signature) {
  auto ex = co_await asio::this_coro::executor;
  // Declared outside the block so that the lock is released before the outcome is logged or
  // published.
  Result<Json> written = Error("NOT_WRITTEN");
  Json updated;
  {
    auto guard = co_await lock_async(goal_thread_lock(ex, s.thread_id));
    auto t = latest(s);
    if (!t) co_return std::nullopt;
    const Json current = goal_of(*t);
    if (!goal_instance_matches(current, goal_read)) co_return std::nullopt;
    // Keeps the count rising when another step has raised it meanwhile. If the caller read 2 and
    // passes 3 while the stored count is already 3, the result is max(3, 4) = 4; if it is still 2,
    // the result is 3. Without a value the stored count stays as it is.
    if (continuation) continuation = std::max(*continuation, current.value("continuation_count", 0LL) + 1);
    updated = attach_goal_evaluation(current, e, s.run_id, continuation, no_progress, reason, signature);
    written = write_thread_goal(*s.checkpointer, s.thread_id, updated, "goal_evaluator", false, checkpoint_id_of(*t));
  }
  if (!written.ok()) {
    // A conflict means that another writer got in first, an expected outcome that is not worth a
    // warning.
    if (!written.is("GoalWriteConflict")) warn("Failed to record the goal evaluation of thread " + s.thread_id + ": " + written.error());
    co_return std::nullopt;
  }
  // write_thread_goal returns all channel values, so subscribers receive the whole state and not
  // just the goal.
  if (s.bridge) s.bridge->publish(s.run_id, "values", serialize(*written, "values"));
  co_return updated;
}

asio::awaitable<std::optional<Json>> prepare_goal_continuation_input(GoalStep& s) {
  if (!s.checkpointer || is_aborted(s)) co_return std::nullopt;
  // This read leaves the messages out, so a thread without an active goal ends here before its
  // full checkpoint is loaded. The lambda holds a reference to the step, which must stay alive
  // until the read is awaited.
  auto read = run_file_io_when<std::optional<Json>>(s.checkpoint_reads_off_loop,
                                                    [&s] { return read_thread_goal(*s.checkpointer, s.thread_id); });
  const auto goal = co_await std::move(read);
  if (!goal || goal->value("status", Json()) != "active") co_return std::nullopt;

  auto t = latest(s);
  if (!t) co_return std::nullopt;
  const std::string read_id = checkpoint_id_of(*t);
  const Json messages = messages_of(*t);
  // The two signatures serve different checks: this one covers the visible conversation and
  // detects a thread that moved, while the next covers only the newest assistant text and feeds
  // the no-progress count.
  const std::string signature = visible_conversation_signature(messages);
  const std::string evidence = latest_visible_assistant_signature(messages);
  // Without a finished assistant turn there is nothing to judge, so the failure is recorded
  // without asking the evaluator.
  if (!has_durable_goal_turn_receipt(*t)) {
    GoalEvaluation e;
    e.satisfied = false;
    e.blocker = "run_failed";
    e.reason = "No durable assistant end-of-turn receipt was available.";
    e.evidence_summary = "";
    co_await persist_goal_evaluation(s, *goal, e, compute_no_progress_count(*goal, e, evidence), std::nullopt,
                                     "no_durable_end_of_turn", evidence);
    co_return std::nullopt;
  }
  if (is_aborted(s)) co_return std::nullopt;
  std::shared_ptr<graph::ChatModel> model;
  if (s.evaluator_model) {
    auto m = s.evaluator_model();
    if (!m.ok()) {
      warn("Goal evaluator failed for thread " + s.thread_id + " run " + s.run_id + ": " + m.error());
      co_return std::nullopt;
    }
    model = *m;
  }
  auto evaluated = co_await evaluate_goal_completion(*goal, messages, model);
  if (!evaluated.ok()) {
    warn("Goal evaluator failed for thread " + s.thread_id + " run " + s.run_id + ": " + evaluated.error());
    co_return std::nullopt;
  }
  // Checked again because the run may have been aborted while the evaluator was answering.
  if (is_aborted(s)) co_return std::nullopt;
  const GoalEvaluation e = *evaluated;
  const long long no_progress = compute_no_progress_count(*goal, e, evidence);

  auto now = latest(s);
  // If the goal was cleared or replaced meanwhile, the verdict belongs to the old one and is
  // dropped unrecorded.
  if (!now || !goal_instance_matches(goal_of(*now), *goal)) co_return std::nullopt;
  // Any newer checkpoint counts as a change, even one with the same visible messages. The verdict
  // is still recorded, but no turn follows from it.
  if (checkpoint_id_of(*now) != read_id || visible_conversation_signature(messages_of(*now)) != signature) {
    co_await persist_goal_evaluation(s, goal_of(*now), e, no_progress, std::nullopt, "thread_changed_after_evaluation", evidence);
    co_return std::nullopt;
  }
  if (e.satisfied) {
    auto ex = co_await asio::this_coro::executor;
    Result<Json> cleared = Error("NOT_WRITTEN");
    {
      auto guard = co_await lock_async(goal_thread_lock(ex, s.thread_id));
      // Read again because the lock was not held for the previous read; the id expected by the
      // write has to come from inside the lock.
      auto at = latest(s);
      if (!at || !goal_instance_matches(goal_of(*at), *goal)) co_return std::nullopt;
      // The null goal makes write_thread_goal remove the channel, so a satisfied goal disappears
      // and its final evaluation is not stored.
      cleared = write_thread_goal(*s.checkpointer, s.thread_id, Json(), "goal_evaluator", false, checkpoint_id_of(*at));
    }
    if (!cleared.ok()) {
      if (!cleared.is("GoalWriteConflict")) warn("Failed to clear the goal of thread " + s.thread_id + ": " + cleared.error());
      co_return std::nullopt;
    }
    if (s.bridge) s.bridge->publish(s.run_id, "values", serialize(*cleared, "values"));
    co_return std::nullopt;
  }
  const auto reason = goal_stand_down_reason(*goal, e, no_progress);
  if (reason || !should_continue_goal(*goal, e, no_progress)) {
    co_await persist_goal_evaluation(s, *goal, e, no_progress, std::nullopt, reason.value_or(""), evidence);
    co_return std::nullopt;
  }
  // The count is stored before the turn starts, so the limit holds even if that turn fails. With a
  // limit of 8, a stored 7 becomes 8 and continues; the next step finds 8 >= 8 and stands down.
  auto updated = co_await persist_goal_evaluation(s, *goal, e, no_progress, goal->value("continuation_count", 0LL) + 1, "", evidence);
  if (!updated) co_return std::nullopt;
  auto after = latest(s);
  if (!after || !goal_instance_matches(goal_of(*after), *updated)) co_return std::nullopt;
  // The checkpoint id cannot be compared here, because the write just above created a new
  // checkpoint. The signature ignores the goal, so it differs only if visible messages did.
  if (visible_conversation_signature(messages_of(*after)) != signature) {
    co_await persist_goal_evaluation(s, goal_of(*after), e, no_progress, std::nullopt, "thread_changed_before_continuation", evidence);
    co_return std::nullopt;
  }
  linvo::base::diagnostic_line("INFO kestrum.runtime.goals: run " + s.run_id + " continues thread " + s.thread_id +
                              " for its active goal (" + std::to_string(updated->value("continuation_count", 0LL)) + "/" +
                              std::to_string(updated->value("max_continuations", DEFAULT_MAX_GOAL_CONTINUATIONS)) + ")");
  co_return continuation_input(*updated, e);
}

}  // namespace kestrum::runtime
