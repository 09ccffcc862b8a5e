#include "desktop/src/agent/mcp_server/server.hpp"

#include <sys/socket.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"

namespace linvo::app::agent::mcp_server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::thread thread;
  std::atomic<bool> done{false};
};

bool json_content_type(std::string_view value) {
  const auto v = base::ascii_lower(value);
  const std::string_view kType = "application/json";
  if (v.compare(0, kType.size(), kType) != 0) return false;
  return v.size() == kType.size() || v[kType.size()] == ';' || v[kType.size()] == ' ';
}

// The connection's reads, each of which waits at most the idle time for its first byte: a peer
// that connects and says nothing (or stops halfway) gives its thread and descriptor back. A
// receive time-out on the socket would not do: Asio's blocking read polls again on EAGAIN.
struct IdleBoundedReader {
  tcp::socket& socket;
  int timeout_ms;

  bool readable(boost::system::error_code& ec) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r > 0) return true;
    ec = r == 0 ? asio::error::timed_out : boost::system::error_code(errno, boost::system::system_category());
    return false;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (!readable(ec)) return 0;
    return socket.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

McpReply plain(int status, std::string text) { return McpReply{status, "text/plain; charset=utf-8", std::move(text), {}}; }

}  // namespace

struct McpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::thread_pool> pool;
  McpSharedState shared;
  std::size_t body_limit = kMcpBodyLimit;
  std::size_t max_connections = kMcpMaxConnections;
  std::chrono::milliseconds idle_timeout = kMcpIdleTimeout;
  std::string url;
  unsigned short port = 0;
  std::thread accept_thread;
  std::mutex mu;
  std::list<std::shared_ptr<Connection>> connections;
  std::atomic<bool> stopping{false};
  std::atomic<bool> stopped{false};

  void accept_loop();
  void serve(const std::shared_ptr<Connection>& conn);
  McpReply route(const http::request<http::string_body>& req);
  void reap_locked();
  void shut_down(bool wait_for_commands);
};

