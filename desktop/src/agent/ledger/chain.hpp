#pragma once
// The walks along one chain that several ledger operations take inside their transactions:
// attempt -> execution -> turn, execution -> turn -> session -> conversation, and the
// execution's open permission batches. A missing row is the missing-row text.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace linvo::app::agent {

struct AttemptChain {
  std::string execution_id;
  std::string turn_id;
};
base::Result<AttemptChain> ledger_attempt_chain(base::SqliteConnection& conn, std::string_view run_attempt_id);

struct ExecutionChain {
  std::string turn_id;
  std::string conversation_id;
};
base::Result<ExecutionChain> ledger_execution_chain(base::SqliteConnection& conn, std::string_view execution_id);

// (batch_id, state) of the execution's "PENDING" and "READY" batches, oldest first.
base::Result<std::vector<std::pair<std::string, std::string>>> ledger_open_batches(base::SqliteConnection& conn,
                                                                                    std::string_view execution_id);

}  // namespace linvo::app::agent
