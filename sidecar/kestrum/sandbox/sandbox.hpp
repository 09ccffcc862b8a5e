#pragma once
// The sandbox every agent tool works through, and its mounts: a virtual ("container") path
// mapped onto a host directory. The host sandbox is a path translator, not an isolation boundary.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sidecar/kestrum/sandbox/search.hpp"

namespace kestrum::sandbox {

struct PathMapping {
  std::string container_path;  // virtual mount point, without a trailing "/"
  std::string local_path;      // host directory as given
  bool read_only = false;
  bool operator==(const PathMapping&) const = default;
  auto operator<=>(const PathMapping&) const = default;
};

struct PathMappingHash {
  std::size_t operator()(const PathMapping& m) const;
};

struct ResolvedPath {
  std::string path;                    // host path, or the input when nothing matched
  std::optional<PathMapping> mapping;  // the mapping that matched
};

using EnvMap = std::map<std::string, std::string>;

// Operations report file-system failures as "[Errno N] text: '<caller's path>'" (errors.hpp).
class Sandbox {
 public:
  explicit Sandbox(std::string id) : id_(std::move(id)) {}
  virtual ~Sandbox() = default;
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& id() const { return id_; }

  // `timeout` in seconds (default 600). The output text, or the failure of validation, path
  // rewriting or start-up; a command that fails or times out is no failure.
  virtual linvo::base::Result<std::string> execute_command(const std::string& command,
                                                           const std::optional<EnvMap>& env = std::nullopt,
                                                           std::optional<double> timeout = std::nullopt) = 0;
  virtual linvo::base::Result<std::string> read_file(const std::string& path) = 0;
  // The whole file as bytes; refusals are file-system failures too.
  virtual linvo::base::Result<std::string> download_file(const std::string& path) = 0;
  // Virtual paths, directories ending in "/", sorted.
  virtual linvo::base::Result<std::vector<std::string>> list_dir(const std::string& path, int max_depth = 2) = 0;
  virtual linvo::base::Result<void> write_file(const std::string& path, const std::string& content,
                                               bool append = false) = 0;
  virtual linvo::base::Result<GlobResult> glob(const std::string& path, const std::string& pattern,
                                               bool include_dirs = false, std::size_t max_results = 200) = 0;
  virtual linvo::base::Result<GrepResult> grep(const std::string& path, const std::string& pattern,
                                               const std::optional<std::string>& glob = std::nullopt,
                                               bool literal = false, bool case_sensitive = false,
                                               std::size_t max_results = 100) = 0;
  virtual linvo::base::Result<void> update_file(const std::string& path, const std::string& content) = 0;

 private:
  const std::string id_;
};

// The key of a (sandbox, path) pair in the file-operation lock table: the sandbox's id, or
// "instance:" and the object's identity when the id is empty; then the path text.
std::pair<std::string, std::string> get_file_operation_lock_key(const Sandbox& sandbox, const std::string& path);
// The process-wide mutex of that key, created on first request. An entry lives only while some
// caller holds the returned pointer. write_file and str_replace hold it around their whole
// read-modify-write of one path.
std::shared_ptr<std::mutex> get_file_operation_lock(const Sandbox& sandbox, const std::string& path);
// Live entries of the table (tests).
std::size_t TEST_file_operation_lock_count();

}  // namespace kestrum::sandbox
