#pragma once
// The cloud account session held by the process (a managed state): the optional session with its
// access token behind a one-permit async lock, which login, refresh, logout and the agent start
// take. The cloud-account module installs the refresher that renews a session with the cloud.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "desktop/src/shell/async_semaphore.hpp"

namespace linvo::app::auth {

struct CloudSession {
  std::string access_token{};
  std::string refresh_token{};
  std::string user_id{};
  std::string phone_masked{};
};

// Renews the session with the cloud; gets the session held (none when logged out).
using SessionRefresher = std::function<base::Result<CloudSession>(const std::optional<CloudSession>& current)>;

class SessionState {
 public:
  // The access token, when there is a session whose token is not empty. Does not take the async
  // lock; a poisoned slot counts as empty.
  std::optional<std::string> access_token() const;
  // The session held, or none; "AUTH_SESSION_STATE_POISONED" while the slot is poisoned.
  base::Result<std::optional<CloudSession>> session() const;
  // The token together with its generation, read in one step (none without a token).
  std::optional<std::pair<std::string, std::uint64_t>> access_with_generation() const;
  // A task that fails midway through a change of the session (it throws) poisons the slot: the
  // half-changed session must not be used. Readers then see no session until a login or logout
  // replaces it whole (set_session clears the poison).
  void poison();
  bool poisoned() const;
  // Raised by every change of the session.
  std::uint64_t access_generation() const;

  // Replaces the session (login, logout). Callers hold the session lock.
  void set_session(std::optional<CloudSession> session);
  void set_refresher(SessionRefresher refresher);
  bool has_refresher() const;

  // Renews the session under the session lock and returns its new access token. Blocks until
  // the lock is free and the refresher has answered: run it on the blocking pool. Errors: the
  // refresher's, "SESSION_REFRESH_UNAVAILABLE" without one, "SESSION_NO_ACCESS_TOKEN" when the
  // renewed session has an empty token.
  base::Result<std::string> refresh_blocking();

  // The one-permit async lock over the session.
  const std::shared_ptr<shell::AsyncSemaphore>& lock() const { return lock_; }

 private:
  mutable std::mutex mu_;  // guards the fields below; never held across a wait
  std::optional<CloudSession> session_;
  std::uint64_t generation_ = 0;
  bool poisoned_ = false;
  SessionRefresher refresher_;
  std::shared_ptr<shell::AsyncSemaphore> lock_ = std::make_shared<shell::AsyncSemaphore>(1);
};

}  // namespace linvo::app::auth
