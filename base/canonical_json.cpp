/*
 * Reads JSON text into a value tree and writes such a tree back as canonical text. The recursive
 * reader refuses repeated keys and non-finite numbers, so that a tree it built can be handed to
 * the recursive writer, which treats a non-finite float as a fatal fault. canonical_json_text
 * chains the two. canonical_json_scan is a separate road that recognises text already in canonical
 * form without building the tree.
 */
#include "base/canonical_json.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/diagnostic.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/json_writing_scan.hpp"
#include "base/random.hpp"

namespace linvo::base {

namespace {

// The first byte after white space selects the kind of value. Containers call this function again
// for their elements, and LINVO_JSON_TRY passes the first error outward, in which case `out` may
// hold a partly filled container.
JsonStatus read_canonical(JsonTextReader& r, CanonicalValue& out) {
  int c = r.skip_ws();
  switch (c) {
    case JsonTextReader::kEof: return r.peek_error("EOF while parsing a value");
    case 'n': {
      bool was_null = false;
      LINVO_JSON_TRY(r.take_null(was_null));
      if (!was_null) return r.peek_error("expected value");
      out = nullptr;
      return {};
    }
    case 't':
    case 'f': {
      bool b = false;
      LINVO_JSON_TRY(r.read_bool(b));
      out = b;
      return {};
    }
    case '"': {
      std::string s;
      LINVO_JSON_TRY(r.read_string(s));
      out = std::move(s);
      return {};
    }
    case '[':
      // Set before the elements are read, so that "[]" becomes an empty array and not the null of
      // a fresh value.
      out = CanonicalValue::array();
      return r.read_seq("a sequence", [&](JsonTextReader::Seq& seq) -> JsonStatus {
        for (;;) {
          bool has = false;
          LINVO_JSON_TRY(r.next_element(seq, has));
          if (!has) return {};
          CanonicalValue elem;
          LINVO_JSON_TRY(read_canonical(r, elem));
          out.push_back(std::move(elem));
        }
      });
    case '{':
      // As with arrays, this makes "{}" an empty object; it also gives the duplicate test below an
      // object to search.
      out = CanonicalValue::object();
      return r.read_map("a map", [&](JsonTextReader::Map& map) -> JsonStatus {
        std::string key;
        for (;;) {
          bool has = false;
          LINVO_JSON_TRY(r.next_key(map, key, has));
          if (!has) return {};
          // Keys compare after their escapes are decoded: "a" and "\u0061" are one key.
          if (out.contains(key)) return r.error("duplicate JSON key: " + key);
          LINVO_JSON_TRY(r.value_colon());
          CanonicalValue v;
          LINVO_JSON_TRY(read_canonical(r, v));
          out[key] = std::move(v);
        }
      });
    default: break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    JsonNumber n;
    LINVO_JSON_TRY(r.parse_number(n));
    // Equal integers must end up with one kind: an unsigned_int of 9223372036854775807 is stored
    // signed, while 9223372036854775808 stays unsigned.
    switch (n.kind) {
      case JsonNumber::unsigned_int:
        // Only values above the signed range are of the unsigned kind.
        if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          out = static_cast<std::int64_t>(n.u);
        else
          out = n.u;
        break;
      case JsonNumber::negative_int: out = n.i; break;
      case JsonNumber::floating:
        // Refused here as an input error, because the writer would abort the process on it.
        if (!std::isfinite(n.f)) return r.error("ambiguous number: non-finite");
        out = n.f;
        break;
    }
    return {};
  }
  return r.peek_error("expected value");
}

// Aborts instead of returning an error: canonical_json_write has no error result, and any text put
// in place of the number would change the digest unnoticed.
[[noreturn]] void non_finite_fault() {
  diagnostic_line("canonical JSON: a non-finite float reached the writer");
  std::abort();
}

}  // namespace

std::string random_hex_id() { return random_hex(16); }

std::string json_error_text(const JsonError& e) { return e.text(); }

std::string canonical_float_text(double v) {
  // The positional range of the shared writer is the canonical one; only the exponent form
  // differs: the canonical form signs a positive exponent ("1e+16").
  std::string t = format_f64(v);
  // "1e16" becomes "1e+16", while "1e-6" and positional texts such as "0.5" have nothing to insert
  // and stay as they are.
  auto e = t.find('e');
  if (e != std::string::npos && e + 1 < t.size() && t[e + 1] != '-') t.insert(e + 1, "+");
  return t;
}

// Appends to `out` without clearing it, which lets the nested calls build one text in a single
// buffer.
void canonical_json_write(const CanonicalValue& v, std::string& out) {
  using T = CanonicalValue::value_t;
  switch (v.type()) {
    case T::null:
    // A discarded value, and a binary one below, has no canonical kind of its own and is written
    // as null.
    case T::discarded: out += "null"; return;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case T::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case T::number_float: {
      double d = v.get<double>();
      // Infinity and NaN have no JSON spelling, so the check comes before any formatting.
      if (!std::isfinite(d)) non_finite_fault();
      out += canonical_float_text(d);
      return;
    }
    case T::string: append_json_string(out, v.get_ref<const std::string&>()); return;
    case T::binary: out += "null"; return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        canonical_json_write(e, out);
      }
      out += ']';
      return;
    }
    case T::object: {
      // nlohmann::json keeps its keys in std::string order, which is unsigned byte order.
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, it.key());
        out += ':';
        canonical_json_write(it.value(), out);
      }
      out += '}';
      return;
    }
  }
}

std::string canonical_json_string(const CanonicalValue& v) {
  std::string out;
  canonical_json_write(v, out);
  return out;
}

Result<CanonicalValue> canonical_json_read(std::string_view json_text) {
  JsonTextReader r(json_text);
  CanonicalValue v;
  JsonStatus st = read_canonical(r, v);
  // Text after the value is looked for only once the value itself has been read, so an earlier
  // error is the one reported.
  if (st.ok()) st = r.end();
  if (!st.ok()) return Error{st.text()};
  return v;
}

std::optional<CanonicalScan> canonical_json_scan(std::string_view text) {
  // As deep as the reader goes: it refuses the 128th container open at once.
  static constexpr JsonWriting kCanonical{
      .numbers = JsonWriting::Numbers::canonical, .escaped_keys = true, .max_nesting = JsonTextReader::kMaxDepth - 1};
  std::vector<JsonWrittenMember> members;
  JsonWritingScan scan;
  // The scan writes through this pointer, so `members` has to outlive the call below.
  scan.members = &members;
  if (!json_writing_scan(text, kCanonical, scan)) return std::nullopt;
  CanonicalScan out;
  out.object = scan.object;
  out.compact_differs = scan.compact_differs;
  out.members.reserve(members.size());
  // The key is decoded into a string of its own, but the value remains a view into `text` and is
  // valid only as long as the caller keeps that text.
  for (const auto& m : members) out.members.push_back({json_written_key(m.key), m.value});
  return out;
}

Result<std::string> canonical_json_text(std::string_view json_text) {
  auto v = canonical_json_read(json_text);
  // An error from reading gets the prefix here; writing cannot fail with an error result.
  if (!v) return Error{"canonicalize: " + v.error()};
  return canonical_json_string(*v);
}

}  // namespace linvo::base
