// A channel conversation end to end: the real kestrum-sidecar, started the way its supervisor
// starts it, with a scripted model connector on loopback; the channel manager reaches it only
// through its HTTP routes with the internal token, as an outside client does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <atomic>
#include <future>
#include <thread>

#include "base/random.hpp"
#include "gateway/auth/internal_auth.hpp"
#include "platform/child_process.hpp"
#include "sidecar/kestrum/channels/channel.hpp"
#include "sidecar/kestrum/channels/channel_manager.hpp"
#include "sidecar/kestrum/net/tests/fake_http_server.hpp"

namespace kestrum::channels {
namespace {

namespace fs = std::filesystem;
using linvo::base::Result;
using linvo::platform::ChildOptions;
using linvo::platform::ChildProcess;
using linvo::platform::deadline_after;
using linvo::platform::IoStatus;
using linvo::platform::StdStream;
using net::testing::CapturedRequest;
using net::testing::FakeHttpServer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kReply = "你好，我是翻译助手。";

// The model connector: every completion answers kReply, streamed when asked, under an id of its
// own (the thread's message list keeps one message per id).
net::testing::ScriptedReply model_reply(const CapturedRequest& req) {
  static std::atomic<int> calls{0};
  const std::string id = "\"c" + std::to_string(++calls) + "\"";
  const auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_object() && body.value("stream", false)) {
    return net::testing::streamed_reply(
        200, "text/event-stream",
        {"data: {\"id\":" + id + ",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"你好，\"}}]}\n\n",
         "data: {\"id\":" + id + ",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"我是翻译助手。\"},\"finish_reason\":\"stop\"}]}\n\n",
         "data: [DONE]\n\n"});
  }
  return net::testing::http_reply(
      200, "application/json",
      std::string(R"({"id":)") + id + R"(,"model":"m","choices":[{"message":{"role":"assistant","content":")" + kReply +
          R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})");
}

// kestrum-sidecar under this test as its supervisor: secrets on a hand-off pipe, the listening
// socket and the lifeline at the descriptor numbers it expects.
class SupervisedSidecar {
 public:
  SupervisedSidecar(const fs::path& state, const std::string& connector_url) {
    int handoff[2], lifeline[2];
    EXPECT_EQ(::pipe2(handoff, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(lifeline, O_CLOEXEC), 0);
    // The token this process presents: fixed on its first use, whichever test came first.
    const std::string secrets = std::string(R"({"KESTRUM_INTERNAL_AUTH_TOKEN": ")") + auth::internal_auth_token() +
                                R"(", "LINVO_MCP_TOKEN": "mcp-secret", "LINVO_MODEL_CONNECTOR_TOKEN": "conn-secret"})";
    EXPECT_EQ(::write(handoff[1], secrets.data(), secrets.size()), static_cast<ssize_t>(secrets.size()));
    ::close(handoff[1]);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ChildOptions o{StdStream::null, StdStream::pipe, StdStream::pipe};
    o.environment = std::vector<std::string>{
        "PATH=/usr/bin:/bin", "LINVO_SECRET_HANDOFF_FD=10", "LINVO_LISTEN_FD=11", "LINVO_SUPERVISOR_LIFELINE_FD=12",
        "LINVO_SUPERVISOR_CHANNEL=fd", "LINVO_BOOT_NONCE=nonce-channels", "LINVO_DRIVER_VERSION=driver 7",
        "LINVO_KESTRUM_DIGEST=sha256:" + std::string(64, 'c'), "LINVO_KESTRUM_STATE_DIR=" + state.string(),
        "GATEWAY_HOST=127.0.0.1", "GATEWAY_ENABLE_DOCS=false", "LINVO_MCP_URL=http://127.0.0.1:9/mcp",
        "LINVO_MODEL_CONNECTOR_URL=" + connector_url, "ASAN_OPTIONS=detect_leaks=0"};
    o.fds = {{handoff[0], 10}, {listen_fd_, 11}, {lifeline[0], 12}};
    auto c = ChildProcess::spawn(LINVO_KESTRUM_SIDECAR_PROGRAM, {}, o);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
    if (c.ok()) child_ = std::move(*c);
    ::close(handoff[0]);
    ::close(lifeline[0]);
    lifeline_w_ = lifeline[1];
  }
  ~SupervisedSidecar() {
    if (lifeline_w_ >= 0) ::close(lifeline_w_);
    if (child_) (void)child_->wait(deadline_after(20));
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  // The next line the program writes on `err` (stderr) or stdout, waiting for it.
  std::optional<std::string> line(bool err) {
    std::string& buf = err ? err_ : out_;
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      char b[4096];
      auto r = err ? child_->read_stderr(b, sizeof b, deadline_after(60)) : child_->read_stdout(b, sizeof b, deadline_after(60));
      if (r.status != IoStatus::ok) return std::nullopt;
      buf.append(b, r.bytes);
    }
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<ChildProcess> child_;
  int listen_fd_ = -1, lifeline_w_ = -1, port_ = 0;
  std::string out_, err_;
};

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
  FakeHttpServer connector(model_reply);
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
  options.sessions.default_session = {{"context",
                                       {{"linvo_execution_id", "exec-channels-1"},
                                        {"linvo_run_attempt_id", "attempt-1"},
                                        {"linvo_intake_token", "intake-1"},
                                        {"linvo_execution_objective", "channel conversation"},
                                        {"linvo_execution_progress", nlohmann::json::object()}}}};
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
