#pragma once
// Shared enumerations, identifier tables, single-member writers and key tables of the records.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace linvo::app::records {

// Single members in compact text, key and value ("\"slot\":7").
std::string write_archived_at_member(std::optional<std::int64_t> archived_at);  // null when unset
std::string write_passed_member(bool passed);
std::string write_raw_byte_offset_member(std::uint64_t offset);
std::string write_slot_member(std::uint8_t slot);

// Key tables: the keys each reader recognises, in declaration order.
inline constexpr std::array<std::string_view, 3> kEngineApiKeys = {"provider", "model",
                                                                   "maxTokens"};
inline constexpr std::array<std::string_view, 2> kEngineCloudKeys = {"maxTokens", "model"};
inline constexpr std::array<std::string_view, 4> kEngineAcpKeys = {"command", "args",
                                                                   "timeoutSecs", "shareSession"};
inline constexpr std::array<std::string_view, 9> kRunLogEntryKeys = {
    "id", "runId", "kind", "label", "ok", "durationMs", "ts", "error", "payload"};
inline constexpr std::array<std::string_view, 12> kAgentProvenanceKeys = {
    "eventId",       "chainId",      "executionId",         "attemptNo",
    "driverVersion", "driverDigest", "logicalModelCallIds", "permissionDecisions",
    "toolCallId",    "operationId",  "mcpToolResultHandles", "recoverySource"};

// Position of `key` in a key table (exact, case-sensitive), or nullopt for a key to skip.
template <std::size_t N>
std::optional<std::size_t> match_key(const std::array<std::string_view, N>& table,
                                     std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (table[i] == key) return i;
  return std::nullopt;
}

}  // namespace linvo::app::records
