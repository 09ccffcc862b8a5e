#pragma once
// Helpers of the model connector's tests: a connector served in this process against the fake
// cloud over a private run ledger with one running turn, a raw loopback HTTP client that sends
// exactly the bytes a case needs, and reads of the billing rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/src/agent/model_connector/endpoint.hpp"
#include "desktop/tests/agent_ledger_test_util.hpp"
#include "desktop/tests/support/fake_chat_cloud.hpp"

namespace linvo::app::testing {

inline const std::string kLoopbackToken = "loop-token-0123456789abcdef";

struct RawReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
    return "";
  }
  bool has_header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return true;
    return false;
  }
};

// One request over a fresh connection: `head_lines` are "Name: value" lines sent as given.
inline RawReply raw_request(std::uint16_t port, const std::string& method, const std::string& target,
                            const std::vector<std::string>& head_lines, const std::string& body) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  RawReply out;
  if (ec) return out;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& l : head_lines) req += l + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::write(s, asio::buffer(req), ec);
  boost::beast::flat_buffer buf;
  boost::beast::http::response_parser<boost::beast::http::string_body> p;
  p.body_limit(64 * 1024 * 1024);
  boost::beast::http::read(s, buf, p, ec);
  if (ec && !p.is_header_done()) return out;
  out.status = static_cast<int>(p.get().result_int());
  for (const auto& f : p.get()) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = p.get().body();
  return out;
}

// The headers of a call bound to `t`.
inline std::vector<std::string> bound_headers(const agent::OpenedTurn& t, const std::string& kind = "") {
  std::vector<std::string> h = {"authorization: Bearer " + kLoopbackToken, "content-type: application/json",
                                "x-linvo-execution-id: " + t.execution_id,
                                "x-linvo-run-attempt-id: " + t.run_attempt_id};
  if (!kind.empty()) h.push_back("x-linvo-call-kind: " + kind);
  return h;
}

inline std::string chat_body(const std::string& text, bool stream = false) {
  nlohmann::json v = {{"model", "linvo-agent-v1"},
                      {"messages", {{{"role", "user"}, {"content", text}}}},
                      {"max_tokens", 64}};
  if (stream) {
    v["stream"] = true;
    v["stream_options"] = {{"include_usage", true}};
  }
  return v.dump();
}

// Lines a component wrote to its diagnostics, with a bounded wait for one to appear.
class DiagnosticLines {
 public:
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& l) {
      std::lock_guard lk(mu_);
      lines_.push_back(l);
      cv_.notify_all();
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool wait_for_prefix(const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& l : lines_)
        if (l.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A connector in this process: served on a thread of its own until the fixture ends.
struct ConnectorEnv {
  LedgerEnv ledger;
  agent::OpenedTurn t = ledger.running_turn();
  FakeChatCloud cloud;
  DiagnosticLines diag;
  std::mutex events_mu;
  std::vector<std::uint64_t> events;
  // What a test does when the worker asks for a fresh token (called on the event loop).
  std::function<void(std::uint64_t)> on_expired;
  std::unique_ptr<agent::model_connector::ConnectorServer> server;
  std::thread serving;

  explicit ConnectorEnv(std::function<void(agent::model_connector::ConnectorOptions&)> tune = {},
                        std::string cloud_url = "") {
    agent::model_connector::ConnectorOptions o;
    o.loopback_token = kLoopbackToken;
    o.cloud_base_url = cloud_url.empty() ? cloud.base_url() : cloud_url;
    o.cloud_access_token = "cloud-a";
    o.access_generation = 1;
    o.store = ledger.store;
    o.on_access_expired = [this](std::uint64_t used) {
      {
        std::lock_guard lk(events_mu);
        events.push_back(used);
      }
      if (on_expired) on_expired(used);
    };
    o.allocation_deadline = std::chrono::milliseconds(300);
    o.allocation_retry = std::chrono::milliseconds(20);
    o.refresh_deadline = std::chrono::milliseconds(400);
    o.diagnostic = diag.sink();
    if (tune) tune(o);
    auto s = agent::model_connector::ConnectorServer::create(std::move(o));
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
    if (!s.ok()) return;
    server = std::move(s.value());
    serving = std::thread([this] { EXPECT_TRUE(server->run().ok()); });
  }
  ~ConnectorEnv() {
    if (server) server->shutdown();
    if (serving.joinable()) serving.join();
  }

  std::uint16_t port() const { return server ? server->port() : 0; }
  RawReply post(const std::string& body, const std::vector<std::string>& headers) {
    return raw_request(port(), "POST", "/v1/chat/completions", headers, body);
  }
  RawReply call(const std::string& body, const std::string& kind = "") { return post(body, bound_headers(t, kind)); }

  std::size_t event_count() {
    std::lock_guard lk(events_mu);
    return events.size();
  }
  // "call state|hold" of the only (or the given) logical call.
  std::string call_states(int ordinal = 1) {
    return ledger.one("SELECT state || '|' || hold_state FROM logical_model_call WHERE call_ordinal = " +
                      std::to_string(ordinal));
  }
  // "attempt_no:state:outcome:error_code:bytes:headers:done" of every attempt, in order.
  std::vector<std::string> attempts() {
    return ledger.rows(
        "SELECT attempt_no || ':' || state || ':' || COALESCE(outcome, '-') || ':' || COALESCE(error_code, '-') || "
        "':' || response_bytes || ':' || headers_received || ':' || saw_done FROM model_call_attempt "
        "ORDER BY logical_call_id, attempt_no");
  }
  std::string usage_json() { return ledger.one("SELECT COALESCE(usage_json, '-') FROM logical_model_call"); }
};

}  // namespace linvo::app::testing
