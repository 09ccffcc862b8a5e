/*
 * Holds the goal rules and the storage of the goal in a thread's checkpoint. The functions that
 * judge a conversation share one filtered view of its messages, so evidence, signatures and the
 * evaluator's prompt agree on what counts as visible. An evaluator reply is reduced to a verdict
 * with a known blocker, from which the progress key, the no-progress count and the decision to go
 * on are derived. The key is stored with the goal when an evaluation is attached, and the next
 * evaluation is compared with it. Writing a goal adds a new checkpoint built from the latest one,
 * after an optional check that the latest is the one the caller expected.
 */
#include "sidecar/kestrum/runtime/goals.hpp"

#include <algorithm>
#include <set>

#include "base/hash.hpp"
#include "base/regex.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::runtime {

using linvo::base::Error;
using linvo::base::Result;

namespace {

// The only blockers taken over from an evaluator reply; should_continue_goal lets just
// "goal_not_met_yet" through.
const std::set<std::string>& blockers() {
  static const std::set<std::string> s = {"none", "run_failed", "external_wait", "goal_not_met_yet", "missing_evidence",
                                          "needs_user_input"};
  return s;
}

// The cap counts characters and not bytes, so a multi-byte character is not split. Anything but a
// string gives an empty text.
std::string clean(const Json& v, std::size_t cap) {
  if (!v.is_string()) return "";
  std::string s = linvo::base::collapse_whitespace(v.get<std::string>());
  return std::string(linvo::base::utf8_first_chars(s, cap));
}

// Accepts both naming schemes and maps them to "ai" and "human"; a non-empty "type" wins over
// "role". Other kinds pass through unchanged and are dropped by visible().
std::string kind_of(const Json& m) {
  std::string k = m.value("type", Json()).is_string() ? m["type"].get<std::string>() : "";
  if (k.empty() && m.value("role", Json()).is_string()) k = m["role"].get<std::string>();
  if (k == "assistant") return "ai";
  if (k == "user") return "human";
  return k;
}

// Takes one string from each block, "text" before "content", and joins them without a separator.
std::string message_text(const Json& m) {
  const Json c = m.value("content", Json());
  if (c.is_string()) return c.get<std::string>();
  std::string out;
  if (c.is_array())
    for (const auto& b : c) {
      if (b.is_string()) out += b.get<std::string>();
      else if (b.is_object() && b.value("text", Json()).is_string()) out += b["text"].get<std::string>();
      else if (b.is_object() && b.value("content", Json()).is_string()) out += b["content"].get<std::string>();
    }
  return out;
}

// Messages with empty text stay in the list, so they use up places in the window and appear in the
// conversation signature; callers that need text skip them.
std::vector<std::pair<std::string, std::string>> visible(const Json& messages) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!messages.is_array()) return out;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    const Json kw = m.value("additional_kwargs", Json::object());
    // Hidden messages go before the window is cut. Continuation messages carry this flag, so they
    // neither push out real messages nor change the signatures.
    if (kw.is_object() && kw.value("hide_from_ui", Json()) == true) continue;
    const std::string k = kind_of(m);
    if (k != "ai" && k != "human") continue;
    out.emplace_back(k, std::string(linvo::base::unicode_trim(message_text(m))));
  }
  // Drops from the front to keep the newest messages: of 34, the first 4 are erased and 30 remain.
  if (out.size() > MAX_GOAL_CONVERSATION_MESSAGES) out.erase(out.begin(), out.end() - MAX_GOAL_CONVERSATION_MESSAGES);
  return out;
}

// Closed blocks go first, each matched up to its nearest end tag, so an answer between two blocks
// survives. A tag still open after that has no end, and everything from it on is cut:
// "<think>a</think>{}<think>b" becomes "{}".
std::string strip_reasoning(const std::string& text) {
  static const linvo::base::Regex block =
      linvo::base::Regex::fixed(R"(<think\b[^>]*>.*?</think>)", linvo::base::RegexOptions{.caseless = true, .dotall = true});
  static const linvo::base::Regex open = linvo::base::Regex::fixed(R"(<think\b[^>]*>)", linvo::base::RegexOptions{.caseless = true});
  std::string s = block.replace_all(text, "");
  if (auto m = open.find(s)) s = s.substr(0, m->start());
  return std::string(linvo::base::unicode_trim(s));
}

