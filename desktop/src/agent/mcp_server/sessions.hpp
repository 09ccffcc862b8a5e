#pragma once
// The endpoint's session store: id -> the caller token bound at "initialize" and the creation
// time. A session lives 30 minutes from its creation (use does not extend it) and the store
// holds at most 512; pruning drops the expired, then the oldest while 512 or more remain.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace linvo::app::agent::mcp_server {

inline constexpr std::int64_t kSessionLifetimeMs = 1'800'000;
inline constexpr std::size_t kSessionCap = 512;

struct McpSession {
  std::optional<std::string> scope_token;
  std::int64_t created_at_ms = 0;
};

using McpSessionMap = std::map<std::string, McpSession>;

// The caller holds the store's lock.
void mcp_sessions_prune(McpSessionMap& sessions, std::int64_t now_ms);

// The map behind its one lock, held only for prune-and-insert, prune-and-lookup and removal.
class McpSessionStore {
 public:
  // Prunes at `now_ms`, then stores the session created at `created_ms`.
  void insert(const std::string& id, McpSession session, std::int64_t now_ms);
  // Prunes at `now_ms`, then copies the session of `id` (the lookup does not refresh it).
  std::optional<McpSession> lookup(const std::string& id, std::int64_t now_ms);
  // No pruning: an expired session still stored is removed like any other.
  bool remove(const std::string& id);
  std::size_t size();

 private:
  std::mutex mu_;
  McpSessionMap sessions_;
};

}  // namespace linvo::app::agent::mcp_server
