#pragma once
// Validation of settings documents and request bodies read as JSON values: each problem names
// its field path, a message and a kind, and reading goes on after a problem so that one pass
// reports every bad field. Values arrive lax: a document's "$VAR" substitution makes every
// substituted value text, so numbers and booleans also accept their textual forms.
//
//   ValidationIssues issues;
//   ObjectReader r(issues, value, {});          // value must be a mapping
//   r.integer("max_words", cfg.max_words, {.min = 1, .max = 20});
//   r.choice("backend", cfg.backend, {"memory", "sqlite", "postgres"});
//   r.rule(cfg.hard >= cfg.warn, "hard_limit must be >= warn");
//   cfg.extra = r.unread();                      // keys kept as they were
//   if (!issues.empty()) return issues.to_error();
//
// Kinds (stable texts for callers that branch on them): "missing", "string_type", "bool_parsing",
// "int_parsing", "float_parsing", "dict_type", "list_type", "greater_than_equal",
// "less_than_equal", "greater_than", "literal_error", "extra_forbidden", "value_error".
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace linvo::base {

using VJson = nlohmann::ordered_json;

// One step of a field path: a key or a list index.
using PathStep = std::variant<std::string, std::size_t>;
using FieldPath = std::vector<PathStep>;

// "a.b[2].c"
std::string format_path(const FieldPath& path);

struct ValidationIssue {
  FieldPath loc;
  std::string message;
  std::string kind;
};

class ValidationIssues {
 public:
  void add(FieldPath loc, std::string message, std::string kind);
  bool empty() const { return issues_.empty(); }
  std::size_t size() const { return issues_.size(); }
  const std::vector<ValidationIssue>& all() const { return issues_; }
  // "N validation error(s)\n<path>\n  <message> [type=<kind>]" per issue.
  std::string text() const;
  Error to_error() const { return Error{text()}; }
  // [{"loc": [...], "msg": ..., "type": ...}, ...]: the 422 body's list.
  VJson to_json() const;

 private:
  std::vector<ValidationIssue> issues_;
};

struct IntBounds {
  std::optional<std::int64_t> min;        // value >= min
  std::optional<std::int64_t> max;        // value <= max
  std::optional<std::int64_t> above;      // value > above
};
struct NumberBounds {
  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> above;
};

// Lax scalar reads, shared by ObjectReader and by callers with a bare value. Each adds an issue at
// `loc` and returns nullopt when the value does not fit.
std::optional<std::string> read_string(const VJson& v, const FieldPath& loc, ValidationIssues& issues);
std::optional<bool> read_bool(const VJson& v, const FieldPath& loc, ValidationIssues& issues);
std::optional<std::int64_t> read_int(const VJson& v, const FieldPath& loc, ValidationIssues& issues,
                                     const IntBounds& bounds = {});
std::optional<double> read_number(const VJson& v, const FieldPath& loc, ValidationIssues& issues,
                                  const NumberBounds& bounds = {});

// Reads the members of one mapping. A value that is not a mapping is one "dict_type" issue and
// every later read sees an empty mapping (so required members are not reported twice).
class ObjectReader {
 public:
  ObjectReader(ValidationIssues& issues, const VJson& value, FieldPath loc);

  bool is_mapping() const { return mapping_; }
  const FieldPath& loc() const { return loc_; }
  ValidationIssues& issues() { return issues_; }
  // The member, or nullptr when absent. Marks it read.
  const VJson* get(std::string_view key);
  bool has(std::string_view key) const;
  FieldPath at(std::string_view key) const;

  // Required members: absent -> "missing" ("Field required"). Optional<> members: absent or null
  // leaves them unset. Plain members: absent keeps the default already in `out`; null is a
  // type error.
  void string(std::string_view key, std::string& out, bool required = false);
  void string(std::string_view key, std::optional<std::string>& out);
  void boolean(std::string_view key, bool& out, bool required = false);
  void boolean(std::string_view key, std::optional<bool>& out);
  void integer(std::string_view key, std::int64_t& out, const IntBounds& b = {}, bool required = false);
  void integer(std::string_view key, std::optional<std::int64_t>& out, const IntBounds& b = {});
  void number(std::string_view key, double& out, const NumberBounds& b = {}, bool required = false);
  void number(std::string_view key, std::optional<double>& out, const NumberBounds& b = {});
  // One of `allowed` ("literal_error": "Input should be 'a' or 'b'").
  void choice(std::string_view key, std::string& out, std::initializer_list<std::string_view> allowed,
              bool required = false);
  void string_list(std::string_view key, std::vector<std::string>& out);
  void string_list(std::string_view key, std::optional<std::vector<std::string>>& out);
  void string_map(std::string_view key, std::map<std::string, std::string>& out);
  // A mapping member kept as it is (absent: unchanged; null: type error unless `nullable`).
  void mapping(std::string_view key, VJson& out);
  void mapping(std::string_view key, std::optional<VJson>& out);
  // A nested record: `read` runs on a reader of the member (absent: not called unless `required`,
  // which reports "missing"; null: "dict_type" unless optional handling is wanted by the caller).
  void object(std::string_view key, const std::function<void(ObjectReader&)>& read, bool required = false);
  // Each element of a list member, with its index in the path.
  void list(std::string_view key, const std::function<void(const VJson&, const FieldPath&)>& each);
  // Each member of a mapping member, in document order.
  void entries(std::string_view key,
               const std::function<void(const std::string&, const VJson&, const FieldPath&)>& each);

  // A cross-field rule: when `holds` is false, a "value_error" issue at this record's path.
  void rule(bool holds, std::string_view message);
  // The members not read so far, in document order (extra keys a record keeps).
  VJson unread() const;
  // Refuses every member not read so far ("extra_forbidden").
  void forbid_unread();

 private:
  ValidationIssues& issues_;
  const VJson& value_;
  FieldPath loc_;
  bool mapping_;
  std::vector<std::string> read_;
};

// Runs `read` on a reader of `value`; the collected issues become the error.
Result<void> validate_object(const VJson& value, const std::function<void(ObjectReader&)>& read);

}  // namespace linvo::base
