#pragma once
// The one UTF-8 helper of the tree. Character counts count Unicode scalar values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace linvo::base {

// True when the text is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool utf8_valid(std::string_view s);
// Byte offset of the first ill-formed sequence, or npos when valid.
std::size_t utf8_first_invalid(std::string_view s);

// The text with every ill-formed byte replaced by U+FFFD (a copy when already valid).
std::string utf8_replace_invalid(std::string_view s);
// Number of scalar values; on ill-formed input each bad byte counts as one.
std::size_t utf8_count(std::string_view s);

// True when `pos` is 0, s.size(), or the start of a sequence.
bool utf8_is_boundary(std::string_view s, std::size_t pos);

// Decodes the scalar at `i` and advances `i`; an ill-formed byte yields U+FFFD and advances by one.
char32_t utf8_decode(std::string_view s, std::size_t& i);
// Length in bytes of the sequence starting at `i` (1 for ill-formed bytes, 0 at the end).
std::size_t utf8_seq_len(std::string_view s, std::size_t i);

void utf8_append(std::string& out, char32_t cp);
std::string utf8_encode(char32_t cp);

// The first n scalar values (the whole text when shorter); nothing is appended.
std::string_view utf8_first_chars(std::string_view s, std::size_t n);
// Byte offset of scalar index n (s.size() when past the end).
std::size_t utf8_offset_of_char(std::string_view s, std::size_t n);

std::u32string utf8_to_u32(std::string_view s);
// UTF-16 little-endian code units (a trailing odd byte is ignored) as UTF-8; an unpaired
// surrogate becomes U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes);
std::string u32_to_utf8(std::u32string_view s);

// The text with every ill-formed sequence replaced by U+FFFD: each maximal part of a sequence
// that could still have become well-formed counts as one (the text itself when valid).
std::string utf8_lossy(std::string_view s);

// Unicode White_Space property (the 25 code points).
bool is_unicode_white_space(char32_t c);

}  // namespace linvo::base
