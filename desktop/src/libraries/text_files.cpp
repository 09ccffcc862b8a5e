#include "desktop/src/libraries/text_files.hpp"

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "desktop/src/files/atomic_write.hpp"
#include "desktop/src/files/path_guard.hpp"

namespace linvo::app::libraries {

namespace {

constexpr std::string_view kReadFailed = "读取失败: ";

// base's texts carry a code and the path; the user sees the system's words.
std::string reason_of(const std::string& error) {
  auto pos = error.rfind(": ");
  return pos == std::string::npos ? error : error.substr(pos + 2);
}

}  // namespace

base::Result<std::string> read_text_file(const shell::AppConfig& config, const std::string& path, std::size_t max_bytes) {
  LINVO_ASSIGN_OR_RETURN(files::ProtectedRoots roots, files::host_path_protected_roots(config));
  LINVO_ASSIGN_OR_RETURN(auto file, files::guard_read_path(roots, path));
  base::ReadOptions limit;
  limit.max_bytes = max_bytes;
  auto bytes = base::read_file(file, limit);
  if (!bytes) {
    if (bytes.is("FILE_TOO_LARGE"))
      return base::Error{std::string(kReadFailed) + "文件过大(超过 " + std::to_string(max_bytes) + " 字节),请拆分后再导入"};
    return base::Error{std::string(kReadFailed) + reason_of(bytes.error())};
  }
  if (!base::utf8_valid(*bytes)) return base::Error{std::string(kReadFailed) + "stream did not contain valid UTF-8"};
  return std::move(bytes.value());
}

base::Result<void> write_text_file(const shell::AppConfig& config, const std::string& path, const std::string& content) {
  LINVO_ASSIGN_OR_RETURN(files::ProtectedRoots roots, files::host_path_protected_roots(config));
  LINVO_ASSIGN_OR_RETURN(auto target, files::guard_write_target(roots, path));
  // As a document save: a read-only file is not replaced, and a replaced file keeps its
  // permission bits.
  LINVO_TRY(files::refuse_read_only_target(target));
  return files::write_file_atomic(target, ".linvo-text-", content, /*keep_mode_of_target=*/true);
}

}  // namespace linvo::app::libraries
