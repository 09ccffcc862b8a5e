#pragma once
// The rule-based checker of translated segments: numbers, tags, terms, forbidden terms, required
// patterns, term-variant divergence and consistency, in one synchronous run. The rules of the
// latest run stay prepared (automata built) for the next run of the same rules.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/regex.hpp"
#include "engine/src/numcheck.hpp"
#include "desktop/src/mechanical/matchers.hpp"
#include "desktop/src/mechanical/report.hpp"
#include "desktop/src/mechanical/types.hpp"

namespace linvo::app::mechanical {

// One number issue of a segment, as the document engine's number comparison reports it.
using MechNumberIssue = engine::NumIssue;
using NumberCheck =
    std::function<std::vector<MechNumberIssue>(std::string_view mid, std::string_view src,
                                               std::string_view tgt)>;

// How the literal rules of a run are matched: `automaton` folds each segment once per folding
// and finds every literal of the run in one pass; `literal` runs the plain matchers rule by rule
// (the reference the automaton is tested against). Both give the same report.
enum class LiteralMatching { automaton, literal };

struct MechanicalOptions {
  LiteralMatching matching = LiteralMatching::automaton;
  // The per-segment number comparison; unset uses the document engine's. A large check calls
  // it from several threads at once.
  NumberCheck numbers;
  // A check of at least twice this many segments runs in pieces of at least this many on several
  // threads (the engine's piece threads, or the pool the program handed them); a smaller one runs
  // on the calling thread alone. The report is the same either way.
  std::size_t piece_segments = 64;
};

MechanicalReport run_mechanical_checks(const std::vector<records::MechSeg>& segs,
                                       std::string_view sourceLang, std::string_view targetLang,
                                       const std::vector<records::Term>& terms,
                                       const std::vector<records::ForbiddenTerm>& forbidden,
                                       const std::vector<records::RequiredPattern>& requiredPatterns,
                                       const std::optional<records::ConsistencyConfig>& consistency,
                                       const std::vector<std::string>& variantAllowed,
                                       const std::optional<SectionMap>& sectionMap,
                                       const MechanicalOptions& options = {});

// Drops the rules kept prepared, so that the next run prepares its own (the reference the reuse
// is tested against).
void mechanical_forget_prepared_rules();

// ---- Pieces of the run, exposed for their own tests ----

// How often each finding identity has been pushed so far, the number its fingerprint ends in.
struct OccurrenceCounters {
  // By kind, subkind, mid and expected, each part preceded by its length.
  std::unordered_map<std::string, std::uint64_t> identity;
  std::map<std::string, std::uint64_t> text;
};

void push_finding(std::vector<MechanicalFinding>& findings, OccurrenceCounters& counters,
                  std::string_view mid, std::string_view kind, std::string_view subkind,
                  std::string_view severity, std::string_view source, std::string_view expected,
                  std::string_view actual, std::string_view unitFamily, std::string_view side,
                  std::uint64_t spanStart, std::uint64_t spanEnd);
// `reason` is empty for a pattern that did not compile, else why it could not be evaluated on
// the segment `mid` (written as the finding's `expected`; the fingerprint then names the segment).
void push_regex_invalid_finding(std::vector<MechanicalFinding>& findings,
                                OccurrenceCounters& counters, std::string_view kind,
                                std::string_view pattern, std::string_view reason = {},
                                std::string_view mid = {});
// One regex_invalid finding, with its reason and segment, for each segment that a compiled pattern
// of the run could not be evaluated on: terms, forbidden terms, then required patterns (source
// side, then target side), in rule order, and each pattern's segments in run order.
struct PreparedRules;
void push_regex_failure_findings(const PreparedRules& rules, const RegexFailureScope& failures,
                                 std::vector<MechanicalFinding>& findings,
                                 OccurrenceCounters& counters);

struct SectionPresence {
  bool hasDescription = false;
  bool hasClaims = false;
};
SectionPresence section_presence(const std::vector<records::MechSeg>& segs,
                                 const std::optional<SectionMap>& sectionMap);
// The predicate of the scope filter: counts a dropped rule in `skipped`.
bool mech_scope_in(const SectionPresence& presence, std::uint64_t& skipped, std::string_view scope);
// The segment's section: the map's value for its mid, else the description.
std::string_view segment_section(const std::optional<SectionMap>& sectionMap, std::string_view mid);
bool scope_applies(std::string_view scope, std::string_view section);

bool mech_set_contains(std::uint64_t max, const std::map<std::string, std::uint64_t>& counts,
                       const std::string& text);
std::vector<std::string> top_variants(const std::vector<std::string>& canonical,
                                      const std::map<std::string, std::uint64_t>& counts,
                                      std::uint64_t max);

}  // namespace linvo::app::mechanical
