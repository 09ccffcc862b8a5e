#include <gtest/gtest.h>

#include "engine/src/accepted.hpp"
#include "engine/src/sections.hpp"

using namespace linvo::engine;

TEST(Accepted, ViewTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a<mrk mtype=\"x-sdl-deleted\" sdl:revid=\"1\">b</mrk><mrk mtype=\"x-sdl-added\" "
       "sdl:revid=\"2\">c</mrk>d",
       "acd"},
      // Marks across lines, several of each.
      {"<mrk mtype=\"x-sdl-deleted\">x\ny</mrk>1<mrk mtype=\"x-sdl-added\">2\n3</mrk>"
       "<mrk mtype=\"x-sdl-deleted\">z</mrk><mrk mtype=\"x-sdl-added\">4</mrk>",
       "12\n34"},
      // revid before mtype: not recognised, left in place.
      {"<mrk sdl:revid=\"1\" mtype=\"x-sdl-deleted\">b</mrk>",
       "<mrk sdl:revid=\"1\" mtype=\"x-sdl-deleted\">b</mrk>"},
      // A mark holding an mrk ends at the inner end tag; its own end tag stays as text.
      {"<mrk mtype=\"x-sdl-added\">a<mrk mtype=\"x-sdl-comment\">b</mrk>c</mrk>",
       "a<mrk mtype=\"x-sdl-comment\">bc</mrk>"},
      // Entity references and tags of inline elements stay as written.
      {"<g id=\"1\">&amp;<mrk mtype=\"x-sdl-added\">&#20013;</mrk></g>", "<g id=\"1\">&amp;&#20013;</g>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(accepted_view(c.in), c.out) << c.in;
}

TEST(Accepted, PlainTextTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {" <g id=\"1\">A</g>\n\xE3\x80\x80" "B ", "A B"},
      {"x<x id=\"2\"/>y", "xy"},
      {"<g id=\"1\"> </g>\t<x/>\n", ""},
      {"a &amp; b", "a &amp; b"},
      {"<mrk sdl:revid=\"1\" mtype=\"x-sdl-deleted\">b</mrk>c", "bc"},
      {"a\xC2\xA0\xC2\xA0 b", "a b"},  // no-break spaces are white space
  };
  for (const auto& c : cases) EXPECT_EQ(accepted_plain_text(c.in), c.out) << c.in;
}

TEST(Accepted, RecordBuilders) {
  TermCandidateMap terms;
  CandidateTally t;
  t.provenance = {"b", "a", "b"};
  t.freq = 2;
  t.confidence = 2;
  terms[{"gate", "栅极"}] = t;
  auto cands = finish_term_candidates(std::move(terms));
  ASSERT_EQ(cands.size(), 1u);
  EXPECT_EQ(cands[0].sourceDisplay, "gate");
  EXPECT_EQ(cands[0].kind, "short_seg");
  EXPECT_EQ(cands[0].provenance, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cands[0].freq, 2u);

  CorrectionMap corr;
  corr[{"b", "c"}] = CorrectionTally{5, "s1"};
  corr[{"a", "电阻器"}] = CorrectionTally{1, ""};
  corr[{"电阻", "电容"}] = CorrectionTally{9, "s3"};
  auto recs = mined_correction_records(std::move(corr));
  ASSERT_EQ(recs.size(), 3u);  // by old, then new; not by frequency
  EXPECT_EQ(recs[0].old, "a");
  EXPECT_FALSE(recs[0].lowValue);
  EXPECT_EQ(recs[1].old, "b");
  EXPECT_TRUE(recs[1].lowValue);  // both shorter than two characters
  EXPECT_EQ(recs[2].new_, "电容");
  EXPECT_EQ(recs[2].freq, 9u);

  EXPECT_TRUE(unavailable_section_verdicts({}).empty());
  auto v = unavailable_section_verdicts({{"3", "x"}, {"1", "y"}});
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].mid, "3");
  EXPECT_EQ(v[0].section(), kDescriptionSection);
  EXPECT_EQ(v[0].confidence(), "low");
  EXPECT_EQ(v[1].reason, "unavailable");
}
