/*
 * Reads the one control row into typed values and lets ledger writes prove that they still match
 * it. Both the plain read and the fence go through one reader, which turns an absent row or an
 * unknown text into an error. The admission change combines the two: inside one write it runs the
 * fence, then updates the row under the same conditions.
 */
#include "desktop/src/agent/ledger/runtime_control.hpp"

#include <string>

#include "base/sqlite.hpp"

namespace linvo::app::agent {

std::string_view runtime_owner_text(RuntimeOwner o) {
  return o == RuntimeOwner::Legacy ? "LEGACY" : "KESTRUM2";
}

base::Result<RuntimeControl> runtime_control_read(base::SqliteConnection& conn) {
  std::string owner, admission;
  std::int64_t epoch = 0;
  LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(conn,
      "SELECT owner, epoch, admission FROM agent_runtime_control WHERE singleton = 1",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(owner, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(epoch, st.get_int64(1));
        LINVO_ASSIGN_OR_RETURN(admission, st.get_text(2));
        return base::ok_result();
      }));
  // The defaults of RuntimeControl would read as a real state (KESTRUM2, epoch 0, closed), so an
  // absent row has to be an error.
  if (!found) return base::Error{std::string(base::sql::kMissingRowText)};
  RuntimeControl rc;
  if (owner == "KESTRUM2")
    rc.owner = RuntimeOwner::Kestrum2;
  else if (owner == "LEGACY")
    rc.owner = RuntimeOwner::Legacy;
  else
    return base::Error{"UNKNOWN_RUNTIME_OWNER:" + owner};
  auto parsed = runtime_admission_parse(admission);
  if (!parsed) return base::Error{"UNKNOWN_RUNTIME_ADMISSION:" + admission};
  rc.epoch = epoch;
  rc.admission = *parsed;
  return rc;
}

base::Result<RuntimeControl> ledger_read_runtime_control(const RuntimeStore& store) {
  // No transaction is held here, so the result is a snapshot that may be outdated on return; a
  // write needs the fence.
  LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(store));
  return runtime_control_read(conn.sql());
}

base::Result<void> ledger_require_runtime(base::SqliteConnection& conn, RuntimeOwner owner,
                                          std::int64_t epoch, RuntimeAdmission expected) {
  LINVO_ASSIGN_OR_RETURN(auto rc, runtime_control_read(conn));
  // Ownership is compared before admission. A caller with KESTRUM2@3 against a row LEGACY@4 gets
  // "STALE_RUNTIME:expected=KESTRUM2@3,current=LEGACY@4", even when the admission differs too.
  if (rc.owner != owner || rc.epoch != epoch) {
    std::string t = "STALE_RUNTIME:expected=";
    t.append(runtime_owner_text(owner)).append("@").append(std::to_string(epoch));
    t.append(",current=").append(runtime_owner_text(rc.owner)).append("@").append(std::to_string(rc.epoch));
    return base::Error{std::move(t)};
  }
  if (rc.admission == expected) return base::ok_result();
  std::string t = "ADMISSION_CLOSED:expected=";
  t.append(runtime_admission_text(expected)).append(",current=").append(runtime_admission_text(rc.admission));
  return base::Error{std::move(t)};
}

base::Result<void> ledger_set_admission(const RuntimeStore& store, RuntimeOwner owner, std::int64_t epoch,
                                        RuntimeAdmission expected, RuntimeAdmission next) {
  return ledger_write(store, [&](base::SqliteConnection& conn) -> base::Result<void> {
    LINVO_TRY(ledger_require_runtime(conn, owner, epoch, expected));
    // Owner and epoch stay as they are. Zero matched rows would fail as
    // "RUNTIME_ADMISSION_CAS_LOST:affected_rows=0" and roll back.
    LINVO_ASSIGN_OR_RETURN(auto n, base::sql::exec(conn,
        "UPDATE agent_runtime_control SET admission = ?1, updated_at = ?2 "
        "WHERE singleton = 1 AND owner = ?3 AND epoch = ?4 AND admission = ?5",
        runtime_admission_text(next), agent_now_unix_ms(), runtime_owner_text(owner), epoch,
        runtime_admission_text(expected)));
    return ledger_expect_single_row("RUNTIME_ADMISSION_CAS_LOST", n);
  });
}

}  // namespace linvo::app::agent
