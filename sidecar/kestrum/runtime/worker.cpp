#include "sidecar/kestrum/runtime/worker.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/diagnostic.hpp"
#include "sidecar/kestrum/graph/message.hpp"
#include "sidecar/kestrum/graph/run_trace.hpp"
#include "sidecar/kestrum/runtime/file_io.hpp"
#include "sidecar/kestrum/runtime/goal_continuation.hpp"
#include "sidecar/kestrum/runtime/serialization.hpp"
#include "sidecar/kestrum/runtime/sql_util.hpp"
#include "sidecar/kestrum/runtime/subagent_events.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"
#include "sidecar/kestrum/runtime/text_util.hpp"

namespace kestrum::runtime {

namespace asio = boost::asio;
using graph::CheckpointTuple;

namespace {

const std::set<std::string>& accepted_modes() {
  static const std::set<std::string> m = {"values", "updates", "messages", "custom",
                                          "debug",  "tasks",   "checkpoints"};
  return m;
}

void log_worker_warning(const std::string& text) {
  linvo::base::diagnostic_line("WARNING kestrum.runtime.worker: " + text);
}

// One lock per thread serialises the stream segments and duration writes of a thread.
AsyncMutex& checkpoint_thread_lock(const asio::any_io_executor& ex, const std::string& thread_id) {
  static std::map<std::string, std::unique_ptr<AsyncMutex>> locks;
  auto& m = locks[thread_id];
  if (!m) m = std::make_unique<AsyncMutex>(ex);
  return *m;
}

// Asked of every message of every chunk until a fallback is found (in most runs: of the whole
// history at every step), so a message without the marker is passed over where it stands.
std::optional<std::string> fallback_text_of(const Json& m, const std::set<std::string>& pre) {
  if (!m.is_object()) return std::nullopt;
  const auto kw_at = m.find("additional_kwargs");
  if (kw_at == m.end() || !kw_at->is_object() || !kw_at->contains("kestrum_error_fallback")) return std::nullopt;
  const Json& kw = *kw_at;
  auto id = graph::message_id(m);
  if (id && pre.count(*id)) return std::nullopt;
  if (kw.value("kestrum_error_fallback", false) != true) return std::nullopt;
  for (const char* key : {"error_detail", "error_reason"})
    if (kw.contains(key) && kw[key].is_string() && !trimmed(kw[key].get<std::string>()).empty())
      return trimmed(kw[key].get<std::string>());
  const Json c = m.value("content", Json());
  if (c.is_string() && !trimmed(c.get<std::string>()).empty())
    return trimmed(c.get<std::string>()).substr(0, 2000);
  return std::string("LLM provider failed after retries");
}

std::optional<std::string> walk(const Json& v, const std::set<std::string>& pre) {
  if (auto t = fallback_text_of(v, pre)) return t;
  if (v.is_object() || v.is_array())
    for (const auto& child : v)
      if (auto t = walk(child, pre)) return t;
  return std::nullopt;
}

}  // namespace

namespace worker_parts {
// Not in the anonymous namespace: run_agent's frame holds one, which g++ warns of where this file
// is not the main one (-Wsubobject-linkage).
struct Failure {
  std::string name, message;
};

using SnapshotRead = linvo::base::Result<WorkspaceSnapshot>;
using CheckpointRead = linvo::base::Result<std::shared_ptr<const graph::CheckpointTuple>>;
// What a run reads before its graph pass, each where it has it to read.
struct PreRunReads {
  std::optional<SnapshotRead> workspace;
  std::optional<CheckpointRead> checkpoint;
};

// One chunk of a pass, as the graph's side leaves it for the run's loop.
struct Frame {
  std::string mode;
  Json chunk;  // a "custom" chunk, which the subagent buffer reads again
  std::optional<std::string> fallback;
  Json data;
  std::shared_ptr<const std::string> text;  // a "values" chunk's wire text
  // The newest put of the pass's steps when the frame was left (null: none in line): the frame
  // claims those steps are stored, so it is published only once the put is, and never when it
  // failed.
  std::shared_ptr<const graph::PutFence> fence;
};

// The frames a graph on a loop of its own hands to its run's loop. The graph never waits for
// that loop (which every run's bookkeeping shares): it leaves each frame here and goes on; one
// drain posted to the run's loop publishes what has gathered, in the order it was left. The run
// drains the rest itself when the pass is over, before anything it publishes after the pass,
// and then closes the queue, so a drain posted late finds nothing to do.
class FrameQueue : public std::enable_shared_from_this<FrameQueue> {
 public:
  // `publish` runs on `ex` only; false stops the pass (the run was aborted).
  FrameQueue(boost::asio::any_io_executor ex, std::function<bool(Frame)> publish)
      : ex_(std::move(ex)), publish_(std::move(publish)) {}
  // From the graph's side; false once the run's loop has refused a frame.
  bool leave(Frame f) {
    if (stopped_.load(std::memory_order_acquire)) return false;
    bool post = false;
    {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(f));
      post = !drain_posted_;
      drain_posted_ = true;
    }
    if (post) boost::asio::post(ex_, [self = shared_from_this()] { self->drain(); });
    return true;
  }
  // From any thread: the put a frame waits for may be stored.
  void kick() {
    {
      std::lock_guard lock(mu_);
      if (drain_posted_) return;
      drain_posted_ = true;
    }
    boost::asio::post(ex_, [self = shared_from_this()] { self->drain(); });
  }
  // On the run's loop. A frame whose put is still in line stops the drain there: it and the frames
  // after it go back to the head of the queue, and the put's storing kicks the next drain.
  void drain() {
    std::vector<Frame> frames;
    {
      std::lock_guard lock(mu_);
      frames.swap(pending_);
      drain_posted_ = false;
    }
    std::size_t i = 0;
    for (; i < frames.size(); ++i) {
      if (!publish_ || stopped_.load(std::memory_order_relaxed)) return;
      Frame& f = frames[i];
      if (f.fence) {
        const auto state = f.fence->state();
        if (state == graph::PutFence::State::pending) break;
        if (state == graph::PutFence::State::failed) continue;  // the pass fails with the put
      }
      if (!publish_(std::move(f))) stopped_.store(true, std::memory_order_release);
    }
    if (i == frames.size()) return;
    std::lock_guard lock(mu_);
    pending_.insert(pending_.begin(), std::make_move_iterator(frames.begin() + static_cast<std::ptrdiff_t>(i)),
                    std::make_move_iterator(frames.end()));
  }
  void close() {
    drain();
    publish_ = nullptr;
  }

