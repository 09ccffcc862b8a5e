/*
 * Serves MCP requests on a loopback port the system picks: the bound socket's descriptor goes to
 * an HTTP server running on one thread, while tool calls run on a separate pool. Starting fills
 * the heap-held state first and launches the thread last; each request then passes through one
 * middleware into mcp_answer with the shared state. Teardown asks the server to exit, joins its
 * thread and only then ends the pool, which an explicit stop drains and the destructor cuts short.
 */
#include "desktop/src/agent/mcp_server/server.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/random.hpp"
#include "desktop/src/agent/mcp_server/jsonrpc.hpp"
#include "platform/http_server.hpp"

namespace linvo::app::agent::mcp_server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Beast's own bound on a request head, which the endpoint has always had.
constexpr std::size_t kMcpHeaderLimit = 8 * 1024;

}  // namespace

// Destruction runs in reverse order, so the server goes before the app it was built from and the
// pool goes last. The middleware and the serving thread keep pointers into this object, so it must
// stay at one heap address.
struct McpServer::Impl {
  std::unique_ptr<asio::thread_pool> pool;
  McpSharedState shared;
  platform::http::App app;
  std::unique_ptr<platform::http::Server> server;
  std::string url;
  unsigned short port = 0;
  std::thread serving;
  std::atomic<bool> stopping{false};

  void shut_down(bool wait_for_commands);
};

void McpServer::Impl::shut_down(bool wait_for_commands) {
  // Only the first caller sees false and tears down. A later one, such as the destructor after
  // stop(), at most joins the serving thread, and the id check keeps that thread from joining
  // itself.
  if (stopping.exchange(true)) {
    if (serving.joinable() && serving.get_id() != std::this_thread::get_id()) serving.join();
    return;
  }
  // The server closes idle connections and lets each busy one finish the request it serves.
  server->request_exit();
  // Joined before the pool ends, because a request still being answered may be waiting for its
  // tool call there.
  if (serving.joinable()) serving.join();
  if (wait_for_commands) {
    pool->join();
  } else {
    // Work still queued is abandoned, but the join below still waits for a command already running
    // to return.
    pool->stop();
    pool->join();
  }
}

McpServer::McpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

McpServer::~McpServer() {
  if (impl_) impl_->shut_down(false);
}

base::Result<std::unique_ptr<McpServer>> McpServer::start(McpServerOptions options) {
  auto impl = std::make_unique<Impl>();
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  // Port 0 lets the system choose, so the real port is read back from the bound socket below.
  const tcp::endpoint want(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(want.protocol(), ec);
  if (!ec) acceptor.bind(want, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error{ec.message()};
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return base::Error{ec.message()};
  const auto addr = local.address();
  const bool loopback = (addr.is_v4() && (addr.to_v4().to_uint() >> 24) == 127) ||
                        (addr.is_v6() && addr.to_v6() == asio::ip::address_v6::loopback());
  if (!loopback) return base::Error{"MCP_BIND_FORBIDDEN: endpoint is not loopback"};

  impl->port = local.port();
  impl->url = "http://" + addr.to_string() + ":" + std::to_string(local.port()) + "/mcp";
  // Zero becomes one, since a pool without threads would never run a tool call.
  impl->pool = std::make_unique<asio::thread_pool>(options.blocking_threads == 0 ? 1 : options.blocking_threads);
  auto& shared = impl->shared;
  shared.bearer_token = options.bearer_token.empty() ? base::random_hex(16) : std::move(options.bearer_token);
  shared.server_state = std::make_shared<const domain_commands::McpServerState>(std::move(options.state));
  shared.now_ms = options.now_ms ? std::move(options.now_ms) : std::function<std::int64_t()>(&mcp_system_now_ms);
  // Also sets the drain timeout below: the default 120 s gives 150 s.
  shared.call_timeout = options.call_timeout;
  shared.dispatch = std::move(options.dispatch);
  shared.blocking_pool = impl->pool.get();

  // Every request is the endpoint's own: no route of the server's answers for it.
  // The answer blocks this worker while its tool call runs, as a connection's thread did.
  impl->app.add_middleware([&shared](platform::http::Request& request,
                                     const platform::http::Handler&) -> boost::asio::awaitable<platform::http::Response> {
    co_return mcp_answer(shared, request);
  });
  platform::http::ServerOptions so;
  so.header_limit = kMcpHeaderLimit;
  so.body_limit = options.body_limit;
  so.max_connections = options.max_connections == 0 ? 1 : options.max_connections;
  // A request waits on its tool call, so each connection may hold a worker, as it held a thread.
  so.worker_threads = static_cast<int>(so.max_connections);
  so.idle_timeout = std::max(options.idle_timeout, std::chrono::milliseconds(1));
  so.body_limit_text = "Payload Too Large";
  so.silent_on_malformed = true;
  // A request in flight ends within its call's time limit; the margin covers writing the reply.
  so.drain_timeout = options.call_timeout + std::chrono::seconds(30);
  impl->server = std::make_unique<platform::http::Server>(impl->app, std::move(so));
  // Gives up ownership of the descriptor, so the local acceptor does not close it when this
  // function returns.
  const int fd = acceptor.release(ec);
  if (ec) return base::Error{ec.message()};
  // The thread gets the bare pointer because the unique_ptr is moved into the McpServer next; the
  // object itself does not move.
  Impl* raw = impl.get();
  impl->serving = std::thread([raw, fd] { (void)raw->server->serve(fd); });
  return std::unique_ptr<McpServer>(new McpServer(std::move(impl)));
}

std::string McpServer::url() const { return impl_->url; }
bool McpServer::running() const { return !impl_->stopping; }
const std::string& McpServer::token() const { return impl_->shared.bearer_token; }
unsigned short McpServer::port() const { return impl_->port; }
bool McpServer::stopping() const { return impl_->stopping; }

std::size_t McpServer::TEST_open_connections() const { return impl_->server->TEST_open_connections(); }

base::Result<void> McpServer::stop() {
  impl_->shut_down(true);
  return {};
}

// Options not set here keep their defaults, such as 64 connections and 4 pool threads.
runtime_service::McpStarter mcp_starter() {
  return [](const runtime_service::McpStartRequest& request) -> base::Result<std::unique_ptr<runtime_service::McpEndpoint>> {
    McpServerOptions options;
    options.bearer_token = request.bearer_token;
    options.state = domain_commands::mcp_state_new(domain_commands::asset_library_dirs(request.config_dir),
                                                   request.agent_db_path, request.sidecar_state_dir);
    LINVO_ASSIGN_OR_RETURN(auto server, McpServer::start(std::move(options)));
    return std::unique_ptr<runtime_service::McpEndpoint>(std::move(server));
  };
}

}  // namespace linvo::app::agent::mcp_server
