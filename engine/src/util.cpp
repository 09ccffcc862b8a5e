#include "engine/src/util.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "base/unicode.hpp"

namespace linvo::engine {

namespace {

base::Error read_error(std::string_view cause) {
  std::string t = "read file: ";
  t.append(cause);
  return base::Error{std::move(t)};
}

// Start of the character that ends at `end` (end > 0). Works on any bytes: steps back over at most
// three continuation bytes.
std::size_t prev_char_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  std::size_t steps = 0;
  while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  return i;
}

}  // namespace

base::Result<std::string> engine_read_text_file(const std::filesystem::path& path) {
  try {
    // base's reader opens without blocking and reads regular files only: a FIFO or a device
    // given as a document is refused, never waited on.
    auto bytes = base::read_file(path);
    if (!bytes) {
      const std::string prefix = "READ_FAILED:" + path.string() + ": ";
      const std::string& e = bytes.error();
      return read_error(e.starts_with(prefix) ? std::string_view(e).substr(prefix.size()) : std::string_view(e));
    }
    std::string data = std::move(bytes).value();
    std::size_t bad = base::utf8_first_invalid(data);
    if (bad != std::string::npos) {
      return read_error("invalid UTF-8 at byte offset " + std::to_string(bad));
    }
    normalize_newlines_in_place(data);
    return data;
  } catch (const std::bad_alloc&) {
    return read_error("file too large for memory");
  } catch (const std::length_error&) {
    return read_error("file too large for memory");
  }
}

void normalize_newlines_in_place(std::string& text) {
  std::size_t first = text.find('\r');
  if (first == std::string::npos) return;
  // One forward pass equals the two passes (pairs first, then lone CRs): a CR can only pair with
  // the byte right after it, and the output never outruns the input.
  std::size_t w = first;
  const std::size_t n = text.size();
  for (std::size_t r = first; r < n; ++r) {
    char c = text[r];
    if (c == '\r') {
      text[w++] = '\n';
      if (r + 1 < n && text[r + 1] == '\n') ++r;
    } else {
      text[w++] = c;
    }
  }
  text.resize(w);
}

std::string normalize_newlines(std::string_view text) {
  std::string out(text);
  normalize_newlines_in_place(out);
  return out;
}

bool replace_byte_range(std::string& text, std::size_t start, std::size_t end,
                        std::string_view replacement) {
  if (start > end || end > text.size()) return false;
  if (!base::utf8_is_boundary(text, start) || !base::utf8_is_boundary(text, end)) return false;
  text.replace(start, end - start, replacement);
  return true;
}

std::string first_chars(std::string_view text, std::size_t n) {
  return std::string(base::utf8_first_chars(text, n));
}

std::string_view trim_end_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t at = prev_char_start(text, end);
    std::size_t i = at;
    char32_t c = base::utf8_decode(text, i);
    if (i != end || !base::is_unicode_white_space(c)) break;
    end = at;
  }
  return text.substr(0, end);
}


std::string_view trim_white_space(std::string_view text) { return base::unicode_trim(text); }

}  // namespace linvo::engine
