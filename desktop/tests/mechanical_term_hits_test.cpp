// Term hits through the automaton agree with the plain term matcher with no compiled patterns.
#include <gtest/gtest.h>

#include <random>

#include "desktop/src/mechanical/matchers.hpp"
#include "desktop/src/mechanical/term_hits.hpp"

namespace linvo::app {
namespace {

// Draws random term lists and texts from a small word pool and expects the index and the plain
// matcher to return equal hits for both languages. The fixed seed makes a failing round come up
// again in the same build.
TEST(TermHitIndex, AgreesWithThePlainMatcher) {
  const std::vector<std::string> words{"antenna", "Antenna", "LAN", "lan", "天线", "天", "a b", "radio",
                                       "x-ray", "ANT", "é", "É", " "};
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<records::Term> terms(rng() % 6);
    for (auto& t : terms) {
      t.source = words[rng() % words.size()];
      t.target = std::to_string(rng() % 100);
      if (rng() % 3 == 0) t.forms.push_back(words[rng() % words.size()]);
      t.sourceIsRegex = rng() % 7 == 0;
    }
    std::vector<std::string> texts(1 + rng() % 3);
    for (auto& text : texts) {
      // The text gets 0 to 4 words, so it can be empty, and without the optional space two words
      // touch: "LAN" and "ANT" give "LANANT".
      for (int k = rng() % 5; k > 0; --k) text += words[rng() % words.size()] + (rng() % 2 ? " " : "");
    }
    for (const char* lang : {"English", "zh-CN"}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " " << lang);
      mechanical::TermHitIndex index(terms, lang);
      EXPECT_EQ(index.hits(texts), mechanical::term_matcher_hits(texts, terms, mechanical::TermPatternList(terms.size()), lang));
    }
  }
}

}  // namespace
}  // namespace linvo::app
