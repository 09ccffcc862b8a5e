#pragma once
// A pull reader over JSON text, for readers that build their records straight from text (the
// record layer, base/record.hpp) instead of going through a parsed value. It reports the same
// texts and positions as parse_json (base/json.hpp describes the rules).
//
// Protocol of the read_* functions: each skips white space, reads one value of its kind and
// returns ok, or an error. An error raised by the caller's own check (a record's missing field,
// a value out of range) has no position; the reader functions that take a callback give such an
// error the position reached when the callback returned (fix_position).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json.hpp"

namespace linvo::base {

// A number as read from text, its kind kept.
struct JsonNumber {
  enum Kind { unsigned_int, negative_int, floating } kind = unsigned_int;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string describe() const;  // the "found" text
};

class JsonTextReader {
 public:
  static constexpr int kEof = -1;
  static constexpr int kMaxDepth = 128;  // levels 1..127 are accepted

  explicit JsonTextReader(std::string_view text) : s_(text) {}

  // ---- bytes and positions ----
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : kEof; }
  void eat() { ++i_; }
  int skip_ws();  // skips white space and returns peek()
  std::size_t index() const { return i_; }
  // The whole text being read; with index() it gives the raw text of a value just skipped.
  std::string_view source() const { return s_; }
  // Error at the last consumed byte / at the next byte.
  JsonError error(std::string message) const;
  JsonError peek_error(std::string message) const;
  // Gives an unpositioned error the current position.
  JsonStatus fix_position(JsonStatus st) const;

  // ---- whole values ----
  JsonStatus read_value(nlohmann::json& out);
  JsonStatus read_value(nlohmann::ordered_json& out);
  JsonStatus ignore_value();  // skips any value (no depth limit: it keeps no stack of calls)
  // Reads any value by read_value's rules, with its texts and depth limit, and keeps nothing of
  // it: a text checked without the memory its value would take.
  JsonStatus check_value();
  // Test-only: check_value as it was before strings were checked unbuilt (each one copied,
  // escapes decoded, then validated), the road the tests and the bench compare it with.
  JsonStatus TEST_check_value_building_strings();
  JsonStatus end();           // only white space may follow: else "trailing characters"

  // ---- typed values (serde-like; `expected` is the expected text of invalid-type errors) ----
  JsonStatus read_string(std::string& out, std::string_view expected = "a string");
  JsonStatus read_bool(bool& out, std::string_view expected = "a boolean");
  // Reads a number; a non-number fails with the invalid-type error naming `expected`.
  // `check` (JsonStatus(const JsonNumber&)) may refuse it; its error gets the position.
  template <class Check>
  JsonStatus read_number(std::string_view expected, Check&& check);
  // When the next value is the literal null, consumes it and returns true in `was_null`.
  JsonStatus take_null(bool& was_null);
  // Describes the next value as an invalid-type error (consuming a scalar, not a container).
  JsonError peek_invalid_type(std::string_view expected);

  // ---- containers ----
  struct Seq {
    bool first = true;
  };
  struct Map {
    bool first = true;
  };
  // Sequence: '[' then visit(Seq&) then the closing bracket; else the invalid-type error.
  template <class Visit>
  JsonStatus read_seq(std::string_view expected, Visit&& visit);
  // A record: '[' -> visit_seq(Seq&), '{' -> visit_map(Map&), else the invalid-type error.
  template <class VisitSeq, class VisitMap>
  JsonStatus read_struct(std::string_view expected, VisitSeq&& visit_seq, VisitMap&& visit_map);
  // Map: '{' then visit(Map&) then the closing brace; else the invalid-type error.
  template <class Visit>
  JsonStatus read_map(std::string_view expected, Visit&& visit);
  // The common walks of those two: `member(key)` called for each member once its colon is read,
  // to read the value (a repeated key is handed over again); `element()` for each element.
  template <class Member>
  JsonStatus read_members(std::string_view expected, Member&& member);
  template <class Element>
  JsonStatus read_elements(std::string_view expected, Element&& element);
  // Inside visit_seq: is there another element? (Only the separator is consumed.)
  JsonStatus next_element(Seq& seq, bool& has);
  // Inside visit_map: reads the next key (false at the end), then value_colon() before the value.
  JsonStatus next_key(Map& map, std::string& key, bool& has);
  JsonStatus value_colon();

