#pragma once
#include <string>
#include <string_view>

namespace linvo::app::agent {

// The request id of a logical model call: the version-5 name-based UUID, in the URL namespace, of
// "urn:linvo:model-call:" followed by the call id. Deterministic, so that the converted ledger
// rows and the calls the run ledger reserves later agree.
std::string model_call_request_uuid(std::string_view logical_call_id);

}  // namespace linvo::app::agent
