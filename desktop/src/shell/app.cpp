#include "desktop/src/shell/app.hpp"

#include <cstdio>
#include <cstdlib>

#include "desktop/src/shell/command.hpp"
#include "platform/shell.hpp"

namespace linvo::app {

App::App(AppConfig config, std::size_t workers, std::size_t blocking_threads)
    : config_(std::move(config)), runtime_(std::make_unique<AsyncRuntime>(workers, blocking_threads)) {}

App::~App() = default;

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

}  // namespace linvo::app
