/*
 * Turns the callbacks of one agent run into stored events and running totals. Each callback locks
 * mu_, appends to buffer_ through write() and updates the counters; full buffers go to the store
 * during the run, and flush() writes the rest at the end. on_llm_end records the tool calls the
 * lead agent asked for, which on_chain_end later uses to find clarification answers not yet
 * written. Token usage also drives a rate-limited progress task on the event loop, and flush()
 * settles that task before it drains the buffer.
 */
#include "sidecar/kestrum/runtime/run_journal.hpp"

#include <chrono>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/diagnostic.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/graph/message.hpp"
#include "sidecar/kestrum/graph/run_trace.hpp"
#include "sidecar/kestrum/runtime/human_input.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"
#include "sidecar/kestrum/runtime/text_util.hpp"

namespace kestrum::runtime {

namespace {
// Joins the text parts of a message and skips other blocks: ["a", {"text": "b"}, {"type":
// "image"}] gives "ab". The object check comes first because value() throws on other JSON types.
std::string message_text_or_empty(const Json& m) {
  if (!m.is_object()) return "";
  const Json c = m.value("content", Json(""));
  if (c.is_string()) return c.get<std::string>();
  std::string out;
  if (c.is_array())
    for (const auto& b : c) {
      if (b.is_string()) out += b.get<std::string>();
      else if (b.is_object() && b.contains("text") && b["text"].is_string()) out += b["text"].get<std::string>();
    }
  return out;
}

// Counts UTF-8 characters, not bytes, so the cut does not split a multi-byte character.
std::string first_chars(const std::string& s, std::size_t n) {
  return std::string(linvo::base::utf8_first_chars(s, n));
}

// A missing, null or fractional count reads as 0, and so does a `usage` that is no object, since
// find() then returns end().
std::int64_t usage_int(const Json& usage, const char* key) {
  auto it = usage.find(key);
  return it != usage.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}
}  // namespace

// The first matching tag in list order wins: {"x", "middleware:title", "subagent:a"} gives
// "middleware:title". rfind with position 0 is a prefix test.
std::string caller_from_tags(const std::vector<std::string>& tags) {
  for (const auto& t : tags)
    if (t.rfind("subagent:", 0) == 0 || t.rfind("middleware:", 0) == 0 || t == "lead_agent") return t;
  return "lead_agent";
}

RunJournal::RunJournal(std::string run, std::string thread, std::shared_ptr<RunEventStore> store,
                       bool track_token_usage, std::size_t flush_threshold, std::optional<JournalLoop> loop)
    : run_id(std::move(run)),
      thread_id(std::move(thread)),
      loop_(std::move(loop)),
      loop_thread_(std::this_thread::get_id()),
      store_(std::move(store)),
      track_(track_token_usage),
      threshold_(std::max<std::size_t>(1, flush_threshold)) {  // a batch of 0 would never drain
  // progress_done_ doubles as the switch for progress reports: schedule_progress and flush() test
  // it, and a non-null value guarantees that the loop, its clock and the reporter exist.
  if (loop_ && loop_->clock && loop_->progress_reporter) progress_done_ = std::make_unique<Notifier>(loop_->executor);
}

// False without a loop, so such a journal keeps its events in the buffer until flush().
bool RunJournal::on_loop_thread() const { return loop_ && std::this_thread::get_id() == loop_thread_.load(); }

// The constructor takes its own thread as the loop's thread; call this from the thread that really
// drives the run if it is another one.
void RunJournal::write_from_this_thread() { loop_thread_.store(std::this_thread::get_id()); }

namespace {
// Seconds from an arbitrary start, so just differences between two readings mean something.
double mono(const std::optional<JournalLoop>& loop) {
  if (loop && loop->clock) return loop->clock->monotonic();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

// Writes the buffer while the run goes on, once it is full. Only the loop's thread writes, so
// batches reach the store in order; a failed batch goes back in front of newer events.
void RunJournal::maybe_background_flush(std::unique_lock<std::mutex>& lock, bool at_once) {
  // flushing_ is needed because the lock is released during the store call: a callback arriving
  // then could otherwise send a second batch ahead of the first.
  if (buffer_.empty() || (!at_once && buffer_.size() < threshold_) || flushing_ || !on_loop_thread()) return;
  std::vector<Json> batch;
  batch.swap(buffer_);
  flushing_ = true;
  // The store call runs unlocked so that other callbacks can go on appending, to the empty buffer
  // left by the swap.
  lock.unlock();
  auto r = [&] {
    const graph::RunTraceSpan span(run_id, "journal_batch");
    return store_->put_batch(batch);
  }();
  lock.lock();
  flushing_ = false;
  if (!r.ok()) {
    linvo::base::diagnostic_line("WARNING Failed to flush " + std::to_string(batch.size()) + " events for run " + run_id +
                                " \xE2\x80\x94 returning to buffer: " + r.error());
    // With batch [1, 2] failed and event 3 added meanwhile, the buffer becomes [1, 2, 3], so a
    // later attempt keeps the order.
    buffer_.insert(buffer_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  }
}

// At most one progress write in flight, successive writes at least the interval apart, and a
// burst of usage ending with one trailing write.
void RunJournal::schedule_progress(std::unique_lock<std::mutex>&) {
  // Called with mu_ held, which the unnamed lock parameter stands for.
  if (!progress_done_) return;
  const double now = loop_->clock->monotonic();
  const double since = now - last_progress_;
  // With an interval of 5 s, a last write at 100 and usage at 102, the task starts with a delay of
  // 3 s. Usage arriving during the sleep needs no task of its own, because the snapshot is taken
  // after it.
  if (progress_written_ && since < loop_->progress_flush_interval) {
    progress_dirty_ = true;
    if (!progress_pending_ && on_loop_thread()) start_progress_task(loop_->progress_flush_interval - since);
  } else if (progress_pending_) {
    // A write is already pending; the dirty mark makes that task start a trailing one if usage
    // arrived after its snapshot.
    progress_dirty_ = true;
  } else if (on_loop_thread()) {
    progress_dirty_ = false;
    start_progress_task(0);
  }
}

// Needs mu_ held. The pending flag is set before the spawn so that no second task can start. The
// signal is new for each task and is also passed into it, which keeps the slot valid as long as
// the coroutine lives.
void RunJournal::start_progress_task(double delay) {
  progress_pending_ = true;
  progress_cancel_ = std::make_shared<boost::asio::cancellation_signal>();
  boost::asio::co_spawn(loop_->executor, progress_task(delay, progress_cancel_),
                        boost::asio::bind_cancellation_slot(progress_cancel_->slot(), boost::asio::detached));
}

boost::asio::awaitable<void> RunJournal::progress_task(double delay,
                                                       std::shared_ptr<boost::asio::cancellation_signal>) {
  // The task is detached, so this reference keeps the journal alive across its suspensions. The
  // journal must be owned by a shared_ptr, or shared_from_this() throws.
  auto self = shared_from_this();
  // co_spawn may enter the task at once on the loop's thread, where its starter still holds
  // the journal's mutex: yield first.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  if (delay > 0) {
    {
      std::lock_guard<std::mutex> g(mu_);
      // Tells flush() that the task is merely sleeping and may be cancelled; a report already
      // under way is waited for instead.
      progress_delayed_ = true;
    }
    bool woke = true;
    try {
      co_await loop_->clock->sleep(delay);
    } catch (const std::exception&) {
      woke = false;  // cancelled by the final flush
    }
    std::lock_guard<std::mutex> g(mu_);
    progress_delayed_ = false;
    if (!woke) {
      progress_dirty_ = false;
      progress_pending_ = false;
      progress_done_->notify_all();
      co_return;
    }
  }
  RunUsage snapshot;
  {
    // The copy is made under the lock and the report awaited without it, since a mutex held across
    // a suspension could block the loop's own thread. Clearing the dirty mark in the same step
    // means later usage sets it again.
    std::lock_guard<std::mutex> g(mu_);
    progress_dirty_ = false;
    snapshot = snapshot_locked();
  }
  bool ok = true;
  try {
    co_await loop_->progress_reporter(snapshot);
  } catch (const std::exception& e) {
    ok = false;
    linvo::base::diagnostic_line("WARNING Failed to persist progress snapshot for run " + run_id + ": " + e.what());
  }
  std::unique_lock<std::mutex> lock(mu_);
  // A failed report leaves last_progress_ as it was, so it does not push back the next attempt.
  if (ok) {
    last_progress_ = loop_->clock->monotonic();
    progress_written_ = true;
  }
  progress_pending_ = false;
  // The lock is held from clearing the pending flag to setting it again, so flush() cannot see a
  // gap between the two tasks. Nobody is notified on this path because work is still pending.
  if (progress_dirty_) {
    progress_dirty_ = false;
    start_progress_task(loop_->progress_flush_interval);
    co_return;
  }
  progress_done_->notify_all();
}

// Needs mu_ held. The time is taken here and not when the batch is stored, so events that wait in
// the buffer keep the moment they happened.
void RunJournal::write(const std::string& type, const std::string& category, Json content, Json metadata) {
  buffer_.push_back({{"thread_id", thread_id},
                     {"run_id", run_id},
                     {"event_type", type},
                     {"category", category},
                     {"content", std::move(content)},
                     {"metadata", metadata.is_object() ? metadata : Json::object()},
                     {"created_at", now_iso()}});
}

void RunJournal::summarize(const Json& message, const std::string& caller) {
  ++message_count_;
  if (message.value("type", "") == "ai" && caller == "lead_agent") {
    const std::string text = trimmed(message_text_or_empty(message));
    // A reply without text, such as one with tool calls alone, leaves the previous text in place.
    if (!text.empty()) last_ai_ = first_chars(text, 2000);
  }
}

void RunJournal::on_chain_start(const std::string& name, bool has_parent, const Json& metadata) {
  if (has_parent) return;
  std::lock_guard<std::mutex> g(mu_);
  // The caller is a default: metadata with its own "caller" key overrides it.
  Json md = {{"caller", "lead_agent"}};
  if (metadata.is_object()) md.update(metadata);
  write("run.start", "trace", Json{{"chain", name.empty() ? "unknown" : name}}, md);
}

void RunJournal::on_chain_end(const Json& outputs, bool has_parent) {
  if (has_parent) return;
  std::unique_lock<std::mutex> lock(mu_);
  // Clarification answers reach the state without passing through on_tool_end: write those the
  // lead agent asked for in this run and that were not written yet.
  if (outputs.is_object() && outputs.contains("messages") && outputs["messages"].is_array()) {
    for (const auto& m : outputs["messages"]) {
      if (!m.is_object() || m.value("type", "") != "tool" || graph::is_hidden_message(m)) continue;
      const auto id = m.contains("tool_call_id") && m["tool_call_id"].is_string() ? m["tool_call_id"].get<std::string>()
                                                                                   : std::string();
      auto requested = tool_calls_.find(id);
      // tool_calls_ holds just the ids requested by the lead agent during this run, so tool
      // messages that earlier runs left in the state are passed over here.
      if (id.empty() || requested == tool_calls_.end()) continue;
      const std::string name = m.contains("name") && m["name"].is_string() ? m["name"].get<std::string>() : "";
      if (name != "ask_clarification" && requested->second != "ask_clarification") continue;
      // Shares its "tool:" keys with write_tool_result, so an answer already seen by on_tool_end
      // is not written twice.
      if (written_results_.count("tool:" + id)) continue;
      write_tool_result(m);
    }
  }
  write("run.end", "outputs", outputs, Json{{"status", "success"}});
  maybe_background_flush(lock, true);  // the end of a pass goes out at once
}

void RunJournal::on_chain_error(const std::string& error, const std::string& error_type) {
  std::unique_lock<std::mutex> lock(mu_);
  write("run.error", "error", error, Json{{"error_type", error_type}});
  maybe_background_flush(lock, true);
}

void RunJournal::on_chat_model_start(const std::string& callback_run_id,
                                     const std::vector<std::string>& tags, const Json& messages) {
  std::unique_lock<std::mutex> lock(mu_);
  started_at_[callback_run_id] = mono(loop_);
  ++call_index_;
  seen_start_.insert(callback_run_id);
  // One human input is recorded per run. A text given through set_first_human_message also counts
  // as found and ends the search here.
  if (caller_from_tags(tags) != "lead_agent" || first_human_ || !messages.is_array()) return;
  // Searches from the end because the history may hold older turns: for human A, ai, human B it
  // takes B. Hidden messages are skipped unless they answer an ask_clarification.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const Json& m = *it;
    if (!m.is_object() || m.value("type", "") != "human" || m.value("name", Json()) == "summary") continue;
    if (graph::is_hidden_message(m)) {
      auto resp = read_human_input_response(m.value("additional_kwargs", Json::object()));
      if (!resp || resp->source != "ask_clarification") continue;
    }
    first_human_ = first_chars(message_text_or_empty(m), 2000);
    write("llm.human.input", "message", m, Json{{"caller", "lead_agent"}});
    summarize(m, "lead_agent");
    maybe_background_flush(lock);
    return;
  }
}

void RunJournal::on_llm_end(const std::string& callback_run_id, const std::vector<std::string>& tags,
                            const Json& messages) {
  std::unique_lock<std::mutex> lock(mu_);
  const std::string caller = caller_from_tags(tags);
  if (!messages.is_array()) return;
  std::int64_t index = call_index_;
  // A model call may end without a reported start; it gets its index here, so the numbering still
  // covers it.
  if (!seen_start_.count(callback_run_id)) {
    index = ++call_index_;
    seen_start_.insert(callback_run_id);
  }
  bool any = false;
  for (const auto& m : messages) {
    if (!m.is_object()) {
      linvo::base::diagnostic_line("WARNING a model generation of run " + run_id + " carries no message");
      continue;
    }
    any = true;
    if (caller == "lead_agent" && m.value("type", "") == "ai" && m.contains("tool_calls") && m["tool_calls"].is_array())
      for (const auto& tc : m["tool_calls"])
        if (tc.is_object() && tc.contains("id") && tc["id"].is_string() && !tc["id"].get<std::string>().empty())
          tool_calls_[tc["id"].get<std::string>()] =
              tc.contains("name") && tc["name"].is_string() ? tc["name"].get<std::string>() : "";
    Json latency = nullptr;
    // The start time is used up by the first message, so further messages of the same callback get
    // a null latency. A difference of 1.25 s is written as 1250.
    if (auto st = started_at_.find(callback_run_id); st != started_at_.end()) {
      latency = static_cast<std::int64_t>((mono(loop_) - st->second) * 1000.0);
      started_at_.erase(st);
    }
    const Json usage = m.value("usage_metadata", Json::object()).is_object() ? m.value("usage_metadata", Json::object())
                                                                              : Json::object();
    const Json kw = m.value("additional_kwargs", Json::object());
    if (kw.is_object() && kw.value("kestrum_error_fallback", false) == true) {
      fallback_ = true;
      // Prefers error_detail, then error_reason, then the message text. The reset drops the text
      // of an earlier fallback, so the result belongs to the latest one.
      for (const char* key : {"error_detail", "error_reason"}) {
        if (kw.contains(key) && kw[key].is_string() && !trimmed(kw[key].get<std::string>()).empty()) {
          fallback_message_ = trimmed(kw[key].get<std::string>());
          break;
        }
        fallback_message_.reset();
      }
      if (!fallback_message_) {
        const std::string t = trimmed(message_text_or_empty(m));
        if (!t.empty()) fallback_message_ = first_chars(t, 2000);
      }
    }
    write("llm.ai.response", "message", m,
          Json{{"caller", caller}, {"usage", usage}, {"latency_ms", latency}, {"llm_call_index", index}});
    if (!summarized_.count(callback_run_id)) summarize(m, caller);
    if (!track_) continue;
    const std::int64_t in = usage_int(usage, "input_tokens"), out = usage_int(usage, "output_tokens");
    std::int64_t total = usage_int(usage, "total_tokens");
    // A missing total is rebuilt from its parts: 120 in and 30 out give 150. The callback is
    // marked as counted just when the total is positive, so a repeated end that first brings usage
    // still counts, while a second one with usage does not.
    if (total == 0) total = in + out;
    if (total <= 0 || counted_.count(callback_run_id)) continue;
    counted_.insert(callback_run_id);
    ++calls_;
    const Json rm = m.value("response_metadata", Json::object());
    std::string model = rm.is_object() ? rm.value("model_name", rm.value("model", std::string())) : "";
    const Json details = usage.value("input_token_details", Json::object());
    const std::int64_t cache = details.is_object() ? std::max<std::int64_t>(0, usage_int(details, "cache_read")) : 0;
    add_usage(caller, model, in, out, total, cache);
    schedule_progress(lock);
  }
  // Marked after the loop so that all messages of this callback are summarized, while a repeated
  // end for the same callback does not raise the message count again.
  if (any) summarized_.insert(callback_run_id);
  maybe_background_flush(lock);
}

// Needs mu_ held. A caller with neither prefix, the empty one included, counts as the lead agent.
void RunJournal::add_usage(const std::string& caller, const std::string& model_name, std::int64_t in,
                           std::int64_t out, std::int64_t total, std::int64_t cache) {
  in_ += in;
  out_ += out;
  total_ += total;
  if (caller.rfind("subagent:", 0) == 0) sub_ += total;
  else if (caller.rfind("middleware:", 0) == 0) mw_ += total;
  else lead_ += total;
  if (total <= 0) return;
  const std::string model = model_name.empty() ? "unknown" : model_name;
  Json& b = by_model_[model];
  // operator[] creates a null entry for a new model; the zeros must be in place before the typed
  // reads below, which would throw on null.
  if (b.is_null()) b = {{"input_tokens", 0}, {"output_tokens", 0}, {"total_tokens", 0}};
  b["input_tokens"] = b["input_tokens"].get<std::int64_t>() + in;
  b["output_tokens"] = b["output_tokens"].get<std::int64_t>() + out;
  b["total_tokens"] = b["total_tokens"].get<std::int64_t>() + total;
  if (cache > 0) b["cache_read_tokens"] = b.value("cache_read_tokens", std::int64_t{0}) + cache;
}

// Adds usage from model calls made outside these callbacks. It writes no event and leaves the call
// count alone. Sending the same records again changes nothing, because each source_run_id is
// counted once.
void RunJournal::record_external_llm_usage_records(const Json& records) {
  if (!track_ || !records.is_array()) return;
  std::unique_lock<std::mutex> lock(mu_);
  for (const auto& r : records) {
    if (!r.is_object()) continue;
    const std::string source = r.contains("source_run_id") && r["source_run_id"].is_string()
                                   ? r["source_run_id"].get<std::string>()
                                   : "";
    if (source.empty() || external_counted_.count(source)) continue;
    const std::int64_t in = usage_int(r, "input_tokens"), out = usage_int(r, "output_tokens");
    std::int64_t total = usage_int(r, "total_tokens");
    if (total <= 0) total = in + out;
    if (total <= 0) continue;
    // Marked after the total is known to be positive, so a record without figures can come again
    // later with them.
    external_counted_.insert(source);
    const std::string caller = r.contains("caller") && r["caller"].is_string() ? r["caller"].get<std::string>() : "";
    const std::string model = r.contains("model_name") && r["model_name"].is_string() ? r["model_name"].get<std::string>() : "";
    add_usage(caller, model, in, out, total, std::max<std::int64_t>(0, usage_int(r, "cache_read_tokens")));
    schedule_progress(lock);
  }
}

void RunJournal::on_llm_error(const std::string& error) {
  std::unique_lock<std::mutex> lock(mu_);
  write("llm.error", "trace", error, Json::object());
  maybe_background_flush(lock);
}

void RunJournal::write_tool_result(const Json& message) {
  const auto id = message.contains("tool_call_id") && message["tool_call_id"].is_string()
                      ? message["tool_call_id"].get<std::string>()
                      : std::string();
  // The prefixes keep tool call ids and message ids apart in one set. Needs mu_ held.
  if (!id.empty()) written_results_.insert("tool:" + id);
  else if (auto mid = graph::message_id(message)) written_results_.insert("message:" + *mid);
  write("llm.tool.result", "message", message, Json::object());
  summarize(message, "lead_agent");
}

void RunJournal::on_tool_end(const Json& output) {
  std::unique_lock<std::mutex> lock(mu_);
  if (output.is_object() && output.value("type", "") == "tool") {
    // A tool returns either a tool message or a command whose update.messages may hold several;
    // both forms end in write_tool_result.
    write_tool_result(output);
  } else if (output.is_object() && output.contains("update") && output["update"].is_object() &&
             output["update"].contains("messages") && output["update"]["messages"].is_array()) {
    for (const auto& m : output["update"]["messages"]) {
      if (graph::is_message(m)) write_tool_result(m);
      else linvo::base::diagnostic_line("WARNING a command of run " + run_id + " carries a non-message in its update");
    }
  } else {
    linvo::base::diagnostic_line("WARNING a tool of run " + run_id + " returned neither a tool message nor a command");
  }
  maybe_background_flush(lock);
}

void RunJournal::record_middleware(const std::string& tag, const std::string& name,
                                   const std::string& hook, const std::string& action,
                                   const Json& changes) {
  std::unique_lock<std::mutex> lock(mu_);
  // The tag becomes part of the event type: "title" is stored as "middleware:title".
  write("middleware:" + tag, "middleware",
        Json{{"name", name}, {"hook", hook}, {"action", action}, {"changes", changes}}, Json::object());
  maybe_background_flush(lock);
}

void RunJournal::record_memory_context(const std::string& content_sha256) {
  std::lock_guard<std::mutex> g(mu_);
  // One event per run, carrying the hash and not the content.
  if (memory_recorded_) return;
  memory_recorded_ = true;
  write("context:memory", "context", Json{{"content_sha256", content_sha256}}, Json::object());
}

void RunJournal::set_first_human_message(const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  // An empty text clears the value, so the next lead agent call may pick the message itself.
  if (text.empty()) first_human_.reset();
  else first_human_ = first_chars(text, 2000);
}

// Call it when the run's callbacks are done: it first waits until no progress write is pending,
// then drains the buffer.
boost::asio::awaitable<linvo::base::Result<void>> RunJournal::flush() {
  if (progress_done_) {
    for (;;) {
      std::shared_ptr<boost::asio::cancellation_signal> cancel;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (!progress_pending_) break;
        if (progress_delayed_) cancel = progress_cancel_;
      }
      // Emitted without mu_, because the cancelled task takes that mutex when it resumes, possibly
      // on this very thread.
      if (cancel) cancel->emit(boost::asio::cancellation_type::terminal);
      co_await progress_done_->wait_for(*loop_->clock, -1);
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  while (!buffer_.empty()) {
    // With a threshold of 20, 45 events go out as 20, 20 and 5. The batch is a copy, and the
    // originals are erased after success.
    const std::size_t n = std::min(threshold_, buffer_.size());
    std::vector<Json> batch(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    const graph::RunTraceSpan span(run_id, "journal_flush");
    LINVO_CO_TRY(store_->put_batch(batch));  // a failed batch stays at the front of the buffer
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  co_return linvo::base::Result<void>{};
}

RunUsage RunJournal::get_completion_data() const {
  std::lock_guard<std::mutex> g(mu_);
  return snapshot_locked();
}

// Split from get_completion_data because progress_task already holds mu_ when it needs the totals,
// and locking twice would deadlock.
RunUsage RunJournal::snapshot_locked() const {
  RunUsage u;
  u.total_input_tokens = in_;
  u.total_output_tokens = out_;
  u.total_tokens = total_;
  u.llm_call_count = calls_;
  u.lead_agent_tokens = lead_;
  u.subagent_tokens = sub_;
  u.middleware_tokens = mw_;
  u.token_usage_by_model = by_model_;
  u.message_count = message_count_;
  u.last_ai_message = last_ai_;
  u.first_human_message = first_human_;
  return u;
}

bool RunJournal::had_llm_error_fallback() const {
  std::lock_guard<std::mutex> g(mu_);
  return fallback_;
}

// Can be empty even when had_llm_error_fallback() is true, namely when the fallback message
// carried no error text and no content.
std::optional<std::string> RunJournal::llm_error_fallback_message() const {
  std::lock_guard<std::mutex> g(mu_);
  return fallback_message_;
}

}  // namespace kestrum::runtime
