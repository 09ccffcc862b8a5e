#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/src/parallel_read.hpp"
#include "engine/src/well_formed.hpp"
#include "engine/tests/parallel_read_support.hpp"

using namespace linvo::engine;
using linvo::base::Utf8;
using linvo::engine::test_support::MinPieceBytes;

namespace {

void expect_same_result(const WellFormedResult& got, const WellFormedResult& want) {
  EXPECT_EQ(got.ok, want.ok);
  EXPECT_EQ(got.offset, want.offset);
  EXPECT_EQ(got.reason, want.reason);
}

WellFormedResult one_walk(std::string_view text, Utf8 check = Utf8::validate) {
  MinPieceBytes one(SIZE_MAX);
  return xml_well_formed(text, check);
}

// One walk with every tag read rule by rule.
WellFormedResult general_road(std::string_view text, Utf8 check = Utf8::validate) {
  const bool saved = TEST_set_table_road(false);
  const WellFormedResult r = one_walk(text, check);
  TEST_set_table_road(saved);
  return r;
}

// Cut in `pieces` pieces (fewer when the machine has fewer threads).
WellFormedResult in_pieces(std::string_view text, std::size_t pieces, Utf8 check = Utf8::validate) {
  MinPieceBytes share(std::max<std::size_t>(1, text.size() / pieces));
  return xml_well_formed(text, check);
}

// Given in parts that end at unit ends, each part a copy let go (written over) once given, as a
// writer in windows gives them.
bool in_parts(std::string_view text, Utf8 check = Utf8::validate) {
  WellFormedParts parts(check);
  std::string part;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t close = text.find("</trans-unit>", at);
    const std::size_t end = close == std::string_view::npos ? text.size() : close + 13;
    part.assign(text.substr(at, end - at));
    parts.feed(part);
    part.assign(part.size(), '?');
    at = end;
  }
  return parts.ok() && parts.closed();
}

// The table road in one walk and in pieces gives what the general road gives in one walk; in
// parts, never ok where it is not, and the same verdict where no construct holds a unit end (a
// part that ends inside one leaves the verdict to the whole text).
void expect_same_on_every_road(std::string_view text, std::size_t pieces, Utf8 check = Utf8::validate) {
  const WellFormedResult want = general_road(text, check);
  {
    SCOPED_TRACE("one walk");
    expect_same_result(one_walk(text, check), want);
  }
  {
    SCOPED_TRACE("in pieces");
    expect_same_result(in_pieces(text, pieces, check), want);
  }
  {
    SCOPED_TRACE("in parts");
    const bool ok = in_parts(text, check);
    EXPECT_TRUE(want.ok || !ok);
    if (text.find("</trans-unit>") == std::string_view::npos) {
      EXPECT_EQ(ok, want.ok);
    }
  }
}

}  // namespace

