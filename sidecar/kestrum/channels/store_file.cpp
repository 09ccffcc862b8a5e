/*
 * Loads a JSON object from disk and replaces such a file as a whole. A save turns the document
 * into text before it touches the disk, then lets durable_write fill a temporary file and install
 * it. A hook is called at three points on the way and does nothing unless a test has set it.
 */
#include "sidecar/kestrum/channels/store_file.hpp"

#include <system_error>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_layout.hpp"
#include "base/random.hpp"

namespace kestrum::channels {
namespace {

using linvo::base::Error;
using linvo::base::Result;

std::function<void(int)>& save_hook() {
  static std::function<void(int)> hook;
  return hook;
}

void at_step(int step) {
  if (save_hook()) save_hook()(step);
}

}  // namespace

void TEST_set_store_save_hook(std::function<void(int step)> hook) { save_hook() = std::move(hook); }

Result<nlohmann::json> load_store_file(const std::filesystem::path& path, const char* what) {
  std::error_code ec;
  // symlink_status does not follow the last link, so a dangling link counts as present and goes on
  // to the read instead of passing for an empty store.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return nlohmann::json::object();
  // The size limit is 64 MiB.
  auto text = linvo::base::read_file(path, {.no_final_link = true, .max_bytes = 64u << 20});
  if (!text) return Error("CHANNEL_STORE_UNREADABLE", std::string(what) + " at " + path.string() + ": " + text.error());
  auto doc = linvo::base::parse_json(*text);
  if (!doc || !doc->is_object())
    return Error("CHANNEL_STORE_CORRUPT", std::string(what) + " at " + path.string() + " is not a JSON object: " +
                                              (doc ? std::string("top level is not an object") : doc.error()));
  return std::move(*doc);
}

Result<void> save_store_file(const std::filesystem::path& path, const nlohmann::json& document, bool private_file) {
  auto layout = linvo::base::document_layout();
  layout.sort_keys = false;
  LINVO_ASSIGN_OR_RETURN(std::string text, linvo::base::write_json_layout(document, layout));
  text.push_back('\n');
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Error("CHANNEL_STORE_WRITE_FAILED", path.string() + ": " + ec.message());
  linvo::base::DurableWrite how;
  const std::string name = path.filename().string();
  // The temporary file sits in the target's own folder because a rename cannot cross file systems.
  // Each call draws a new random name, so another attempt need not meet the same existing file.
  how.temp_path = [&](int) { return path.parent_path() / ("." + name + "." + linvo::base::random_hex(8) + ".tmp"); };
  how.exclusive = true;
  how.attempts = 4;
  if (private_file) {
    how.create_mode = 0600;
    how.final_mode = 0600;
  }
  auto fill = [&](int fd) -> Result<void> {
    // Written in two parts only so that step 0 falls on an incomplete file: 5 bytes are split into
    // 2 and 3.
    const std::size_t half = text.size() / 2;
    LINVO_TRY(linvo::base::write_all(fd, std::string_view(text).substr(0, half)));
    at_step(0);
    LINVO_TRY(linvo::base::write_all(fd, std::string_view(text).substr(half)));
    at_step(1);
    return {};
  };
  auto r = linvo::base::durable_write(path, fill, how);
  if (!r) return Error("CHANNEL_STORE_WRITE_FAILED", path.string() + ": " + r.error());
  at_step(2);
  return {};
}

}  // namespace kestrum::channels
