#include "desktop/src/agent/staging/handle_check.hpp"

#include "base/hash.hpp"
#include "desktop/src/agent/staging/store.hpp"

namespace linvo::app::agent::staging {

namespace {
constexpr std::string_view kPrefix = "INGEST_STAGED_HANDLE_INVALID: ";
}  // namespace

base::Result<StagedHandleHash> ingest_staged_handle_check(const std::filesystem::path& db_path,
                                                          std::string_view conversation_id, std::string_view handle) {
  // The load's own text is not passed on: unknown handles, handles of other conversations and
  // unavailable rows look alike to the agent.
  auto f = staged_file_load_for_conversation(db_path, conversation_id, handle);
  if (!f) return base::Error{std::string(kPrefix) + "未知或不属于本会话的 file_handle"};
  if (f->state != "SEALED" && f->state != "PINNED")
    return base::Error{std::string(kPrefix) + "handle 状态 " + f->state + " 不可绑定(需 SEALED/PINNED)"};
  auto bytes = staged_file_hash_check(*f);
  if (!bytes) return base::Error{std::string(kPrefix) + bytes.error()};
  return StagedHandleHash{std::string(handle), base::sha256_hex(*bytes)};
}

}  // namespace linvo::app::agent::staging
