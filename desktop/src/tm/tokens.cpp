/*
 * Keeps short-lived, single-use tokens in a map inside TmState, each recording a language pair, an
 * operation kind and the generation it was issued for. Issuing adds an entry, the pair-lock lookup
 * only reads it, and taking removes it, so the pair lock has to be asked for before the token is
 * taken. All three prune the map first, under the token lock, and refuse to work once that lock is
 * marked damaged.
 */
#include "desktop/src/tm/tokens.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "desktop/src/tm/maintenance.hpp"

namespace linvo::app::tm {

using base::Error;
using base::Result;

namespace {

// Holds a marked mutex; leaving the scope by an exception marks it damaged.
class MarkedGuard {
 public:
  explicit MarkedGuard(TmMarkedMutex& m)
      : m_(m), lock_(m.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~MarkedGuard() {
    // Compared with the count at construction, so a guard created while another exception is
    // already unwinding does not mark the mutex by mistake. An Error returned normally marks
    // nothing. The body runs before lock_ is destroyed, so the flag is set while the mutex is
    // still held.
    if (std::uncaught_exceptions() > exceptions_) m_.damaged.store(true);
  }
  bool damaged() const { return m_.damaged.load(); }

 private:
  TmMarkedMutex& m_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

Error text_error(std::string_view t) { return Error{std::string(t)}; }

std::string pair_lock_key(std::string_view src_lang, std::string_view tgt_lang) {
  std::string key(src_lang);
  // The separator keeps pairs such as "a" + "bc" and "ab" + "c" from sharing a key.
  key.push_back('\x01');
  key.append(tgt_lang);
  return key;
}

}  // namespace

void tm_maintenance_prune_tokens(std::unordered_map<std::string, TmMaintenanceToken>& tokens,
                                 std::chrono::steady_clock::time_point now) {
  for (auto it = tokens.begin(); it != tokens.end();) {
    const auto age =
        std::chrono::duration_cast<std::chrono::seconds>(now - it->second.issued_at).count();
    // The age is cut to whole seconds, so an entry 599.9 s old counts as 599 and stays; it goes at
    // 600 s.
    if (age > kTmTokenMaxAgeSeconds)
      it = tokens.erase(it);
    else
      ++it;
  }
  if (tokens.size() >= kTmTokenCapacity) {
    std::vector<std::pair<std::uint64_t, std::string>> order;
    order.reserve(tokens.size());
    for (const auto& [text, rec] : tokens) order.emplace_back(rec.sequence, text);
    std::sort(order.begin(), order.end());
    // Leaves one place free for the token about to be issued: 128 entries give 128 - 127 = 1 to
    // drop, the lowest sequence first.
    std::size_t drop = tokens.size() - (kTmTokenCapacity - 1);
    for (std::size_t i = 0; i < drop; ++i) tokens.erase(order[i].second);
  }
}

Result<std::string> tm_maintenance_issue_token(TmState& state, std::string_view src_lang,
                                               std::string_view tgt_lang, std::int64_t generation,
                                               TmMaintenanceKind kind) {
  const std::uint64_t sequence = state.token_counter.fetch_add(1) + 1;
  const auto wall = state.clock.wall_now();
  const auto since_epoch = wall.time_since_epoch();
  if (since_epoch.count() < 0) return Error{"TM_CLOCK:system time is before the Unix epoch"};
  const auto nanos =
      std::chrono::duration_cast<std::chrono::duration<__int128, std::nano>>(since_epoch).count();
  // Decimal of the full nanosecond value.
  std::string digits;
  {
    unsigned __int128 v = static_cast<unsigned __int128>(nanos);
    // std::to_string takes no 128-bit integer, so digits are collected from the lowest up and then
    // reversed; do-while still yields "0" for zero.
    do {
      digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
      v /= 10;
    } while (v != 0);
    std::reverse(digits.begin(), digits.end());
  }
  // The sequence keeps tokens distinct even when two calls read the same wall time.
  std::string token = "tm-" + digits + "-" + std::to_string(sequence);

  MarkedGuard guard(state.token_lock);
  if (guard.damaged()) return text_error(kTmTokenLockDamaged);
  const auto now = state.clock.monotonic_now();
  tm_maintenance_prune_tokens(state.tokens, now);
  state.tokens[token] = TmMaintenanceToken{std::string(src_lang), std::string(tgt_lang),
                                           generation, kind, now, sequence};
  return token;
}

Result<std::shared_ptr<std::mutex>> tm_maintenance_pair_lock(TmState& state,
                                                             std::string_view token) {
  std::string key;
  {
    MarkedGuard guard(state.token_lock);
    if (guard.damaged()) return text_error(kTmTokenLockDamaged);
    tm_maintenance_prune_tokens(state.tokens, state.clock.monotonic_now());
    auto it = state.tokens.find(std::string(token));
    if (it == state.tokens.end()) return text_error(kTmTokenExpired);
    // The key is copied out so that the token lock is released before the map's lock is taken; the
    // two are never held together here.
    key = pair_lock_key(it->second.source_lang, it->second.target_lang);
  }
  MarkedGuard guard(state.pair_lock_map_lock);
  if (guard.damaged()) return text_error(kTmPairLockDamaged);
  auto& slot = state.pair_locks[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

Result<TmMaintenanceToken> tm_maintenance_take_token(TmState& state, std::string_view token,
                                                     TmMaintenanceKind kind, TmConnection& conn) {
  MarkedGuard guard(state.token_lock);
  if (guard.damaged()) return text_error(kTmTokenLockDamaged);
  tm_maintenance_prune_tokens(state.tokens, state.clock.monotonic_now());
  auto it = state.tokens.find(std::string(token));
  if (it == state.tokens.end()) return text_error(kTmTokenExpired);
  TmMaintenanceToken rec = std::move(it->second);
  // Erased before the checks, so a wrong kind, a changed generation or a failed generation read
  // also uses the token up.
  state.tokens.erase(it);
  if (rec.kind != kind) return text_error(kTmTokenKindMismatch);
  LINVO_ASSIGN_OR_RETURN(auto gen, tm_language_generation(conn, rec.source_lang, rec.target_lang));
  if (gen != rec.generation) return text_error(kTmTokenStale);
  return rec;
}

}  // namespace linvo::app::tm
