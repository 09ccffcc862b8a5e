/*
 * Runs an application on a real loopback socket and talks to it over HTTP, with a scratch
 * directory and environment for the test. Served listens and runs the server on a background
 * thread; a Browser given its base() turns each request into a Reply. Set-Cookie fields in a reply
 * update the Browser's jar, from which the Cookie field of later requests is built. A Served has
 * to outlive the requests sent to it, since its destructor stops the server.
 */
#pragma once
// Loopback plumbing of the stock gateway's tests: a server on 127.0.0.1 for an application, and a
// client that keeps the cookies the server sets, as a browser would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "base/unicode.hpp"
#include "sidecar/gateway/http/server.hpp"
#include "sidecar/kestrum/config/environment.hpp"
#include "platform/http_client.hpp"

namespace kestrum::gateway::stock::testing {

// A directory of the test's own, removed afterwards.
struct Scratch {
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("kestrum-stock-" + linvo::base::random_hex(8));
  Scratch() { std::filesystem::create_directories(path); }
  ~Scratch() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path, ec);
  }
};

// An environment view of the test's own for the duration of a scope.
struct EnvScope {
  config::MapEnvironment env;
  // The view that was current before this scope, put back by the destructor, so nested scopes must
  // end in reverse order.
  config::Environment* before;
  explicit EnvScope(std::map<std::string, std::string, std::less<>> vars = {})
      : env(std::move(vars)), before(config::set_current_environment(&env)) {}
  ~EnvScope() { config::set_current_environment(before); }
};

// Leaves sin_port at zero so that the kernel picks a free port, then reads the choice back with
// getsockname. The socket is already listening on return, so a client can connect before anything
// accepts. The caller takes over the descriptor.
inline int listen_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 64), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Serves `app` on a loopback port until destroyed.
class Served {
 public:
  explicit Served(const http::App& app) : server_(std::make_unique<http::Server>(app)) {
    const int fd = listen_loopback(port_);
    // Started in the body, once all members are initialized, because the thread writes outcome_,
    // which is declared after thread_.
    thread_ = std::thread([this, fd] { outcome_ = server_->serve(fd); });
  }
  ~Served() {
    // The exit request must come before join, which waits for serve to return.
    server_->request_exit();
    thread_.join();
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
  std::thread thread_;
  linvo::base::Result<void> outcome_;
};

struct Reply {
  // Stays 0 when no answer arrived at all.
  int status = 0;
  std::string body;
  std::vector<linvo::platform::HttpHeader> headers;
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& h : headers)
      if (linvo::base::ascii_lower(h.name) == linvo::base::ascii_lower(name)) return h.value;
    return std::nullopt;
  }
  // The Set-Cookie line of the cookie `name`.
  std::optional<std::string> set_cookie(std::string_view name) const {
    // The appended "=" keeps a search for "sid" from matching a line that sets "sid2".
    for (const auto& h : headers)
      if (linvo::base::ascii_lower(h.name) == "set-cookie" && h.value.rfind(std::string(name) + "=", 0) == 0)
        return h.value;
    return std::nullopt;
  }
};

// A browser of one user: the cookies it was given go back with every request (paths ignored
// unless `path_of` tells otherwise), redirects are not followed.
class Browser {
 public:
  explicit Browser(std::string base) : base_(std::move(base)) {
    linvo::platform::HttpClientOptions o;
    // Redirects come back as replies of their own, so a test can check their status, location and
    // cookies.
    o.redirects = linvo::platform::RedirectPolicy::none;
    o.use_environment_proxy = false;
    client_ = *linvo::platform::HttpClient::create(o);
  }

  Reply send(const std::string& method, const std::string& path, std::string body = "",
             std::vector<linvo::platform::HttpHeader> headers = {}) {
    linvo::platform::HttpRequest r;
    r.method = method;
    r.url = path.rfind("http", 0) == 0 ? path : base_ + path;
    r.body = std::move(body);
    r.headers = std::move(headers);
    std::string jar;
    // A cookie goes along when the request path starts with the cookie's path: one for "/auth" is
    // sent to "/auth/login" but not to "/".
    for (const auto& [name, cookie] : cookies_)
      if (path.rfind(cookie.second, 0) == 0) jar += (jar.empty() ? "" : "; ") + name + "=" + cookie.first;
    if (!jar.empty()) r.headers.push_back({"Cookie", jar});
    auto answer = client_->send(r);
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.failure().description);
    Reply reply;
    if (!answer.ok()) return reply;
    reply.status = answer.value().head.status;
    reply.body = answer.value().body;
    reply.headers = answer.value().head.headers;
    for (const auto& h : reply.headers) {
      if (linvo::base::ascii_lower(h.name) != "set-cookie") continue;
      const auto eq = h.value.find('=');
      const auto semi = h.value.find(';');
      // For "sid=abc; Path=/x", eq is 3 and semi is 7, so the value is the 3 characters from 4.
      // Without a ";" the count is too large and substr stops at the end.
      const std::string name = h.value.substr(0, eq), value = h.value.substr(eq + 1, semi - eq - 1);
      std::string cookie_path = "/";
      if (auto p = h.value.find("Path="); p != std::string::npos)
        cookie_path = h.value.substr(p + 5, h.value.find(';', p) - p - 5);
      // The jar is keyed by name alone, so a cookie set again replaces the earlier one, whatever
      // its path.
      if (h.value.find("Max-Age=0") != std::string::npos) cookies_.erase(name);
      else cookies_[name] = {value, cookie_path};
    }
    return reply;
  }
  Reply get(const std::string& path) { return send("GET", path); }
  Reply post_json(const std::string& path, const std::string& json, bool with_csrf = false) {
    std::vector<linvo::platform::HttpHeader> h{{"Content-Type", "application/json"}};
    // Echoes the csrf_token cookie in a header. The count check keeps operator[] from creating an
    // empty cookie.
    if (with_csrf && cookies_.count("csrf_token")) h.push_back({"X-CSRF-Token", cookies_["csrf_token"].first});
    return send("POST", path, json, h);
  }
  Reply post_form(const std::string& path, const std::string& form, std::vector<linvo::platform::HttpHeader> h = {}) {
    h.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    return send("POST", path, form, h);
  }
  std::optional<std::string> cookie(const std::string& name) const {
    auto it = cookies_.find(name);
    if (it == cookies_.end()) return std::nullopt;
    return it->second.first;
  }
  void set_cookie(const std::string& name, const std::string& value, const std::string& path = "/") {
    cookies_[name] = {value, path};
  }
  void forget(const std::string& name) { cookies_.erase(name); }

 private:
  std::string base_;
  std::shared_ptr<linvo::platform::HttpClient> client_;
  std::map<std::string, std::pair<std::string, std::string>> cookies_;  // name -> (value, path)
};

}  // namespace kestrum::gateway::stock::testing
