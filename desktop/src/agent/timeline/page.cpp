/*
 * Turns one conversation's timeline into the page's JSON and, on the way, passes item revisions
 * not yet sent on to the run log. The read comes first, so a reader error returns before the
 * mirror's memory or the log is touched. The JSON holds the full listing, whatever the mirror
 * skipped.
 */
#include "desktop/src/agent/timeline/page.hpp"

#include <algorithm>
#include <system_error>

#include "desktop/src/agent/timeline/reader.hpp"

namespace linvo::app::agent::timeline {

std::size_t TimelineMirror::mirror(const runlog::RunLogStore& store, std::uint64_t generation, std::string_view conversation_id,
                                   const std::vector<TimelineItem>& items) {
  std::unordered_set<std::string> listed;
  std::vector<runlog::RunLogEntry> to_send;
  {
    // The lock covers only the bookkeeping; the appends run after its release, so ids count as
    // sent slightly before their entries go out.
    std::lock_guard lock(mu_);
    const std::string key(conversation_id);
    auto it = sent_.find(key);
    // A changed generation makes the remembered ids useless, so every item is sent again.
    const bool known = it != sent_.end() && it->second.generation == generation;
    for (const auto& item : items) {
      std::string id = "agent:" + item.eventId + ":" + std::to_string(item.revision);
      if (!(known && it->second.ids.count(id))) to_send.push_back(timeline_item_to_run_log_entry(item));
      listed.insert(std::move(id));
    }
    // Only this listing's ids are kept: an older revision never comes back, because revisions
    // only grow.
    sent_[key] = Sent{generation, std::move(listed)};
    recent_.remove(key);
    recent_.push_front(key);
    // The current key is already at the front, so a 33rd conversation evicts the back one, never
    // itself.
    while (recent_.size() > kConversations) {
      sent_.erase(recent_.back());
      recent_.pop_back();
    }
  }
  for (auto& e : to_send) runlog::runlog_append(store, std::move(e), generation);
  // Moving the entries out leaves the vector's size unchanged.
  return to_send.size();
}

std::size_t TimelineMirror::TEST_remembered(std::string_view conversation_id) const {
  std::lock_guard lock(mu_);
  const auto it = sent_.find(std::string(conversation_id));
  return it == sent_.end() ? 0 : it->second.ids.size();
}

base::Result<std::string> timeline_page_json(const std::filesystem::path& agent_db_path, std::string_view conversation_id,
                                             const runlog::RunLogStore& store, TimelineMirror& mirror) {
  std::error_code ec;
  // With `ec`, a failed status check yields false instead of throwing, so it also answers "[]".
  if (!std::filesystem::exists(agent_db_path, ec)) return std::string("[]");
  LINVO_ASSIGN_OR_RETURN(auto items, conversation_timeline_read(agent_db_path, conversation_id));
  const std::uint64_t generation = runlog::runlog_current_generation_wait(store);
  mirror.mirror(store, generation, conversation_id, items);
  return timeline_items_json(items);
}

}  // namespace linvo::app::agent::timeline
