#pragma once
// Helpers of the desktop tests: calls with a recording responder, and child processes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/src/shell/command.hpp"

namespace linvo::app::testing {

struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  bool ok = false;
  std::string json;
  std::thread::id thread;

  // The bound only keeps a lost answer from hanging the suite: a command on the blocking pool of a
  // loaded machine can take far longer than it would alone, and a test must not fail for that.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(300)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [this] { return count > 0; });
  }
};

inline shell::Invocation make_call(std::string name, shell::Payload payload, std::shared_ptr<Answer> answer) {
  shell::Invocation inv;
  inv.name = std::move(name);
  inv.payload = std::move(payload);
  inv.responder = shell::Responder([answer](bool ok, std::string json) {
    std::lock_guard lk(answer->mu);
    ++answer->count;
    answer->ok = ok;
    answer->json = std::move(json);
    answer->thread = std::this_thread::get_id();
    answer->cv.notify_all();
  });
  return inv;
}

// Dispatches through handle_invocation and waits for the answer (sync or async).
inline std::shared_ptr<Answer> call(shell::App& app, const shell::CommandTable& table, std::string name, shell::Payload payload) {
  auto a = std::make_shared<Answer>();
  const std::string what = name;
  shell::handle_invocation(app, table, make_call(std::move(name), std::move(payload), a));
  EXPECT_TRUE(a->wait()) << what << " was never answered";
  return a;
}

inline std::shared_ptr<Answer> call(shell::App& app, const shell::CommandTable& table, std::string name, shell::Json payload = shell::Json::object()) {
  return call(app, table, std::move(name), shell::Payload::json(std::move(payload)));
}

inline std::string as_rejection(std::string_view text) { return shell::rejection_json(text); }

// The resolved value of a call that must succeed (null after a recorded failure).
inline shell::Json call_ok(shell::App& app, const shell::CommandTable& table, const std::string& name, shell::Json payload) {
  auto a = call(app, table, name, std::move(payload));
  EXPECT_TRUE(a->ok) << name << ": " << a->json;
  return a->ok ? shell::Json::parse(a->json) : shell::Json();
}

// The rejection text of a call that must fail (empty after a recorded failure).
inline std::string call_rejected(shell::App& app, const shell::CommandTable& table, const std::string& name, shell::Json payload) {
  auto a = call(app, table, name, std::move(payload));
  EXPECT_FALSE(a->ok) << name << ": " << a->json;
  return a->ok ? std::string() : shell::Json::parse(a->json).get<std::string>();
}

struct ChildResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs a shell command line, capturing its streams; `code` is the exit status.
ChildResult run_child(const std::string& command_line);

// The built program `app`.
std::string app_binary();

}  // namespace linvo::app::testing
