#pragma once
// The one view of the environment that every "$VAR" lookup and every settings read of the
// sidecar goes through. Secrets handed to the sidecar (the MCP authorization header, tokens) can
// live in its in-memory layer: they resolve for the configuration loaders but never enter the
// process environment, so no child process (the agent's host shell) inherits them.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::config {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value (set and possibly empty), or nullopt when unset.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  // Sets the variable for lookups through this view.
  virtual void set(std::string_view name, std::string value) = 0;
  virtual void unset(std::string_view name) = 0;
  // The value trimmed of ASCII white space; nullopt when unset or blank.
  std::optional<std::string> get_trimmed(std::string_view name) const;
  // The value when set and non-empty (untrimmed).
  std::optional<std::string> get_non_empty(std::string_view name) const;
};

// The process environment under an in-memory layer. `set` writes the layer only; `export_var`
// also writes the process environment (for paths that child processes must see). Lookups consult
// the layer first. Safe to use from several threads.
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override;
  void set(std::string_view name, std::string value) override;
  void unset(std::string_view name) override;  // from the layer and the process
  void export_var(std::string_view name, const std::string& value);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::optional<std::string>, std::less<>> layer_;  // nullopt: unset here
};

// A self-contained environment (tests, documents rendered from a given environment).
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)) {}
  std::optional<std::string> get(std::string_view name) const override;
  void set(std::string_view name, std::string value) override;
  void unset(std::string_view name) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> vars_;
};

// The process-wide view (a ProcessEnvironment).
ProcessEnvironment& process_environment();

// The view the configuration loaders read: the process view unless a test or a scoped caller
// installed another. Returns the previous one. nullptr restores the process view.
Environment& current_environment();
Environment* set_current_environment(Environment* env);

}  // namespace kestrum::config
