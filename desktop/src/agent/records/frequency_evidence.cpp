#include "desktop/src/agent/records/frequency_evidence.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/record.hpp"

namespace linvo::app::agent {

namespace {

constexpr std::string_view kExpected = "a frequency number or a FrequencyEvidence object";

base::JsonStatus from_number(const base::JsonNumber& n, FrequencyEvidence& out) {
  out = FrequencyEvidence{};
  switch (n.kind) {
    case base::JsonNumber::unsigned_int:
      out.pairCount = n.u;
      return {};
    case base::JsonNumber::negative_int:
      return base::JsonStatus::fail("freq number must be non-negative");
    case base::JsonNumber::floating:
      break;
  }
  const double t = std::trunc(n.f);
  if (!(t > 0)) {
    out.pairCount = 0;  // negative values and NaN
  } else if (t >= 18446744073709551616.0) {
    out.pairCount = std::numeric_limits<std::uint64_t>::max();
  } else {
    out.pairCount = static_cast<std::uint64_t>(t);
  }
  return {};
}

using Count = std::optional<std::uint64_t>;

base::JsonStatus member_value(std::string_view key, const nlohmann::json& v, FrequencyEvidence& out) {
  using base::Codec;
  if (key == "pairCount") return Codec<std::uint64_t>::from_value(v, out.pairCount);
  if (key == "sourceHits") return Codec<Count>::from_value(v, out.sourceHits);
  if (key == "targetHits") return Codec<Count>::from_value(v, out.targetHits);
  if (key == "alignedHits") return Codec<Count>::from_value(v, out.alignedHits);
  return {};
}

}  // namespace

std::string FrequencyEvidenceCodec::expected() { return std::string(kExpected); }

base::JsonStatus FrequencyEvidenceCodec::from_value(const nlohmann::json& v, FrequencyEvidence& out) {
  if (auto n = base::record_detail::number_of(v)) return from_number(*n, out);
  if (!v.is_object()) return base::record_detail::type_error(v, kExpected);
  FrequencyEvidence rec;
  for (auto it = v.begin(); it != v.end(); ++it) LINVO_JSON_TRY(member_value(it.key(), it.value(), rec));
  out = rec;
  return {};
}

base::JsonStatus FrequencyEvidenceCodec::from_text(base::JsonTextReader& r, FrequencyEvidence& out) {
  const int c = r.skip_ws();
  if (c == '-' || (c >= '0' && c <= '9')) {
    return r.read_number(kExpected, [&out](const base::JsonNumber& n) { return from_number(n, out); });
  }
  FrequencyEvidence rec;
  LINVO_JSON_TRY(r.read_map(kExpected, [&](base::JsonTextReader::Map& map) -> base::JsonStatus {
    std::string key;
    for (;;) {
      bool has = false;
      LINVO_JSON_TRY(r.next_key(map, key, has));
      if (!has) return {};
      LINVO_JSON_TRY(r.value_colon());
      using base::Codec;
      if (key == "pairCount") {
        LINVO_JSON_TRY(Codec<std::uint64_t>::from_text(r, rec.pairCount));
      } else if (key == "sourceHits") {
        LINVO_JSON_TRY(Codec<Count>::from_text(r, rec.sourceHits));
      } else if (key == "targetHits") {
        LINVO_JSON_TRY(Codec<Count>::from_text(r, rec.targetHits));
      } else if (key == "alignedHits") {
        LINVO_JSON_TRY(Codec<Count>::from_text(r, rec.alignedHits));
      } else {
        LINVO_JSON_TRY(r.ignore_value());
      }
    }
  }));
  out = rec;
  return {};
}

void FrequencyEvidenceCodec::write(base::JsonWriter& w, const FrequencyEvidence& v) {
  using base::Codec;
  w.begin_object();
  w.key("pairCount");
  w.u64(v.pairCount);
  w.key("sourceHits");
  Codec<Count>::write(w, v.sourceHits);
  w.key("targetHits");
  Codec<Count>::write(w, v.targetHits);
  w.key("alignedHits");
  Codec<Count>::write(w, v.alignedHits);
  w.end_object();
}

nlohmann::json FrequencyEvidenceCodec::to_value(const FrequencyEvidence& v) {
  using base::Codec;
  return nlohmann::json{{"pairCount", v.pairCount},
                        {"sourceHits", Codec<Count>::to_value(v.sourceHits)},
                        {"targetHits", Codec<Count>::to_value(v.targetHits)},
                        {"alignedHits", Codec<Count>::to_value(v.alignedHits)}};
}

}  // namespace linvo::app::agent
