#pragma once
// Unicode character classes and case foldings of the mechanical checks.
//
// Three foldings exist because the checks fold differently at the edges (and their spans differ
// accordingly): full lower-casing of a whole string (a character may become several, a final
// capital sigma becomes a final small sigma), per-character folding to the first character of
// the lower-case mapping (character count kept), and ASCII-only folding (byte length kept).
#include <string>
#include <string_view>

namespace linvo::app::mech {

// Alphabetic or numeric by Unicode properties, or '_'. CJK ideographs are word characters.
bool is_word_char(char32_t c);
// The Unicode Alphabetic property.
bool is_alphabetic_char(char32_t c);
// ASCII A-Z or the Unicode Uppercase property.
bool is_upper_char(char32_t c);

// The first character of the character's full lower-case mapping.
char32_t first_lower_char(char32_t c);
// Each character replaced by first_lower_char; the character count never changes.
std::string simple_fold(std::string_view text);

// Empty after trimming.
bool is_blank(std::string_view text);

// At least one alphabetic character, and every alphabetic character is upper case.
bool is_all_caps(std::string_view form);

// Text with each ill-formed UTF-8 byte replaced by U+FFFD (the text itself when valid).
std::string repair_utf8(std::string_view text);

}  // namespace linvo::app::mech