 private:
  boost::asio::any_io_executor ex_;
  std::function<bool(Frame)> publish_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::vector<Frame> pending_;
  bool drain_posted_ = false;
};
}  // namespace worker_parts

namespace {

using worker_parts::Failure;
using worker_parts::Frame;
using worker_parts::FrameQueue;

// An exception's text names its kind before the first ":" ("CODE:detail", "ValueError:..."), a
// word with no space in it; the wire shows that name as it is written, which is why this reads
// the text and not an Error's code (whose "ValueError" reads "VALUE_ERROR").
Failure failure_of(const std::string& error) {
  const auto colon = error.find(':');
  if (colon != std::string::npos && colon > 0 && error.find(' ') > colon)
    return {error.substr(0, colon), error.substr(colon + 1)};
  return {"Error", error};
}

std::int64_t duration_seconds(const std::string& from, const std::string& to) {
  auto a = parse_iso(from), b = parse_iso(to);
  if (!a || !b) return 0;
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(*b - *a).count());
}

// Writes `writes` against the checkpoint `config` names, grouped by task in first-seen order.
linvo::base::Result<void> carry_pending_writes(graph::Checkpointer& cp, const Json& config,
                                               const std::vector<graph::PendingWrite>& writes) {
  for (const auto& [task, group] : graph::writes_by_task(writes)) LINVO_TRY(cp.put_writes(config, group, task));
  return {};
}

std::optional<std::string> checkpoint_identity(const CheckpointTuple& t) {
  const Json c = t.config.value("configurable", Json::object());
  if (c.contains("checkpoint_id") && c["checkpoint_id"].is_string() && !c["checkpoint_id"].get<std::string>().empty())
    return c["checkpoint_id"].get<std::string>();
  if (t.checkpoint.contains("id") && t.checkpoint["id"].is_string() && !t.checkpoint["id"].get<std::string>().empty())
    return t.checkpoint["id"].get<std::string>();
  return std::nullopt;
}

std::string checkpoint_namespace(const CheckpointTuple& t) {
  const Json c = t.config.value("configurable", Json::object());
  return c.contains("checkpoint_ns") && c["checkpoint_ns"].is_string() ? c["checkpoint_ns"].get<std::string>() : "";
}

Json next_step(const Json& metadata) {
  const Json step = metadata.is_object() ? metadata.value("step", Json()) : Json();
  return step.is_number_integer() ? Json(step.get<std::int64_t>() + 1) : Json(1);
}

}  // namespace

std::vector<std::string> graph_stream_modes(const std::vector<std::string>& requested) {
  std::vector<std::string> out;
  for (auto m : requested) {
    if (m == "messages-tuple") m = "messages";
    if (!accepted_modes().count(m)) continue;
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  }
  if (out.empty()) out.push_back("values");
  return out;
}

std::optional<std::string> extract_llm_error_fallback_message(const Json& chunk,
                                                              const std::set<std::string>& pre) {
  if (chunk.is_object() && chunk.contains("messages") && chunk["messages"].is_array()) {
    for (const auto& m : chunk["messages"])
      if (auto t = fallback_text_of(m, pre)) return t;
    return std::nullopt;
  }
  return walk(chunk, pre);
}

bool valid_duration_entry(const std::string& run_id, const Json& seconds) {
  return !run_id.empty() && seconds.is_number_integer();
}

Json bump_channel_version(const graph::Checkpointer* checkpointer, const Json& current) {
  if (checkpointer) {
    Json next = checkpointer->get_next_version(current);
    if (!next.is_null() && next != current) return next;
  }
  if (current.is_boolean()) return (current.get<bool>() ? 1 : 0) + 1;
  if (current.is_number_integer()) return current.get<std::int64_t>() + 1;
  if (current.is_number_float()) return current.get<double>() + 1.0;
  if (current.is_string()) {
    const std::string s = current.get<std::string>();
    try {
      std::size_t used = 0;
      const long long v = std::stoll(s, &used);
      if (used == s.size()) return std::to_string(v + 1);
    } catch (...) {
    }
    return s + ".1";
  }
  return 1;
}

