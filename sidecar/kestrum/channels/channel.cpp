/*
 * Holds what the chat channels share: default file handling, sending with retries, failure
 * logging, building inbound messages and routing outbound ones. The router is a listener that
 * picks this channel's messages, sends the text first and then the attachments. Exceptions from
 * the sending operations are turned into error results, so one failed delivery is logged and does
 * not escape to the caller of the listener.
 */
#include "sidecar/kestrum/channels/channel.hpp"

#include <cmath>
#include <exception>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sidecar/kestrum/channels/channel_log.hpp"
#include "sidecar/kestrum/channels/commands.hpp"

namespace kestrum::channels {

using linvo::base::Error;
using linvo::base::Result;

Channel::Channel(std::string name, MessageBus& bus, nlohmann::json config, ChannelConnectionLookup* connection_repo)
    : name_(std::move(name)), bus_(bus), config_(std::move(config)), connection_repo_(connection_repo) {}

Channel::~Channel() = default;

// The default for a channel without uploads: false means skipped, which the router logs at a lower
// level than a failure.
boost::asio::awaitable<Result<bool>> Channel::send_file(const OutboundMessage&, const ResolvedAttachment&) {
  co_return false;
}

// By default the message passes through unchanged and no file is fetched.
boost::asio::awaitable<InboundMessage> Channel::receive_file(InboundMessage message, const std::string&,
                                                             const std::optional<std::string>&) {
  co_return message;
}

boost::asio::awaitable<void> Channel::retry_pause(double seconds) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  t.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Tries the operation until it succeeds or the attempts run out, doubling the pause each time.
// With 3 attempts the pauses are 1 and 2 seconds, and the third failure returns its error at once.
boost::asio::awaitable<Result<void>> Channel::send_with_retry(Operation op, int attempts,
                                                              std::optional<std::string> prefix,
                                                              std::string operation) {
  const std::string p = prefix.value_or("[" + name_ + "]");
  std::optional<Error> last;
  for (int i = 0; i < attempts; ++i) {
    // A Result needs a value or an error from the start; this placeholder is overwritten by the
    // call or by the catch.
    Result<void> r = Error("RUNTIME_ERROR", "no result");
    try {
      r = co_await op();
    } catch (const std::exception& e) {
      // The exception is only converted here, since a coroutine may not await inside a catch
      // block; the pause follows outside it.
      r = Error("RUNTIME_ERROR", e.what());
    }
    if (r) co_return r;
    last = std::move(r).take_error();
    if (i + 1 < attempts) {
      const double wait = std::pow(2.0, i);
      channel_log(30, p + " " + operation + " failed (attempt " + std::to_string(i + 1) + "/" +
                          std::to_string(attempts) + "), retrying in " + std::to_string(static_cast<int>(wait)) +
                          "s: " + last->text());
      co_await retry_pause(wait);
    }
  }
  // Reached without an error only when attempts is zero or less, so that the loop never ran.
  if (!last) co_return Error("RUNTIME_ERROR", name_ + " " + operation + " failed without an exception from any attempt");
  channel_log(40, p + " " + operation + " failed after " + std::to_string(attempts) + " attempts: " + last->text());
  co_return *last;
}

void Channel::log_task_failure(std::future<Result<void>>& task, std::string_view operation,
                               std::string_view msg_id) const {
  // Never blocks: a task still running is left alone, and so is a future whose result was already
  // taken.
  if (!task.valid() || task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  const std::string what = "[" + name_ + "] " + std::string(operation) + " failed for msg_id=" + std::string(msg_id);
  try {
    // Taking the result empties the future, so a second call for the same task logs nothing. It
    // also rethrows what the task threw, hence the handlers below.
    const Result<void> r = task.get();
    if (!r) channel_log(40, what + ": " + r.error());
  } catch (const std::exception& e) {
    channel_log(40, what + ": " + e.what());
  } catch (...) {
    channel_log(40, "[" + name_ + "] could not inspect the outcome of " + std::string(operation) +
                        " for msg_id=" + std::string(msg_id));
  }
}

std::optional<std::string> Channel::pending_connect_code(std::string_view text) const {
  // Without a connection store a code could not be matched to anything, so the text is treated as
  // an ordinary message.
  if (connection_repo_ == nullptr) return std::nullopt;
  return extract_connect_code(text);
}

InboundMessage Channel::make_inbound(std::string chat_id, std::string user_id, std::string text,
                                     InboundMessageType type, std::optional<std::string> thread_ts,
                                     std::vector<nlohmann::json> files, nlohmann::json metadata) const {
  InboundMessage m;
  m.channel_name = name_;
  m.chat_id = std::move(chat_id);
  m.user_id = std::move(user_id);
  m.text = std::move(text);
  m.msg_type = type;
  m.thread_ts = std::move(thread_ts);
  m.files = std::move(files);
  // Metadata that is not an object becomes an empty one, so readers can look up keys without
  // checking the type.
  m.metadata = metadata.is_object() ? std::move(metadata) : nlohmann::json::object();
  return m;
}

OutboundListener Channel::outbound_router() {
  // The callback keeps a plain pointer to this channel, so the channel has to outlive every use of
  // the listener.
  return std::make_shared<OutboundCallback>([this](const OutboundMessage& msg) -> boost::asio::awaitable<Result<void>> {
    // Messages for other channels are passed over as a success, not an error.
    if (msg.channel_name != name_) co_return Result<void>();
    Result<void> sent = Error("RUNTIME_ERROR", "no result");
    try {
      sent = co_await send(msg);
    } catch (const std::exception& e) {
      sent = Error("RUNTIME_ERROR", e.what());
    }
    if (!sent) {
      // Attachments without their text would reach the user out of context.
      channel_log(40, "[" + name_ + "] failed to send text for chat_id=" + msg.chat_id + ": " + sent.error());
      // The failure is already logged, and the listener still reports success.
      co_return Result<void>();
    }
    // Attachments go one after another, and each has its own error handling, so a failed upload
    // does not stop the next.
    for (const auto& a : msg.attachments) {
      Result<bool> up = Error("RUNTIME_ERROR", "no result");
      try {
        up = co_await send_file(msg, a);
      } catch (const std::exception& e) {
        up = Error("RUNTIME_ERROR", e.what());
      }
      // An upload has three outcomes: an error is logged at 40, false is logged at 20 as skipped,
      // and true logs nothing.
      if (!up) channel_log(40, "[" + name_ + "] failed to upload file " + a.filename + ": " + up.error());
      else if (!*up) channel_log(20, "[" + name_ + "] file upload skipped for " + a.filename);
    }
    co_return Result<void>();
  });
}

}  // namespace kestrum::channels