// Unwraps a reply only if it starts with a fence and its last line starts with one too; otherwise
// the trimmed text is returned whole.
std::string strip_fence(const std::string& text) {
  std::string t(linvo::base::unicode_trim(text));
  if (t.rfind("```", 0) != 0) return t;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    auto nl = t.find('\n', start);
    lines.push_back(t.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // An opening line, at least one inner line and a closing line make three; fewer cannot hold
  // fenced content.
  if (lines.size() < 3 || lines.back().rfind("```", 0) != 0) return t;
  std::string inner;
  // Skips the first line, with any language name on it, and the last. For "```json", "{}" and
  // "```" only index 1 is kept, giving "{}".
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) inner += (i > 1 ? "\n" : "") + lines[i];
  return std::string(linvo::base::unicode_trim(inner));
}

}  // namespace

GoalCommand parse_goal_command(const std::string& argument) {
  const std::string t(linvo::base::unicode_trim(argument));
  if (t.empty()) return {"status", ""};
  const std::string l = linvo::base::ascii_lower(t);
  // The whole argument must be the keyword, in any case: "Clear" clears the goal, while "clear the
  // backlog" sets an objective. An objective is not checked here; normalize_goal_objective does
  // that.
  if (l == "off" || l == "clear" || l == "reset") return {"clear", ""};
  return {"set", t};
}

Result<std::string> normalize_goal_objective(const std::string& text) {
  std::string s = linvo::base::collapse_whitespace(text);
  if (s.empty()) return Error("ValueError", "Goal objective must not be empty.");
  // Measured after whitespace is collapsed, so long runs of blanks do not use up the limit, and
  // counted in characters rather than bytes.
  if (linvo::base::utf8_count(s) > MAX_GOAL_OBJECTIVE_CHARS)
    return Error("ValueError", "Goal objective must be at most " + std::to_string(MAX_GOAL_OBJECTIVE_CHARS) + " characters.");
  return s;
}

// The creation time is part of the goal's identity in goal_instance_matches, so it must stay
// unchanged for the goal's life. A requested maximum of 20 is stored as 8 and -1 as 0. A limit of
// 0 for either setting means that no continuation is allowed, since both checks compare with >=.
Result<Json> build_goal_state(const std::string& objective, long long max_continuations, long long max_no_progress,
                              std::optional<std::string> now) {
  LINVO_ASSIGN_OR_RETURN(std::string o, normalize_goal_objective(objective));
  const std::string at = now.value_or(now_iso());
  return Json{{"objective", o},
              {"status", "active"},
              {"created_at", at},
              {"updated_at", at},
              {"continuation_count", 0},
              {"max_continuations", std::clamp<long long>(max_continuations, 0, DEFAULT_MAX_GOAL_CONTINUATIONS)},
              {"no_progress_count", 0},
              {"max_no_progress_continuations", std::max<long long>(max_no_progress, 0)}};
}

