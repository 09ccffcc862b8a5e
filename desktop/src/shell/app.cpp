#include "desktop/src/shell/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "desktop/src/shell/command.hpp"
#include "engine/src/parallel_read.hpp"
#include "platform/shell.hpp"

namespace linvo::app::shell {

namespace {

// The ticket of each program's pool handed to the document engine (engine/src/parallel_read.hpp).
std::mutex& piece_tickets_mutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<const App*, std::uint64_t>& piece_tickets() {
  static std::unordered_map<const App*, std::uint64_t> tickets;
  return tickets;
}

}  // namespace

App::App(AppConfig config, std::size_t workers, std::size_t blocking_threads)
    : config_(std::move(config)),
      runtime_(std::make_unique<AsyncRuntime>(workers, blocking_threads)),
      file_order_(std::make_unique<FileOrder>(
          [runtime = runtime_.get()](std::function<void()> task) { runtime->spawn_blocking(std::move(task)); })),
      sync_lane_(std::make_unique<SerialLane>("sync-commands")) {
  // A large document is read, checked and answered in pieces: on the blocking pool's threads,
  // beside the thread of the command, instead of threads of the engine's own.
  const std::uint64_t ticket = engine::use_piece_threads(
      [runtime = runtime_.get()](std::function<void()> task) { runtime->spawn_blocking(std::move(task)); });
  std::lock_guard lock(piece_tickets_mutex());
  piece_tickets()[this] = ticket;
}

App::~App() {
  // The sync commands still queued run now, before the engine loses the pool's threads.
  sync_lane_.reset();
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(piece_tickets_mutex());
    auto it = piece_tickets().find(this);
    if (it != piece_tickets().end()) {
      ticket = it->second;
      piece_tickets().erase(it);
    }
  }
  // Before the pool goes: the engine goes back to its own threads.
  engine::clear_piece_threads(ticket);
}

bool App::wait_queued_writes(std::chrono::steady_clock::time_point deadline) {
  // The lane first: a sync call still queued may hold back the hand-off of a document write.
  return sync_lane_->wait_idle(deadline) && file_order_->wait_writes(deadline);
}

void App::emit(std::string_view event, const nlohmann::json& payload) {
  if (!shell_) return;
  auto text = reply_json(payload);
  if (!text) return;
  shell_->emit(std::string(event), std::move(*text));
}

void App::emit_text(std::string_view event, std::string payload_json) {
  if (shell_) shell_->emit(std::string(event), std::move(payload_json));
}

void App::request_exit(int code) {
  if (exit_requester_) {
    if (!exit_requester_(code)) end_process(code);
    return;
  }
  if (shell_ && shell_->request_exit(code)) return;
  end_process(code);
}

bool App::navigate(std::string_view label, std::string_view url) {
  return shell_ && shell_->navigate(label, url);
}

void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace linvo::app::shell
