/*
 * Turns verification results into JSON and supplies the character-based text matching that the
 * searches use. The record_members overloads describe each record's keys to the base library, and
 * the writers go through them. Matching and snippets decode UTF-8 to code points first, so offsets
 * and lengths here are in characters, not bytes.
 */
#include "desktop/src/agent/verify_item/text.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace linvo::app::agent::verify_item {

namespace {

using base::RecordMembers;

// The view's badge, written by its own name.
struct ItemVerificationReply {
  std::string level;
  std::string outcome;
  std::vector<VerificationLocation> evidence;
  // Already parsed JSON, so the badge is nested as a value and not written as a quoted string.
  nlohmann::json badge;
  std::string authority;
  std::optional<std::string> reason;
};
const RecordMembers<ItemVerificationReply>& record_members(const ItemVerificationReply*) {
  using R = ItemVerificationReply;
  // Built on the first call and shared afterwards, so the returned reference stays valid.
  static const auto members = RecordMembers<R>("ItemVerificationView")
                                  .required("level", &R::level)
                                  .required("outcome", &R::outcome)
                                  .required("evidence", &R::evidence)
                                  .required("badge", &R::badge)
                                  .required("authority", &R::authority)
                                  .optional("reason", &R::reason)
                                  .build();
  return members;
}

}  // namespace

// Members absent are left out, the context always written.
const RecordMembers<VerificationLocation>& record_members(const VerificationLocation*) {
  using R = VerificationLocation;
  static const auto members = RecordMembers<R>("VerificationLocation")
                                  .optional("fileName", &R::fileName)
                                  .optional("sourceId", &R::sourceId)
                                  .optional("pos", &R::pos)
                                  .optional("line", &R::line)
                                  .optional("charOffset", &R::charOffset)
                                  .required("context", &R::context)
                                  .optional("passed", &R::passed)
                                  .optional("reason", &R::reason)
                                  .optional("handle", &R::handle)
                                  .optional("rawByteOffset", &R::rawByteOffset)
                                  .build();
  return members;
}

// The locations' texts come from the user's files: nlohmann's writer replaces ill-formed UTF-8.
std::string verification_location_to_json(const VerificationLocation& l) {
  return base::dump_replacing_invalid(base::to_ordered_value(l));
}

std::string verification_locations_to_json(const std::vector<VerificationLocation>& ls) {
  std::string out = "[";
  for (std::size_t i = 0; i < ls.size(); ++i) {
    if (i) out += ",";
    out += verification_location_to_json(ls[i]);
  }
  return out + "]";
}

// Written by nlohmann's strict writer, as it always was.
std::string item_verification_view_to_json(const ItemVerificationView& v) {
  // The badge text has to be valid JSON, because parse throws on anything else.
  const ItemVerificationReply r{v.level, v.outcome, v.evidence,
                                nlohmann::json::parse(store::verification_badge_text(v.badge)), v.authority, v.reason};
  // dump() throws on ill-formed UTF-8, so the view's texts must be well-formed, unlike those given
  // to the location writer.
  return base::to_ordered_value(r).dump();
}

std::string collapse_whitespace(std::string_view text) { return base::collapse_whitespace(text); }

std::string verification_context_snippet(std::string_view text, std::size_t offset, std::size_t needle_len) {
  const auto chars = base::utf8_to_u32(text);
  // Compared before subtracting, since the offset is unsigned: 10 gives a start of 0, and 100 with
  // a needle of 5 gives 40 to 165, cut at the end of the text.
  const std::size_t start = offset < 60 ? 0 : offset - 60;
  const std::size_t end = std::min(chars.size(), offset + needle_len + 60);
  // Reached for an empty text or an offset lying 60 or more characters past the end.
  if (start >= end) return {};
  return base::u32_to_utf8(std::u32string_view(chars).substr(start, end - start));
}

bool is_word_char_unicode(char32_t c) {
  if (c == U'_') return true;
  if (!(base::unicode_is_alphabetic(c) || base::unicode_is_numeral(c))) return false;
  // Scripts written without spaces between words. Their characters are alphabetic too, so they
  // have to be excluded after the test above.
  const struct {
    char32_t lo, hi;
  } never[] = {{0x1100, 0x11FF}, {0x3040, 0x30FF}, {0x3130, 0x318F}, {0x31F0, 0x31FF}, {0x3400, 0x9FFF},
               {0xA960, 0xA97F}, {0xAC00, 0xD7FF}, {0xF900, 0xFAFF}, {0xFF66, 0xFF9F}, {0x20000, 0x2FA1F}};
  for (const auto& r : never)
    if (c >= r.lo && c <= r.hi) return false;
  return true;
}

bool contains_whole_word_unicode(std::string_view needle_text, std::string_view haystack_text) {
  const auto needle = base::utf8_to_u32(needle_text);
  const auto hay = base::utf8_to_u32(haystack_text);
  // Also protects front() and back() below, which need a non-empty needle.
  if (needle.empty() || needle.size() > hay.size()) return false;
  // An end that is no word character asks nothing of its neighbour: "C++" is found in "C++11", but
  // not in "ABC++".
  const bool first_word = is_word_char_unicode(needle.front()), last_word = is_word_char_unicode(needle.back());
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (std::u32string_view(hay).substr(i, needle.size()) != needle) continue;
    const std::size_t end = i + needle.size();
    const bool left = !first_word || i == 0 || !is_word_char_unicode(hay[i - 1]);
    const bool right = !last_word || end == hay.size() || !is_word_char_unicode(hay[end]);
    // A rejected occurrence does not end the search: "cat" in "concat cat" fails at 3 and succeeds
    // at 7.
    if (left && right) return true;
  }
  return false;
}

}  // namespace linvo::app::agent::verify_item
