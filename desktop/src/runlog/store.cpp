#include "desktop/src/runlog/store.hpp"

#include <atomic>
#include <deque>
#include <future>
#include <mutex>

#include "desktop/src/runlog/file.hpp"
#include "desktop/src/runlog/redaction.hpp"
#include "desktop/src/shell/runtime.hpp"
#include "platform/process.hpp"

namespace linvo::app::runlog {

namespace {

std::atomic<std::uint64_t>& sequence() {
  static std::atomic<std::uint64_t> next{1};
  return next;
}

// Requests handled in one turn before the task lets other work of the runtime run.
constexpr int kRequestsPerTurn = 256;

// A record whose line is this long (a whole document's check) leaves hundreds of megabytes free
// once it is gone: they go back to the system rather than staying with the process.
constexpr std::uint64_t kReturnHeapAfterLineBytes = 16u << 20;

}  // namespace

std::uint64_t run_log_sequence_next() { return sequence().fetch_add(1); }

void run_log_sequence_raise(std::uint64_t at_least) {
  auto& seq = sequence();
  std::uint64_t cur = seq.load();
  while (cur < at_least && !seq.compare_exchange_weak(cur, at_least)) {
  }
}

// The channel and the task's state. `scheduled` is true while a turn of the task is queued or
// running, so at most one turn touches `state` at a time.
struct RunLogStore::Channel : std::enable_shared_from_this<Channel> {
  Spawn spawn;
  std::filesystem::path path;

  std::mutex mu;
  std::deque<RunLogRequest> queue;
  bool scheduled = false;
  bool closed = false;

  std::optional<RunLogStoreState> state;  // the task's own; loaded at its first turn

  void schedule_locked() {
    if (scheduled) return;
    scheduled = true;
    spawn([self = shared_from_this()] { self->turn(); });
  }

  void turn() {
    if (!state) {
      // A record kept compressed is freed by a task of its own, so that the store goes on with
      // the next request meanwhile; the load hands over the records it reads already.
      auto let_go = [spawn = spawn](RunLogEntry record, std::uint64_t line_bytes) {
        auto held = std::make_shared<RunLogEntry>(std::move(record));
        spawn([held, line_bytes]() mutable {
          held.reset();
          if (line_bytes >= kReturnHeapAfterLineBytes) platform::return_free_heap();
        });
      };
      state = runlog_load(path, std::move(let_go));
      // Ids restart at 1 with every program start while older entries stay in the file; drawing
      // past them keeps every id unique, so a detail never finds an older entry of the same id.
      run_log_sequence_raise(runlog_max_decimal_id(*state) + 1);
    }
    for (int n = 0; n < kRequestsPerTurn; ++n) {
      RunLogRequest request;
      {
        std::lock_guard lk(mu);
        if (queue.empty()) {
          scheduled = false;
          if (closed) state.reset();
          return;
        }
        request = std::move(queue.front());
        queue.pop_front();
      }
      handle(std::move(request));
    }
    std::lock_guard lk(mu);
    scheduled = false;
    schedule_locked();
  }

  void handle(RunLogRequest&& request) {
    RunLogStoreState& s = *state;
    std::visit(
        [&](auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, RunLogAppend>) {
            runlog_apply_append(s, std::move(r.entry), r.generation);
          } else if constexpr (std::is_same_v<R, RunLogClear>) {
            runlog_apply_clear(s);
            r.reply.send(RunLogDone{});
          } else if constexpr (std::is_same_v<R, RunLogList>) {
            std::vector<RunLogSummary> out;
            out.reserve(s.entries.size());
            for (auto it = s.entries.rbegin(); it != s.entries.rend(); ++it) out.push_back(it->summary());
            r.reply.send(std::move(out));
          } else if constexpr (std::is_same_v<R, RunLogDetail>) {
            r.reply.send(detail(s, r.id));
          } else if constexpr (std::is_same_v<R, RunLogExport>) {
            r.reply.send(export_json(s, r.run_id, r.redacted));
          } else if constexpr (std::is_same_v<R, RunLogStatsRequest>) {
            r.reply.send(RunLogStats{s.entries.size(), s.byte_total, s.write_failures});
          } else if constexpr (std::is_same_v<R, RunLogGeneration>) {
            r.reply.send(s.generation);
          }
        },
        request);
  }