TEST(WellFormed, Table) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string ns = "<r xmlns:sdl=\"urn:s\">";
  const Case cases[] = {
      {"", true},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<a><b/>text &amp; &lt;&gt;&apos;&quot;&#20013;&#x4E2D;</a>", true},
      {"<a x='1' y = \"2>\"/>", true},         // quotes of either kind; ">" inside a value
      {"<a><b></a>", false},                   // mismatched end tag
      {"</a>", false},                         // end tag without an open element
      {"<a>", false},                          // an element still open at the end: a text cut short
      {"<a><b/>text", false},
      {"<a></a><!-- x -->", true},
      {"<a></a ><a/><a/>", true},              // several roots are not inspected
      {"<a", false},                           // unclosed tag
      {"<a><!-- x", false},                    // unclosed comment
      {"<a><!-- & < --></a>", true},           // comment content not inspected
      {"<a><![CDATA[ & < ]]></a>", true},
      {"<a><![CDATA[ x", false},
      {"<?pi x", false},
      {"<!DOCTYPE a [<!ENTITY e \"v\">]><a/>", true},
      {"<!DOCTYPE a", false},
      {"<!foo>", false},
      {"a < b", false},                        // "<" without a name
      {"<a>fish & chips</a>", false},          // unescaped "&" in text
      {"<a t=\"fish & chips\"/>", false},      // ... and in an attribute value
      {"<a>&nbsp;</a>", false},                // only the five predefined entities
      {"<a>&#0;</a>", false},                  // reference to a character outside XML
      {"<a>&#xD800;</a>", false},
      {"<a>&#x110000;</a>", false},
      {"<a>&#;</a>", false},
      {"<a>&amp</a>", false},
      {"<a\"b>c\"></a\"b>c\">", false},     // the end tag's name ends at its first ">"
      // Names are XML names; attributes stand apart.
      {"<1a/>", false},
      {"<-a/>", false},
      {"<a/b>", false},
      {"<a/ >", false},
      {"<a#b/>", false},
      {"<a x\"y=\"1\"/>", false},
      {"<a 1x=\"1\"/>", false},
      {"<a x=\"1\"y=\"2\"/>", false},
      {"<a x='1'\ty='2'/>", true},
      {"<_a-b.c1 xml:lang=\"en\"/>", true},
      {"<\xE4\xB8\xAD\xE6\x96\x87 \xE5\xB1\x9E=\"1\">x</\xE4\xB8\xAD\xE6\x96\x87>", true},  // CJK names
      {"<a\xC2\xB7" "b\xCC\x80/>", true},      // U+00B7 and U+0300 inside a name
      {"<\xCC\x80" "a/>", false},            // ... but not at its start
      {"<a x/>", false},                       // attribute without "="
      {"<a x=/>", false},                      // without a value
      {"<a x=1/>", false},                     // unquoted value
      {"<a x=\"1\" x=\"2\"/>", true},           // duplicates are not tested
      {"<sdl:a/>", false},                     // undeclared element prefix
      {ns + "<sdl:a sdl:x=\"1\"/></r>", true},
      {ns + "</r><sdl:a/>", false},            // out of scope after its element closed
      {"<a sdl:revid=\"1\"/>", false},         // undeclared attribute prefix
      {"<a xml:lang=\"en\" xmlns:p=\"u\" p:x=\"1\"/>", true},
      {"<p:a xmlns:p=\"u\"/>", true},          // declared on the element itself
      {"<a xmlns:xml=\"other\"/>", false},
      {"<a xmlns:xml=\"http://www.w3.org/XML/1998/namespace\"/>", true},
      {"<a xmlns:xmlns=\"u\"/>", false},
      {"<a xmlns:p=\"http://www.w3.org/XML/1998/namespace\"/>", false},
      {"<a xmlns:p=\"http://www.w3.org/2000/xmlns/\"/>", false},
      {"<a xmlns=\"u\"><b xmlns=\"\"/></a>", true},
      {"<:a xmlns=\"u\"/>", false},             // an empty prefix, whatever the default namespace
      {"<a xmlns=\"u\"><b :x=\"1\"/></a>", false},
      {"<a>x > y ]]> z</a>", false},           // "]]>" may not stand in text
      {"<a t=\"]]>\"><![CDATA[ ]] > ]]></a>", true},  // ... but in a value or a CDATA section
      // A "]]>" or "&" inside markup that the walk skips does not hide a later one in text.
      {"<a><![CDATA[ x ]]>then ]]> here</a>", false},
      {"<a t=\"]]>\">then ]]> here</a>", false},
      {"<a><!-- & -->fish &amp; chips</a>", true},
      {"<a><!-- &amp; -->fish & chips</a>", false},
      {"<a t=\"a&amp;b\">&lt;<b c=\"&gt;\"/>&amp;</a>", true},
      {"<a t=\"&amp;\"><b/>fish & chips</a>", false},
      {"<a>&amp<b/>;</a>", false},              // a reference ends in its own node
      {"<a t=\"x<y\"/>", false},              // "<" in an attribute value
      // Characters XML does not allow, anywhere (text, value, comment), as raw characters.
      {"<a>line\x0B" "break</a>", false},         // U+000B, the line break Word writes
      {std::string("<a>nul\0</a>", 10), false},
      {"<a>\x01</a>", false},
      {"<a>\xEF\xBF\xBE</a>", false},         // U+FFFE
      {"<a>\xEF\xBF\xBF</a>", false},         // U+FFFF
      {"<a t=\"\x0C\"/>", false},
      {"<a><!-- \x0B --></a>", false},
      {"<a>\xFF</a>", false},                  // not UTF-8
      {"<a>tab\tcr\rlf\n \xEF\xBF\xBD \xF0\x9F\x98\x80</a>", true},  // allowed: tab, CR, LF, U+FFFD, U+1F600
  };
  for (const auto& c : cases) {
    const auto r = xml_well_formed(c.text);
    EXPECT_EQ(r.ok, c.ok) << c.text << " -> " << r.reason << " at " << r.offset;
    SCOPED_TRACE(c.text);
    expect_same_result(r, general_road(c.text));
  }
  // The fault is reported at the first place a reader stops.
  EXPECT_EQ(xml_well_formed("<a>\x0B</b>").offset, 3u);
  EXPECT_EQ(xml_well_formed("<a></b>\x0B").offset, 3u);
  // The same characters deep in long text, at every place within and across the sixteen-byte
  // steps of the character test, behind full-width punctuation (which shares U+FFFE's lead byte)
  // and the allowed controls.
  const std::string clean = "\xEF\xBC\x8C\t\n\rab\xEF\xBC\x9A" + std::string(40, 'x');
  const std::vector<std::string> forbidden = {"\x0B", std::string(1, '\0'), "\x1F", "\xEF\xBF\xBE",
                                              "\xEF\xBF\xBF"};
  for (const std::string& bad : forbidden) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string text = "<a>" + clean + "</a>";
      const std::size_t offset = 3 + at;
      text.insert(offset, bad);
      SCOPED_TRACE(at);
      const auto r = xml_well_formed(text);
      EXPECT_FALSE(r.ok);
      expect_same_result(r, general_road(text));
      // Inserted inside a full-width character it splits it: the UTF-8 fault may come first.
      if (at >= 12) {
        EXPECT_EQ(r.offset, offset);
      }
    }
  }
  EXPECT_TRUE(xml_well_formed("<a>" + clean + clean + "</a>").ok);
}


