/*
 * Answers lookups of named variables from a lock-guarded map, from the process environment beneath
 * such a map, or from whichever view is currently installed. The trimmed and non-empty getters
 * build on the virtual get, so they behave alike for both kinds of view. Installing a view swaps
 * one atomic pointer that current_environment reads on each call, with null standing for the
 * process view.
 */
#include "sidecar/kestrum/config/environment.hpp"

#include <atomic>
#include <cstdlib>

namespace kestrum::config {

namespace {
std::string_view trim_ascii(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Not owned: an installed view must outlive its installation and any reference current_environment
// has handed out.
std::atomic<Environment*> g_current{nullptr};
}  // namespace

std::optional<std::string> Environment::get_trimmed(std::string_view name) const {
  auto v = get(name);
  if (!v) return std::nullopt;
  auto t = trim_ascii(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> Environment::get_non_empty(std::string_view name) const {
  auto v = get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
  std::lock_guard lock(mu_);
  // A layer entry hides the process variable of the same name, even when its value is empty.
  if (auto it = layer_.find(name); it != layer_.end()) return it->second;
  // getenv is read under the same lock as our own setenv calls.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void ProcessEnvironment::set(std::string_view name, std::string value) {
  std::lock_guard lock(mu_);
  layer_.insert_or_assign(std::string(name), std::optional<std::string>(std::move(value)));
}

void ProcessEnvironment::unset(std::string_view name) {
  std::lock_guard lock(mu_);
  // Both places are cleared, otherwise the process value would show through once the layer entry
  // is gone.
  layer_.erase(std::string(name));
  ::unsetenv(std::string(name).c_str());
}

void ProcessEnvironment::export_var(std::string_view name, const std::string& value) {
  std::lock_guard lock(mu_);
  // get consults the layer first, so an older entry left there would hide the exported value.
  layer_.erase(std::string(name));
  ::setenv(std::string(name).c_str(), value.c_str(), 1);
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  std::lock_guard lock(mu_);
  if (auto it = vars_.find(name); it != vars_.end()) return it->second;
  return std::nullopt;
}

void MapEnvironment::set(std::string_view name, std::string value) {
  std::lock_guard lock(mu_);
  vars_.insert_or_assign(std::string(name), std::move(value));
}

void MapEnvironment::unset(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
}

ProcessEnvironment& process_environment() {
  static ProcessEnvironment* env = new ProcessEnvironment();  // never destroyed: used at exit
  return *env;
}

Environment& current_environment() {
  Environment* e = g_current.load(std::memory_order_acquire);
  return e ? *e : process_environment();
}

Environment* set_current_environment(Environment* env) {
  return g_current.exchange(env, std::memory_order_acq_rel);
}

}  // namespace kestrum::config
