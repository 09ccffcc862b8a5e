#pragma once
// The gate before every run start: rebuild the model policy surface, then refuse the run (409)
// when anything is left on it that could not be removed or cannot even be seen, with the same
// evidence on standard error. A clean surface lets the run start and reports repaired drift.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sidecar/gateway/http/server.hpp"

namespace linvo_kestrum {

// A failed file-system call of the restoration or the gate, as the refusal names it.
struct SurfaceFailure {
  std::string filename;   // the path the call was about (empty: none named)
  std::string filename2;  // the destination of a failed rename
  std::string description;  // the system's text, or the error kind's name when it has none
};

std::string self_heal_failure_occupation(const SurfaceFailure& failure, const std::string& state_dir);
std::string policy_surface_refusal_summary(const std::vector<std::string>& findings, const std::string& state_dir);
// The refusal's JSON text, keys in their fixed order, non-ASCII as UTF-8.
std::string policy_refusal_payload(const std::vector<std::string>& findings, const std::vector<std::string>& restored,
                                   const std::string& state_dir, long long pid);

// What is left on the policy surface that the restoration could not remove or cannot see:
// links and non-directories at expected positions, foreign entries, directories that cannot be
// listed, entries whose type cannot be determined. Sorted; empty: the run may start.
std::vector<std::string> surviving_policy_surface_occupations(const std::string& state_dir);

// The failure a restoration error names: a failed file-system call (kFileSystemError) gives its
// path and reason; any other error names no path and is described by its text.
SurfaceFailure surface_failure_of(const linvo::base::Error& error);

// POST whose path, trailing "/" removed, ends in "/runs/stream".
bool is_run_start_request(std::string_view method, std::string_view path);

// What the gate calls: the restoration (drift list) and the structural check (findings).
struct PolicyGateCalls {
  std::function<linvo::base::Result<std::vector<std::string>>(const std::string& state_dir)> reconcile;
  std::function<linvo::base::Result<std::vector<std::string>>(const std::string& state_dir)> occupations;
  // Turns an error of either call into the failure the refusal names.
  std::function<SurfaceFailure(const linvo::base::Error& error)> failure_of;
  std::function<void(std::string_view line)> write_stderr;
};

// The gate calls of this tree: the restoration of the policy surface and the check above.
PolicyGateCalls default_policy_gate_calls();

// The raw middleware; it looks at method and path only and never reads the body.
kestrum::gateway::http::Middleware model_policy_integrity_middleware(std::string state_dir, PolicyGateCalls calls);

}  // namespace linvo_kestrum
