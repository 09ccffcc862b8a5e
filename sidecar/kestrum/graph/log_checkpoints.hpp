#pragma once
// The copy of a database file's write-ahead log back into the file, taken off the commits.
//
// SQLite's own rule copies the log back inside the commit that leaves it 1000 frames long: the
// committer holds the file's one write turn meanwhile (every other writer of the process waits),
// and while any connection reads, the log cannot start over, so every later commit copies and
// flushes again. A connection handed here instead tells one background thread of the process,
// which copies the log (a passive copy: it waits for no reader or writer); a commit that finds
// the log long while a copy is asked for or under way adds none. A commit stays in the log, as
// durable as before, until the copy.
#include <cstdint>
#include <string>

#include "base/sqlite.hpp"

namespace kestrum::graph {

// Replaces the automatic copy-back of `conn`'s log by the background one. Call once after open;
// `path` names the file as `conn` was opened on it, and as its writers take its write turn
// (FileWriteTurns), which the copy takes for the last few frames before the log starts over.
void checkpoint_log_in_background(linvo::base::SqliteConnection& conn, const std::string& path);

// Test seams: the background copies made so far in this process, and a wait until none is asked
// for or under way.
std::uint64_t TEST_background_log_checkpoints();
void TEST_wait_log_checkpoints_idle();

}  // namespace kestrum::graph