linvo::base::Result<void> rollback_to_pre_run_checkpoint(graph::Checkpointer* cp,
                                                         const std::string& thread_id,
                                                         const std::string& run_id,
                                                         const std::optional<std::string>& pre_run_id,
                                                         const std::optional<CheckpointTuple>& snapshot,
                                                         bool snapshot_failed) {
  if (!cp) return {};
  if (snapshot_failed) {
    log_worker_warning("Run " + run_id + " rollback skipped: the pre-run checkpoint could not be captured");
    return {};
  }
  if (!snapshot) return cp->delete_thread(thread_id);
  if (!snapshot->checkpoint.is_object()) {
    log_worker_warning("Run " + run_id + " rollback skipped: snapshot checkpoint is not a mapping");
    return {};
  }
  Json checkpoint = snapshot->checkpoint;
  if (!checkpoint.contains("id")) {
    if (!pre_run_id) {
      log_worker_warning("Run " + run_id + " rollback skipped: no checkpoint id");
      return {};
    }
    checkpoint["id"] = *pre_run_id;
  }
  const Json restored = graph::marker_checkpoint(checkpoint);
  const Json versions = checkpoint.value("channel_versions", Json::object()).is_object()
                            ? checkpoint["channel_versions"] : Json::object();
  LINVO_ASSIGN_OR_RETURN(Json config, cp->put(graph::checkpoint_config(thread_id, checkpoint_namespace(*snapshot)),
                                              restored,
                                              snapshot->metadata.is_object() ? snapshot->metadata : Json::object(),
                                              versions));
  if (!config.is_object())
    return linvo::base::make_error("ROLLBACK", "Run " + run_id + " rollback restore returned invalid config: expected dict");
  if (!config.contains("configurable") || !config["configurable"].is_object())
    return linvo::base::make_error("ROLLBACK", "Run " + run_id + " rollback restore returned invalid config payload");
  const Json id = config["configurable"].value("checkpoint_id", Json());
  if (!id.is_string() || id.get<std::string>().empty())
    return linvo::base::make_error("ROLLBACK", "Run " + run_id + " rollback restore did not return checkpoint_id");
  // Every write was checked when the snapshot was taken (our pending writes are typed triples
  // with text channels).
  return carry_pending_writes(*cp, config, snapshot->pending_writes);
}

linvo::base::Result<bool> persist_run_durations(graph::Checkpointer& cp, const std::string& thread_id,
                                                const Json& durations) {
  Json wanted = Json::object();
  if (durations.is_object())
    for (auto& [run, secs] : durations.items())
      if (valid_duration_entry(run, secs)) wanted[run] = std::max<std::int64_t>(0, secs.get<std::int64_t>());
  if (wanted.empty()) return false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The metadata and the stored checkpoint's identity are all it reads: the message list is left
    // out of the parse (the marker is written from the whole stored checkpoint).
    LINVO_ASSIGN_OR_RETURN(auto latest, cp.latest_tuple_leaving_out(graph::checkpoint_config(thread_id), "messages"));
    if (!latest) return false;
    Json metadata = latest->metadata.is_object() ? latest->metadata : Json::object();
    Json existing = Json::object();
    if (metadata.contains("run_durations") && metadata["run_durations"].is_object())
      for (auto& [run, secs] : metadata["run_durations"].items())
        if (valid_duration_entry(run, secs)) existing[run] = secs;
    std::vector<std::string> changed;
    for (auto& [run, secs] : wanted.items())
      if (existing.value(run, Json()) != secs) {
        changed.push_back(run);
        existing[run] = secs;
      }
    if (changed.empty()) return false;
    const auto parent = checkpoint_identity(*latest);
    std::sort(changed.begin(), changed.end());
    metadata["source"] = "update";
    metadata["step"] = next_step(metadata);
    metadata["writes"] = {{"runtime_run_duration", {{"run_ids", changed}}}};
    metadata["run_durations"] = existing;
    // Stored only over the checkpoint read, in one step: a checkpoint another writer stored since
    // (a state update, a goal) is read again and kept, never buried under this one. The marker
    // becomes the thread's latest checkpoint: a run that paused for approval keeps its pending
    // interrupt there, or the desktop program and the resume would no longer see it.
    LINVO_ASSIGN_OR_RETURN(Json written,
                           cp.put_marker_over_latest(
                               graph::checkpoint_config(thread_id, checkpoint_namespace(*latest), parent), *latest,
                               metadata));
    if (written.is_null()) continue;
    return true;
  }
  return false;
}

namespace {

Json graph_input_messages(const Json& input) {
  if (input.is_object() && input.contains("messages") && input["messages"].is_array()) return input["messages"];
  return Json::array();
}

Json title_generation_state(const Json& channel_values, const Json& graph_input) {
  Json state = channel_values.is_object() ? channel_values : Json::object();
  const Json msgs = state.value("messages", Json());
  const Json input = graph_input_messages(graph_input);
  if ((!msgs.is_array() || msgs.empty()) && !input.empty()) state["messages"] = input;
  return state;
}

// The title a run's input gives its thread (the one its user gave the conversation).
std::optional<std::string> input_title(const Json& graph_input) {
  const Json t = graph_input.is_object() ? graph_input.value("title", Json()) : Json();
  if (t.is_string() && !t.get<std::string>().empty()) return t.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> stored_title(const Json& checkpoint) {
  const Json values = checkpoint.value("channel_values", Json::object());
  const Json t = values.is_object() ? values.value("title", Json()) : Json();
  if (t.is_string() && !t.get<std::string>().empty()) return t.get<std::string>();
  return std::nullopt;
}

}  // namespace

linvo::base::Result<std::optional<std::string>> ensure_interrupted_title(graph::Checkpointer& cp,
                                                                         const std::string& thread_id,
                                                                         const LocalTitle& local_title,
                                                                         const Json& graph_input) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    LINVO_ASSIGN_OR_RETURN(auto first, cp.get_tuple(graph::checkpoint_config(thread_id)));
    const Json checkpoint = first ? first->checkpoint : graph::empty_checkpoint();
    if (auto t = stored_title(checkpoint)) return t;
    std::optional<std::string> title = input_title(graph_input);
    if (!title && local_title)
      title = local_title(title_generation_state(checkpoint.value("channel_values", Json::object()), graph_input));
    if (!title) return std::optional<std::string>();
    const auto base_identity = first ? checkpoint_identity(*first) : std::nullopt;
    LINVO_ASSIGN_OR_RETURN(auto reread, cp.get_tuple(graph::checkpoint_config(thread_id)));
    const auto identity = reread ? checkpoint_identity(*reread) : std::nullopt;
    if (base_identity ? identity != base_identity : identity.has_value()) continue;
    Json current = reread ? reread->checkpoint : graph::empty_checkpoint();
    if (auto t = stored_title(current)) return t;
    if (!current.contains("channel_values") || !current["channel_values"].is_object())
      current["channel_values"] = Json::object();
    current["channel_values"]["title"] = *title;
    current = graph::marker_checkpoint(current);
    if (!current.contains("channel_versions") || !current["channel_versions"].is_object())
      current["channel_versions"] = Json::object();
    const Json version = bump_channel_version(&cp, current["channel_versions"].value("title", Json()));
    current["channel_versions"]["title"] = version;
    Json metadata = reread && reread->metadata.is_object() ? reread->metadata : Json::object();
    metadata["source"] = "update";
    metadata["step"] = next_step(metadata);
    metadata["writes"] = {{"runtime_interrupt_title", {{"title", *title}}}};
    const std::string ns = reread ? checkpoint_namespace(*reread) : std::string();
    LINVO_TRY(cp.put(graph::checkpoint_config(thread_id, ns), current, metadata, Json{{"title", version}}));
    return title;
  }
  return std::optional<std::string>();
}

