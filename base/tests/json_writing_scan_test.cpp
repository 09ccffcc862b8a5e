#include "base/json_writing_scan.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/canonical_json.hpp"
#include "base/json.hpp"
#include "base/tests/json_writing_cases.hpp"

namespace linvo::base {
namespace {

const JsonWriting kCanonical{.numbers = JsonWriting::Numbers::canonical, .escaped_keys = true, .max_nesting = 127};
const JsonWriting kStored{.numbers = JsonWriting::Numbers::dump, .escaped_keys = false, .max_nesting = 512};

bool scans(std::string_view text, const JsonWriting& how) {
  JsonWritingScan scan;
  return json_writing_scan(text, how, scan);
}

// The roads through the value: the text read and written again by each writer.
bool canonical_writes(const std::string& text) {
  auto written = canonical_json_text(text);
  return written && *written == text;
}
std::optional<nlohmann::json> dump_parse(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
bool dump_writes(const std::string& text) {
  auto v = dump_parse(text);
  return v && dump_replacing_invalid(*v) == text;
}

// Some key of the value holds a character the dump escapes.
bool has_escaped_key(const nlohmann::json& v) {
  if (v.is_array()) {
    for (const auto& e : v)
      if (has_escaped_key(e)) return true;
  }
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (unsigned char c : it.key())
      if (c < 0x20 || c == '"' || c == '\\') return true;
    if (has_escaped_key(it.value())) return true;
  }
  return false;
}

// Each case under both writers' options, and each answer against its writer's road through the
// value: the canonical one exactly; the dump's wherever it says yes, and where it says no to a text
// the dump writes back, only for a key with an escape or nesting past its depth.
TEST(JsonWritingScan, TellsEachWritersOwnTextFromEveryOtherSpelling) {
  for (const auto& c : testdata::json_writing_cases()) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(scans(c.text, kCanonical), c.canonical);
    EXPECT_EQ(scans(c.text, kStored), c.stored);
    EXPECT_EQ(canonical_writes(c.text), c.canonical);
    if (c.stored) {
      EXPECT_TRUE(dump_writes(c.text));
    } else if (dump_writes(c.text)) {
      EXPECT_TRUE(has_escaped_key(*dump_parse(c.text)) || c.text.size() > 2 * 512);
    }
  }
}

TEST(JsonWritingScan, GivesTheMembersAsWrittenAndThoseOfOneNestedObject) {
  std::vector<JsonWrittenMember> members, inner;
  JsonWritingScan scan;
  scan.members = &members;
  scan.nested = "b\n";
  scan.nested_members = &inner;
  const std::string text = R"({"a":[1,{"x":2}],"b\n":{"c":"\u0001","d":{"e":1}},"z":1e-6})";
  ASSERT_TRUE(json_writing_scan(text, kCanonical, scan));
  EXPECT_TRUE(scan.object);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[0].value, R"([1,{"x":2}])");
  EXPECT_EQ(members[1].key, "b\\n");  // as written; the nested key is matched decoded
  EXPECT_EQ(json_written_key(members[1].key), "b\n");
  EXPECT_EQ(members[2].value, "1e-6");
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner[0].key, "c");
  EXPECT_EQ(inner[0].value, R"("\u0001")");
  EXPECT_EQ(json_written_key(R"(\"\\\b\t\n\f\r\u0000\u001f)"), std::string("\"\\\b\t\n\f\r\0\x1f", 9));
  // A scan reused for a text that is not an object leaves its lists empty.
  ASSERT_TRUE(json_writing_scan("[1]", kCanonical, scan));
  EXPECT_FALSE(scan.object);
  EXPECT_TRUE(members.empty());
  EXPECT_TRUE(inner.empty());
}

