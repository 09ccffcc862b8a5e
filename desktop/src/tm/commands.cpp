/*
 * Connects named commands to the translation-memory and TMX operations. Each registration lists
 * the parameters a command takes and a body that reads them from Args by the same keys, calls one
 * operation and turns its result into a JSON reply. The bodies capture nothing, so all they work
 * with comes through Args. One command runs on the sync lane and the others go to the blocking
 * pool. The rebuild and TMX commands also hand their operation a factory for path guards, and the
 * clear and rebuild commands come as a preview and a confirm that takes a token.
 */
#include "desktop/src/tm/commands.hpp"

#include "desktop/src/files/path_guard.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/blocking.hpp"
#include "desktop/src/shell/reply.hpp"
#include "desktop/src/tm/operations.hpp"
#include "desktop/src/tm/state.hpp"

namespace linvo::app::tm {

using base::Result;

namespace {

// -1 becomes 0; the bare cast would turn it into 18446744073709551615, the largest unsigned 64-bit
// value.
std::uint64_t non_negative_arg(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// The key has to match the one the bodies pass to a.state<TmState>.
shell::Param tm_param() { return shell::state_param<TmState>("tm"); }
shell::Param text(const char* key) { return shell::arg(key, shell::ArgKind::text()); }

// The host-path read guard over the application's protected roots, gathered anew at each call.
TmHostGuards host_guards(shell::App& app) {
  // Captures app by reference, so the factory must not be called after app is gone. If the roots
  // cannot be gathered, the caller gets that error and no guard.
  return [&app]() -> Result<TmReadGuard> {
    LINVO_ASSIGN_OR_RETURN(auto roots, files::host_path_protected_roots(app.config()));
    // The roots are moved into the guard because the local variable ends when the factory returns,
    // while the guard is used afterwards.
    return TmReadGuard([roots = std::move(roots)](const std::string& path) -> Result<std::string> {
      LINVO_ASSIGN_OR_RETURN(auto canonical, files::guard_read_path(roots, path));
      // The canonical path goes back instead of the one given, so a caller that opens the result
      // opens the path that was checked.
      return canonical.native();
    });
  };
}

}  // namespace

void register_tm_commands(shell::CommandTable& t) {
  // Quick single-row steps answer on the lane of sync commands.
  auto add = [&t](std::string name, std::vector<shell::Param> params, shell::SyncBody body) {
    (void)t.add(shell::CommandDefinition{std::move(name), shell::CommandKind::sync, std::move(params), std::move(body), {}});
  };
  // The rest read or write a whole language pair or a whole file (and an open may first build the
  // memory's text index): on the blocking pool, so the window keeps answering.
  auto add_blocking = [&t](std::string name, std::vector<shell::Param> params, shell::SyncBody body) {
    (void)t.add(shell::blocking_command(std::move(name), std::move(params), std::move(body)));
  };

  add_blocking("tm_language_pairs", {tm_param()}, [](shell::Args& a) -> Result<shell::Json> {
    return shell::record_reply(tm_language_pairs(a.state<TmState>("tm")));
  });
  add_blocking("tm_stats", {tm_param()},
      [](shell::Args& a) -> Result<shell::Json> { return shell::record_reply(tm_stats(a.state<TmState>("tm"))); });
  // The two languages are handed on as they came; nothing at this level checks them.
  add_blocking("tm_overview", {tm_param(), text("sourceLang"), text("targetLang")}, [](shell::Args& a) -> Result<shell::Json> {
    return shell::record_reply(tm_overview(a.state<TmState>("tm"), a.text("sourceLang"), a.text("targetLang")));
  });
  add_blocking("tm_source_files", {tm_param(), text("sourceLang"), text("targetLang")}, [](shell::Args& a) -> Result<shell::Json> {
    return shell::record_reply(tm_source_files(a.state<TmState>("tm"), a.text("sourceLang"), a.text("targetLang")));
  });
  // query and sourceFile may be left out, the other parameters are required. Both numbers arrive
  // signed and are clamped before the call: a limit of -3 becomes 0 here and then 1 in the
  // operation.
  add_blocking("tm_list_pairs",
      {tm_param(), text("sourceLang"), text("targetLang"), shell::opt_arg("query", shell::ArgKind::text()),
       shell::opt_arg("sourceFile", shell::ArgKind::text()), shell::arg("limit", shell::ArgKind::i64()), shell::arg("offset", shell::ArgKind::i64()),
       text("sortBy"), text("sortDir")},
      [](shell::Args& a) -> Result<shell::Json> {
        // A negative offset starts at the first pair; a limit below 1 is raised to 1 by the body.
        return shell::record_reply(tm_list_pairs(a.state<TmState>("tm"), a.text("sourceLang"), a.text("targetLang"),
                                          a.opt_text("query"), a.opt_text("sourceFile"),
                                          non_negative_arg(a.i64("limit")), non_negative_arg(a.i64("offset")),
                                          a.text("sortBy"), a.text("sortDir")));
      });
  add_blocking("tm_dump_pairs",
      {tm_param(), text("sourceLang"), text("targetLang"), shell::opt_arg("sourceFile", shell::ArgKind::text())},
      [](shell::Args& a) -> Result<shell::Json> {
        LINVO_ASSIGN_OR_RETURN(auto rows, tm_dump_pairs(a.state<TmState>("tm"), a.text("sourceLang"),
                                                        a.text("targetLang"), a.opt_text("sourceFile")));
        // Starting from an explicit array makes an empty result reply with [] and not null.
        shell::Json out = shell::Json::array();
        // Rows travel without field names, so position is the contract: raw source, target, use
        // count, as in ["Hello", "Bonjour", 3]. A new order would break whoever reads the reply.
        for (const auto& r : rows) out.push_back(shell::Json::array({r.src_raw, r.tgt, r.use_count}));
        return out;
      });
  add_blocking("tm_observe_source",
      {tm_param(), text("sourceLang"), text("targetLang"), text("sourceFile"), shell::arg("authorized", shell::ArgKind::boolean())},
      [](shell::Args& a) -> Result<shell::Json> {
        // The authorized flag is passed on as the caller sent it; nothing here decides on it.
        return shell::null_reply(tm_observe_source(a.state<TmState>("tm"), a.text("sourceLang"), a.text("targetLang"),
                                            a.text("sourceFile"), a.boolean("authorized")));
      });
  add_blocking("tm_delete_pair", {tm_param(), text("sourceLang"), text("targetLang"), shell::arg("id", shell::ArgKind::i64())},
      [](shell::Args& a) -> Result<shell::Json> {
        // Unlike limit and offset, the id is not clamped: turning a negative id into 0 would name
        // a different row.
        return shell::record_reply(tm_delete_pair(a.state<TmState>("tm"), a.text("sourceLang"), a.text("targetLang"),
                                          a.i64("id")));
      });
  add_blocking("tm_delete_by_source", {tm_param(), text("sourceLang"), text("targetLang"), text("sourceFile")},
      [](shell::Args& a) -> Result<shell::Json> {
        return shell::record_reply(tm_delete_by_source(a.state<TmState>("tm"), a.text("sourceLang"),
                                               a.text("targetLang"), a.text("sourceFile")));
      });
  add_blocking("tm_clear_preview", {tm_param(), text("sourceLang"), text("targetLang")}, [](shell::Args& a) -> Result<shell::Json> {
    return shell::record_reply(tm_clear_preview(a.state<TmState>("tm"), a.text("sourceLang"), a.text("targetLang")));
  });
  // The token is all this command receives to say what is to be cleared: the language pair is
  // given to tm_clear_preview alone.
  add_blocking("tm_clear_confirm", {tm_param(), text("token")}, [](shell::Args& a) -> Result<shell::Json> {
    return shell::record_reply(tm_clear_confirm(a.state<TmState>("tm"), a.text("token")));
  });
  // app_param is listed because the body needs a.app() to build the guards.
  add_blocking("tm_rebuild_preview", {shell::app_param(), tm_param(), text("sourceLang"), text("targetLang")},
      [](shell::Args& a) -> Result<shell::Json> {
        return shell::record_reply(tm_rebuild_preview(host_guards(a.app()), a.state<TmState>("tm"),
                                               a.text("sourceLang"), a.text("targetLang")));
      });
  add_blocking("tm_rebuild_confirm", {shell::app_param(), tm_param(), text("token")}, [](shell::Args& a) -> Result<shell::Json> {
    // A new factory is made here instead of keeping the preview's, so the protected roots follow
    // the configuration as it stands at the confirm.
    return shell::record_reply(tm_rebuild_confirm(host_guards(a.app()), a.state<TmState>("tm"), a.text("token")));
  });
  // The one command registered through add. It takes no tm parameter, since it works on a file and
  // not on the memory.
  add("tmx_file_size", {shell::app_param(), text("path")}, [](shell::Args& a) -> Result<shell::Json> {
    return shell::record_reply(tmx_file_size(host_guards(a.app()), a.text("path")));
  });
  add_blocking("read_tmx_pairs", {shell::app_param(), text("path"), text("srcLang"), text("tgtLang")}, [](shell::Args& a) -> Result<shell::Json> {
    // A failure returns before the array is started, so the reply is the full list or an error,
    // not part of a list.
    LINVO_ASSIGN_OR_RETURN(auto pairs,
                           read_tmx_pairs(host_guards(a.app()), a.text("path"), a.text("srcLang"), a.text("tgtLang")));
    shell::Json out = shell::Json::array();
    // Two-item arrays, again read by position, in the order read_tmx_pairs returned them.
    for (const auto& [s, g] : pairs) out.push_back(shell::Json::array({s, g}));
    return out;
  });
}

}  // namespace linvo::app::tm
