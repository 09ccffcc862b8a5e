#pragma once
// Shared pieces of the library tests.
#include <string>

#include "desktop/src/records/asset_operation.hpp"
#include "desktop/src/records/rules.hpp"
#include "desktop/src/records/term.hpp"

namespace linvo::app::testing {

// A receipt of the companion agent, as it appears in a library's ledger.
inline AssetOperation receipt(std::string id, std::string before = "b", std::string after = "a") {
  AssetOperation op;
  op.operationId = std::move(id);
  op.requestHash = "r";
  op.commitPlanHash = "p";
  op.beforeDigest = std::move(before);
  op.afterDigest = std::move(after);
  op.committedAt = 1;
  return op;
}

inline Term term(std::string source, std::string target) {
  Term t;
  t.source = std::move(source);
  t.target = std::move(target);
  return t;
}

inline ForbiddenTerm forbidden(std::string text) {
  ForbiddenTerm f;
  f.term = std::move(text);
  return f;
}

inline RequiredPattern required(std::string when_source, std::string require_target) {
  RequiredPattern p;
  p.whenSource = std::move(when_source);
  p.requireTarget = std::move(require_target);
  return p;
}

inline ReviewOnlyRule review_only(std::string label, std::string text) {
  ReviewOnlyRule r;
  r.label = std::move(label);
  r.text = std::move(text);
  return r;
}

}  // namespace linvo::app::testing
