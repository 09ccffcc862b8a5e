#pragma once
// The verification blocks carried under `verification` by candidates, items and rows: the same
// four fields (state, method, tool version, authority) in four records that differ in spelling,
// required keys and unknown-key policy. Every value is a free string at this level.
#include <optional>
#include <string>

#include "base/record_fwd.hpp"

namespace linvo::app::agent::records {

// Snake_case, of an ingested term candidate row: every key optional, unknown keys refused.
struct RowVerification {
  std::optional<std::string> status, method, tool_version, authority;
  bool operator==(const RowVerification&) const = default;
};
const base::RecordMembers<RowVerification>& record_members(const RowVerification*);

// CamelCase, of a stored term candidate: absent keys are empty strings, unknown keys ignored.
struct CandidateVerification {
  std::string status, method, toolVersion, authority;
  bool operator==(const CandidateVerification&) const = default;
};
const base::RecordMembers<CandidateVerification>& record_members(const CandidateVerification*);

// Of rule and correction items: status and authority required, unknown keys refused; written
// without the absent optional keys.
struct RowVerificationV2 {
  std::string status;
  std::optional<std::string> method, tool_version;
  std::string authority;
  bool operator==(const RowVerificationV2&) const = default;
};
const base::RecordMembers<RowVerificationV2>& record_members(const RowVerificationV2*);

// As the agent reports it on an ingested rule or correction row: only status required.
struct RowVerificationV2In {
  std::string status;
  std::optional<std::string> method, tool_version, authority;
  bool operator==(const RowVerificationV2In&) const = default;
};
const base::RecordMembers<RowVerificationV2In>& record_members(const RowVerificationV2In*);

}  // namespace linvo::app::agent::records