Result<GoalEvaluation> parse_goal_evaluation_response(const std::string& reply) {
  const std::string t = strip_fence(strip_reasoning(reply));
  // Cutting from the first to the last brace tolerates prose around the object: "Result: {...}
  // Done." still parses. Stray braces in that prose end up inside the cut and make parsing fail.
  const auto first = t.find('{');
  const auto last = t.rfind('}');
  if (first == std::string::npos || last == std::string::npos || last < first)
    return Error("ValueError", "Goal evaluator response did not contain a JSON object.");
  // With exceptions turned off, malformed text gives a discarded value, which becomes an ordinary
  // error below.
  Json j = Json::parse(t.substr(first, last - first + 1), nullptr, false);
  if (j.is_discarded()) return Error("ValueError", "Goal evaluator response was not valid JSON.");
  if (!j.is_object()) return Error("ValueError", "Goal evaluator JSON must be an object.");
  // Required and strictly typed: the string "true" is an error, not a yes. The other fields are
  // optional and fall back to defaults.
  if (!j.value("satisfied", Json()).is_boolean()) return Error("ValueError", "Goal evaluator JSON must include boolean 'satisfied'.");
  GoalEvaluation e;
  e.blocker = "missing_evidence";
  e.satisfied = j["satisfied"].get<bool>();
  e.reason = clean(j.value("reason", Json()), MAX_GOAL_REASON_CHARS);
  e.evidence_summary = clean(j.value("evidence_summary", Json()), MAX_GOAL_EVIDENCE_CHARS);
  const Json b = j.value("blocker", Json());
  // Makes blocker and verdict agree. Satisfied forces "none", whatever the reply named;
  // unsatisfied with "none", an unknown name or no name becomes "missing_evidence", so an unclear
  // reply stops the goal rather than starting another turn.
  if (e.satisfied) e.blocker = "none";
  else if (b.is_string() && b != "none" && blockers().count(b.get<std::string>())) e.blocker = b.get<std::string>();
  else e.blocker = "missing_evidence";
  return e;
}

bool has_visible_assistant_evidence(const Json& messages) {
  for (const auto& [k, t] : visible(messages))
    if (k == "ai" && !t.empty()) return true;
  return false;
}

// Dumping JSON keeps role and text boundaries distinct, so two different splits of the same words
// do not compare equal. It covers only the window of visible(); changes to older or hidden
// messages do not show.
std::string visible_conversation_signature(const Json& messages) {
  Json list = Json::array();
  for (const auto& [k, t] : visible(messages)) list.push_back({{"role", k}, {"text", t}});
  return list.dump();
}

