#include "desktop/src/update/scheme.hpp"

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "desktop/src/shell/frontend_assets.hpp"
#include "desktop/src/update/bundle.hpp"

namespace linvo::app::update {

namespace fs = std::filesystem;

namespace {

// The file under `slot` named by the relative path, reached only through plain directories: a
// link swapped in after verification must not lead out of the slot.
bool reachable_without_links(const fs::path& slot, const std::string& rel) {
  fs::path at = slot;
  std::error_code ec;
  std::size_t start = 0;
  while (true) {
    std::size_t cut = rel.find('/', start);
    at /= rel.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
    auto st = fs::symlink_status(at, ec);
    if (ec) return false;
    if (cut == std::string::npos) return fs::is_regular_file(st);
    if (!fs::is_directory(st)) return false;
    start = cut + 1;
  }
}

}  // namespace

BundleAnswer linvofe_serve(const fs::path& bundle_root, std::string_view path) {
  BundleAnswer not_found;
  auto active = frontend_verify_active_once(bundle_root);
  if (!active) return not_found;
  auto q = path.find('?');
  std::string_view p = path.substr(0, q);
  if (p.empty()) p = "/";
  auto rel = frontend_bundle_entry_path(p);
  if (!rel || !reachable_without_links(active->slot_dir, *rel)) return not_found;
  base::ReadOptions o;
  o.no_final_link = true;
  auto body = base::read_file(active->slot_dir / *rel, o);
  if (!body) return not_found;
  // Only the bytes that were hashed when the bundle verified: a file changed or swapped in the
  // slot since is not served, whatever it holds now. The bytes read here are the ones checked
  // and the ones answered.
  auto hashed = active->file_hashes.find(*rel);
  if (hashed == active->file_hashes.end() || base::sha256_hex(*body) != hashed->second) return not_found;
  // The same table as the built-in front end's: by the extension of the last component.
  return BundleAnswer{200, std::string(shell::asset_content_type(*rel)), std::move(body.value())};
}

BundleAnswer linvofe_protocol_handler(const shell::AppConfig& config, std::string_view path) {
  auto root = frontend_bundle_root(config);
  if (!root) return {};
  return linvofe_serve(*root, path);
}

}  // namespace linvo::app::update
