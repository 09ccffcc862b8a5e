#pragma once
// The fake sidecar's HTTP side: one request in, one whole response out (the connection closes
// after it). Only this file knows routes, so a fuller fake can replace it alone.
#include <set>
#include <string>

struct FakeSidecarIdentity {
  std::string boot_nonce;
  std::string driver_version;
  std::string kestrum_digest;
  std::string internal_token;
};

// `modes` holds the misbehaviour switches: "health_500", "no_identity_headers".
std::string fake_sidecar_http_answer(const std::string& request, const FakeSidecarIdentity& id,
                                     const std::set<std::string>& modes);
