#define PCRE2_CODE_UNIT_WIDTH 8
#include "base/regex.hpp"

#include <pcre2.h>

#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <algorithm>

#include "base/diagnostic.hpp"
#include "base/utf8.hpp"

namespace linvo::base {

namespace {

// Limits for users' patterns: generous for any sane pattern over a document segment, small enough
// that catastrophic backtracking ends in well under a second.
constexpr std::uint32_t kUserMatchLimit = 1'000'000;
constexpr std::uint32_t kUserDepthLimit = 10'000;
constexpr std::uint32_t kUserHeapLimitKiB = 64 * 1024;

struct ThreadContexts {
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_context* fixed = nullptr;
  pcre2_match_context* user = nullptr;
  ThreadContexts() {
    jit_stack = pcre2_jit_stack_create(64 * 1024, 8 * 1024 * 1024, nullptr);
    fixed = pcre2_match_context_create(nullptr);
    user = pcre2_match_context_create(nullptr);
    if (jit_stack) {
      pcre2_jit_stack_assign(fixed, nullptr, jit_stack);
      pcre2_jit_stack_assign(user, nullptr, jit_stack);
    }
    pcre2_set_match_limit(user, kUserMatchLimit);
    pcre2_set_depth_limit(user, kUserDepthLimit);
    pcre2_set_heap_limit(user, kUserHeapLimitKiB);
  }
  ~ThreadContexts() {
    pcre2_match_context_free(fixed);
    pcre2_match_context_free(user);
    if (jit_stack) pcre2_jit_stack_free(jit_stack);
  }
};

ThreadContexts& contexts() {
  thread_local ThreadContexts ctx;
  return ctx;
}

std::string compile_error_text(int code, PCRE2_SIZE offset) {
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(code, buf, sizeof buf);
  return "REGEX_COMPILE:" + std::string(reinterpret_cast<const char*>(buf)) + " at offset " +
         std::to_string(offset);
}

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  std::string pattern;
  bool user = false;
  std::uint32_t groups = 0;
  ~Impl() { pcre2_code_free(code); }
};

Regex::Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;
Regex::~Regex() = default;

namespace {
Result<std::shared_ptr<Regex::Impl>> compile_impl(std::string_view pattern, RegexOptions opts,
                                                  bool user) {
  // \C matches one byte inside a character: a match could end mid-character, a replacement write
  // invalid UTF-8 and the next search start where PCRE2 leaves the result undefined.
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;
  if (opts.caseless) flags |= PCRE2_CASELESS;
  if (opts.dotall) flags |= PCRE2_DOTALL;
  if (opts.multiline) flags |= PCRE2_MULTILINE;
  if (!utf8_valid(pattern)) return make_error("REGEX_COMPILE", "pattern is not valid UTF-8");
  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE erroff = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   flags, &err, &erroff, cctx);
  pcre2_compile_context_free(cctx);
  if (!code) return Error{compile_error_text(err, erroff)};
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter on failure
  auto impl = std::make_shared<Regex::Impl>();
  impl->code = code;
  impl->pattern = std::string(pattern);
  impl->user = user;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &impl->groups);
  return impl;
}

// One match attempt. Returns 1 on match, 0 on no match, or PCRE2's negative error code (a match,
// depth or heap limit, the JIT stack, or any other failure to evaluate).
int match_once(const Regex::Impl& re, std::string_view text, std::size_t start,
               std::uint32_t flags, pcre2_match_data* md) {
  auto& ctx = contexts();
  pcre2_match_context* mc = re.user ? ctx.user : ctx.fixed;
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  int rc = pcre2_match(re.code, subject, text.size(), start, flags | PCRE2_NO_UTF_CHECK, md, mc);
  // The JIT's stack is a fixed size whatever the pattern's limits are; the interpreter keeps its
  // frames on the heap under those limits, so it finishes what the JIT could not.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(re.code, subject, text.size(), start, flags | PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, md, mc);
  if (rc >= 0) return 1;
  if (rc == PCRE2_ERROR_NOMATCH) return 0;
  return rc < 0 ? rc : -1;
}

