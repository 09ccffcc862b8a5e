/*
 * Answers requests for the built-in front end from the embedded table. serve_builtin turns a
 * request path into a table key, builtin_asset finds and decompresses that entry, and
 * asset_content_type labels the body from the same key. Nothing is cached, so each request
 * decompresses its asset again.
 */
#include "desktop/src/shell/frontend_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace linvo::app::shell {

std::optional<std::string> builtin_asset(std::string_view path) {
  auto assets = embedded_assets();
  // The search needs the table in this same string_view order. It yields the first entry not less
  // than path, hence the equality check after it.
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == assets.end() || it->path != path || !it->data) return std::nullopt;
  std::string out(it->original_size, '\0');
  // Passed in as the room in out, handed back as the bytes written; a length other than
  // original_size is a failure.
  size_t out_size = out.size();
  if (BrotliDecoderDecompress(it->size, it->data, &out_size, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != it->original_size) {
    return std::nullopt;
  }
  return out;
}

std::string_view asset_content_type(std::string_view path) {
  auto slash = path.rfind('/');
  // A dot in a folder name is no extension: "v1.2/app" gives application/octet-stream,
  // "app.min.js" gives text/javascript.
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view ext = last.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "woff2") return "font/woff2";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

// A listed directive replaces default-src instead of adding to it, so the linvofe: sources are
// repeated where they are needed.
std::string_view content_security_policy() {
  return "default-src 'self' linvofe: http://linvofe.localhost; script-src 'self' linvofe: http://linvofe.localhost; "
         "style-src 'self' 'unsafe-inline' linvofe: http://linvofe.localhost; img-src 'self' data: linvofe: "
         "http://linvofe.localhost; font-src 'self' data: linvofe: http://linvofe.localhost; connect-src 'self' ipc: "
         "http://ipc.localhost linvofe: http://linvofe.localhost; media-src 'self' data:; object-src 'none'; "
         "frame-src 'none'; worker-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";
}

AssetResponse serve_builtin(std::string_view uri_path) {
  // The query is cut before the slashes: "//app.js?v=2" becomes "app.js", and "/?v=2" ends up
  // empty and so index.html.
  auto q = uri_path.find('?');
  if (q != std::string_view::npos) uri_path = uri_path.substr(0, q);
  std::size_t i = 0;
  while (i < uri_path.size() && uri_path[i] == '/') ++i;
  std::string_view rel = uri_path.substr(i);
  if (rel.empty()) rel = "index.html";
  AssetResponse r;
  auto body = builtin_asset(rel);
  if (!body) return r;
  r.status = 200;
  r.content_type = std::string(asset_content_type(rel));
  r.body = std::move(*body);
  return r;
}

}  // namespace linvo::app::shell
