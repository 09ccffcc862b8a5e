/*
 * Before a model call, finds the newest assistant message, checks that it called `view_image` and
 * that its calls have been answered, and then builds one hidden user message from the
 * `viewed_images` record in the state. Each early exit returns a null Json, which carries no
 * message. The file helper turns a recorded host path into inline data and yields nothing when the
 * file no longer matches its record, so the message then gets a text note instead.
 */
#include "sidecar/kestrum/agents/middlewares/view_image.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/base64.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"
#include "sidecar/kestrum/agents/middlewares/text.hpp"

namespace kestrum::agents::middlewares {

namespace fs = std::filesystem;

namespace {

}  // namespace

std::optional<std::string> ViewImageMiddleware::read_image_as_data_url(const std::string& path, const std::string& mime,
                                                                      long long size) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto actual = fs::file_size(path, ec);
  // On failure `file_size` gives the largest unsigned value, which casts to -1 and would equal a
  // recorded size of -1, so `ec` has to be tested too. The size cap is checked before any bytes
  // are read.
  if (ec || static_cast<long long>(actual) != size || size > MAX_IMAGE_BYTES) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Catches a file that grew or shrank between the size query and the read.
  if (static_cast<long long>(bytes.size()) != size) return std::nullopt;
  return "data:" + mime + ";base64," + linvo::base::base64_encode(bytes);
}

linvo::base::Result<Json> ViewImageMiddleware::before_model(const Json& state, graph::RunScope&) {
  const Json messages = state.is_object() ? state.value("messages", Json::array()) : Json::array();
  if (!messages.is_array() || messages.empty()) return Json();
  std::optional<std::size_t> ai;
  // Counts down without wrapping the unsigned index: with 3 messages it tests 2, 1, 0 and stops.
  for (std::size_t i = messages.size(); i-- > 0;)
    if (is_type(messages[i], "ai")) {
      ai = i;
      break;
    }
  if (!ai) return Json();
  const Json calls = messages[*ai].value("tool_calls", Json::array());
  if (!calls.is_array()) return Json();
  bool viewed = false;
  // Ids of calls still waiting for an answer; each later tool message removes its own, so an empty
  // set means that all have answered.
  std::set<std::string> ids;
  for (const auto& c : calls) {
    if (c.is_object() && c.value("name", Json()) == "view_image") viewed = true;
    if (c.is_object() && c.value("id", Json()).is_string() && !c["id"].get<std::string>().empty()) ids.insert(c["id"].get<std::string>());
  }
  if (!viewed) return Json();
  for (std::size_t k = *ai + 1; k < messages.size(); ++k) {
    const Json& m = messages[k];
    if (is_type(m, "tool") && m.value("tool_call_id", Json()).is_string()) ids.erase(m["tool_call_id"].get<std::string>());
    if (is_type(m, "human")) {
      const std::string t = content_text(m.value("content", Json()));
      // The images were already injected after this assistant message, so a second model call in
      // the same turn must not add them again.
      if (t.find("Here are the images you've viewed") != std::string::npos ||
          t.find("Here are the details of the images you've viewed") != std::string::npos)
        return Json();
    }
  }
  if (!ids.empty()) return Json();
  Json blocks = Json::array();
  const Json images = state.value("viewed_images", Json::object());
  if (!images.is_object() || images.empty()) {
    blocks.push_back(Json{{"type", "text"}, {"text", "No images have been viewed."}});
  } else {
    blocks.push_back(Json{{"type", "text"}, {"text", "Here are the images you've viewed:"}});
    for (const auto& [path, rec] : images.items()) {
      const std::string mime = rec.is_object() && rec.value("mime_type", Json()).is_string() ? rec["mime_type"].get<std::string>() : "unknown";
      blocks.push_back(Json{{"type", "text"}, {"text", "\n- **" + path + "** (" + mime + ")"}});
      if (!rec.is_object() || !rec.value("actual_path", Json()).is_string()) continue;
      const std::string host = rec["actual_path"];
      // A missing or non-integer size becomes -1, which no readable file matches, so the image
      // ends up as the unavailable note.
      const long long size = rec.value("size", Json()).is_number_integer() ? rec["size"].get<long long>() : -1;
      if (auto url = read_image_as_data_url(host, mime, size))
        blocks.push_back(Json{{"type", "image_url"}, {"image_url", {{"url", *url}}}});
      else
        blocks.push_back(Json{{"type", "text"}, {"text", "  (file unavailable or changed on disk: " + host + ")"}});
    }
  }
  return Json{{"messages", Json::array({graph::make_message("human", blocks, "", Json{{"hide_from_ui", true}})})}};
}

}  // namespace kestrum::agents::middlewares