  // The newest entry with the id: should ids ever repeat (a log written before ids were kept
  // unique), the one the user saw last is the one shown.
  static std::optional<RunLogEntry> detail(const RunLogStoreState& s, const std::string& id) {
    for (auto it = s.entries.rbegin(); it != s.entries.rend(); ++it) {
      if (it->id() != id) continue;
      auto kept = it->entry();
      if (!kept) return std::nullopt;
      auto out = runlog_prepare_for_output(std::move(kept.value()), false);
      if (!out) return std::nullopt;
      return std::move(out.value());
    }
    return std::nullopt;
  }

  // The entries are read back one at a time as the export is written, so that it never holds
  // more than one large record beside its text.
  static std::string export_json(const RunLogStoreState& s, const std::optional<std::string>& run_id, bool redacted) {
    RunLogExportWriter out(run_id, redacted);
    for (const auto& e : s.entries) {
      if (!out.selects(e.run_id())) continue;
      // An entry that cannot be read back is left out, as one that cannot be prepared is.
      if (auto kept = e.entry()) out.add(std::move(kept.value()));
    }
    return out.finish();
  }
};

RunLogStore RunLogStore::start(std::filesystem::path path, Spawn spawn) {
  auto channel = std::make_shared<Channel>();
  channel->spawn = std::move(spawn);
  channel->path = std::move(path);
  std::lock_guard lk(channel->mu);
  channel->schedule_locked();
  return RunLogStore(channel);
}

RunLogStore RunLogStore::start(std::filesystem::path path, shell::AsyncRuntime& runtime) {
  return start(std::move(path), [&runtime](std::function<void()> work) { runtime.spawn(std::move(work)); });
}

bool RunLogStore::send(RunLogRequest request) const {
  {
    std::lock_guard lk(channel_->mu);
    if (!channel_->closed) {
      channel_->queue.push_back(std::move(request));
      channel_->schedule_locked();
      return true;
    }
  }
  return false;  // `request` and its reply are dropped here, outside the lock
}

void RunLogStore::close() const {
  std::lock_guard lk(channel_->mu);
  channel_->closed = true;
  // A queued or running turn ends the task after the last request; otherwise one turn does it.
  channel_->schedule_locked();
}

void runlog_append(const RunLogStore& store, RunLogEntry entry, std::uint64_t generation) {
  (void)store.send(RunLogAppend{std::move(entry), generation});
}

void runlog_current_generation(const RunLogStore& store, std::function<void(std::uint64_t)> done) {
  (void)store.send(RunLogGeneration{ReplyOnce<std::uint64_t>(
      [done = std::move(done)](std::optional<std::uint64_t> g) { done(g.value_or(0)); })});
}

std::uint64_t runlog_current_generation_wait(const RunLogStore& store) {
  auto promise = std::make_shared<std::promise<std::uint64_t>>();
  auto answer = promise->get_future();
  runlog_current_generation(store, [promise](std::uint64_t g) { promise->set_value(g); });
  return answer.get();
}

bool runlog_wait_handled(const RunLogStore& store, std::chrono::steady_clock::time_point deadline) {
  // The requests are handled in the order they were sent: the answer to this one comes after
  // every earlier append has been written.
  auto promise = std::make_shared<std::promise<bool>>();
  auto answer = promise->get_future();
  (void)store.send(RunLogGeneration{ReplyOnce<std::uint64_t>(
      [promise](std::optional<std::uint64_t> g) { promise->set_value(g.has_value()); })});
  return answer.wait_until(deadline) == std::future_status::ready && answer.get();
}

void runlog_export_text(const RunLogStore& store, std::optional<std::string> run_id, bool redacted,
                        std::function<void(base::Result<std::string>)> done) {
  (void)store.send(RunLogExport{std::move(run_id), redacted,
                                ReplyOnce<std::string>([done = std::move(done)](std::optional<std::string> text) {
                                  if (!text) {
                                    done(base::make_error(kRunLogStoreGone, "运行日志存储已停止"));
                                    return;
                                  }
                                  done(std::move(*text));
                                })});
}

}  // namespace linvo::app::runlog
