/*
 * Keeps sessions in a map behind one mutex and applies the age and count limits without a timer:
 * inserts and lookups prune first, using the time their caller passes in.
 */
#include "desktop/src/agent/mcp_server/sessions.hpp"

#include <limits>

namespace linvo::app::agent::mcp_server {

namespace {

// Clamps where plain signed subtraction would overflow: a negative b can only pass the maximum, a
// positive b only the minimum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

}  // namespace

void mcp_sessions_prune(McpSessionMap& sessions, std::int64_t now_ms) {
  for (auto it = sessions.begin(); it != sessions.end();) {
    // A session created at 0 survives at 1799999 and goes at 1800000; one created after now_ms has
    // a negative age and stays.
    if (saturating_sub(now_ms, it->second.created_at_ms) >= kSessionLifetimeMs)
      it = sessions.erase(it);
    else
      ++it;
  }
  // With 512 stored one goes, leaving 511 and room for the entry insert() adds.
  while (sessions.size() >= kSessionCap) {
    // The map is ordered by id, so the first of the oldest is the smaller id on a tie.
    auto oldest = sessions.begin();
    for (auto it = sessions.begin(); it != sessions.end(); ++it)
      if (it->second.created_at_ms < oldest->second.created_at_ms) oldest = it;
    sessions.erase(oldest);
  }
}

void McpSessionStore::insert(const std::string& id, McpSession session, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  mcp_sessions_prune(sessions_, now_ms);
  sessions_[id] = std::move(session);
}

std::optional<McpSession> McpSessionStore::lookup(const std::string& id, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  mcp_sessions_prune(sessions_, now_ms);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

bool McpSessionStore::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  return sessions_.erase(id) > 0;
}

std::size_t McpSessionStore::size() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace linvo::app::agent::mcp_server
