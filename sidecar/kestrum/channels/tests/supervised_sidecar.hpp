#pragma once
// kestrum-sidecar under a test as its supervisor starts it, beside a scripted model connector on
// loopback: the programs that the channel layer and the scheduled-task service reach only through
// the sidecar's HTTP routes with the internal token.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sidecar/gateway/auth/internal_auth.hpp"
#include "platform/child_process.hpp"
#include "sidecar/kestrum/channels/tests/supervised_launch.hpp"
#include "sidecar/kestrum/net/tests/fake_http_server.hpp"

namespace kestrum::testing {

namespace fs = std::filesystem;
using linvo::platform::ChildProcess;
using linvo::platform::deadline_after;
using linvo::platform::IoStatus;
using net::testing::CapturedRequest;

inline constexpr const char* kReply = "你好，我是翻译助手。";

// The model connector: every completion answers kReply, streamed when asked, under an id of its
// own (the thread's message list keeps one message per id).
inline net::testing::ScriptedReply model_reply(const CapturedRequest& req) {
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
    SupervisedLaunch launch;
    launch.program = LINVO_KESTRUM_SIDECAR_PROGRAM;
    // The token this process presents: fixed on its first use, whichever test came first.
    launch.secrets = std::string(R"({"KESTRUM_INTERNAL_AUTH_TOKEN": ")") + gateway::auth::internal_auth_token() +
                     R"(", "LINVO_MCP_TOKEN": "mcp-secret", "LINVO_MODEL_CONNECTOR_TOKEN": "conn-secret"})";
    launch.environment = supervised_environment("nonce-channels", state, connector_url);
    launch.environment["ASAN_OPTIONS"] = "detect_leaks=0";
    auto started = start_supervised(launch);
    EXPECT_TRUE(started.child) << started.error;
    child_ = std::move(started.child);
    listen_fd_ = started.listen_fd;
    lifeline_w_ = started.lifeline_w;
    port_ = started.port;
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


// The run identity the embedded sidecar asks of every turn; a host hands it to the channel layer
// and to the scheduled-task launch as their run context.
inline nlohmann::json desktop_run_identity(const std::string& execution_id) {
  return {{"linvo_execution_id", execution_id},
          {"linvo_run_attempt_id", "attempt-1"},
          {"linvo_intake_token", "intake-1"},
          {"linvo_execution_objective", "a turn of a test host"},
          {"linvo_execution_progress", nlohmann::json::object()}};
}

}  // namespace kestrum::testing