// Which fault is named, and where: a reader stops at the first place it cannot go on; within a
// text node a "]]>" is named before a bad reference, within a tag its syntax before its
// namespaces, and a forbidden character before a later fault.
TEST(WellFormed, FirstFaultAndItsReason) {
  struct Case {
    std::string text;
    std::size_t offset;
    const char* reason;
  };
  const Case cases[] = {
      {"<a>&bad; x ]]></a>", 11, "\"]]>\" in text"},
      {"<a>&bad;</a>]]>", 3, "unknown entity"},
      {"<a>fish & chips</a>", 8, "unterminated reference"},
      {"<a t=\"&bad; <\"/>", 12, "\"<\" in an attribute value"},
      {"<a t=\"&bad;\" u=1/>", 6, "unknown entity"},  // attribute after attribute
      {"<p:a xmlns:xml=\"o\"/>", 5, "the xml prefix bound to another namespace"},
      {"<p:a q:b=\"1\"/>", 0, "undeclared element prefix"},
      {"<a q:b=\"1\"/>", 3, "undeclared attribute prefix"},
      {"<a xmlns=\"\"><:b/></a>", 12, "undeclared element prefix"},
      {"<:a xmlns=\"u\"/>", 0, "undeclared element prefix"},
      {"<a xmlns=\"u\"><b :x=\"1\"/></a>", 16, "undeclared attribute prefix"},
      {"<a \x01>", 3, "malformed attribute name"},  // a fault and a character at one place
      {"<a>\x01&bad;</a>", 3, "a character XML does not allow"},
      {"<a>\xFF</a>", 3, "invalid UTF-8"},
      {"<a><!-- \x0B --></b>", 8, "a character XML does not allow"},
      {"<a>x</b>\x0B", 4, "end tag does not match the open element"},
      {"<a><1b/></a>", 3, "malformed element name"},
      {"<a x=\"1\"y=\"2\"/>", 8, "attributes not separated by a space"},
      {"<a x=\"1\" 2=\"2\"/>", 9, "malformed attribute name"},
      {"</a>", 0, "end tag without an open element"},
      {"<a", 0, "unclosed tag"},
      {"<a><!-- x", 3, "unclosed comment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const WellFormedResult r = xml_well_formed(c.text);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_EQ(r.reason, c.reason);
    expect_same_on_every_road(c.text, 2);
  }
}

namespace {

constexpr std::size_t kWellFormedUnits = 24;

// A document of kWellFormedUnits units; `between(i)` is written after unit i, `inside(i)` inside it.
std::string pieces_doc(const std::function<std::string(std::size_t)>& inside,
                       const std::function<std::string(std::size_t)>& between = nullptr,
                       const std::string& tail = "</body></file></xliff>\n") {
  std::string t =
      "<?xml version=\"1.0\"?>\n<xliff xmlns=\"urn:x\" xmlns:p=\"urn:p\">\n<file><body>\n";
  for (std::size_t i = 0; i < kWellFormedUnits; ++i) {
    t += "<trans-unit id=\"" + std::to_string(i) + "\"><p:s p:a='1'>text &amp; 中文，&#x4E2D;</p:s>";
    if (inside) t += inside(i);
    t += "</trans-unit>\n";
    if (between) t += between(i);
  }
  return t + tail;
}

}  // namespace

// Each fault placed in every unit, so before, across and after whatever cuts this machine's
// thread count gives: the reading in pieces gives what one walk gives.
// A reader that takes the "<" the walk noted and then searches from where the noting ends sees
// every "<" of the piece once, in order: inside comments, CDATA sections, declarations,
// processing instructions and end tags left to the join too, and after a fault.
TEST(WellFormed, NotedTagStartsAndTheRestAreEveryLtOfThePiece) {
  const std::string unit = "<trans-unit id=\"1\"><target>a <g id=\"1\">b</g></target></trans-unit>\n";
  const std::string cases[] = {
      "<xliff>" + unit + unit + "</xliff>",
      "<xliff>" + unit + "<!-- <target> -->" + unit + "</xliff>",
      "<xliff><![CDATA[ <mrk> ]]>" + unit + "<?pi <x> ?>" + unit + "</xliff>",
      "<!DOCTYPE x [<!ELEMENT x ANY>]><xliff>" + unit + "</xliff>",
      unit + "</a<b>" + unit,                    // an end tag with nothing open holds a "<"
      "<xliff>" + unit + "<a b=\"<\">" + unit,     // a fault: the walk stops
      "<xliff>" + unit + "&bogus; <c>" + unit,     // a fault in text
      "<xliff>" + unit + "</xliff><",              // "<" as the last byte
      "<xliff>" + unit + "\x01<d>" + unit,         // a forbidden character
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    for (const std::size_t pieces : {std::size_t{1}, std::size_t{3}}) {
      MinPieceBytes share(pieces == 1 ? SIZE_MAX : text.size() / pieces);
      WellFormedPieces walks(text, Utf8::validate);
      for (std::size_t k = 0; k < walks.pieces(); ++k) {
        const std::string_view piece = walks.piece(k);
        std::vector<std::uint32_t> lts;
        const std::size_t covered = walks.walk(k, lts);
        std::vector<std::size_t> seen(lts.begin(), lts.end());
        for (std::size_t p = piece.find('<', covered); p != std::string_view::npos; p = piece.find('<', p + 1))
          seen.push_back(p);
        std::vector<std::size_t> every;
        for (std::size_t p = piece.find('<'); p != std::string_view::npos; p = piece.find('<', p + 1))
          every.push_back(p);
        EXPECT_EQ(seen, every) << "piece " << k << " of " << walks.pieces();
      }
    }
  }
}

TEST(WellFormed, PiecesGiveTheOneWalkResult) {
  using Make = std::function<std::string(std::size_t f)>;
  const auto at = [](std::size_t f, std::string s) { return [f, s](std::size_t i) { return i == f ? s : ""; }; };
  const auto span = [](std::size_t f, std::string open, std::string close) {
    // Opened after unit f, closed five units later (or at the end).
    return [f, open, close](std::size_t i) {
      return std::string(i == f ? open : "") + (i == std::min(f + 5, kWellFormedUnits - 1) ? close : "");
    };
  };
  // Inside a span: harmless in a comment, CDATA section, declaration or processing
  // instruction, a fault if read as markup.
  const auto spanned = [](std::size_t f) {
    return [f](std::size_t i) { return i > f && i <= f + 5 ? "&bogus;<b>" : ""; };
  };
  struct Case {
    const char* what;
    Make make;
  };
  const Case cases[] = {
      {"valid", [](std::size_t) { return pieces_doc(nullptr); }},
      {"mismatched end tag", [&](std::size_t f) { return pieces_doc(at(f, "</b>")); }},
      {"unclosed element in a unit", [&](std::size_t f) { return pieces_doc(at(f, "<g>")); }},
      {"closes an element from before the piece",
       [&](std::size_t f) { return pieces_doc(nullptr, at(f, "</body>")); }},
      {"group across pieces", [&](std::size_t f) { return pieces_doc(nullptr, span(f, "<group>", "</group>")); }},
      {"group closed with the wrong name",
       [&](std::size_t f) { return pieces_doc(nullptr, span(f, "<group>", "</grp>")); }},
      {"prefix bound by a group across pieces",
       [&](std::size_t f) {
         return pieces_doc([](std::size_t i) { return i % 3 == 0 ? "<q:x q:y=\"1\"/>" : ""; },
                          span(f, "<group xmlns:q=\"urn:q\">", "</group>"));
       }},
      {"prefix used before its binding",
       [&](std::size_t f) { return pieces_doc(at(f, "<r:x/>"), at(kWellFormedUnits / 2, "<group xmlns:r=\"urn:r\">"), "</group></body></file></xliff>"); }},
      {"prefix used after its binding closed",
       [&](std::size_t f) {
         return pieces_doc([](std::size_t i) { return i > 0 ? "<q:x/>" : ""; },
                          [f](std::size_t i) {
                            return std::string(i == 0 ? "<group xmlns:q=\"urn:q\">" : "") + (i == f ? "</group>" : "");
                          });
       }},
      {"undeclared attribute prefix", [&](std::size_t f) { return pieces_doc(at(f, "<x r:y=\"1\"/>")); }},
      {"default namespace undone, then an empty prefix",
       [&](std::size_t f) { return pieces_doc(at(f, "<x xmlns=\"\"><:y/></x>")); }},
      {"empty prefix under the default namespace", [&](std::size_t f) { return pieces_doc(at(f, "<:y/>")); }},
      {"empty attribute prefix under the default namespace",
       [&](std::size_t f) { return pieces_doc(at(f, "<x :y=\"1\"/>")); }},
      {"forbidden character", [&](std::size_t f) { return pieces_doc(at(f, "a\x0B")); }},
      {"forbidden character in a tag", [&](std::size_t f) { return pieces_doc(at(f, "<x y=\"\xEF\xBF\xBF\"/>")); }},
      {"ill-formed UTF-8", [&](std::size_t f) { return pieces_doc(at(f, "\xC3(")); }},
      {"bad character after a fault", [&](std::size_t f) { return pieces_doc(at(f, "</b>"), at(f, "\x01")); }},
      {"unknown entity", [&](std::size_t f) { return pieces_doc(at(f, "&nbsp;")); }},
      {"\"]]>\" in text", [&](std::size_t f) { return pieces_doc(at(f, "x]]>")); }},
      {"comment over several units", [&](std::size_t f) { return pieces_doc(spanned(f), span(f, "<!--", "-->")); }},
      {"CDATA over several units",
       [&](std::size_t f) { return pieces_doc(spanned(f), span(f, "<![CDATA[", "]]>")); }},
      {"processing instruction over several units",
       [&](std::size_t f) { return pieces_doc(spanned(f), span(f, "<?pi ", "?>")); }},
      {"document type over several units",
       [&](std::size_t f) { return pieces_doc(spanned(f), span(f, "<!DOCTYPE x [", "]>")); }},
      {"attribute value over several units",
       [&](std::size_t f) { return pieces_doc(spanned(f), span(f, "<note t='", "'/>")); }},
      {"fault inside a comment over several units",
       [&](std::size_t f) {
         return pieces_doc(at(std::min(f + 2, kWellFormedUnits - 1), "\x0B"), span(f, "<!--", "-->"));
       }},
      {"unclosed comment", [&](std::size_t f) { return pieces_doc(nullptr, at(f, "<!--")); }},
      {"unclosed tag", [&](std::size_t f) { return pieces_doc(nullptr, at(f, "<note t='1'")); }},
      {"comment holding an end tag", [&](std::size_t f) { return pieces_doc(at(f, "<!-- </trans-unit> -->")); }},
      // A document cut short after a unit: every element above it is left open.
      {"cut short",
       [&](std::size_t f) {
         const std::string t = pieces_doc(nullptr, nullptr, "");
         std::size_t end = 0;
         for (std::size_t i = 0; i <= f; ++i) end = t.find("</trans-unit>\n", end) + 14;
         return t.substr(0, end);
       }},
  };
  for (const Case& c : cases) {
    for (std::size_t f = 0; f < kWellFormedUnits; ++f) {
      SCOPED_TRACE(std::string(c.what) + ", unit " + std::to_string(f));
      const std::string text = c.make(f);
      // Two to five pieces: the cuts fall in different places.
      expect_same_on_every_road(text, 2 + f % 4);
      if (std::string_view(c.what) == "valid") {
        EXPECT_TRUE(one_walk(text).ok);
        EXPECT_TRUE(in_parts(text));
        break;
      }
      // A group or a binding open across parts is carried from one to the next.
      if (std::string_view(c.what).find("across pieces") != std::string_view::npos) {
        EXPECT_EQ(in_parts(text), one_walk(text).ok);
      }
      if (std::string_view(c.what) == "cut short") {
        EXPECT_FALSE(one_walk(text).ok);
        EXPECT_EQ(one_walk(text).offset, text.size());
        EXPECT_FALSE(in_parts(text));
      }
    }
  }
  // As many pieces as the threads allow, on text known to be UTF-8.
  const std::string text = pieces_doc(nullptr, [](std::size_t i) { return i == 5 ? "</body>" : ""; });
  expect_same_on_every_road(text, kWellFormedUnits, Utf8::trusted);
}

// Every short edit of markup-rich documents (each snippet inserted at each place, each byte
// dropped) gives the same result on every road.
TEST(WellFormed, EditsGiveTheSameResultOnEveryRoad) {
  const std::string seed =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!DOCTYPE x [<!ENTITY e 'v'>]>\n"
      "<x:r xmlns:x=\"urn:x\" xmlns=\"urn:d\"><a x:b='1' c = \"2\">t &lt;&#65;&#x4E2D; 中，]</a>"
      "<!-- c --><![CDATA[ <&]] ]]><?p i?><e/><f xmlns=\"\"></f ><g xml:lang=\"zh\"\t/>\r\n"
      "</trans-unit></x:r>";
  const std::vector<std::string> snippets = {
      "<", ">", "&", "&amp;", "&#0;", "&#x", ";", "]]>", "]", "\x0B", std::string(1, '\0'),
      "\xEF\xBF\xBE", "\xEF\xBC\x8C", "\xFF", "\xE4\xB8", "\"", "'", "=", "/", " ", "\n", "<!--",
      "-->", "<![CDATA[", "<?", "?>", "<!DOCTYPE", "[", ":", "x:", "q:", "xmlns:q=\"urn:q\" ",
      "xmlns=\"\" ", "xmlns:x=\"\" ", "</a>", "<a>", "</trans-unit>", "<b/>"};
  const auto check = [&](const std::string& text, bool pieces) {
    const WellFormedResult want = general_road(text);
    expect_same_result(one_walk(text), want);
    if (pieces) expect_same_result(in_pieces(text, 3), want);
  };
  for (std::size_t at = 0; at <= seed.size(); ++at) {
    SCOPED_TRACE(at);
    for (const std::string& s : snippets) {
      SCOPED_TRACE(s);
      check(seed.substr(0, at) + s + seed.substr(at), at % 17 == 0);
    }
    if (at < seed.size()) check(seed.substr(0, at) + seed.substr(at + 1), at % 17 == 0);
  }
  // Real documents, edited at places spread over them.
  const std::filesystem::path dir(LINVO_REALWORLD_DIR);
  if (!std::filesystem::is_directory(dir)) return;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".sdlxliff") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    SCOPED_TRACE(entry.path().string());
    check(text, true);
    for (std::size_t at = 0; at < text.size(); at += 397) {
      SCOPED_TRACE(at);
      for (const char* s : {"<", "&", "\x0B", "</trans-unit>", "<!--", "'", "\"", "q:"})
        check(text.substr(0, at) + s + text.substr(at), at % 7 == 0);
    }
  }
}
