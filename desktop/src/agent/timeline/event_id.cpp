#include "desktop/src/agent/timeline/event_id.hpp"

#include <mutex>
#include <unordered_map>

#include "base/random.hpp"

namespace linvo::app::agent::timeline {
namespace {

// The ids made before, by name. The page reads a conversation's timeline again at every turn's
// end, and each read names every item of every earlier turn again: a SHA-1 each, a tenth of a
// read's event pass. Bounded by the names' and ids' bytes: past the bound it starts again empty;
// a long name (a call id made from a tool call's whole text) is not kept.
class EventIdMemo {
 public:
  static constexpr std::size_t kMaxBytes = std::size_t{4} << 20;
  static constexpr std::size_t kMaxName = 512;

  std::string id(const std::string& name) {
    if (name.size() > kMaxName) return make(name);
    {
      std::lock_guard lock(mu_);
      if (auto it = ids_.find(name); it != ids_.end()) return it->second;
    }
    std::string made = make(name);
    std::lock_guard lock(mu_);
    const std::size_t bytes = name.size() + made.size() + kPerEntry;
    if (bytes_ + bytes > kMaxBytes) {
      ids_.clear();
      bytes_ = 0;
    }
    if (ids_.emplace(name, made).second) bytes_ += bytes;
    return made;
  }

 private:
  static constexpr std::size_t kPerEntry = 96;  // the node, its hash and two string headers
  static std::string make(const std::string& name) { return "acl-" + base::uuid_v5(base::kUuidNamespaceUrl, name); }

  std::mutex mu_;
  std::unordered_map<std::string, std::string> ids_;
  std::size_t bytes_ = 0;
};

EventIdMemo& event_id_memo() {
  static EventIdMemo memo;
  return memo;
}

}  // namespace

std::string timeline_event_id(std::string_view kind, std::string_view key) {
  std::string name = "urn:linvo:timeline:";
  name.append(kind).append(":").append(key);
  return event_id_memo().id(name);
}

}  // namespace linvo::app::agent::timeline
