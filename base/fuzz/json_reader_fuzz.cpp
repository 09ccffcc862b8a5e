// libFuzzer target for the JSON text reader: any input must end in a value or an error text,
// never in a crash or a hang, and a value that was read must survive a write and a re-read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = linvo::base::parse_json(text);
  if (v.ok()) {
    std::string compact = linvo::base::to_json_text(*v);
    std::string pretty = linvo::base::to_json_text(*v, linvo::base::JsonStyle::pretty);
    auto again = linvo::base::parse_json(compact);
    auto again_pretty = linvo::base::parse_json(pretty);
    if (!again.ok() || !again_pretty.ok()) std::abort();
    if (linvo::base::to_json_text(*again) != compact) std::abort();
  } else if (v.error().find(" at line ") == std::string::npos) {
    std::abort();
  }
  // The skipping path of the pull reader walks the same grammar without building values.
  linvo::base::JsonTextReader r(text);
  if (r.ignore_value().ok()) (void)r.end();
  return 0;
}
