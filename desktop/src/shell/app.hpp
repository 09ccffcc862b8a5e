#pragma once
// The application handle that commands and tasks receive: the managed states, the async
// runtime, and the way to the window (events, exit requests, navigation). Without a window (in
// tests) events are dropped and exit requests go to the hook set with set_exit_requester.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/shell/file_order.hpp"
#include "desktop/src/shell/runtime.hpp"
#include "desktop/src/shell/serial_lane.hpp"
#include "desktop/src/shell/states.hpp"

namespace linvo::platform {
class Shell;
}

namespace linvo::app::shell {

struct AppConfig {
  std::string identifier = "com.linvo.translation";
  std::string product_name = "灵沃翻译工作台";
  std::string version = "0.1.0";
  std::string window_label = "main";
  int window_width = 1080;
  int window_height = 750;
};

class App {
 public:
  explicit App(AppConfig config = {}, std::size_t workers = 0, std::size_t blocking_threads = 0);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppConfig& config() const { return config_; }
  StateRegistry& states() { return states_; }
  AsyncRuntime& runtime() { return *runtime_; }
  // The order of the calls that write document files and of the reads after them; their tasks
  // run on the runtime's blocking pool.
  FileOrder& file_order() { return *file_order_; }
  // The thread of the sync commands: their bodies run there one at a time, in the window's order
  // of calls, so that the window's thread never waits on a body's disk or database work.
  SerialLane& sync_lane() { return *sync_lane_; }
  // Waits until the calls made so far that may still write have returned (the sync commands
  // queued or under way, then the document writes), or until `deadline`; true when they have.
  // The program's exit waits here so that a save called before the window closed is not cut off.
  bool wait_queued_writes(std::chrono::steady_clock::time_point deadline);

  // The registered state of type T; registered states are never removed.
  template <class T>
  T& state() {
    return *states_.get<T>();
  }

  void attach_shell(platform::Shell* shell) { shell_ = shell; }
  platform::Shell* shell() const { return shell_; }

  // Thread-safe: an event to the front end with a JSON payload; dropped without a window.
  void emit(std::string_view event, const nlohmann::json& payload);
  // The same for a payload already written as JSON text (keys in the writer's order).
  void emit_text(std::string_view event, std::string payload_json);

  // Thread-safe: asks the shell to exit with `code` (the exit request runs first). When the loop
  // can no longer take it, the process ends here with `code`.
  void request_exit(int code);
  void set_exit_requester(std::function<bool(int code)> requester) { exit_requester_ = std::move(requester); }

  // Loop thread: points a window at a URL; false when there is no such window.
  bool navigate(std::string_view label, std::string_view url);

 private:
  AppConfig config_;
  StateRegistry states_;
  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<FileOrder> file_order_;
  // Last of the owned parts: it goes first, running what is queued while the runtime, the order
  // of writes and the states its bodies use are still there.
  std::unique_ptr<SerialLane> sync_lane_;
  platform::Shell* shell_ = nullptr;
  std::function<bool(int)> exit_requester_;
};

// Ends the process at once with `code` after flushing the standard streams; no destructors run
// (other threads may still be working).
[[noreturn]] void end_process(int code);

}  // namespace linvo::app::shell
