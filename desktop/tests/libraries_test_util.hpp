/*
 * Builds small records for the library tests: each function starts from a default-constructed
 * record, moves its by-value string arguments into a few members and returns it.
 */
#pragma once
// Shared pieces of the library tests.
#include <string>

#include "desktop/src/records/asset_operation.hpp"
#include "desktop/src/records/rules.hpp"
#include "desktop/src/records/term.hpp"

namespace linvo::app::testing {

// A receipt of the companion agent, as it appears in a library's ledger.
inline records::AssetOperation receipt(std::string id, std::string before = "b", std::string after = "a") {
  // The two hashes and the time are the same in each receipt made here, so two receipts can differ
  // only in id and digests until a test changes the result.
  records::AssetOperation op;
  op.operationId = std::move(id);
  op.requestHash = "r";
  op.commitPlanHash = "p";
  op.beforeDigest = std::move(before);
  op.afterDigest = std::move(after);
  op.committedAt = 1;
  return op;
}

// Source first, then target: both are strings, so swapped arguments would still compile.
inline records::Term term(std::string source, std::string target) {
  records::Term t;
  t.source = std::move(source);
  t.target = std::move(target);
  return t;
}

inline records::ForbiddenTerm forbidden(std::string text) {
  records::ForbiddenTerm f;
  f.term = std::move(text);
  return f;
}

inline records::RequiredPattern required(std::string when_source, std::string require_target) {
  records::RequiredPattern p;
  p.whenSource = std::move(when_source);
  p.requireTarget = std::move(require_target);
  return p;
}

inline records::ReviewOnlyRule review_only(std::string label, std::string text) {
  records::ReviewOnlyRule r;
  r.label = std::move(label);
  r.text = std::move(text);
  return r;
}

}  // namespace linvo::app::testing
