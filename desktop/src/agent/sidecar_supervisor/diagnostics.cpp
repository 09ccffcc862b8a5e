/*
 * Masks the sidecar's standard error lines and keeps them in two places: a bounded in-memory tail
 * for error texts and a rotating log file. Neither append masks anything, so a line has to pass
 * through sidecar_redact_line first. The tail is guarded by its mutex and signals the end of the
 * stream through close(), while the log has no lock of its own. Opening a log prepares the folder,
 * prunes old logs and only then opens the file; once a write or rotation fails, the log ignores
 * further lines.
 */
#include "desktop/src/agent/sidecar_supervisor/diagnostics.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/fs.hpp"
#include "base/regex.hpp"

namespace linvo::app::agent::sidecar_supervisor {

namespace fs = std::filesystem;

namespace {

// The value needs at least four characters, so "bearer of" stays as it is, while "Bearer abcd1234"
// becomes "Bearer [REDACTED]".
const base::Regex& bearer_pattern() {
  static const base::Regex re =
      base::Regex::fixed(R"((?i)\b(bearer['"]?[\s:=]+['"]?)([A-Za-z0-9\-._~+/=]{4,}))");
  return re;
}
// Needs "=" or ":" after the word but no word boundary before it, so "access_token=xyz" becomes
// "access_token=[REDACTED]" and a quoted JSON key matches too.
const base::Regex& token_pattern() {
  static const base::Regex re = base::Regex::fixed(R"((?i)(token['"]?\s*[=:]\s*['"]?)([A-Za-z0-9\-._~+/=]+))");
  return re;
}
const base::Regex& hex_pattern() {
  static const base::Regex re = base::Regex::fixed(R"([0-9a-fA-F]{32,})");
  return re;
}

// Every match becomes its first group (the label, when the pattern has one) and "[REDACTED]".
std::string mask(const base::Regex& re, std::string_view text, bool keep_label) {
  // A line that is not UTF-8 is masked all the same: its bad bytes are kept as they are.
  std::string out;
  // End of the last match; the text between matches is copied from here unchanged.
  std::size_t at = 0;
  for (const auto& m : re.find_all(text)) {
    out.append(text.substr(at, m.start() - at));
    if (keep_label) {
      if (auto label = m.group(text, 1)) out.append(*label);
    }
    out.append("[REDACTED]");
    at = m.end();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

// The bearer pass must come first. "token: Bearer abcd" becomes "token: Bearer [REDACTED]" and
// then "token: [REDACTED] [REDACTED]"; with the token pass first, only the word "Bearer" would be
// masked as the value and "abcd" would stay readable.
std::string sidecar_redact_line(std::string_view line) {
  std::string a = mask(bearer_pattern(), line, true);
  std::string b = mask(token_pattern(), a, true);
  return mask(hex_pattern(), b, false);
}

void SidecarStderrTail::append(std::string line) {
  std::lock_guard lk(mu_);
  if (poisoned_) return;
  if (lines_.size() >= kStderrTailLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::string SidecarStderrTail::joined() const {
  std::lock_guard lk(mu_);
  if (poisoned_) return "<stderr-lock-poisoned>";
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i) out.append("\\n");
    out.append(lines_[i]);
  }
  return out;
}

void SidecarStderrTail::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  closed_cv_.notify_all();
}

void SidecarStderrTail::wait_closed(std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // The predicate covers a close() that came before the wait as well as spurious wakeups. The
  // caller isn't told which ended the wait, the close or the limit.
  closed_cv_.wait_for(lk, limit, [this] { return closed_; });
}

std::deque<std::string> SidecarStderrTail::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::string sidecar_error_with_stderr(const SidecarStderrTail& tail, std::string_view error) {
  std::string t = tail.joined();
  // A poisoned tail is not empty here: its marker text is attached to the error.
  if (t.empty()) return std::string(error);
  return std::string(error) + ":stderr=" + t;
}

namespace {

base::Result<void> ensure_supervision_dir(const fs::path& dir) {
  std::error_code ec;
  // Does not follow links, so a link to a folder counts as a link and is removed below instead of
  // leading the logs elsewhere.
  auto st = fs::symlink_status(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return base::Error{"SIDECAR_SUPERVISION_DIRECTORY_UNDECIDABLE:" + dir.string() + ":" + ec.message()};
  if (!ec && fs::exists(st)) {
    if (fs::is_directory(st)) {
      // A folder an earlier build made with the umask's mode is made owner-only now.
      if (auto e = base::create_owner_only_directory(dir))
        return base::Error{"SIDECAR_SUPERVISION_DIRECTORY_FAILED:" + dir.string() + ":" + e.message()};
      return {};
    }
    if (!fs::remove(dir, ec) || ec)
      return base::Error{"SIDECAR_SUPERVISION_DIRECTORY_OCCUPIED:" + dir.string() + ":" + ec.message()};
  }
  if (auto e = base::create_owner_only_directory(dir))
    return base::Error{"SIDECAR_SUPERVISION_DIRECTORY_FAILED:" + dir.string() + ":" + e.message()};
  // Looks again after creating, in case something else took the path in between.
  st = fs::symlink_status(dir, ec);
  if (ec || !fs::is_directory(st))
    return base::Error{"SIDECAR_SUPERVISION_DIRECTORY_OCCUPIED:" + dir.string() + ":reoccupied-after-create"};
  return {};
}

// Keeps the 9 newest logs of earlier starts; best effort.
void prune_older_logs(const fs::path& dir, const std::string& current) {
  struct Entry {
    fs::path path;
    fs::file_time_type written;
  };
  std::vector<Entry> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // 15 is the length of "sidecar-stderr-". The match on `current` is by prefix, so this start's
    // ".1" and ".2" rotations are spared along with its log.
    if (name.size() < 15 || name.rfind("sidecar-stderr-", 0) != 0 || name.rfind(current, 0) == 0) continue;
    std::error_code tec;
    auto t = fs::last_write_time(it->path(), tec);
    // A file whose time can't be read is left out of the count and never deleted.
    if (tec) continue;
    found.push_back({it->path(), t});
  }
  if (found.size() < 10) return;
  std::stable_sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.written > b.written; });
  // Sorted newest first, so with 12 files found, indexes 9 to 11, the three oldest, are removed.
  // Each rotation counts as a file of its own.
  for (std::size_t i = 9; i < found.size(); ++i) fs::remove(found[i].path, ec);
}

}  // namespace

base::Result<std::unique_ptr<SidecarStderrLog>> SidecarStderrLog::open(const fs::path& state_dir,
                                                                       std::string_view boot_nonce,
                                                                       std::uint64_t limit) {
  const fs::path dir = state_dir / "supervision";
  if (auto r = ensure_supervision_dir(dir); !r.ok()) return base::Error{"SIDECAR_STDERR_LOG_DIRECTORY_FAILED:" + r.error()};
  const std::string name = "sidecar-stderr-" + std::string(boot_nonce) + ".log";
  prune_older_logs(dir, name);
  auto log = std::unique_ptr<SidecarStderrLog>(new SidecarStderrLog());
  log->path_ = dir / name;
  log->limit_ = limit;
  if (!log->reopen()) return base::Error{"SIDECAR_STDERR_LOG_OPEN_FAILED:" + std::error_code(errno, std::generic_category()).message()};
  std::error_code ec;
  auto size = fs::file_size(log->path_, ec);
  // A log already there under the same nonce is continued, so its bytes count towards the limit.
  log->written_ = ec ? 0 : size;
  return log;
}

bool SidecarStderrLog::reopen() {
  file_.close();
  // Closing a stream that isn't open sets its fail bit, as happens on the first call; this resets
  // it.
  file_.clear();
  // The log holds every command the agent ran: created owner-only before the stream opens it.
  if (!base::make_owner_only_file(path_)) {
    open_ = false;
    return false;
  }
  file_.open(path_, std::ios::binary | std::ios::app);
  open_ = file_.is_open();
  return open_;
}

void SidecarStderrLog::append(std::string_view line) {
  if (!open_) return;
  const std::uint64_t n = line.size();
  // The extra 1 is the newline. With a limit of 100 and 90 written, a 9-byte line fits exactly and
  // a 10-byte line rotates. An empty log never rotates, so a line longer than the limit is still
  // written whole.
  if (written_ > 0 && written_ + n + 1 > limit_) {
    file_.close();
    // Cleared before the renames, so each early return below leaves logging off; only reopen()
    // sets it again.
    open_ = false;
    std::error_code ec;
    const fs::path one = path_.string() + ".1";
    const fs::path two = path_.string() + ".2";
    // The oldest goes first, then ".1" moves to ".2" and the log to ".1"; another order would
    // overwrite a rotation still to be kept.
    if (fs::exists(two, ec) && !fs::remove(two, ec)) return;
    if (fs::exists(one, ec)) {
      fs::rename(one, two, ec);
      if (ec) return;
    }
    fs::rename(path_, one, ec);
    if (ec) return;
    if (!reopen()) return;
    written_ = 0;
  }
  file_.write(line.data(), static_cast<std::streamsize>(line.size()));
  file_.put('\n');
  // Flushed line by line so that a failed write shows in the stream state checked next.
  file_.flush();
  if (!file_) {
    file_.close();
    open_ = false;
    return;
  }
  written_ += n + 1;
}

}  // namespace linvo::app::agent::sidecar_supervisor
