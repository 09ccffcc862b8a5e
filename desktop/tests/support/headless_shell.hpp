#pragma once
// A window for the tests of the commands: what is posted runs at once, and there is no page, no
// dialog and no browser. Each test says what becomes of the events by its own `emit`.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace linvo::app::testing {

class HeadlessShell : public platform::Shell {
 public:
  int run() override { return 0; }
  void post(std::function<void()> fn) override { fn(); }
  bool request_exit(int) override { return true; }
  bool navigate(std::string_view, std::string_view) override { return false; }
  std::optional<std::string> open_file_dialog(const platform::DialogOptions&) override { return std::nullopt; }
  std::optional<std::string> save_file_dialog(const platform::DialogOptions&) override { return std::nullopt; }
  bool open_url(std::string_view) override { return false; }
  void snapshot_png(std::string, std::function<void(bool)> done) override { done(false); }
};

}  // namespace linvo::app::testing
