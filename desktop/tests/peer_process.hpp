#pragma once
// The test binary run a second time as a helper process, for the cross-process race tests: the
// helper is the one gtest case named by `filter`, started with `env_name` set to "1"; it reads one
// step per line on its standard input and answers with a line that begins "@@".
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "desktop/tests/test_support.hpp"
#include "platform/child_process.hpp"
#include "platform/process.hpp"

namespace linvo::app::testing {

class PeerProcess {
 public:
  PeerProcess(const char* env_name, const std::string& filter) {
    auto exe = platform::current_executable_path();
    EXPECT_TRUE(exe.ok()) << err(exe);
    if (!exe.ok()) return;
    ScopedEnv mode(env_name, "1");
    auto child = platform::ChildProcess::spawn(exe->string(), {"--gtest_filter=" + filter});
    EXPECT_TRUE(child.ok()) << err(child);
    if (child.ok()) child_ = std::move(child.value());
  }
  ~PeerProcess() {
    if (child_ && !child_->exited()) {
      send("quit");
      child_->close_stdin();
      child_->wait(platform::deadline_after(10));
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  void send(const std::string& line) {
    ASSERT_TRUE(child_) << "the helper process did not start";
    auto w = child_->write_stdin(line + "\n", platform::deadline_after(10));
    ASSERT_EQ(w.status, platform::IoStatus::ok) << w.error;
  }
  // The next "@@" line, without the marker ("" when the helper went away).
  std::string reply() {
    for (;;) {
      for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.rfind("@@", 0) == 0) return line.substr(2);
      }
      if (!child_) return "";
      char chunk[4096];
      auto r = child_->read_stdout(chunk, sizeof chunk, platform::deadline_after(30));
      if (r.status != platform::IoStatus::ok) return "";
      buf_.append(chunk, r.bytes);
    }
  }
  std::string ask(const std::string& line) {
    send(line);
    return reply();
  }
  void kill() {
    if (child_) child_->kill();
  }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  std::string buf_;
};

}  // namespace linvo::app::testing