Match to_match(const Regex::Impl& re, pcre2_match_data* md) {
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  Match m;
  m.whole = Span{ov[0], ov[1]};
  m.groups.resize(re.groups);
  for (std::uint32_t g = 1; g <= re.groups; ++g) {
    if (ov[2 * g] != PCRE2_UNSET) m.groups[g - 1] = Span{ov[2 * g], ov[2 * g + 1]};
  }
  return m;
}

struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(md); }
};

std::optional<Error> check_text(std::string_view text, Utf8 check) {
  if (check == Utf8::trusted) return std::nullopt;
  std::size_t bad = utf8_first_invalid(text);
  if (bad == std::string_view::npos) return std::nullopt;
  return make_error("INVALID_UTF8", "offset " + std::to_string(bad));
}

// Why a match could not be evaluated, in words a user can act on.
std::string failure_reason(int rc) {
  switch (rc) {
    case PCRE2_ERROR_MATCHLIMIT: return "match limit exceeded";
    case PCRE2_ERROR_DEPTHLIMIT: return "depth limit exceeded";
    case PCRE2_ERROR_HEAPLIMIT: return "heap limit exceeded";
    case PCRE2_ERROR_JIT_STACKLIMIT: return "JIT stack limit exceeded";
    case PCRE2_ERROR_NOMEMORY: return "out of memory";
    default: break;
  }
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(rc, buf, sizeof buf) < 0) return "match error " + std::to_string(rc);
  return std::string(reinterpret_cast<const char*>(buf));
}

// "REGEX_LIMIT:<reason>: <pattern>"
Error limit_error(const Regex::Impl& re, int rc) {
  return make_error("REGEX_LIMIT", failure_reason(rc) + ": " + re.pattern);
}

// Calls `on_match` for each match left to right. An empty match that ends where the previous
// match ended is skipped; after an empty match the search moves on by one character.
template <class F>
Result<void> for_each(const Regex::Impl& re, std::string_view text, F&& on_match) {
  MatchData md(re.code);
  std::size_t pos = 0;
  std::optional<std::size_t> last_end;
  while (pos <= text.size()) {
    int rc = match_once(re, text, pos, 0, md.md);
    if (rc < 0) return limit_error(re, rc);
    if (rc == 0) break;
    Match m = to_match(re, md.md);
    if (m.whole.start == m.whole.end) {
      std::size_t next = m.whole.end + std::max<std::size_t>(1, utf8_seq_len(text, m.whole.end));
      bool skip = last_end && *last_end == m.whole.end;
      pos = next;
      if (skip) continue;
    } else {
      pos = m.whole.end;
    }
    last_end = m.whole.end;
    if (!on_match(std::move(m))) break;
  }
  return {};
}

// Matches over `text` and copies the pieces between matches from `source`, which has the same
// length (the text itself, or the original of a repaired text).
Result<std::string> replace_impl(const Regex::Impl& re, std::string_view text, std::string_view source,
                                 std::string_view literal, bool first_only) {
  std::string out;
  std::size_t copied = 0;
  auto r = for_each(re, text, [&](Match m) {
    out.append(source.substr(copied, m.whole.start - copied));
    out.append(literal);
    copied = m.whole.end;
    return !first_only;
  });
  if (!r) return std::move(r).take_error();
  out.append(source.substr(copied));
  return out;
}

// The text the plain forms match: the text itself when it is UTF-8, else a copy in which every
// byte of an ill-formed sequence is U+001A. Lengths and the offsets of every other byte stay as
// they are, so a match found in the copy is a match at the same offsets of the original, and one
// bad byte no longer hides every match of the text.
class PlainSubject {
 public:
  PlainSubject(std::string_view text, Utf8 check) : text_(text) {
    if (check == Utf8::trusted) return;
    std::size_t bad = utf8_first_invalid(text);
    if (bad == std::string_view::npos) return;
    repaired_.assign(text);
    while (bad != std::string_view::npos) {
      repaired_[bad] = '\x1a';
      const std::size_t next = utf8_first_invalid(std::string_view(repaired_).substr(bad + 1));
      bad = next == std::string_view::npos ? next : bad + 1 + next;
    }
    text_ = repaired_;
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
  std::string repaired_;
};

// The program's fixed patterns are linear over any text, well inside PCRE2's default limits, and a
// match the JIT's stack cannot hold is finished by the interpreter; so a plain form that still
// cannot evaluate its match meets a fault of ours (or memory itself) and ends the program with the
// pattern named, as a fixed pattern that does not compile does, rather than answer "no match",
// which would switch a check or a mask off unseen. A user's pattern through a plain form is such a
// fault too.
template <class T>
T plain_value(Result<T> r, const Regex::Impl& re) {
  if (r.ok()) return std::move(r).value();
  diagnostic_line(std::string("FATAL: ") + (re.user ? "user" : "fixed") + " pattern could not be evaluated: " +
                  r.error());
  std::abort();
}

}  // namespace

