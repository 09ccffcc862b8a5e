#pragma once
// The linvofe scheme: serves the files of the verified active front-end bundle, and nothing
// else. The bundle is verified once per activation record, and every answer is read once and
// checked against the file's hash from that verification. Only the path is read;
// method, headers, body and query do not matter. The answer is 200 with one "content-type"
// header and the file's bytes, or 404 with no header and an empty body.
#include <filesystem>
#include <string>
#include <string_view>

namespace linvo::app::shell {
struct AppConfig;
}  // namespace linvo::app::shell

namespace linvo::app::update {

struct BundleAnswer {
  int status = 404;
  std::string content_type;  // empty for 404
  std::string body;
};

// Serves `path` (the request URI's path, without the query) from the bundle root.
BundleAnswer linvofe_serve(const std::filesystem::path& bundle_root, std::string_view path);

// The same for the running program: the bundle root of `config`'s data directory (404 when it
// cannot be resolved).
BundleAnswer linvofe_protocol_handler(const shell::AppConfig& config, std::string_view path);

}  // namespace linvo::app::update
