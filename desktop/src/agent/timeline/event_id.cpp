#include "desktop/src/agent/timeline/event_id.hpp"

#include "base/random.hpp"

namespace linvo::app::agent::timeline {

std::string timeline_event_id(std::string_view kind, std::string_view key) {
  std::string name = "urn:linvo:timeline:";
  name.append(kind).append(":").append(key);
  return "acl-" + base::uuid_v5(base::kUuidNamespaceUrl, name);
}

}  // namespace linvo::app::agent::timeline
