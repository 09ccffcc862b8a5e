#include "sidecar/gateway/services/sse.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json_layout.hpp"
#include "sidecar/gateway/services/runtime_access.hpp"
#include "sidecar/kestrum/graph/run_trace.hpp"

namespace kestrum::gateway::services {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

bool pending_or_running(const runtime::RunRecord& r) { return runtime::is_active_status(r.status); }

// The disconnect rule of both consumers; runs on the runtime's loop.
void cancel_if_abandoned(runtime::RunManager* manager, const runtime::RunRecordPtr& record,
                         const asio::any_io_executor& ex) {
  if (!manager || !record || record->store_only) return;
  if (!pending_or_running(*record) || record->on_disconnect != "cancel") return;
  asio::co_spawn(ex, manager->cancel(record->run_id, "interrupt"), [](std::exception_ptr, runtime::CancelOutcome) {});
}

// What one wait on the subscription gave the producer: a frame's text, or the event whose frame
// the producer writes (formatted on the stream's thread, not on the runtime's loop; an event is
// never changed once published).
struct Step {
  enum Kind { frame, last } kind = frame;
  std::string text{};
  runtime::StreamEventPtr event{};
};

// The consumer's state; its subscription lives on the runtime's loop and is only touched there.
struct Consumer {
  explicit Consumer(SseSource s) : src(std::move(s)) {}
  ~Consumer() { finish(); }

  // The exit rule, once.
  void finish() {
    if (finished.exchange(true)) return;
    auto sub = std::make_shared<std::unique_ptr<runtime::StreamBridge::Subscription>>();
    {
      std::lock_guard lock(mu);
      *sub = std::move(subscription);
    }
    asio::post(src.executor, [manager = src.manager, record = src.record, ex = src.executor, sub]() mutable {
      sub->reset();
      cancel_if_abandoned(manager, record, ex);
    });
  }

  SseSource src;
  std::atomic<bool> finished{false};
  std::mutex mu;  // guards the hand-over of the subscription in finish()
  std::unique_ptr<runtime::StreamBridge::Subscription> subscription;
};

asio::awaitable<Step> first_step(std::shared_ptr<Consumer> c) {
  if (stream_missing(*c->src.bridge, *c->src.record)) co_return Step{Step::last, end_frame()};
  auto sub = c->src.bridge->subscribe(c->src.record->run_id, c->src.last_event_id, c->src.heartbeat_interval);
  std::lock_guard lock(c->mu);
  c->subscription = std::move(sub);
  co_return Step{};
}

Step step_of(const runtime::StreamEventPtr& entry) {
  if (entry == runtime::end_sentinel()) return Step{Step::last, end_frame(entry->id)};
  return Step{Step::frame, std::string(), entry};
}

// A server stop cancels the wait on the subscription: the stream then ends with an exception.
// After the first, the events already published (and the end) come in the same trip, in order:
// a run publishes its pass's frames together, and a trip for each waited behind the loop's other
// work (the other runs' end writes) once per frame.
asio::awaitable<std::vector<Step>> next_steps(std::shared_ptr<Consumer> c) {
  const runtime::StreamEventPtr entry = co_await c->subscription->next();
  std::vector<Step> steps;
  if (entry == runtime::heartbeat_sentinel()) {
    if (stream_missing(*c->src.bridge, *c->src.record)) steps.push_back(Step{Step::last, end_frame()});
    else steps.push_back(Step{Step::frame, std::string(kHeartbeatFrame)});
    co_return steps;
  }
  steps.push_back(step_of(entry));
  if (entry == runtime::end_sentinel()) co_return steps;
  for (const runtime::StreamEventPtr& e : c->subscription->take_ready()) steps.push_back(step_of(e));
  co_return steps;
}

// Each wait runs on the runtime's loop; the frames it gives are written from the stream's own
// coroutine.
asio::awaitable<void> consume(std::shared_ptr<Consumer> c, http::StreamSink& sink) {
  struct Exit {
    Consumer& c;
    ~Exit() { c.finish(); }
  } exit{*c};
  std::vector<Step> steps;
  steps.push_back(co_await asio::co_spawn(c->src.executor, first_step(c), asio::use_awaitable));
  while (true) {
    for (Step& step : steps) {
      if (step.event) step.text = format_sse_text(step.event->event, step.event->data_text, step.event->id);
      if (!step.text.empty()) {
        if (sink.disconnected()) co_return;
        if (!co_await sink.write(step.text)) co_return;
        if (kestrum::graph::run_trace_on())
          kestrum::graph::run_trace(c->src.record->thread_id,
                                    step.event ? "frame_written " + step.event->event : "frame_written -");
      }
      if (step.kind == Step::last) co_return;
    }
    steps = co_await asio::co_spawn(c->src.executor, next_steps(c), asio::use_awaitable);
  }
}

}  // namespace

std::string sse_json(const json& value) { return runtime::stream_data_text(value); }

std::string format_sse(std::string_view event, const json& data, std::string_view event_id) {
  return format_sse_text(event, sse_json(data), event_id);
}

std::string format_sse_text(std::string_view event, std::string_view data_text, std::string_view event_id) {
  std::string out = "event: ";
  out.append(event);
  out += "\ndata: ";
  out.append(data_text);
  out.push_back('\n');
  if (!event_id.empty()) {
    out += "id: ";
    out.append(event_id);
    out.push_back('\n');
  }
  out.push_back('\n');
  return out;
}

std::string end_frame(std::string_view event_id) { return format_sse("end", nullptr, event_id); }

bool stream_missing(const runtime::StreamBridge& bridge, const runtime::RunRecord& record) {
  return runtime::is_terminal_status(record.status) && !bridge.stream_exists(record.run_id);
}

http::StreamProducer sse_consumer(SseSource source) {
  auto c = std::make_shared<Consumer>(std::move(source));
  return [c](http::StreamSink& sink) { return consume(c, sink); };
}

asio::awaitable<bool> wait_for_run_completion(SseSource src, std::function<bool()> disconnected) {
  if (stream_missing(*src.bridge, *src.record)) co_return true;
  auto sub = src.bridge->subscribe(src.record->run_id, std::nullopt, src.heartbeat_interval);
  while (true) {
    auto entry = co_await sub->next();
    if (entry == runtime::end_sentinel()) co_return true;
    if (entry == runtime::heartbeat_sentinel() && stream_missing(*src.bridge, *src.record)) co_return true;
    if (disconnected && disconnected()) break;
  }
  cancel_if_abandoned(src.manager, src.record, src.executor);
  co_return false;
}

}  // namespace kestrum::gateway::services
