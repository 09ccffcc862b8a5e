#pragma once
// Reading translation pairs out of TMX files.
//
// The reader works on the decoded text, not through an XML parser (so no entity expansion, no
// external references): translation units are the shortest spans "<tu[ >]...</tu>" (case-
// sensitive), and inside each unit the variants are the matches of
//   (?is)<tuv[^>]*?\blang="([^"]+)"[^>]*?>.*?<seg>(.*?)</seg>
// with inline tags ("<[^>]+>") stripped from the segment text, which is then trimmed and has the
// five predefined entities decoded. These three patterns are run by a hand-written scanner that
// finds exactly the matches a backtracking engine finds, in time linear in the input, so a
// malformed or hostile file cannot stall the command. The reader never fails: undecodable bytes
// become U+FFFD and malformed markup only yields fewer pairs.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace linvo::app::tm {

using TmxPair = std::pair<std::string, std::string>;

std::vector<TmxPair> tmx_read_pairs(std::string_view bytes, std::string_view source_lang,
                                    std::string_view target_lang);

// By byte-order mark: UTF-8 (EF BB BF), UTF-16LE (FF FE), UTF-16BE (FE FF); else UTF-8.
// Invalid sequences and unpaired surrogates become U+FFFD.
std::string tmx_decode_bytes(std::string_view bytes);

// &lt; &gt; &quot; &apos; and, last, &amp;; nothing else.
std::string tmx_decode_entities(std::string_view text);

// Loose language match: trimmed, ASCII lower-case, trailing '*' of the request ignored; equal,
// or the variant begins with the request followed by '-'. An empty request matches nothing.
bool tmx_lang_matches(std::string_view variant_lang, std::string_view requested_lang);

// The scanner's building blocks, exposed for tests that compare them with the patterns.
struct TmxSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const TmxSpan&) const = default;
};
struct TmxVariantMatch {
  TmxSpan whole;
  TmxSpan lang;
  TmxSpan seg;
  bool operator==(const TmxVariantMatch&) const = default;
};
std::vector<TmxSpan> tmx_unit_spans(std::string_view text);
std::vector<TmxVariantMatch> tmx_variant_matches(std::string_view unit);

}  // namespace linvo::app::tm
