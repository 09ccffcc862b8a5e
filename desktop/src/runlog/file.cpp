#include "desktop/src/runlog/file.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "base/fs.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/files/atomic_write.hpp"
#include "desktop/src/runlog/redaction.hpp"
#include "platform/file_lock.hpp"

namespace linvo::app::runlog {

namespace {

constexpr std::string_view kAgentIdPrefix = "agent:";

// A second program on the same data folder appends to the same log. Each append, and each
// compaction from its re-read to its rename, holds an exclusive lock on "<log>.lock", so that a
// rewrite never drops the other program's lines and no append lands in a file being replaced.
// A lock that stays busy (a program hung while holding it) is given up on after about a second:
// an append then goes ahead unlocked and a compaction waits for the next occasion.
platform::FileLock lock_log(const std::filesystem::path& log) {
  platform::FileLock lock;
  const std::filesystem::path lock_path = log.native() + ".lock";
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto a = lock.try_acquire(lock_path);
    if (a.outcome != platform::FileLock::Outcome::busy) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return lock;
}

}  // namespace

std::vector<RunLogEntry> runlog_parse_lines(std::string_view text) {
  std::vector<RunLogEntry> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // One bad byte or one torn line costs that line only, never the rest of the log.
    if (!base::utf8_valid(line) || base::unicode_trim(line).empty()) continue;
    auto entry = runlog_entry_from_text(line);
    if (!entry) continue;
    auto prepared = runlog_prepare_for_output(std::move(entry.value()), false);
    if (prepared) out.push_back(std::move(prepared.value()));
  }
  return out;
}

std::string runlog_render_lines(const std::vector<RunLogEntry>& entries) {
  std::string text;
  for (const auto& e : entries) {
    text += runlog_entry_compact(e);
    text += '\n';
  }
  return text;
}

namespace {

// The state read from the file; with `lines`, also each entry's compact text, in order (a
// rewrite writes them), which the byte total is counted from either way.
RunLogStoreState load_state(const std::filesystem::path& path, std::vector<std::string>* lines,
                            bool* unreadable = nullptr) {
  RunLogStoreState state;
  state.path = path;
  auto text = base::read_file(path);
  if (!text) {
    if (unreadable) *unreadable = true;
    return state;
  }
  state.entries = runlog_parse_lines(*text);
  state.torn_tail = !text->empty() && text->back() != '\n';
  text.value() = std::string();  // the entries hold what it said
  if (lines) lines->reserve(state.entries.size());
  for (const auto& e : state.entries) {
    std::string line = runlog_entry_compact(e);
    state.byte_total += line.size() + 1;
    if (lines) lines->push_back(std::move(line));
    state.ids_seen.insert(e.id);
  }
  return state;
}

}  // namespace

RunLogStoreState runlog_load(const std::filesystem::path& path) { return load_state(path, nullptr); }

void runlog_apply_append(RunLogStoreState& state, RunLogEntry entry, std::uint64_t generation) {
  // An entry of a job that began before the last Clear stays out of the emptied log.
  if (generation != state.generation) return;
  // Timeline mirrors are appended at every listing; only the first of each id is kept.
  if (entry.id.starts_with(kAgentIdPrefix) && state.ids_seen.count(entry.id)) return;

  auto prepared = runlog_prepare_for_output(std::move(entry), false);
  if (!prepared) {
    ++state.write_failures;
    return;
  }
  std::string line = runlog_entry_compact(*prepared);
  std::string data;
  data.reserve(line.size() + 2);
  if (state.torn_tail) data += '\n';
  data += line;
  data += '\n';
  std::size_t written = 0;
  platform::FileLock lock = lock_log(state.path);
  // The log holds prompts and replies of the user's documents: for the user alone.
  auto appended = base::append_file(state.path, data, &written, 0600);
  lock.release();
  if (!appended) {
    ++state.write_failures;
    if (written > 0) state.torn_tail = true;
    return;
  }
  state.torn_tail = false;
  state.byte_total += line.size() + 1;
  state.ids_seen.insert(prepared->id);
  state.entries.push_back(std::move(prepared.value()));
  ++state.appends_since_compaction;
  runlog_compact(state);
}

void runlog_apply_clear(RunLogStoreState& state) {
  ++state.generation;
  state.entries.clear();
  state.ids_seen.clear();
  state.appends_since_compaction = 0;
  state.byte_total = 0;
  state.torn_tail = false;
  std::error_code ec;
  std::filesystem::remove(state.path, ec);
}

void runlog_compact(RunLogStoreState& state) {
  bool over = state.entries.size() > kRunLogKeepEntries || state.byte_total > kRunLogMaxBytes;
  if (!over || state.appends_since_compaction < kRunLogAppendsPerCompaction) return;
  platform::FileLock lock = lock_log(state.path);
  if (!lock.held()) return;
  // The file, not this program's memory of it, is what is rewritten: it may hold entries that
  // another program appended since this one loaded it.
  std::vector<std::string> lines;
  if (std::error_code ec; std::filesystem::is_regular_file(state.path, ec)) {
    bool unreadable = false;
    RunLogStoreState fresh = load_state(state.path, &lines, &unreadable);
    // A log that is there but cannot be read now is not rewritten from nothing: it stays as it
    // is, and a later compaction tries again.
    if (unreadable) {
      ++state.write_failures;
      return;
    }
    for (const auto& id : fresh.ids_seen) state.ids_seen.insert(id);
    state.entries = std::move(fresh.entries);
    state.byte_total = fresh.byte_total;
  } else {
    for (const auto& e : state.entries) lines.push_back(runlog_entry_compact(e));
  }
  if (state.entries.size() > kRunLogKeepEntries) {
    auto drop = static_cast<std::ptrdiff_t>(state.entries.size() - kRunLogKeepEntries);
    state.entries.erase(state.entries.begin(), state.entries.begin() + drop);
    lines.erase(lines.begin(), lines.begin() + drop);
  }
  state.appends_since_compaction = 0;
  std::size_t size = 0;
  for (const auto& line : lines) size += line.size() + 1;
  std::string text;
  text.reserve(size);
  for (auto& line : lines) {
    text += line;
    text += '\n';
    line = std::string();
  }
  lines.clear();
  state.byte_total = text.size();
  // Written beside the log as "run-logs.jsonl.tmp" (a leftover of a failed rewrite is truncated)
  // and flushed before the rename: a crash leaves the old file or the whole new one.
  base::DurableWrite how;
  how.temp_path = [&state](int) { return files::fixed_sibling_path(state.path, "jsonl.tmp"); };
  how.exclusive = false;
  how.create_mode = 0600;
  how.final_mode = 0600;
  if (!base::durable_write(state.path, text, how)) {
    ++state.write_failures;
    return;
  }
  state.torn_tail = false;
}

std::uint64_t runlog_max_decimal_id(const RunLogStoreState& state) {
  std::uint64_t best = 0;
  for (const auto& e : state.entries) {
    const std::string& id = e.id;
    if (id.empty() || id.size() > 19) continue;
    std::uint64_t v = 0;
    bool digits = true;
    for (char c : id) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits && v > best) best = v;
  }
  return best;
}

}  // namespace linvo::app::runlog
