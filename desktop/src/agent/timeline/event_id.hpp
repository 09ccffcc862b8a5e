#pragma once
// Stable identifiers of timeline items: the same kind word and key give the same id in every
// read and every process, so the front end and the run log can follow an item across reads.
#include <string>
#include <string_view>

namespace linvo::app::agent::timeline {

// "acl-" + the version-5 UUID (URL namespace) of "urn:linvo:timeline:" + kind + ":" + key.
std::string timeline_event_id(std::string_view kind, std::string_view key);

}  // namespace linvo::app::agent::timeline
