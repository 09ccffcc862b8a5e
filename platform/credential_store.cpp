#include "platform/credential_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/diagnostic.hpp"
#include "base/fs.hpp"
#include "base/random.hpp"

namespace linvo::platform {

namespace fs = std::filesystem;

namespace {

std::string sys_error(int e) { return std::strerror(e); }

// Makes `dir` a real folder (not a link) that only the owner can enter.
base::Result<void> ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Error{dir.string() + ": " + sys_error(errno)};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::Error{dir.string() + ": " + sys_error(errno)};
  if (!S_ISDIR(st.st_mode)) return base::Error{dir.string() + ": not a folder"};
  // A folder made earlier with looser bits (by hand, by an older build) is tightened.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return base::Error{dir.string() + ": " + sys_error(errno)};
  return {};
}

class FileCredentialStore final : public CredentialStore {
 public:
  CredentialBackend backend() const override { return CredentialBackend::files; }
  FileCredentialStore(fs::path root, std::string service) : root_(std::move(root)), service_(std::move(service)) {}

  base::Result<std::optional<std::string>> get(std::string_view entry) override {
    auto path = entry_path(entry);
    if (!path) return std::move(path).take_error();
    // O_NOFOLLOW: a link planted in place of an entry is refused, never read through.
    // O_NONBLOCK: a FIFO planted there is opened at once instead of waiting for a writer, and
    // then refused with anything else that is not a regular file.
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ENOENT) return std::optional<std::string>();
      return base::Error{"keyring get: " + sys_error(errno)};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return base::Error{"keyring get: the entry is not a regular file"};
    }
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return base::Error{"keyring get: " + sys_error(e)};
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(out));
  }

  base::Result<void> set(std::string_view entry, std::string_view secret) override {
    auto path = entry_path(entry);
    if (!path) return std::move(path).take_error();
    std::error_code ec;
    fs::create_directories(root_.parent_path(), ec);
    if (ec) return base::Error{"keyring entry: " + root_.parent_path().string() + ": " + ec.message()};
    if (auto r = ensure_private_dir(root_); !r) return base::Error{"keyring entry: " + r.error()};
    if (auto r = ensure_private_dir(root_ / service_); !r) return base::Error{"keyring entry: " + r.error()};
    // Created 0600 from the start under a fresh name (never a valid entry name: it begins with
    // a dot) and renamed into place: a reader sees the old or the new value, and no one else
    // ever sees either.
    base::DurableWrite how;
    const fs::path folder = path->parent_path();
    const std::string stem = "." + std::string(entry) + ".";
    how.temp_path = [&folder, &stem](int) { return folder / (stem + base::random_hex(8) + ".tmp"); };
    how.attempts = 4;
    how.create_mode = 0600;
    how.final_mode = 0600;
    how.describe = [](base::WriteStep, const std::string& reason) { return "keyring set: " + reason; };
    return base::durable_write(*path, secret, how);
  }

  base::Result<void> remove(std::string_view entry) override {
    auto path = entry_path(entry);
    if (!path) return std::move(path).take_error();
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return base::Error{"keyring delete: " + sys_error(errno)};
    return {};
  }

 private:
  base::Result<fs::path> entry_path(std::string_view entry) const {
    if (!credential_name_valid(service_)) return base::Error{"keyring entry: invalid service name"};
    if (!credential_name_valid(entry)) return base::Error{"keyring entry: invalid entry name"};
    return root_ / service_ / std::string(entry);
  }

  fs::path root_;
  std::string service_;
};

}  // namespace

const char* credential_backend_name(CredentialBackend backend) {
  return backend == CredentialBackend::secret_service ? "secret-service" : "files";
}

bool credential_name_valid(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::unique_ptr<CredentialStore> make_file_credential_store(fs::path root, std::string service) {
  return std::make_unique<FileCredentialStore>(std::move(root), std::move(service));
}

CredentialBackend chosen_credential_backend() {
  static const CredentialBackend kChosen = [] {
    CredentialBackend b = secret_service_offered() ? CredentialBackend::secret_service : CredentialBackend::files;
    base::diagnostic_line(std::string("credential store: ") +
                          (b == CredentialBackend::secret_service ? "Secret Service of the session bus"
                                                                  : "files in the application data directory"));
    return b;
  }();
  return kChosen;
}

std::unique_ptr<CredentialStore> open_credential_store(std::string service, const fs::path& file_root) {
  if (chosen_credential_backend() == CredentialBackend::secret_service)
    return make_secret_service_credential_store(std::move(service));
  return make_file_credential_store(file_root, std::move(service));
}

}  // namespace linvo::platform
