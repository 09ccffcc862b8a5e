#include "desktop/src/agent/model_connector/worker.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include "base/utf8.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/model_connector/endpoint.hpp"

namespace linvo::app::agent::model_connector {

namespace {

// Standard output has one writer at a time: the ready line, then one event line after another.
std::mutex& stdout_mutex() {
  static std::mutex mu;
  return mu;
}

// Writes the whole text to standard output; false when any write fails.
bool write_stdout(std::string_view text) {
  std::lock_guard lk(stdout_mutex());
  while (!text.empty()) {
    ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string_view strip_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

// Applies one control line; false when the reader must end (end of input, an unreadable line).
bool apply_control_line(LineReader& reader, ConnectorServer& server) {
  auto line = reader.read_line();
  if (!line || line->empty() || !base::utf8_valid(*line)) return false;
  auto control = read_worker_control(strip_line_end(*line));
  if (control && !control->cloud_access_token.empty())
    server.update_access(std::move(control->cloud_access_token), control->access_generation);
  return true;
}

// Applies control lines until standard input ends or cannot be read.
void connector_worker_control_reader(LineReader& reader, ConnectorServer& server) {
  while (apply_control_line(reader, server)) {
  }
}

}  // namespace

base::Result<std::string> LineReader::read_line() {
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl + 1);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (eof_) {
      std::string rest = std::move(buffered_);
      buffered_.clear();
      return rest;
    }
    char chunk[kBufferSize];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error{std::strerror(errno)};
    if (n == 0) eof_ = true;
    else buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

base::Result<ConnectorWorkerConfig> connector_worker_read_config(LineReader& reader) {
  auto line = reader.read_line();
  if (!line) return base::Error{"CONFIG_READ_FAILED:" + line.error()};
  if (!base::utf8_valid(*line)) return base::Error{"CONFIG_READ_FAILED:stream did not contain valid UTF-8"};
  auto config = read_worker_config(*line);
  if (!config) return base::Error{"CONFIG_INVALID:" + config.error()};
  return std::move(config.value());
}

namespace {

// After the lifeline ended: an orderly stop by a living parent finishes the calls under way (the
// parent bounds that wait itself), but once the parent is gone nobody waits for them, and a cloud
// that never answers would hold the worker for ever. The parent is gone when this process was
// handed to another one.
void end_with_parent(pid_t parent) {
  std::thread([parent] {
    while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::_Exit(0);
  }).detach();
}

}  // namespace

base::Result<void> connector_worker_serve() {
  // A parent that went away must not kill the worker through a write to its pipes.
  std::signal(SIGPIPE, SIG_IGN);
  const pid_t parent = ::getppid();
  LineReader reader(0);
  ConnectorWorkerConfig config;
  try {
    LINVO_ASSIGN_OR_RETURN(config, connector_worker_read_config(reader));
  } catch (const std::exception& e) {
    return base::Error{std::string("CONFIG_JOIN_FAILED:") + e.what()};
  }
  LINVO_ASSIGN_OR_RETURN(auto base_url, connector_server_url_check(config.cloud_base_url));
  if (config.cloud_access_token.empty() || config.loopback_token.empty())
    return base::Error{"CONFIG_CREDENTIAL_EMPTY"};

  // The event queue: one writer in order, each line whole, on a thread of its own so that a
  // blocked parent never stalls the requests.
  boost::asio::thread_pool event_pool(1);
  auto events = boost::asio::make_strand(event_pool);

  LINVO_ASSIGN_OR_RETURN(auto store, runtime_store_open(config.db_path));
  ConnectorOptions options;
  options.loopback_token = std::move(config.loopback_token);
  options.cloud_base_url = std::move(base_url);
  options.cloud_access_token = std::move(config.cloud_access_token);
  options.access_generation = config.access_generation;
  options.store = std::move(store);
  options.on_access_expired = [events](std::uint64_t used) {
    ConnectorWorkerEvent e{std::string(kAccessExpiredEvent), used};
    boost::asio::post(events, [line = encode_worker_event(e) + "\n"] { (void)write_stdout(line); });
  };
  LINVO_ASSIGN_OR_RETURN(auto server, ConnectorServer::create(std::move(options)));

  ConnectorWorkerReady ready{std::string(kReadyEvent), static_cast<std::uint32_t>(::getpid()),
                             "127.0.0.1:" + std::to_string(server->port())};
  if (!write_stdout(encode_worker_ready(ready) + "\n"))
    return base::Error{std::string("READY_FLUSH_FAILED:") + std::strerror(errno)};

  // Control lines that came with the configuration are applied before the first request is
  // served, so that no request goes out with the token they replace.
  bool input_open = true;
  while (input_open && reader.has_buffered_line()) input_open = apply_control_line(reader, *server);
  if (!input_open) server->shutdown();
  // The lifeline: the end of standard input starts the graceful shutdown.
  if (!input_open) end_with_parent(parent);
  std::thread control(input_open ? std::function<void()>([&reader, &server, parent] {
    connector_worker_control_reader(reader, *server);
    server->shutdown();
    end_with_parent(parent);
  }) : std::function<void()>([] {}));
  auto served = server->run();
  // The control reader ended before the shutdown began; it is joined only when it has.
  if (control.joinable()) {
    if (served.ok()) control.join();
    else control.detach();
  }
  event_pool.join();
  if (!served) return served;
  return {};
}

}  // namespace linvo::app::agent::model_connector
