/*
 * Guards a token and its generation with a shared mutex: readers copy under a shared lock, while
 * an update replaces both together, so a snapshot never mixes two generations.
 */
#include "desktop/src/agent/model_connector/access.hpp"

namespace linvo::app::agent::model_connector {

AccessSnapshot ConnectorAccess::snapshot() const {
  std::shared_lock lk(mu_);
  return {token_, generation_};
}

std::uint64_t ConnectorAccess::generation() const {
  std::shared_lock lk(mu_);
  return generation_;
}

bool ConnectorAccess::update(std::string token, std::uint64_t generation) {
  std::function<void(std::uint64_t)> watcher;
  {
    std::unique_lock lk(mu_);
    if (generation <= generation_) return false;
    token_ = std::move(token);
    generation_ = generation;
    // Copied under the lock and called after its release, so the watcher can read the new snapshot
    // without deadlocking.
    watcher = watcher_;
  }
  if (watcher) watcher(generation);
  return true;
}

void ConnectorAccess::set_watcher(std::function<void(std::uint64_t)> watcher) {
  std::unique_lock lk(mu_);
  watcher_ = std::move(watcher);
}

bool connector_access_update(ConnectorAccess& access, std::string token, std::uint64_t generation) {
  return access.update(std::move(token), generation);
}

}  // namespace linvo::app::agent::model_connector
