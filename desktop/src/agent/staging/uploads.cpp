/*
 * Manages staged files once they are sealed: it releases the expired ones and copies those named
 * in a user message into a thread's uploads folder. staged_files_copy_to_uploads extracts the
 * handles from the text, loads and hash-checks each through the store, derives a file name and
 * writes the bytes to a new file in the folder it holds open. The paths it creates are returned so
 * that paths_file_names can later delete copies that were abandoned.
 */
#include "desktop/src/agent/staging/uploads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/hash.hpp"
#include "base/random.hpp"
#include "base/sqlite.hpp"
#include "base/utf8.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/staging/staged_files.hpp"
#include "desktop/src/agent/staging/store.hpp"
#include "base/unique_fd.hpp"

namespace linvo::app::agent::staging {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The longest prefix of at most `n` bytes that ends on a character boundary, without trailing
// variation selectors or zero-width joiners (which would dangle without what they modify).
std::string safe_cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  // Steps back while the first dropped byte is a UTF-8 continuation byte. Cutting "aé" (3 bytes)
  // at 2 lands inside the é, so `end` moves to 1 and "a" remains.
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  std::string out(s.substr(0, end));
  // Removing one mark can expose another, so passes repeat until one removes nothing. The result
  // may be empty, which callers replace by "upload".
  for (;;) {
    bool cut = false;
    for (std::string_view tail : {std::string_view("\xEF\xB8\x8E"), std::string_view("\xEF\xB8\x8F"),
                                  std::string_view("\xE2\x80\x8D")})
      if (out.size() >= tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0) {
        out.resize(out.size() - tail.size());
        cut = true;
      }
    if (!cut) return out;
  }
}

