#pragma once
// Runs a command body that blocks (files, databases, the cloud) on the runtime's blocking pool,
// never on the window's thread, and answers the call with its result; an exception the body
// throws rejects the call with its text.
#include <exception>
#include <utility>

#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/command.hpp"
#include "desktop/src/shell/runtime.hpp"

namespace linvo::app::shell {

template <class Body, class ReplyFn>
void answer_on_blocking_pool(Args a, ReplyFn reply, Body body) {
  App& app = a.app();
  app.runtime().spawn_blocking([body = std::move(body), a = std::move(a), reply = std::move(reply)]() mutable {
    try {
      reply(body(a));
    } catch (const std::exception& e) {
      reply(base::Error{e.what()});
    }
  });
}

}  // namespace linvo::app::shell
