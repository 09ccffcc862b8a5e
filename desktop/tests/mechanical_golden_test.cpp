// One whole check run, every kind of finding, against the report the front end receives, byte
// for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "desktop/src/mechanical/engine.hpp"
#include "desktop/tests/section_names.hpp"

using namespace linvo::app;

namespace {

// Binary mode keeps line ends unchanged for the byte comparison. A missing file gives an empty
// string, not an error, and the ASSERT on want catches it.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(LINVO_FIXTURES_DIR) + "/mechanical/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Only the matching mode varies between calls. Segments, rules and section map are fixed, so a
// difference between two reports comes from the matcher.
mechanical::MechanicalReport golden_run(mechanical::LiteralMatching matching) {
  std::vector<records::MechSeg> segs = {
      {"1", "本发明涉及<g id=\"1\">处理器</g>和电路。", "The invention relates to a CPU and circuit."},
      {"2", "该处理器", "The processor (see figure"},
      {"3", "处理器很快", "The processor is very \"fast\"."},
      {"4", "根据权利要求所述的方法", "The method according to item"},
      {"5", "同样的句子", "Same sentence"},
      {"6", " 同样的句子", "Same  text"},
      {"7", "长度为35mm", "a length of 36 mm"},
  };
  records::Term processor;
  processor.source = "处理器";
  processor.target = "processor";
  processor.targetForms = {"CPU"};
  records::Term circuit;
  circuit.source = "电路";
  circuit.target = "circuit board";
  circuit.enforce = true;
  records::Term skipped;
  skipped.source = "方法";
  skipped.target = "method";
  skipped.scope = linvo::app::testing::kDescriptionCapitalised;
  records::ForbiddenTerm very;
  very.term = "very";
  very.note = "vague";
  records::ForbiddenTerm brackets;
  brackets.term = "brackets";
  brackets.builtinId = "paired_brackets";
  records::ForbiddenTerm bad;
  // An unclosed group does not compile as a regex, so the run has to get past a rule with no
  // usable pattern.
  bad.term = "(";
  bad.isRegex = true;
  records::ForbiddenTerm claims_only;
  claims_only.term = "method";
  claims_only.note = "claims wording";
  // Segment 4 is the one mapped to claims, and its target holds the word method, so the rule has
  // one place to fire.
  claims_only.scope = "claims";
  records::RequiredPattern claim;
  claim.whenSource = "权利要求";
  claim.requireTarget = "claim";
  claim.whenSourceIsRegex = false;
  claim.requireTargetIsRegex = false;
  claim.label = "Claim reference";
  mechanical::MechanicalOptions o;
  o.matching = matching;
  return mechanical::run_mechanical_checks(segs, "zh-CN", "en", {processor, circuit, skipped},
                               {very, brackets, bad, claims_only}, {claim},
                               records::ConsistencyConfig{true, 2, 3}, {}, mechanical::SectionMap{{"4", "claims"}}, o);
}

}  // namespace

TEST(MechGolden, ReportByteForByte) {
  // The export runs before the fixture is read, and the temporary stream closes at the end of its
  // statement. A path naming the fixture itself therefore feeds the new report to the comparisons
  // below.
  if (const char* out = std::getenv("LINVO_MECH_GOLDEN_OUT")) {
    std::ofstream(out, std::ios::binary)
        << mechanical::serialize_mechanical_check_result(golden_run(mechanical::LiteralMatching::literal)) << "\n";
  }
  const std::string want = read_fixture("golden_report.json");
  ASSERT_FALSE(want.empty());
  // The newline matches the one the export appends. Both modes must yield the same bytes.
  EXPECT_EQ(mechanical::serialize_mechanical_check_result(golden_run(mechanical::LiteralMatching::automaton)) + "\n", want);
  EXPECT_EQ(mechanical::serialize_mechanical_check_result(golden_run(mechanical::LiteralMatching::literal)) + "\n", want);
}
