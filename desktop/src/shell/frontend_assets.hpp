#pragma once
// The built-in front end: a table of Brotli-compressed files generated at build time from
// desktop/frontend/, served by the shell from the program's own origin.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace linvo::app::shell {

struct EmbeddedAsset {
  std::string_view path;  // relative, with "/" separators, e.g. "index.html"
  const unsigned char* data;
  std::size_t size;           // compressed
  std::size_t original_size;  // after decompression
};

// The generated table, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

// The decompressed content of the asset at `path`, or none.
std::optional<std::string> builtin_asset(std::string_view path);

// "content-type" by the extension of the last path component, compared exactly.
std::string_view asset_content_type(std::string_view path);

// The content security policy of the application.
std::string_view content_security_policy();

struct AssetResponse {
  int status = 404;
  std::string content_type;
  std::string body;
};

// Serves a request path of the program's own origin: leading slashes are skipped, an empty rest
// is "index.html", anything not in the table is 404 with an empty body.
AssetResponse serve_builtin(std::string_view uri_path);

}  // namespace linvo::app::shell
