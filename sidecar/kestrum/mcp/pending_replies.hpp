#pragma once
// The requests of a session that wait for a reply on a stream the session reads by itself (the
// event stream of an SSE server, the standard output of a stdio server). The reader hands each
// reply over; the waiter wakes on it, on the end of the stream, or at its time-out. Used on the
// session's one executor only, so nothing here locks.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kestrum::mcp {

class PendingReplies {
 public:
  // The reader: a reply to a waiting request (others are dropped).
  void deliver(const nlohmann::json& message) {
    if (!message.is_object() || !message.contains("id")) return;
    auto it = waiting_.find(message["id"].dump());
    if (it == waiting_.end() || it->second->reply) return;
    it->second->reply = message;
    it->second->timer.cancel();
  }
  // The reader: the stream ended; every waiter, now and later, fails with `why`.
  void end(std::string why) {
    if (ended_) return;
    ended_ = std::move(why);
    for (auto& [id, w] : waiting_) w->timer.cancel();
  }
  const std::optional<std::string>& ended() const { return ended_; }

  // Registers `id` before its request is sent, so that a quick reply is not missed.
  void expect(const nlohmann::json& id, const boost::asio::any_io_executor& ex) {
    waiting_.emplace(id.dump(), std::make_shared<Waiter>(ex));
  }
  void forget(const nlohmann::json& id) { waiting_.erase(id.dump()); }

  // The reply to `id` (registered by expect), or "HTTP_TIMEOUT:..." / the end of the stream.
  boost::asio::awaitable<linvo::base::Result<nlohmann::json>> wait(const nlohmann::json& id, std::chrono::milliseconds timeout) {
    auto it = waiting_.find(id.dump());
    if (it == waiting_.end()) co_return linvo::base::Error("MCP_PROTOCOL", "no request waits for this reply");
    std::shared_ptr<Waiter> w = it->second;
    if (!w->reply && !ended_) {
      w->timer.expires_after(timeout);
      boost::system::error_code ec;
      co_await w->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    waiting_.erase(id.dump());
    if (w->reply) co_return *w->reply;
    if (ended_) co_return linvo::base::Error(*ended_);
    co_return linvo::base::Error("HTTP_TIMEOUT", "no reply within " + std::to_string(timeout.count()) + " ms");
  }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    std::optional<nlohmann::json> reply;
  };
  std::map<std::string, std::shared_ptr<Waiter>> waiting_;
  std::optional<std::string> ended_;
};

}  // namespace kestrum::mcp
