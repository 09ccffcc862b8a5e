#pragma once
// The member codec of `Span` (evidence.hpp) for the record tables that carry one: a JSON array of
// exactly two unsigned 64-bit integers. Include only in .cpp files (pulls in the record layer).
#include "base/record.hpp"
#include "desktop/src/agent/records/evidence.hpp"

namespace linvo::base {

// A span: a JSON array of exactly two unsigned 64-bit integers.
template <>
struct Codec<app::agent::records::Span> {
  static constexpr std::string_view kExpected = "an array of length 2";
  static std::string expected() { return std::string(kExpected); }
  static JsonStatus from_value(const json& v, app::agent::records::Span& out) {
    if (!v.is_array()) return JsonStatus::fail(json_invalid_type(describe_found(v), kExpected));
    for (std::size_t k = 0; k < 2; ++k) {
      if (k >= v.size()) return JsonStatus::fail(json_invalid_length(k, kExpected));
      LINVO_JSON_TRY(Codec<std::uint64_t>::from_value(v[k], out[k]));
    }
    if (v.size() > 2) return JsonStatus::fail(json_invalid_length(v.size(), "fewer elements in array"));
    return {};
  }
  static JsonStatus from_text(JsonTextReader& r, app::agent::records::Span& out) {
    // A third number is left in place for the closing bracket to refuse ("trailing characters").
    return r.read_seq(kExpected, [&](JsonTextReader::Seq& seq) -> JsonStatus {
      for (std::size_t k = 0; k < 2; ++k) {
        bool has = false;
        LINVO_JSON_TRY(r.next_element(seq, has));
        if (!has) return JsonStatus::fail(json_invalid_length(k, kExpected));
        LINVO_JSON_TRY(Codec<std::uint64_t>::from_text(r, out[k]));
      }
      return {};
    });
  }
  static void write(JsonWriter& w, const app::agent::records::Span& s) {
    w.begin_array();
    w.u64(s[0]);
    w.u64(s[1]);
    w.end_array();
  }
  static json to_value(const app::agent::records::Span& s) { return json::array({s[0], s[1]}); }
};

}  // namespace linvo::base
