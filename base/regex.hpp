#pragma once
// Regular expressions over UTF-8 text (PCRE2, 8-bit, UTF + UCP, LF newlines, JIT).
//
// Fixed patterns of the program are compiled once: `static const Regex& re = Regex::fixed("...")`.
// Patterns written by users (or read from imported files) go through `Regex::compile_user`, which
// refuses constructs outside the common syntax (look-around, back-references, possessive and atomic
// groups, recursion, conditionals, verbs, and \C, which matches one byte inside a character) and
// runs every match under match, depth and heap limits, so a pathological pattern yields an error
// instead of freezing the program. Every pattern is compiled so that \C cannot be used at all.
//
// A match that cannot be evaluated (a limit, memory) is an error of the checked forms (try_*), for
// fixed and user patterns alike; it is never a "no match". Code that runs a user's pattern uses
// only the checked forms. A match the JIT's stack cannot hold is finished by the interpreter.
//
// Texts are validated as UTF-8 once per call; a caller that has validated a text itself (the
// document engine validates a whole document once) passes Utf8::trusted to skip that.
// Positions are byte offsets. Empty matches advance by one character in find_all/replace.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace linvo::base {

enum class Utf8 { validate, trusted };

struct RegexOptions {
  bool caseless = false;  // same as a leading (?i)
  bool dotall = false;    // same as a leading (?s)
  bool multiline = false; // same as a leading (?m)
};

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - start; }
  bool operator==(const Span&) const = default;
};

struct Match {
  Span whole;
  // groups[0] is group 1; a group that did not take part is nullopt.
  std::vector<std::optional<Span>> groups;

  std::size_t start() const { return whole.start; }
  std::size_t end() const { return whole.end; }
  std::string_view str(std::string_view text) const {
    return text.substr(whole.start, whole.end - whole.start);
  }
  // Group n (1-based) as text, or nullopt when it did not take part.
  std::optional<std::string_view> group(std::string_view text, std::size_t n) const {
    if (n == 0) return str(text);
    if (n > groups.size() || !groups[n - 1]) return std::nullopt;
    return text.substr(groups[n - 1]->start, groups[n - 1]->size());
  }
};

class Regex {
 public:
  // Compiles a program pattern. Errors: "REGEX_COMPILE:<message> at offset N".
  static Result<Regex> compile(std::string_view pattern, RegexOptions opts = {});
  // Compiles a fixed pattern of the program; a failure is a programming error and aborts.
  static Regex fixed(std::string_view pattern, RegexOptions opts = {});
  // A user's pattern: gate, then compile, and every match runs under limits.
  // Errors: "REGEX_UNSUPPORTED:<construct>" or "REGEX_COMPILE:<message> at offset N".
  static Result<Regex> compile_user(std::string_view pattern, RegexOptions opts = {});
  // The syntax gate alone: empty when allowed, else the name of the refused construct.
  static std::optional<std::string> gate(std::string_view pattern);

  // Escapes every character that has a meaning in a pattern.
  static std::string escape(std::string_view literal);

  // Number of capture groups.
  std::size_t group_count() const;
  const std::string& pattern() const;

  // Plain forms, for the program's fixed patterns only. Ill-formed bytes of the text match as
  // U+001A would (offsets unchanged; replace keeps them as they were), so one bad byte never hides
  // a match. A match that cannot be evaluated ends the program (see regex.cpp); never use these
  // with a user's pattern.
  bool is_match(std::string_view text, Utf8 check = Utf8::validate) const;
  std::optional<Match> find(std::string_view text, std::size_t start = 0,
                            Utf8 check = Utf8::validate) const;
  std::vector<Match> find_all(std::string_view text, Utf8 check = Utf8::validate) const;
  std::string replace_all(std::string_view text, std::string_view literal,
                          Utf8 check = Utf8::validate) const;
  std::string replace_first(std::string_view text, std::string_view literal,
                            Utf8 check = Utf8::validate) const;

  // Checked forms: "REGEX_LIMIT:<reason>: <pattern>" when the match cannot be evaluated (reason
  // e.g. "match limit exceeded", "depth limit exceeded", "heap limit exceeded", "JIT stack limit
  // exceeded"), "INVALID_UTF8:offset N" for ill-formed text.
  Result<bool> try_is_match(std::string_view text, Utf8 check = Utf8::validate) const;
  Result<std::optional<Match>> try_find(std::string_view text, std::size_t start = 0,
                                        Utf8 check = Utf8::validate) const;
  Result<std::vector<Match>> try_find_all(std::string_view text,
                                          Utf8 check = Utf8::validate) const;
  Result<std::string> try_replace_all(std::string_view text, std::string_view literal,
                                      Utf8 check = Utf8::validate) const;
  Result<std::string> try_replace_first(std::string_view text, std::string_view literal,
                                        Utf8 check = Utf8::validate) const;

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&);
  Regex& operator=(const Regex&);
  ~Regex();

  struct Impl;

 private:
  explicit Regex(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace linvo::base
