#pragma once
// Asset layers: the Asset documents of a termbase ("lib", by library id), the global layer, a
// named category, and one document's own layer beside it ("file"). A layer selector becomes a
// file path here; the document layer is the only one that passes the host path guard.
//
// A save keeps the companion agent's receipts (`assetOperations`) that the stored document holds
// when the saved one carries none. Because the agent writes the same files, a save that was
// prepared from an older state than the stored one is refused with a conflict instead of
// replacing it (which would revert the agent's change while keeping, or dropping, its receipt):
//   - a saved document with receipts must hold every receipt of the stored one;
//   - a saved document without receipts must not be the very content that the stored
//     document's latest receipt replaced.
// Saves of the "lib" layer run under the library's in-process lock, as the agent's commits do.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/src/records/asset.hpp"

namespace linvo::app::shell {
struct AppConfig;
}  // namespace linvo::app::shell

namespace linvo::app::libraries {

struct AssetLayer {
  std::string layer;  // "lib", "file", "global" or "category"; matched exactly
  std::optional<std::string> name;
  std::optional<std::string> file_path;
};

// Keeps Unicode letters and digits, the space, "-" and "_", in order; drops everything else.
std::string clean_category_name(std::string_view name);

// The layer's file, or the layer's refusal text.
base::Result<std::filesystem::path> asset_layer_path(const std::filesystem::path& app_data, const AssetLayer& sel);

// The content digest of an asset layer document, as the agent's receipts record it: SHA-256 (hex)
// of the compact text of a copy without receipts.
std::string asset_content_digest(const records::Asset& asset);

// The document, nothing for a missing or unreadable file, or the refusal / parse text.
base::Result<std::optional<records::Asset>> load_asset(const shell::AppConfig& config, const AssetLayer& sel);
base::Result<void> save_asset(const shell::AppConfig& config, const AssetLayer& sel, records::Asset asset);

}  // namespace linvo::app::libraries
