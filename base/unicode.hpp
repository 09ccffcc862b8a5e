#pragma once
// Unicode case mapping and character classes beyond what utf8.hpp offers (ICU underneath).
// Texts are UTF-8; an ill-formed byte is treated as U+FFFD.
#include <string>
#include <string_view>

namespace linvo::base {

// Full lower-case mapping of the whole text in the root locale: one character may become several
// (U+0130 gives "i" and a combining dot), and a capital sigma that ends a word becomes the final
// small sigma U+03C2 (the mapping looks at the context, so the text is mapped as one piece).
std::string unicode_to_lower(std::string_view text);

// Unicode Normalization Form C (canonical composition): "e" + U+0301 becomes U+00E9.
std::string unicode_nfc(std::string_view text);

// General category L* (any letter).
bool unicode_is_letter(char32_t c);
// General category Nd, Nl or No (any number, digits of every script, roman numerals, fractions).
bool unicode_is_numeral(char32_t c);
// A letter or a number in the sense above.
bool unicode_is_alnum(char32_t c);
// The Alphabetic property: the letters plus letter numbers and the vowel signs and other marks
// that spell words (Devanagari matras, for example).
bool unicode_is_alphabetic(char32_t c);

// The text without Unicode White_Space characters at either end.
std::string_view unicode_trim(std::string_view text);
// True when the text is empty or holds only Unicode White_Space.
inline bool unicode_blank(std::string_view text) { return unicode_trim(text).empty(); }

// The text trimmed, with every inner run of Unicode White_Space replaced by one ASCII space.
std::string collapse_whitespace(std::string_view text);

// The text with every Unicode White_Space character removed (other characters, such as U+200B
// ZERO WIDTH SPACE, stay).
std::string strip_white_space(std::string_view text);

// The text without ASCII white space (space, tab, CR, LF, form feed, vertical tab) at either end
// (a view into `text`); every other byte, non-ASCII white space included, counts as text.
std::string_view ascii_trim(std::string_view text);

// A-Z to a-z; every other byte unchanged (the byte length never changes).
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
// Equal byte for byte once A-Z are lowered on both sides (so of equal byte length).
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace linvo::base
