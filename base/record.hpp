#pragma once
// Declarative JSON records: a record is a plain struct plus one member table; the table gives
// the readers (from a parsed value or from text, member form or positional form) and the three
// writers (compact text, pretty text, JSON value) with the system's exact error texts.
//
// Declaring a record (the table usually lives in the record's .cpp; the header declares the
// struct and `const RecordMembers<T>& record_members(const T*)`, found by argument-dependent lookup,
// so that other records can nest it):
//
//   struct Rule {                       // defaults live in the struct itself
//     std::string label;
//     std::string text;
//     bool enabled = true;
//     std::optional<bool> wholeWord;     // three-state: unset, true, false
//     std::vector<std::string> tags;
//   };
//   const RecordMembers<Rule>& record_members(const Rule*) {
//     static const auto members = RecordMembers<Rule>("Rule")
//         .required("label", &Rule::label)                      // absent: missing field `label`
//         .required("text", &Rule::text)
//         .defaulted("enabled", &Rule::enabled, Emit::non_default)  // written only when false
//         .optional("wholeWord", &Rule::wholeWord)              // null/absent: unset; written when set
//         .defaulted("tags", &Rule::tags, Emit::non_empty)
//         .build();
//     return members;
//   }
//   Result<Rule> r = record_members((Rule*)nullptr).from_json(text);   // or read_record<Rule>(...)
//   std::string s = to_compact(rule);  std::string p = to_pretty(rule);  json v = to_value(rule);
//
// Member kinds: required (absent -> "missing field `k`"), defaulted (absent -> the struct's own
// default), optional (std::optional; absent or null -> unset). Null is refused everywhere else,
// as any wrong type. Member types: std::string, bool, the fixed-width integers ("u8".."u64",
// "i8".."i64"), UsizeCodec for platform-sized counts ("usize"), double ("f64"), std::vector
// ("a sequence"), std::map<std::string, V> ("a map"), nlohmann::json (any value), nested records
// ("struct Name"), and name enums: an enum E with
// `std::span<const std::string_view> enum_names(const E*)` found by ADL (value = index).
// Another codec can be given explicitly: `.defaulted<UsizeCodec>("count", &X::count)`.
//
// Reading, member form (object): from a value in key order, from text in document order; keys
// compared byte for byte; a key that names no member is skipped whatever its value (unless
// deny_unknown_fields() or on_unknown(...)); a key met twice in text -> "duplicate field `k`";
// after the last member, the first absent required member (declaration order) fails.
// Positional form (array): element i is member i; a short array fails at the first required
// member past its end with "invalid length <position>, expected struct Name with N elements";
// a long one fails with "invalid length <len>, expected fewer elements in array" (value) or
// "trailing characters" (text). Any other JSON type: "invalid type: <found>, expected struct Name".
// Errors read from text end with " at line L column C" (base/json.hpp).
//
// Array-form rules: a required member needs its element; an optional or defaulted one may be
// left off the end unless marked needed_in_array() (or the record says
// every_member_in_array()), and then only null stands for "absent". short_array_length(n)
// makes every short-array error report n, whatever position was missing.
//
// Variant bodies of internally tagged enums: variant_of("Enum") names the record
// "struct variant Enum::Name" and makes left-over array elements fail, in both inputs, with
// "invalid length <given>, expected <N> elements in sequence" (the body is read as one buffered
// sequence, so there is no trailing text to report).
//
// Untagged values: read_untagged(name, attempts...) tries each attempt in order; when none fits
// the attempts' errors are dropped for "data did not match any variant of untagged enum Name".
//
// Writing: members in declaration order (the value form orders keys, as every json object; the
// ordered value form keeps the declaration order; write_as_value writes the value form's text
// without building the value);
// Emit::always (an unset optional is written null), Emit::non_empty (left out when the string,
// list or map is empty, or the optional unset), Emit::non_default (left out when equal to the
// struct's default). Optional members default to Emit::non_empty.
//
// Rewriting: rewrite_strings(rec, r) offers every string the record holds, down through nested
// records, lists, optionals and maps, to a StringRewrite, which may put another text in its place;
// string_members() lists the members that are strings themselves.
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/result.hpp"

namespace linvo::base {

using json = nlohmann::json;

template <class T>
class RecordMembers;

enum class MemberKind { required, defaulted, optional };
enum class Emit { always, non_empty, non_default };

// What rewrite_strings offers each string to. Its calls are const and may come from several
// threads at once (records rewritten in pieces), so an implementation keeps no unguarded state.
class StringRewrite {
 public:
  // The text to put in place of `s`, or nothing to keep it. `key` is the object key whose value
  // `s` is in the value form (a member's key or a map's key); empty for an element of a list.
  virtual std::optional<std::string> string(std::string_view key, const std::string& s) const = 0;
  // A member that holds any JSON value, under `key`, rewritten in place.
  virtual void value(std::string_view key, json& v) const = 0;