namespace {

using SharedTuple = std::shared_ptr<const CheckpointTuple>;

// The thread's latest checkpoint, read on the file pool when `off_loop`. Shared: the run only reads
// it, and its reads of one stored checkpoint may share one parse. Without the value of
// `left_out` where that is not empty (a read of the other channels of a long state).
asio::awaitable<linvo::base::Result<SharedTuple>> latest_checkpoint(std::shared_ptr<graph::Checkpointer> cp,
                                                                    const std::string& thread_id, bool off_loop,
                                                                    std::string left_out = {}) {
  return run_file_io_when<linvo::base::Result<SharedTuple>>(
      off_loop, [cp = std::move(cp), thread_id, left_out = std::move(left_out)] {
        return cp->latest_tuple_leaving_out(graph::checkpoint_config(thread_id), left_out);
      });
}

// The title a thread's latest checkpoint holds, where it holds one.
std::optional<std::string> title_of(const SharedTuple& latest) {
  if (!latest) return std::nullopt;
  const Json* value = graph::stored_channel_value(latest->checkpoint, "title");
  if (!value || !value->is_string() || value->get<std::string>().empty()) return std::nullopt;
  return value->get<std::string>();
}

// The writes of a run's end that follow its completion in the conversation's lane, made there in
// one job with it: the thread's title from its latest checkpoint, and the thread's status unless
// the duration marker, written on the runtime loop, comes between. Each is best effort, as on the
// loop: a failure is logged and the next write is made.
void store_thread_rows_after_run(graph::Checkpointer& cp, ThreadMetaStore& store, const std::string& thread_id,
                                 const UserArg& user, const std::optional<std::string>& status) noexcept {
  try {
    auto latest = cp.latest_tuple_leaving_out(graph::checkpoint_config(thread_id), "messages");
    if (latest.ok()) {
      if (const auto title = title_of(*latest)) {
        const graph::RunTraceSpan span(thread_id, "thread_title");
        auto w = store.update_display_name(thread_id, *title, user);
        if (!w.ok()) log_worker_warning("Could not store the title of thread " + thread_id + ": " + w.error());
      }
    }
    if (status) {
      const graph::RunTraceSpan span(thread_id, "thread_status");
      auto w = store.update_status(thread_id, *status, user);
      if (!w.ok()) log_worker_warning("Could not store the status of thread " + thread_id + ": " + w.error());
    }
  } catch (const std::exception& e) {
    log_worker_warning("Could not store the rows of thread " + thread_id + ": " + e.what());
  }
}


}  // namespace

