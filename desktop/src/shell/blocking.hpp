#pragma once
// Runs a command body that blocks (files, databases, the cloud) on the runtime's blocking pool,
// never on the window's thread, and answers the call with its result; an exception the body
// throws rejects the call with its text.
#include <exception>
#include <string>
#include <utility>
#include <vector>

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

// An async command whose body blocks: it runs on the blocking pool and answers as a sync body
// would, so the window's thread never waits on it.
inline CommandDefinition blocking_command(std::string name, std::vector<Param> params, SyncBody body) {
  return CommandDefinition::async_command(std::move(name), std::move(params),
                                          [body = std::move(body)](Args a, Reply reply) {
                                            answer_on_blocking_pool(std::move(a), std::move(reply), body);
                                          });
}

// A command whose body reads or writes document files named by the payload's `path_keys`: on the
// blocking pool, in the order of App::file_order() (see file_order.hpp), answered as a sync body
// would answer.
inline CommandDefinition file_command(std::string name, std::vector<Param> params, FileAccess files, SyncBody body) {
  CommandDefinition c = CommandDefinition::async_command(std::move(name), std::move(params), {});
  c.sync_body = std::move(body);
  c.files = std::move(files);
  return c;
}

// The same for a body that writes its reply text itself (a whole document's segments).
inline CommandDefinition file_text_command(std::string name, std::vector<Param> params, FileAccess files,
                                           SyncTextBody body) {
  CommandDefinition c = file_command(std::move(name), std::move(params), std::move(files), {});
  c.sync_text_body = std::move(body);
  return c;
}

}  // namespace linvo::app::shell