 protected:
  ~StringRewrite() = default;
};

template <class T>
concept Record = requires {
  { record_members(static_cast<const T*>(nullptr)) } -> std::same_as<const RecordMembers<T>&>;
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  { enum_names(static_cast<const E*>(nullptr)) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <class V, class Enable = void>
struct Codec;

namespace record_detail {

inline JsonStatus type_error(const json& v, std::string_view expected) {
  return JsonStatus::fail(json_invalid_type(describe_found(v), expected));
}

// Integer range checks shared by the value and text paths.
template <class I>
JsonStatus check_integer(const JsonNumber& n, std::string_view expected, I& out) {
  using L = std::numeric_limits<I>;
  switch (n.kind) {
    case JsonNumber::unsigned_int:
      if (n.u <= static_cast<std::uint64_t>(L::max())) {
        out = static_cast<I>(n.u);
        return {};
      }
      return JsonStatus::fail(json_invalid_value(found_u64(n.u), expected));
    case JsonNumber::negative_int:
      if constexpr (L::is_signed) {
        if (n.i >= static_cast<std::int64_t>(L::min())) {
          out = static_cast<I>(n.i);
          return {};
        }
      }
      return JsonStatus::fail(json_invalid_value(found_i64(n.i), expected));
    case JsonNumber::floating:
      break;
  }
  return JsonStatus::fail(json_invalid_type(found_f64(n.f), expected));
}

// The number held by a value, or nullopt when it is not a number.
inline std::optional<JsonNumber> number_of(const json& v) {
  JsonNumber n;
  if (v.is_number_unsigned()) {
    n.kind = JsonNumber::unsigned_int;
    n.u = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) {
      n.kind = JsonNumber::unsigned_int;
      n.u = static_cast<std::uint64_t>(i);
    } else {
      n.kind = JsonNumber::negative_int;
      n.i = i;
    }
  } else if (v.is_number_float()) {
    n.kind = JsonNumber::floating;
    n.f = v.get<double>();
  } else {
    return std::nullopt;
  }
  return n;
}

template <class V>
bool is_empty(const V& v) {
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else {
    return false;
  }
}

// Equality that also sees through containers (whose operator== is not constrained).
template <class V>
struct comparable : std::bool_constant<std::equality_comparable<V>> {};
template <class E>
struct comparable<std::vector<E>> : comparable<E> {};
template <class E>
struct comparable<std::optional<E>> : comparable<E> {};
template <class K, class E>
struct comparable<std::map<K, E>> : comparable<E> {};

// Writes the text of C::to_value(v) as `w` writes that value: records, and the lists, optionals
// and maps of them, with their members in ascending byte order of the keys (the order of a
// value's object), without building the value; a scalar or a JSON value as C writes it, which is
// that text; a value of any other codec through its value.
template <class C, class V>
void write_value_of(JsonWriter& w, const V& v) {
  if constexpr (requires { C::write_value(w, v); }) {
    C::write_value(w, v);
  } else if constexpr (std::is_arithmetic_v<V> || std::is_enum_v<V> || std::is_same_v<V, std::string> ||
                       std::is_same_v<V, json>) {
    C::write(w, v);
  } else {
    w.value(C::to_value(v));
  }
}

// Offers the strings `v` holds to `r` through codec C; a value of a codec that holds no string
// (numbers, booleans, name enums) has none to offer. A codec without a walk of its own offers its
// value form as one JSON value and reads the value back when the rewrite changed it, so no string
// is passed over (a redaction must never write a member it did not see). A rewritten value the
// codec refuses leaves the member at its default rather than at the text that was to be replaced.
template <class C, class V>
void rewrite_strings_of(V& v, std::string_view key, const StringRewrite& r) {
  if constexpr (requires { C::rewrite_strings(v, key, r); }) {
    C::rewrite_strings(v, key, r);
  } else if constexpr (!std::is_arithmetic_v<V> && !std::is_enum_v<V>) {
    json before = C::to_value(v);
    if (before.is_discarded()) return;  // a value the codec cannot put in the value form (never equal)
    json after = before;
    r.value(key, after);
    if (after == before) return;
    V rewritten{};
    if (!C::from_value(after, rewritten).ok()) rewritten = V{};
    v = std::move(rewritten);
  }
}

// The ordered value form of `v` through codec C: records, and the lists and optionals of them,
// keep their declaration order all the way down; any other value is its value form.
template <class C, class V>
nlohmann::ordered_json ordered_value_of(const V& v) {
  if constexpr (requires { C::to_ordered_value(v); }) {
    return C::to_ordered_value(v);
  } else {
    return nlohmann::ordered_json(C::to_value(v));
  }
}

}  // namespace record_detail

// ---- codecs of the member types ----

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static JsonStatus from_value(const json& v, std::string& out) {
    if (!v.is_string()) return record_detail::type_error(v, "a string");
    out = v.get_ref<const std::string&>();
    return {};
  }
  static JsonStatus from_text(JsonTextReader& r, std::string& out) { return r.read_string(out); }
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
  static json to_value(const std::string& v) { return v; }
  static void rewrite_strings(std::string& v, std::string_view key, const StringRewrite& r) {
    if (auto text = r.string(key, v)) v = std::move(*text);
  }
};

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static JsonStatus from_value(const json& v, bool& out) {
    if (!v.is_boolean()) return record_detail::type_error(v, "a boolean");
    out = v.get<bool>();
    return {};
  }
  static JsonStatus from_text(JsonTextReader& r, bool& out) { return r.read_bool(out); }
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
  static json to_value(bool v) { return v; }
};

