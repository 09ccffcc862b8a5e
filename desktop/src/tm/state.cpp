/*
 * Assembles the shared state from a database path and a pair of clocks.
 */
#include "desktop/src/tm/state.hpp"

namespace linvo::app::tm {

TmClock TmClock::system() {
  // The steady clock does not jump when the system time is changed, so differences between its
  // readings stay meaningful.
  return TmClock{[] { return std::chrono::steady_clock::now(); },
                 [] { return std::chrono::system_clock::now(); }};
}

std::shared_ptr<TmState> tm_state_new(std::string db_path, TmClock clock) {
  auto s = std::make_shared<TmState>();
  s->db_path = std::move(db_path);
  s->clock = std::move(clock);
  return s;
}

std::shared_ptr<TmState> tm_setup_state(const std::filesystem::path& app_data_dir) {
  return tm_state_new((app_data_dir / "tm.sqlite").string());
}

}  // namespace linvo::app::tm
