// The canonical text form, identity and content hashes, literal checks, scope keys, origin maps,
// the input-set hash and the grading of verification summaries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "desktop/src/agent/dataset_ingest/hashes.hpp"
#include "desktop/src/agent/dataset_ingest/provenance.hpp"
#include "desktop/src/agent/dataset_ingest/scope.hpp"
#include "desktop/tests/test_support.hpp"

namespace linvo::app::testing {
namespace {

namespace di = agent::dataset_ingest;
using namespace std::string_literals;
using json = nlohmann::json;

// The expected digests are built here from the literal bytes with base::sha256_hex, so a change of
// a separator, the field order or the version prefix fails even if the functions still agree with
// each other.
TEST(AgentDatasetHashes, CollapseAndIdentities) {
  struct Case {
    std::string in, out;
  };
  // Tab, U+3000 and U+00A0 count as whitespace, are trimmed at the ends and shrink to one space
  // inside, while the zero-width U+200B is kept. Combining pairs are composed (e + U+0301 gives
  // U+00E9), but the full-width U+FF21 stays as it is: canonical composition, not compatibility
  // folding.
  const Case cases[] = {{"  a \t\u3000b  ", "a b"}, {"\u00a0", ""}, {"a\u200bb", "a\u200bb"},
                        {"e\u0301", "\u00e9"},       {"A\u030a", "\u00c5"}, {"\uff21", "\uff21"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(di::ingest_collapse_whitespace(c.in), c.out);
  }
  // The hashed bytes themselves.
  EXPECT_EQ(di::forbidden_term_identity_hash(" abc ", "k"), base::sha256_hex("v1\0forbidden_term\0abc\0k"s));
  // The operation is hashed as its wire word "delete", not as the enumerator's name. An empty
  // right side still leaves its own zero byte, hence the two in a row. The s suffix keeps the
  // embedded zeros, where a plain char pointer would end at the first.
  EXPECT_EQ(di::correction_term_identity_hash(di::CorrectionOperation::remove, "x", "", "s"),
            base::sha256_hex("v1\0correction_term\0delete\0x\0\0s"s));
  // The first two arguments are collapsed before hashing; the third goes in as given, so "x y" and
  // "x  y" are two identities.
  EXPECT_EQ(di::review_rule_identity_hash("", "a  b", "k"), di::review_rule_identity_hash("   ", "a b", "k"));
  EXPECT_NE(di::review_rule_identity_hash("", "a b", "x y"), di::review_rule_identity_hash("", "a b", "x  y"));

  // Content hashes: sorted, deduplicated, numeric order for numbers, absent span first.
  std::vector<di::QuoteKey> keys{{"c", 10, 0, 1}, {"c", 9, 0, 1}, {"c", 10, 0, 1}};
  // Keys 10, 9, 10 become the rows 9 and 10: the repeat is dropped, and as text "10" would have
  // come first. \x1f parts the fields and \x1e the rows. The literals are split because a hex
  // escape would swallow a digit that follows it.
  EXPECT_EQ(di::correction_refs_hash("review_rule", {"f"}, keys),
            base::sha256_hex("review_rule\0f\0c\x1f"s + "9\x1f" "0\x1f" "1\x1e" "c\x1f" "10\x1f" "0\x1f" "1"));
  std::vector<agent::records::CorrectionEvidenceRefV2> refs{{"a", 3, agent::records::Span{1, 2}, std::nullopt}, {"a", 3, std::nullopt, agent::records::Span{4, 7}},
                                            {"a", 3, std::nullopt, agent::records::Span{4, 7}}};
  // A missing span leaves an empty field instead of vanishing, so "4-7" in the second place cannot
  // be read as the first span.
  EXPECT_EQ(di::evidence_refs_hash_lines({refs[1]}), std::vector<std::string>{"a\x1f" "3\x1f\x1f" "4-7"});
  // Three refs give two rows: the twins merge, and the one without a first span sorts ahead of
  // "1-2".
  EXPECT_EQ(di::correction_rows_hash("correction_term", {}, refs),
            di::content_hash_core("correction_term", {}, "a\x1f" "3\x1f\x1f" "4-7\x1e" "a\x1f" "3\x1f" "1-2\x1f"));
  // With no fields and no rows, the name and its closing zero byte are still hashed.
  EXPECT_EQ(di::content_hash_core("p", {}, ""), base::sha256_hex("p\0"s));
}

TEST(AgentDatasetHashes, LiteralAndOperationChecks) {
  // Spaces, hyphen, apostrophe, middle dot and CJK pass; a dot, an underscore, full-width letters
  // and a tab do not. Eight words are the limit: "a b c d e f g h" passes and a ninth fails.
  const std::pair<std::string, bool> terms[] = {
      {"two words", true},  {"数据处理", true},      {"it's a-b·c", true},  {"a.b", false},  {"a_b", false},
      {"\uff21", false},    {"", false},            {"   ", false},         {"a\tb", false}, {std::string(64 * 3, 'x'), false},
      {"a b c d e f g h", true}, {"a b c d e f g h i", false},
  };
  for (const auto& [t, ok] : terms) {
    SCOPED_TRACE(t);
    EXPECT_EQ(di::forbidden_term_literal_check(t).ok(), ok);
    if (!ok) {
      EXPECT_EQ(err(di::forbidden_term_literal_check(t)), "FORBIDDEN_TERM_NOT_LITERAL");
    }
  }
  std::string cjk64, cjk65;
  for (int i = 0; i < 64; ++i) cjk64 += "数";
  cjk65 = cjk64 + "数";
  // The length limit counts characters: 64 of these take 192 bytes and pass, while 192 ASCII
  // letters in the table above are refused.
  EXPECT_OK(di::forbidden_term_literal_check(cjk64));
  EXPECT_FALSE(di::forbidden_term_literal_check(cjk65).ok());
  // The word is matched exactly, with no trimming and no case folding.
  for (const char* bad : {"Replace", " replace", "update"}) EXPECT_EQ(err(di::parse_candidate_operation(bad)), "OPERATION_INVALID");
  EXPECT_EQ(*di::parse_candidate_operation("delete"), di::CorrectionOperation::remove);
  // U+0085 is a control character that takes two bytes in UTF-8, so it is refused here although
  // neither byte is in the ASCII control range.
  EXPECT_OK(di::reject_control_chars("a\u00a0\u3000b"));
  EXPECT_FALSE(di::reject_control_chars("a\u0085b").ok());
}

TEST(AgentDatasetHashes, ScopeKeysAndOriginMap) {
  // Returns the key or the error text, so accepted and refused scopes are compared in the same
  // way.
  auto key = [](std::optional<std::string> s, std::optional<std::string> t, std::optional<std::string> d) {
    auto m = di::dataset_scope_build(s, t, d);
    return m.ok() ? m->scope_key : m.error();
  };
  EXPECT_EQ(key(std::nullopt, std::nullopt, std::nullopt), "t:local\x1f" "d:und\x1f" "l:und>und");
  EXPECT_EQ(key(std::string("ZH-Hans"), std::nullopt, std::nullopt), "t:local\x1f" "d:und\x1f" "l:zh-hans>und");
  // The last one fails on length: its second subtag has nine characters.
  for (const char* bad : {"zh_CN", "e", "zh-", "zh--cn", "x-private", "zh-abcdefghi"})
    EXPECT_EQ(key(std::string(bad), std::nullopt, std::nullopt), "SCOPE_KEY_INVALID:src_lang") << bad;
  // An upper-case domain is refused, whereas a language tag is lowered. The length limit lies
  // between 32 and 33.
  EXPECT_EQ(key(std::nullopt, std::nullopt, std::string("Patent")), "SCOPE_KEY_INVALID:domain");
  EXPECT_EQ(key(std::nullopt, std::nullopt, std::string(33, 'a')), "SCOPE_KEY_INVALID:domain");
  EXPECT_EQ(key(std::nullopt, std::nullopt, std::string(32, 'a')), "t:local\x1f" "d:" + std::string(32, 'a') + "\x1f" "l:und>und");
  // An empty domain is kept as given but enters the key as "und", so it shares its key with an
  // unset one.
  auto empty_domain = di::dataset_scope_build(std::nullopt, std::nullopt, std::string());
  EXPECT_EQ(empty_domain->domain, "");
  EXPECT_EQ(empty_domain->scope_key, "t:local\x1f" "d:und\x1f" "l:und>und");

  const std::string h(64, 'A');
  const std::set<std::string> handles{"h"};
  // An entry holds handle, segment hash, line, start byte and end byte. Hex digits of the hash are
  // lowered on the way through.
  auto norm = di::origin_map_normalize({{"h", h, 2, 0, 5}}, handles);
  ASSERT_OK(norm);
  EXPECT_EQ((*norm)[0].segment_hash, std::string(64, 'a'));
  EXPECT_EQ(err(di::origin_map_normalize({{"h", h, 1, 3, 3}}, handles)),
            "ORIGIN_MAP_INVALID:span raw_byte_start 必须小于 raw_byte_end");
  // The repeated line is found although another entry stands between the two.
  EXPECT_EQ(err(di::origin_map_normalize({{"h", h, 1, 0, 1}, {"h", h, 2, 0, 1}, {"h", h, 1, 0, 1}}, handles)),
            "ORIGIN_MAP_INVALID:duplicate_line");
  EXPECT_EQ(err(di::origin_map_normalize({{"h", h, 0, 0, 1}}, handles)), "ORIGIN_MAP_INVALID:line 行号为 1 起");
  EXPECT_EQ(err(di::origin_map_normalize({{"h", h, 1, 0, 1}}, {})),
            "ORIGIN_MAP_INVALID:source_file_handle 必须 ∈ 本次 source_file_handles 集合");
  EXPECT_OK(di::origin_map_normalize({}, {}));
}

TEST(AgentDatasetHashes, InputSetHash) {
  const std::string h1(64, 'a'), h2(64, 'B');
  auto iis = [](const std::vector<std::string>& hs, const std::vector<di::OriginMapEntry>& es) {
    auto r = di::input_set_hash_compute("P", hs, es);
    return r.ok() ? *r : r.error();
  };
  // Handles count as a set: neither order nor repeats change the hash.
  EXPECT_EQ(iis({"b", "a", "b"}, {}), iis({"a", "b"}, {}));
  EXPECT_EQ(iis({}, {{"h", h1, 2, 0, 1}, {"h", h2, 1, 5, 9}}), iis({}, {{"h", h2, 1, 5, 9}, {"h", h1, 2, 0, 1}}));
  EXPECT_EQ(iis({}, {{"h", std::string(64, 'B'), 1, 0, 1}}), iis({}, {{"h", std::string(64, 'b'), 1, 0, 1}}));
  // The entries name "h" while the handle list is empty, yet the errors concern the hash and the
  // repeat; membership is checked by origin_map_normalize.
  EXPECT_EQ(iis({}, {{"h", "xyz", 1, 0, 1}}), "ORIGIN_MAP_INVALID:segment_hash");
  EXPECT_EQ(iis({}, {{"h", h1, 1, 0, 1}, {"h", h1, 1, 0, 1}}), "ORIGIN_MAP_INVALID:duplicate_line");
  // The framing, byte by byte, for one handle and no entries.
  std::string f("iis1\0", 5);
  // Appends eight bytes, lowest first: 2 becomes 02 followed by seven zero bytes. The lengths in
  // front of the strings keep neighbouring values from running together.
  auto u64 = [&f](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<char>(v >> (8 * i)));
  };
  u64(1);
  f += "P";
  // The number of handles, then the length of the one handle; the zero further down is the number
  // of entries.
  u64(1);
  u64(2);
  f += "hx";
  u64(0);
  EXPECT_EQ(iis({"hx"}, {}), base::sha256_hex(f));
}

TEST(AgentDatasetHashes, VerificationSummaryGrades) {
  const std::string hash = "abc";
  struct Case {
    std::string name;
    std::optional<json> summary;
    bool not_applicable;
    std::string status;
    std::optional<std::string> warning;
  };
  // The counts must add up to the 3 passed below: 2+0+1 does, 1+0+1 does not. UINT64_MAX+2+2 would
  // wrap to exactly 3 in 64 bits, so a plain sum would accept it. An unknown spelling such as
  // "PARTIAL" is ignored and graded by the counts.
  const Case cases[] = {
      {"not applicable wins", json{{"x", 1}}, true, "not_applicable", std::nullopt},
      {"absent", std::nullopt, false, "not_reported", "VERIFICATION_NOT_REPORTED"},
      {"consistent", json{{"supported", 2}, {"partial", 0}, {"unsupported", 1}, {"candidateContentHash", hash}}, false,
       "completed", std::nullopt},
      {"partial status", json{{"supported", 3}, {"partial", 0}, {"unsupported", 0}, {"candidateContentHash", hash},
                              {"status", "partial"}},
       false, "partial", std::nullopt},
      {"upper-case partial", json{{"supported", 3}, {"partial", 0}, {"unsupported", 0}, {"candidateContentHash", hash},
                                  {"status", "PARTIAL"}},
       false, "completed", std::nullopt},
      {"one short", json{{"supported", 1}, {"partial", 0}, {"unsupported", 1}, {"candidateContentHash", hash}}, false,
       "summary_mismatch", "VERIFICATION_SUMMARY_MISMATCH"},
      {"3.0 is no count", json{{"supported", 3.0}, {"partial", 0}, {"unsupported", 0}, {"candidateContentHash", hash}},
       false, "summary_mismatch", "VERIFICATION_SUMMARY_MISMATCH"},
      {"huge counts do not wrap",
       json{{"supported", UINT64_MAX}, {"partial", 2}, {"unsupported", 2}, {"candidateContentHash", hash}}, false,
       "summary_mismatch", "VERIFICATION_SUMMARY_MISMATCH"},
      {"a string", json("ok"), false, "summary_mismatch", "VERIFICATION_SUMMARY_MISMATCH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = di::verification_summary_evaluate(c.summary, c.not_applicable, 3, hash, "supported");
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.warning_code, c.warning);
  }
  // The method is taken over even though the counts are missing, and a hash that is not a string
  // leaves the field unset.
  auto m = di::verification_summary_evaluate(json{{"method", "grep"}, {"candidateContentHash", 5}}, false, 3, hash, "supported");
  EXPECT_EQ(m.method, "grep");
  EXPECT_FALSE(m.summary_hash.has_value());
}

}  // namespace
}  // namespace linvo::app::testing
