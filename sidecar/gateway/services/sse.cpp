#include "gateway/services/sse.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/services/runtime_access.hpp"

namespace kestrum::services {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

void append_string(std::string& out, const std::string& s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// The shortest text that reads back to `v`, laid out as the stream's consumers expect floats:
// positional from 1e-4 to below 1e16 (whole values with ".0"), otherwise "d.ddde+XX".
void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "Infinity" : "-Infinity";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const auto e = sci.find('e');
  std::string mant = sci.substr(0, e);
  const int exp = std::stoi(sci.substr(e + 1));
  bool neg = false;
  if (!mant.empty() && mant[0] == '-') {
    neg = true;
    mant.erase(0, 1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  if (neg) out.push_back('-');
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else {
      const std::size_t intlen = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= intlen) {
        out += digits;
        out.append(intlen - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, intlen);
        out.push_back('.');
        out += digits.substr(intlen);
      }
    }
    return;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  char eb[16];
  std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  out += eb;
}

void write_json(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_string(out, it.key());
        out += ": ";
        write_json(out, it.value());
      }
      out.push_back('}');
      break;
    }
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& x : v) {
        if (!first) out += ", ";
        first = false;
        write_json(out, x);
      }
      out.push_back(']');
      break;
    }
    case json::value_t::string: append_string(out, v.get_ref<const std::string&>()); break;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case json::value_t::number_float: append_float(out, v.get<double>()); break;
    case json::value_t::binary: append_string(out, v.dump()); break;
    default: out += "null"; break;
  }
}

bool pending_or_running(const runtime::RunRecord& r) { return r.status == "pending" || r.status == "running"; }

// The disconnect rule of both consumers; runs on the runtime's loop.
void cancel_if_abandoned(runtime::RunManager* manager, const runtime::RunRecordPtr& record,
                         const asio::any_io_executor& ex) {
  if (!manager || !record || record->store_only) return;
  if (!pending_or_running(*record) || record->on_disconnect != "cancel") return;
  asio::co_spawn(ex, manager->cancel(record->run_id, "interrupt"), [](std::exception_ptr, runtime::CancelOutcome) {});
}

// What one wait on the subscription gave the producer.
struct Step {
  enum Kind { frame, last, stop } kind = frame;
  std::string text;
};

// The consumer's state; its subscription and timer live on the runtime's loop and are only
// touched there.
struct Consumer {
  explicit Consumer(SseSource s) : src(std::move(s)), stop_timer(src.executor) {
    stop_timer.expires_at(asio::steady_timer::time_point::max());
  }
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
  asio::steady_timer stop_timer;
  bool stop_requested = false;  // loop only
  std::atomic<bool> finished{false};
  std::mutex mu;  // guards the hand-over of the subscription in finish()
  std::unique_ptr<runtime::StreamBridge::Subscription> subscription;
};

asio::awaitable<void> wait_stop(asio::steady_timer& t) {
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<Step> first_step(std::shared_ptr<Consumer> c) {
  if (stream_missing(*c->src.bridge, *c->src.record)) co_return Step{Step::last, end_frame()};
  auto sub = c->src.bridge->subscribe(c->src.record->run_id, c->src.last_event_id, c->src.heartbeat_interval);
  std::lock_guard lock(c->mu);
  c->subscription = std::move(sub);
  co_return Step{};
}

asio::awaitable<Step> next_step(std::shared_ptr<Consumer> c) {
  using namespace asio::experimental::awaitable_operators;
  if (c->stop_requested || !c->subscription) co_return Step{Step::stop, {}};
  auto got = co_await (c->subscription->next() || wait_stop(c->stop_timer));
  if (got.index() == 1) co_return Step{Step::stop, {}};
  const runtime::StreamEventPtr entry = std::get<0>(got);
  if (entry == runtime::heartbeat_sentinel()) {
    if (stream_missing(*c->src.bridge, *c->src.record)) co_return Step{Step::last, end_frame()};
    co_return Step{Step::frame, std::string(kHeartbeatFrame)};
  }
  if (entry == runtime::end_sentinel()) co_return Step{Step::last, end_frame(entry->id)};
  co_return Step{Step::frame, format_sse(entry->event, entry->data, entry->id)};
}

}  // namespace

std::string sse_json(const json& value) {
  std::string out;
  write_json(out, value);
  return out;
}

std::string format_sse(std::string_view event, const json& data, std::string_view event_id) {
  std::string out = "event: ";
  out.append(event);
  out += "\ndata: ";
  out += sse_json(data);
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

std::function<void(http::StreamSink&)> sse_consumer(SseSource source) {
  auto c = std::make_shared<Consumer>(std::move(source));
  return [c](http::StreamSink& sink) {
    struct Exit {
      Consumer& c;
      ~Exit() { c.finish(); }
    } exit{*c};
    sink.on_stop([weak = std::weak_ptr<Consumer>(c)] {
      if (auto c = weak.lock())
        asio::post(c->src.executor, [c] {
          c->stop_requested = true;
          c->stop_timer.cancel();
        });
    });
    Step step = block_on(c->src.executor, first_step(c));
    while (true) {
      if (step.kind == Step::stop) break;
      if (!step.text.empty()) {
        if (sink.disconnected()) break;
        if (!sink.write(step.text)) break;
      }
      if (step.kind == Step::last) break;
      step = block_on(c->src.executor, next_step(c));
    }
  };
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

}  // namespace kestrum::services
