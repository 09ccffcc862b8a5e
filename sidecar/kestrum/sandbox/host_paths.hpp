#pragma once
// Host-path helpers shared inside the sandbox folder.
#include "base/host_path.hpp"

namespace kestrum::sandbox::detail {

using linvo::base::is_within;
using linvo::base::resolve_fully;

}  // namespace kestrum::sandbox::detail