Result<Regex> Regex::compile(std::string_view pattern, RegexOptions opts) {
  auto impl = compile_impl(pattern, opts, false);
  if (!impl) return std::move(impl).take_error();
  return Regex(std::move(impl.value()));
}

Regex Regex::fixed(std::string_view pattern, RegexOptions opts) {
  auto impl = compile_impl(pattern, opts, false);
  if (!impl) {
    diagnostic_line("FATAL: fixed pattern does not compile: " + std::string(pattern) + " (" + impl.error() + ")");
    std::abort();
  }
  return Regex(std::move(impl.value()));
}

Result<Regex> Regex::compile_user(std::string_view pattern, RegexOptions opts) {
  if (auto refused = gate(pattern)) return make_error("REGEX_UNSUPPORTED", *refused);
  auto impl = compile_impl(pattern, opts, true);
  if (!impl) return std::move(impl).take_error();
  return Regex(std::move(impl.value()));
}

std::optional<std::string> Regex::gate(std::string_view p) {
  const std::size_t n = p.size();
  bool in_class = false;
  bool after_quantifier = false;  // the previous token was a quantifier
  for (std::size_t i = 0; i < n; ++i) {
    char c = p[i];
    bool was_quant = after_quantifier;
    after_quantifier = false;
    if (c == '\\') {
      if (i + 1 >= n) return std::nullopt;  // compile reports it
      char e = p[i + 1];
      // One byte inside a character, in or out of a class (see compile_impl).
      if (e == 'C') return std::string("\\C");
      if (e == 'Q') {  // literal run up to \E
        std::size_t endq = p.find("\\E", i + 2);
        i = endq == std::string_view::npos ? n : endq + 1;
        continue;
      }
      if (!in_class) {
        if (e >= '1' && e <= '9') return std::string("back-reference");
        if (e == 'g' || e == 'k') return std::string("back-reference");
      }
      i += 1;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      // A ']' right after '[' or '[^' is a literal member.
      if (i + 1 < n && p[i + 1] == '^') ++i;
      if (i + 1 < n && p[i + 1] == ']') ++i;
      // POSIX classes like [:alpha:] close with ':]' and do not end the class.
      continue;
    }
    if (c == '(') {
      if (i + 1 < n && p[i + 1] == '*') return std::string("verb");
      if (i + 1 < n && p[i + 1] == '?') {
        std::string_view rest = p.substr(i + 2);
        auto starts = [&](std::string_view s) { return rest.substr(0, s.size()) == s; };
        // "(?*" and "(?<*" are the non-atomic look-arounds.
        if (starts("=") || starts("!") || starts("<=") || starts("<!") || starts("*") || starts("<*"))
          return std::string("look-around");
        if (starts(">")) return std::string("atomic group");
        if (starts("P=")) return std::string("back-reference");
        if (starts("P>") || starts("R") || starts("&")) return std::string("recursion");
        if (!rest.empty() && (std::isdigit(static_cast<unsigned char>(rest[0])) || rest[0] == '+' ||
                              (rest[0] == '-' && rest.size() > 1 &&
                               std::isdigit(static_cast<unsigned char>(rest[1])))))
          return std::string("recursion");
        if (starts("(")) return std::string("conditional");
        if (starts("C")) return std::string("callout");
      }
      continue;
    }
    if (c == '*' || c == '+' || c == '?') {
      if (c == '+' && was_quant) return std::string("possessive quantifier");
      // A '?' after a quantifier makes it lazy; it is not a new quantifier.
      after_quantifier = !(c == '?' && was_quant);
      if (c == '?' && was_quant) after_quantifier = false;
      continue;
    }
    if (c == '{') {
      // Quantifier only when it has the form {n}, {n,}, {n,m} (or {,m} in newer PCRE2).
      std::size_t j = i + 1;
      bool digits = false, comma = false;
      while (j < n && (std::isdigit(static_cast<unsigned char>(p[j])) || p[j] == ',')) {
        if (p[j] == ',') {
          if (comma) break;
          comma = true;
        } else {
          digits = true;
        }
        ++j;
      }
      if (j < n && p[j] == '}' && digits) {
        i = j;
        after_quantifier = true;
      }
      continue;
    }
  }
  return std::nullopt;
}