asio::awaitable<void> run_agent(RunAgentRequest q) {
  auto& bridge = *q.bridge;
  auto& manager = *q.manager;
  auto record = q.record;
  const std::string run_id = record->run_id, thread_id = record->thread_id;
  auto ex = co_await asio::this_coro::executor;

  std::set<std::string> requested(q.stream_modes.begin(), q.stream_modes.end());
  if (requested.empty()) requested.insert("values");
  if (requested.count("events")) linvo::base::diagnostic_line("Stream mode 'events' is not supported and will be skipped");

  std::shared_ptr<RunJournal> journal;
  SharedTuple snapshot;
  std::optional<std::string> pre_run_id;
  bool snapshot_failed = false;
  // Until the snapshot is read, a rollback has nothing to go back to: a run cancelled before it
  // must not take "no snapshot" for a thread that was empty and delete the thread's history.
  bool snapshot_read = false;
  std::vector<WorkspaceRoot> workspace_roots;
  std::optional<WorkspaceSnapshot> workspace_before;
  std::set<std::string> pre_existing;
  std::optional<std::string> fallback_text;
  std::shared_ptr<RunRuntime> runtime = std::make_shared<RunRuntime>();
  SubagentStepBuffer subagent_events(thread_id, run_id, q.ctx.event_store, subagent_run_event_mapper());
  bool cancelled = false;
  std::optional<Failure> failure;
  std::optional<asio::any_io_executor> graph_ex;
  if (q.ctx.graph_executor) graph_ex = q.ctx.graph_executor();
  // Where the graph runs on loops of its own, the checkpointer already takes calls from many
  // threads; the run's own reads of whole checkpoints then go to the file pool too, so that the
  // run's loop, which every run's frames pass through, does not wait on them, and so does the
  // duration, whose put is stored only over the checkpoint it read (a state update or a goal,
  // written on the loop without the thread's checkpoint lock, is never buried under it). An
  // interrupted turn's title stays on the loop: a write landing between its read and its put
  // would be buried under it.
  const bool checkpoints_off_loop = graph_ex.has_value();

  if (graph::run_trace_on()) graph::run_trace(thread_id, "run_start " + run_id);
  try {
    co_await manager.wait_for_prior_finalizing(thread_id, run_id);
    if (q.ctx.event_store)
      journal = std::make_shared<RunJournal>(
          run_id, thread_id, q.ctx.event_store,
          q.ctx.run_events_config ? q.ctx.run_events_config->track_token_usage : true, 20,
          JournalLoop{ex, &manager.clock(),
                      [&manager, run_id](RunUsage progress) -> asio::awaitable<void> {
                        co_await manager.update_run_progress(run_id, std::move(progress));
                      }});
    // Where the run's reads go to the file pool, the pre-run reads (the workspace's snapshot, then
    // the thread's latest checkpoint) are made there while the running status goes to its lane:
    // they read what the status write does not touch, and the run waits for the two trips at once
    // instead of one after the other, each back through the runtime loop.
    using worker_parts::CheckpointRead;
    using worker_parts::PreRunReads;
    using worker_parts::SnapshotRead;
    std::optional<linvo::base::Result<std::vector<WorkspaceRoot>>> roots;
    if (q.ctx.event_store && q.ctx.workspace_roots)
      roots = q.ctx.workspace_roots(thread_id, record->user_id ? *record->user_id : std::string(DEFAULT_USER_ID));
    std::unique_ptr<EarlyFileIo<PreRunReads>> early;
    if (checkpoints_off_loop && ((roots && roots->ok()) || q.ctx.checkpointer)) {
      std::function<PreRunReads()> reads = [cp = q.ctx.checkpointer, thread_id,
                                            r = roots && roots->ok() ? std::optional<std::vector<WorkspaceRoot>>(**roots)
                                                                     : std::nullopt] {
        PreRunReads out;
        if (r) out.workspace = capture_workspace_snapshot(*r);
        if (cp) out.checkpoint = cp->latest_tuple_leaving_out(graph::checkpoint_config(thread_id), {});
        return out;
      };
      early = std::make_unique<EarlyFileIo<PreRunReads>>(std::move(reads));
    }
    co_await manager.set_status(run_id, RunStatus::running);
    std::optional<PreRunReads> early_reads;
    if (early) {
      auto read = early->result();
      early_reads = co_await std::move(read);
    }
    if (roots) {
      if (roots->ok()) {
        workspace_roots = **roots;
        SnapshotRead snap = linvo::base::Error{"UNSET:"};
        if (early_reads) {
          snap = std::move(*early_reads->workspace);
        } else {
          // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
          std::function<SnapshotRead()> capture = [r = **roots] { return capture_workspace_snapshot(r); };
          auto taken = co_await run_file_io(std::move(capture));
          snap = std::move(taken);
        }
        if (snap.ok()) workspace_before = std::move(*snap);
        else log_worker_warning("Could not capture pre-run workspace snapshot for run " + run_id + ": " + snap.error());
      } else {
        log_worker_warning("Could not capture pre-run workspace snapshot for run " + run_id + ": " + roots->error());
      }
    }
    if (q.ctx.checkpointer) {
      CheckpointRead t = linvo::base::Error{"UNSET:"};
      if (early_reads) {
        t = std::move(*early_reads->checkpoint);
      } else {
        auto read = latest_checkpoint(q.ctx.checkpointer, thread_id, checkpoints_off_loop);
        auto got = co_await std::move(read);
        t = std::move(got);
      }
      if (!t.ok()) {
        snapshot_failed = true;
        log_worker_warning("Could not snapshot the pre-run checkpoint of run " + run_id + ": " + t.error());
      } else {
        snapshot_read = true;
        snapshot = std::move(*t);
        if (snapshot) {
          pre_run_id = checkpoint_identity(*snapshot);
          const Json* msgs = graph::stored_channel_value(snapshot->checkpoint, "messages");
          if (msgs && msgs->is_array())
            for (const auto& m : *msgs)
              if (auto id = graph::message_id(m)) pre_existing.insert(*id);
        }
      }
    }
    bridge.publish(run_id, "metadata", Json{{"run_id", run_id}, {"thread_id", thread_id}});
    if (graph::run_trace_on()) graph::run_trace(thread_id, "run_prepared");

    Json& config = q.config;
    if (!config.is_object()) config = Json::object();
    Json context = {{"thread_id", thread_id}, {"run_id", run_id}};
    const Json caller_context = config.value("context", Json());
    if (caller_context.is_object())
      for (auto& [k, v] : caller_context.items())
        if (k != CURRENT_RUN_PRE_EXISTING_MESSAGE_IDS_KEY && !context.contains(k)) context[k] = v;
    if (!q.ctx.app_config.is_null()) context["app_config"] = q.ctx.app_config;
    context[CURRENT_RUN_PRE_EXISTING_MESSAGE_IDS_KEY] = Json(std::vector<std::string>(pre_existing.begin(), pre_existing.end()));
    const Json md = config.value("metadata", Json::object());
    if (md.is_object() && md.contains("kestrum_trace_id") && md["kestrum_trace_id"].is_string())
      context["kestrum_trace_id"] = md["kestrum_trace_id"];
    if (caller_context.is_object()) {
      Json installed = caller_context;
      for (const char* k : {"thread_id", "run_id", "kestrum_trace_id"})
        if (context.contains(k) && !installed.contains(k)) installed[k] = context[k];
      if (context.contains("app_config")) installed["app_config"] = context["app_config"];
      installed[CURRENT_RUN_PRE_EXISTING_MESSAGE_IDS_KEY] = context[CURRENT_RUN_PRE_EXISTING_MESSAGE_IDS_KEY];
      config["context"] = installed;
    } else {
      config["context"] = context;
    }
    runtime->context = context;
    runtime->journal = journal;
    if (!config.contains("run_name")) config["run_name"] = resolve_root_run_name(config, record->assistant_id);

    // Where the graph has loops of its own, the agent is built there, at the start of the first
    // pass: the builds of runs that start together then run side by side instead of one after
    // another on this loop, which every run's frames and bookkeeping pass through, and a build
    // costs no trip of its own. The factory is given the run's configuration alone and reads only
    // what takes calls from any thread (the configuration, skill, prompt and tool caches, the
    // slots fixed at assembly). A build that names another model than the record's comes back
    // here first, so that the name is stored before the pass, as where it is built here.
    using BuiltAgent = linvo::base::Result<std::shared_ptr<AgentGraph>>;
    std::function<BuiltAgent()> build = [&q, &config, &thread_id] {
      const graph::RunTraceSpan span(thread_id, "agent_build");
      return q.agent_factory(config);
    };
    const std::optional<std::string> record_model_name = record->model_name;
    // The name to store when the built agent reports another one than the record's.
    const std::function<std::optional<std::string>(const AgentGraph&)> other_model_name =
        [&record_model_name](const AgentGraph& built) -> std::optional<std::string> {
      const Json gmd = built.metadata();
      if (record_model_name && gmd.is_object() && gmd.contains("model_name") && gmd["model_name"].is_string() &&
          !gmd["model_name"].get<std::string>().empty() && gmd["model_name"].get<std::string>() != *record_model_name)
        return gmd["model_name"].get<std::string>();
      return std::nullopt;
    };
    std::shared_ptr<AgentGraph> agent;
    if (!graph_ex) {
      auto built = build();
      if (!built.ok()) throw std::runtime_error(built.error());
      agent = *built;
      if (auto name = other_model_name(*agent)) co_await manager.update_model_name(run_id, std::move(*name));
      agent->attach(q.ctx.checkpointer, q.interrupt_before, q.interrupt_after);
    }
    const auto modes = graph_stream_modes(std::vector<std::string>(q.stream_modes.begin(), q.stream_modes.end()));
    runtime->context.erase("stop_reason");

    // The request's turn, then one hidden turn per goal continuation (none while no goal is set).
    std::shared_ptr<graph::ChatModel> evaluator;
    GoalStep goal_step;
    goal_step.bridge = &bridge;
    goal_step.checkpointer = q.ctx.checkpointer.get();
    goal_step.checkpoint_reads_off_loop = checkpoints_off_loop;
    goal_step.thread_id = thread_id;
    goal_step.run_id = run_id;
    goal_step.model_name = record->model_name;
    goal_step.aborted = [record] { return record->abort_event; };
    goal_step.evaluator_model = [&evaluator, &q]() -> linvo::base::Result<std::shared_ptr<graph::ChatModel>> {
      if (evaluator) return evaluator;
      if (!q.goal_evaluator_model) return linvo::base::Error("NO_MODEL", "no goal evaluator model is configured");
      LINVO_ASSIGN_OR_RETURN(evaluator, q.goal_evaluator_model());
      return evaluator;
    };
    if (context.value("user_id", Json()).is_string()) goal_step.user_id = context["user_id"].get<std::string>();
    if (context.value("kestrum_trace_id", Json()).is_string()) goal_step.trace_id = context["kestrum_trace_id"].get<std::string>();
    Json segment_input = q.graph_input;
    // Written where the graph runs, shared by the events of steps that left the state as it was.
    ValuesText values_text;
    while (true) {
      {
        auto guard = co_await lock_async(checkpoint_thread_lock(ex, thread_id));
        // The chunk's fallback text and wire form are computed where the graph runs; the record,
        // the bridge and the subagent buffer are touched on the run's loop only.
        // Held as std::function, not as a lambda: a lambda's type has no linkage, which g++ warns
        // of in this coroutine's frame (-Wsubobject-linkage).
        std::function<bool(Frame)> publish = [&](Frame f) {
          if (record->abort_event) return false;
          if (graph::run_trace_on()) graph::run_trace(thread_id, "publish " + f.mode);
          if (!fallback_text) fallback_text = std::move(f.fallback);
          if (f.text) bridge.publish_text(run_id, f.mode, std::move(f.text));
          else bridge.publish(run_id, f.mode, std::move(f.data));
          if (f.mode == "custom") subagent_events.add(f.chunk);
          return true;
        };
        std::shared_ptr<FrameQueue> frames;
        if (graph_ex) frames = std::make_shared<FrameQueue>(ex, publish);
        // Where the graph has a loop of its own, its steps' puts are handed over to the saver and
        // the graph goes on while they are stored; each frame waits for the put before it.
        std::unique_ptr<graph::PutHandOver> handover;
        if (frames && q.ctx.checkpointer) {
          std::function<void()> kick = [queue = std::weak_ptr<FrameQueue>(frames)] {
            if (auto f = queue.lock()) f->kick();
          };
          handover = q.ctx.checkpointer->hand_over_puts(thread_id, std::move(kick));
        }
        // Read and set by the sink alone, wherever the graph runs: the first fallback text wins.
        bool fallback_seen = fallback_text.has_value();
        AgentGraph::Sink sink = [&](std::string mode, const Json& lent) -> asio::awaitable<bool> {
          Frame f;
          if (!fallback_seen) {
            f.fallback = extract_llm_error_fallback_message(lent, pre_existing);
            fallback_seen = f.fallback.has_value();
          }
          // Only a "custom" chunk is read again (by the subagent buffer). A "values" chunk is the
          // thread's whole state, lent by the graph: its text is written here, once per state.
          if (mode == "custom") f.chunk = lent;
          if (mode == "values") f.text = values_text.text_of(lent, runtime->values_generation, runtime->values_previous_generation, runtime->values_changed);
          else f.data = serialize(lent, mode);
          f.mode = std::move(mode);
          if (handover) f.fence = handover->fence();
          co_return frames ? frames->leave(std::move(f)) : publish(std::move(f));
        };
        linvo::base::Result<void> streamed;
        if (!graph_ex) {
          streamed = co_await agent->astream(segment_input, config, modes, q.stream_subgraphs, runtime, sink);
        } else {
          // The journal's background writes follow the graph to its loop and come back with it. A
          // cancellation of the run reaches the graph there through the spawn.
          // Set on the graph's loop by the first pass: the build's failure, or the model name to
          // store before the pass goes on.
          std::optional<std::string> build_failure, model_name_to_store;
          std::function<asio::awaitable<linvo::base::Result<void>>()> pass = [&]() -> asio::awaitable<linvo::base::Result<void>> {
            if (journal) journal->write_from_this_thread();
            if (!agent) {
              auto built = build();
              if (!built.ok()) {
                build_failure = built.error();
                co_return linvo::base::Result<void>{};
              }
              agent = *built;
              agent->attach(q.ctx.checkpointer, q.interrupt_before, q.interrupt_after);
              model_name_to_store = other_model_name(*agent);
              if (model_name_to_store) co_return linvo::base::Result<void>{};
            }
            if (graph::run_trace_on()) graph::run_trace(thread_id, "graph_pass on_loop");
            co_return co_await agent->astream(segment_input, config, modes, q.stream_subgraphs, runtime, sink);
          };
          while (true) {
            if (graph::run_trace_on()) graph::run_trace(thread_id, "graph_pass handed");
            auto on_graph_loop = asio::co_spawn(*graph_ex, pass(), asio::use_awaitable);
            try {
              streamed = co_await std::move(on_graph_loop);
            } catch (...) {
              if (journal) journal->write_from_this_thread();
              // The puts in line go before the rollback or the status; a few transactions at most.
              if (handover) (void)handover->wait_stored();
              frames->close();
              throw;
            }
            if (!model_name_to_store) break;
            // Stored here, on the run's loop, before the pass is handed again to stream.
            if (journal) journal->write_from_this_thread();
            co_await manager.update_model_name(run_id, *std::exchange(model_name_to_store, std::nullopt));
            goal_step.model_name = record->model_name;
          }
          if (build_failure) {
            if (journal) journal->write_from_this_thread();
            frames->close();
            throw std::runtime_error(*build_failure);
          }
          if (journal) journal->write_from_this_thread();
          // The pass's last steps are stored before their frames, the status and the end; a put
          // that failed fails the run as it would have failed the pass.
          if (handover) {
            // The puts are settled in their order: once the last is, waiting takes no time.
            const auto last = handover->fence();
            linvo::base::Result<void> stored;
            if (last && last->state() == graph::PutFence::State::pending) {
              std::function<linvo::base::Result<void>()> wait = [h = handover.get()] { return h->wait_stored(); };
              auto waited = run_file_io(std::move(wait));
              stored = co_await std::move(waited);
            } else {
              stored = handover->wait_stored();
            }
            if (streamed.ok() && !stored.ok()) streamed = std::move(stored).take_error();
          }
          frames->close();
          if (graph::run_trace_on()) graph::run_trace(thread_id, "graph_pass back");
        }
        if (!streamed.ok()) throw std::runtime_error(streamed.error());
      }
      if (record->abort_event || fallback_text || (journal && journal->had_llm_error_fallback())) break;
      auto next = co_await prepare_goal_continuation_input(goal_step);
      if (!next) break;
      segment_input = std::move(*next);
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) cancelled = true;
    else failure = failure_of(e.what());
  } catch (const std::exception& e) {
    failure = failure_of(e.what());
  }
  if (cancelled) co_await asio::this_coro::reset_cancellation_state();

  // Settle the status: exactly one final status write by the worker.
  RunStatus status = RunStatus::pending;
  if (cancelled || (!failure && record->abort_event)) {
    co_await manager.set_finalizing(run_id, true);
    if (record->abort_action == "rollback") {
      status = RunStatus::error;
      co_await manager.set_status(run_id, status, std::string("Rolled back by user"));
      if (q.ctx.checkpointer && !snapshot_read && !snapshot_failed) {
        log_worker_warning("Run " + run_id + " rollback skipped: it was cancelled before the pre-run checkpoint was read");
      } else {
        const std::optional<CheckpointTuple> restore = snapshot ? std::optional<CheckpointTuple>(*snapshot) : std::nullopt;
        auto r = rollback_to_pre_run_checkpoint(q.ctx.checkpointer.get(), thread_id, run_id, pre_run_id, restore,
                                                snapshot_failed);
        if (!r.ok()) log_worker_warning("Rollback of run " + run_id + " failed: " + r.error());
      }
    } else {
      status = RunStatus::interrupted;
      co_await manager.set_status(run_id, status);
    }
  } else if (failure) {
    status = RunStatus::error;
    log_worker_warning("Run " + run_id + " failed: " + failure->message);
    co_await manager.set_status(run_id, status, failure->message);
    bridge.publish(run_id, "error", Json{{"message", failure->message}, {"name", failure->name}});
  } else if (fallback_text || (journal && journal->had_llm_error_fallback())) {
    status = RunStatus::error;
    std::string text = fallback_text ? *fallback_text
                                     : journal->llm_error_fallback_message().value_or("LLM provider failed after retries");
    co_await manager.set_status(run_id, status, text);
  } else {
    status = RunStatus::success;
    std::optional<std::string> stop;
    if (runtime->context.contains("stop_reason") && runtime->context["stop_reason"].is_string())
      stop = runtime->context["stop_reason"].get<std::string>();
    co_await manager.set_status(run_id, status, std::nullopt, stop);
  }

  if (graph::run_trace_on()) graph::run_trace(thread_id, "run_settled");
  // Bookkeeping: each step is best effort and never changes the outcome.
  if (q.ctx.event_store && workspace_before) {
    auto store = q.ctx.event_store;
    const std::string user = record->user_id ? *record->user_id : std::string(DEFAULT_USER_ID);
    std::function<linvo::base::Result<std::optional<nlohmann::json>>()> record_changes = [store, thread_id, run_id, user,
                                                                    roots = workspace_roots, before = std::move(*workspace_before)] {
      return record_workspace_changes(*store, thread_id, run_id, roots, before, user);
    };
    // The task's copy is the last one: the cache folder goes once the recording is done with it.
    workspace_before.reset();
    auto recorded = co_await run_file_io(std::move(record_changes));
    if (!recorded.ok()) log_worker_warning("Failed to record workspace changes for run " + run_id + ": " + recorded.error());
  }
  subagent_events.flush();
  // Where the graph has a loop of its own, the thread's rows are written in the conversation's lane
  // when its store allows it, after the run's own rows there, before the end marker.
  const bool rows_in_lane = graph_ex && q.ctx.thread_store && q.ctx.thread_store->takes_calls_from_any_thread();
  const UserArg row_user = record->user_id ? UserArg(*record->user_id) : UserArg(std::string(DEFAULT_USER_ID));
  const std::string thread_status = record->status == RunStatus::success ? std::string("idle") : to_text(record->status);
  const bool duration_follows = q.ctx.checkpointer && record->status == RunStatus::success;
  // The title and (without a duration marker between) the thread's status follow the completion in
  // its lane job instead of a trip each through the runtime loop: the same writes in the same order.
  // An interrupted run titles its thread on the loop between the two, so it takes the road below.
  bool title_stored = false, status_stored = false;
  const bool rows_with_completion = journal && q.ctx.checkpointer && rows_in_lane && checkpoints_off_loop &&
                                    record->status != RunStatus::interrupted &&
                                    manager.makes_store_calls_in_lane(thread_id);
  if (journal) {
    auto f = co_await journal->flush();
    if (!f.ok()) log_worker_warning("Failed to flush journal for run " + run_id + ": " + f.error());
    RunCompletion c;
    c.status = record->status;
    c.usage = journal->get_completion_data();
    if (rows_with_completion) {
      std::function<void()> rows = [cp = q.ctx.checkpointer, store = q.ctx.thread_store, thread_id, row_user,
                                    status = duration_follows ? std::nullopt : std::optional<std::string>(thread_status)] {
        store_thread_rows_after_run(*cp, *store, thread_id, row_user, status);
      };
      auto call = manager.update_run_completion_then(run_id, c, std::move(rows));
      title_stored = co_await std::move(call);
      status_stored = title_stored && !duration_follows;
    } else {
      co_await manager.update_run_completion(run_id, c);
    }
  }
  if (q.ctx.checkpointer && record->status == RunStatus::interrupted) {
    co_await manager.wait_for_prior_finalizing(thread_id, run_id);
    // A first turn stopped before the title step would leave the thread untitled in the list.
    if (!manager.has_later_started_run(thread_id, run_id)) {
      auto t = ensure_interrupted_title(*q.ctx.checkpointer, thread_id, q.local_title, q.graph_input);
      if (!t.ok()) log_worker_warning("Could not title the interrupted thread " + thread_id + ": " + t.error());
    }
  }
  if (q.ctx.checkpointer && q.ctx.thread_store && !title_stored) {
    auto read = latest_checkpoint(q.ctx.checkpointer, thread_id, checkpoints_off_loop, "messages");
    auto latest = co_await std::move(read);
    if (latest.ok()) {
      const std::optional<std::string> title = title_of(*latest);
      if (title) {
        std::function<linvo::base::Result<void>()> write = [&] {
          const graph::RunTraceSpan span(thread_id, "thread_title");
          return q.ctx.thread_store->update_display_name(thread_id, *title, row_user);
        };
        auto call = run_in_thread_lane_when(rows_in_lane, thread_id, std::move(write));
        auto w = co_await std::move(call);
        if (!w.ok()) log_worker_warning("Could not store the title of thread " + thread_id + ": " + w.error());
      }
    }
  }
  if (q.ctx.checkpointer && record->status == RunStatus::success) {
    auto guard = co_await lock_async(checkpoint_thread_lock(ex, thread_id));
    // On the runtime loop, where the thread's other writers of checkpoints run (the goal writers
    // and the state updates make their checkpoint's id before they put it: a put in the lane
    // between the two would bury theirs, or theirs this one); its put is made only over the
    // checkpoint it read.
    std::function<linvo::base::Result<bool>()> write = [cp = q.ctx.checkpointer, thread_id,
                                                        durations = Json{{run_id, duration_seconds(record->created_at,
                                                                                                   record->updated_at)}}] {
      const graph::RunTraceSpan span(thread_id, "run_durations");
      return persist_run_durations(*cp, thread_id, durations);
    };
    auto call = run_in_thread_lane_when(false, thread_id, std::move(write));
    auto w = co_await std::move(call);
    if (!w.ok()) log_worker_warning("Could not store the duration of run " + run_id + ": " + w.error());
  }
  if (q.ctx.thread_store && !status_stored) {
    std::function<linvo::base::Result<void>()> write = [&] {
      const graph::RunTraceSpan span(thread_id, "thread_status");
      return q.ctx.thread_store->update_status(thread_id, thread_status, row_user);
    };
    auto call = run_in_thread_lane_when(rows_in_lane, thread_id, std::move(write));
    auto w = co_await std::move(call);
    if (!w.ok()) log_worker_warning("Could not store the status of thread " + thread_id + ": " + w.error());
  }
  if (record->finalizing) co_await manager.set_finalizing(run_id, false);
  if (!record->end_published) {
    record->end_published = true;
    bridge.publish_end(run_id);
  }
  if (graph::run_trace_on()) graph::run_trace(thread_id, "run_end published");
  asio::co_spawn(ex, bridge.cleanup(run_id, q.stream_cleanup_delay), asio::detached);
  (void)status;
}

std::shared_ptr<RunTask> start_run_agent(RunAgentRequest request) {
  auto* manager = request.manager;
  auto* bridge = request.bridge;
  auto record = request.record;
  return launch_run_task(manager->executor(), *manager, record, run_agent(std::move(request)),
                         [bridge](const std::string& run_id) { bridge->publish_end(run_id); });
}

}  // namespace kestrum::runtime