// `dot` is written even when the answer is false, so it is meaningful only after true.
bool short_extension(std::string_view name, std::size_t& dot) {
  dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const auto ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 10) return false;
  for (char c : ext)
    if (!ascii_alnum(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

// A file counts as unpinned only if refcount is 0 and no artifact_staged_input row names it, so a
// stale count alone cannot release a file in use. The rows stay in the table as DELETED.
base::Result<std::uint64_t> staged_files_release_expired(const std::filesystem::path& db_path) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  return staged_files_delete_listed(
      conn.sql(),
      "SELECT handle, staging_path, display_name FROM staged_file f WHERE refcount = 0 AND NOT EXISTS (SELECT 1 FROM "
      "artifact_staged_input i WHERE i.handle = f.handle) AND (state = 'RELEASABLE' OR (state = 'SEALED' AND "
      "expires_at < ?1))",
      agent_now_unix_ms(), "UPDATE staged_file SET state='DELETED' WHERE handle=?1");
}

std::vector<std::string> file_handles_in_text(std::string_view text) {
  constexpr std::string_view kTag = "file_handle=";
  std::vector<std::string> out;
  for (std::size_t at = text.find(kTag); at != std::string_view::npos; at = text.find(kTag, at + 1)) {
    std::size_t i = at + kTag.size(), j = i;
    while (j < text.size() && is_hex(text[j])) ++j;
    // The run of hex digits is measured to its end, so 33 digits are skipped and not cut to the
    // first 32.
    if (j - i != 32) continue;
    std::string h(text.substr(i, 32));
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(std::move(h));
  }
  return out;
}

// Keeps the part after the last slash or backslash, replaces ASCII outside letters, digits, '-',
// '.' and '_' as well as control and line-separator characters by '_', and limits the result to
// 200 bytes. "C:\tmp\a b.txt" becomes "a_b.txt". The result is never empty.
std::string upload_base_name(std::string_view display_name) {
  const auto slash = display_name.find_last_of("/\\");
  if (slash != std::string_view::npos) display_name = display_name.substr(slash + 1);
  std::string name;
  for (std::size_t i = 0; i < display_name.size();) {
    const auto c = static_cast<unsigned char>(display_name[i]);
    if (c < 0x80) {
      name += (ascii_alnum(c) || c == '-' || c == '.' || c == '_') ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // The lead byte gives the sequence length; a stray continuation byte counts as 1, and the next
    // line shortens a sequence cut off at the end of the name.
    std::size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
    len = std::min(len, display_name.size() - i);
    const auto ch = display_name.substr(i, len);
    const bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(ch[1]) < 0xA0;  // U+0080..U+009F
    const bool sep = ch == "\xE2\x80\xA8" || ch == "\xE2\x80\xA9";                       // U+2028, U+2029
    if (c1 || sep) name += '_';
    else name.append(ch);
    i += len;
  }
  // Leading dots go, so ".env" becomes "env", and ".." becomes empty and then "upload".
  const auto first = name.find_first_not_of('.');
  name = first == std::string::npos ? std::string() : name.substr(first);
  if (name.empty()) return "upload";
  if (name.size() <= 200) return name;
  // The hash covers the whole name, so long names that differ only in the part cut off still get
  // different results in nearly every case.
  const std::string suffix = "-" + base::fnv1a_32_hex(name);
  std::size_t dot = 0;
  if (short_extension(name, dot)) {
    const std::string ext = name.substr(dot + 1);
    // Room is kept for the 9-byte suffix, the dot and the extension: with "pdf" the stem gets 187
    // bytes, and 187 + 9 + 1 + 3 = 200.
    std::string stem = safe_cut(std::string_view(name).substr(0, dot), 199 - 9 - ext.size());
    if (stem.empty()) stem = "upload";
    return stem + suffix + "." + ext;
  }
  // 191 bytes plus the 9-byte suffix again make 200.
  std::string cut = safe_cut(name, 191);
  if (cut.empty()) cut = "upload";
  return cut + suffix;
}

// The number goes before the last extension: "a.pdf" with 1 gives "a-1.pdf", and "README" with 2
// gives "README-2".
std::string upload_name_candidate(std::string_view base, int n) {
  if (n == 0) return std::string(base);
  const std::string tail = n >= 10000 ? base::random_hex(16) : std::to_string(n);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(base) + "-" + tail;
  return std::string(base.substr(0, dot)) + "-" + tail + "." + std::string(base.substr(dot + 1));
}

UploadCopyResult staged_files_copy_to_uploads(const std::filesystem::path& db_path, std::string_view conversation_id,
                                              const std::filesystem::path& thread_user_data_dir,
                                              std::string_view message_text) {
  UploadCopyResult out;
  const auto handles = file_handles_in_text(message_text);
  if (handles.empty()) return out;
  std::error_code ec;
  std::filesystem::create_directories(thread_user_data_dir, ec);
  base::UniqueFd user_data(::open(thread_user_data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  base::UniqueFd uploads;
  if (user_data.fd >= 0) {
    // An existing folder is fine. Whether it is a real directory and not a link is settled by the
    // O_NOFOLLOW open below.
    if (::mkdirat(user_data.fd, "uploads", 0700) != 0 && errno != EEXIST) {
      // left to the open below, which then fails
    }
    uploads.fd = ::openat(user_data.fd, "uploads", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  // Without the folder no handle can be copied, so all of them are rejected.
  if (uploads.fd < 0) {
    out.rejected = handles;
    return out;
  }
  const auto uploads_path = thread_user_data_dir / "uploads";
  for (const auto& h : handles) {
    auto f = staged_file_load_for_conversation(db_path, conversation_id, h);
    if (!f) {
      out.rejected.push_back(h);
      continue;
    }
    // The bytes written below are the ones that were hashed here; the staged file is not read
    // again.
    auto bytes = staged_file_hash_check(*f);
    if (!bytes) {
      out.rejected.push_back(h);
      continue;
    }
    const std::string base = upload_base_name(f->display_name);
    int fd = -1;
    std::string name;
    bool failed = false;
    for (int n = 0; n <= 10000 && fd < 0 && !failed; ++n) {
      name = upload_name_candidate(base, n);
      struct stat st {};
      // Only a shortcut past taken names. O_EXCL decides: if the name appears between the two
      // calls, the open fails with EEXIST and the next candidate is tried, while another error
      // ends the search.
      if (::fstatat(uploads.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
      fd = ::openat(uploads.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0 && errno != EEXIST) failed = true;
    }
    if (fd < 0) {
      out.rejected.push_back(h);
      continue;
    }
    base::UniqueFd file(fd);
    const std::string& data = *bytes;
    std::size_t done = 0;
    bool write_failed = false;
    while (done < data.size()) {
      const ssize_t n = ::write(file.fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_failed = true;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (write_failed) {
      ::close(file.fd);
      // The descriptor is already closed, so it is cleared to keep its owner from closing a number
      // that may since have been reused.
      file.fd = -1;
      ::unlinkat(uploads.fd, name.c_str(), 0);
      out.rejected.push_back(h);
      continue;
    }
    ::close(file.fd);
    file.fd = -1;
    // Recorded before the name check, so a copy rejected for invalid UTF-8 is still listed for
    // deletion.
    out.created_paths.push_back(uploads_path / name);
    if (!base::utf8_valid(name)) {
      out.rejected.push_back(h);
      continue;
    }
    out.copied.push_back({h, f->display_name, name, f->content_hash, f->size});
  }
  return out;
}

std::vector<std::string> paths_file_names(const std::vector<std::filesystem::path>& created_paths) {
  std::vector<std::string> out;
  for (const auto& p : created_paths) {
    const std::string name = base::utf8_lossy(p.has_filename() ? p.filename().string() : p.string());
    // The copy's folder is opened without following a link: the uploads folder is shared with the
    // agent, which may have replaced it by a link since the copy was made, and an unlink through
    // such a link would delete a file of the user's elsewhere.
    const auto dir = p.parent_path();
    // A relative path with a single folder has no grandparent, so the folder is looked up from the
    // working directory.
    base::UniqueFd parent(::open(dir.parent_path().empty() ? "." : dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    base::UniqueFd folder(parent.fd < 0 ? -1
                            : ::openat(parent.fd, dir.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A folder that is gone means the copy is gone too and is not reported. Another error, such as
    // the folder now being a link, reports the name as remaining.
    if (folder.fd < 0) {
      if (errno != ENOENT) out.push_back(name);
      continue;
    }
    const auto leaf = p.filename();
    struct stat st {};
    if (::fstatat(folder.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) out.push_back(name);
      continue;
    }
    // The copies were regular files, so a directory or link here is something else; it is left
    // alone and reported.
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
      out.push_back(name);
      continue;
    }
    if (::unlinkat(folder.fd, leaf.c_str(), 0) != 0) out.push_back(name);
  }
  return out;
}

}  // namespace linvo::app::agent::staging
