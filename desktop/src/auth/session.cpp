/*
 * Guards the process's account session with two locks. The mutex covers short reads and writes of
 * the fields, while the one-permit async lock serializes whole renewals, which may wait on the
 * cloud. A renewal takes the permit, copies what it needs, calls the refresher without the mutex
 * and stores the result through set_session.
 */
#include "desktop/src/auth/session.hpp"

#include <future>

namespace linvo::app::auth {

std::optional<std::string> SessionState::access_token() const {
  std::lock_guard lk(mu_);
  if (poisoned_ || !session_ || session_->access_token.empty()) return std::nullopt;
  return session_->access_token;
}

base::Result<std::optional<CloudSession>> SessionState::session() const {
  std::lock_guard lk(mu_);
  if (poisoned_) return base::Error{"AUTH_SESSION_STATE_POISONED"};
  return session_;
}

std::optional<std::pair<std::string, std::uint64_t>> SessionState::access_with_generation() const {
  std::lock_guard lk(mu_);
  if (poisoned_ || !session_ || session_->access_token.empty()) return std::nullopt;
  return std::make_pair(session_->access_token, generation_);
}

void SessionState::poison() {
  std::lock_guard lk(mu_);
  poisoned_ = true;
}

bool SessionState::poisoned() const {
  std::lock_guard lk(mu_);
  return poisoned_;
}

std::uint64_t SessionState::access_generation() const {
  std::lock_guard lk(mu_);
  return generation_;
}

void SessionState::set_session(std::optional<CloudSession> session) {
  std::lock_guard lk(mu_);
  session_ = std::move(session);
  poisoned_ = false;
  // Counts logouts and renewals too, so a caller can tell that a token it read earlier belongs to
  // a replaced session.
  ++generation_;
}

void SessionState::set_refresher(SessionRefresher refresher) {
  std::lock_guard lk(mu_);
  refresher_ = std::move(refresher);
}

bool SessionState::has_refresher() const {
  std::lock_guard lk(mu_);
  return static_cast<bool>(refresher_);
}

base::Result<std::string> SessionState::refresh_blocking() {
  // Turns the callback of acquire_owned into a blocking wait. The permit is then a local, so every
  // return below releases it.
  std::promise<shell::OwnedPermit> granted;
  auto held = granted.get_future();
  shell::acquire_owned(lock_, [&granted](shell::OwnedPermit p) { granted.set_value(std::move(p)); });
  shell::OwnedPermit permit = held.get();

  SessionRefresher refresher;
  std::optional<CloudSession> current;
  {
    // The copies let the refresher run without mu_, which is not recursive: the calls to poisoned,
    // poison and set_session below lock it again.
    std::lock_guard lk(mu_);
    refresher = refresher_;
    current = session_;
  }
  if (!refresher) return base::Error{"SESSION_REFRESH_UNAVAILABLE"};
  if (poisoned()) return base::Error{"AUTH_SESSION_STATE_POISONED"};
  base::Result<CloudSession> renewed = base::Error{""};
  try {
    renewed = refresher(current);
  } catch (...) {
    // The permit is released by its owner on the way out; the session itself is suspect.
    poison();
    return base::Error{"AUTH_SESSION_STATE_POISONED"};
  }
  // An error that is returned, unlike a throw, leaves the held session and its generation as they
  // were.
  if (!renewed.ok()) return std::move(renewed).take_error();
  std::string token = renewed.value().access_token;
  set_session(std::move(renewed.value()));
  // The renewed session is already stored here, so the old one is gone even though the call fails.
  if (token.empty()) return base::Error{"SESSION_NO_ACCESS_TOKEN"};
  return token;
}

}  // namespace linvo::app::auth
