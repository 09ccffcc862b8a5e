#pragma once
// The host sandbox: virtual paths mapped onto host directories by a fixed list of mounts, host
// paths in results masked back into virtual ones. Every path that matches no mount is used as a
// host path unchanged; the tool layer validates paths and commands before they get here.
//
// One object serves every tool call of its thread, from several worker threads at once.
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.hpp"
#include "sidecar/kestrum/sandbox/sandbox.hpp"

namespace kestrum::sandbox {

inline constexpr std::uint64_t MAX_DOWNLOAD_BYTES = 104'857'600;

// The matcher of host paths below `base` in output: the base literally (with
// `separator_agnostic`, each "\" of it matches "/" or "\"), a boundary, then an optional tail.
linvo::base::Regex build_output_mask_pattern(std::string_view base, bool separator_agnostic = false);

class LocalSandbox final : public Sandbox {
 public:
  // `mappings` in their final order: static ones first, then the thread's.
  explicit LocalSandbox(std::string id, std::vector<PathMapping> mappings = {});
  ~LocalSandbox() override;

  const std::vector<PathMapping>& path_mappings() const { return mappings_; }

  // Virtual to host. Error: "[Errno 13] Access denied: path escapes mounted directory: '<path>'".
  linvo::base::Result<ResolvedPath> resolve_path(const std::string& path) const;
  // Host to virtual: the fully resolved host path when no mount holds it.
  std::string reverse_resolve_path(const std::string& host_path) const;
  bool is_read_only(const ResolvedPath& resolved) const;
  // Virtual paths in a command or in written content replaced by host paths with "/" separators.
  linvo::base::Result<std::string> rewrite_command(const std::string& command) const;
  linvo::base::Result<std::string> rewrite_content(const std::string& content) const;
  // Host paths below each mount replaced by virtual ones.
  std::string mask_output(const std::string& text) const;

  linvo::base::Result<std::string> execute_command(const std::string& command,
                                                   const std::optional<EnvMap>& env = std::nullopt,
                                                   std::optional<double> timeout = std::nullopt) override;
  linvo::base::Result<std::string> read_file(const std::string& path) override;
  linvo::base::Result<std::string> download_file(const std::string& path) override;
  linvo::base::Result<std::vector<std::string>> list_dir(const std::string& path, int max_depth = 2) override;
  linvo::base::Result<void> write_file(const std::string& path, const std::string& content,
                                       bool append = false) override;
  linvo::base::Result<GlobResult> glob(const std::string& path, const std::string& pattern,
                                       bool include_dirs = false, std::size_t max_results = 200) override;
  linvo::base::Result<GrepResult> grep(const std::string& path, const std::string& pattern,
                                       const std::optional<std::string>& glob = std::nullopt, bool literal = false,
                                       bool case_sensitive = false, std::size_t max_results = 100) override;
  linvo::base::Result<void> update_file(const std::string& path, const std::string& content) override;

  bool TEST_is_agent_written(const std::string& host_path) const;

 private:
  struct Caches;
  const Caches& caches() const;
  bool agent_written(const std::string& host_path) const;

  const std::vector<PathMapping> mappings_;
  mutable std::once_flag caches_once_;
  mutable std::unique_ptr<Caches> caches_;
  mutable std::mutex written_mu_;
  std::set<std::string> agent_written_;
};

}  // namespace kestrum::sandbox
