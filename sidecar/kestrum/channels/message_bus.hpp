#pragma once
// The hub between the channels and the dispatcher: one unbounded inbound queue and a list of
// outbound listeners. It belongs to one event loop; nothing here is thread-safe.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/channels/records.hpp"

namespace kestrum::channels {

// A listener is identified by its pointer: unsubscribing removes every entry of that pointer.
using OutboundCallback = std::function<boost::asio::awaitable<linvo::base::Result<void>>(const OutboundMessage&)>;
using OutboundListener = std::shared_ptr<OutboundCallback>;

class MessageBus {
 public:
  explicit MessageBus(boost::asio::any_io_executor executor);
  ~MessageBus();
  MessageBus(const MessageBus&) = delete;
  MessageBus& operator=(const MessageBus&) = delete;

  void publish_inbound(InboundMessage message);
  // Waits for and removes the oldest inbound message.
  boost::asio::awaitable<InboundMessage> get_inbound();
  // The same, giving up after `timeout`.
  boost::asio::awaitable<std::optional<InboundMessage>> get_inbound_for(std::chrono::milliseconds timeout);
  const std::deque<InboundMessage>& inbound_queue() const { return inbound_; }

  void subscribe_outbound(OutboundListener listener);
  void unsubscribe_outbound(const OutboundListener& listener);
  // Calls every listener in subscription order, awaiting each; a failing listener is logged and
  // the rest still run.
  boost::asio::awaitable<void> publish_outbound(OutboundMessage message);

 private:
  struct Signal;
  std::deque<InboundMessage> inbound_;
  std::vector<OutboundListener> listeners_;
  std::unique_ptr<Signal> signal_;
};

}  // namespace kestrum::channels
