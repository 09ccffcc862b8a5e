#pragma once
// The worker's cloud access: the access token and its generation. A token is only ever replaced
// by one of a higher generation, so a late or repeated control line can never roll it back.
// Thread-safe; the lock is held only to copy or replace the pair.
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace linvo::app::agent::model_connector {

struct AccessSnapshot {
  std::string token;
  std::uint64_t generation = 0;
};

class ConnectorAccess {
 public:
  ConnectorAccess(std::string token, std::uint64_t generation)
      : token_(std::move(token)), generation_(generation) {}

  AccessSnapshot snapshot() const;
  std::uint64_t generation() const;
  // Replaces the pair when `generation` is higher; then calls the change watcher (outside the
  // lock) with the new generation. Returns whether it replaced.
  bool update(std::string token, std::uint64_t generation);
  // The one watcher of replacements (the worker wakes its waiting requests with it).
  void set_watcher(std::function<void(std::uint64_t)> watcher);

 private:
  mutable std::shared_mutex mu_;
  std::string token_;
  std::uint64_t generation_;
  std::function<void(std::uint64_t)> watcher_;
};

bool connector_access_update(ConnectorAccess& access, std::string token, std::uint64_t generation);

}  // namespace linvo::app::agent::model_connector
