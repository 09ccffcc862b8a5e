#pragma once
// Where an execution's input message sits in its conversation's event order.
#include <cstdint>
#include <string_view>

#include "base/sqlite.hpp"

namespace linvo::app::agent {

// The `event_seq` of the message that opened the execution's turn (execution -> turn -> message
// by `input_message_id`); 0 when there is no such row or the read fails. Only reads, inside the
// caller's transaction when there is one.
std::int64_t execution_input_seq(base::SqliteConnection& conn, std::string_view execution_id);

}  // namespace linvo::app::agent
