#include "sidecar/kestrum/runtime/stream_bridge.hpp"

#include <charconv>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "base/diagnostic.hpp"
#include "base/json_layout.hpp"
#include "platform/process.hpp"

namespace kestrum::runtime {

namespace asio = boost::asio;

std::string stream_data_text(const nlohmann::json& data) {
  // Non-finite floats are written as NaN, Infinity and -Infinity, so the write cannot fail.
  linvo::base::JsonLayout layout;
  layout.ascii_only = false;
  return linvo::base::write_json_layout(data, layout).value();
}

// Discarded (not an exception) for a text nlohmann does not read, such as a NaN.
nlohmann::json StreamEvent::data() const { return nlohmann::json::parse(data_text, nullptr, false); }

const StreamEventPtr& heartbeat_sentinel() {
  static const StreamEventPtr p = std::make_shared<const StreamEvent>("", "__heartbeat__", nlohmann::json());
  return p;
}

const StreamEventPtr& end_sentinel() {
  static const StreamEventPtr p = std::make_shared<const StreamEvent>("", "__end__", nlohmann::json());
  return p;
}

MemoryStreamBridge::MemoryStreamBridge(asio::any_io_executor ex, Clock& clock,
                                       std::size_t queue_maxsize)
    : ex_(std::move(ex)), clock_(clock), maxsize_(queue_maxsize) {}

std::shared_ptr<MemoryStreamBridge::RunStream> MemoryStreamBridge::stream(const std::string& run_id) {
  auto& s = streams_[run_id];
  if (!s) {
    s = std::make_shared<RunStream>(ex_);
    counters_[run_id] = 0;
  }
  return s;
}

void StreamBridge::publish_text(const std::string& run_id, const std::string& event,
                                std::shared_ptr<const std::string> data_text) {
  publish(run_id, event, nlohmann::json::parse(*data_text, nullptr, false));
}

void MemoryStreamBridge::publish(const std::string& run_id, const std::string& event,
                                 nlohmann::json data) {
  publish_text(run_id, event, std::make_shared<const std::string>(stream_data_text(data)));
}

void MemoryStreamBridge::publish_text(const std::string& run_id, const std::string& event,
                                      std::shared_ptr<const std::string> data_text) {
  auto s = stream(run_id);
  const std::uint64_t seq = counters_[run_id]++;
  s->events.push_back(std::make_shared<const StreamEvent>(std::to_string(clock_.wall_ms()) + "-" + std::to_string(seq),
                                                          event, std::move(data_text)));
  while (s->events.size() > maxsize_) {
    s->events.pop_front();
    ++s->start_offset;
  }
  s->changed.notify_all();
}

void MemoryStreamBridge::publish_end(const std::string& run_id) {
  auto s = stream(run_id);
  s->ended = true;
  s->changed.notify_all();
}

namespace {

class MemorySubscription final : public StreamBridge::Subscription {
 public:
  MemorySubscription(std::shared_ptr<MemoryStreamBridge::RunStream> s, std::string run_id,
                     std::uint64_t next, Clock& clock, double heartbeat)
      : s_(std::move(s)), run_id_(std::move(run_id)), next_(next), clock_(clock), heartbeat_(heartbeat) {}

  asio::awaitable<StreamEventPtr> next() override {
    if (done_) co_return end_sentinel();
    while (true) {
      catch_up();
      if (next_ < s_->start_offset + s_->events.size()) {
        co_return s_->events[next_++ - s_->start_offset];
      }
      if (s_->ended) {
        done_ = true;
        co_return end_sentinel();
      }
      const bool woken = co_await s_->changed.wait_for(clock_, heartbeat_);
      if (!woken) co_return heartbeat_sentinel();
    }
  }

  std::vector<StreamEventPtr> take_ready() override {
    std::vector<StreamEventPtr> out;
    if (done_) return out;
    catch_up();
    const std::uint64_t end = s_->start_offset + s_->events.size();
    out.reserve(end - next_ + 1);
    while (next_ < end) out.push_back(s_->events[next_++ - s_->start_offset]);
    if (s_->ended) {
      done_ = true;
      out.push_back(end_sentinel());
    }
    return out;
  }