std::string Regex::escape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() + 8);
  for (char c : literal) {
    switch (c) {
      case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|':
      case '[': case ']': case '{': case '}': case '^': case '$': case '#': case '&':
      case '-': case '~':
        out.push_back('\\');
        break;
      default: break;
    }
    out.push_back(c);
  }
  return out;
}

std::size_t Regex::group_count() const { return impl_->groups; }
const std::string& Regex::pattern() const { return impl_->pattern; }

Result<bool> Regex::try_is_match(std::string_view text, Utf8 check) const {
  if (auto e = check_text(text, check)) return *e;
  MatchData md(impl_->code);
  int rc = match_once(*impl_, text, 0, 0, md.md);
  if (rc < 0) return limit_error(*impl_, rc);
  return rc == 1;
}

Result<std::optional<Match>> Regex::try_find(std::string_view text, std::size_t start,
                                             Utf8 check) const {
  if (auto e = check_text(text, check)) return *e;
  if (start > text.size() || !utf8_is_boundary(text, start)) return std::optional<Match>{};
  MatchData md(impl_->code);
  int rc = match_once(*impl_, text, start, 0, md.md);
  if (rc < 0) return limit_error(*impl_, rc);
  if (rc == 0) return std::optional<Match>{};
  return std::optional<Match>(to_match(*impl_, md.md));
}

Result<std::vector<Match>> Regex::try_find_all(std::string_view text, Utf8 check) const {
  if (auto e = check_text(text, check)) return *e;
  std::vector<Match> out;
  auto r = for_each(*impl_, text, [&](Match m) {
    out.push_back(std::move(m));
    return true;
  });
  if (!r) return std::move(r).take_error();
  return out;
}

bool Regex::is_match(std::string_view text, Utf8 check) const {
  const PlainSubject subject(text, check);
  return plain_value(try_is_match(subject.text(), Utf8::trusted), *impl_);
}

std::optional<Match> Regex::find(std::string_view text, std::size_t start, Utf8 check) const {
  const PlainSubject subject(text, check);
  return plain_value(try_find(subject.text(), start, Utf8::trusted), *impl_);
}

std::vector<Match> Regex::find_all(std::string_view text, Utf8 check) const {
  const PlainSubject subject(text, check);
  return plain_value(try_find_all(subject.text(), Utf8::trusted), *impl_);
}

Result<std::string> Regex::try_replace_all(std::string_view text, std::string_view literal,
                                           Utf8 check) const {
  if (auto e = check_text(text, check)) return *e;
  return replace_impl(*impl_, text, text, literal, false);
}

Result<std::string> Regex::try_replace_first(std::string_view text, std::string_view literal,
                                             Utf8 check) const {
  if (auto e = check_text(text, check)) return *e;
  return replace_impl(*impl_, text, text, literal, true);
}

std::string Regex::replace_all(std::string_view text, std::string_view literal, Utf8 check) const {
  const PlainSubject subject(text, check);
  return plain_value(replace_impl(*impl_, subject.text(), text, literal, false), *impl_);
}

std::string Regex::replace_first(std::string_view text, std::string_view literal,
                                 Utf8 check) const {
  const PlainSubject subject(text, check);
  return plain_value(replace_impl(*impl_, subject.text(), text, literal, true), *impl_);
}

}  // namespace linvo::base