template <class I>
struct IntegerCodec {
  static std::string expected() {
    return std::string(std::numeric_limits<I>::is_signed ? "i" : "u") + std::to_string(sizeof(I) * 8);
  }
  static JsonStatus from_value(const json& v, I& out) {
    auto n = record_detail::number_of(v);
    if (!n) return record_detail::type_error(v, expected());
    return record_detail::check_integer(*n, expected(), out);
  }
  static JsonStatus from_text(JsonTextReader& r, I& out) {
    const std::string exp = expected();
    return r.read_number(exp, [&](const JsonNumber& n) { return record_detail::check_integer(n, exp, out); });
  }
  static void write(JsonWriter& w, I v) {
    if constexpr (std::numeric_limits<I>::is_signed) {
      w.i64(v);
    } else {
      w.u64(v);
    }
  }
  static json to_value(I v) { return v; }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> : IntegerCodec<I> {};

// A platform-sized count ("usize"), held as std::uint64_t.
struct UsizeCodec : IntegerCodec<std::uint64_t> {
  static std::string expected() { return "usize"; }
  static JsonStatus from_value(const json& v, std::uint64_t& out) {
    auto n = record_detail::number_of(v);
    if (!n) return record_detail::type_error(v, "usize");
    return record_detail::check_integer(*n, "usize", out);
  }
  static JsonStatus from_text(JsonTextReader& r, std::uint64_t& out) {
    return r.read_number("usize", [&](const JsonNumber& n) { return record_detail::check_integer(n, "usize", out); });
  }
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  static JsonStatus take(const JsonNumber& n, double& out) {
    out = n.kind == JsonNumber::floating       ? n.f
          : n.kind == JsonNumber::unsigned_int ? static_cast<double>(n.u)
                                               : static_cast<double>(n.i);
    return {};
  }
  static JsonStatus from_value(const json& v, double& out) {
    auto n = record_detail::number_of(v);
    if (!n) return record_detail::type_error(v, "f64");
    return take(*n, out);
  }
  static JsonStatus from_text(JsonTextReader& r, double& out) {
    return r.read_number("f64", [&](const JsonNumber& n) { return take(n, out); });
  }
  static void write(JsonWriter& w, double v) { w.f64(v); }
  static json to_value(double v) { return v; }
};

template <>
struct Codec<json> {
  static std::string expected() { return "any valid JSON value"; }
  static JsonStatus from_value(const json& v, json& out) {
    out = v;
    return {};
  }
  static JsonStatus from_text(JsonTextReader& r, json& out) { return r.read_value(out); }
  static void write(JsonWriter& w, const json& v) { w.value(v); }
  static json to_value(const json& v) { return v; }
  static void rewrite_strings(json& v, std::string_view key, const StringRewrite& r) { r.value(key, v); }
};

template <class V, class Inner = Codec<V>>
struct OptionalCodec {
  static std::string expected() { return "option"; }
  static JsonStatus from_value(const json& v, std::optional<V>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    V inner{};
    LINVO_JSON_TRY(Inner::from_value(v, inner));
    out = std::move(inner);
    return {};
  }
  static JsonStatus from_text(JsonTextReader& r, std::optional<V>& out) {
    bool was_null = false;
    LINVO_JSON_TRY(r.take_null(was_null));
    if (was_null) {
      out.reset();
      return {};
    }
    V inner{};
    LINVO_JSON_TRY(Inner::from_text(r, inner));
    out = std::move(inner);
    return {};
  }
  static void write(JsonWriter& w, const std::optional<V>& v) {
    if (v) {
      Inner::write(w, *v);
    } else {
      w.null();
    }
  }
  static json to_value(const std::optional<V>& v) { return v ? Inner::to_value(*v) : json(nullptr); }
  static nlohmann::ordered_json to_ordered_value(const std::optional<V>& v) {
    return v ? record_detail::ordered_value_of<Inner>(*v) : nlohmann::ordered_json(nullptr);
  }
  static void write_value(JsonWriter& w, const std::optional<V>& v) {
    if (v) {
      record_detail::write_value_of<Inner>(w, *v);
    } else {
      w.null();
    }
  }
  static void rewrite_strings(std::optional<V>& v, std::string_view key, const StringRewrite& r) {
    if (v) record_detail::rewrite_strings_of<Inner>(*v, key, r);
  }
};

template <class V>
struct Codec<std::optional<V>> : OptionalCodec<V> {};

template <class E, class ElemCodec = Codec<E>>
struct ListCodec {
  static std::string expected() { return "a sequence"; }
  static JsonStatus from_value(const json& v, std::vector<E>& out) {
    if (!v.is_array()) return record_detail::type_error(v, "a sequence");
    out.clear();
    out.reserve(v.size());
    for (const auto& e : v) {
      E item{};
      LINVO_JSON_TRY(ElemCodec::from_value(e, item));
      out.push_back(std::move(item));
    }
    return {};
  }
  static JsonStatus from_text(JsonTextReader& r, std::vector<E>& out) {
    out.clear();
    return r.read_seq("a sequence", [&](JsonTextReader::Seq& seq) -> JsonStatus {
      for (;;) {
        bool has = false;
        LINVO_JSON_TRY(r.next_element(seq, has));
        if (!has) return {};
        E item{};
        LINVO_JSON_TRY(ElemCodec::from_text(r, item));
        out.push_back(std::move(item));
      }
    });
  }
  static void write(JsonWriter& w, const std::vector<E>& v) {
    w.begin_array();
    for (const auto& e : v) ElemCodec::write(w, e);
    w.end_array();
  }
  static json to_value(const std::vector<E>& v) {
    json a = json::array();
    for (const auto& e : v) a.push_back(ElemCodec::to_value(e));
    return a;
  }
  static nlohmann::ordered_json to_ordered_value(const std::vector<E>& v) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& e : v) a.push_back(record_detail::ordered_value_of<ElemCodec>(e));
    return a;
  }
  static void write_value(JsonWriter& w, const std::vector<E>& v) {
    w.begin_array();
    for (const auto& e : v) record_detail::write_value_of<ElemCodec>(w, e);
    w.end_array();
  }
  static void rewrite_strings(std::vector<E>& v, std::string_view, const StringRewrite& r) {
    for (auto& e : v) record_detail::rewrite_strings_of<ElemCodec>(e, std::string_view(), r);
  }
};

