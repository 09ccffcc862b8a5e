#pragma once
// Text helpers of the document engine.
//
// The engine sees a document as "engine text": one UTF-8 string with LF line ends, in which every
// offset handed around is a byte offset on a character boundary. A document gets there exactly
// once, through engine_read_text_file (or, for bytes a caller read itself, normalize_newlines
// after the caller's own UTF-8 check). Every later pass may then run its patterns with
// base::Utf8::trusted instead of validating the text again.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/regex.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"

namespace linvo::engine {

// True when the text may be scanned: the caller vouches for it (Utf8::trusted) or it is valid
// UTF-8. A pass over text that is not usable returns its empty result.
inline bool text_usable(std::string_view text, base::Utf8 check) {
  return check == base::Utf8::trusted || base::utf8_valid(text);
}

// Reads a whole file as engine text: all its bytes, accepted only when they are valid UTF-8 as a
// whole (no lossy decoding, no other encoding tried: a UTF-16 file is a read failure), then passed
// through normalize_newlines. A byte-order mark is kept as the first character.
// Errors: "read file: <cause>", the cause as the platform words it (or "invalid UTF-8 at byte
// offset N"). Nothing partial is returned.
base::Result<std::string> engine_read_text_file(const std::filesystem::path& path);

// Returns the text with every line end made LF: each CR LF pair (left to right, no overlap)
// becomes LF, then every remaining CR becomes LF. So CR CR LF gives LF LF; a lone LF and every
// other byte stay as they are. Works on bytes; the input need not be valid UTF-8.
std::string normalize_newlines(std::string_view text);
// The same rewrite in place (no copy when the text holds no CR).
void normalize_newlines_in_place(std::string& text);

// Replaces the bytes [start, end) of `text` in place by `replacement`; the rest stays.
// The range must satisfy start <= end <= text.size() with both ends on character boundaries;
// otherwise nothing is changed and false is returned (callers take offsets from scan_seg_mrks, so
// this only guards against a programming error corrupting a document).
bool replace_byte_range(std::string& text, std::size_t start, std::size_t end,
                        std::string_view replacement);

// The first n characters (Unicode scalar values) of the text, or the whole text when shorter.
// Nothing is appended.
std::string first_chars(std::string_view text, std::size_t n);

// The text without leading and trailing Unicode White_Space characters (a view into `text`).
std::string_view trim_white_space(std::string_view text);
// The text without trailing Unicode White_Space characters (a view into `text`).
std::string_view trim_end_white_space(std::string_view text);

}  // namespace linvo::engine