 private:
  std::shared_ptr<MemoryStreamBridge::RunStream> s_;
  std::string run_id_;
  std::uint64_t next_;
  Clock& clock_;
  double heartbeat_;
  bool done_ = false;

  // A subscriber left behind by the retained buffer resumes at its oldest event.
  void catch_up() {
    if (next_ < s_->start_offset) {
      linvo::base::diagnostic_line("subscriber for run " + run_id_ + " fell behind retained buffer; resuming from offset " +
                                  std::to_string(s_->start_offset));
      next_ = s_->start_offset;
    }
  }
};

}  // namespace

std::unique_ptr<StreamBridge::Subscription> MemoryStreamBridge::subscribe(
    const std::string& run_id, const std::optional<std::string>& last_event_id,
    double heartbeat_interval) {
  auto s = stream(run_id);
  std::uint64_t start = s->start_offset;
  if (last_event_id) {
    bool found = false;
    const auto dash = last_event_id->rfind('-');
    if (dash != std::string::npos) {
      std::uint64_t seq = 0;
      const char* b = last_event_id->data() + dash + 1;
      const char* e = last_event_id->data() + last_event_id->size();
      auto [p, ec] = std::from_chars(b, e, seq);
      if (ec == std::errc() && p == e && b != e && seq >= s->start_offset &&
          seq - s->start_offset < s->events.size() &&
          s->events[seq - s->start_offset]->id == *last_event_id) {
        start = seq + 1;
        found = true;
      }
    }
    if (!found && !s->events.empty())
      linvo::base::diagnostic_line("last_event_id=" + *last_event_id +
                                  " not found in retained buffer; replaying from earliest retained event");
  }
  return std::make_unique<MemorySubscription>(s, run_id, start, clock_, heartbeat_interval);
}

asio::awaitable<void> MemoryStreamBridge::cleanup(std::string run_id, double delay) {
  if (delay > 0) co_await clock_.sleep(delay);
  const bool held = streams_.erase(run_id) > 0;
  counters_.erase(run_id);
  // A run's retained events hold its thread's state (as text) per step, the largest thing a run
  // leaves behind; what they freed goes back to the system rather than staying with the process
  // once the bridge holds no stream at all. Giving it back walks the whole heap, so it is not done
  // after every run while others are retained or under way: their memory is reused meanwhile. A
  // stream that is never forgotten (or runs that follow each other within the retention) would
  // keep it from ever being given back, so every 64th forgotten stream gives it back too.
  constexpr std::uint64_t kForgottenPerReturn = 64;
  if (held && (streams_.empty() || ++forgotten_since_return_ >= kForgottenPerReturn)) {
    forgotten_since_return_ = 0;
    linvo::platform::return_free_heap();
  }
}

void MemoryStreamBridge::close() {
  streams_.clear();
  counters_.clear();
}

bool MemoryStreamBridge::stream_exists(const std::string& run_id) const {
  return streams_.count(run_id) > 0;
}

linvo::base::Result<std::unique_ptr<StreamBridge>> make_stream_bridge(
    const std::optional<StreamBridgeSettings>& settings, asio::any_io_executor ex, Clock& clock) {
  const char* env = std::getenv("KESTRUM_STREAM_BRIDGE_REDIS_URL");
  const std::string type = settings ? settings->type : (env && *env ? "redis" : "memory");
  if (type == "memory") {
    const std::size_t n = settings ? settings->queue_maxsize : 256;
    linvo::base::diagnostic_line("Stream bridge initialised: memory (queue_maxsize=" + std::to_string(n) + ")");
    return std::unique_ptr<StreamBridge>(new MemoryStreamBridge(std::move(ex), clock, n));
  }
  if (type == "redis")
    return linvo::base::make_error(
        "STREAM_BRIDGE_CONFIG",
        "stream_bridge.type is set to 'redis' but the redis package is not installed. Use a build "
        "with Redis support, or set stream_bridge.type to 'memory'.");
  return linvo::base::make_error("STREAM_BRIDGE_CONFIG", "Unknown stream bridge type: '" + type + "'");
}

}  // namespace kestrum::runtime
