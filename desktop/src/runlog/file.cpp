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

namespace {

// Hands each entry read from a file's text to `take`, in line order, each passed through the
// redaction. One bad byte or one torn line costs that line only, never the rest of the log.
template <class Take>
void for_each_logged_entry(std::string_view text, Take take) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!base::utf8_valid(line) || base::unicode_trim(line).empty()) continue;
    auto entry = runlog_entry_from_text(line);
    if (!entry) continue;
    auto prepared = runlog_prepare_for_output(std::move(entry.value()), false);
    if (prepared) take(std::move(prepared.value()));
  }
}

}  // namespace

std::vector<RunLogEntry> runlog_parse_lines(std::string_view text) {
  std::vector<RunLogEntry> out;
  for_each_logged_entry(text, [&out](RunLogEntry e) { out.push_back(std::move(e)); });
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

// Keeps one entry at the end of the list.
void keep_entry(RunLogStoreState& state, RunLogEntry entry, std::string_view line) {
  state.entries.push_back(KeptEntry::keep(entry, line));
  if (state.entries.back().packed() && state.let_go) state.let_go(std::move(entry), line.size());
}

// The state read from the file. Each entry is kept as it is read, so that a large one is held
// compressed before the next is read; `let_go` is the state's.
RunLogStoreState load_state(const std::filesystem::path& path, bool* unreadable = nullptr,
                            std::function<void(RunLogEntry, std::uint64_t)> let_go = nullptr) {
  RunLogStoreState state;
  state.path = path;
  state.let_go = std::move(let_go);
  auto text = base::read_file(path);
  if (!text) {
    if (unreadable) *unreadable = true;
    return state;
  }
  for_each_logged_entry(*text, [&state](RunLogEntry e) {
    const std::string line = runlog_entry_compact(e);
    state.byte_total += line.size() + 1;
    state.ids_seen.insert(e.id);
    keep_entry(state, std::move(e), line);
  });
  state.torn_tail = !text->empty() && text->back() != '\n';
  return state;
}

// Writes the lines of `entries` to `fd`, one entry's text at a time, in writes of about a
// megabyte. An entry whose text cannot be given fails the write, so that the file being
// replaced keeps what it holds.
base::Result<void> write_log_lines(int fd, const std::vector<KeptEntry>& entries) {
  constexpr std::size_t kWriteBytes = 1u << 20;
  std::string out;
  for (const auto& e : entries) {
    if (e.line_bytes() >= kWriteBytes) {
      // A large text is written from its own buffer rather than copied into this one.
      if (!out.empty()) LINVO_TRY(base::write_all(fd, out));
      out.clear();
      LINVO_ASSIGN_OR_RETURN(const std::string line, e.line());
      LINVO_TRY(base::write_all(fd, line));
      LINVO_TRY(base::write_all(fd, "\n"));
      continue;
    }
    LINVO_ASSIGN_OR_RETURN(const std::string line, e.line());
    out += line;
    out += '\n';
    if (out.size() >= kWriteBytes) {
      LINVO_TRY(base::write_all(fd, out));
      out.clear();
    }
  }
  if (!out.empty()) LINVO_TRY(base::write_all(fd, out));
  return {};
}

}  // namespace

RunLogStoreState runlog_load(const std::filesystem::path& path,
                             std::function<void(RunLogEntry, std::uint64_t line_bytes)> let_go) {
  return load_state(path, nullptr, std::move(let_go));
}

void runlog_apply_append(RunLogStoreState& state, RunLogEntry entry, std::uint64_t generation) {
  // An entry of a job that began before the last Clear stays out of the emptied log.
  if (generation != state.generation) return;
  // Timeline mirrors are appended at every listing; only the first of each id is kept.
  if (!state.ids_seen.insert(entry.id).second && entry.id.starts_with(kAgentIdPrefix)) return;

  auto prepared = runlog_prepare_for_output(std::move(entry), false);
  if (!prepared) {
    ++state.write_failures;
    return;
  }
  std::string line = runlog_entry_compact(*prepared);
  state.byte_total += line.size() + 1;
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
  data = std::string();
  if (appended) {
    state.torn_tail = false;
  } else {
    ++state.write_failures;
    if (written > 0) state.torn_tail = true;
  }
  // An entry the file could not take is still listed, shown and exported for this session: the
  // translator sees the call that was made even when the disk refused its line.
  keep_entry(state, std::move(prepared.value()), line);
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
  if (std::error_code ec; std::filesystem::is_regular_file(state.path, ec)) {
    bool unreadable = false;
    RunLogStoreState fresh = load_state(state.path, &unreadable, state.let_go);
    // A log that is there but cannot be read now is not rewritten from nothing: it stays as it
    // is, and a later compaction tries again.
    if (unreadable) {
      ++state.write_failures;
      return;
    }
    for (const auto& id : fresh.ids_seen) state.ids_seen.insert(id);
    state.entries = std::move(fresh.entries);
  }
  if (state.entries.size() > kRunLogKeepEntries) {
    auto drop = static_cast<std::ptrdiff_t>(state.entries.size() - kRunLogKeepEntries);
    state.entries.erase(state.entries.begin(), state.entries.begin() + drop);
  }
  state.appends_since_compaction = 0;
  state.byte_total = 0;
  for (const auto& e : state.entries) state.byte_total += e.line_bytes() + 1;
  // Written beside the log as "run-logs.jsonl.tmp" (a leftover of a failed rewrite is truncated)
  // and flushed before the rename: a crash leaves the old file or the whole new one.
  base::DurableWrite how;
  how.temp_path = [&state](int) { return files::fixed_sibling_path(state.path, "jsonl.tmp"); };
  how.exclusive = false;
  how.create_mode = 0600;
  how.final_mode = 0600;
  const auto fill = [&state](int fd) { return write_log_lines(fd, state.entries); };
  if (!base::durable_write(state.path, fill, how)) {
    ++state.write_failures;
    return;
  }
  state.torn_tail = false;
}

std::uint64_t runlog_max_decimal_id(const RunLogStoreState& state) {
  std::uint64_t best = 0;
  for (const auto& e : state.entries) {
    const std::string& id = e.id();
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
