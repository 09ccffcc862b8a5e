#pragma once
// The development bridge: tooling registers a request id and gets the text that the
// dev_bridge_result command later sends for it. Nothing in the program itself registers requests.
#include <future>
#include <string>

namespace linvo::app {

std::future<std::string> dev_bridge_register(const std::string& id);
// Hands `out` to the request's receiver once; an unknown or answered id is ignored.
void dev_bridge_result(const std::string& id, std::string out);

}  // namespace linvo::app