template <class E>
struct Codec<std::vector<E>> : ListCodec<E> {};

template <class V>
struct Codec<std::map<std::string, V>> {
  using Inner = Codec<V>;
  static std::string expected() { return "a map"; }
  static JsonStatus from_value(const json& v, std::map<std::string, V>& out) {
    if (!v.is_object()) return record_detail::type_error(v, "a map");
    out.clear();
    for (auto it = v.begin(); it != v.end(); ++it) {
      V item{};
      LINVO_JSON_TRY(Inner::from_value(it.value(), item));
      out[it.key()] = std::move(item);
    }
    return {};
  }
  static JsonStatus from_text(JsonTextReader& r, std::map<std::string, V>& out) {
    out.clear();
    return r.read_members("a map", [&](const std::string& key) -> JsonStatus {
      V item{};
      LINVO_JSON_TRY(Inner::from_text(r, item));
      out[key] = std::move(item);  // a repeated key keeps its last value
      return {};
    });
  }
  static void write(JsonWriter& w, const std::map<std::string, V>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Inner::write(w, e);
    }
    w.end_object();
  }
  static json to_value(const std::map<std::string, V>& v) {
    json o = json::object();
    for (const auto& [k, e] : v) o[k] = Inner::to_value(e);
    return o;
  }
  static void write_value(JsonWriter& w, const std::map<std::string, V>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      record_detail::write_value_of<Inner>(w, e);
    }
    w.end_object();
  }
  static void rewrite_strings(std::map<std::string, V>& v, std::string_view, const StringRewrite& r) {
    for (auto& [k, e] : v) record_detail::rewrite_strings_of<Inner>(e, k, r);
  }
};

// Name enumerations: the value is the index of its name.
template <NamedEnum E>
struct Codec<E> {
  static std::span<const std::string_view> names() { return enum_names(static_cast<const E*>(nullptr)); }
  static std::string expected() { return "variant identifier"; }
  static JsonStatus by_name(std::string_view s, E& out) {
    auto ns = names();
    for (std::size_t k = 0; k < ns.size(); ++k) {
      if (ns[k] == s) {
        out = static_cast<E>(k);
        return {};
      }
    }
    return JsonStatus::fail(json_unknown_variant(s, ns));
  }
  // From a parsed value a name may also come as {"name": null}.
  static JsonStatus from_value(const json& v, E& out) {
    if (v.is_string()) return by_name(v.get_ref<const std::string&>(), out);
    if (v.is_object()) {
      if (v.size() != 1) return JsonStatus::fail(json_invalid_value(kFoundMap, "map with a single key"));
      auto it = v.begin();
      LINVO_JSON_TRY(by_name(it.key(), out));
      if (!it.value().is_null()) return record_detail::type_error(it.value(), "unit");
      return {};
    }
    return record_detail::type_error(v, "string or map");
  }
  static JsonStatus from_text(JsonTextReader& r, E& out) {
    std::string s;
    LINVO_JSON_TRY(r.read_string(s, "variant identifier"));
    return r.fix_position(by_name(s, out));
  }
  static std::string_view name_of(E v) {
    auto ns = names();
    auto k = static_cast<std::size_t>(v);
    return k < ns.size() ? ns[k] : std::string_view();
  }
  static void write(JsonWriter& w, E v) { w.string(name_of(v)); }
  static json to_value(E v) { return std::string(name_of(v)); }
};

