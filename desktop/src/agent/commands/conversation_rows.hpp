#pragma once
// The replies that list one conversation's rows of a table: past the gate, one query with the
// conversation's id as ?1, each row made a JSON value, the array finished by nlohmann's writer
// (stored texts may hold any bytes; ill-formed UTF-8 is replaced).
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/commands/gate.hpp"
#include "desktop/src/agent/db/connection.hpp"

namespace linvo::app::agent::commands {

// `row` (base::Result<J>(base::SqliteStatement&)) reads one row; J is nlohmann::json or
// nlohmann::ordered_json, as the reply orders its keys.
template <class J, class Row>
base::Result<std::string> conversation_rows_reply(shell::App& app, shell::PetAgentState& state,
                                                  std::string_view conversation_id, std::string_view sql, Row&& row) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(ctx->db_path));
  J out = J::array();
  LINVO_TRY(base::sql::each(
      conn.sql(), sql,
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto value, row(st));
        out.push_back(std::move(value));
        return base::ok_result();
      },
      conversation_id));
  return base::dump_replacing_invalid(out);
}

}  // namespace linvo::app::agent::commands
