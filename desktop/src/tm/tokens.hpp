#pragma once
// One-time confirmation tokens of the destructive maintenance operations (clear, rebuild) and the
// per-language-pair locks that serialise their confirmations. All in memory, in TmState.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.hpp"
#include "desktop/src/tm/db.hpp"
#include "desktop/src/tm/state.hpp"

namespace linvo::app::tm {

inline constexpr std::int64_t kTmTokenMaxAgeSeconds = 599;  // older entries are dropped
inline constexpr std::size_t kTmTokenCapacity = 128;

inline constexpr std::string_view kTmTokenLockDamaged = "TM 维护令牌锁已损坏";
inline constexpr std::string_view kTmPairLockDamaged = "TM 维护互斥锁已损坏";
inline constexpr std::string_view kTmTokenExpired = "本次检查已过期或已经执行，请重新检查";
inline constexpr std::string_view kTmTokenKindMismatch = "本次检查与操作类型不匹配";
inline constexpr std::string_view kTmTokenStale = "来源或记忆库已变化，请重新检查";

base::Result<std::string> tm_maintenance_issue_token(TmState& state, std::string_view src_lang,
                                                     std::string_view tgt_lang,
                                                     std::int64_t generation,
                                                     TmMaintenanceKind kind);

// A shared handle to the pair lock of the token's language pair; does not consume the token.
base::Result<std::shared_ptr<std::mutex>> tm_maintenance_pair_lock(TmState& state,
                                                                   std::string_view token);

// Consumes the token (whenever present), then checks its kind and the pair's generation.
base::Result<TmMaintenanceToken> tm_maintenance_take_token(TmState& state, std::string_view token,
                                                           TmMaintenanceKind kind,
                                                           TmConnection& conn);

// Drops expired entries, then the oldest beyond the capacity. Call with the token lock held.
void tm_maintenance_prune_tokens(std::unordered_map<std::string, TmMaintenanceToken>& tokens,
                                 std::chrono::steady_clock::time_point now);

}  // namespace linvo::app::tm
