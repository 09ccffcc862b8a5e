// The verification's byte-search readers against the patterns they stand for: on every text the
// matches, captures and resumption points must be those of the pattern's own left-to-right search.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/src/verify.hpp"
#include "engine/src/verify_scan.hpp"

using namespace linvo::engine;
using linvo::base::Utf8;

namespace {

std::vector<std::string> by_pattern_ids(std::string_view t) {
  std::vector<std::string> out;
  for (const auto& m : verify_inline_id_re().find_all(t, Utf8::trusted)) {
    auto g = m.group(t, 1);
    out.emplace_back(g ? *g : *m.group(t, 2));
  }
  return out;
}

std::vector<std::string> by_scan_ids(std::string_view t) {
  std::vector<std::string_view> v;
  verify_scan::inline_ids(t, v);
  return {v.begin(), v.end()};
}

std::string by_pattern_accepted(std::string_view t) {
  std::string kept = verify_deleted_re().replace_all(t, "", Utf8::trusted);
  std::string out;
  std::size_t last = 0;
  for (const auto& m : verify_added_re().find_all(kept, Utf8::trusted)) {
    out.append(kept, last, m.start() - last);
    out.append(*m.group(kept, 1));
    last = m.end();
  }
  out.append(kept, last, std::string::npos);
  return out;
}

std::vector<std::string> by_pattern_revisions(std::string_view t) {
  std::vector<std::string> out;
  for (const auto& m : verify_revid_re().find_all(t, Utf8::trusted))
    out.push_back(std::string(*m.group(t, 1)) + "|" + std::string(*m.group(t, 2)));
  return out;
}

std::vector<std::string> by_scan_revisions(std::string_view t) {
  std::vector<verify_scan::RevisionMark> v;
  verify_scan::revision_marks(t, v);
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(std::string(m.deleted ? "deleted" : "added") + "|" + std::string(m.id));
  return out;
}

// Whether the pattern, run over the text with `x"` appended, finds a mark that ends there: a mark
// whose id the text leaves open.
bool id_left_open(std::string_view t) {
  const std::string longer = std::string(t) + "x\"";
  for (const auto& m : verify_revid_re().find_all(longer, Utf8::trusted))
    if (m.end() == longer.size()) return true;
  return false;
}

void expect_same(std::string_view t) {
  EXPECT_EQ(by_scan_ids(t), by_pattern_ids(t));
  std::vector<verify_scan::RevisionMark> marks;
  EXPECT_EQ(verify_scan::revision_marks(t, marks), !id_left_open(t));
  std::string buf;
  EXPECT_EQ(std::string(verify_scan::accept_changes(t, buf)), by_pattern_accepted(t));
  EXPECT_EQ(by_scan_revisions(t), by_pattern_revisions(t));
}

}  // namespace

TEST(VerifyScan, MatchesThePatternsOnHandPickedTexts) {
  const char* cases[] = {
      "",
      R"(<g id="1">a</g><x id="2"/>)",
      R"(<bx id='3'/><ex id="4"/><ph id="5">p</ph><it id="6"/>)",
      R"(<gx id="1"/><g-x id="2"/><g_ id="3"/>)",          // the name must end at a non-word
      R"(<g mid="1" id="2">)",                             // "mid" is not "id"
      R"(<g xid="1">)",                                    // no boundary before "id"
      R"(<g 中id="1">)",                                   // a CJK letter is a word character
      R"(<g 。id="1">)",                                   // punctuation is not
      R"(<gé id="1">)",                                    // a Latin letter continues the name
      R"(<g id=1 id="2">)",                                // unquoted, then quoted
      R"(<g id="1>x</g><x id="2"/>)",                       // the value runs over ">"
      R"(<g title=">" id="1">)",                           // ">" ends the lazy span
      R"(<g id="unclosed)",
      R"(<g id='a"b'>)",
      R"(<x id=""/>)",
      "<g\nid=\"7\">",
      R"(<mrk mtype="x-sdl-deleted" sdl:revid="r1">gone <g id="1"/></mrk>kept)",
      R"(<mrk mtype="x-sdl-added" sdl:revid="r2">new <x id="2"/></mrk>)",
      R"(<mrk mtype="x-sdl-added" sdl:revid="r2">no end)",
      R"(<mrk mtype="x-sdl-deleted" no tag end)",
      R"(<mrk mtype="x-sdl-added"><mrk mtype="x-sdl-deleted">x</mrk>y</mrk>z)",
      R"(<mrk mtype="x-sdl-deleted" a><mrk mtype="x-sdl-added" b>in</mrk></mrk>)",
      R"(<mrk  mtype="x-sdl-added"	sdl:revid="a b">)",
      "<mrk\u3000mtype=\"x-sdl-deleted\"\u3000sdl:revid=\"r\">",   // ideographic spaces
      R"(<mrk mtype="x-sdl-added" sdl:revid="">)",
      R"(<mrk mtype="x-sdl-added" sdl:revid="x)",
      R"(<mrk mtype="x-sdl-added" sdl:revid=")",             // the id's opening quote ends the text
      R"(<mrk mtype="x-sdl-added" sdl:revid="a"><mrk mtype="x-sdl-deleted" sdl:revid="b)",
      R"(<mrk mtype="x-sdl-addedx" sdl:revid="x">)",
      R"(<mrkmtype="x-sdl-added" sdl:revid="x">)",
      R"(<sdl:seg id="1" conf="Draft"/><sdl:seg  id="2" locked="true">)",
      R"(<sdl:seg id="x"/><sdl:segs id="3"/><sdl:seg id="4" a="<">)",
      R"(<sdl:seg id="5")",
      R"(<sdl:seg
id="6"/>)",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    expect_same(c);
  }
}

TEST(VerifyScan, MatchesThePatternsOnGeneratedTexts) {
  // Texts stitched from the pieces that decide a match, so that near misses meet each other.
  const char* pieces[] = {"<", ">", "<g", "<x", "<bx", " id=", "id=", "\"", "'", "1", "中",
                          " ", "<mrk mtype=\"x-sdl-deleted\"", "<mrk mtype=\"x-sdl-added\"",
                          "</mrk>", " sdl:revid=\"", "<mrk", "<sdl:seg", " id=\"", "/>", "é"};
  constexpr std::size_t kPieces = sizeof pieces / sizeof pieces[0];
  std::uint64_t s = 12345;
  auto next = [&] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(s >> 33);
  };
  for (int n = 0; n < 3000; ++n) {
    std::string t;
    const std::size_t len = 1 + next() % 14;
    for (std::size_t i = 0; i < len; ++i) t += pieces[next() % kPieces];
    SCOPED_TRACE(t);
    expect_same(t);
    if (HasFailure()) return;
  }
}