void McpServer::Impl::reap_locked() {
  for (auto it = connections.begin(); it != connections.end();) {
    if ((*it)->done) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
}

// Never ends but for a stop: a failed accept (out of descriptors, above all) is waited out, as
// the descriptors of connections that end come back.
void McpServer::Impl::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (stopping) return;
    if (ec) {
      if (ec != asio::error::interrupted && ec != asio::error::connection_aborted) {
        {
          std::lock_guard lock(mu);
          reap_locked();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    std::lock_guard lock(mu);
    reap_locked();
    if (stopping) return;  // the socket closes with `conn`
    if (connections.size() >= max_connections) continue;  // likewise
    conn->thread = std::thread([this, conn] { serve(conn); });
    connections.push_back(conn);
  }
}

McpReply McpServer::Impl::route(const http::request<http::string_body>& req) {
  std::string_view target = req.target();
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  if (target != "/mcp") return McpReply{404, "", "", {}};
  HeaderMap headers;
  for (const auto& field : req) headers.emplace(base::ascii_lower(field.name_string()), std::string(field.value()));
  if (req.method() == http::verb::delete_) return mcp_delete_session(shared, headers);
  if (req.method() != http::verb::post) return plain(405, "Method Not Allowed");
  auto type = req.find(http::field::content_type);
  if (type == req.end() || !json_content_type(type->value()))
    return plain(415, "Expected request with `Content-Type: application/json`");
  auto body = base::parse_json(req.body());
  if (!body.ok()) return plain(400, "Failed to parse the request body as JSON: " + body.error());
  return mcp_handle_jsonrpc(shared, headers, *body);
}

void McpServer::Impl::serve(const std::shared_ptr<Connection>& conn) {
  boost::beast::flat_buffer buffer;
  const auto idle_ms = std::min<std::int64_t>(idle_timeout.count(), INT_MAX);
  IdleBoundedReader reader{conn->socket, static_cast<int>(std::max<std::int64_t>(idle_ms, 1))};
  for (;;) {
    if (stopping) break;
    http::request_parser<http::string_body> parser;
    parser.body_limit(body_limit);
    boost::system::error_code ec;
    http::read(reader, buffer, parser, ec);
    McpReply reply;
    bool keep_alive = false;
    if (ec == http::error::body_limit) {
      reply = plain(413, "Payload Too Large");
    } else if (ec) {
      break;
    } else {
      const auto& req = parser.get();
      keep_alive = req.keep_alive();
      reply = route(req);
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
    if (reply.session_id) res.set("mcp-session-id", *reply.session_id);
    if (reply.status == 405) res.set(http::field::allow, "POST, DELETE");
    res.body() = std::move(reply.body);
    res.keep_alive(keep_alive && !stopping);
    res.prepare_payload();
    http::write(conn->socket, res, ec);
    if (!ec && reply.status == 413) {
      // The refused body is still arriving: read it away (never parsed) so the client sees the
      // reply instead of a reset.
      conn->socket.shutdown(tcp::socket::shutdown_send, ec);
      char sink[16384];
      while (!ec) reader.read_some(asio::buffer(sink), ec);
      break;
    }
    if (ec || !res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  // Closed here, not when the connection is reaped: an ended connection holds no descriptor. The
  // lock orders the close against a stop's shutdown of the same descriptor.
  std::lock_guard lock(mu);
  conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
  conn->socket.close(ignored);
  conn->done = true;
}

void McpServer::Impl::shut_down(bool wait_for_commands) {
  if (stopping.exchange(true)) {
    if (accept_thread.joinable() && accept_thread.get_id() != std::this_thread::get_id()) accept_thread.join();
    return;
  }
  // A shutdown of the listening socket wakes the blocked accept.
  ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  if (accept_thread.joinable()) accept_thread.join();
  boost::system::error_code ignored;
  acceptor.close(ignored);
  std::list<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu);
    conns = connections;
    // Only the reading side: an idle connection wakes and ends, one serving a request still
    // writes its reply.
    for (auto& c : conns)
      if (!c->done) ::shutdown(c->socket.native_handle(), SHUT_RD);
  }
  for (auto& c : conns)
    if (c->thread.joinable()) c->thread.join();
  {
    std::lock_guard lock(mu);
    connections.clear();
  }
  if (wait_for_commands) {
    pool->join();
  } else {
    pool->stop();
    pool->join();
  }
  stopped = true;
}

McpServer::McpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

McpServer::~McpServer() {
  if (impl_) impl_->shut_down(false);
}

base::Result<std::unique_ptr<McpServer>> McpServer::start(McpServerOptions options) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  const tcp::endpoint want(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(want.protocol(), ec);
  if (!ec) impl->acceptor.bind(want, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error{ec.message()};
  const auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return base::Error{ec.message()};
  const auto addr = local.address();
  const bool loopback = (addr.is_v4() && (addr.to_v4().to_uint() >> 24) == 127) ||
                        (addr.is_v6() && addr.to_v6() == asio::ip::address_v6::loopback());
  if (!loopback) return base::Error{"MCP_BIND_FORBIDDEN: endpoint is not loopback"};

  impl->port = local.port();
  impl->url = "http://" + addr.to_string() + ":" + std::to_string(local.port()) + "/mcp";
  impl->body_limit = options.body_limit;
  impl->max_connections = options.max_connections == 0 ? 1 : options.max_connections;
  impl->idle_timeout = options.idle_timeout;
  impl->pool = std::make_unique<asio::thread_pool>(options.blocking_threads == 0 ? 1 : options.blocking_threads);
  auto& shared = impl->shared;
  shared.bearer_token = options.bearer_token.empty() ? base::random_hex(16) : std::move(options.bearer_token);
  shared.server_state = std::make_shared<const domain_commands::McpServerState>(std::move(options.state));
  shared.now_ms = options.now_ms ? std::move(options.now_ms) : std::function<std::int64_t()>(&mcp_system_now_ms);
  shared.call_timeout = options.call_timeout;
  shared.dispatch = std::move(options.dispatch);
  shared.blocking_pool = impl->pool.get();
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<McpServer>(new McpServer(std::move(impl)));
}

std::string McpServer::url() const { return impl_->url; }
bool McpServer::running() const { return !impl_->stopping; }
const std::string& McpServer::token() const { return impl_->shared.bearer_token; }
unsigned short McpServer::port() const { return impl_->port; }
bool McpServer::stopping() const { return impl_->stopping; }

std::size_t McpServer::TEST_open_connections() const {
  std::lock_guard lock(impl_->mu);
  std::size_t open = 0;
  for (const auto& c : impl_->connections) open += c->done ? 0 : 1;
  return open;
}

base::Result<void> McpServer::stop() {
  impl_->shut_down(true);
  return {};
}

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
