#pragma once
// The records a verification of a draft item reports (evidence locations, the result view, the
// badge) and the text routines the searches share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/agent/store/verifications.hpp"

namespace linvo::base {
template <class T>
class RecordMembers;
}

namespace linvo::app::agent::verify_item {

using store::VerificationBadge;

struct VerificationLocation {
  std::optional<std::string> fileName, sourceId, pos;
  std::optional<std::uint64_t> line, charOffset;
  std::string context;
  std::optional<bool> passed;
  std::optional<std::string> reason, handle;
  std::optional<std::uint64_t> rawByteOffset;
  bool operator==(const VerificationLocation&) const = default;
};
// Keys fileName, sourceId, pos, line, charOffset, context, passed, reason, handle, rawByteOffset
// in this order; absent ones are left out.
const base::RecordMembers<VerificationLocation>& record_members(const VerificationLocation*);
std::string verification_location_to_json(const VerificationLocation& l);
// "[" + the locations' JSON joined by "," + "]".
std::string verification_locations_to_json(const std::vector<VerificationLocation>& ls);

struct ItemVerificationView {
  std::string level;
  std::string outcome;
  std::vector<VerificationLocation> evidence;
  VerificationBadge badge = VerificationBadge::None;
  std::string authority;
  std::optional<std::string> reason;
};
std::string item_verification_view_to_json(const ItemVerificationView& v);

// Trimmed of Unicode White_Space, inner runs as one U+0020 (no normalisation).
std::string collapse_whitespace(std::string_view text);
// The characters from offset-60 up to offset+needle_len+60 (counted in characters).
std::string verification_context_snippet(std::string_view text, std::size_t offset, std::size_t needle_len);
bool is_word_char_unicode(char32_t c);
// An occurrence counts only where the needle's word-character ends meet no word character; CJK
// ideographs, kana and Hangul are never word characters, so a Latin word between Chinese
// characters stands as a whole word.
bool contains_whole_word_unicode(std::string_view needle, std::string_view haystack);
inline std::string store_sql_error_text(const base::Error& e) { return e.text(); }

}  // namespace linvo::app::agent::verify_item
