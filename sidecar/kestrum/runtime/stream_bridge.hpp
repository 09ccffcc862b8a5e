#pragma once
// The stream bridge between a run's worker (producer) and the event-stream endpoints
// (consumers). Each run has an ordered log of retained events; a consumer may join at any time,
// resume after a `Last-Event-ID`, receives heartbeats while the run is quiet and an end marker
// after the last event. The producer never waits for consumers.
//
// Markers are recognised by identity: `subscribe` hands out the very objects that
// `heartbeat_sentinel()` and `end_sentinel()` return.
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/runtime/clock.hpp"

namespace kestrum::runtime {

// The data of a stream event in its wire form: compact JSON with raw UTF-8.
std::string stream_data_text(const nlohmann::json& data);

// One event of a run's stream. Its data is held as its wire text, written once as the event is
// published: a run's events are retained after it ends (and then for a while), and a "values"
// event's state as text takes a fraction of the memory the same state takes as a JSON tree.
// Events of the same data may share one text.
struct StreamEvent {
  StreamEvent(std::string id, std::string event, const nlohmann::json& data)
      : StreamEvent(std::move(id), std::move(event), std::make_shared<const std::string>(stream_data_text(data))) {}
  StreamEvent(std::string id, std::string event, std::shared_ptr<const std::string> text)
      : id(std::move(id)), event(std::move(event)), shared_text(std::move(text)), data_text(*shared_text) {}
  std::string id;         // "<ms>-<seq>"; empty for the markers
  std::string event;      // "metadata", "values", ..., "error"
  std::shared_ptr<const std::string> shared_text;
  const std::string& data_text;  // stream_data_text of the data
  // The data read back from its text.
  nlohmann::json data() const;
};
using StreamEventPtr = std::shared_ptr<const StreamEvent>;

const StreamEventPtr& heartbeat_sentinel();
const StreamEventPtr& end_sentinel();

class StreamBridge {
 public:
  virtual ~StreamBridge() = default;
  virtual bool supports_cross_process() const { return false; }
  virtual void publish(const std::string& run_id, const std::string& event, nlohmann::json data) = 0;
  // The same, for data already written as its wire text (stream_data_text). By default the text
  // is read back and published as data.
  virtual void publish_text(const std::string& run_id, const std::string& event,
                            std::shared_ptr<const std::string> data_text);
  virtual void publish_end(const std::string& run_id) = 0;

  class Subscription {
   public:
    virtual ~Subscription() = default;
    // The next retained or new event, a heartbeat, or the end marker (after which the
    // subscription is spent).
    virtual boost::asio::awaitable<StreamEventPtr> next() = 0;
    // What next() would give at once without waiting, in the same order: the events already
    // published, then the end marker if the stream has ended. A consumer on another thread takes
    // them in one trip to the bridge's loop instead of a trip for each event.
    virtual std::vector<StreamEventPtr> take_ready() { return {}; }
  };
  virtual std::unique_ptr<Subscription> subscribe(const std::string& run_id,
                                                  const std::optional<std::string>& last_event_id,
                                                  double heartbeat_interval = 15.0) = 0;
  // Forgets the run's stream after `delay` seconds.
  virtual boost::asio::awaitable<void> cleanup(std::string run_id, double delay = 0) = 0;
  virtual void close() {}
  virtual bool stream_exists(const std::string& run_id) const = 0;
};

class MemoryStreamBridge final : public StreamBridge {
 public:
  MemoryStreamBridge(boost::asio::any_io_executor ex, Clock& clock, std::size_t queue_maxsize = 256);

  void publish(const std::string& run_id, const std::string& event, nlohmann::json data) override;
  void publish_text(const std::string& run_id, const std::string& event,
                    std::shared_ptr<const std::string> data_text) override;
  void publish_end(const std::string& run_id) override;
  std::unique_ptr<Subscription> subscribe(const std::string& run_id,
                                          const std::optional<std::string>& last_event_id,
                                          double heartbeat_interval = 15.0) override;
  boost::asio::awaitable<void> cleanup(std::string run_id, double delay = 0) override;
  void close() override;
  bool stream_exists(const std::string& run_id) const override;

  struct RunStream {
    explicit RunStream(boost::asio::any_io_executor ex) : changed(std::move(ex)) {}
    std::deque<StreamEventPtr> events;
    Notifier changed;
    bool ended = false;
    std::uint64_t start_offset = 0;
  };

 private:
  std::shared_ptr<RunStream> stream(const std::string& run_id);
  boost::asio::any_io_executor ex_;
  Clock& clock_;
  std::size_t maxsize_;
  std::map<std::string, std::shared_ptr<RunStream>> streams_;
  std::map<std::string, std::uint64_t> counters_;
  // Streams forgotten since freed memory was last given back to the system.
  std::uint64_t forgotten_since_return_ = 0;
};

// The `stream_bridge` settings the provider reads.
struct StreamBridgeSettings {
  std::string type = "memory";
  std::size_t queue_maxsize = 256;
  double recovered_stream_cleanup_delay_seconds = 60.0;
};

// Builds the configured bridge; "redis" is not part of this build and fails with the start-up
// text that names it.
linvo::base::Result<std::unique_ptr<StreamBridge>> make_stream_bridge(
    const std::optional<StreamBridgeSettings>& settings, boost::asio::any_io_executor ex,
    Clock& clock);

}  // namespace kestrum::runtime
