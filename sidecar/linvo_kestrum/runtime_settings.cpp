/*
 * Turns the start-up environment into a filled settings record, or stops at the first value that
 * breaks a rule. Text is trimmed before it is compared, so stray blanks around a value do no harm.
 * The platform family picks the expected supervisor channel, and that channel decides whether the
 * two descriptor variables must be present or absent. The checks only read the environment and
 * open no descriptor, so a refusal leaves nothing to undo.
 */
#include "sidecar/linvo_kestrum/runtime_settings.hpp"

#include <unicode/uchar.h>

#include <charconv>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "sidecar/linvo_kestrum/errors.hpp"

namespace linvo_kestrum {

using linvo::base::Result;

PlatformFamily current_platform() {
#ifdef _WIN32
  return PlatformFamily::nt;
#else
  return PlatformFamily::posix;
#endif
}

std::string_view platform_name(PlatformFamily p) { return p == PlatformFamily::nt ? "nt" : "posix"; }
std::string_view supervisor_channel(PlatformFamily p) { return p == PlatformFamily::nt ? "stdio" : "fd"; }

namespace {

// Unset and blank both come back as an empty string, so the callers need one test for a missing
// value.
std::string trimmed(const kestrum::config::Environment& env, std::string_view name) {
  auto v = env.get(name);
  return v ? std::string(linvo::base::unicode_trim(*v)) : std::string();
}

// Printable as the supervisor means it: the ASCII space, and no character of the Unicode
// categories Other (control, format, surrogate, private use, unassigned) or Separator.
bool printable_identifier(std::string_view s) {
  // The decoding below relies on well-formed bytes; utf8_decode moves i forward itself, which is
  // why the loop has no step.
  if (!linvo::base::utf8_valid(s)) return false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = linvo::base::utf8_decode(s, i);
    // The plain space is itself a space separator, so it has to pass before the switch; a no-break
    // space (U+00A0) is still refused.
    if (c == U' ') continue;
    switch (u_charType(static_cast<UChar32>(c))) {
      case U_CONTROL_CHAR:
      case U_FORMAT_CHAR:
      case U_SURROGATE:
      case U_PRIVATE_USE_CHAR:
      case U_UNASSIGNED:
      case U_SPACE_SEPARATOR:
      case U_LINE_SEPARATOR:
      case U_PARAGRAPH_SEPARATOR:
        return false;
      default:
        break;
    }
  }
  return true;
}

bool sha256_digest(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos || s.substr(0, colon) != "sha256") return false;
  // Seven characters of prefix and 64 digits, 71 in all; uppercase digits fail, so one digest has
  // one spelling.
  auto hex = s.substr(colon + 1);
  if (hex.size() != 64) return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An integer as the supervisor writes one: optional sign, decimal digits.
std::optional<long long> parse_int(std::string_view s) {
  // from_chars takes a minus sign but no plus, so the plus is removed by hand: "+7" gives 7.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // "7x" stops before the end and a number too big for long long sets ec; both give no value
  // rather than a partial one.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

Result<EmbeddedRuntimeSettings> validate_embedded_environment(const kestrum::config::Environment& env,
                                                              PlatformFamily platform) {
  EmbeddedRuntimeSettings s;
  s.internal_token = trimmed(env, "KESTRUM_INTERNAL_AUTH_TOKEN");
  if (s.internal_token.empty()) return invalid_value("KESTRUM_INTERNAL_AUTH_TOKEN must be injected by the supervisor");
  s.boot_nonce = trimmed(env, "LINVO_BOOT_NONCE");
  if (s.boot_nonce.empty()) return invalid_value("LINVO_BOOT_NONCE must be injected by the supervisor");
  s.driver_version = trimmed(env, "LINVO_DRIVER_VERSION");
  if (s.driver_version.empty() || linvo::base::utf8_count(s.driver_version) > 128 ||
      !printable_identifier(s.driver_version))
    return invalid_value("LINVO_DRIVER_VERSION must be a printable supervisor-injected identifier");
  s.kestrum_digest = trimmed(env, "LINVO_KESTRUM_DIGEST");
  if (!sha256_digest(s.kestrum_digest))
    return invalid_value("LINVO_KESTRUM_DIGEST must be a lowercase sha256:<64-hex> digest");

  const std::string expected(supervisor_channel(platform));
  s.supervisor_channel = trimmed(env, "LINVO_SUPERVISOR_CHANNEL");
  if (s.supervisor_channel != expected)
    return invalid_value("LINVO_SUPERVISOR_CHANNEL must be exactly " + expected + " on " +
                         std::string(platform_name(platform)));

  for (std::string_view name : {"LINVO_LISTEN_FD", "LINVO_SUPERVISOR_LIFELINE_FD"}) {
    const std::string v = trimmed(env, name);
    const std::string n(name);
    // On stdio both optionals stay empty, and a leftover descriptor number is an error rather than
    // being ignored.
    if (expected == "stdio") {
      if (!v.empty()) return invalid_value(n + " must be unset for stdio handoff");
      continue;
    }
    if (v.empty()) return invalid_value(n + " must be injected by the supervisor");
    auto fd = parse_int(v);
    if (!fd) return invalid_value(n + " must be an integer file descriptor");
    if (*fd < 0) return invalid_value(n + " must be non-negative");
    // Checked while still a long long, so the cast cannot wrap: 2147483648 is refused here.
    if (*fd > INT32_MAX) return invalid_value(n + " must be an integer file descriptor");
    (name == "LINVO_LISTEN_FD" ? s.listen_fd : s.supervisor_lifeline_fd) = static_cast<int>(*fd);
  }

  if (trimmed(env, "GATEWAY_HOST") != "127.0.0.1") return invalid_value("GATEWAY_HOST must be exactly 127.0.0.1");
  s.host = "127.0.0.1";
  if (linvo::base::ascii_lower(trimmed(env, "GATEWAY_ENABLE_DOCS")) != "false")
    return invalid_value("GATEWAY_ENABLE_DOCS must be false");
  // Unset counts as 1 here, but a variable holding only blanks trims to an empty string and is
  // refused.
  auto workers = env.get("GATEWAY_WORKERS");
  if ((workers ? std::string(linvo::base::unicode_trim(*workers)) : std::string("1")) != "1")
    return invalid_value("GATEWAY_WORKERS must be 1 for the SQLite sidecar");
  if (!trimmed(env, "KESTRUM_AUTH_DISABLED").empty()) return invalid_value("KESTRUM_AUTH_DISABLED must be unset");
  return s;
}

}  // namespace linvo_kestrum
