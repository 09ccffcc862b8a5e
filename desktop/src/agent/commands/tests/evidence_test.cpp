/*
 * Checks how the readers in evidence.hpp turn JSON into records from keyed objects and positional
 * arrays. A table of JSON texts drives both evidence readers, the shape of the parsed value
 * choosing which one runs, and the result is compared as a record or by a part of its error. The
 * verification reader is then checked on arrays of different lengths.
 */
#include "desktop/src/agent/commands/evidence.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace linvo::app::testing {
namespace {

namespace cmd = agent::commands;
using ::testing::HasSubstr;

TEST(EvidenceReaders, ObjectAndArrayFormsReadTheSameRecord) {
  struct Case {
    const char* json;
    bool ok;
    const char* error_part;  // when not ok
    agent::records::EvidenceRef want;
  };
  // Missing trailing elements take defaults, so ["a"] gives an empty second text and three absent
  // values, while a sixth element is an error. A null pos reads as absent, but a null
  // corpusArtifactId is a type error.
  const std::vector<Case> cases = {
      {R"({})", true, "", {}},
      {R"({"pos":null,"srcSpan":null,"extra":5})", true, "", {}},
      {R"({"pos":-1})", false, "invalid value", {}},
      {R"({"pos":1.5})", false, "invalid type", {}},
      {R"({"corpusArtifactId":null})", false, "invalid type", {}},
      {R"({"srcSpan":[1]})", false, "invalid length", {}},
      {R"({"srcSpan":[1,2,3]})", false, "fewer elements in array", {}},
      {R"(["a","s",3,[1,2],[3,4]])", true, "", {"a", "s", 3, agent::records::Span{1, 2}, agent::records::Span{3, 4}}},
      {R"(["a"])", true, "", {"a", "", std::nullopt, std::nullopt, std::nullopt}},
      {R"(["a","s",3,null,null,6])", false, "fewer elements in array", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = nlohmann::json::parse(c.json);
    auto r = v.is_array() ? cmd::evidence_ref_from_array(v) : cmd::evidence_ref_from_object(v);
    // This must be an ASSERT: the next lines read the value or the error, and each exists in one
    // outcome only.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
    if (c.ok) EXPECT_EQ(*r, c.want);
    else EXPECT_THAT(r.error(), HasSubstr(c.error_part));
  }
}

TEST(EvidenceReaders, VerificationArrays) {
  auto two = cmd::row_verification_from_array(nlohmann::json::parse(R"(["ok","manual"])"));
  ASSERT_TRUE(two.ok()) << two.error();
  EXPECT_EQ(*two, (agent::records::CandidateVerification{"ok", "manual", "", ""}));
  EXPECT_FALSE(cmd::row_verification_from_array(nlohmann::json::parse(R"(["ok",null])")).ok());
  auto five = cmd::row_verification_from_array(nlohmann::json::parse(R"(["a","b","c","d","e"])"));
  ASSERT_FALSE(five.ok());
  EXPECT_THAT(five.error(), HasSubstr("fewer elements in array"));
}

}  // namespace
}  // namespace linvo::app::testing
