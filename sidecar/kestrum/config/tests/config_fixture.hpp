/*
 * Gives a test its own folder, environment and log collector, and leaves the loader caches empty
 * before and after it. Member order in ConfigTest carries the design: tmp_ comes first because
 * env_ is built from its path, and all members outlive the destructor body. The log lines sit in
 * one static store, so only one LogCapture should be active at a time.
 */
#pragma once
// A state folder with a config.yaml that the loaders find through KESTRUM_CONFIG_PATH, an
// isolated environment, empty caches, and the configuration log lines collected.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/config/tests/test_support.hpp"

namespace kestrum::config::testing {

// Ends in a newline, so further top-level sections can be appended directly.
inline constexpr const char* kSandbox = "sandbox:\n  use: kestrum.sandbox.local:LocalSandboxProvider\n";

class LogCapture {
 public:
  LogCapture() { prev_ = set_config_log_sink(&LogCapture::sink); clear(); }
  ~LogCapture() { set_config_log_sink(prev_); }
  // Returns a copy made under the lock, which lets contains search without holding it.
  static std::vector<std::string> lines() {
    std::lock_guard lock(mu());
    return store();
  }
  static void clear() {
    std::lock_guard lock(mu());
    store().clear();
  }
  static bool contains(const std::string& part) {
    for (const auto& l : lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  // Static, so that its plain address can be installed as the sink; the level is dropped and only
  // the text is kept.
  static void sink(int, std::string_view m) {
    std::lock_guard lock(mu());
    store().emplace_back(m);
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& store() {
    static std::vector<std::string> s;
    return s;
  }
  ConfigLogSink prev_;
};

class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest()
      : env_(ScopedEnvironment::Vars{{"KESTRUM_CONFIG_PATH", (tmp_.path() / "config.yaml").string()},
                                     {"KESTRUM_PROJECT_ROOT", tmp_.str()},
                                     {"KESTRUM_HOME", tmp_.str()}}) {
    reset_app_config();
    reset_extensions_config();
  }
  // Runs while env_ and tmp_ still exist, so the caches are emptied before the folder they were
  // read from goes away.
  ~ConfigTest() override {
    reset_app_config();
    reset_extensions_config();
  }
  void write_config(const std::string& text) { write_text(tmp_.path() / "config.yaml", text); }
  std::filesystem::path config_path() const { return tmp_.path() / "config.yaml"; }
  MapEnvironment& env() { return env_.env(); }

  TempDir tmp_;
  ScopedEnvironment env_;
  LogCapture log_;
};

}  // namespace kestrum::config::testing