  // The number parser, exposed for read_number.
  JsonStatus parse_number(JsonNumber& out);

 private:
  JsonStatus enter();
  void leave() { ++depth_left_; }
  JsonStatus end_seq();
  JsonStatus end_map();
  JsonStatus parse_ident(std::string_view rest);
  JsonStatus parse_integer(bool positive, JsonNumber& out);
  JsonStatus parse_str(std::string& out);
  JsonStatus check_str();  // parse_str's outcome, position and error text, building nothing
  // next_key up to the key's opening quote (consumed when `has`), so that a key can be read or
  // only checked.
  JsonStatus open_key(Map& map, bool& has);
  JsonStatus parse_escape(std::string& out);
  JsonStatus decode_hex(std::uint16_t& out);
  JsonStatus ignore_str();
  JsonStatus ignore_number();
  template <class J>
  JsonStatus read_any(J& out);
  JsonError at(std::size_t index, std::string message) const;

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_left_ = kMaxDepth;
};

// ---- templates ----

template <class Check>
JsonStatus JsonTextReader::read_number(std::string_view expected, Check&& check) {
  int c = skip_ws();
  JsonStatus st;
  if (c == '-' || (c >= '0' && c <= '9')) {
    JsonNumber n;
    LINVO_JSON_TRY(parse_number(n));
    st = check(static_cast<const JsonNumber&>(n));
  } else {
    if (c == kEof) return peek_error("EOF while parsing a value");
    return peek_invalid_type(expected);
  }
  return fix_position(std::move(st));
}

template <class Visit>
JsonStatus JsonTextReader::read_seq(std::string_view expected, Visit&& visit) {
  int c = skip_ws();
  if (c == kEof) return peek_error("EOF while parsing a value");
  if (c != '[') return peek_invalid_type(expected);
  LINVO_JSON_TRY(enter());
  eat();
  Seq seq;
  JsonStatus ret = visit(seq);
  leave();
  JsonStatus end = end_seq();
  if (!ret.ok()) return fix_position(std::move(ret));
  return end;
}

template <class Member>
JsonStatus JsonTextReader::read_members(std::string_view expected, Member&& member) {
  return read_map(expected, [&](Map& map) -> JsonStatus {
    std::string key;
    for (;;) {
      bool has = false;
      LINVO_JSON_TRY(next_key(map, key, has));
      if (!has) return {};
      LINVO_JSON_TRY(value_colon());
      LINVO_JSON_TRY(member(key));
    }
  });
}

template <class Element>
JsonStatus JsonTextReader::read_elements(std::string_view expected, Element&& element) {
  return read_seq(expected, [&](Seq& seq) -> JsonStatus {
    for (;;) {
      bool has = false;
      LINVO_JSON_TRY(next_element(seq, has));
      if (!has) return {};
      LINVO_JSON_TRY(element());
    }
  });
}

template <class Visit>
JsonStatus JsonTextReader::read_map(std::string_view expected, Visit&& visit) {
  int c = skip_ws();
  if (c == kEof) return peek_error("EOF while parsing a value");
  if (c != '{') return peek_invalid_type(expected);
  LINVO_JSON_TRY(enter());
  eat();
  Map map;
  JsonStatus ret = visit(map);
  leave();
  JsonStatus end = end_map();
  if (!ret.ok()) return fix_position(std::move(ret));
  return end;
}

template <class VisitSeq, class VisitMap>
JsonStatus JsonTextReader::read_struct(std::string_view expected, VisitSeq&& visit_seq,
                                       VisitMap&& visit_map) {
  int c = skip_ws();
  if (c == kEof) return peek_error("EOF while parsing a value");
  JsonStatus ret, end;
  if (c == '[') {
    LINVO_JSON_TRY(enter());
    eat();
    Seq seq;
    ret = visit_seq(seq);
    leave();
    end = end_seq();
  } else if (c == '{') {
    LINVO_JSON_TRY(enter());
    eat();
    Map map;
    ret = visit_map(map);
    leave();
    end = end_map();
  } else {
    return peek_invalid_type(expected);
  }
  if (!ret.ok()) return fix_position(std::move(ret));
  return end;
}

}  // namespace linvo::base
