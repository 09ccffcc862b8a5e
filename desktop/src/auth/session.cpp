#include "desktop/src/auth/session.hpp"

#include <future>

namespace linvo::app {

std::optional<std::string> SessionState::access_token() const {
  std::lock_guard lk(mu_);
  if (!session_ || session_->access_token.empty()) return std::nullopt;
  return session_->access_token;
}

std::uint64_t SessionState::access_generation() const {
  std::lock_guard lk(mu_);
  return generation_;
}

void SessionState::set_session(std::optional<CloudSession> session) {
  std::lock_guard lk(mu_);
  session_ = std::move(session);
  ++generation_;
}

void SessionState::set_refresher(SessionRefresher refresher) {
  std::lock_guard lk(mu_);
  refresher_ = std::move(refresher);
}

base::Result<std::string> SessionState::refresh_blocking() {
  std::promise<OwnedPermit> granted;
  auto held = granted.get_future();
  acquire_owned(lock_, [&granted](OwnedPermit p) { granted.set_value(std::move(p)); });
  OwnedPermit permit = held.get();

  SessionRefresher refresher;
  std::optional<CloudSession> current;
  {
    std::lock_guard lk(mu_);
    refresher = refresher_;
    current = session_;
  }
  if (!refresher) return base::Error{"SESSION_REFRESH_UNAVAILABLE"};
  auto renewed = refresher(current);
  if (!renewed.ok()) return std::move(renewed).take_error();
  std::string token = renewed.value().access_token;
  set_session(std::move(renewed.value()));
  if (token.empty()) return base::Error{"SESSION_NO_ACCESS_TOKEN"};
  return token;
}

}  // namespace linvo::app
