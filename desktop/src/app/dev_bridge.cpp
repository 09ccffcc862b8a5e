/*
 * Matches waiting requests to later answers through one mutex-guarded map of promises, keyed by
 * request id.
 */
#include "desktop/src/app/dev_bridge.hpp"

#include <map>
#include <mutex>

namespace linvo::app {

namespace {

struct DevBridgeRegistry {
  std::mutex mu;
  std::map<std::string, std::promise<std::string>> pending;
};

DevBridgeRegistry& dev_bridge() {
  static DevBridgeRegistry r;
  return r;
}

}  // namespace

std::future<std::string> dev_bridge_register(const std::string& id) {
  auto& r = dev_bridge();
  std::lock_guard lk(r.mu);
  std::promise<std::string> p;
  auto f = p.get_future();
  // Registering a pending id again drops the earlier promise, so its future fails with
  // broken_promise.
  r.pending[id] = std::move(p);
  return f;
}

void dev_bridge_result(const std::string& id, std::string out) {
  auto& r = dev_bridge();
  std::lock_guard lk(r.mu);
  auto it = r.pending.find(id);
  if (it == r.pending.end()) return;
  // A receiver that is gone simply never reads the value.
  it->second.set_value(std::move(out));
  // Erasing makes a repeated answer find nothing; a second set_value would throw.
  r.pending.erase(it);
}

}  // namespace linvo::app
