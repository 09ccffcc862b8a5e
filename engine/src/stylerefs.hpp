#pragma once
// Style references for translation prompts: confirmed segments of the same file whose sources
// are most like the texts being translated, quoted in a block that fits a character budget, and
// the file's parenthesis style derived from its confirmed targets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace linvo::engine {

// One confirmed segment: its mid and its plain source and target texts.
struct StyleRef {
  std::string mid;
  std::string srcPlain;
  std::string tgtPlain;
  bool operator==(const StyleRef&) const = default;
};

struct ScoredStyleRef {
  StyleRef ref;
  double ratio = 0;  // the best similarity that selected it
};

struct StyleReferenceBlock {
  std::string text;               // empty when nothing is offered
  std::vector<std::string> mids;  // mids written into the block, in block order
};

struct ParenStyle {
  std::string rule;  // one rule sentence, or empty
  std::uint64_t asciiCount = 0;
  std::uint64_t fullWidthCount = 0;
  bool prefersFullWidth = false;
};

// The candidates whose source is most similar to any query, best first, at most `limit`.
// A short query (7 characters or fewer) raises the minimum ratio to 0.65.
std::vector<ScoredStyleRef> accepted_select_similar_refs(const std::vector<StyleRef>& candidates,
                                                         const std::vector<std::string>& queries,
                                                         std::size_t limit, double min_ratio);

// Header, optional rule line and as many references as the budget (characters) allows.
StyleReferenceBlock accepted_style_reference_block(const std::string& rule,
                                                   const std::vector<ScoredStyleRef>& refs,
                                                   std::size_t budget);

ParenStyle accepted_paren_style_rule(const std::vector<StyleRef>& refs);

}  // namespace linvo::engine
