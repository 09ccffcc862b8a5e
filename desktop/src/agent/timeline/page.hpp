#pragma once
// What the agent page's timeline command does, ready for the command table: read the timeline,
// mirror its items into the run log, and answer with the items' JSON array.
//
// The mirror sends each item revision to the run log once. The store would drop a repeated
// "agent:" id anyway, but every listing of a long conversation would still send (and the store
// check) every item again; the mirror remembers, per conversation, the ids it sent for the
// store's current generation, holding only the latest listing's ids for a bounded number of
// recently listed conversations, so it does not grow for the life of the process.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/runlog/store.hpp"
#include "desktop/src/agent/timeline/item.hpp"

namespace linvo::app::agent::timeline {

class TimelineMirror {
 public:
  // Conversations whose mirrored ids are remembered; the least recently listed one is forgotten
  // first (its items are then sent again once, and the store drops them).
  static constexpr std::size_t kConversations = 32;

  // Appends the entries of `items` not yet sent for this conversation and generation, in
  // timeline order, without waiting. Returns how many were sent.
  std::size_t mirror(const runlog::RunLogStore& store, std::uint64_t generation, std::string_view conversation_id,
                     const std::vector<TimelineItem>& items);

  // Test seam: the ids remembered for a conversation.
  std::size_t TEST_remembered(std::string_view conversation_id) const;

 private:
  struct Sent {
    std::uint64_t generation = 0;
    std::unordered_set<std::string> ids;
  };
  mutable std::mutex mu_;
  std::list<std::string> recent_;  // most recently listed first
  std::unordered_map<std::string, Sent> sent_;
};

// The result of the timeline command: "[]" when "agent.sqlite" does not exist; otherwise the
// reader's items mirrored into the run log (under its current generation, asked of the store
// with `runlog_current_generation_wait`, so not on a worker of the async runtime) and written as
// the page's JSON array. An error text of the reader fails the command.
base::Result<std::string> timeline_page_json(const std::filesystem::path& agent_db_path, std::string_view conversation_id,
                                             const runlog::RunLogStore& store, TimelineMirror& mirror);

}  // namespace linvo::app::agent::timeline
