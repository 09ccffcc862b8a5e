/*
 * Reads and writes a pair count with its hit counts, from a parsed JSON value or straight from a
 * text reader. Both readers take a bare number or an object and share the number rules, the key
 * lookup and the field dispatch, so a change to one of those helpers reaches both paths. An object
 * is gathered in a local record and copied to the caller's only once its members have been read.
 * The codec template just binds a key policy to these helpers, and the free functions at the end
 * choose one of its two instances.
 */
#include "desktop/src/agent/records/frequency_evidence.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/record.hpp"

namespace linvo::app::agent::records {

using base::JsonNumber;
using base::JsonStatus;
using base::JsonTextReader;
using json = nlohmann::json;

namespace {

constexpr std::string_view kFreqNegative = "freq number must be non-negative";

// A frequency given as a plain number: whole non-negative numbers are the count, negative whole
// numbers are refused, and every other number is taken as a double, truncated toward zero
// (negative doubles give 0, too large ones the greatest count).
JsonStatus freq_from_number(const JsonNumber& n, FrequencyEvidence& out) {
  // A bare number carries no hit counts, so those left in a reused record are cleared first; this
  // happens even when the number is then refused.
  out = FrequencyEvidence{};
  switch (n.kind) {
    case JsonNumber::unsigned_int: out.pairCount = n.u; return {};
    case JsonNumber::negative_int: return JsonStatus::fail(std::string(kFreqNegative));
    case JsonNumber::floating: break;
  }
  // 2^64, one above the greatest count. A double holds it exactly, whereas 2^64-1 would be rounded
  // up to it.
  constexpr double kTwo64 = 18446744073709551616.0;
  // Negated so that a NaN, for which the comparison is false, also gives 0.
  if (!(n.f > 0)) {
    out.pairCount = 0;
  } else if (n.f >= kTwo64) {
    out.pairCount = std::numeric_limits<std::uint64_t>::max();
  } else {
    // 2.9 gives 2 and 0.4 gives 0. The cast is defined only for values in range, so the two bounds
    // must be tested first.
    out.pairCount = static_cast<std::uint64_t>(std::trunc(n.f));
  }
  return {};
}

// Position of a frequency object key, or -1 to skip it. Under the both-spellings policy the
// snake_case names mean the same fields.
int freq_key(std::string_view key, FreqKeys keys) {
  // Both arrays run in the same order, and freq_field relies on it: 0 is the pair count, 1 to 3
  // are the hit counts.
  static constexpr std::string_view camel[] = {"pairCount", "sourceHits", "targetHits", "alignedHits"};
  static constexpr std::string_view snake[] = {"pair_count", "source_hits", "target_hits", "aligned_hits"};
  for (int k = 0; k < 4; ++k) {
    if (camel[k] == key) return k;
    if (keys == FreqKeys::both && snake[k] == key) return k;
  }
  return -1;
}

// A key given twice, or under both spellings, is not refused: the value read last wins.
template <class Read>
JsonStatus freq_field(int k, FrequencyEvidence& out, Read&& read) {
  // The codec object is passed for its type alone, which lets one dispatch serve both the value
  // and the text reader.
  if (k == 0) return read(base::Codec<std::uint64_t>{}, out.pairCount);
  // Needs k from 1 to 3 here; "alignedHits" has position 3 and so index 2. Callers filter out -1
  // beforehand.
  std::optional<std::uint64_t>* hits[] = {&out.sourceHits, &out.targetHits, &out.alignedHits};
  return read(base::Codec<std::optional<std::uint64_t>>{}, *hits[k - 1]);
}

std::string freq_expected(FreqKeys keys) {
  return keys == FreqKeys::camel ? "a frequency number or a FrequencyEvidence object"
                                 : "a frequency number or a freq object (snake_case or camelCase)";
}

JsonStatus freq_value(const json& v, FreqKeys keys, FrequencyEvidence& out) {
  if (auto n = base::record_detail::number_of(v)) return freq_from_number(*n, out);
  if (!v.is_object()) return base::record_detail::type_error(v, freq_expected(keys));
  FrequencyEvidence f;
  // nlohmann::json iterates keys in sorted order, so when both spellings are present "pair_count"
  // comes after "pairCount" and wins, whatever their order in the text. The text reader below goes
  // by text order instead.
  for (auto it = v.begin(); it != v.end(); ++it) {
    int k = freq_key(it.key(), keys);
    if (k < 0) continue;
    LINVO_JSON_TRY(freq_field(k, f, [&](auto codec, auto& field) { return decltype(codec)::from_value(it.value(), field); }));
  }
  out = f;
  return {};
}

JsonStatus freq_text(JsonTextReader& r, FreqKeys keys, FrequencyEvidence& out) {
  int c = r.skip_ws();
  // A leading minus also takes the number path, so -5 gets the message about negative numbers and
  // not a type error.
  if (c == '-' || (c >= '0' && c <= '9')) {
    return r.read_number(freq_expected(keys), [&](const JsonNumber& n) { return freq_from_number(n, out); });
  }
  if (c != '{') {
    if (c == JsonTextReader::kEof) return r.peek_error("EOF while parsing a value");
    return r.peek_invalid_type(freq_expected(keys));
  }
  FrequencyEvidence f;
  LINVO_JSON_TRY(r.read_members(freq_expected(keys), [&](const std::string& key) -> JsonStatus {
    int k = freq_key(key, keys);
    // A skipped value must still be consumed, or the reader would stand in front of it when it
    // looks for the next member.
    if (k < 0) return r.ignore_value();
    return freq_field(k, f, [&](auto codec, auto& field) { return decltype(codec)::from_text(r, field); });
  }));
  out = f;
  return {};
}

}  // namespace

template <FreqKeys Keys>
std::string FrequencyCodec<Keys>::expected() {
  return freq_expected(Keys);
}
template <FreqKeys Keys>
JsonStatus FrequencyCodec<Keys>::from_value(const json& v, FrequencyEvidence& out) {
  return freq_value(v, Keys, out);
}
template <FreqKeys Keys>
JsonStatus FrequencyCodec<Keys>::from_text(JsonTextReader& r, FrequencyEvidence& out) {
  return freq_text(r, Keys, out);
}
template <FreqKeys Keys>
void FrequencyCodec<Keys>::write(base::JsonWriter& w, const FrequencyEvidence& f) {
  // The key policy plays no part in writing: a record read from snake_case keys comes out in
  // camelCase.
  w.begin_object();
  w.key("pairCount");
  w.u64(f.pairCount);
  auto hit = [&](std::string_view k, const std::optional<std::uint64_t>& v) {
    w.key(k);
    if (v) {
      w.u64(*v);
    } else {
      w.null();
    }
  };
  hit("sourceHits", f.sourceHits);
  hit("targetHits", f.targetHits);
  hit("alignedHits", f.alignedHits);
  w.end_object();
}
template <FreqKeys Keys>
json FrequencyCodec<Keys>::to_value(const FrequencyEvidence& f) {
  auto opt = [](const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); };
  return json{{"pairCount", f.pairCount},
              {"sourceHits", opt(f.sourceHits)},
              {"targetHits", opt(f.targetHits)},
              {"alignedHits", opt(f.alignedHits)}};
}

// The members are defined in this .cpp file, so other files can link only to the instances made
// here; a further policy needs its own line.
template struct FrequencyCodec<FreqKeys::camel>;
template struct FrequencyCodec<FreqKeys::both>;

base::Result<FrequencyEvidence> frequency_evidence_from_json(std::string_view text, FreqKeys keys) {
  if (keys == FreqKeys::camel) return base::read_text_as<FrequencyEvidence, FrequencyCodec<FreqKeys::camel>>(text);
  return base::read_text_as<FrequencyEvidence, FrequencyCodec<FreqKeys::both>>(text);
}
// Camel policy only: a "source_hits" member is skipped here and the count stays absent.
base::Result<FrequencyEvidence> frequency_evidence_from_value(const json& v) {
  return base::read_as<FrequencyEvidence, FrequencyCodec<FreqKeys::camel>>(v);
}
std::string frequency_evidence_to_json(const FrequencyEvidence& f) {
  return base::write_as<FrequencyEvidence, FrequencyCodec<FreqKeys::camel>>(f);
}
json frequency_evidence_to_value(const FrequencyEvidence& f) { return FrequencyCodec<FreqKeys::camel>::to_value(f); }

}  // namespace linvo::app::agent::records
