/*
 * One joined query finds the input message's position; a failed prepare, bind, step or column read
 * gives 0 as well, so callers cannot tell an error from a missing row.
 */
#include "desktop/src/agent/ledger/execution_input.hpp"

namespace linvo::app::agent {

std::int64_t execution_input_seq(base::SqliteConnection& conn, std::string_view execution_id) {
  auto st = conn.prepare(
      "SELECT m.event_seq FROM acl_execution e JOIN acl_turn t ON t.turn_id = e.turn_id "
      "JOIN message m ON m.id = t.input_message_id WHERE e.execution_id = ?1");
  if (!st || !st->bind(1, execution_id)) return 0;
  auto row = st->step();
  if (!row || !*row) return 0;
  auto seq = st->get_int64(0);
  return seq ? *seq : 0;
}

}  // namespace linvo::app::agent
