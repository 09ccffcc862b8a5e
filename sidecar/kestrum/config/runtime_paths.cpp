/*
 * Locates the directories the sidecar works in and turns configured path strings into absolute
 * ones. The environment is read at each call, with no cached state, so a changed variable or
 * working directory shows up in the next result. runtime_home, resolve_path and
 * existing_project_file fall back on project_root, and a bad root passes through the first two as
 * an error but becomes an empty result in the last.
 */
#include "sidecar/kestrum/config/runtime_paths.hpp"

#include <filesystem>
#include <system_error>

#include "sidecar/kestrum/config/environment.hpp"

namespace fs = std::filesystem;
using linvo::base::Error;
using linvo::base::Result;

namespace kestrum::config::runtime_paths {

fs::path absolute_of(const fs::path& p) {
  std::error_code ec;
  // The error_code overload keeps a failure from throwing. From /srv, "a/../b" becomes /srv/b.
  fs::path a = fs::absolute(p, ec);
  return ec ? p : a.lexically_normal();
}

Result<std::string> project_root() {
  auto env_root = current_environment().get_non_empty("KESTRUM_PROJECT_ROOT");
  if (!env_root) {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec) return Error{"cannot read the working directory: " + ec.message()};
    return cwd.string();
  }
  fs::path root = absolute_of(*env_root);
  std::error_code ec;
  // One status result feeds both tests below, so they judge the same snapshot of the path.
  auto st = fs::status(root, ec);
  if (ec || !fs::exists(st)) {
    return Error{"KESTRUM_PROJECT_ROOT is set to '" + *env_root + "', but the resolved path '" + root.string() +
                 "' does not exist."};
  }
  if (!fs::is_directory(st)) {
    return Error{"KESTRUM_PROJECT_ROOT is set to '" + *env_root + "', but the resolved path '" + root.string() +
                 "' is not a directory."};
  }
  return root.string();
}

Result<std::string> runtime_home() {
  // An explicit home returns before project_root runs, so a bad project root cannot fail this
  // branch.
  if (auto home = current_environment().get_non_empty("KESTRUM_HOME")) return absolute_of(*home).string();
  LINVO_ASSIGN_OR_RETURN(std::string root, project_root());
  return (fs::path(root) / ".kestrum").string();
}

Result<std::string> resolve_path(const std::string& path, const std::optional<std::string>& base) {
  fs::path p(path);
  if (!p.is_absolute()) {
    std::string b;
    if (base) {
      b = *base;
    } else {
      LINVO_ASSIGN_OR_RETURN(b, project_root());
    }
    p = fs::path(b) / p;
  }
  std::error_code ec;
  // ".." is already gone by text before links are followed: "data/../x" with base /srv/app
  // resolves as /srv/app/x.
  fs::path r = fs::weakly_canonical(absolute_of(p), ec);
  return (ec ? absolute_of(p) : r).string();
}

std::optional<std::string> existing_project_file(const std::vector<std::string>& names) {
  auto root = project_root();
  if (!root) return std::nullopt;
  // Order in names is precedence; a file that cannot be examined counts as absent and the search
  // moves on.
  for (const auto& n : names) {
    std::error_code ec;
    fs::path p = fs::path(*root) / n;
    if (fs::is_regular_file(p, ec)) return p.string();
  }
  return std::nullopt;
}

std::string legacy_backend_dir() {
  // An installed program has no source layout beside it.
  return {};
}

}  // namespace kestrum::config::runtime_paths
