/*
 * Passes messages between coroutines in both directions. Inbound messages go into a queue, and
 * publishing wakes the coroutines that wait in get_inbound_for; the first to run takes the message
 * and the others wait on. Outbound messages skip the queue: publish_outbound awaits the listeners
 * one after another, so a slow listener delays those behind it.
 */
#include "sidecar/kestrum/channels/message_bus.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sidecar/kestrum/channels/channel_log.hpp"

namespace kestrum::channels {

// Each waiter sleeps on a timer of its own until its deadline; a publication cancels them all,
// which wakes them to look at the queue again.
struct MessageBus::Signal {
  // These point at timers that live in the waiting coroutines' frames; the list does not own them.
  std::vector<boost::asio::steady_timer*> waiters;
};

MessageBus::MessageBus(boost::asio::any_io_executor) : signal_(std::make_unique<Signal>()) {}

MessageBus::~MessageBus() = default;

void MessageBus::publish_inbound(InboundMessage message) {
  // The text is built before the message is moved into the queue, and the size is added after, so
  // it counts this message.
  const std::string line = "Inbound published: channel=" + message.channel_name + ", chat_id=" + message.chat_id +
                           ", type=" + to_string(message.msg_type);
  inbound_.push_back(std::move(message));
  channel_log(20, line + ", queue_size=" + std::to_string(inbound_.size()));
  // cancel only schedules the waiters' handlers and does not resume them here, so the list cannot
  // change during the loop.
  for (auto* t : signal_->waiters) t->cancel();
}

boost::asio::awaitable<InboundMessage> MessageBus::get_inbound() {
  for (;;) {
    // The day-long limit has no meaning to the caller: when it runs out, the wait simply starts
    // again.
    auto got = co_await get_inbound_for(std::chrono::hours(24));
    if (got) co_return std::move(*got);
  }
}

boost::asio::awaitable<std::optional<InboundMessage>> MessageBus::get_inbound_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The queue is looked at before the clock, so a zero timeout still returns a message that is
  // already there. A waiter that wakes to an empty queue sleeps again until the same deadline, not
  // for a new full timeout.
  while (inbound_.empty()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_at(deadline);
    signal_->waiters.push_back(&timer);
    boost::system::error_code ec;
    // With redirect_error a cancelled timer sets ec instead of throwing, since a cancel is the
    // normal wake-up.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    auto& w = signal_->waiters;
    // The pointer must leave the list before this pass ends and destroys the timer, or the next
    // publication would cancel a dead one.
    w.erase(std::remove(w.begin(), w.end(), &timer), w.end());
    // A cancellation of the awaiting task itself ends the wait.
    if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none)
      throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  InboundMessage m = std::move(inbound_.front());
  inbound_.pop_front();
  co_return m;
}

void MessageBus::subscribe_outbound(OutboundListener listener) { listeners_.push_back(std::move(listener)); }

void MessageBus::unsubscribe_outbound(const OutboundListener& listener) {
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

boost::asio::awaitable<void> MessageBus::publish_outbound(OutboundMessage message) {
  // A copy: a listener may unsubscribe while the message is delivered.
  const auto listeners = listeners_;
  for (const auto& l : listeners) {
    std::string error;
    try {
      auto r = co_await (*l)(message);
      if (!r) error = r.error();
    } catch (const std::exception& e) {
      // A thrown exception is handled like a returned error, so the loop goes on to the next
      // listener.
      error = e.what();
    }
    if (!error.empty()) channel_log(40, "Error in outbound callback for channel=" + message.channel_name + ": " + error);
  }
}

}  // namespace kestrum::channels