template <Record T>
struct Codec<T> {
  static const RecordMembers<T>& members() { return record_members(static_cast<const T*>(nullptr)); }
  static std::string expected() { return members().expected(); }
  static JsonStatus from_value(const json& v, T& out) { return members().read_value(v, out); }
  static JsonStatus from_text(JsonTextReader& r, T& out) { return members().read_text(r, out); }
  static void write(JsonWriter& w, const T& v) { members().write(w, v); }
  static json to_value(const T& v) { return members().to_value(v); }
  static nlohmann::ordered_json to_ordered_value(const T& v) { return members().to_ordered_value(v); }
  static void write_value(JsonWriter& w, const T& v) { members().write_value(w, v); }
  static void rewrite_strings(T& v, std::string_view, const StringRewrite& r) { members().rewrite_strings(v, r); }
};

// ---- the member table ----

template <class T>
class RecordMembers {
 public:
  // Called for a key that names no member, with its value; may refuse it.
  using UnknownHook = std::function<JsonStatus(T&, const std::string& key, json&& value)>;

  explicit RecordMembers(std::string name) : name_(std::move(name)) {}
  RecordMembers(RecordMembers&&) noexcept = default;
  RecordMembers& operator=(RecordMembers&&) noexcept = default;

  template <class C = void, class V>
  RecordMembers& required(std::string_view key, V T::*m, Emit emit = Emit::always) {
    return add<C>(key, m, MemberKind::required, emit);
  }
  template <class C = void, class V>
  RecordMembers& defaulted(std::string_view key, V T::*m, Emit emit = Emit::always) {
    return add<C>(key, m, MemberKind::defaulted, emit);
  }
  template <class C = void, class V>
  RecordMembers& optional(std::string_view key, std::optional<V> T::*m, Emit emit = Emit::non_empty) {
    using Use = std::conditional_t<std::is_void_v<C>, void, OptionalCodec<V, C>>;
    return add<Use>(key, m, MemberKind::optional, emit);
  }
  // The last member added needs its element in the array form (null still reads as absent).
  RecordMembers& needed_in_array() {
    members_.back().needed_in_array = true;
    return *this;
  }
  // Every member needs its element in the array form.
  RecordMembers& every_member_in_array() {
    for (auto& m : members_) m.needed_in_array = true;
    all_needed_ = true;
    return *this;
  }
  // Every short-array error reports `n` as the length.
  RecordMembers& short_array_length(std::size_t n) {
    short_len_ = n;
    return *this;
  }
  // The body of the variant of an internally tagged enum (see the header comment).
  RecordMembers& variant_of(std::string_view enum_name) {
    name_ = std::string(enum_name) + "::" + name_;
    prefix_ = "struct variant ";
    body_ = true;
    return *this;
  }
  // Keys that name no member fail with "unknown field `k`, expected ...".
  RecordMembers& deny_unknown_fields() {
    deny_unknown_ = true;
    return *this;
  }
  // Keys that name no member are handed to `hook` with their value instead of being skipped.
  RecordMembers& on_unknown(UnknownHook hook) {
    unknown_ = std::move(hook);
    return *this;
  }
  RecordMembers build() { return std::move(*this); }

  const std::string& name() const { return name_; }
  std::string expected() const { return prefix_ + name_; }
  // The text of the short-array error: "struct Name with N elements".
  std::string length_expected() const {
    std::size_t n = members_.size();
    return prefix_ + name_ + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  }
  std::size_t size() const { return members_.size(); }
  std::string_view key(std::size_t i) const { return members_[i].key; }

  // A member that is a string itself, and its key.
  struct StringMember {
    std::string key;
    std::string T::*member;
  };
  // The string members, in declaration order.
  std::span<const StringMember> string_members() const { return strings_; }

