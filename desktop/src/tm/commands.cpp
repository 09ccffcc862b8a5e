#include "desktop/src/tm/commands.hpp"

#include "desktop/src/shell/command.hpp"
#include "desktop/src/tm/reply.hpp"

#include <limits>

#include "desktop/src/shell/app.hpp"
#include "desktop/src/tm/read_guard.hpp"
#include "desktop/src/tm/state.hpp"

namespace linvo::app {

using OJson = nlohmann::ordered_json;
using base::Result;

namespace {

// The command surface's replies are plain JSON values; records are built in declaration order
// and handed over as such.
Json reply(const OJson& v) { return Json(v); }

template <class T>
Result<Json> reply_list(const Result<std::vector<T>>& r) {
  if (!r) return base::Error{r.error()};
  OJson a = OJson::array();
  for (const auto& x : *r) a.push_back(tm_to_json(x));
  return reply(a);
}

template <class T>
Result<Json> reply_record(const Result<T>& r) {
  if (!r) return base::Error{r.error()};
  return reply(tm_to_json(*r));
}

Result<Json> reply_count(const Result<std::uint64_t>& r) {
  if (!r) return base::Error{r.error()};
  return Json(*r);
}

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

Param tm_param() { return state_param<TmState>("tm"); }
Param text(const char* key) { return arg(key, ArgKind::text()); }

}  // namespace

OJson tm_to_json(const TmOverview& r) {
  OJson o = OJson::object();
  o["pairCount"] = r.pair_count;
  o["registeredSources"] = r.registered_sources;
  o["linkedSources"] = r.linked_sources;
  o["missingSources"] = r.missing_sources;
  o["generation"] = r.generation;
  o["lastRebuiltAt"] = r.last_rebuilt_at ? OJson(*r.last_rebuilt_at) : OJson(nullptr);
  o["migrationError"] = r.migration_error ? OJson(*r.migration_error) : OJson(nullptr);
  return o;
}

OJson tm_to_json(const TmPairRecord& r) {
  OJson o = OJson::object();
  o["id"] = r.id;
  o["srcRaw"] = r.src_raw;
  o["tgt"] = r.tgt;
  o["sourceFile"] = r.source_file ? OJson(*r.source_file) : OJson(nullptr);
  o["len"] = r.len;
  o["useCount"] = r.use_count;
  o["createdSeq"] = r.created_seq;
  o["lastSeenSeq"] = r.last_seen_seq;
  return o;
}

OJson tm_to_json(const TmPairListPage& r) {
  OJson o = OJson::object();
  OJson items = OJson::array();
  for (const auto& x : r.items) items.push_back(tm_to_json(x));
  o["items"] = std::move(items);
  o["total"] = r.total;
  return o;
}

OJson tm_to_json(const TmStats& r) { return OJson{{"count", r.count}}; }

OJson tm_to_json(const TmSourceFileCount& r) {
  OJson o = OJson::object();
  o["sourceFile"] = r.source_file;
  o["count"] = r.count;
  return o;
}

OJson tm_to_json(const TmLanguagePair& r) {
  OJson o = OJson::object();
  o["sourceLang"] = r.source_lang;
  o["targetLang"] = r.target_lang;
  o["pairCount"] = r.pair_count;
  o["registeredSources"] = r.registered_sources;
  return o;
}

OJson tm_to_json(const TmClearPreview& r) {
  OJson o = OJson::object();
  o["token"] = r.token;
  o["count"] = r.count;
  o["sourceLang"] = r.source_lang;
  o["targetLang"] = r.target_lang;
  return o;
}

OJson tm_to_json(const TmSourceIssue& r) {
  OJson o = OJson::object();
  o["path"] = r.path;
  o["reason"] = r.reason;
  return o;
}

OJson tm_to_json(const TmRebuildPreview& r) {
  OJson o = OJson::object();
  o["token"] = r.token;
  o["readableFiles"] = r.readable_files;
  OJson missing = OJson::array();
  for (const auto& x : r.missing) missing.push_back(tm_to_json(x));
  o["missing"] = std::move(missing);
  o["candidatePairs"] = r.candidate_pairs;
  o["filteredSegs"] = r.filtered_segs;
  o["estimatedAfterDedup"] = r.estimated_after_dedup;
  return o;
}

OJson tm_to_json(const TmRebuildResult& r) {
  OJson o = OJson::object();
  o["written"] = r.written;
  OJson skipped = OJson::array();
  for (const auto& x : r.skipped_files) skipped.push_back(tm_to_json(x));
  o["skippedFiles"] = std::move(skipped);
  o["filteredSegs"] = r.filtered_segs;
  return o;
}

void register_tm_commands(CommandTable& t) {
  auto add = [&t](std::string name, std::vector<Param> params, SyncBody body) {
    (void)t.add(CommandSpec{std::move(name), CommandKind::sync, std::move(params), std::move(body), {}});
  };

  add("tm_language_pairs", {tm_param()}, [](Args& a) -> Result<Json> {
    auto conn = tm_open_db(a.state<TmState>("tm").db_path);
    if (!conn) return base::Error{conn.error()};
    auto pairs = tm_language_pairs_query(*conn);
    conn->close();
    return reply_list(pairs);
  });
  add("tm_stats", {tm_param()},
      [](Args& a) -> Result<Json> { return reply_record(tm_stats(a.state<TmState>("tm"))); });
  add("tm_overview", {tm_param(), text("sourceLang"), text("targetLang")}, [](Args& a) -> Result<Json> {
    return reply_record(tm_overview(a.state<TmState>("tm"), a.text("sourceLang"), a.text("targetLang")));
  });
  add("tm_source_files", {tm_param(), text("sourceLang"), text("targetLang")}, [](Args& a) -> Result<Json> {
    return reply_list(tm_source_files(a.state<TmState>("tm"), a.text("sourceLang"), a.text("targetLang")));
  });
  add("tm_list_pairs",
      {tm_param(), text("sourceLang"), text("targetLang"), opt_arg("query", ArgKind::text()),
       opt_arg("sourceFile", ArgKind::text()), arg("limit", ArgKind::i64()), arg("offset", ArgKind::i64()),
       text("sortBy"), text("sortDir")},
      [](Args& a) -> Result<Json> {
        // A negative offset starts at the first pair; a limit below 1 is raised to 1 by the body.
        return reply_record(tm_list_pairs(a.state<TmState>("tm"), a.text("sourceLang"), a.text("targetLang"),
                                          a.opt_text("query"), a.opt_text("sourceFile"),
                                          non_negative(a.i64("limit")), non_negative(a.i64("offset")),
                                          a.text("sortBy"), a.text("sortDir")));
      });
  add("tm_dump_pairs",
      {tm_param(), text("sourceLang"), text("targetLang"), opt_arg("sourceFile", ArgKind::text())},
      [](Args& a) -> Result<Json> {
        auto rows = tm_dump_pairs(a.state<TmState>("tm"), a.text("sourceLang"), a.text("targetLang"),
                                  a.opt_text("sourceFile"));
        if (!rows) return base::Error{rows.error()};
        Json out = Json::array();
        for (const auto& r : *rows) out.push_back(Json::array({r.src_raw, r.tgt, r.use_count}));
        return out;
      });
  add("tm_observe_source",
      {tm_param(), text("sourceLang"), text("targetLang"), text("sourceFile"), arg("authorized", ArgKind::boolean())},
      [](Args& a) -> Result<Json> {
        auto r = tm_observe_source(a.state<TmState>("tm"), a.text("sourceLang"), a.text("targetLang"),
                                   a.text("sourceFile"), a.boolean("authorized"));
        if (!r) return base::Error{r.error()};
        return Json();
      });
  add("tm_delete_pair", {tm_param(), text("sourceLang"), text("targetLang"), arg("id", ArgKind::i64())},
      [](Args& a) -> Result<Json> {
        return reply_count(tm_delete_pair(a.state<TmState>("tm"), a.text("sourceLang"), a.text("targetLang"),
                                          a.i64("id")));
      });
  add("tm_delete_by_source", {tm_param(), text("sourceLang"), text("targetLang"), text("sourceFile")},
      [](Args& a) -> Result<Json> {
        return reply_count(tm_delete_by_source(a.state<TmState>("tm"), a.text("sourceLang"),
                                               a.text("targetLang"), a.text("sourceFile")));
      });
  add("tm_clear_preview", {tm_param(), text("sourceLang"), text("targetLang")}, [](Args& a) -> Result<Json> {
    return reply_record(tm_clear_preview(a.state<TmState>("tm"), a.text("sourceLang"), a.text("targetLang")));
  });
  add("tm_clear_confirm", {tm_param(), text("token")}, [](Args& a) -> Result<Json> {
    return reply_count(tm_clear_confirm(a.state<TmState>("tm"), a.text("token")));
  });
  add("tm_rebuild_preview", {app_param(), tm_param(), text("sourceLang"), text("targetLang")},
      [](Args& a) -> Result<Json> {
        return reply_record(tm_rebuild_preview(tm_host_guards(a.app()), a.state<TmState>("tm"),
                                               a.text("sourceLang"), a.text("targetLang")));
      });
  add("tm_rebuild_confirm", {app_param(), tm_param(), text("token")}, [](Args& a) -> Result<Json> {
    return reply_record(tm_rebuild_confirm(tm_host_guards(a.app()), a.state<TmState>("tm"), a.text("token")));
  });
  add("tmx_file_size", {app_param(), text("path")}, [](Args& a) -> Result<Json> {
    return reply_count(tmx_file_size(tm_host_guards(a.app()), a.text("path")));
  });
  add("read_tmx_pairs", {app_param(), text("path"), text("srcLang"), text("tgtLang")}, [](Args& a) -> Result<Json> {
    auto pairs = read_tmx_pairs(tm_host_guards(a.app()), a.text("path"), a.text("srcLang"), a.text("tgtLang"));
    if (!pairs) return base::Error{pairs.error()};
    Json out = Json::array();
    for (const auto& [s, g] : *pairs) out.push_back(Json::array({s, g}));
    return out;
  });
}

}  // namespace linvo::app