// Seeded values written by each writer, then spoilt a byte at a time: the scan says yes to each
// writing and, over the spoilt texts, exactly where the writer's road through the value writes the
// text back (for the dump: but for keys with an escape, which its options refuse).
TEST(JsonWritingScan, AgreesWithEachWritersRoadThroughTheValueOverSeededTexts) {
  std::mt19937_64 rng(20261228);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::string> pieces = {"a", "Z", "\"", "\\", "\b", "\n", "\x01", "\x1f", "\x7f", "/", "é", "正极", "😀", " "};
  const std::vector<std::string> keys = {"a", "Z", "中", "é", " ", "\x7f", ""};
  std::function<nlohmann::json(int)> value = [&](int depth) -> nlohmann::json {
    switch (pick(depth > 3 ? 6 : 8)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: {
        static const std::int64_t kInts[] = {0, 7, -1, 256, INT64_MAX, INT64_MIN, 123456789012345678};
        return kInts[pick(std::size(kInts))];
      }
      case 3: return pick(2) ? nlohmann::json(UINT64_MAX) : nlohmann::json(static_cast<std::uint64_t>(INT64_MAX) + 1);
      case 4: {
        static const double kFloats[] = {0.0, -0.0, 0.1, 1.0, 2.5, 1e-5, 1e-6, 1e15, 1e16, 1.5e300, -2.5e-10, 5e-324};
        if (pick(3)) return kFloats[pick(std::size(kFloats))];
        return std::ldexp(static_cast<double>(rng() % 4000000000u) - 2e9, static_cast<int>(pick(120)) - 60);
      }
      case 5: {
        std::string s;
        for (std::size_t i = pick(4); i > 0; --i) s += pieces[pick(pieces.size())];
        return s;
      }
      case 6: {
        nlohmann::json a = nlohmann::json::array();
        for (std::size_t i = pick(4); i > 0; --i) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        nlohmann::json o = nlohmann::json::object();
        for (std::size_t i = pick(4); i > 0; --i) o[keys[pick(keys.size())] + keys[pick(keys.size())]] = value(depth + 1);
        return o;
      }
    }
  };
  static const char kBytes[] = {' ', '\n', '"', '\\', ',', ':', '[', ']', '{', '}', '0', '1', '-', '+', '.', 'e',
                                'E', 'u', 'a', 'n', '\x01', '\x7f', '\xc3', '\xa9'};
  struct Writer {
    const char* name;
    const JsonWriting& how;
    std::function<std::string(const nlohmann::json&)> write;
    std::function<bool(const std::string&)> writes_back;
  };
  const Writer writers[] = {
      {"canonical", kCanonical, [](const nlohmann::json& v) { return canonical_json_string(v); }, canonical_writes},
      {"dump", kStored, [](const nlohmann::json& v) { return dump_replacing_invalid(v); }, dump_writes},
  };
  int spoilt_own = 0;
  for (int round = 0; round < 1500; ++round) {
    const nlohmann::json v = value(0);
    for (const auto& w : writers) {
      const std::string text = w.write(v);
      SCOPED_TRACE(std::string(w.name) + ": " + text.substr(0, 120));
      ASSERT_TRUE(scans(text, w.how));
      for (int k = 0; k < 6; ++k) {
        std::string spoilt = text;
        const std::size_t at = pick(spoilt.size() + 1);
        switch (pick(3)) {
          case 0: spoilt.insert(at, 1, kBytes[pick(std::size(kBytes))]); break;
          case 1: if (at < spoilt.size()) spoilt.erase(at, 1); break;
          default: if (at < spoilt.size()) spoilt[at] = kBytes[pick(std::size(kBytes))]; break;
        }
        SCOPED_TRACE(spoilt.substr(0, 120));
        const bool scanned = scans(spoilt, w.how), written_back = w.writes_back(spoilt);
        if (scanned) ++spoilt_own;
        if (&w.how == &kStored && written_back && !scanned) {
          ASSERT_TRUE(has_escaped_key(*dump_parse(spoilt)));
          continue;
        }
        ASSERT_EQ(scanned, written_back);
      }
    }
  }
  // Some spoilt texts are a writer's own still (a digit for a digit, a letter in a string).
  EXPECT_GT(spoilt_own, 0);
}

}  // namespace
}  // namespace linvo::base
