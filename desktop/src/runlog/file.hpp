#pragma once
// The run log's file, "run-logs.jsonl", and the list of entries in memory: one compact entry per
// line, each ended by a line feed, oldest first. Only the store task calls these operations, one
// request at a time, so the state needs no lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "desktop/src/runlog/entry.hpp"
#include "desktop/src/runlog/kept_entry.hpp"

namespace linvo::app::runlog {

// A compaction keeps the newest 500 entries; it is due past 500 entries or past 50 MiB, once at
// least 64 entries were appended since the last one (the list stays between 500 and 564).
inline constexpr std::size_t kRunLogKeepEntries = 500;
inline constexpr std::uint64_t kRunLogMaxBytes = 50ull * 1024 * 1024;
inline constexpr std::uint64_t kRunLogAppendsPerCompaction = 64;

struct RunLogStoreState {
  std::filesystem::path path;
  // Oldest first, each as a record or, when large, as its compressed text (see KeptEntry): a whole
  // document's check makes a line of a hundred megabytes or more.
  std::vector<KeptEntry> entries;
  // Every id loaded or stored since the last Clear; compaction does not prune it.
  std::unordered_set<std::string> ids_seen;
  std::uint64_t generation = 0;
  std::uint64_t write_failures = 0;
  std::uint64_t appends_since_compaction = 0;
  // The size of a file holding exactly `entries`: each compact text plus its line feed.
  std::uint64_t byte_total = 0;
  // The file's last line has no line feed (a torn write): the next line must start a new one.
  bool torn_tail = false;
  // Given each record that is kept compressed, with its line's length, to be freed elsewhere
  // (the record of a whole document's check takes hundreds of milliseconds to free); without
  // it such a record is freed in place.
  std::function<void(RunLogEntry, std::uint64_t line_bytes)> let_go;
};

// Builds the state from the file. The file is decoded line by line: a line that is not UTF-8 or
// does not read as an entry is skipped alone, and every readable entry is kept. A missing or
// unreadable file gives an empty log. The file itself is not changed. `let_go` becomes the
// state's, and is given each record kept compressed already while the file is read.
RunLogStoreState runlog_load(const std::filesystem::path& path,
                             std::function<void(RunLogEntry, std::uint64_t line_bytes)> let_go = nullptr);

// The entries read from a file's text, in line order (each passed through the redaction).
std::vector<RunLogEntry> runlog_parse_lines(std::string_view text);

// The text of a file holding exactly these entries.
std::string runlog_render_lines(const std::vector<RunLogEntry>& entries);

// Stores one appended entry: dropped when `generation` is not the current one, or when its id
// begins with "agent:" and was seen already. Otherwise it is redacted, written as one line and
// kept; an entry the file could not take counts a write failure and is still kept for this
// session (listed, shown, exported), so the translator sees every call that was made. A
// compaction may follow.
void runlog_apply_append(RunLogStoreState& state, RunLogEntry entry, std::uint64_t generation);

// Raises the generation, forgets every entry and id, and deletes the file (a missing file is no
// failure). The write-failure count stays.
void runlog_apply_clear(RunLogStoreState& state);

// Cuts the list to its newest 500 and rewrites the file, when due (see the limits above).
void runlog_compact(RunLogStoreState& state);

// The largest entry id made only of decimal digits, or 0.
std::uint64_t runlog_max_decimal_id(const RunLogStoreState& state);

}  // namespace linvo::app::runlog