  // ---- reading (errors without position) ----
  JsonStatus read_value(const json& v, T& out) const {
    if (v.is_object()) return read_object(v, out);
    if (v.is_array()) return read_elements(v.get_ref<const json::array_t&>(), out);
    return record_detail::type_error(v, expected());
  }
  JsonStatus read_object(const json& obj, T& out) const {
    T rec{};
    std::vector<char> seen(members_.size(), 0);
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      std::size_t k = find(it.key());
      if (k == npos) {
        LINVO_JSON_TRY(unknown(rec, it.key(), [&] { return it.value(); }));
        continue;
      }
      seen[k] = 1;
      LINVO_JSON_TRY(members_[k].ops->from_value(it.value(), rec));
    }
    LINVO_JSON_TRY(settle(seen));
    out = std::move(rec);
    return {};
  }
  // Members in the order given; a key given twice fails as in text.
  JsonStatus read_members(std::span<const std::pair<std::string, json>> members, T& out) const {
    T rec{};
    std::vector<char> seen(members_.size(), 0);
    for (const auto& member : members) {
      const std::string& key = member.first;
      const json& value = member.second;
      std::size_t k = find(key);
      if (k == npos) {
        LINVO_JSON_TRY(unknown(rec, key, [&value] { return value; }));
        continue;
      }
      if (seen[k]) return JsonStatus::fail(json_duplicate_field(key));
      seen[k] = 1;
      LINVO_JSON_TRY(members_[k].ops->from_value(value, rec));
    }
    LINVO_JSON_TRY(settle(seen));
    out = std::move(rec);
    return {};
  }
  JsonStatus read_elements(std::span<const json> elems, T& out) const {
    T rec{};
    for (std::size_t k = 0; k < members_.size(); ++k) {
      if (k < elems.size()) {
        LINVO_JSON_TRY(members_[k].ops->from_value(elems[k], rec));
      } else if (needs_element(k)) {
        return JsonStatus::fail(json_invalid_length(short_len_.value_or(k), length_expected()));
      }
    }
    if (elems.size() > members_.size()) return JsonStatus::fail(too_many(elems.size()));
    out = std::move(rec);
    return {};
  }
  JsonStatus read_text(JsonTextReader& r, T& out) const {
    T rec{};
    auto st = r.read_struct(
        expected(),
        [&](JsonTextReader::Seq& seq) -> JsonStatus {
          for (std::size_t k = 0; k < members_.size(); ++k) {
            bool has = false;
            LINVO_JSON_TRY(r.next_element(seq, has));
            if (has) {
              LINVO_JSON_TRY(members_[k].ops->from_text(r, rec));
            } else if (needs_element(k)) {
              return JsonStatus::fail(json_invalid_length(short_len_.value_or(k), length_expected()));
            }
          }
          if (!body_) return {};
          // A variant body counts what is left over and fails on it.
          std::size_t given = members_.size();
          for (;;) {
            bool has = false;
            LINVO_JSON_TRY(r.next_element(seq, has));
            if (!has) break;
            LINVO_JSON_TRY(r.ignore_value());
            ++given;
          }
          if (given > members_.size()) return JsonStatus::fail(too_many(given));
          return {};
        },
        [&](JsonTextReader::Map& map) -> JsonStatus {
          std::vector<char> seen(members_.size(), 0);
          std::string key;
          for (;;) {
            bool has = false;
            LINVO_JSON_TRY(r.next_key(map, key, has));
            if (!has) break;
            std::size_t k = find(key);
            if (k == npos) {
              if (deny_unknown_) return JsonStatus::fail(json_unknown_field(key, keys()));
              LINVO_JSON_TRY(r.value_colon());
              if (unknown_) {
                json v;
                LINVO_JSON_TRY(r.read_value(v));
                LINVO_JSON_TRY(r.fix_position(unknown_(rec, key, std::move(v))));
              } else {
                LINVO_JSON_TRY(r.ignore_value());
              }
              continue;
            }
            if (seen[k]) return JsonStatus::fail(json_duplicate_field(key));
            seen[k] = 1;
            LINVO_JSON_TRY(r.value_colon());
            LINVO_JSON_TRY(members_[k].ops->from_text(r, rec));
          }
          return settle(seen);
        });
    LINVO_JSON_TRY(std::move(st));
    out = std::move(rec);
    return {};
  }

  // ---- convenience: whole reads with the error as text ----
  Result<T> from_value(const json& v) const {
    T rec{};
    auto st = read_value(v, rec);
    if (!st.ok()) return st.to_error();
    return rec;
  }
  Result<T> from_array(const json& v) const {
    if (!v.is_array()) return Error{json_invalid_type(describe_found(v), expected())};
    T rec{};
    auto st = read_elements(v.get_ref<const json::array_t&>(), rec);
    if (!st.ok()) return st.to_error();
    return rec;
  }
  Result<T> from_json(std::string_view text) const {
    T rec{};
    JsonTextReader r(text);
    auto st = read_text(r, rec);
    if (st.ok()) st = r.end();
    if (!st.ok()) return st.to_error();
    return rec;
  }

  // ---- writing ----
  void write(JsonWriter& w, const T& v) const {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }
  // The members alone, into an object the caller opened (a tagged record writes its tag first).
  void write_members(JsonWriter& w, const T& v) const {
    for (const auto& m : members_) {
      if (!m.ops->emit(v)) continue;
      w.key(m.key);
      m.ops->write(w, v);
    }
  }
  json to_value(const T& v) const {
    json o = json::object();
    for (const auto& m : members_)
      if (m.ops->emit(v)) o[m.key] = m.ops->to_value(v);
    return o;
  }
  nlohmann::ordered_json to_ordered_value(const T& v) const {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& m : members_)
      if (m.ops->emit(v)) o[m.key] = m.ops->to_ordered_value(v);
    return o;
  }
  // The text of to_value(v) as `w` writes that value, without building it.
  void write_value(JsonWriter& w, const T& v) const {
    w.begin_object();
    for (std::size_t k : by_key_) {
      const Member& m = members_[k];
      if (!m.ops->emit(v)) continue;
      w.key(m.key);
      m.ops->write_value(w, v);
    }
    w.end_object();
  }

  // ---- rewriting ----
  void rewrite_strings(T& v, const StringRewrite& r) const {
    for (const auto& m : members_) m.ops->rewrite_strings(v, m.key, r);
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  struct Ops {
    virtual ~Ops() = default;
    virtual JsonStatus from_value(const json& v, T& rec) const = 0;
    virtual JsonStatus from_text(JsonTextReader& r, T& rec) const = 0;
    virtual bool emit(const T& rec) const = 0;
    virtual void write(JsonWriter& w, const T& rec) const = 0;
    virtual json to_value(const T& rec) const = 0;
    virtual nlohmann::ordered_json to_ordered_value(const T& rec) const = 0;
    virtual void write_value(JsonWriter& w, const T& rec) const = 0;
    virtual void rewrite_strings(T& rec, std::string_view key, const StringRewrite& r) const = 0;
  };

  template <class C, class V>
  struct MemberOps final : Ops {
    V T::*m;
    Emit how;
    V def;
    MemberOps(V T::*member, Emit e) : m(member), how(e), def(T{}.*member) {}
    JsonStatus from_value(const json& v, T& rec) const override { return C::from_value(v, rec.*m); }
    JsonStatus from_text(JsonTextReader& r, T& rec) const override { return C::from_text(r, rec.*m); }
    bool emit(const T& rec) const override {
      switch (how) {
        case Emit::always:
          return true;
        case Emit::non_empty:
          return !record_detail::is_empty(rec.*m);
        case Emit::non_default:
          if constexpr (record_detail::comparable<V>::value) {
            return !(rec.*m == def);
          } else {
            return true;
          }
      }
      return true;
    }
    void write(JsonWriter& w, const T& rec) const override { C::write(w, rec.*m); }
    json to_value(const T& rec) const override { return C::to_value(rec.*m); }
    nlohmann::ordered_json to_ordered_value(const T& rec) const override {
      return record_detail::ordered_value_of<C>(rec.*m);
    }
    void write_value(JsonWriter& w, const T& rec) const override { record_detail::write_value_of<C>(w, rec.*m); }
    void rewrite_strings(T& rec, std::string_view key, const StringRewrite& r) const override {
      record_detail::rewrite_strings_of<C>(rec.*m, key, r);
    }
  };

  struct Member {
    std::string key;
    MemberKind kind;
    std::unique_ptr<Ops> ops;
    bool needed_in_array = false;
  };

  template <class C, class V>
  RecordMembers& add(std::string_view key, V T::*m, MemberKind kind, Emit emit) {
    using Use = std::conditional_t<std::is_void_v<C>, Codec<V>, C>;
    members_.push_back(
        Member{std::string(key), kind, std::make_unique<MemberOps<Use, V>>(m, emit), all_needed_});
    const auto at = std::lower_bound(by_key_.begin(), by_key_.end(), key,
                                     [this](std::size_t k, std::string_view want) { return members_[k].key < want; });
    by_key_.insert(at, members_.size() - 1);
    if constexpr (std::is_same_v<V, std::string>) strings_.push_back(StringMember{std::string(key), m});
    return *this;
  }

  std::size_t find(std::string_view key) const {
    for (std::size_t k = 0; k < members_.size(); ++k)
      if (members_[k].key == key) return k;
    return npos;
  }
  std::vector<std::string_view> keys() const {
    std::vector<std::string_view> ks;
    for (const auto& m : members_) ks.emplace_back(m.key);
    return ks;
  }
  bool needs_element(std::size_t k) const {
    return members_[k].kind == MemberKind::required || members_[k].needed_in_array;
  }
  std::string too_many(std::size_t given) const {
    if (!body_) return json_invalid_length(given, "fewer elements in array");
    std::size_t n = members_.size();
    return json_invalid_length(given, std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence"));
  }

  template <class GetValue>
  JsonStatus unknown(T& rec, const std::string& key, GetValue&& get) const {
    if (deny_unknown_) return JsonStatus::fail(json_unknown_field(key, keys()));
    if (unknown_) return unknown_(rec, key, get());
    return {};
  }

  JsonStatus settle(const std::vector<char>& seen) const {
    for (std::size_t k = 0; k < members_.size(); ++k)
      if (!seen[k] && members_[k].kind == MemberKind::required)
        return JsonStatus::fail(json_missing_field(members_[k].key));
    return {};
  }

  std::string name_;
  std::string prefix_ = "struct ";
  std::vector<Member> members_;
  std::vector<std::size_t> by_key_;  // indices of members_, ascending by key
  std::vector<StringMember> strings_;
  bool body_ = false;
  bool all_needed_ = false;
  std::optional<std::size_t> short_len_;
  bool deny_unknown_ = false;
  UnknownHook unknown_;
};

// ---- free helpers over any record ----

template <Record T>
const RecordMembers<T>& members_of() {
  return record_members(static_cast<const T*>(nullptr));
}

// Reads a record from a value (object or array); the error has no position.
template <Record T>
Result<T> read_record(const json& v) {
  T rec{};
  auto st = members_of<T>().read_value(v, rec);
  if (!st.ok()) return st.to_error();
  return rec;
}

// Reads a record from JSON text (object or array, white space around it).
template <Record T>
Result<T> read_record_text(std::string_view text) {
  return members_of<T>().from_json(text);
}

// Reads a value of any member type (a list of records, say) from a value or from text.
template <class V, class C = Codec<V>>
Result<V> read_as(const json& v) {
  V out{};
  auto st = C::from_value(v, out);
  if (!st.ok()) return st.to_error();
  return out;
}
template <class V, class C = Codec<V>>
Result<V> read_text_as(std::string_view text) {
  V out{};
  JsonTextReader r(text);
  auto st = C::from_text(r, out);
  if (st.ok()) st = r.end();
  if (!st.ok()) return st.to_error();
  return out;
}

template <class V, class C = Codec<V>>
std::string write_as(const V& v, JsonStyle style = JsonStyle::compact) {
  JsonWriter w(style);
  C::write(w, v);
  return w.take();
}

template <Record T>
std::string to_compact(const T& v) {
  return write_as(v, JsonStyle::compact);
}
template <Record T>
std::string to_pretty(const T& v) {
  return write_as(v, JsonStyle::pretty);
}
template <Record T>
json to_value(const T& v) {
  return members_of<T>().to_value(v);
}
// The value form with the members in declaration order, nested records (and lists and optionals
// of them) too, for a reply that nlohmann's own writer finishes (base::dump_replacing_invalid:
// stored texts may hold any bytes) and that keeps the record's order. A json member and a map
// keep their own key order.
template <Record T>
nlohmann::ordered_json to_ordered_value(const T& v) {
  return members_of<T>().to_ordered_value(v);
}
// Writes the text of to_value(v) as `w` writes that value, without building the value (which,
// for a large record, is a tree of many nodes built and freed for one text).
template <Record T>
void write_as_value(JsonWriter& w, const T& v) {
  members_of<T>().write_value(w, v);
}
// Offers every string `v` holds to `r` (see StringRewrite).
template <Record T>
void rewrite_strings(T& v, const StringRewrite& r) {
  members_of<T>().rewrite_strings(v, r);
}

// ---- tagged records: a record whose variant is named by one of its members ----

struct TagTable {
  std::string_view key;                     // the tag member, e.g. "op"
  std::span<const std::string_view> names;  // tag names, in the order errors list them
  std::string_view expected;                // e.g. "internally tagged enum PatchOp"
};

// The tag chosen and the members (object form, in the order met, tag left out) or the
// elements after the tag (array form) that the variant then reads (read_members /
// read_elements of its RecordMembers).
struct TaggedParts {
  std::size_t tag = 0;
  bool positional = false;
  std::vector<std::pair<std::string, json>> members;
  std::vector<json> elements;
};

JsonStatus read_tag_name(const json& v, const TagTable& table, std::size_t& out);
JsonStatus read_tagged(const json& v, const TagTable& table, TaggedParts& out);
JsonStatus read_tagged(JsonTextReader& r, const TagTable& table, TaggedParts& out);

// Reads the chosen variant's body from the parts of a tagged record.
template <Record V>
JsonStatus read_variant_body(const TaggedParts& parts, V& out) {
  const auto& members = members_of<V>();
  return parts.positional ? members.read_elements(parts.elements, out) : members.read_members(parts.members, out);
}

template <class... Attempt>
JsonStatus read_untagged(std::string_view name, Attempt&&... attempts) {
  if ((attempts().ok() || ...)) return {};
  return JsonStatus::fail("data did not match any variant of untagged enum " + std::string(name));
}

// Reads a tagged record from text and lets `variant` (JsonStatus(const TaggedParts&)) read the
// chosen variant; its error gets the position after the record, where it was detected.
template <class Variant>
JsonStatus read_tagged_text(JsonTextReader& r, const TagTable& table, Variant&& variant) {
  TaggedParts parts;
  LINVO_JSON_TRY(read_tagged(r, table, parts));
  return r.fix_position(variant(static_cast<const TaggedParts&>(parts)));
}

}  // namespace linvo::base
