#include "sidecar/linvo_kestrum/line_json.hpp"

#include "base/json_layout.hpp"

namespace linvo_kestrum {
namespace {

template <class J>
std::string write(const J& value, bool ascii_only) {
  linvo::base::JsonLayout layout;
  layout.ascii_only = ascii_only;
  // Non-finite numbers are allowed, so the write cannot fail.
  return linvo::base::write_json_layout(value, layout).value();
}

}  // namespace

std::string line_json(const nlohmann::json& value, bool ascii_only) { return write(value, ascii_only); }

std::string line_json(const nlohmann::ordered_json& value, bool ascii_only) { return write(value, ascii_only); }

}  // namespace linvo_kestrum