std::string format_visible_conversation(const Json& messages) {
  std::string out;
  for (const auto& [k, t] : visible(messages)) {
    if (t.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += (k == "human" ? "User: " : "Assistant: ") + t;
  }
  const std::size_t n = linvo::base::utf8_count(out);
  if (n > MAX_GOAL_CONVERSATION_CHARS) {
    std::size_t i = 0, seen = 0;
    // Skips whole characters from the front so that the newest text stays. With 12500 characters,
    // 500 are skipped; the cut may fall inside a message and take its "User: " or "Assistant: "
    // label with it.
    while (i < out.size() && seen < n - MAX_GOAL_CONVERSATION_CHARS) {
      i += linvo::base::utf8_seq_len(out, i);
      ++seen;
    }
    out = out.substr(i);
  }
  return out;
}

// Hashes the newest assistant text, so the progress key stays short however long the answer is.
// Empty when there is no such text.
std::string latest_visible_assistant_signature(const Json& messages) {
  const auto v = visible(messages);
  for (auto it = v.rbegin(); it != v.rend(); ++it)
    if (it->first == "ai" && !it->second.empty()) return linvo::base::sha256_hex(it->second);
  return "";
}

// The reason and summary are left out because their wording can vary while nothing has moved.
// Object keys are dumped in sorted order, so equal inputs give equal strings, which the comparison
// with the stored key relies on.
std::string compute_goal_progress_key(const GoalEvaluation& e, const std::string& signature) {
  return Json{{"blocker", e.blocker}, {"evidence_signature", signature}, {"satisfied", e.satisfied}}.dump();
}

// Counts repeats of the same key. A new goal has no last evaluation and gets 0; the same blocker
// with the same assistant text then gives 1, and after that 2, which reaches the default limit and
// stops the goal. A different key starts again at 0.
long long compute_no_progress_count(const Json& goal, const GoalEvaluation& e, const std::string& signature) {
  if (e.satisfied) return 0;
  const Json last = goal.is_object() ? goal.value("last_evaluation", Json()) : Json();
  if (last.is_object() && last.value("progress_key", Json()) == compute_goal_progress_key(e, signature)) {
    const Json n = goal.value("no_progress_count", Json());
    return (n.is_number_integer() ? n.get<long long>() : 0) + 1;
  }
  return 0;
}

namespace {
// A missing, fractional or text value falls back to the default, so a damaged goal object does not
// throw here.
long long int_field(const Json& goal, const char* key, long long dflt) {
  const Json v = goal.is_object() ? goal.value(key, Json()) : Json();
  return v.is_number_integer() ? v.get<long long>() : dflt;
}
}  // namespace

// The caller's fresh no-progress count takes precedence over the stored one, which still dates
// from the previous evaluation.
bool should_continue_goal(const Json& goal, const GoalEvaluation& e, std::optional<long long> no_progress) {
  if (e.satisfied || e.blocker != "goal_not_met_yet") return false;
  if (int_field(goal, "continuation_count", 0) >= int_field(goal, "max_continuations", DEFAULT_MAX_GOAL_CONTINUATIONS)) return false;
  const long long n = no_progress.value_or(int_field(goal, "no_progress_count", 0));
  return n < int_field(goal, "max_no_progress_continuations", DEFAULT_MAX_NO_PROGRESS_CONTINUATIONS);
}

// The first rule that applies gives the reason: blocker, then continuation limit, then lack of
// progress. A satisfied evaluation also gives nothing, so an empty result alone does not mean that
// the goal continues.
std::optional<std::string> goal_stand_down_reason(const Json& goal, const GoalEvaluation& e, long long no_progress) {
  if (e.satisfied) return std::nullopt;
  if (e.blocker != "goal_not_met_yet") return "blocked:" + e.blocker;
  if (int_field(goal, "continuation_count", 0) >= int_field(goal, "max_continuations", DEFAULT_MAX_GOAL_CONTINUATIONS))
    return "max_continuations_reached";
  if (no_progress >= int_field(goal, "max_no_progress_continuations", DEFAULT_MAX_NO_PROGRESS_CONTINUATIONS))
    return "no_progress_detected";
  return std::nullopt;
}

Json make_goal_continuation_message(const Json& goal, const GoalEvaluation& e) {
  const std::string objective = goal.is_object() && goal.value("objective", Json()).is_string() ? goal["objective"].get<std::string>() : "";
  const std::string text = "<goal_continuation>\nActive goal: " + objective + "\nEvaluator result: not satisfied. Blocker: " +
                           e.blocker + ". Reason: " + (e.reason.empty() ? "No reason provided." : e.reason) +
                           "\nVisible evidence: " +
                           (e.evidence_summary.value_or("").empty() ? "No evidence summary provided." : *e.evidence_summary) +
                           "\nContinue working toward the active goal with the available tools and the conversation "
                           "context; do not ask the user to continue unless you are genuinely blocked.\n</goal_continuation>";
  // The type is "human" so that it reads as a user turn, while the "hide_from_ui" flag makes
  // visible() skip it: the text is never taken as evidence for the goal.
  Json m = {{"type", "human"},
            {"content", text},
            {"id", Json()},
            {"name", Json()},
            {"additional_kwargs", {{"hide_from_ui", true}, {"kestrum_goal_continuation", true}}},
            {"response_metadata", Json::object()}};
  return m;
}

// Counts that are not given keep their stored values. The previous evaluation is replaced as a
// whole, so an old stand-down reason does not linger after a later evaluation without one.
Json attach_goal_evaluation(const Json& goal, const GoalEvaluation& e, const std::string& run_id,
                            std::optional<long long> continuation_count, std::optional<long long> no_progress_count,
                            const std::string& stand_down_reason, const std::string& evidence_signature) {
  Json g = goal.is_object() ? goal : Json::object();
  if (continuation_count) g["continuation_count"] = *continuation_count;
  if (no_progress_count) g["no_progress_count"] = *no_progress_count;
  const std::string at = now_iso();
  g["updated_at"] = at;
  Json last = {{"satisfied", e.satisfied},
               {"blocker", e.blocker},
               {"reason", e.reason},
               {"evidence_summary", e.evidence_summary.value_or("")},
               {"run_id", run_id},
               {"evaluated_at", at},
               {"progress_key", compute_goal_progress_key(e, evidence_signature)}};
  // Present only when the goal stood down with a reason; the key is absent otherwise.
  if (!stand_down_reason.empty()) last["stand_down_reason"] = stand_down_reason;
  g["last_evaluation"] = last;
  return g;
}

std::optional<Json> read_thread_goal(graph::Checkpointer& checkpointer, const std::string& thread_id) {
  // Shared, and read in place: the values are the thread's whole state, read without the messages.
  auto t = checkpointer.latest_tuple_leaving_out(graph::checkpoint_config(thread_id), "messages");
  // A failed read, a thread without a checkpoint and a missing goal look the same to the caller.
  if (!t.ok() || !*t) return std::nullopt;
  const Json* goal = graph::stored_channel_value((*t)->checkpoint, "goal");
  if (!goal || !goal->is_object()) return std::nullopt;
  // Returns a copy, since the pointer leads into the shared tuple and must not outlive it.
  return *goal;
}

Result<Json> write_thread_goal(graph::Checkpointer& checkpointer, const std::string& thread_id, const Json& goal,
                               const std::string& as_node, bool create_if_missing,
                               const std::optional<std::string>& expected_checkpoint_id) {
  if (create_if_missing) {
    LINVO_ASSIGN_OR_RETURN(auto existing, checkpointer.get_tuple(graph::checkpoint_config(thread_id)));
    // Stores an empty checkpoint first, so that the normal path below finds one to build on; a
    // thread that already has one is left alone.
    if (!existing) {
      auto put = checkpointer.put(graph::checkpoint_config(thread_id), graph::empty_checkpoint(),
                                  Json{{"step", -1}, {"source", "input"}, {"writes", nullptr}, {"parents", Json::object()},
                                       {"created_at", now_iso()}},
                                  Json::object());
      if (!put.ok()) return Error(put.error());
    }
  }
  LINVO_ASSIGN_OR_RETURN(auto latest, checkpointer.get_tuple(graph::checkpoint_config(thread_id)));
  if (!latest) return Error("LookupError", "Thread " + thread_id + " checkpoint not found");
  const Json read_id = latest->config.value("configurable", Json::object()).value("checkpoint_id", Json());
  const std::string current_id = read_id.is_string() ? read_id.get<std::string>() : latest->checkpoint.value("id", "");
  // Compares the id just read, before anything is changed. The check and the put are separate
  // calls, so the goal step holds the thread's goal lock around this function.
  if (expected_checkpoint_id && *expected_checkpoint_id != current_id)
    return Error("GoalWriteConflict", "Thread " + thread_id + " goal checkpoint changed while preparing write");
  Json checkpoint = latest->checkpoint;
  Json metadata = latest->metadata.is_object() ? latest->metadata : Json::object();
  Json values = checkpoint.value("channel_values", Json::object());
  // Removal erases the key rather than storing null, so a cleared goal leaves no entry among the
  // channel values.
  if (goal.is_null()) values.erase("goal");
  else values["goal"] = goal;
  checkpoint["channel_values"] = values;
  Json versions = checkpoint.value("channel_versions", Json::object());
  if (!versions.is_object()) versions = Json::object();
  // The version moves on a removal too, so that clearing counts as a change of the channel. It is
  // null for a goal that was never written.
  const Json next = checkpointer.get_next_version(versions.value("goal", Json()));
  versions["goal"] = next;
  checkpoint["channel_versions"] = versions;
  // The new id makes this a checkpoint of its own, and any expected id read earlier stops
  // matching, which is how a competing writer learns that it lost.
  checkpoint["id"] = graph::uuid6();
  const Json step = metadata.value("step", Json());
  metadata["updated_at"] = now_iso();
  metadata["source"] = "update";
  // A step of 4 becomes 5, and a missing step counts as 0 and becomes 1. On a thread created just
  // above, -1 becomes 0.
  metadata["step"] = (step.is_number_integer() ? step.get<long long>() : 0) + 1;
  metadata["writes"] = {{as_node, {{"goal", goal}}}};
  // Only the goal is named as a changed channel; the other values are carried over from the
  // checkpoint just read.
  auto put = checkpointer.put(graph::checkpoint_config(thread_id), checkpoint, metadata, Json{{"goal", next}});
  if (!put.ok()) return Error(put.error());
  return values;
}

}  // namespace kestrum::runtime
