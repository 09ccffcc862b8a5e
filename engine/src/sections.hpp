#pragma once
// Patent section detection: decides for every segment of a document whether it belongs to the
// claims or to the description, how sure that decision is, and which anomalies to show.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linvo::engine {

// The two patent sections as scopes, section overrides and replies name them; the description's
// stored name is the short one every file and reply has always used.
inline constexpr std::string_view kClaimsSection = "claims";
inline constexpr std::string_view kDescriptionSection = "spec";

// One segment given to detection: its id and its source text as the caller has it (markup kept).
struct SectionSeg {
  std::string mid;
  std::string src;
};

struct SectionVerdict {
  std::string mid;
  std::string reason;
  bool in_description = true;  // written as "section": the description's name or "claims"
  bool suspect = false;         // written as "confidence": "low" / "high"

  std::string_view section() const { return in_description ? kDescriptionSection : kClaimsSection; }
  std::string_view confidence() const { return suspect ? "low" : "high"; }
  bool operator==(const SectionVerdict&) const = default;
};

struct SectionReport {
  std::vector<SectionVerdict> verdicts;
  std::string mode;  // "builtin", "custom" or "unavailable"
  std::vector<std::string> anomalyCodes;
  std::uint64_t claimsCount = 0;
  std::uint64_t specCount = 0;
  bool available = true;
  bool hasTitleEvidence = false;
};

enum class SectionHeadingKind : std::uint8_t { none, claims, description };

// Whether a source line is a claims heading, a description heading or neither.
SectionHeadingKind section_heading_kind(std::string_view text);

// Classifies every segment. Never fails: an unusable custom pattern gives the unavailable report.
// A custom pattern that is absent, empty or only white space selects the built-in detection.
SectionReport sections_classify(const std::vector<SectionSeg>& segments,
                                const std::optional<std::string>& custom_pattern);

// Every segment in the description section with low confidence, reason "unavailable", and the one anomaly code given.
SectionReport section_unavailable_report(const std::vector<SectionSeg>& segments,
                                         std::string_view anomaly_code);

}  // namespace linvo::engine
