#pragma once
// The managed translation-memory state: the path of "tm.sqlite" and the in-memory maintenance
// tokens and per-language-pair locks. No connection is held here; every operation opens its own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace linvo::app::tm {

enum class TmMaintenanceKind : std::uint8_t { Rebuild = 0, Clear = 1 };

struct TmMaintenanceToken {
  std::string source_lang;
  std::string target_lang;
  std::int64_t generation = 0;
  TmMaintenanceKind kind = TmMaintenanceKind::Clear;
  std::chrono::steady_clock::time_point issued_at;
  std::uint64_t sequence = 0;
};

// The clocks the token store reads; tests inject their own.
struct TmClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
  std::function<std::chrono::system_clock::time_point()> wall_now;
  static TmClock system();
};

// A mutex with a "damaged" mark, set when a holder leaves its critical section by an exception;
// the mark is never cleared (the map behind it may be half-updated).
struct TmMarkedMutex {
  std::mutex mutex;
  std::atomic<bool> damaged{false};
};

struct TmState {
  std::string db_path;

  TmClock clock;
  TmMarkedMutex token_lock;
  std::unordered_map<std::string, TmMaintenanceToken> tokens;  // behind token_lock
  std::atomic<std::uint64_t> token_counter{0};
  TmMarkedMutex pair_lock_map_lock;
  std::map<std::string, std::shared_ptr<std::mutex>> pair_locks;  // behind pair_lock_map_lock
};

// Builds the state for the database path; nothing is opened.
std::shared_ptr<TmState> tm_state_new(std::string db_path, TmClock clock = TmClock::system());

// The translation-memory step of the start-up hook: the state for "tm.sqlite" inside the
// application data directory. The file is neither opened nor created; this cannot fail.
std::shared_ptr<TmState> tm_setup_state(const std::filesystem::path& app_data_dir);

}  // namespace linvo::app::tm
