// A channel conversation end to end: the real kestrum-sidecar, started the way its supervisor
// starts it, with a scripted model connector on loopback; the channel manager reaches it only
// through its HTTP routes with the internal token, as an outside client does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <future>
#include <thread>

#include "base/random.hpp"
#include "sidecar/kestrum/channels/channel.hpp"
#include "sidecar/kestrum/channels/channel_manager.hpp"
#include "sidecar/kestrum/channels/tests/supervised_sidecar.hpp"

namespace kestrum::channels {
namespace {

namespace fs = std::filesystem;
using kestrum::testing::kReply;
using kestrum::testing::SupervisedSidecar;
using linvo::base::Result;
using net::testing::FakeHttpServer;
using ::testing::HasSubstr;
using ::testing::Not;

// The test's own channel: a chat on loopback whose replies the test reads.
class LoopbackChannel : public Channel {
 public:
  LoopbackChannel(MessageBus& bus, bool streams)
      : Channel("loopback", bus, nlohmann::json::object(), nullptr), streams_(streams) {}
  bool supports_streaming() const override { return streams_; }
  boost::asio::awaitable<Result<void>> start() override {
    bus().subscribe_outbound(router_ = outbound_router());
    set_running(true);
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> stop() override {
    bus().unsubscribe_outbound(router_);
    set_running(false);
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> send(const OutboundMessage& m) override {
    std::lock_guard<std::mutex> lock(mu_);
    (m.is_final ? finals_ : partials_).push_back(m);
    cv_.notify_all();
    co_return Result<void>();
  }
  void say(const std::string& text) {
    InboundMessage m = make_inbound("chat-1", "user-1", text,
                                    text.rfind('/', 0) == 0 ? InboundMessageType::command : InboundMessageType::chat);
    bus().publish_inbound(std::move(m));
  }
  // Waits for the n-th final reply.
  OutboundMessage final_reply(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return finals_.size() >= n; });
    return finals_[n - 1];
  }
  std::vector<OutboundMessage> partials() {
    std::lock_guard<std::mutex> lock(mu_);
    return partials_;
  }

 private:
  bool streams_;
  OutboundListener router_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<OutboundMessage> finals_, partials_;
};

class SidecarConversation : public ::testing::TestWithParam<bool> {};

TEST_P(SidecarConversation, AChatTalksToTheRealSidecarWithTheInternalToken) {
  const bool streams = GetParam();
  FakeHttpServer connector(kestrum::testing::model_reply);
  const fs::path root = fs::temp_directory_path() / ("channels-e2e-" + linvo::base::random_hex(8));
  SupervisedSidecar sidecar(root / "state", connector.url("/v1"));
  auto ready = sidecar.line(false);
  ASSERT_TRUE(ready);
  ASSERT_THAT(*ready, HasSubstr("linvo_sidecar_ready"));

  // The sidecar's own start-up starts neither the channel service nor the scheduler: it mounts
  // none of their routes and keeps no channel store.
  auto routes = sidecar.line(true);
  ASSERT_TRUE(routes);
  const auto mounted = nlohmann::json::parse(*routes)["mounted"];
  for (const auto& r : mounted) {
    EXPECT_THAT(r.get<std::string>(), Not(HasSubstr("scheduled-tasks")));
    EXPECT_THAT(r.get<std::string>(), Not(HasSubstr("/api/channels")));
  }
  EXPECT_FALSE(fs::exists(root / "state" / "channels"));

  auto store = ChannelStore::open(root / "channels" / "store.json");
  ASSERT_TRUE(store.ok()) << store.error();
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  MessageBus bus(io.get_executor());
  LoopbackChannel channel(bus, streams);
  ChannelManagerOptions options;
  const std::string base = "http://127.0.0.1:" + std::to_string(sidecar.port());
  options.agent_runs_url = base + "/api";
  options.gateway_url = base;
  // The embedded sidecar runs only turns that carry a run identity; a host hands it to the
  // channel layer as the default session's context.
  options.sessions.default_session = {{"context", kestrum::testing::desktop_run_identity("exec-channels-1")}};
  options.paths = std::make_shared<config::Paths>((root / "home").string());
  options.find_channel = [&](const std::string& name) -> Channel* { return name == "loopback" ? &channel : nullptr; };
  ChannelManager manager(bus, **store, options);
  std::thread loop([&] { io.run(); });
  // The loop ends with the test, also when an assertion ends it early.
  struct Joiner {
    boost::asio::io_context& io;
    std::thread& t;
    ~Joiner() {
      io.stop();
      if (t.joinable()) t.join();
    }
  } joiner{io, loop};
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { (void)co_await channel.start(); },
                        boost::asio::detached);
  boost::asio::post(io, [&] { manager.start(io.get_executor()); });

  boost::asio::post(io, [&] { channel.say("/status"); });
  EXPECT_EQ(channel.final_reply(1).text, "No active conversation.");

  boost::asio::post(io, [&] { channel.say("请把这段话译成英文"); });
  const auto first = channel.final_reply(2);
  EXPECT_EQ(first.text, kReply);
  EXPECT_EQ(first.chat_id, "chat-1");
  ASSERT_FALSE(first.thread_id.empty());
  EXPECT_EQ((*store)->get_thread_id("loopback", "chat-1"), first.thread_id);
  if (streams) {
    const auto partials = channel.partials();
    ASSERT_FALSE(partials.empty());
    EXPECT_THAT(partials.back().text, HasSubstr(" \u2589"));
  }

  // The next message of the chat goes to the same thread.
  boost::asio::post(io, [&] { channel.say("再来一次"); });
  const auto second = channel.final_reply(3);
  EXPECT_EQ(second.text, kReply);
  EXPECT_EQ(second.thread_id, first.thread_id);
  boost::asio::post(io, [&] { channel.say("/status"); });
  EXPECT_EQ(channel.final_reply(4).text, "Active thread: " + first.thread_id);
  boost::asio::post(io, [&] { channel.say("/new"); });
  EXPECT_EQ(channel.final_reply(5).text, "New conversation started.");
  EXPECT_NE((*store)->get_thread_id("loopback", "chat-1"), first.thread_id);
  // The sidecar mounts no goal routes: the command answers its fixed failure.
  boost::asio::post(io, [&] { channel.say("/goal"); });
  EXPECT_EQ(channel.final_reply(6).text, "Failed to fetch goal information.");

  // Every model call reached the connector from the sidecar, never from the channel layer.
  EXPECT_FALSE(connector.requests().empty());
  for (const auto& r : connector.requests()) EXPECT_EQ(r.target, "/v1/chat/completions");

  std::promise<void> stopped;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await manager.stop();
        (void)co_await channel.stop();
        stopped.set_value();
      },
      boost::asio::detached);
  stopped.get_future().wait();
  work.reset();
  io.stop();
  loop.join();
  EXPECT_FALSE(manager.running());
  std::error_code ec;
  fs::remove_all(root, ec);
}

INSTANTIATE_TEST_SUITE_P(WaitingAndStreaming, SidecarConversation, ::testing::Bool());

}  // namespace
}  // namespace kestrum::channels
